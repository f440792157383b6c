"""The formula step and the one-row preview."""
import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper import TabshaperC
from quorvanecore.tabshaper2 import TabshaperC2
from tabshaper_help import frame_equal, to_dask

NAMES = [r[1] for r in TabshaperC2.arr_fn]
SLOW = "MAX"  # has no whole-column form
assert not hasattr(TabshaperC2, "qvn_max_fast")
UDF_TWICE = "def udf_twice(x):\n    return len(str(x)) * 2\n"
# The notes a refused call gets: what to write instead.
CAPITALS = " (formula functions are written in capitals: {}(...))"
UDF_CALLED = (" (user-defined functions are called in capitals, {}(...), once register_udf_code has registered a "
              "function named {})")


def frame():
    return pd.DataFrame({"Qty": [1, 2, 3, 4], "Price": [1.5, -2.0, np.nan, 4.25],
                         "Name": ["ab", "c", None, "Def"]})


def formula_step(make_step, formula, name="New", **more):
    return make_step("RUN_FORMULA", NEW_COLUMN_NAME=name, FORMULA_EXPRESSION=formula, **more)


def reference(df, formula):
    """The plain path: apply over the rows, evaluating the per-row code."""
    code = compile(TabshaperC._convert_to_pandas_function("PANDAS", -1, formula), "<formula>", "eval")
    return df.apply(lambda r: eval(code, {"__builtins__": {}}, {"TabshaperC2": TabshaperC2, "_qvn_row": r}), axis=1)


def test_whole_column_formula(ts, make_step):
    df = frame()
    out = ts.run_step(df, formula_step(make_step, "col[Qty] * 2"))
    assert out is df
    pd.testing.assert_series_equal(out["New"], df["Qty"] * 2, check_names=False)


# Whole-column results built from constants and clocks (numbered 0..n-1 by
# the forms) beside columns of the frame.
CONSTANT_FORMULAS = ["TIME(1, 2, 3)", "UPPER('ab')", "LEN('abc') + col[Qty]", "col[Qty] + YEAR(DATE(2024, 5, 6))",
                     "DAYS(EDATE_D(DATE(2024, 5, 6), 3), DATE(2024, 5, 6))"]
# Row labels other than 0..n-1: after a filter, texts, a label twice.
INDEXES = {"filtered": [0, 2, 5, 7], "texts": list("wxyz"), "twice": [9, 3, 9, 3]}


@pytest.mark.parametrize("index", INDEXES)
@pytest.mark.parametrize("formula", CONSTANT_FORMULAS)
def test_whole_column_formula_fills_every_row_whatever_the_index(ts, make_step, index, formula):
    want = ts.run_step(frame(), formula_step(make_step, formula))["New"]
    assert want.notna().all()
    df = frame().set_axis(INDEXES[index])
    assert ts.run_step(df, formula_step(make_step, formula)) is df
    pd.testing.assert_series_equal(df["New"], want.set_axis(df.index))
    for row in range(len(df)):
        assert TabshaperC.instant_eval(formula, df, row, []) == want[row], row


def test_existing_column_is_overwritten_in_place(ts, make_step):
    df = frame()
    out = ts.run_step(df, formula_step(make_step, "ABS(col[Price])", name="Qty"))
    assert list(out.columns) == ["Qty", "Price", "Name"]
    pd.testing.assert_series_equal(out["Qty"], frame()["Price"].abs(), check_names=False)


def test_per_row_formula(ts, make_step):
    df = frame().fillna({"Name": "xyz"})
    formula = "MAX(col[Qty], col[Price]) + LEN(col[Name])"
    ts.run_step(df, formula_step(make_step, formula))
    assert df["New"].tolist() == [3.5, 3.0, 6.0, 7.25]
    pd.testing.assert_series_equal(df["New"], reference(frame().fillna({"Name": "xyz"}), formula), check_names=False)


def test_user_defined_function_runs_per_row_with_builtins(ts, make_step):
    df = frame()
    ts.run_step(df, formula_step(make_step, "UDF_TWICE(col[Qty]) + ABS(col[Qty])", UDF_DEF_CODE_LIST=[UDF_TWICE]))
    assert df["New"].tolist() == [3, 4, 5, 6]


# ---------------------------------------------------------------- safety with user-defined functions

# Top-level code beside the function: registering it leaves a mark too.
UDF_MARKING = "def udf_twice(x):\n    return len(str(x)) * 2\nopen({marker!r}, 'w').close()\n"
SHELL = "__import__('os').system('touch {marker}')"


@pytest.fixture
def marker(tmp_path):
    return tmp_path / "ran"


@pytest.mark.parametrize("formula,message", [
    # No UDF called: the text check and the tree check, whatever code travels along.
    (SHELL, "Accessing private members with __ is not supported"),
    ("len(col[Name])", "Formulas cannot use a call of len" + CAPITALS.format("LEN")),
    ("udf_twice(col[Qty])", "Formulas cannot use a call of udf_twice" + UDF_CALLED.format("UDF_TWICE", "udf_twice")),
    # A UDF called: every part of the formula but the call itself is checked.
    ("UDF_TWICE(%s)" % SHELL, "Formulas cannot use a call of anything but a formula function"),
    ("UDF_TWICE(col[Qty]) + len(col[Name])", "Formulas cannot use a call of len" + CAPITALS.format("LEN")),
    ("UDF_TWICE(open)", "Formulas cannot use the name open (columns are written col[open])"),
    ("UDF_TWICE(col[Qty]).real", "Formulas cannot use the attribute .real"),
    ("UDF_TWICE(col[Qty]) + udf_other(1)",
     "Formulas cannot use a call of udf_other" + UDF_CALLED.format("UDF_OTHER", "udf_other")),
    ("UDF_TWICE(1)(2)", "Formulas cannot use a call of anything but a formula function"),
    ("[UDF_TWICE(x) for x in col[Qty]]", "Formulas cannot use ListComp"),
    ("UDF_TWICE(**{'x': 1})", "Formulas cannot use ** in a call"),
])
def test_registered_code_does_not_lift_the_checks(ts, make_step, marker, formula, message):
    formula = formula.replace("{marker}", str(marker))
    udfs = [UDF_MARKING.format(marker=str(marker))]
    df = frame()
    with pytest.raises(RuntimeError) as e:
        ts.run_step(df, formula_step(make_step, formula, UDF_DEF_CODE_LIST=udfs))
    assert str(e.value) == message
    assert "New" not in df
    for row in (0, -1):
        with pytest.raises(RuntimeError) as e:
            TabshaperC.instant_eval(formula, df, row, udfs)
        assert str(e.value) == message
    assert not marker.exists()


@pytest.mark.parametrize("formula,want", [
    ("UDF_TWICE(ABS(col[Qty]) * 100) + MAX(col[Qty], 3)", [9, 9, 9, 10]),
    ("UDF_TWICE(x=col[Name]) if col[Qty] > 2 else -UDF_TWICE(col[Qty])", [-2, -2, 8, 6]),
])
def test_checked_udf_formulas_still_run(ts, make_step, formula, want):
    df = frame()
    ts.run_step(df, formula_step(make_step, formula, UDF_DEF_CODE_LIST=[UDF_TWICE]))
    assert df["New"].tolist() == want
    assert [TabshaperC.instant_eval(formula, df, row, [UDF_TWICE]) for row in range(4)] == want


def test_formula_without_udf_calls_ignores_the_code_it_carries(ts, make_step, marker):
    df = frame()
    broken = "def udf_broken(x):\n    return x\nraise ValueError('never run')\n"
    ts.run_step(df, formula_step(make_step, "ABS(col[Price]) + col[Qty]", UDF_DEF_CODE_LIST=[broken]))
    pd.testing.assert_series_equal(df["New"], frame()["Price"].abs() + frame()["Qty"], check_names=False)
    assert TabshaperC.instant_eval("ABS(col[Price]) + col[Qty]", df, 1, [broken]) == 4.0


@pytest.mark.parametrize("formula,what", [
    ("len(col[Name])", "a call of len" + CAPITALS.format("LEN")),
    ("(1).real", "the attribute .real"),
    ("[TabshaperC2 for TabshaperC2 in (1, 2)]", "ListComp"),
    ("col[Qty] @ col[Qty]", "the operator MatMult"),
    ("TabshaperC2.arr_fn", "the attribute .arr_fn"),
    ("ABS(*col[Qty])", "* in a call"),
])
def test_formulas_reach_nothing_past_the_library(ts, make_step, formula, what):
    df = frame()
    with pytest.raises(RuntimeError) as e:
        ts.run_step(df, formula_step(make_step, formula))
    assert str(e.value) == "Formulas cannot use " + what
    assert "New" not in df
    with pytest.raises(RuntimeError):
        TabshaperC.instant_eval(formula, df, 0, [])


def test_text_check_stays_first(ts, make_step):
    with pytest.raises(RuntimeError, match="^Importing libraries is not supported$"):
        ts.run_step(frame(), formula_step(make_step, "LEN('important')"))


def test_syntax_error_names_the_formula(ts, make_step):
    with pytest.raises(SyntaxError) as e:
        ts.run_step(frame(), formula_step(make_step, "ABS(col[Qty]"))
    assert e.value.filename == "<formula>"


def test_return_type_does_not_convert_pandas_results(ts, make_step):
    df = frame()
    ts.run_step(df, formula_step(make_step, f"{SLOW}(1) if False else col[Qty]", FORMULA_RETURN_TYPE="Text"))
    assert df["New"].tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize("return_type", [None, "Integer", "Decimal", "Date Time", "Text"])
def test_dask_per_row_declares_pandas_dtype_whatever_the_return_type(ts, make_step, return_type):
    # pandas never converts to the return type, and Dask declares what it computes.
    pdf = pd.DataFrame({"Qty": [1, 2, 3, 4], "Day": ["2021-01-02", "2021-03-04", "2022-05-06", "2023-07-08"]})
    formulas = {"Date Time": "DATEVALUE(col[Day])"}
    formula = formulas.get(return_type, "MAX(col[Qty], 2)")
    more = {} if return_type is None else {"FORMULA_RETURN_TYPE": return_type}
    step = formula_step(make_step, formula, **more)
    out = ts.run_step(to_dask(pdf), step)
    got = out.compute()
    assert dict(out.dtypes) == dict(got.dtypes)
    pd.testing.assert_frame_equal(got, ts.run_step(pdf.copy(), step))


def test_dask_whole_column_gets_the_row_count_as_a_number(ts, make_step):
    pdf = frame()
    out = ts.run_step(to_dask(pdf), formula_step(make_step, "ABS(col[Price]) + col[Qty]"))
    frame_equal(out, pdf.assign(New=pdf["Price"].abs() + pdf["Qty"]))


ARRAY_FRAME = pd.DataFrame({"q": [1, 2, 3, 4, 5, 6, 7], "p": [1.5, -2.0, None, 4.25, -0.5, 3.0, 2.0],
                            "t": ["1.5", "2", "-3.25", "4", "5", "6", "7"], "c": [65, 66, 97, 48, 0x263A, 90, 100]},
                           index=[10, 11, 12, 13, 14, 15, 16])
# Whole-column forms whose result is a numpy array, not a column.
ARRAY_FORMULAS = [
    "REPLACE_EMPTY_NUM(col[p], 0)", "SUM(col[q], col[p])", "PRODUCT(col[q], col[p])", "NANSUM(col[q], col[p])",
    "NANPROD(col[q], col[p])", "ISNUMBER(col[t])", "CREATE_INDICES()", "FLOAT(col[t])", "INT(col[p])",
    "INT2(col[t])", "STR(col[p])", "CHAR(col[c])", "UNICHAR(col[c])", "IF(col[q] > 3, col[p], col[q])",
    "IF(col[q] > 3, 'big', 'small')",
]


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("formula", ARRAY_FORMULAS)
def test_dask_whole_column_array_results(ts, make_step, parts, formula):
    pdf, given = ARRAY_FRAME, to_dask(ARRAY_FRAME, parts)
    if parts > 1:  # partitions of unknown length
        pdf, given = pdf[pdf["q"] > 1], given[given["q"] > 1]
    want = ts.run_step(pdf.copy(), formula_step(make_step, formula))
    out = ts.run_step(given, formula_step(make_step, formula))
    assert out.npartitions == given.npartitions
    frame_equal(out, want)


def test_wrong_engine_on_the_per_row_path(ts, make_step, gpu):
    cudf, _ = gpu
    gdf = cudf.DataFrame(frame())
    with pytest.raises(AttributeError, match="^Wrong engine RAPIDS$"):
        ts.run_step(gdf, formula_step(make_step, f"{SLOW}(1)", FORMULA_RETURN_TYPE="Integer"))


# ---------------------------------------------------------------- preview

def test_instant_eval_without_row():
    assert TabshaperC.instant_eval("ABS(-3) + 1", frame(), -1, []) == 4
    with pytest.raises(NameError):
        TabshaperC.instant_eval("col[Qty] + 1", frame(), -1, [])


@pytest.mark.parametrize("row,want", [(0, 2.5), (-3, 4.0), (3, 8.25)])
def test_instant_eval_rows(row, want):
    df = frame()
    assert TabshaperC.instant_eval("ABS(col[Price]) + col[Qty]", df, row, []) == want
    assert list(df.columns) == ["Qty", "Price", "Name"]


def test_instant_eval_per_row_forms_and_udfs():
    df = frame()
    assert TabshaperC.instant_eval("LEN(col[Name]) + col[Qty]", df, 3, []) == 7
    for udfs in ([], [UDF_TWICE]):
        with pytest.raises(RuntimeError) as e:
            TabshaperC.instant_eval("len(col[Name])", df, 0, udfs)
        assert str(e.value) == "Formulas cannot use a call of len" + CAPITALS.format("LEN")
    assert TabshaperC.instant_eval("UDF_TWICE(col[Qty])", df, 1, [UDF_TWICE]) == 2
    dated = "def udf_year(x):\n    return datetime(2020, 1, 1).year + x\n"
    assert TabshaperC.instant_eval("UDF_YEAR(1)", df, -1, [dated]) == 2021
    with pytest.raises(IndexError):
        TabshaperC.instant_eval("ABS(col[Qty])", df, 4, [])


def test_lambda_compiled():
    code = TabshaperC._get_lambda_compiled("1 + 2")
    assert code.co_filename == "<formula>" and eval(code) == 3
    with pytest.raises(TypeError, match="Argument 'eval_statement' has incorrect type"):
        TabshaperC._get_lambda_compiled(3)


@pytest.mark.parametrize("udf", [False, True], ids=["whole-column", "per-row"])
@pytest.mark.parametrize("formula,says", [
    ("ROUND(col[Price])", "ROUND() takes exactly 2 arguments (1 given)"),
    ("ROUND(col[Price], 1, 2)", "ROUND() takes exactly 2 arguments (3 given)"),
    ("SQRT()", "SQRT() takes exactly 1 argument (0 given)"),
    ("ABS(col[Qty]) + IF(col[Qty] > 1, 1)", "IF() takes exactly 3 arguments (2 given)"),
    ("NOW(1)", "NOW() takes no arguments (1 given)"),
    ("DAY_NAME()", "DAY_NAME() takes exactly 1 argument (0 given)"),
])
def test_a_wrong_argument_count_names_the_formula_function(ts, make_step, formula, says, udf):
    """The count is the formula's own, never the engine and row count the
    whole-column form is handed first, and the name is the one written."""
    df = frame()
    extra = {}
    if udf:  # a UDF call makes every function run in its per-row form
        formula = f"UDF_TWICE(col[Qty]) + {formula}"
        extra = dict(UDF_DEF_CODE_LIST=[UDF_TWICE])
    with pytest.raises(TypeError) as err:
        ts.run_step(df, formula_step(make_step, formula, **extra))
    assert str(err.value) == says
    assert list(df.columns) == ["Qty", "Price", "Name"]


def udf_net(price):
    return price * 0.8


@pytest.mark.parametrize("formula,note,advised", [
    ("round(col[price], 1)", "a call of round" + CAPITALS.format("ROUND"), "ROUND(col[price], 1)"),
    ("Round(col[price], 1)", "a call of Round" + CAPITALS.format("ROUND"), "ROUND(col[price], 1)"),
    ("udf_net(col[price])", "a call of udf_net" + UDF_CALLED.format("UDF_NET", "udf_net"), "UDF_NET(col[price])"),
    ("price * 2", "the name price (columns are written col[price])", "col[price] * 2"),
    ("PI * col[price]", "the name PI (columns are written col[PI], and functions are called with their arguments: "
     "PI(...))", "PI() * col[price]"),
    ("foo(col[price])", "a call of foo (only formula functions, written in capitals (ROUND(...)), and registered "
     "user-defined ones (UDF_NAME(...)) are called)", None),
])
def test_a_newcomers_formula_is_told_what_to_write_instead(formula, note, advised):
    from quorvanecore.pipecore import DataPipelineInternal

    p = DataPipelineInternal(pd.DataFrame({"price": [2.5, 4.0]}))
    with pytest.raises(Exception) as e:
        p.run_formula("new", formula)
    assert "Formulas cannot use " + note in str(e.value)
    assert p.sheetkeeper.sheetbook.step_list == []
    assert list(p.get_df_copy().columns) == ["price"]
    if advised is None:
        return
    # What the words advise works.
    p.register_udf_code(udf_net)
    p.run_formula("new", advised)
    assert p.get_df_copy()["new"].notna().all()


@pytest.mark.parametrize("column,formula,named,advised", [
    # The micro sign (what keyboards type for µ) is read by Python as the
    # Greek mu: the words must name the column as the frame holds it.
    ("µg", "µg * 2", "col[µg]", "col[µg] * 2"),
    # Ligatures and full-width letters fold likewise.
    ("ﬁll", "ﬁll * 2", "col[ﬁll]", "col[ﬁll] * 2"),
    # A call of the column's name: the words say how a column is written.
    ("price", "col(price) * 2", "col[price]", "col[price] * 2"),
])
def test_a_refused_name_is_told_as_written_and_the_advice_works(ts, make_step, column, formula, named, advised):
    df = pd.DataFrame({column: [2.5, 4.0]})
    with pytest.raises(Exception) as e:
        ts.run_step(df, formula_step(make_step, formula))
    assert named in str(e.value)
    assert list(df.columns) == [column]
    got = ts.run_step(df, formula_step(make_step, advised))
    assert got["New"].tolist() == [5.0, 8.0]


@pytest.mark.parametrize("formula,name", [
    # Formula functions whose small-letter names are Python's own words:
    # the words name the function in capitals, as for round(...).
    ("not(col[price] > 3)", "NOT"),
    ("if(col[price] > 3, 1, 0)", "IF"),
    ("and(col[price] > 3, col[price] < 5)", "AND"),
    ("or(col[price] > 3, col[price] < 1)", "OR"),
])
def test_a_keyword_named_formula_function_is_told_in_capitals(formula, name):
    from quorvanecore.pipecore import DataPipelineInternal

    p = DataPipelineInternal(pd.DataFrame({"price": [2.5, 4.0]}))
    with pytest.raises(Exception) as e:
        p.run_formula("new", formula)
    assert f"{name}(...)" in str(e.value)
    assert p.sheetkeeper.sheetbook.step_list == []
    assert list(p.get_df_copy().columns) == ["price"]
