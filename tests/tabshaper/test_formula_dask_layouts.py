"""Every formula of the catalogue on Dask frames laid out as one, three and
unequal partitions and after a filter that empties one: the column it leaves
holds the same rows, values and dtypes computed whole, by head, by tail and
one partition at a time, and they are pandas' for the same rows."""
import datetime as dt
import sys
import time
import types
import uuid

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from dask_layouts import LAYOUTS, assert_computes_alike, laid_out  # noqa: E402
from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402
from quorvanecore.tabshaper2 import TabshaperC2  # noqa: E402

N = 12


def _frame():
    d = pd.to_datetime([f"2024-{m:02d}-{m + 10:02d} {m:02d}:{m * 4:02d}:{m * 3:02d}.250" for m in range(1, N + 1)])
    return pd.DataFrame({
        "n": np.arange(1, N + 1, dtype="int64"),
        "k": np.array([2, 3, 1, 4, 2, 5, 3, 1, 6, 2, 4, 3], dtype="int64"),
        "x": [0.5, 1.5, -2.25, np.nan, 3.0, 4.75, 0.25, -1.0, 2.5, np.nan, 6.0, 0.75],
        "t": ["Ab c", "de", None, "x1", "Hello World", "", "abc", None, "12", "zz", "Q", "word"],
        "s": ["1", "2.5", "-3", "4", "0.5", "6", "7", "8.25", "9", "10", "11", "12"],
        "b": [True, False, True, True, False, False, True, False, True, False, True, True],
        "d": d.where(~pd.Series([False, False, True] + [False] * 5 + [True] + [False] * 3).to_numpy()),
        "ds": [f"2024-05-{i:02d}" for i in range(1, N + 1)],
        "tm": [f"10:{i:02d}:30" for i in range(N)],
    })


FRAME = _frame()

# One formula per catalogue function, on columns with missing values where
# the function takes them.
CATALOGUE = {
    "ABS": "ABS(col[x])", "ACOS": "ACOS(col[x] / 10)", "ASIN": "ASIN(col[x] / 10)", "ATAN": "ATAN(col[x])",
    "COS": "COS(col[x])", "COT": "COT(col[x])", "ACOT": "ACOT(col[x])", "DEGREES": "DEGREES(col[x])",
    "FACT": "FACT(col[k])", "INT": "INT(col[x])", "INT2": "INT2(col[x])", "LOG": "LOG(col[n], 2)",
    "LOG2": "LOG2(col[n])", "LOG10": "LOG10(col[n])", "MOD": "MOD(col[n], 5)", "POWER": "POWER(col[x], 2)",
    "RADIANS": "RADIANS(col[x])", "AROUND": "AROUND(col[x])", "ROUND": "ROUND(col[x], 1)",
    "SINH": "SINH(col[x])", "COSH": "COSH(col[x])", "TANH": "TANH(col[x])", "ARCSINH": "ARCSINH(col[x])",
    "ARCCOSH": "ARCCOSH(col[n])", "ARCTANH": "ARCTANH(col[x] / 10)", "SIN": "SIN(col[x])",
    "SIGN": "SIGN(col[x])", "SQRT": "SQRT(col[n])", "TAN": "TAN(col[x])", "TRUNC": "TRUNC(col[x], 1)",
    "PI": "PI()", "SUMSQ": "SUMSQ(col[n], col[k])", "PRODUCT": "PRODUCT(col[n], col[x])",
    "QUOTIENT": "QUOTIENT(col[n], 4)", "SQRTPI": "SQRTPI(col[n])", "CEILING": "CEILING(col[x], 0.5)",
    "CEILING2": "CEILING2(col[x])", "FLOOR": "FLOOR(col[x], 0.5)", "FLOOR2": "FLOOR2(col[x])",
    "EXP": "EXP(col[x])", "LN": "LN(col[n])", "MULTINOMIAL": "MULTINOMIAL(col[k], 2)",
    "BASE": "BASE(col[n], 2)", "DECIMAL": "DECIMAL(STR(col[n]), 10)", "RAND": "RAND()",
    "RANDBETWEEN": "RANDBETWEEN(1, 5)", "MEDIAN": "MEDIAN(col[n], col[x], col[k])",
    "ISEVEN": "ISEVEN(col[n])", "ISODD": "ISODD(col[n])", "VALUE": "VALUE(col[s])", "FLOAT": "FLOAT(col[s])",
    "ISNUMBER": "ISNUMBER(col[x])", "SUM": "SUM(col[n], col[x])", "NANSUM": "NANSUM(col[n], col[x])",
    "NANPROD": "NANPROD(col[n], col[x])", "CBRT": "CBRT(col[x])", "SQUARE": "SQUARE(col[x])",
    "NEGATIVE": "NEGATIVE(col[x])", "N": "N(col[t])", "REPLACE_EMPTY_NUM": "REPLACE_EMPTY_NUM(col[x], 0)",
    "FIX": "FIX(col[x])", "SUBTRACT": "SUBTRACT(col[x], col[n])", "MULTIPLY": "MULTIPLY(col[x], col[n])",
    "DIVIDE": "DIVIDE(col[x], col[n])", "GCD": "GCD(col[n], col[k])", "LCM": "LCM(col[n], col[k])",
    "ADD": "ADD(col[n], col[k])", "REMAINDER": "REMAINDER(col[n], col[k])", "HYPOT": "HYPOT(col[n], col[k])",
    "HEAVISIDE": "HEAVISIDE(col[x], 0.5)", "CREATE_INDICES": "CREATE_INDICES()",
    "LEFT": "LEFT(col[t], 2)", "RIGHT": "RIGHT(col[t], 2)", "MID": "MID(col[t], 1, 2)", "LEN": "LEN(col[t])",
    "TRIM": "TRIM(col[t])", "CLEAN": "CLEAN(col[t])", "PROPER": "PROPER(col[t])", "TITLE": "TITLE(col[t])",
    "CASEFOLD": "CASEFOLD(col[t])", "SWAPCASE": "SWAPCASE(col[t])", "ISALNUM": "ISALNUM(col[t])",
    "ISALPHA": "ISALPHA(col[t])", "ISDIGIT": "ISDIGIT(col[t])", "ISSPACE": "ISSPACE(col[t])",
    "ISLOWER": "ISLOWER(col[t])", "ISUPPER": "ISUPPER(col[t])", "ISTITLE": "ISTITLE(col[t])",
    "ISNUMERIC": "ISNUMERIC(col[t])", "ISDECIMAL": "ISDECIMAL(col[t])", "FIND": "FIND('o', col[t])",
    "FIND2": "FIND2('o', col[t], 0, 5)", "SEARCH": "SEARCH('O', col[t])", "SEARCH2": "SEARCH2('o', col[t], 0, 5)",
    "EXACT": "EXACT(col[t], 'de')", "T": "T(col[t])", "UPPER": "UPPER(col[t])", "LOWER": "LOWER(col[t])",
    "REPT": "REPT(col[t], 2)", "TEXTJOIN": "TEXTJOIN(',', TRUE(), col[t], col[s])",
    "TEXTJOIN2": "TEXTJOIN2(col[s], '-')", "TEXTCONCAT": "TEXTCONCAT(col[s], col[s])",
    "REPLACE": "REPLACE(col[s], 1, 1, 'Z')", "REPLACE2": "REPLACE2(col[t], 'a', 'b')", "TEXT": "TEXT(col[n])",
    "STR": "STR(col[x])", "SUBSTITUTE": "SUBSTITUTE(col[s], '1', 'b', 1)",
    "SUBSTITUTE2": "SUBSTITUTE2(col[t], 'a', 'b')", "CHAR": "CHAR(col[k] + 64)", "CODE": "CODE(col[s])",
    "UNICHAR": "UNICHAR(col[k] + 64)", "UNICODE": "UNICODE(col[s])", "RJUST": "RJUST(col[t], 6, '*')",
    "CONTAINS": "CONTAINS(col[t], 'o')", "LJUST": "LJUST(col[t], 6, '*')", "ZFILL": "ZFILL(col[s], 5)",
    "SLICE": "SLICE(col[t], 0, 3, 1)", "SLICE_REPL": "SLICE_REPL(col[t], 0, 1, 'Z')",
    "PAD": "PAD(col[t], 6, 'left', '*')", "COUNTT": "COUNTT(col[t], 'a')",
    "STARTSWITH": "STARTSWITH(col[t], 'a')", "ENDSWITH": "ENDSWITH(col[t], 'c')",
    "LTRIM": "LTRIM(col[t], 'a')", "RTRIM": "RTRIM(col[t], 'c')", "CONCAT": "CONCAT(col[s], '-', col[n])",
    "CONCATENATE": "CONCATENATE(col[s], '-')", "ISTEXT": "ISTEXT(col[t])", "ISNONTEXT": "ISNONTEXT(col[t])",
    "ISBLANK": "ISBLANK(col[t])", "TYPE": "TYPE(col[t])", "IF": "IF(col[x] > 1, col[n], 0)",
    "AND": "AND(col[x] > 1, col[b])", "OR": "OR(col[x] > 1, col[b])", "ISERR": "ISERR(col[x])",
    "ISERROR": "ISERROR(col[x])", "ISLOGICAL": "ISLOGICAL(col[b])", "IS_NTH_ELEMENT": "IS_NTH_ELEMENT(col[n], 3)",
    "NA": "NA()", "IFNA": "IFNA(col[t], 'none')", "NOT": "NOT(col[b])", "TRUE": "TRUE()", "FALSE": "FALSE()",
    "IS_EQUAL": "IS_EQUAL(col[n], col[k])", "IS_UNEQUAL": "IS_UNEQUAL(col[n], col[k])",
    "IS_LT_OR_EQ": "IS_LT_OR_EQ(col[n], col[k])", "IS_GT_OR_EQ": "IS_GT_OR_EQ(col[n], col[k])",
    "IS_GREATER_THAN": "IS_GREATER_THAN(col[x], col[k])", "IS_LESS_THAN": "IS_LESS_THAN(col[x], col[k])",
    "XOR": "XOR(col[b], col[x] > 1)", "DATE": "DATE(2024, col[n], col[k])", "TIME": "TIME(col[k], 30, 0)",
    "YEAR": "YEAR(col[d])", "MONTH": "MONTH(col[d])", "DAY": "DAY(col[d])",
    "DAYS_IN_MONTH": "DAYS_IN_MONTH(col[d])", "DAY_OF_YEAR": "DAY_OF_YEAR(col[d])",
    "DAY_OF_WEEK": "DAY_OF_WEEK(col[d])", "WEEK_OF_YEAR": "WEEK_OF_YEAR(col[d])", "HOUR": "HOUR(col[d])",
    "MINUTE": "MINUTE(col[d])", "SECOND": "SECOND(col[d])", "IS_LEAP_YEAR": "IS_LEAP_YEAR(col[d])",
    "MONTH_NAME": "MONTH_NAME(col[d])", "DAY_NAME": "DAY_NAME(col[d])", "MILLISECOND": "MILLISECOND(col[d])",
    "NOW": "NOW()", "TODAY": "TODAY()", "DATEVALUE": "DATEVALUE(col[ds])", "TIMEVALUE": "TIMEVALUE(col[tm])",
    "EDATE_M": "EDATE_M(col[d], 2)", "EDATE_Y": "EDATE_Y(col[d], 1)", "EDATE_D": "EDATE_D(col[d], col[k])",
    "DAYS": "DAYS(col[d], EDATE_D(col[d], col[k]))", "MAX": "MAX(col[n], col[x], col[k])",
    "MAXA": "MAXA(col[n], col[x], col[b])", "MIN": "MIN(col[n], col[x], col[k])", "MINA": "MINA(col[n], col[k])",
    "LARGE": "LARGE(col[n], col[k], 1)", "SMALL": "SMALL(col[n], col[k], 1)", "PERMUT": "PERMUT(col[n], 2)",
    "PERMUTATIONA": "PERMUTATIONA(col[k], 2)", "AVERAGE": "AVERAGE(col[n], col[x], col[k])",
    "AVERAGEA": "AVERAGEA(col[n], col[b])", "MODE": "MODE(col[n], col[k], col[k])",
    "MODE_SNGL": "MODE_SNGL(col[n], col[k], col[k])", "HARMEAN": "HARMEAN(col[n], col[k])",
    "PERCENTILE": "PERCENTILE(col[n], col[k], 0.5)", "PERCENTILE_INC": "PERCENTILE_INC(col[n], col[k], 0.5)",
    "PERCENTILE_EXC": "PERCENTILE_EXC(col[n], col[k], 0.5)", "QUARTILE": "QUARTILE(col[n], col[k], 1)",
    "QUARTILE_INC": "QUARTILE_INC(col[n], col[k], 1)", "QUARTILE_EXC": "QUARTILE_EXC(col[n], col[k], 1)",
    "RANK": "RANK(col[n], col[k], col[n])", "RANK_EQ": "RANK_EQ(col[n], col[k], col[n])",
    "AVEDEV": "AVEDEV(col[n], col[x], col[k])", "STDEV": "STDEV(col[n], col[x], col[k])",
    "STDEV_S": "STDEV_S(col[n], col[k])", "STDEVA": "STDEVA(col[n], col[b])", "STDEVP": "STDEVP(col[n], col[k])",
    "STDEV_P": "STDEV_P(col[n], col[k])", "STDEVPA": "STDEVPA(col[n], col[b])", "VAR": "VAR(col[n], col[x])",
    "VAR_S": "VAR_S(col[n], col[k])", "VARA": "VARA(col[n], col[b])", "VARP": "VARP(col[n], col[k])",
    "VAR_P": "VAR_P(col[n], col[k])", "VARPA": "VARPA(col[n], col[k])",
}

# Shapes beyond one call: nesting, branches of two types, the whole-column
# and per-row forms together, plain arithmetic.
SHAPES = [
    "VALUE(STR(col[n]))",
    "IF(col[x] > 1, col[t], 0)",
    "IF(col[b], LEN(col[t]), col[x])",
    "LEN(col[t]) + CODE(col[s])",
    "YEAR(col[d]) * 100 + MONTH(col[d])",
    "CREATE_INDICES() * 2 + col[n]",
    "col[x] * 2",
    "col[n] + col[k]",
    "col[n] > col[k]",
    "col[d] - col[d]",
    "'fixed'",
]

# A partition whose inner result holds only missing values gets the dtype
# those give (LEN of a partition of None is of objects, where the whole
# column's is of floats), and a branch of IF keeps it.
KNOWN = {("IF(col[b], LEN(col[t]), col[x])", "unequal")}

# Values read from the clock: fixed when the step runs, on every engine.
CLOCK = {"NOW()", "TODAY()"}
# Values that change with each computation of a lazy frame.
CHANGING = {"RAND()", "RANDBETWEEN(1, 5)"}


# Constant arguments, by the first type the catalogue lets an argument
# take; date-times come from the clock, so clocks are nested in calls.
CONSTANT = {"Integer": "3", "Decimal": "2.5", "Text": "'ab c'", "Boolean": "TRUE()", "DateTime": "NOW()", "Any": "3"}
# Calls whose arguments by type alone fall outside what the function takes.
CONSTANT_CALLS = {
    "CEILING": "CEILING(3.2, 0.5)", "FLOOR": "FLOOR(3.2, 0.5)", "BASE": "BASE(13, 2)", "DECIMAL": "DECIMAL('ff', 16)",
    "VALUE": "VALUE('2.5')", "FLOAT": "FLOAT('-4')", "CHAR": "CHAR(65)", "UNICHAR": "UNICHAR(66)",
    "RJUST": "RJUST('ab', 5, '*')", "LJUST": "LJUST('ab', 5, '*')", "PAD": "PAD('ab', 5, 'left', '*')",
    "DATE": "DATE(2024, 5, 6)", "DATEVALUE": "DATEVALUE('2024-05-06')", "TIMEVALUE": "TIMEVALUE('10:30:15')",
    "LARGE": "LARGE(3, 5, 1)", "SMALL": "SMALL(3, 5, 1)", "PERCENTILE": "PERCENTILE(3, 5, 0.5)",
    "PERCENTILE_INC": "PERCENTILE_INC(3, 5, 0.5)", "PERCENTILE_EXC": "PERCENTILE_EXC(3, 5, 0.5)",
    "RANK": "RANK(1, 3, 4, 2)", "RANK_EQ": "RANK_EQ(1, 3, 4, 2)",
}


def constant_calls():
    """A call of every catalogue function with constant arguments only."""
    calls = []
    for row in TabshaperC2.arr_fn:
        name = row[1]
        if name in CONSTANT_CALLS:
            calls.append(CONSTANT_CALLS[name])
            continue
        args = []
        for marker, kinds, *_ in row[6]:
            if marker[:1] in "!*":  # required; "*" any number, two given
                arg = CONSTANT[kinds.split(",")[0].strip()]
                args += [arg, arg] if marker[:1] == "*" else [arg]
        calls.append(f"{name}({', '.join(args)})")
    return calls


# Results that hold no column of the frame, or hold one beside constants
# and clocks.
CLOCK_SHAPES = [
    "TIME(1, 2, 3)", "col[x] + YEAR(NOW())", "MONTH(NOW())", "HOUR(NOW()) + col[x]", "DAY_NAME(TODAY())",
    "EDATE_D(TODAY(), 3)", "DAYS(TODAY(), col[d])", "DAYS(TODAY(), DATE(2024, col[n], col[k]))",
    "YEAR(EDATE_M(NOW(), 2)) - YEAR(TODAY())", "IF(col[b], MONTH_NAME(NOW()), 'no')", "'fixed'", "7", "PI() * 2",
]


class FrozenClock(dt.datetime):
    """The clock the formulas read, fixed so pandas and Dask read one moment."""

    def __new__(cls, *args, **kwargs):
        return dt.datetime(*args, **kwargs)

    MOMENT = dt.datetime(2025, 2, 27, 23, 59, 58, 250000)

    @classmethod
    def now(cls, tz=None):
        return cls.MOMENT

    @classmethod
    def today(cls):
        return cls.now()


@pytest.fixture
def frozen_clock(monkeypatch):
    import quorvanecore.tabshaper2 as ts2

    monkeypatch.setattr(ts2, "datetime", FrozenClock)


def formula_step(formula, name="f"):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: name, StepParam.FORMULA_EXPRESSION: formula}, False)


def test_every_catalogue_function_is_checked():
    from quorvanecore.tabshaper2 import TabshaperC2

    assert set(CATALOGUE) == {row[1] for row in TabshaperC2.arr_fn}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("formula", list(CATALOGUE.values()) + SHAPES)
def test_formula_computes_alike_on_every_layout(ts, layout, formula):
    if (formula, layout) in KNOWN:
        pytest.xfail("the dtype of an inner result follows the partition")
    ddf, rows = laid_out(layout, FRAME)
    step = formula_step(formula)
    columns = list(ddf.columns)
    if formula in CHANGING:
        with pytest.raises(ValueError, match="gives other values each time a Dask frame is computed"):
            ts.run_step(ddf, step)
        assert list(ddf.columns) == columns
        return
    try:
        want = ts.run_step(rows.copy(), step)
    except Exception as e:  # pandas refuses: so does Dask, at the step
        with pytest.raises(type(e)):
            ts.run_step(ddf, step)
        assert list(ddf.columns) == columns
        assert_computes_alike(ddf, rows)
        return
    out = ts.run_step(ddf, step)
    if formula in CLOCK:
        got = assert_computes_alike(out)
        assert got["f"].dtype == want["f"].dtype and got["f"].nunique() == 1
        assert got["f"].isna().sum() == want["f"].isna().sum() == 0
    else:
        assert_computes_alike(out, want)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("formula", [f for f in constant_calls() if not f.startswith("RAND")] + CLOCK_SHAPES)
def test_formula_of_constants_and_clocks_fills_every_partition(ts, frozen_clock, layout, formula):
    ddf, rows = laid_out(layout, FRAME)
    step = formula_step(formula)
    columns = list(ddf.columns)
    # pandas' rows numbered 0..n-1, each kept at its place.
    try:
        want = ts.run_step(rows.reset_index(drop=True), step).set_axis(rows.index)
    except Exception as e:  # pandas refuses: so does Dask, at the step
        with pytest.raises(type(e)):
            ts.run_step(ddf, step)
        assert list(ddf.columns) == columns
        return
    got = assert_computes_alike(ts.run_step(ddf, step), want)
    assert got["f"].isna().sum() == want["f"].isna().sum()


@pytest.mark.parametrize("layout", LAYOUTS)
def test_formula_replacing_a_column_keeps_it_in_its_place(ts, layout):
    ddf, rows = laid_out(layout, FRAME)
    for formula, name in [("col[x] * 2", "f"), ("UPPER(col[t])", "g"), ("col[n] + 1", "n"), ("LEN(col[t])", "f"),
                          ("col[x] * 3", "f")]:
        ddf = ts.run_step(ddf, formula_step(formula, name))
        rows = ts.run_step(rows.copy(), formula_step(formula, name))
    assert list(rows.columns) == list(FRAME.columns) + ["f", "g"]
    assert_computes_alike(ddf, rows)


def test_clock_is_read_once_at_the_step(ts):
    out = ts.run_step(laid_out("three", FRAME)[0], formula_step("NOW()"))
    first = out.compute()["f"]
    time.sleep(1.1)  # NOW counts seconds
    pd.testing.assert_series_equal(out.compute()["f"], first)
    assert first.nunique() == 1


def _found_by_name(fn):
    """Whether pickle finds `fn` by its module and name (a cheap reference)."""
    found = sys.modules.get(fn.__module__ or "")
    for part in fn.__qualname__.split("."):
        found = getattr(found, part, None)
    return found is fn


def test_formula_tasks_are_named_without_pickling_their_functions(ts, frozen_clock, monkeypatch):
    import dask.tokenize

    # Dask names a task by pickling what it cannot name otherwise, whenever
    # it optimises a graph: a function with its globals costs that at every
    # compute, the more the more steps.
    pickled = []
    pickle_named = dask.tokenize._normalize_pickle

    def spy(obj):
        if isinstance(obj, types.FunctionType) and not _found_by_name(obj):
            pickled.append(obj.__qualname__)
        return pickle_named(obj)

    monkeypatch.setattr(dask.tokenize, "_normalize_pickle", spy)
    udf = "def udf_f(x):\n    return x * {}\n"
    # Steps on frames of equal rows (Dask names them alike) that differ in
    # one thing each keep their own values.
    cases = [
        ("ABS(col[x])", "f", {}), ("col[x] * 2", "f", {}), ("ABS(col[x])", "g", {}), ("LEN(col[t])", "f", {}),
        ("CREATE_INDICES()", "f", {}), ("MAX(col[x], 1)", "f", {}),
        ("UDF_F(col[n])", "f", {StepParam.UDF_DEF_CODE_LIST: [udf.format(2)]}),
        ("UDF_F(col[n])", "f", {StepParam.UDF_DEF_CODE_LIST: [udf.format(3)]}),
        ("NOW()", "f", {"moment": dt.datetime(2024, 1, 2, 3, 4, 5)}),
        ("NOW()", "f", {"moment": dt.datetime(2024, 6, 7, 8, 9, 10)}),
    ]
    outs = []
    for formula, name, more in cases:
        if "moment" in more:
            monkeypatch.setattr(FrozenClock, "MOMENT", more.pop("moment"))
        step = formula_step(formula, name)
        step.step_params.update(more)
        ddf, rows = laid_out("three", FRAME)
        outs.append((ts.run_step(ddf, step), ts.run_step(rows.copy(), step)))
    for out, want in outs:
        assert_computes_alike(out, want)
    chain = laid_out("unequal", FRAME)[0]
    for formula, name, _ in cases[:6]:
        chain = ts.run_step(chain, formula_step(formula, name))
    chain.compute()
    assert pickled == []


@pytest.mark.parametrize("formula", ["UPPER(col[t])", "TIME(1, 2, 3)", "CREATE_INDICES()"])
def test_formula_step_computes_only_the_columns_it_reads(ts, formula):
    # The step reads the column's dtype by computing it: columns made by
    # earlier steps that the formula does not read stay out of that.
    made = []

    def earlier_step(part, run):
        made.append(len(part))
        return part["x"] * 10

    ddf, rows = laid_out("unequal", FRAME)
    # A name of this run's own: Dask reuses a task of the same name.
    ddf["z"] = ddf.map_partitions(earlier_step, uuid.uuid4().hex, meta=("z", "float64"))
    rows = rows.assign(z=rows["x"] * 10)
    out = ts.run_step(ddf, formula_step(formula))
    assert made == []
    assert_computes_alike(out, ts.run_step(rows.copy(), formula_step(formula)))
