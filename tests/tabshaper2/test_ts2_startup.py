"""Import-time behaviour of tabshaper2, each case in a fresh interpreter."""
import sys

import pytest


def test_second_import_and_reload_keep_module_and_class(run_py):
    run_py("""
        import importlib, sys
        import quorvanecore.tabshaper2 as first
        cls, rows = first.TabshaperC2, first.TabshaperC2.arr_fn
        assert importlib.reload(first) is first
        del sys.modules["quorvanecore.tabshaper2"]
        import quorvanecore.tabshaper2 as again
        assert again is first and again.TabshaperC2 is cls and again.TabshaperC2.arr_fn is rows
        assert len(rows) == 207
    """)


def test_missing_pandas_fails_with_its_error_and_a_later_import_starts_again(run_py):
    run_py("""
        import sys, traceback
        real = sys.modules.get("pandas")
        sys.modules["pandas"] = None
        try:
            import quorvanecore.tabshaper2
        except ModuleNotFoundError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            assert "init tabshaper2" in names, names
            assert "pandas" in str(e)
        else:
            raise AssertionError("import succeeded")
        assert "quorvanecore.tabshaper2" not in sys.modules
        del sys.modules["pandas"]
        import quorvanecore.tabshaper2 as t
        assert len(t.TabshaperC2.arr_fn) == 207 and t.pd.__name__ == "pandas"
    """)


def test_failure_inside_the_class_body_leaves_no_class(run_py):
    # A pandas without DataFrame makes the IFNA row's annotation fail, long
    # after the first rows and methods were made.
    run_py("""
        import gc, sys, traceback, types
        sys.modules["pandas"] = types.ModuleType("pandas")
        try:
            import quorvanecore.tabshaper2
        except AttributeError as e:
            assert "DataFrame" in str(e)
            assert "init tabshaper2" in [f.name for f in traceback.extract_tb(e.__traceback__)]
        else:
            raise AssertionError("import succeeded")
        gc.collect()
        assert not [o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "TabshaperC2"]
        assert "quorvanecore.tabshaper2" not in sys.modules
        del sys.modules["pandas"]
        from quorvanecore.tabshaper2 import TabshaperC2
        assert TabshaperC2.arr_fn[138][1] == "IFNA"
    """)


def test_missing_basetypes_engine_fails_the_import(run_py):
    # As `from quorvanecore.basetypes import QVNEng` fails in a module body.
    run_py("""
        import sys, traceback
        import quorvanecore.basetypes as b
        del b.QVNEng
        try:
            import quorvanecore.tabshaper2
        except ImportError as e:
            assert type(e) is ImportError
            assert str(e) == f"cannot import name 'QVNEng' from 'quorvanecore.basetypes' ({b.__file__})", str(e)
            assert e.name == "quorvanecore.basetypes" and e.path == b.__file__
            assert "init tabshaper2" in [f.name for f in traceback.extract_tb(e.__traceback__)]
        else:
            raise AssertionError("import succeeded")
        assert "quorvanecore.tabshaper2" not in sys.modules
    """)


def test_body_runs_for_one_module_object_only(run_py):
    run_py("""
        import importlib.util
        mod_spec = importlib.util.find_spec("quorvanecore.tabshaper2")
        first, second = importlib.util.module_from_spec(mod_spec), importlib.util.module_from_spec(mod_spec)
        mod_spec.loader.exec_module(first)
        try:
            mod_spec.loader.exec_module(second)
        except RuntimeError as e:
            assert str(e) == ("Module 'tabshaper2' has already been imported. "
                              "Re-initialisation is not supported."), str(e)
        else:
            raise AssertionError("the body ran twice")
        assert not hasattr(second, "TabshaperC2")
        cls = first.TabshaperC2
        mod_spec.loader.exec_module(first)  # the same object again: nothing happens
        assert first.TabshaperC2 is cls
    """)


def test_formulas_keep_their_module_globals_out_of_sys_modules(run_py):
    # Like a Python function's globals: the module namespace, wherever the
    # module is listed.
    run_py("""
        import sys
        from quorvanecore.tabshaper2 import TabshaperC2
        del sys.modules["quorvanecore.tabshaper2"]
        got = TabshaperC2.qvn_left_fast("PANDAS", 2, "abc", 2)
        assert list(got) == ["ab", "ab"], got
    """)


def test_import_needs_no_optional_engine(run_py):
    run_py("""
        import sys
        for name in ("dask", "dask.dataframe", "cudf", "dask_cudf", "pyspark", "cupy"):
            sys.modules[name] = None
        import quorvanecore.tabshaper2 as t
        assert not hasattr(t, "DaskDataFrame")
        ann = t.TabshaperC2.qvn_ifna_fast.__annotations__["df"]
        assert [getattr(a, "__forward_arg__", a) for a in ann.__args__][1:] == [
            "DaskDataFrame", "RapidsDataFrame", "RapidsDaskDataFrame", "SparkPandasDataFrame"]
    """)


# A second interpreter in the process. One sharing the main one's GIL (the
# only kind before 3.12) reaches the module, which refuses it; from 3.12 one
# with a GIL of its own refuses by itself a module that does not declare it
# can live there.
SECOND_INTERPRETER = """
    import sys
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    import quorvanecore.tabshaper2
    if sys.version_info >= (3, 13):
        interp = interpreters.create(KIND)
    else:
        interp = interpreters.create(isolated=KIND == "isolated")
    try:
        interpreters.run_string(interp, "\\n".join([
            "try:",
            "    import quorvanecore.tabshaper2",
            "except ImportError as e:",
            "    print('refused:', e, flush=True)",
            "else:",
            "    print('imported', flush=True)",
        ]))
    finally:
        interpreters.destroy(interp)
    import quorvanecore.tabshaper2 as again
    print("main keeps it:", len(again.TabshaperC2.arr_fn))
"""


@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_second_interpreter_is_refused(run_py, kind):
    proc = run_py(SECOND_INTERPRETER.replace("KIND", repr(kind)))
    if kind == "isolated" and sys.version_info >= (3, 12):
        refusal = "module quorvanecore.tabshaper2 does not support loading in subinterpreters"
    else:
        refusal = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert proc.stdout.splitlines() == [f"refused: {refusal}", "main keeps it: 207"]
