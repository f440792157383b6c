"""The per-row formula path evaluates the expression natively over the
frame's rows, with and without user-defined functions; the plain path
(apply + eval of the per-row code) is the reference, result for result,
cell type for cell type and error for error."""
import re
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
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
    "dates and arrow text beside": pd.DataFrame({
        "a": [1, 2, 3, 4], "b": [0.5, np.nan, 1.5, 2.0], "t": ["p", None, "q", "r"],
        "d": pd.to_datetime(["2021-01-01 00:00:00", None, "2022-02-02 10:30:00", "2023-03-03 00:00:00"]),
        "s": pd.array(["x", None, "yz", ""], dtype="string[pyarrow]")}),
    "arrow texts": pd.DataFrame({"a": pd.array(["x", None, "yz", ""], dtype="string[pyarrow]"),
                                 "b": pd.array(["1", "2", None, "4"], dtype="string[pyarrow]")}),
    "arrow dtype texts": pd.DataFrame({"a": pd.array(["x", None, "yz", ""], dtype=pd.ArrowDtype(pa.string())),
                                       "b": pd.array(["1", "2", None, "4"], dtype=pd.ArrowDtype(pa.string()))}),
    "arrow large texts beside": pd.DataFrame({
        "a": pd.array(["x", None, "yz", ""], dtype=pd.ArrowDtype(pa.large_string())), "b": [1.0, 2.0, 3.0, 4.0]}),
    "python texts": pd.DataFrame({"a": pd.array(["x", None, "yz", ""], dtype="string[python]"),
                                  "b": pd.array(["1", "2", None, "4"], dtype="string[python]")}),
    "numpy-missing texts": pd.DataFrame({"a": pd.array(["x", None, "yz", ""], dtype="string[pyarrow_numpy]"),
                                         "b": pd.array(["1", "2", None, "4"], dtype="string[pyarrow_numpy]")}),
    "one arrow text": pd.DataFrame({"a": pd.array(["x", None, "yz", ""], dtype="string[pyarrow]")}),
    "mixed text kinds": pd.DataFrame({"a": pd.array(["x", None, "yz", ""], dtype="string[pyarrow]"),
                                      "b": pd.array(["1", "2", None, "4"], dtype="string[python]")}),
    "durations beside": pd.DataFrame({"a": pd.to_timedelta([1, None, 3, 4], unit="h"), "b": [1.0, 2.0, 3.0, 4.0]}),
    "durations only": pd.DataFrame({"a": pd.to_timedelta([1, None, 3, 4], unit="h"),
                                    "b": pd.to_timedelta([1, 2, 3, 4], unit="s")}),
    "zoned dates beside": pd.DataFrame({"a": pd.to_datetime(["2021-01-01", None, "2022-02-02", "2023-03-03"])
                                        .tz_localize("Europe/Paris"), "b": [1, 2, 3, 4]}),
    "zoned dates only": pd.DataFrame({"a": pd.to_datetime(["2021-01-01", None]).tz_localize("UTC"),
                                      "b": pd.to_datetime(["2020-01-01", "2020-01-02"]).tz_localize("UTC")}),
    "date units": pd.DataFrame({"a": pd.to_datetime(["2021-01-01", None]).as_unit("s"),
                                "b": pd.to_datetime(["2020-01-01", "2020-01-02"])}),
    "small floats and ints": pd.DataFrame({"a": np.array([1.5, 2.25, np.nan, 4], dtype="float32"),
                                           "b": np.array([1, 2, 3, 4], dtype="int16")}),
    "unsigned and signed": pd.DataFrame({"a": np.array([1, 2, 2**63, 4], dtype="uint64"), "b": [-1, 2, 3, 4]}),
    "bools": pd.DataFrame({"a": [True, False, True, False], "b": [False, False, True, True]}),
    "complex beside": pd.DataFrame({"a": [1 + 2j, 0j, 3j, 4], "b": [1.0, 2.0, 3.0, 4.0]}),
    "nullable only": pd.DataFrame({"a": pd.array([1, None, 3, 4], dtype="Int64"),
                                   "b": pd.array([1.5, None, np.nan, 4], dtype="Float64")}),
    "duplicate names": pd.DataFrame([[1, 2, 3.0]], columns=["a", "a", "b"]),
    "no columns": pd.DataFrame(index=[0, 1]),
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
    "CEILING(col[a], 0.01) + col[b] * 2",
    "FLOOR(col[b], 0.5) - SUMSQ(col[a], col[b]) + PERMUT(ABS(col[a]), 1)",
]


UDFS = [
    "def udf_cell(*values):\n    return tuple(type(v).__name__ + ':' + repr(v) for v in values)\n",
    "def udf_twice(x):\n    return x * 2\n",
    "def udf_kw(x, y=0):\n    return str(x) + '|' + str(y)\n",
    "def udf_raise(x):\n    raise ValueError('bad cell ' + repr(x))\n",
    "def udf_series(x):\n    import pandas\n    return pandas.Series([x, x])\n",
    "def udf_same(x):\n    return x\n",
]


def run(df, formula, path, udfs=()):
    """(kind, value): the step's column, or the error it raised."""
    registration = TabshaperC._get_udf_registration_code(list(udfs)) if udfs else ""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            if path == "native":
                return "value", TabshaperC._step_run_formula(df.copy(), _step(formula), registration)["New"]
            # the checks the step makes before any row, as the preview
            # without a row makes them (its evaluation then fails on a name
            # a row would define)
            try:
                TabshaperC.instant_eval(formula, df, -1, list(udfs))
            except NameError as e:
                if not str(e).startswith("name '"):  # the interpreter's, not an unknown formula function
                    raise
            code = compile(TabshaperC._convert_to_pandas_function("PANDAS", -1, formula, False, bool(udfs)),
                           "<formula>", "eval")
            # a column the frame lacks is refused before any row, as pandas
            # refuses reading it; without rows nothing is evaluated
            missing = [n for n in re.findall(r"col\[([^\]]*)\]", formula) if n not in df.columns]
            if missing:
                raise KeyError(missing[0])
            if len(df.index) == 0:
                return "value", pd.Series([], index=df.index, dtype="float64", name="New")
            table = {}
            if udfs:
                exec(registration, {"__udf_dict": table})
            out = df.copy()
            # `~` on a bool warns from 3.12; shown from a frame without builtins
            # (3.13 imports to show it), the warning would fail the reference.
            warnings.simplefilter("ignore", DeprecationWarning)
            out["New"] = df.apply(lambda r: eval(code, table if udfs else {"__builtins__": {}},
                                                 {"TabshaperC2": TabshaperC2, "_qvn_row": r}), axis=1)
            return "value", out["New"]
    except Exception as e:
        return "error", (type(e), str(e))


def same(got, want):
    """Equal results (values, dtype, index, each value's type) or equal errors."""
    assert got[0] == want[0], (got, want)
    if got[0] == "error":
        assert got[1] == want[1]
        return
    pd.testing.assert_series_equal(got[1], want[1])
    assert [type(v) for v in got[1]] == [type(v) for v in want[1]]


def _step(formula):
    from quorvanecore.steps import Step, StepParam, StepType

    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "New", StepParam.FORMULA_EXPRESSION: formula},
                False)


@pytest.mark.parametrize("formula", FORMULAS)
@pytest.mark.parametrize("frame", list(FRAMES))
def test_native_rows_match_apply(frame, formula):
    df = FRAMES[frame]
    same(run(df, formula, "native"), run(df, formula, "apply"))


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


# (UDF errors name no cell: which partition fails first is the scheduler's choice)
DASK_CASES = [(f, ()) for f in FORMULAS] + [(f, UDFS) for f in ["UDF_CELL(col[a], col[b])", "UDF_RAISE(None)",
                                                               "UDF_NOPE(col[a])", "UDF_KW(col[b], y=1)"]]


@pytest.mark.parametrize("formula, udfs", DASK_CASES)
@pytest.mark.parametrize("frame", ["ints and floats", "text and numbers", "date column beside", "string index",
                                   "dates and arrow text beside"])
def test_dask_partitions_match_apply(frame, formula, udfs):
    from tabshaper_help import to_dask

    df = FRAMES[frame]
    kind, want = run(df, formula, "apply", udfs)
    registration = TabshaperC._get_udf_registration_code(list(udfs)) if udfs else ""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        if kind == "error":  # refused at the step, as on pandas
            with pytest.raises(want[0]) as e:
                TabshaperC._step_run_formula(to_dask(df.copy(), 2), _step(formula), registration)
            assert str(e.value) == want[1]
            return
        lazy = TabshaperC._step_run_formula(to_dask(df.copy(), 2), _step(formula), registration)
        got = lazy.compute(scheduler="sync")["New"]
    assert lazy["New"].dtype == got.dtype
    pd.testing.assert_series_equal(got, want)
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



UDF_FORMULAS = [
    "UDF_CELL(col[a], col[b])",
    "UDF_CELL(UDF_SAME(col[a])) + UDF_CELL(col[b])",
    "UDF_TWICE(col[a]) if MAX(1, 2) == 2 else None",
    "UDF_TWICE(col[b]) + UDF_TWICE(1)",
    "UDF_KW(col[b], y=col[a])",
    "{'k': UDF_SAME(col[b]), 1: [col[a]]}",
    "UDF_SAME(col[a]) is None or col[b] != col[b]",
    "UDF_NOPE(col[a])",
    "UDF_RAISE(col[a])",
    "UDF_SERIES(col[a])",
    "UDF_SAME(col[missing])",
    "UDF_SAME(df['a'])",
    "(lambda v: UDF_SAME(v))(col[a])",
]


@pytest.mark.parametrize("formula", UDF_FORMULAS)
@pytest.mark.parametrize("frame", list(FRAMES))
def test_udf_rows_match_apply(frame, formula):
    df = FRAMES[frame]
    same(run(df, formula, "native", UDFS), run(df, formula, "apply", UDFS))


def test_cells_are_what_apply_hands_over():
    got = run(FRAMES["dates and arrow text beside"], "UDF_CELL(col[a], col[b], col[t], col[d], col[s])", "native",
              UDFS)[1]
    assert list(got[1]) == ["int:2", "float:nan", "NoneType:None", "NaTType:NaT", "NAType:<NA>"]
    assert got[2][3] == "Timestamp:Timestamp('2022-02-02 10:30:00')"
    got = run(FRAMES["ints and floats"], "UDF_CELL(col[a], col[b])", "native", UDFS)[1]
    assert list(got[0]) == ["float64:np.float64(1.0)", "float64:np.float64(0.5)"]


def test_df_is_no_name_of_a_row():
    kind, error = run(FRAMES["ints"], "MAX(df['a'], 1)", "native")
    assert (kind, error) == ("error", (NameError, "name 'df' is not defined"))


# Results of one row each, as Python source: apply infers the column from
# them (Series(list of results)); the step must come to the same column and
# the same value types whichever results come first.
RESULT_RUNS = [
    ["1.5", "2.5", "float('nan')"],
    ["1.5", "'x'", "2.5"],
    ["np.float64(1.5)", "2.5"],
    ["2.5", "np.float64(1.5)"],
    ["np.float64(1.5)", "None"],
    ["1", "2", "3"],
    ["1", "2 ** 70"],
    ["2 ** 63 - 1", "-2 ** 63"],
    ["-2 ** 63 - 1", "1"],
    ["1", "None"],
    ["None", "1"],
    ["1", "2.5"],
    ["np.int64(3)", "4"],
    ["np.int64(3)", "np.int32(4)"],
    ["True", "False"],
    ["True", "np.True_"],
    ["np.False_", "np.True_"],
    ["True", "1"],
    ["None", "None"],
    ["pd.Timestamp('2021-01-01')", "None"],
    ["datetime(2021, 1, 1)", "datetime(2022, 1, 1)"],
    ["'a'", "'b'"],
    ["[1, 2]", "[3]"],
    ["(1, 2)", "3"],
    ["{'k': 1}", "{'k': 2}"],
    ["1.5", "pd.Series([1])"],
    ["pd.NA", "1"],
    ["b'x'", "b'y'"],
    ["1j", "2"],
]


@pytest.mark.parametrize("results", RESULT_RUNS, ids=lambda r: ",".join(r))
@pytest.mark.parametrize("switch_at", [1, 70_000])
def test_result_column_as_apply_infers_it(results, switch_at):
    pick = ("def udf_pick(k):\n    import numpy as np\n    import pandas as pd\n"
            f"    return [{', '.join(results)}][min(k // {switch_at}, {len(results) - 1})]\n")
    rows = switch_at * (len(results) - 1) + 1 if switch_at > 1 else len(results)
    df = pd.DataFrame({"k": np.arange(rows), "t": "x"})
    same(run(df, "UDF_PICK(col[k])", "native", [pick]), run(df, "UDF_PICK(col[k])", "apply", [pick]))


def random_frame(rows, seed):
    rng = np.random.default_rng(seed)
    b = rng.normal(size=rows) * 100
    b[rng.random(rows) < 0.1] = np.nan
    d = pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s")
    d = d.where(rng.random(rows) > 0.05)
    words = np.array(["", "a", "Bc", "déf", "ghij 😀", None], dtype=object)
    return pd.DataFrame({"a": rng.integers(-1000, 1000, rows), "b": b, "t": words[rng.integers(0, 6, rows)],
                         "d": d, "s": pd.array(words[rng.integers(0, 6, rows)], dtype="string[pyarrow]"),
                         "day": d.normalize().tz_localize("Asia/Tokyo")})


@pytest.mark.parametrize("formula, udfs", [
    ("MAX(col[a], col[b]) * 2 if col[a] > 0 else -col[b]", []),
    ("UDF_CELL(col[d], col[s], col[t], col[b])", UDFS),
    ("UDF_CELL(col[day], col[d])", UDFS),  # dates repeating through the chunks, and distinct ones
    ("UDF_SAME(col[s]) if col[a] > 0 else UDF_SAME(col[d])", UDFS),
    ("MAX(col[a], col[b]) if col[a] % 7 else 'seventh'", []),
])
@pytest.mark.parametrize("columns", [["a", "b"], ["a", "b", "t", "d", "s", "day"]])
def test_large_random_frames_match_apply(formula, udfs, columns):
    # more rows than the evaluator reads in one chunk
    df = random_frame(150_000, 11)
    if "t" not in columns and ("col[d]" in formula or "col[s]" in formula or "col[day]" in formula):
        pytest.skip("formula reads columns the frame has not")
    df = df[columns]
    same(run(df, formula, "native", udfs), run(df, formula, "apply", udfs))


@pytest.mark.parametrize("frame", ["ints and floats", "dates and arrow text beside", "arrow texts",
                                   "arrow dtype texts", "python texts", "numpy-missing texts", "durations only",
                                   "durations beside", "zoned dates beside", "small floats and ints",
                                   "unsigned and signed", "bools", "complex beside", "text and numbers"])
def test_udf_rows_need_no_row_objects(monkeypatch, frame):
    def no_apply(*args, **kwargs):
        raise AssertionError("apply called")

    df = FRAMES[frame].copy()
    formula = "UDF_CELL(col[a], col[b])"
    want = run(df, formula, "apply", UDFS)
    monkeypatch.setattr(pd.DataFrame, "apply", no_apply)
    same(run(df, formula, "native", UDFS), want)


def test_udf_names_are_looked_up_as_eval_does():
    # a UDF sees the built-ins and the other UDFs; the formula reaches UDFs
    # and the formula class
    udfs = ["def udf_len(x):\n    return len(x) + udf_one()\n", "def udf_one():\n    return 1\n"]
    df = pd.DataFrame({"a": ["ab", "c"], "b": [1, 2]})
    formula = "UDF_LEN(col[a]) + MAX(col[b], 0) + TabshaperC2.qvn_max(1, 2)"
    same(run(df, formula, "native", udfs), run(df, formula, "apply", udfs))
    assert run(df, formula, "native", udfs)[1].tolist() == [6.0, 6.0]


def test_deep_formulas_are_left_to_apply():
    formula = "UDF_SAME(col[a])" + " + 1" * 1500
    df = pd.DataFrame({"a": [1, 2], "b": [1.0, 2.0]})
    same(run(df, formula, "native", UDFS), run(df, formula, "apply", UDFS))
