"""A re-install compiles only what changed. pip builds each install in a new
isolated environment, and scikit-build-core, seeing one, clears the build
folder's CMake cache and its top-level CMakeFiles folder before configuring
again. The build commands must come out the same from two such
environments, and no object may lie where that clearing reaches."""
import importlib.util
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

pytestmark = pytest.mark.skipif(
    not (shutil.which("cmake") and shutil.which("ninja") and shutil.which("c++") and importlib.util.find_spec("pybind11")),
    reason="needs CMake, Ninja, a C++ compiler and pybind11")


def configure(build, env_folder):
    """Configures as scikit-build-core does after pip made `env_folder`,
    pybind11 lying there."""
    import pybind11
    shutil.copytree(os.path.dirname(pybind11.__file__), env_folder / "pybind11")
    # What scikit-build-core clears when the isolated environment is new.
    (build / "CMakeCache.txt").unlink(missing_ok=True)
    shutil.rmtree(build / "CMakeFiles", ignore_errors=True)
    subprocess.run(["cmake", "-S", ROOT, "-B", str(build), "-G", "Ninja", "-DSKBUILD=2", "-DQV_UNITY=ON",
                    "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}",
                    f"-Dpybind11_DIR={env_folder / 'pybind11' / 'share' / 'cmake' / 'pybind11'}"],
                   check=True, capture_output=True, text=True)
    return subprocess.run(["ninja", "-C", str(build), "-t", "commands"], check=True, capture_output=True,
                          text=True).stdout


def test_two_isolated_environments_give_the_same_build_and_keep_its_objects(tmp_path):
    build = tmp_path / "build"
    first = configure(build, tmp_path / "pip-build-env-1")
    second = configure(build, tmp_path / "pip-build-env-2")
    assert "pip-build-env" not in second
    assert first == second
    objects = re.findall(r" -o (\S+\.o)\b", second)
    assert objects
    assert not [o for o in objects if o.startswith("CMakeFiles/")]
