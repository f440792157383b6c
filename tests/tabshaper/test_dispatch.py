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
