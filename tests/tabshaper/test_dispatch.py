import inspect

import pandas as pd
import pytest

from quorvanecore import tabshaper
from quorvanecore.steps import Step, StepType
from quorvanecore.tabshaper import TabshaperC

# Methods this module defines, in class order (the formula service adds its
# own between them).
OWN_METHODS = [
    "__init__", "get_eng", "populate_arr_f", "run_step", "_step_delete_columns", "_step_rename_column",
    "_step_rename_columns", "_step_change_column_type", "_replace_str_index", "_convert_filter_to_query",
    "_step_run_filter", "_step_save", "_step_join", "_step_one_hot", "_step_categorical_map",
    "_step_split_column", "_step_handle_missing", "_step_node_handle_missing_infer", "_step_update_values",
    "remove_indents", "_step_run_code", "_step_sort", "_step_group_by", "_step_time_sample",
    "_get_custom_function_code", "sample", "has_node_only_step", "analyze_node_sync_steps",
]
INSTANCE_METHODS = {"__init__", "populate_arr_f", "run_step"}


def test_namespace_order_and_kinds():
    names = [n for n in vars(TabshaperC) if n not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert names[:2] == ["FORMULA_REGEX", "UDF_FORMULA_REGEX"]
    assert [n for n in names if n in OWN_METHODS] == OWN_METHODS
    for n in OWN_METHODS:
        is_static = isinstance(inspect.getattr_static(TabshaperC, n), staticmethod)
        assert is_static == (n not in INSTANCE_METHODS), n
    assert TabshaperC.FORMULA_REGEX == r"[A-Z]+[A-Z0-9\.\_]*\("
    assert TabshaperC.UDF_FORMULA_REGEX == r"\bUDF_[A-Z0-9\_]+\("
    assert TabshaperC.__bases__ == (object,)


def test_signatures():
    sig = inspect.signature(TabshaperC.sample)
    assert str(sig) == ("(df: pandas.core.frame.DataFrame, sampling_method: Optional[str] = 'ALL', "
                        "sample_size: Optional[int] = 50000) -> pandas.core.frame.DataFrame")
    sig = inspect.signature(TabshaperC._step_sort)
    assert list(sig.parameters) == ["df", "step"]
    assert sig.parameters["step"].annotation is Step
    assert sig.return_annotation is inspect.Signature.empty
    ann = sig.parameters["df"].annotation
    assert ann.__args__[0] is pd.DataFrame
    assert [a.__forward_arg__ for a in ann.__args__[1:]] == [
        "DaskDataFrame", "RapidsDataFrame", "RapidsDaskDataFrame", "SparkPandasDataFrame"]
    assert str(inspect.signature(TabshaperC._replace_str_index)) == "(text, index=0, replacement='')"
    assert str(inspect.signature(TabshaperC.analyze_node_sync_steps).return_annotation) == \
        "typing.Tuple[bool, bool, bool]"


def test_module_names(run_py):
    # In a fresh interpreter: custom code runs with these names, nothing more.
    out = run_py("""
        from quorvanecore import tabshaper
        print(",".join(k for k in vars(tabshaper) if not k.startswith("__")))
    """)
    assert out.stdout.split() == [",".join([
        "os", "sys", "datetime", "List", "Tuple", "Union", "Optional", "cast", "TYPE_CHECKING", "pd",
        "ConnConfFactory", "InMemoryConnConf", "LocalFileConnConf", "QVNCoreType", "QVNFunction", "QVNEng",
        "CoreDef", "TabshaperC2", "Step", "StepType", "StepParam", "TabshaperC"])]
    import datetime

    assert tabshaper.datetime is datetime.datetime
    assert not hasattr(tabshaper, "DaskDataFrame")


def test_construction(ts):
    other = TabshaperC()
    assert len(ts.arr_f) == 207
    names = [f.name for f in ts.arr_f]
    assert names == sorted(names)
    assert ts.arr_udf == [] and ts.arr_udf_code == [] and ts._arr_non_gui_udf_code == []
    for attr in ("arr_f", "arr_udf", "arr_udf_code", "_arr_non_gui_udf_code"):
        assert getattr(ts, attr) is not getattr(other, attr)
    keep = ts.arr_f
    ts.populate_arr_f()
    assert ts.arr_f is keep and len(keep) == 207


def test_get_eng(ts):
    assert TabshaperC.get_eng(pd.DataFrame()) == "PANDAS"
    with pytest.raises(AttributeError, match="DataFrame type builtins.int unknown|DataFrame type int unknown"):
        ts.get_eng(5)


def recorder(monkeypatch, name, result="result"):
    calls = []

    def fake(df, step, *rest):
        calls.append((df, step, rest))
        return result

    monkeypatch.setattr(TabshaperC, name, staticmethod(fake), raising=False)
    return calls


@pytest.mark.parametrize("step_type,method", [
    ("JOIN", "_step_join"), ("DELETE_COLUMNS", "_step_delete_columns"), ("RENAME_COLUMN", "_step_rename_column"),
    ("RENAME_COLUMNS", "_step_rename_columns"), ("CHANGE_COLUMN_TYPE", "_step_change_column_type"),
    ("RUN_FILTER", "_step_run_filter"), ("ONE_HOT", "_step_one_hot"), ("CATEGORICAL_MAP", "_step_categorical_map"),
    ("SPLIT_COLUMN", "_step_split_column"), ("HANDLE_MISSING", "_step_handle_missing"),
    ("UPDATE_VALUES", "_step_update_values"), ("RUN_CODE", "_step_run_code"), ("SORT", "_step_sort"),
    ("GROUP_BY", "_step_group_by"), ("TIME_SAMPLE", "_step_time_sample"),
])
@pytest.mark.parametrize("as_text", [False, True])
def test_dispatch_table(ts, monkeypatch, step_type, method, as_text):
    calls = recorder(monkeypatch, method)
    step = Step(None, {}, False)
    step.step_type = step_type if as_text else StepType[step_type]
    df = pd.DataFrame({"a": [1]})
    assert ts.run_step(df, step) == "result"
    assert calls == [(df, step, ())]


def test_save_returns_input_frame(ts, monkeypatch):
    calls = recorder(monkeypatch, "_step_save", result=pd.DataFrame())
    step = Step(None, {}, False)
    step.step_type = StepType.SAVE
    df = pd.DataFrame({"a": [1]})
    assert ts.run_step(df, step) is df
    assert len(calls) == 1


def test_formula_registration_text(ts, monkeypatch):
    calls = recorder(monkeypatch, "_step_run_formula")
    seen = []
    monkeypatch.setattr(TabshaperC, "_get_udf_registration_code",
                        staticmethod(lambda codes: seen.append(codes) or "REG"), raising=False)
    step = Step(None, {}, False)
    step.step_type = StepType.RUN_FORMULA
    df = pd.DataFrame()
    ts.run_step(df, step)
    assert calls[-1][2] == ("",)
    step.step_params = {"UDF_DEF_CODE_LIST": []}
    ts.run_step(df, step)
    assert calls[-1][2] == ("REG",) and seen == [[]]


@pytest.mark.parametrize("step_type", ["LOAD", "NOT_A_STEP"])
def test_unknown_step(ts, step_type):
    step = Step(None, {}, False)
    step.step_type = StepType.LOAD if step_type == "LOAD" else step_type
    with pytest.raises(AttributeError) as e:
        ts.run_step(pd.DataFrame(), step)
    assert str(e.value) == f"Unknown step {step_type}"


def test_node_steps_refused(ts, run_py):
    step = Step(None, {}, False)
    step.step_type = StepType.NODE_PREDICT
    with pytest.raises(AssertionError) as e:
        ts.run_step(pd.DataFrame(), step)
    assert str(e.value) == "Cloud Worker steps need to be run in the child class at the Cloud Worker"
    out = run_py("""
        import pandas as pd
        from quorvanecore.steps import Step, StepType
        from quorvanecore.tabshaper import TabshaperC
        step = Step(None, {}, False)
        step.step_type = StepType.NODE_PREDICT
        try:
            TabshaperC().run_step(pd.DataFrame(), step)
        except AttributeError as e:
            print(e)
    """, "-O")
    assert out.stdout.strip() == "Unknown step NODE_PREDICT"


def test_dispatch_takes_no_copy(ts, make_step):
    df = pd.DataFrame({"k": ["b", "a"]})
    out = ts.run_step(df, make_step("CATEGORICAL_MAP", COLUMN_NAME="k", COLUMN_SUFFIX="n"))
    assert out is df


# Every step but custom code leaves the arrays of the frame it is handed as
# they were: steps that build a new frame only read it, steps that assign
# columns put new arrays in place of the old ones. The worksheet manager
# relies on this to hand them the worksheet's frame or a shallow copy of it.
UDF_TWICE = "def udf_twice(x):\n    return x * 2\n"
ARRAY_SAFE = [
    ("DELETE_COLUMNS", dict(COLUMN_LIST=["c"])),
    ("RENAME_COLUMNS", dict(COLUMNS_DICT={"n": "m", "c": "d"})),
    ("CHANGE_COLUMN_TYPE", dict(COLUMN_NAME="n", COLUMN_TYPE="Decimal")),
    ("CHANGE_COLUMN_TYPE", dict(COLUMN_NAME="x", COLUMN_TYPE="Integer")),
    ("CHANGE_COLUMN_TYPE", dict(COLUMN_NAME="n", COLUMN_TYPE="Text")),
    ("CHANGE_COLUMN_TYPE", dict(COLUMN_NAME="t", COLUMN_TYPE="DateTime")),
    ("CHANGE_COLUMN_TYPE", dict(COLUMN_NAME="f", COLUMN_TYPE="Boolean")),
    ("RUN_FILTER", dict(FILTER_EXPRESSION="col[n] > 1 and col[c].startswith('O')")),
    ("RUN_FILTER", dict(FILTER_EXPRESSION="col[v] != BLANK")),
    ("RUN_FORMULA", dict(NEW_COLUMN_NAME="n", FORMULA_EXPRESSION="col[n] * 2")),
    ("RUN_FORMULA", dict(NEW_COLUMN_NAME="c", FORMULA_EXPRESSION="UPPER(col[c])")),
    ("RUN_FORMULA", dict(NEW_COLUMN_NAME="v", FORMULA_EXPRESSION="UDF_TWICE(col[v])", UDF_DEF_CODE_LIST=[UDF_TWICE])),
    ("ONE_HOT", dict(COLUMN_NAME="c", COLUMN_PREFIX="p")),
    ("CATEGORICAL_MAP", dict(COLUMN_NAME="c", COLUMN_SUFFIX="k")),
    ("SPLIT_COLUMN", dict(COLUMN_NAME="t", SPLIT_USING="-")),
    ("HANDLE_MISSING", dict(HANDLE_MISSING_TECHNIQUE="delete")),
    ("HANDLE_MISSING", dict(HANDLE_MISSING_TECHNIQUE="custom", HANDLE_MISSING_CUSTOM_VALUE="5")),
    ("HANDLE_MISSING", dict(HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["v", "c"], HANDLE_MISSING_CUSTOM_VALUE="5")),
    ("HANDLE_MISSING", dict(HANDLE_MISSING_TECHNIQUE="minimum", COLUMN_LIST=["v", "c"])),
    ("HANDLE_MISSING", dict(HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["v"])),
    ("UPDATE_VALUES", dict(COLUMN_NAME="n", OLD_VALUE="2", NEW_VALUE="20")),
    ("UPDATE_VALUES", dict(COLUMN_NAME="x", OLD_VALUE="1.5", NEW_VALUE=None)),
    ("UPDATE_VALUES", dict(COLUMN_NAME="v", OLD_VALUE=None, NEW_VALUE="0")),
    ("SORT", dict(COLUMN_LIST=["n", "x"], ASCENDING_LIST=[False, True])),
    ("GROUP_BY", dict(COLUMN_LIST=["c"], GROUP_BY_AGG_DICT={"x": ["sum", "mean"]})),
    ("TIME_SAMPLE", dict(TIME_SAMPLE_DATE_COL="w", TIME_SAMPLE_SUMMARY_COL="x", TIME_SAMPLE_AGG_METHOD="sum",
                         TIME_SAMPLE_FREQUENCY="D")),
]


COLUMN_ASSIGNING = {"CHANGE_COLUMN_TYPE", "RUN_FORMULA", "CATEGORICAL_MAP", "HANDLE_MISSING", "UPDATE_VALUES"}


@pytest.mark.parametrize("kind,params", ARRAY_SAFE, ids=[f"{k}-{i}" for i, (k, _) in enumerate(ARRAY_SAFE)])
def test_steps_leave_the_arrays_they_are_handed(ts, make_step, kind, params):
    """Column-assigning steps get a shallow copy, every other step the frame
    itself; the frame keeps its values in its own arrays."""
    import numpy as np

    df = pd.DataFrame({
        "n": [3, 1, 2, 5, 2, 6], "x": [1.5, 2.5, 1.5, 4.0, 0.5, 3.0], "v": [1.0, None, 3.0, 4.0, None, 9.0],
        "c": ["Oslo", "Rome", None, "Oslo", "Lima", "Rome"], "t": ["2024-01-0%d" % i for i in range(1, 7)],
        "f": ["true", "0", "False", "1", "true", "0"], "w": pd.date_range("2024-01-01", periods=6, freq="10h")})
    kept = df.copy(deep=True)
    held = {c: df[c].to_numpy() for c in df.columns}
    handed = df.copy(deep=False) if kind in COLUMN_ASSIGNING else df
    out = ts.run_step(handed, make_step(kind, **params))
    assert out is not df
    pd.testing.assert_frame_equal(df, kept)
    for name, values in held.items():
        assert np.shares_memory(df[name].to_numpy(), values), name
