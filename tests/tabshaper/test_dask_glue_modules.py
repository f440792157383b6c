"""The Dask glue's expression classes are module-level code of modules by
concern: each is found, and pickled, at its own module; graphs pickled
when they carried the package's name still load; the package imports no
Dask until a Dask frame is used; and its modules and functions stay small
enough to read."""
import ast
import importlib
import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from patience import patient

dd = pytest.importorskip("dask.dataframe")

from dask_layouts import keep, run_steps, sort_step  # noqa: E402
from quorvanecore import _daskglue as glue  # noqa: E402

CLASSES = sorted(glue.EXPR_CLASSES.items())


@pytest.mark.parametrize("name, module", CLASSES)
def test_a_class_is_found_and_pickled_at_its_own_module(name, module):
    owner = importlib.import_module(f"quorvanecore._daskglue.{module}")
    cls = vars(owner)[name]
    assert (cls.__module__, cls.__qualname__) == (owner.__name__, name)
    data = pickle.dumps(cls)
    assert owner.__name__.encode() in data
    assert pickle.loads(data) is cls
    # By its old name too: the package hands it out, for graphs pickled
    # when the classes carried the package's name.
    assert getattr(glue, name) is cls
    assert pickle.loads(b"cquorvanecore._daskglue\n" + name.encode() + b"\n.") is cls


def test_a_sorted_frame_pickled_here_computes_in_a_new_process(ts):
    # As a worker process gets it: nothing of the glue imported before the
    # graph is read.
    pdf = pd.DataFrame({"r": np.arange(400)[::-1], "k": np.arange(400) % 7})
    out = run_steps(ts, dd.from_pandas(pdf, npartitions=6), [sort_step("k"), keep("col[r] > 40")])
    modules = {type(expr).__module__ for expr in out.expr.walk()}
    assert {"quorvanecore._daskglue.sorting", "quorvanecore._daskglue.ends"} <= modules
    child = ("import pickle, sys\n"
             "frame = pickle.loads(sys.stdin.buffer.read())\n"
             "sys.stdout.buffer.write(pickle.dumps(frame.compute(scheduler='sync')))\n")
    done = subprocess.run([sys.executable, "-c", child], input=pickle.dumps(out), capture_output=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=patient(300))
    assert done.returncode == 0, done.stderr.decode()
    pd.testing.assert_frame_equal(pickle.loads(done.stdout), out.compute())


def test_importing_the_package_and_its_glue_imports_no_dask():
    child = ("import sys, quorvanecore, quorvanecore._daskglue\n"
             "loaded = sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed'))\n"
             "assert not loaded, loaded\n")
    done = subprocess.run([sys.executable, "-c", child], capture_output=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=patient(300))
    assert done.returncode == 0, done.stderr.decode()


def _sources(folder):
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.join(root, name)


def test_the_package_s_modules_and_the_glue_s_functions_stay_small():
    package = os.path.dirname(importlib.import_module("quorvanecore").__file__)
    long_modules = {}
    for path in _sources(package):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if text.count("\n") > 800:
            long_modules[path] = text.count("\n")
    assert not long_modules
    long_functions, undocumented = {}, []
    for path in _sources(os.path.dirname(glue.__file__)):
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        if ast.get_docstring(tree) is None:
            undocumented.append(path)
        for node in ast.walk(tree):
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and \
                    node.end_lineno - node.lineno + 1 > 100:
                long_functions[f"{path}:{node.name}"] = node.end_lineno - node.lineno + 1
    assert not long_functions
    assert not undocumented
