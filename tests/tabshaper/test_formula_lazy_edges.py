"""Per-row formulas on frames and Dask partitions without rows, formulas
naming a column the frame lacks, and the per-row failures Dask leaves to the
compute."""
import warnings

import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.tabshaper2 import TabshaperC2
from tabshaper_help import to_dask

# Mixed column types, as a worksheet holds them.
FRAME = pd.DataFrame({
    "i": [3, 4, 5, 6, 7, 8],
    "f": [1.5, 2.5, 0.5, 4.0, 3.0, 2.0],
    "t": ["ab", "Cd", "x y", "q", "rs", "t"],
    "b": [True, False, True, True, False, True],
    "d": pd.to_datetime(["2024-01-02", "2023-05-06", "2022-07-08", "2021-09-10", "2020-11-12", "2019-12-13"]),
    "ds": ["2024-01-02", "2023-05-06", "2022-07-08", "2021-09-10", "2020-11-12", "2019-12-13"],
    "tm": ["10:30:00", "01:02:03", "23:59:59", "00:00:00", "12:00:00", "06:07:08"],
})
ARGUMENT = {"Integer": "col[i]", "Decimal": "col[f]", "Text": "col[t]", "Boolean": "col[b]", "DateTime": "col[d]",
            "Any": "col[i]"}
# Calls whose arguments by type alone fall outside what the function takes.
CALLS = {
    "CEILING": "CEILING(col[f], 0.5)",
    "FLOOR": "FLOOR(col[f], 0.5)",
    "BASE": "BASE(col[i], 2)",
    "DECIMAL": "DECIMAL(LEFT(col[t], 1), 36)",
    "DATEVALUE": "DATEVALUE(col[ds])",
    "TIMEVALUE": "TIMEVALUE(col[tm])",
    "LARGE": "LARGE(col[i], col[f], 1)",
    "SMALL": "SMALL(col[i], col[f], 2)",
    "PERCENTILE": "PERCENTILE(col[i], col[f], 0.5)",
    "PERCENTILE_INC": "PERCENTILE_INC(col[i], col[f], 0.25)",
    "PERCENTILE_EXC": "PERCENTILE_EXC(col[i], col[f], 0.5)",
    "QUARTILE": "QUARTILE(col[i], col[f], 1)",
    "QUARTILE_INC": "QUARTILE_INC(col[i], col[f], 3)",
    "QUARTILE_EXC": "QUARTILE_EXC(col[i], col[f], 2)",
    "RANK": "RANK(1, 3, col[i], 2)",
    "RANK_EQ": "RANK_EQ(1, col[f], col[i], 2)",
    "PERMUT": "PERMUT(col[i], 2)",
    "PERMUTATIONA": "PERMUTATIONA(col[i], 2)",
    "RIGHT": "RIGHT(col[t], 1)",
    "REPLACE": "REPLACE(col[t], 1, 1, 'Z')",
    "SUBSTITUTE": "SUBSTITUTE(col[t], 'a', 'Z', 1)",
    "TEXTJOIN": "TEXTJOIN('-', True, col[t], col[ds])",
}
RANDOM = {"RAND", "RANDBETWEEN"}


def per_row_calls():
    """A call of every catalogue function that has no whole-column form."""
    calls = []
    for row in TabshaperC2.arr_fn:
        name = row[1]
        if hasattr(TabshaperC2, "qvn_" + name.lower().replace(".", "_") + "_fast"):
            continue
        if name not in CALLS:
            args = []
            for marker, kinds, *_ in row[6]:
                arg = ARGUMENT[kinds.split(",")[0].strip()]
                args += [arg, arg] if marker.startswith("*") else [arg]
            CALLS[name] = f"{name}({', '.join(args)})"
        calls.append(CALLS[name])
    return calls


PER_ROW = per_row_calls()


def formula(text, **more):
    params = {StepParam.NEW_COLUMN_NAME: "R", StepParam.FORMULA_EXPRESSION: text}
    params.update({StepParam[k]: v for k, v in more.items()})
    return Step(StepType.RUN_FORMULA, params, False)


def run(df, step):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return TabshaperC().run_step(df, step)


def test_the_table_holds_every_per_row_function():
    assert len(PER_ROW) == 60
    for text in PER_ROW:
        run(FRAME.copy(), formula(text))  # each call works on rows


@pytest.mark.parametrize("text", PER_ROW)
def test_a_frame_without_rows_gets_an_empty_column(text):
    empty = FRAME.iloc[:0].copy()
    got = run(empty.copy(), formula(text))
    # what apply gives for a row function it can call on no row
    want = empty.assign(R=empty.apply(lambda row: 1, axis=1))
    pd.testing.assert_frame_equal(got, want)


def emptied(parts=3):
    """The frame on Dask after a filter that leaves the first partition empty."""
    lazy = run(to_dask(FRAME.copy(), parts), Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[i] > 4"},
                                                  False))
    assert lazy.map_partitions(len).compute().tolist() == [0, 2, 2]
    return lazy


@pytest.mark.parametrize("text", PER_ROW)
def test_a_dask_partition_without_rows_gives_no_rows(text):
    if text.split("(")[0] in RANDOM:  # each computation would draw again
        with pytest.raises(ValueError, match="gives other values each time a Dask frame is computed"):
            run(emptied(), formula(text))
        return
    got = run(emptied(), formula(text)).compute(scheduler="sync")
    want = run(FRAME[FRAME["i"] > 4].copy(), formula(text))
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("return_type", ["Integer", "Text", ""])
def test_dask_partitions_without_rows_take_the_declared_type(return_type):
    more = {"FORMULA_RETURN_TYPE": return_type} if return_type else {}
    lazy = run(emptied(), formula("CODE(col[t])", **more))
    assert str(lazy["R"].dtype) == "int64"  # pandas' type of the values, whatever the return type
    first = lazy.partitions[0].compute(scheduler="sync")
    assert len(first) == 0 and str(first["R"].dtype) == "int64"
    assert lazy.compute(scheduler="sync")["R"].tolist() == [120, 113, 114, 116]


def test_a_dask_frame_without_any_row():
    lazy = run(to_dask(FRAME.iloc[:0].copy(), 2), formula("FACT(col[i])"))
    got = lazy.compute(scheduler="sync")
    assert len(got) == 0 and list(got.columns) == list(FRAME.columns) + ["R"]


# ------------------------------------------------------ missing columns

UDF = "def udf_x(v):\n    return v\n"
MISSING = [
    ("FACT(col[nope])", {}),                                  # per row
    ("MAX(col[i], col[nope]) + col[f]", {}),
    ("UDF_X(col[nope])", {"UDF_DEF_CODE_LIST": [UDF]}),        # per row with a user-defined function
    ("UDF_X(col[i]) + LEN(col[nope])", {"UDF_DEF_CODE_LIST": [UDF]}),
    ("col[nope] * 2", {}),                                    # whole column
    ("FACT(col[i]) + FACT(col[nope]) + FACT(col[other])", {}),
]


def pandas_error(name):
    with pytest.raises(KeyError) as e:
        FRAME[name]
    return str(e.value)


def boom(part):
    raise AssertionError("the frame was computed")


@pytest.mark.parametrize("text, more", MISSING)
@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_a_formula_naming_a_missing_column_fails_at_the_step(engine, text, more):
    df = FRAME.copy()
    if engine == "dask":  # a frame that fails when computed: the step must not compute it
        df = to_dask(df, 2).map_partitions(boom, meta=FRAME.iloc[:0])
    with pytest.raises(KeyError) as e:
        run(df, formula(text, **more))
    assert str(e.value) == pandas_error("nope")
    assert "R" not in df.columns


# ------------------------------------------------------ failures on some cells

DEFERRED = [
    ("FACT(col[i])", pd.DataFrame({"i": [3, -4]})),
    ("PERMUT(col[i], 2)", pd.DataFrame({"i": [3, -4]})),
    ("CODE(col[t])", pd.DataFrame({"t": ["ab", ""]})),
    ("UNICODE(col[t])", pd.DataFrame({"t": ["ab", ""]})),
] + [
    (f"{name}(col[i], col[f])", pd.DataFrame({"i": [3.0, None], "f": [1.0, None]}))
    for name in ["STDEV", "STDEV_S", "STDEVA", "STDEVP", "STDEV_P", "STDEVPA"]
] + [
    ("UDF_BAD(col[i])", pd.DataFrame({"i": [1, 0]})),
]
BAD = "def udf_bad(v):\n    return [v][int(v)]\n"


@pytest.mark.parametrize("text, df", DEFERRED)
def test_dask_refuses_a_per_row_failure_at_the_step(text, df):
    # The step reads its column's type, so a cell that fails fails there.
    step = formula(text, UDF_DEF_CODE_LIST=[BAD]) if "UDF" in text else formula(text)
    with pytest.raises(Exception) as on_pandas:
        run(df.copy(), step)
    lazy = to_dask(df.copy(), 2)
    with pytest.raises(type(on_pandas.value)) as on_dask:
        run(lazy, step)
    assert str(on_dask.value) == str(on_pandas.value)
    assert list(lazy.columns) == list(df.columns)


@pytest.mark.parametrize("text", ["IS_NTH_ELEMENT(col[i], col[n])", "IS_NTH_ELEMENT(col[i], 3)",
                                  "IF(IS_NTH_ELEMENT(col[i], MOD(col[i], 3) + 1), col[t], 'no')"])
def test_is_nth_element_formula_on_dask(text):
    df = FRAME.assign(n=[2, 1, 3, 4, 7, 3])
    got = run(to_dask(df.copy(), 3), formula(text)).compute(scheduler="sync")
    pd.testing.assert_frame_equal(got, run(df.copy(), formula(text)))
