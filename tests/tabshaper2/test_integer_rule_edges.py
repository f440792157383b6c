"""Integer rule edge cases: results past the float range, empty object columns."""
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as C


@pytest.mark.parametrize("kind", ["int32", "int64", "Int64", "int64[pyarrow]", "object"])
@pytest.mark.parametrize("p", [40, 64])
def test_power_past_the_float_range_is_the_per_row_value(kind, p):
    values = [-2**31, 3, 2**31 - 1]
    got = C.qvn_power_fast("PANDAS", 3, pd.Series(values, dtype=kind, index=[5, 5, 1]), p)
    assert got.tolist() == [C.qvn_power(v, p) for v in values]
    assert list(got.index) == [5, 5, 1]


@pytest.mark.parametrize("call", [
    lambda s: C.qvn_square_fast("PANDAS", 0, s), lambda s: C.qvn_abs_fast("PANDAS", 0, s),
    lambda s: C.qvn_negative_fast("PANDAS", 0, s), lambda s: C.qvn_sign_fast("PANDAS", 0, s),
    lambda s: C.qvn_floor2_fast("PANDAS", 0, s), lambda s: C.qvn_mod_fast("PANDAS", 0, s, 7),
    lambda s: C.qvn_power_fast("PANDAS", 0, s, 3), lambda s: C.qvn_gcd_fast("PANDAS", 0, s, 6),
])
def test_empty_object_column_gives_an_empty_column(call):
    assert len(call(pd.Series([], dtype=object))) == 0


def _per_row(f, x, y):
    """The per-row value, missing where an operand is missing or a divisor is zero."""
    if pd.isna(x) or pd.isna(y) or (f in ("mod", "quotient") and y == 0):
        return None
    return getattr(C, "qvn_" + f)(x, y)


def _listed(series):
    return [None if pd.isna(v) else v for v in series.tolist()]


@pytest.mark.parametrize("f, k, values, kind", [
    ("power", 3, [7, 0, 3], "uint8"),
    ("power", 2, [3, None, 64], "int64[pyarrow]"),
    ("mod", 7, [7, 0, -3], "int64"),
    ("mod", 7, [7, None, -3, 0], "Int64"),
    ("quotient", -2**63, [-1, 2, 0], "int64"),
    ("quotient", 2**64 - 1, [1, 3], "uint64"),
    ("lcm", 2**40, [3**30, 5, 0], "int64"),
    ("gcd", 2**64 - 1, [63, 2**64 - 1, 0], "uint64"),
    ("gcd", -2**63, [0, 6], "int16"),
])
def test_plain_integer_first_operand_is_the_per_row_value(f, k, values, kind):
    got = getattr(C, "qvn_%s_fast" % f)("PANDAS", len(values), k, pd.Series(values, dtype=kind))
    assert _listed(got) == [_per_row(f, k, v) for v in values]


@pytest.mark.parametrize("f, x, y", [
    ("mod", [7, 0, -3], 2**70),
    ("mod", 2**70, [7, 0, -3]),
    ("quotient", [7, -3, None], -2**70),
    ("quotient", 2**70, [7, 3]),
    ("gcd", [6, 0, -2**63], 2**70),
    ("lcm", [6, 0, None], -2**70),
    ("power", [1, 0, -1, None], 2**70),
    ("power", [1, 0, -1], 2**64),
    ("round", [123, -5, None], 2**70),
])
@pytest.mark.parametrize("kind", ["int64", "Int64", "object"])
def test_plain_integer_past_64_bits_is_the_per_row_value(f, x, y, kind):
    if kind == "int64" and None in (x if isinstance(x, list) else y):
        kind = "Int64"
    col = pd.Series(x if isinstance(x, list) else y, dtype=kind)
    xs = col.tolist() if isinstance(x, list) else [x] * len(col)
    ys = col.tolist() if isinstance(y, list) else [y] * len(col)
    got = getattr(C, "qvn_%s_fast" % f)("PANDAS", len(col), col if isinstance(x, list) else x,
                                          col if isinstance(y, list) else y)
    assert _listed(got) == [_per_row(f, a, b) for a, b in zip(xs, ys)]


@pytest.mark.parametrize("digits", [-2**70, -2**200])
@pytest.mark.parametrize("values, kind", [([123, -5, 2**63 - 1], "int64"), ([10**30, None, 5], "object")])
def test_round_to_a_huge_negative_number_of_digits_is_zero(values, kind, digits):
    got = C.qvn_round_fast("PANDAS", len(values), pd.Series(values, dtype=kind), digits)
    assert _listed(got) == [None if v is None else 0 for v in values]


@pytest.mark.parametrize("values, kind, p", [
    ([2, 3, -5], "int64", 10**6),
    ([2**62], "int64", 10**9),
    ([0, 2, None], "object", 2**70),
    ([10**30, None], "object", 1000),
    ([1, 2], "uint8", 14285),
    ([None, -2], "Int64", 14285),
])
def test_power_past_4300_digits_is_refused_before_computing(values, kind, p):
    with pytest.raises(OverflowError, match=r"POWER of an integer column: .*more than 4300 digits.*1\.0\*p"):
        C.qvn_power_fast("PANDAS", len(values), pd.Series(values, dtype=kind), p)


@pytest.mark.parametrize("values, kind, p", [
    ([2, -2, 1, 0, -1, None], "Int64", 14284),
    ([10**30, None, 3], "object", 143),
    ([1, 0, -1], "int64", 10**30),
    ([7, 127], "uint8", 3),
])
def test_power_up_to_4300_digits_is_the_per_row_value(values, kind, p):
    got = C.qvn_power_fast("PANDAS", len(values), pd.Series(values, dtype=kind), p)
    assert _listed(got) == [_per_row("power", v, p) for v in values]


@pytest.mark.parametrize("f, extra", [
    ("square", ()), ("abs", ()), ("negative", ()), ("sign", ()), ("floor2", ()), ("ceiling2", ()),
    ("mod", (7,)), ("power", (3,)),
])
def test_dask_object_column_of_python_integers_is_the_per_row_value(f, extra):
    dask = pytest.importorskip("dask")
    dd = pytest.importorskip("dask.dataframe")
    values = [2**53 + 1, 3**40, -7, None, 0]
    with dask.config.set({"dataframe.convert-string": False}):
        col = dd.from_pandas(pd.Series(values, dtype=object), npartitions=2)
        got = getattr(C, "qvn_%s_fast" % f)("DASK", len(values), col, *extra)
        assert got.dtype == object
        computed = got.compute()
    expected = [None if v is None or (f == "mod" and extra[0] == 0) else getattr(C, "qvn_" + f)(v, *extra)
                for v in values]
    assert computed.dtype == object
    assert _listed(computed) == expected
    assert all(type(v) is int for v in computed.dropna().tolist())
