"""The integer rule of the whole-column forms: every integer-valued formula
over every kind of integer column gives each row the per-row integer, its
missing values and zero divisors missing, its type the column's own, int64,
uint64 or else Python integers."""
import math

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from quorvanecore.tabshaper2 import TabshaperC2 as C

NUMPY = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
KINDS = NUMPY + [k.capitalize() if k[0] == "i" else "UInt" + k[4:] for k in NUMPY] + \
    [k + "[pyarrow]" for k in NUMPY] + ["object"]

EXTREMES = [0, 1, -1, 7, 127, -128, 255, 2 ** 15, 2 ** 31, 2 ** 32, 2 ** 53 + 1, 2 ** 63 - 1, -(2 ** 63),
            2 ** 63, 2 ** 64 - 1, -(2 ** 31) - 1]
BEYOND = [2 ** 64, -(2 ** 64) - 7, 3 ** 50]  # object columns hold these too

ONE = {"SQUARE": "square", "ABS": "abs", "NEGATIVE": "negative", "SIGN": "sign", "INT": "int", "INT2": "int2",
       "FLOOR2": "floor2", "CEILING2": "ceiling2", "FIX": "fix", "AROUND": "around"}
WITH_NUMBER = {"POWER": ("power", [0, 1, 2, 3, 5]), "MOD": ("mod", [3, -3, 0, 2 ** 40]),
               "QUOTIENT": ("quotient", [3, -3, 0, -1]), "ROUND": ("round", [0, 2, -1, -2, -19, -20, -25])}
TWO_COLUMNS = {"GCD": "gcd", "LCM": "lcm", "MOD": "mod", "QUOTIENT": "quotient", "POWER": "power"}


def numpy_type(kind):
    if kind == "object":
        return None
    base = kind.replace("[pyarrow]", "").lower()
    return np.dtype(base)


def fitting(kind, values):
    t = numpy_type(kind)
    if t is None:
        return list(values)
    info = np.iinfo(t)
    return [v for v in values if v is None or info.min <= v <= info.max]


def column(kind, values):
    """A Series of `kind` holding `values` (None missing: not for numpy's)."""
    if kind == "object":
        return pd.Series(values, dtype=object)
    if kind in NUMPY:
        return pd.Series([v for v in values if v is not None], dtype=kind)
    return pd.Series(values, dtype=kind)


def per_row(fn, *args):
    """The per-row value, None for a missing operand or a zero divisor."""
    if any(a is None for a in args):
        return None
    try:
        return getattr(C, "qvn_" + fn)(*args)
    except ZeroDivisionError:
        return None


def rows(result):
    """The result's rows as Python ints, None where missing; fails on any
    float or other value (the rule gives integers only)."""
    out = []
    for v in pd.Series(result).tolist():
        if v is None or v is pd.NA:
            out.append(None)
            continue
        assert isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)), (type(v), v)
        out.append(int(v))
    return out


def values_of(series):
    return [None if pd.isna(v) else int(v) for v in series.astype(object)]


def check_one(fn, col):
    got = rows(getattr(C, f"qvn_{fn}_fast")("PANDAS", len(col), col))
    assert got == [per_row(fn, v) for v in values_of(col)]


def check_two(fn, col, other):
    got = rows(getattr(C, f"qvn_{fn}_fast")("PANDAS", len(col), col, other))
    others = values_of(other) if isinstance(other, pd.Series) else [other] * len(col)
    assert got == [per_row(fn, x, y) for x, y in zip(values_of(col), others)]


def sample(kind):
    values = fitting(kind, EXTREMES + ([None] if kind not in NUMPY else []))
    return values + (BEYOND if kind == "object" else [])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", sorted(ONE))
def test_one_column_forms_give_the_per_row_integers(name, kind):
    check_one(ONE[name], column(kind, sample(kind)))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", sorted(WITH_NUMBER))
def test_column_and_number_forms_give_the_per_row_integers(name, kind):
    fn, numbers = WITH_NUMBER[name]
    values = sample(kind)
    if fn == "power":  # the per-row power of 2**64 to 5 is fine; keep the test quick
        values = [v for v in values if v is None or abs(v) <= 2 ** 64]
    for number in numbers:
        check_two(fn, column(kind, values), number)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", sorted(TWO_COLUMNS))
def test_two_column_forms_give_the_per_row_integers(name, kind):
    fn = TWO_COLUMNS[name]
    values = sample(kind)
    rotated = values[3:] + values[:3]
    if fn == "power":
        values = [v for v in values if v is None or abs(v) < 2 ** 20]
        rotated = [v if v is None else abs(v) % 9 for v in values[3:] + values[:3]]
    check_two(fn, column(kind, values), column(kind, rotated))


@pytest.mark.parametrize("call, values, dtype", [
    # the column's own type where it holds every result
    (lambda c: C.qvn_square_fast("PANDAS", 2, c), pd.Series([3, -4], dtype="int8"), "int8"),
    (lambda c: C.qvn_square_fast("PANDAS", 2, c), pd.Series([3, -4], dtype="Int64"), "Int64"),
    (lambda c: C.qvn_square_fast("PANDAS", 2, c), pd.Series([3, -4], dtype="int32[pyarrow]"), "int32[pyarrow]"),
    # else int64, then uint64, then Python integers
    (lambda c: C.qvn_power_fast("PANDAS", 1, c, 3), pd.Series([7], dtype="uint8"), "int64"),
    (lambda c: C.qvn_negative_fast("PANDAS", 2, c), pd.Series([5, None], dtype="UInt64"), "Int64"),
    (lambda c: C.qvn_abs_fast("PANDAS", 1, c), pd.Series([-(2 ** 63)]), "uint64"),
    (lambda c: C.qvn_square_fast("PANDAS", 2, c), pd.Series([2 ** 32, None], dtype="Int64"), "object"),
    (lambda c: C.qvn_square_fast("PANDAS", 2, c), pd.Series([2 ** 32, None], dtype="int64[pyarrow]"), "object"),
    # a zero divisor: missing, the column's integers kept
    (lambda c: C.qvn_quotient_fast("PANDAS", 2, c, pd.Series([0, -1])),
     pd.Series([2 ** 53 + 1, -(2 ** 63)]), "UInt64"),
    (lambda c: C.qvn_mod_fast("PANDAS", 2, c, 0), pd.Series([7, None], dtype="Int64"), "Int64"),
    # an object column counts as int64
    (lambda c: C.qvn_square_fast("PANDAS", 2, c), pd.Series([2 ** 26 + 1, None], dtype=object), "Int64"),
    (lambda c: C.qvn_gcd_fast("PANDAS", 1, c, pd.Series([63], dtype="uint64")),
     pd.Series([2 ** 64 - 1], dtype="uint64"), "int64"),
    (lambda c: C.qvn_gcd_fast("PANDAS", 1, c, pd.Series([0])), pd.Series([-(2 ** 63)]), "uint64"),
])
def test_result_types(call, values, dtype):
    assert str(pd.Series(call(values)).dtype) == dtype


def test_issue_examples():
    assert C.qvn_square_fast("PANDAS", 2, pd.Series([2 ** 32, None], dtype="Int64")).tolist() == [2 ** 64, None]
    assert C.qvn_negative_fast("PANDAS", 2, pd.Series([5, None], dtype="UInt64")).tolist() == [-5, pd.NA]
    assert C.qvn_power_fast("PANDAS", 1, pd.Series([7], dtype="uint8"), pd.Series([3], dtype="uint8")).tolist() == [343]
    assert C.qvn_gcd_fast("PANDAS", 1, pd.Series([2 ** 64 - 1], dtype="uint64"),
                          pd.Series([63], dtype="uint64")).tolist() == [3]
    assert list(C.qvn_int2_fast("PANDAS", 2, pd.Series([2 ** 53 + 1, None], dtype="object"))) == [2 ** 53 + 1, None]
    assert C.qvn_abs_fast("PANDAS", 1, pd.Series([-(2 ** 63)], dtype="int64[pyarrow]")).tolist() == [2 ** 63]
    assert C.qvn_negative_fast("PANDAS", 1, pd.Series([3], dtype="uint8[pyarrow]")).tolist() == [-3]


def test_plain_arrays_stay_plain_without_missing_values():
    out = C.qvn_square_fast("PANDAS", 3, np.array([1, 2, 3], dtype="int16"))
    assert isinstance(out, np.ndarray) and out.dtype == np.int16 and out.tolist() == [1, 4, 9]
    out = C.qvn_int2_fast("PANDAS", 2, pd.Series([2 ** 53 + 1, None], dtype="Int64"))
    assert isinstance(out, np.ndarray) and out.dtype == object and out.tolist() == [2 ** 53 + 1, None]
    out = C.qvn_int_fast("PANDAS", 2, pd.Series([2 ** 53 + 1, 2], dtype="int64[pyarrow]"))
    assert isinstance(out, np.ndarray) and out.dtype == np.int64 and out.tolist() == [2 ** 53 + 1, 2]


def test_negative_exponent_gives_the_per_row_floats():
    out = C.qvn_power_fast("PANDAS", 2, pd.Series([2, 4]), -1)
    assert out.tolist() == [0.5, 0.25]


def test_float_columns_keep_numpy_rules():
    assert C.qvn_mod_fast("PANDAS", 1, pd.Series([7.0]), 0).isna().all()
    assert C.qvn_square_fast("PANDAS", 1, pd.Series([1.5])).tolist() == [2.25]


kinds = st.sampled_from(KINDS)


@st.composite
def integer_columns(draw):
    kind = draw(kinds)
    t = numpy_type(kind)
    low, high = (-(2 ** 70), 2 ** 70) if t is None else (int(np.iinfo(t).min), int(np.iinfo(t).max))
    edge = st.sampled_from(fitting(kind, EXTREMES))
    value = st.one_of(st.integers(low, high), edge, st.integers(-300, 300).filter(lambda v: low <= v <= high))
    if kind not in NUMPY:
        value = st.one_of(value, st.none())
    values = draw(st.lists(value, min_size=1, max_size=12))
    if kind in NUMPY:
        values = [v for v in values if v is not None] or [0]
    return kind, values


@settings(max_examples=300, deadline=None)
@given(integer_columns(), integer_columns(), st.sampled_from(["square", "abs", "negative", "sign", "int2", "gcd",
                                                              "lcm", "mod", "quotient", "power", "round"]),
       st.integers(-21, 5))
def test_drawn_columns_agree_with_the_per_row_form(drawn, drawn2, fn, number):
    kind, values = drawn
    col = column(kind, values)
    if fn in ONE.values():
        check_one(fn, col)
        return
    if fn == "round":
        check_two(fn, col, number)
        return
    kind2, values2 = drawn2
    other = column(kind2, (values2 * len(values))[:len(values)])
    if len(other) != len(col):
        return
    if fn == "power":
        col = column(kind, [v if v is None or abs(v) < 2 ** 70 else 3 for v in values])
        check_two(fn, col, abs(number) % 6)
        return
    check_two(fn, col, other)
    if fn in ("mod", "quotient"):
        check_two(fn, col, number)


# ------------------------------------------------------------------- Dask

def dask_of(series, parts=2):
    return dd.from_pandas(series, npartitions=parts)


@pytest.mark.parametrize("fn, kind, values, args", [
    ("square", "int64", [1, -3, 2 ** 31], ()),
    ("negative", "uint8", [0, 200, 7], ()),
    ("abs", "Int64", [-5, None, 7], ()),
    ("power", "uint16", [7, 2, 3], (3,)),
    ("mod", "int64", [7, -7, 9], (0,)),
    ("quotient", "int32[pyarrow]", [7, None, -9], (2,)),
])
def test_dask_meta_is_what_partitions_hold_and_sums_work(fn, kind, values, args):
    col = pd.Series(values, dtype=kind)
    r = getattr(C, f"qvn_{fn}_fast")("PANDAS", len(col), dask_of(col), *args)
    computed = r.compute()
    assert computed.dtype == r.dtype
    want = [per_row(fn, v, *args) if v is not None else None for v in values]
    assert rows(computed) == want
    assert int(r.sum().compute()) == sum(v for v in want if v is not None)


def test_dask_values_past_the_fixed_type_fail_with_words():
    r = C.qvn_square_fast("PANDAS", 2, dask_of(pd.Series([2, 2 ** 32])))
    assert str(r.dtype) == "int64"
    with pytest.raises(OverflowError, match="SQUARE of this Dask column gives values its type int64 cannot hold"):
        r.compute()


# ------------------------------------------- the float formulas of such columns

BIG = pd.Series([9, 2 ** 64, None, 25], dtype=object)


@pytest.mark.parametrize("fn", ["sqrt", "log10", "sin", "exp", "cbrt", "ln", "cos"])
def test_float_formulas_take_python_integers(fn):
    small = pd.Series([9, 2 ** 64, None, 25], dtype=object) if fn != "exp" else pd.Series([1, None, 3], dtype=object)
    out = getattr(C, f"qvn_{fn}_fast")("PANDAS", len(small), small)
    assert out.dtype == np.float64
    assert np.isnan(out.iloc[2 if fn != "exp" else 1])
    expected = [np.nan if v is None else getattr(np, {"ln": "log"}.get(fn, fn))(float(v)) for v in small]
    np.testing.assert_allclose(out.to_numpy(), expected, rtol=1e-15)


def test_float_formulas_refuse_integers_past_floats_with_words():
    col = pd.Series([1, 10 ** 400], dtype=object)
    with pytest.raises(OverflowError, match="SQRT computes in floats, and the column holds an integer too large"):
        C.qvn_sqrt_fast("PANDAS", 2, col)


@pytest.mark.parametrize("fn, other, want", [
    ("gcd", pd.Series([6, 4, 5, 10]), [3, 4, None, 5]),
    ("lcm", pd.Series([6, 4, 5, 10]), [18, 2 ** 64, None, 50]),
    ("quotient", 2, [4, 2 ** 63, None, 12]),
    ("mod", pd.Series([2, 0, 1, 7]), [1, None, None, 4]),
])
def test_integer_formulas_take_python_integers(fn, other, want):
    out = getattr(C, f"qvn_{fn}_fast")("PANDAS", len(BIG), BIG, other)
    assert rows(out) == want


@pytest.mark.parametrize("kind", KINDS)
def test_product_gives_the_documented_floats(kind):
    """PRODUCT computes in float64 on every kind of integer column alike:
    each row the per-row integer rounded to a float, missing as NaN."""
    values = sample(kind)
    col = column(kind, values)
    out = C.qvn_product_fast("PANDAS", len(col), col, 2)
    want = [math.nan if v is None else float(per_row("product", v, 2)) for v in values_of(col)]
    assert np.array_equal(np.asarray(out, dtype="float64"), np.asarray(want), equal_nan=True)
