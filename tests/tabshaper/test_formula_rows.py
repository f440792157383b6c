"""The per-row formula path evaluates the checked expression natively over
the frame's rows; the plain path (apply + eval of the per-row code) is the
reference, result for result and error for error."""
import warnings

import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper import TabshaperC
from quorvanecore.tabshaper2 import TabshaperC2

FRAMES = {
    "ints and floats": pd.DataFrame({"a": [1, 2, 3, -4], "b": [0.5, -1.5, np.nan, 8.0]}),
    "ints": pd.DataFrame({"a": [1, 2, 3, -4], "b": [5, 0, 7, 8]}),
    "bools and ints": pd.DataFrame({"a": [True, False, True, False], "b": [5, 0, 7, 8]}),
    "text and numbers": pd.DataFrame({"a": [1.0, 2.5, np.nan, 4.0], "b": [1, 2, 3, 4],
                                      "t": ["ab", "", None, "xyz"]}),
    "date column beside": pd.DataFrame({"a": [1, 2, 3, 4], "b": [1.0, 2.0, 3.0, 4.0],
                                        "d": pd.to_datetime(["2021-01-01", None, "2022-02-02", "2023-03-03"])}),
    "nullable integers": pd.DataFrame({"a": pd.array([1, None, 3, 4], dtype="Int64"), "b": [1.0, 2.0, 3.0, 4.0]}),
    "arrow text beside": pd.DataFrame({"a": [1, 2, 3, 4], "b": [0.5, 1.0, 1.5, 2.0],
                                       "t": pd.array(["x", None, "yz", ""], dtype="string[pyarrow]")}),
    "category beside": pd.DataFrame({"a": [1, 2, 3, 4], "b": [5, 6, 7, 8],
                                     "c": pd.Categorical(["p", "q", "p", None])}),
    "nullable and plain integers": pd.DataFrame({"a": pd.array([1, 2, None, 4], dtype="Int64"), "b": [1, 2, 3, 4]}),
    "dates only": pd.DataFrame({"a": pd.to_datetime(["2021-01-01", "2022-02-02"]),
                                "b": pd.to_datetime(["2020-01-01", None])}),
    "one row": pd.DataFrame({"a": [7], "b": [0.25]}),
    "no rows": pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype="float64")}),
    "string index": pd.DataFrame({"a": [3, 1], "b": [2.0, 9.0]}, index=["r1", "r2"]),
}

FORMULAS = [
    "MAX(col[a], col[b]) + col[a] * 2 - col[b] / 4",
    "MAX(col[a], 0) if col[a] > 1 and col[b] < 5 else -col[b]",
    "MAX(col[a], 1) < col[b] <= 10",
    "not (MAX(col[a], 0) == 2) or col[a] in (1, 2)",
    "MAX(col[a], 0) ** 2 // 3 % 2",
    "~(MAX(col[a], 0) > 1) & (col[b] > 0) | (col[a] == 3) ^ True",
    "+MAX(col[a], col[b]) is None",
    "MAX(col[a], col[b]) if col[a] else 'none'",
    "[MAX(col[a], 1), col[b]]",
    "(MAX(col[a], 1), {1, 2}, [col[b]], {'k': col[a]})",
    "ROUND(MAX(col[a], col[b]), d=1)",
    "MAX(col[a], col[b]) / 0",
    "MAX(col[missing], 1)",
    "MAX(col[a], 'x')",
]


def run(df, formula, path):
    """(kind, value): the step's column, or the error it raised."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            if path == "native":
                return "value", TabshaperC._step_run_formula(df.copy(), _step(formula))["New"]
            code = compile(TabshaperC._convert_to_pandas_function("PANDAS", -1, formula), "<formula>", "eval")
            out = df.copy()
            out["New"] = df.apply(lambda r: eval(code, {"__builtins__": {}},
                                                 {"TabshaperC2": TabshaperC2, "_qvn_row": r}), axis=1)
            return "value", out["New"]
    except Exception as e:
        return "error", (type(e), str(e))


def _step(formula):
    from quorvanecore.steps import Step, StepParam, StepType

    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "New", StepParam.FORMULA_EXPRESSION: formula},
                False)


@pytest.mark.parametrize("formula", FORMULAS)
@pytest.mark.parametrize("frame", list(FRAMES))
def test_native_rows_match_apply(frame, formula):
    df = FRAMES[frame]
    got, want = run(df, formula, "native"), run(df, formula, "apply")
    assert got[0] == want[0], (got, want)
    if got[0] == "error":
        assert got[1] == want[1]
    else:
        pd.testing.assert_series_equal(got[1], want[1])
        for g, w in zip(got[1], want[1]):
            assert type(g) is type(w)


def test_native_rows_hand_over_the_values_apply_does():
    df = pd.DataFrame({"a": [1, 2], "b": [0.5, 1.5], "t": ["x", None]})
    got = TabshaperC._step_run_formula(df.copy(), _step("(MAX(col[a], 0), col[b], col[t])"))["New"]
    assert [type(v) for v in got[0]] == [float, float, str]
    got = TabshaperC._step_run_formula(pd.DataFrame({"a": [1, 2], "b": [0.5, 1.5]}),
                                       _step("TabshaperC2.qvn_type(col[a]) if MAX(1, 0) else 0"))["New"]
    assert got.tolist() == [TabshaperC2.qvn_type(np.float64(1.0))] * 2


def test_native_rows_call_the_formula_class_bound_in_the_module(monkeypatch):
    import quorvanecore.tabshaper as module

    class Wrapped(TabshaperC2):
        @staticmethod
        def qvn_max(*args):
            return "wrapped"

    monkeypatch.setattr(module, "TabshaperC2", Wrapped)
    got = TabshaperC._step_run_formula(pd.DataFrame({"a": [1, 2]}), _step("MAX(col[a], 1)"))["New"]
    assert got.tolist() == ["wrapped", "wrapped"]


@pytest.mark.parametrize("frame", ["ints and floats", "ints", "bools and ints", "text and numbers", "string index",
                                   "date column beside", "arrow text beside", "category beside"])
def test_plain_frames_need_no_row_objects(monkeypatch, frame):
    def no_apply(*args, **kwargs):
        raise AssertionError("apply called")

    df = FRAMES[frame].copy()
    want = run(df, FORMULAS[0], "apply")[1]
    monkeypatch.setattr(pd.DataFrame, "apply", no_apply)
    pd.testing.assert_series_equal(TabshaperC._step_run_formula(df, _step(FORMULAS[0]))["New"], want)


@pytest.mark.parametrize("formula", FORMULAS)
@pytest.mark.parametrize("frame", ["ints and floats", "text and numbers", "date column beside", "string index"])
def test_dask_partitions_match_apply(frame, formula):
    from tabshaper_help import to_dask

    df = FRAMES[frame]
    kind, want = run(df, formula, "apply")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        lazy = TabshaperC._step_run_formula(to_dask(df.copy(), 2), _step(formula))
        if kind == "error":
            with pytest.raises(want[0]) as e:
                lazy.compute(scheduler="sync")
            assert str(e.value) == want[1]
            return
        got = lazy.compute(scheduler="sync")["New"]
    pd.testing.assert_series_equal(got, want, check_dtype=False)
    assert [type(v) for v in got] == [type(v) for v in want]


def test_dask_partitions_need_no_row_objects(monkeypatch):
    from tabshaper_help import to_dask

    df = FRAMES["text and numbers"]
    want = run(df, FORMULAS[0], "apply")[1]
    lazy = TabshaperC._step_run_formula(to_dask(df.copy(), 2), _step(FORMULAS[0]))

    def no_apply(*args, **kwargs):
        raise AssertionError("apply called")

    monkeypatch.setattr(pd.DataFrame, "apply", no_apply)
    pd.testing.assert_series_equal(lazy.compute(scheduler="sync")["New"], want)
