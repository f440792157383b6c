"""The integer rule's native pass over numpy and nullable integer columns
gives what the rule's exact path and the per-row form give: the same values,
missing rows and type, for every member, on drawn values that include each
width's edges and the values just past where a result leaves a type."""
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from quorvanecore.tabshaper2 import TabshaperC2 as C

WIDTHS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
NULLABLE = {w: ("UInt" + w[4:]) if w[0] == "u" else w.capitalize() for w in WIDTHS}

ONE = ["square", "abs", "negative", "sign", "int", "int2", "floor2", "ceiling2", "fix", "around"]
PLAIN = {"int", "int2"}  # these give a plain array
NUMBERS = [0, 1, -1, 2, -2, 3, -3, 7, -7, 10, 12, -12, 2 ** 31 - 1, 2 ** 31, 2 ** 31 + 1, -(2 ** 31),
           -(2 ** 31) - 1, 2 ** 50 - 1, 2 ** 50, -(2 ** 50) + 1, -(2 ** 50), 2 ** 62, -(2 ** 62), 2 ** 63 - 1,
           -(2 ** 63) + 1, -(2 ** 63), 2 ** 63, 2 ** 64 - 1, 10 ** 18]


def iroot(v, p):
    r = int(round(v ** (1.0 / p)))
    while r ** p > v:
        r -= 1
    while (r + 1) ** p <= v:
        r += 1
    return r


def edges(width):
    """Each width's ends, halves for ROUND, and the values on either side of
    where a square, a cube, a fourth to seventh power, a 32-bit value or the doubles'
    2**50 leave a type."""
    info = np.iinfo(width)
    lo, hi = int(info.min), int(info.max)
    points = {lo, lo + 1, hi, hi - 1, 0, 1, -1, 2, -2, 7, -7}
    points |= {5, 15, 25, -15, -25, 50, 150, -150, 250, -250, 1500, -2500}  # halves of tens and hundreds
    for top in (hi, 2 ** 31 - 1, 2 ** 63 - 1, 2 ** 64 - 1):
        for p in (2, 3, 4, 5, 6, 7):
            r = iroot(top, p)
            points |= {r, r + 1, -r, -r - 1}
    for b in (15, 31, 32, 50, 51, 53, 63):
        points |= {2 ** b - 1, 2 ** b, 2 ** b + 1, -(2 ** b), -(2 ** b) - 1}
    return sorted(v for v in points if lo <= v <= hi)


@st.composite
def columns(draw, width=None, nullable=None, size=None):
    width = width or draw(st.sampled_from(WIDTHS))
    nullable = draw(st.booleans()) if nullable is None else nullable
    info = np.iinfo(width)
    value = st.one_of(st.sampled_from(edges(width)), st.integers(int(info.min), int(info.max)),
                      st.integers(-1000, 1000).filter(lambda v: info.min <= v <= info.max))
    if nullable:
        value = st.one_of(value, st.none())
    n = size if size is not None else draw(st.integers(1, 40))  # past a vector's width, with a tail
    values = draw(st.lists(value, min_size=n, max_size=n))
    return width, nullable, values


def series(width, nullable, values, exact=False):
    """The column; `exact` gives its pyarrow twin, which only the rule's
    exact path reads."""
    if exact:
        return pd.Series(values, dtype=width + "[pyarrow]")
    return pd.Series(values, dtype=NULLABLE[width] if nullable else width)


def per_row(fn, *args):
    if any(a is None for a in args):
        return None
    try:
        return int(getattr(C, "qvn_" + fn)(*args))
    except ZeroDivisionError:
        return None


def rule_type(own, results, nullable, plain):
    """The rule's type: the first of the column's own type, int64 and uint64
    holding every result, else Python's integers; nullable where a row is
    missing (or the column was); INT and INT2 give plain numpy arrays."""
    values = [v for v in results if v is not None]
    missing = len(values) < len(results)
    for cand in (np.dtype(own), np.dtype("int64"), np.dtype("uint64")):
        info = np.iinfo(cand)
        if all(info.min <= v <= info.max for v in values):
            break
    else:
        return "object"
    if plain:
        return "object" if missing else str(cand)
    return NULLABLE[str(cand)] if missing or nullable else str(cand)


def listed(result):
    out = []
    for v in np.asarray(pd.Series(result).astype(object)).tolist():
        assert v is None or v is pd.NA or (isinstance(v, int) and not isinstance(v, bool)), (type(v), v)
        out.append(None if v is None or v is pd.NA else v)
    return out


def call(fn, col, *more):
    return getattr(C, f"qvn_{fn}_fast")("PANDAS", len(col), col, *more)


def numpy_width(dtype):
    """numpy's type of a result's values (pyarrow's and nullable types by
    their numpy type), or object."""
    dtype = getattr(dtype, "numpy_dtype", dtype)
    return str(np.dtype(dtype))


def check(fn, width, nullable, values, *more, own=None, others=None):
    col = series(width, nullable, values)
    before = col.copy(deep=True)
    got = call(fn, col, *more)
    if others is None:
        others = [more[0] if more else None] * len(values)
    want = [per_row(fn, x, *([y] if more else [])) for x, y in zip(values, others)]
    assert listed(got) == want
    plain = fn in PLAIN
    assert (type(got) is np.ndarray) == plain
    want_type = rule_type(own or width, want, nullable, plain)
    assert str(got.dtype) == want_type
    # the rule's exact path: the same values, and the same type by its numpy width
    exact_more = [series(width, nullable, others, exact=True) if isinstance(m, pd.Series) else m for m in more]
    exact = call(fn, series(width, nullable, values, exact=True), *exact_more)
    assert listed(exact) == want
    assert numpy_width(exact.dtype) == numpy_width(got.dtype)
    # the column read is left as it was, and the result is a column of its own
    pd.testing.assert_series_equal(col, before)
    assert not np.shares_memory(np.asarray(got), col.array._data if nullable else col.to_numpy())


@settings(max_examples=120, deadline=None)
@given(columns(), st.sampled_from(ONE))
def test_one_column_members(drawn, fn):
    check(fn, *drawn)


@settings(max_examples=120, deadline=None)
@given(columns(), st.sampled_from(["mod", "quotient", "gcd", "lcm"]),
       st.one_of(st.sampled_from(NUMBERS), st.integers(-(2 ** 63), 2 ** 64 - 1)))
def test_members_with_a_number(drawn, fn, number):
    check(fn, *drawn, number, own="int64" if fn in ("gcd", "lcm") else None)


@settings(max_examples=80, deadline=None)
@given(columns(), st.sampled_from([0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65]))
def test_power(drawn, p):
    check("power", *drawn, p)


@settings(max_examples=80, deadline=None)
@given(columns(), st.one_of(st.sampled_from([-1, -2, -3]), st.integers(-25, 3)))
def test_round(drawn, digits):
    check("round", *drawn, digits)


@settings(max_examples=100, deadline=None)
@given(st.data(), st.sampled_from(["mod", "quotient", "gcd", "lcm"]))
def test_members_of_two_columns(data, fn):
    width, nullable, values = data.draw(columns())
    _, nullable2, others = data.draw(columns(width=width, size=len(values)))
    other = series(width, nullable2, others)
    check(fn, width, nullable or nullable2, values, other, own="int64" if fn in ("gcd", "lcm") else None,
          others=others)


@pytest.mark.parametrize("fn, more", [("quotient", (7,)), ("mod", (7,)), ("quotient", (-7,)), ("mod", (-7,)),
                                      ("round", (-2,)), ("square", ()), ("power", (4,)), ("power", (5,))])
@pytest.mark.parametrize("far", [2 ** 50, -(2 ** 50) - 1, 2 ** 62])
def test_long_columns_with_one_value_far_out(fn, more, far):
    """Blocks of a long 64-bit column go by doubles where every value is
    within 2**50, the others by integers: one value past that in the middle."""
    values = list(range(-1500, 1600))
    values[2500] = far
    col = pd.Series(values, dtype="int64")
    got = listed(call(fn, col, *more))
    assert got == [per_row(fn, v, *more) for v in values]


def test_missing_rows_hide_their_values():
    """A missing row's stored value (anything) neither shows nor moves the
    result's type."""
    data = np.array([5, 2 ** 62, -7, -(2 ** 63)], dtype="int64")
    col = pd.Series(pd.arrays.IntegerArray(data, np.array([False, True, False, True])))
    got = C.qvn_square_fast("PANDAS", 4, col)
    assert str(got.dtype) == "Int64" and listed(got) == [25, None, 49, None]
    got = C.qvn_quotient_fast("PANDAS", 4, col, 3)
    assert str(got.dtype) == "Int64" and listed(got) == [1, None, -3, None]


def test_strided_and_array_columns():
    frame = pd.DataFrame(np.arange(-12, 12, dtype="int32").reshape(8, 3))
    col = frame[1]  # a column of a two-dimensional block: strided
    got = C.qvn_square_fast("PANDAS", 8, col)
    assert str(got.dtype) == "int32" and listed(got) == [v * v for v in col.tolist()]
    assert got.index.equals(col.index) and got.name == 1
    arr = np.array([3, -4, 2 ** 31 - 1], dtype="int32")
    got = C.qvn_negative_fast("PANDAS", 3, arr)
    assert isinstance(got, np.ndarray) and got.dtype == np.int32 and got.tolist() == [-3, 4, -(2 ** 31 - 1)]
    got = C.qvn_mod_fast("PANDAS", 3, arr, np.array([2, 0, 5], dtype="int32"))
    assert isinstance(got, pd.arrays.IntegerArray) and listed(got) == [1, None, 2]
