"""tools/oldest_deps pins, on the Python running it, the lowest release each
frame library's lower bound allows there, and installs them from wheels
only: a pin with no wheel there stops it before it builds anything."""
import importlib.util
import os
import re
import subprocess
import sys
import tomllib
from importlib.machinery import SourceFileLoader

from patience import patient

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(ROOT, "tools", "oldest_deps")


def oldest_deps():
    loader = SourceFileLoader("oldest_deps", TOOL)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("oldest_deps", loader))
    loader.exec_module(module)
    return module


def supported_pythons():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        classifiers = tomllib.load(f)["project"]["classifiers"]
    return [m.group(1) for c in classifiers if (m := re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", c))]


def test_each_supported_python_gets_one_requirement_of_each_dependency():
    tool = oldest_deps()
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    names = {re.match(r"[\w.-]+", r).group(0).lower() for r in
             project["dependencies"] + project["optional-dependencies"]["test"]} - set(tool.LEFT_OUT)
    assert supported_pythons()
    for python in supported_pythons():
        pins = tool.requirements(None, python)
        got = [re.match(r"[\w.-]+", p).group(0).lower() for p in pins]
        assert sorted(got) == sorted(names), python
        assert {p.split("==")[0].split("[")[0] for p in pins if "==" in p} == set(tool.LOWEST), python


def test_a_pin_without_a_wheel_for_this_python_stops_it_before_building(tmp_path):
    tool = oldest_deps()
    pins = tool.requirements(None)
    lacking = next(p for p in pins if p.startswith("pandas=="))
    # An index of this machine's own: a wheel of every pin but pandas, which has only its source.
    index = tmp_path / "index"
    index.mkdir()
    for pin in pins:
        if "==" in pin:
            name, version = re.sub(r"\[.*\]", "", pin).split("==")
            if pin == lacking:
                (index / f"{name}-{version}.tar.gz").write_bytes(b"")
            else:
                (index / f"{name.replace('-', '_')}-{version}-py3-none-any.whl").write_bytes(b"")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    (bin_dir / "python3").chmod(0o755)
    # A compiler that is not there: a build, if one were started, fails at once.
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_FIND_LINKS=str(index), CXX=str(tmp_path / "no-compiler"),
               PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    build = tmp_path / "build"
    proc = subprocess.run([sys.executable, TOOL, str(build)], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=patient(300))
    assert proc.returncode != 0
    said = proc.stderr
    python = "%d.%d" % sys.version_info[:2]
    assert f"for Python {python} (cp{python.replace('.', '')}" in said, said
    assert f"{lacking} has no wheel" in said, said
    assert [line for line in said.splitlines() if "has no wheel" in line] == [f"  {lacking} has no wheel; "
                                                                           "no later release has one either"], said
    assert not build.exists()
