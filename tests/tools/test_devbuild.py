"""tools/devbuild builds a named module with every module it and its tests
import: a package folder holding only those modules runs the tests. It
builds only into a folder configured for the Python running it."""
import glob
import importlib.util
import os
import platform
import shutil
import subprocess
import sys
import sysconfig

import pytest

import quorvanecore
from patience import patient

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
BUILT = os.path.dirname(os.path.abspath(quorvanecore.__file__))


def expand(*names):
    out = subprocess.run([sys.executable, os.path.join(TOOLS, "devdeps.py"), *names], capture_output=True,
                         text=True, check=True).stdout
    return out.split()


def package_of(tmp_path, modules):
    """A package folder with the package's own files and only `modules`."""
    folder = tmp_path / "dev" / "quorvanecore"
    folder.mkdir(parents=True)
    for name in os.listdir(os.path.join(ROOT, "src", "quorvanecore")):
        source = os.path.join(ROOT, "src", "quorvanecore", name)
        if os.path.isdir(source):
            # A package of its own (the Dask glue), as the build copies it.
            shutil.copytree(source, folder / name, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy(source, folder)
    for name in modules:
        built, = glob.glob(os.path.join(BUILT, name + ".*.so"))
        shutil.copy(built, folder)
    return folder.parent


def pytest_in(dev, *args):
    env = dict(os.environ, PYTHONPATH=str(dev))
    env.pop("PYTEST_XDIST_WORKER", None)
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-n", "0", *args],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=patient(600))


def module_test_folders():
    found = []
    for group, prefix in (("modules", "tests"), ("outside", os.path.join("tests", "outside"))):
        for name in sorted(os.listdir(os.path.join(ROOT, "src", group))):
            if os.path.isdir(os.path.join(ROOT, prefix, name)):
                found.append((name, os.path.join(prefix, name)))
    return found


@pytest.mark.parametrize("module, tests", module_test_folders(), ids=[m for m, _ in module_test_folders()])
def test_a_modules_tests_collect_with_only_what_it_brings(tmp_path, module, tests):
    modules = expand(module)
    assert module in modules
    proc = pytest_in(package_of(tmp_path, modules), "--collect-only", tests)
    assert proc.returncode == 0 and " error" not in proc.stdout.splitlines()[-1], proc.stdout[-3000:] + proc.stderr


@pytest.mark.parametrize("module", ["basetypes", "steps"])
def test_a_modules_tests_pass_with_only_what_it_brings(tmp_path, module):
    proc = pytest_in(package_of(tmp_path, expand(module)), os.path.join("tests", module))
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr


def test_targets_that_are_no_module_pass_through():
    assert expand("qvkit", "basetypes")[-1] == "qvkit"
    assert expand("qvkit") == ["qvkit"]


# A build folder serves the Python it was configured for: the folder's
# CMakeCache.txt names it, in FindPython's interpreter properties or in
# pybind11's module suffix.
def other_python():
    ours = "%d.%d" % sys.version_info[:2]
    other = "3.11" if ours != "3.11" else "3.13"
    soabi = sysconfig.get_config_var("SOABI").replace("-" + ours.replace(".", ""), "-" + other.replace(".", ""), 1)
    return other, soabi


def cache_for(version, soabi, form):
    major, minor = version.split(".")
    lines = ["CMAKE_PROJECT_NAME:STATIC=quorvanecore", "CMAKE_GENERATOR:INTERNAL=Ninja",
             f"CMAKE_MAKE_PROGRAM:FILEPATH={shutil.which('ninja') or 'ninja'}",
             f"Python_EXECUTABLE:UNINITIALIZED=/opt/python{version}/bin/python3"]
    if form == "FindPython":
        lines.append(f"_Python_INTERPRETER_PROPERTIES:INTERNAL=Python;{major};{minor};1;64;<none>;{soabi};abi3;;"
                     f"/opt/python{version}/lib/python{version};/opt/python{version}/lib/python{version}")
    else:
        lines.append(f"PYTHON_MODULE_EXTENSION:INTERNAL=.{soabi}.so")
    return "\n".join(lines) + "\n"


def folder_with(path, cache):
    """A configured build folder whose build, if run, leaves a file `built`."""
    path.mkdir()
    (path / "CMakeCache.txt").write_text(cache)
    (path / "build.ninja").write_text("rule touch\n  command = touch $out\nbuild built: touch\ndefault built\n")
    return path


def devbuild(tmp_path, folder, *modules):
    """tools/devbuild run with this test's Python as python3."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    (bin_dir / "python3").write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    (bin_dir / "python3").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return subprocess.run([os.path.join(TOOLS, "devbuild"), str(folder), *modules], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=patient(120))


@pytest.mark.parametrize("form", ["FindPython", "pybind11"])
def test_a_folder_configured_for_another_python_is_refused_with_one_of_its_own_proposed(tmp_path, form):
    version, soabi = other_python()
    folder = folder_with(tmp_path / f"mine{version.replace('.', '')}", cache_for(version, soabi, form))
    proc = devbuild(tmp_path, folder, "basetypes")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert not (folder / "built").exists()
    ours = "%d%d" % sys.version_info[:2]
    said = proc.stderr
    assert f"configured for Python {version}" in said and soabi in said, said
    assert f"this python3 is {platform.python_version()}" in said, said
    assert f"a folder of its own, e.g. {tmp_path / ('mine' + ours)}" in said, said


@pytest.mark.skipif(not (shutil.which("cmake") and shutil.which("ninja") and importlib.util.find_spec("pybind11")),
                    reason="tools/devbuild would install pybind11, CMake or Ninja first")
def test_a_folder_configured_for_this_python_builds(tmp_path):
    ours = "%d.%d" % sys.version_info[:2]
    folder = folder_with(tmp_path / "mine", cache_for(ours, sysconfig.get_config_var("SOABI"), "FindPython"))
    proc = devbuild(tmp_path, folder)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert (folder / "built").exists()
