"""Math formulas against references of their own: the interpreter's math,
decimal and statistics facilities, its round/int/float, and numpy."""
import decimal
import math
import random
import statistics
import threading

import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as C

NAN = float("nan")
INF = float("inf")

# numpy warns about the values its element-wise rules turn into NaN or infinity.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def same_kind(got, want):
    return type(got) is type(want) and (got == want or (got != got and want != want))


# ---------------------------------------------------------------- per-row values

@pytest.mark.parametrize("call,args,want", [
    ("abs", (-3,), 3), ("abs", (-2.5,), 2.5), ("abs", (True,), 1), ("abs", (-(10**30),), 10**30),
    ("cot", (math.pi / 2,), 6.123233995736766e-17), ("acot", (0,), 1.5707963267948966),
    ("acot", (-1,), 2.356194490192345), ("degrees", (math.pi,), 180.0), ("radians", (180,), math.pi),
    ("arccosh", (1,), 0.0), ("sinh", (True,), math.sinh(1.0)),
    ("fact", (5,), 120.0), ("fact", (5.0,), 120.0), ("fact", (0,), 1.0), ("fact", (170,), 7.257415615307999e306),
    ("log", (1000,), 2.9999999999999996), ("log10", (1000,), 3.0), ("log", (8, 2), 3.0),
    ("sign", (7,), 1), ("sign", (-0.5,), -1), ("sign", (0,), 0), ("sign", (-0.0,), 0),
    ("cbrt", (-8,), -2.0), ("cbrt", (27,), 3.0), ("cbrt", (8,), 2.0), ("cbrt", (64,), 3.9999999999999996),
    ("cbrt", (1000,), 9.999999999999998), ("cbrt", (0,), 0.0), ("cbrt", (True,), 1.0), ("cbrt", (NAN,), NAN),
    ("square", (3,), 9), ("square", (1.5,), 2.25), ("square", (10**20,), 10**40),
    ("negative", (5,), -5), ("negative", (0,), 0), ("negative", (True,), -1),
    ("sqrtpi", (1,), 1.7724538509055159), ("ln", (1,), 0.0), ("exp", (0,), 1.0), ("pi", (), 3.141592653589793),
    ("int", (2.7,), 2), ("int", (-2.7,), -2), ("int", ("12",), 12), ("int", (" -12 ",), -12),
    ("int2", (2.7,), 2), ("int2", (-2.7,), -2), ("int2", ("12",), 12),
    ("int2", ("123456789012345678901234567890",), 123456789012345678901234567890),
    ("round", (2.675, 2), 2.67), ("round", (2.5, 0), 2.0), ("round", (3.5, 0), 4.0),
    ("round", (1250, -2), 1200), ("round", (1350, -2), 1400), ("round", (1e307, 2), 1e307),
    ("ceiling2", (-2.5,), -2), ("floor2", (-2.5,), -3), ("ceiling2", (10**30,), 10**30),
    ("around", (INF,), INF), ("around", (2.5,), 2.0), ("around", (3,), 3), ("fix", (-2.7,), -2), ("fix", (2.7,), 2),
    ("fix", (7,), 7), ("fix", (10**30,), 10**30), ("sign", (NAN,), 0), ("sign", (np.float64("nan"),), 0),
    ("mod", (7, 3), 1), ("mod", (-7, 3), 2), ("mod", (7, -3), -2), ("mod", (7.5, 2), 1.5),
    ("remainder", (-7, 3), 2), ("quotient", (7, 2), 3), ("quotient", (-7, 2), -4), ("quotient", (7.5, 2), 3.0),
    ("power", (2, 10), 1024), ("power", (2, -1), 0.5), ("power", (2.0, 2), 4.0), ("power", (2, 100), 2**100),
    ("power", (-8, 3), -512), ("power", (-8.0, 2.0), 64.0),
    ("divide", (6, 3), 2.0), ("subtract", (5, 3), 2), ("multiply", (5, 3), 15), ("add", (5, 3), 8),
    ("add", ("a", "b"), "ab"), ("multiply", ("ab", 2), "abab"),
    ("gcd", (12, 18), 6), ("gcd", (-4, 6), 2), ("gcd", (0, 0), 0),
    ("lcm", (4, 6), 12), ("lcm", (-4, 6), 12), ("lcm", (0, 5), 0), ("hypot", (3, 4), 5.0),
    ("heaviside", (-2, 0.5), 0), ("heaviside", (0, 0.5), 0.5), ("heaviside", (-0.0, 0.5), 0.5),
    ("heaviside", (3, 0.5), 1),
    ("sum", (1, 2.5), 3.5), ("sum", (1, 2), 3), ("sum", (), 0), ("nansum", (1, NAN), 1),
    ("product", (2, 3, 4), 24), ("product", (), 1), ("nanprod", (2, NAN), 2),
    ("sumsq", (3, 4), 25), ("sumsq", (1.5,), 2.25), ("sumsq", (), 0),
    ("multinomial", (2, 3, 4), 1260.0), ("multinomial", (0,), 1.0), ("multinomial", (), 1.0),
    ("multinomial", (2.0, np.float64(3.0)), 10.0), ("multinomial", (np.int64(2), 3), 10.0),
    ("median", (3, 1, 2), 2), ("median", (1, 2, 3, 4), 2.5),
    ("base", (10, 2), "1010"), ("base", (255, 16), "FF"), ("base", (-255, 16), "-FF"), ("base", (3.9, 2), "11"),
    ("base", ("12", 2), "1100"), ("base", (0, 2), "0"), ("base", (5, 2.0), "101"),
    ("decimal", ("FF", 16), 255), ("decimal", ("ff", 16), 255), ("decimal", ("0x1F", 16), 31),
    ("decimal", ("101", 2), 5), ("decimal", (" 0b11 ", 0), 3),
    ("iseven", (4,), True), ("iseven", (4.0,), True), ("iseven", (2.5,), False), ("iseven", (-3,), False),
    ("isodd", (-3,), True), ("isodd", (2.5,), True), ("isodd", (NAN,), True), ("iseven", (NAN,), False),
    ("value", ("3.5",), 3.5), ("value", (" 42 ",), 42.0), ("float", ("1e3",), 1000.0), ("value", ("1_000",), 1000.0),
    ("n", (True,), 1), ("n", (False,), 0), ("n", (4.0,), 4), ("n", (2.5,), 2.5), ("n", ("12",), 12),
    ("n", (" 7 ",), 7), ("n", ("1.5",), 1.5), ("n", ("2000-01-01 00:00:00",), 36526),
    ("n", ("1900-01-01 00:00:00",), 2), ("n", ("1899-12-31 00:00:00",), 1), ("n", ("1900-01-01 23:59:59",), 2),
    ("n", (2**53 + 1,), 2**53),
    ("replace_empty_num", (None, 5), 5), ("replace_empty_num", (0, 5), 0), ("replace_empty_num", (INF, 5), INF),
    ("create_indices", (), 0),
])
def test_per_row_value_and_kind(call, args, want):
    got = getattr(C, f"qvn_{call}")(*args)
    assert same_kind(got, want), (got, want)


@pytest.mark.parametrize("call,args", [
    ("n", ("2000-01-01",)), ("n", ("abc",)), ("n", (None,)), ("n", (NAN,)), ("n", (INF,)), ("n", ([1],)),
    ("heaviside", (NAN, 0.5)),
])
def test_per_row_none_results(call, args):
    assert getattr(C, f"qvn_{call}")(*args) is None


@pytest.mark.parametrize("call,args", [
    ("around", (NAN,)), ("trunc", (NAN, 2)), ("replace_empty_num", (NAN, NAN)),
    ("sum", (1, NAN)), ("product", (2, NAN)),
])
def test_per_row_missing_gives_missing(call, args):
    got = getattr(C, f"qvn_{call}")(*args)
    assert isinstance(got, float) and math.isnan(got)


@pytest.mark.parametrize("call,args,error,text", [
    ("cot", (0,), ZeroDivisionError, "float division by zero"),
    ("acos", (2,), ValueError, "math domain error"),
    ("arctanh", (1,), ValueError, "math domain error"),
    ("sinh", (1000,), OverflowError, "math range error"),
    ("sinh", ("1",), TypeError, "must be real number, not str"),
    ("sin", (None,), TypeError, "must be real number, not NoneType"),
    ("acos", ("1",), TypeError, "must be real number, not str"),
    ("fact", (171,), OverflowError, "int too large to convert to float"),
    ("fact", (-1,), ValueError, "factorial() not defined for negative values"),
    ("fact", (2.5,), ValueError, "factorial() only accepts integral values"),
    ("log", (5, 1), ZeroDivisionError, None), ("log", (0,), ValueError, "math domain error"),
    ("sign", ("a",), TypeError, "'>' not supported between instances of 'str' and 'int'"),
    ("cbrt", ("8",), TypeError, "'<' not supported between instances of 'str' and 'int'"),
    ("cbrt", (10**400,), OverflowError, "int too large to convert to float"),
    ("square", (1e200,), OverflowError, None),
    ("int", ("2.5",), ValueError, "invalid literal for int() with base 10: '2.5'"),
    ("int", (INF,), OverflowError, "cannot convert float infinity to integer"),
    ("int2", ("abc",), ValueError, "invalid literal for int() with base 10: 'abc'"),
    ("int2", ("2.7",), ValueError, "invalid literal for int() with base 10: '2.7'"),
    # The integer conversions and the math facility refuse NaN, infinities and None.
    *[(f, (NAN,), ValueError, "cannot convert float NaN to integer") for f in ("int", "int2", "ceiling2", "floor2", "fix")],
    *[(f, (-INF,), OverflowError, "cannot convert float infinity to integer") for f in ("int", "int2", "floor2", "fix")],
    ("int", (None,), TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
    ("int2", (None,), TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
    ("fix", (None,), TypeError, "type NoneType doesn't define __trunc__ method"),
    ("ceiling2", (None,), TypeError, "must be real number, not NoneType"),
    ("sign", (None,), TypeError, "'>' not supported between instances of 'NoneType' and 'int'"),
    ("cbrt", (None,), TypeError, "'<' not supported between instances of 'NoneType' and 'int'"),
    ("value", (None,), TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
    ("float", (None,), TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
    ("value", (NAN,), TypeError, "Argument 't' has incorrect type (expected str, got float)"),
    ("float", (pd.NA,), TypeError, "Argument 't' has incorrect type (expected str, got NAType)"),
    ("round", (2.5, 1.0), TypeError, "'float' object cannot be interpreted as an integer"),
    ("ceiling2", (INF,), OverflowError, None),
    ("mod", (7, 0), ZeroDivisionError, None), ("quotient", (7, 0), ZeroDivisionError, None),
    ("divide", (1, 0), ZeroDivisionError, None), ("power", (0, -1), ZeroDivisionError, None),
    ("gcd", (4.0, 2), TypeError, "'float' object cannot be interpreted as an integer"),
    ("heaviside", ("a", 1), TypeError, None), ("add", (None, 1), TypeError, None),
    ("sum", ("a", 1), TypeError, None), ("nansum", ("a",), TypeError, "must be real number, not str"),
    ("multinomial", (-1,), ValueError, None), ("multinomial", (2.5, 1), ValueError, "factorial() only accepts integral values"),
    ("multinomial", (NAN,), ValueError, "factorial() only accepts integral values"),
    ("median", (), statistics.StatisticsError, None),
    ("median", (1, "a"), TypeError, None),
    ("base", (5, 8), NotImplementedError, "Only binary and hex (2 and 16) radix is supported"),
    ("base", (5, "2"), NotImplementedError, "Only binary and hex (2 and 16) radix is supported"),
    ("base", (5, 2, 3), NotImplementedError, "min_length is not supported"),
    ("base", (5, 8, 3), NotImplementedError, "min_length is not supported"),
    ("decimal", ("12", 2), ValueError, None),
    ("decimal", (12, 10), TypeError, None),
    ("value", (5,), TypeError, None), ("value", ("1,000",), ValueError, "could not convert string to float: '1,000'"),
    ("float", ("",), ValueError, None),
    ("randbetween", ("1", 6), TypeError, "must be real number, not str"),
    ("iseven", (None,), TypeError, None),
])
def test_per_row_errors(call, args, error, text):
    with pytest.raises(error) as info:
        getattr(C, f"qvn_{call}")(*args)
    if text is not None:
        assert str(info.value) == text


def test_numpy_cells_compute_with_the_interpreters_numbers():
    # Cells of a row arrive as numpy scalars; the per-row forms compute as
    # with the interpreter's own numbers (unbounded integers, its rounding).
    assert C.qvn_square(np.int64(2**40)) == 2**80
    assert C.qvn_power(np.int64(2), np.int64(-1)) == 0.5
    assert same_kind(C.qvn_round(np.float64(662.55), 1), 662.5)
    assert same_kind(C.qvn_add(np.bool_(True), np.int64(1)), 2)


# ---------------------------------------------------------------- rounding

@pytest.fixture
def floats():
    rng = np.random.default_rng(7)
    ties = (rng.integers(-10**6, 10**6, 5000) + 0.5) / 10.0 ** rng.integers(0, 6, 5000)
    values = np.concatenate([np.round(rng.uniform(-1000, 1000, 20000), 3), rng.normal(0, 1e6, 5000), ties,
                             rng.uniform(-1, 1, 3000) * 10.0 ** rng.integers(-30, 30, 3000), [-0.001, 0.5, 1.5, 2.5, -0.5, 2.675, 0.125, -0.0, 1e307, -1e307, 5e-324, NAN, INF, -INF]])
    return pd.Series(values, index=np.arange(len(values)) * 2)


@pytest.mark.parametrize("digits", [0, 1, 2, 3, 5, 17, 22, 23, 40, -1, -2, 400])
def test_round_matches_the_interpreters_round_in_both_forms(floats, digits):
    want = [round(v, digits) for v in floats.tolist()]
    got = C.qvn_round_fast("PANDAS", len(floats), floats, digits)
    assert isinstance(got, pd.Series) and got.index.equals(floats.index)
    np.testing.assert_array_equal(got.to_numpy(), np.array(want))
    np.testing.assert_array_equal(np.signbit(got.to_numpy()), np.signbit(np.array(want)))
    assert [C.qvn_round(v, digits) for v in floats.tolist()[:500]] == want[:500]


def test_round_of_an_integer_column_keeps_integers():
    col = pd.Series([1250, 1350, 1251, -1250])
    got = C.qvn_round_fast("PANDAS", 4, col, -2)
    assert got.tolist() == [round(v, -2) for v in col.tolist()] and got.dtype.kind == "i"
    col = pd.Series([1250, None, 1351], dtype="Int64")
    got = C.qvn_round_fast("PANDAS", 3, col, -2)
    pd.testing.assert_series_equal(got, np.round(col, -2))
    assert str(got.dtype) == "Int64"


def test_around_is_half_to_even_in_both_forms(floats):
    want = np.around(floats.to_numpy())
    got = C.qvn_around_fast("PANDAS", len(floats), floats)
    np.testing.assert_array_equal(got.to_numpy(), want)
    finite = [v for v in floats.tolist()[:3000] if math.isfinite(v)]
    assert [C.qvn_around(v) for v in finite] == [float(np.around(v)) for v in finite]
    assert [C.qvn_around(v) for v in (1, 3, 5, -3)] == [1, 3, 5, -3]
    assert C.qvn_around_fast("PANDAS", 3, pd.Series([3, 2.5, 3.5])).tolist() == [3.0, 2.0, 4.0]


@pytest.mark.parametrize("n,digits,row,col", [
    (3.14159, 0, 3.0, 3.0), (3.14159, 2, 3.14, 3.14), (-1234.5, -2, -1200.0, -1200.0),
    (0.29, 2, 0.28, 0.28), (3.14159, 2.9, 3.14, 3.14), (3.14159, "2", 3.14, 3.14), (7, 1, 7.0, 7.0),
])
def test_trunc_keeps_the_requested_digits_in_both_forms(n, digits, row, col):
    assert same_kind(C.qvn_trunc(n, digits), row)
    assert C.qvn_trunc_fast("PANDAS", 1, pd.Series([n]), digits).tolist() == [col]


def test_trunc_default_digits():
    assert same_kind(C.qvn_trunc(-2.7), -2.0)
    assert C.qvn_trunc_fast("PANDAS", 1, pd.Series([-2.7])).tolist() == [-2.0]


@pytest.mark.parametrize("fn,n,sig,want", [
    ("ceiling", 2.341, 0.01, 2.35), ("ceiling", -2.341, 0.01, -2.34), ("ceiling", 2.31, 1, 2.4),
    ("ceiling", 2.31, 0.5, 2.4), ("ceiling", 2.31, 0, 2.4), ("ceiling", 2.3, 1, 2.3),
    ("ceiling", "2.345", 0.01, 2.35), ("ceiling", 2.000001, 1e-05, 2.00001),
    ("floor", 2.349, 0.01, 2.34), ("floor", -2.341, 0.01, -2.35), ("floor", 7, 0, 7.0), ("floor", 2.31, 0.25, 2.31),
    # A float32 cell is read from its own short text, not from its float64 widening.
    ("ceiling", np.float32(2.341), 1e-05, 2.341), ("floor", np.float32(-0.7), 0.01, -0.7),
])
def test_ceiling_and_floor_against_decimal(fn, n, sig, want):
    mode = decimal.ROUND_CEILING if fn == "ceiling" else decimal.ROUND_FLOOR
    ref = float(decimal.Decimal(str(n)).quantize(decimal.Decimal(str(float(sig))), rounding=mode))
    got = getattr(C, f"qvn_{fn}")(n, sig)
    assert same_kind(got, want) and got == ref


@pytest.mark.parametrize("sig,text", [
    (1.5, "significance > 1 not supported"), (2, "significance > 1 not supported"),
    (-0.1, "significance < 0 not supported"), (-1, "significance < 0 not supported"),
])
def test_ceiling_and_floor_refuse_a_significance_out_of_range(sig, text):
    for fn in (C.qvn_ceiling, C.qvn_floor):
        with pytest.raises(NotImplementedError, match=f"^{text}$"):
            fn(2.5, sig)


def test_ceiling_and_floor_edge_inputs():
    assert math.isnan(C.qvn_ceiling(2.5, NAN))
    with pytest.raises(TypeError, match="must be real number, not str"):
        C.qvn_floor(2.5, "0.1")
    with pytest.raises(decimal.InvalidOperation):
        C.qvn_ceiling(1e30, 0.1)


def test_ceiling_and_floor_leave_the_thread_decimal_context_alone():
    seen = {}

    def work():
        decimal.getcontext().rounding = decimal.ROUND_HALF_UP
        C.qvn_ceiling(2.341, 0.01)
        C.qvn_floor(2.341, 0.01)
        seen["rounding"] = decimal.getcontext().rounding
        seen["result"] = decimal.Decimal("2.5").quantize(decimal.Decimal("1"))

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert seen == {"rounding": decimal.ROUND_HALF_UP, "result": decimal.Decimal("3")}
    before = decimal.getcontext().rounding
    C.qvn_floor(-2.341, 0.01)
    assert decimal.getcontext().rounding == before


def test_int_forms_over_columns():
    col = pd.Series([2.7, -2.7], index=[5, 6])
    got = C.qvn_int_fast("PANDAS", 2, col)
    assert type(got) is np.ndarray and got.tolist() == [2.0, -2.0]
    got = C.qvn_int2_fast("PANDAS", 2, col)
    assert type(got) is np.ndarray and got.dtype.kind == "i" and got.tolist() == [2, -2]
    assert C.qvn_int2_fast("PANDAS", 2, pd.Series(["2.7", "-2.7"])).tolist() == [2, -2]
    with pytest.raises(Exception):
        C.qvn_int_fast("PANDAS", 2, pd.Series(["2.7", "-2.7"]))


def test_int2_column_keeps_missing_values_and_infinities():
    got = C.qvn_int2_fast("PANDAS", 3, pd.Series([2.7, NAN, -1.2]))
    assert got[0] == 2 and math.isnan(got[1]) and got[2] == -1
    got = C.qvn_int2_fast("PANDAS", 3, pd.Series([2.7, INF, -INF]))
    assert got.tolist() == [2.0, INF, -INF]


def test_ceiling2_floor2_fix_columns():
    col = pd.Series([-2.5, 2.7], index=[3, 4])
    for name, want in (("ceiling2", [-2.0, 3.0]), ("floor2", [-3.0, 2.0]), ("fix", [-2.0, 2.0])):
        got = getattr(C, f"qvn_{name}_fast")("PANDAS", 2, col)
        assert isinstance(got, pd.Series) and got.index.tolist() == [3, 4] and got.tolist() == want


# ------------------------------------------------------------- the frame rules

def test_column_forms_keep_a_series_and_its_index():
    col = pd.Series([0.0, 0.5, 1.0], index=[10, 20, 30], name="a")
    for name, ref in (("acos", np.arccos), ("sinh", np.sinh), ("abs", np.absolute), ("cbrt", np.cbrt),
                      ("log2", np.log2), ("sign", np.sign)):
        got = getattr(C, f"qvn_{name}_fast")("PANDAS", 3, col)
        pd.testing.assert_series_equal(got, ref(col))


def test_column_forms_of_single_numbers_and_engine_text():
    assert C.qvn_abs_fast("PANDAS", 10, -3) == 3
    assert C.qvn_pi_fast("SPARK", 99) == np.pi
    assert C.qvn_subtract_fast("PANDAS", 1, 5, 3) == 2.0
    got = C.qvn_cot_fast("ANY", 2, pd.Series([0.0, 1.0]))
    # numpy's tan is chosen by the CPU: within the 2 ulps the docs allow.
    assert got[0] == INF and abs(got[1] - 1 / math.tan(1.0)) <= 2 * math.ulp(1 / math.tan(1.0))
    assert math.isnan(C.qvn_acos_fast("PANDAS", 1, pd.Series([2.0]))[0])
    assert C.qvn_log_fast("PANDAS", 1, pd.Series([0.0])).tolist() == [-INF]
    assert C.qvn_cbrt_fast("PANDAS", 1, pd.Series([64.0])).tolist() == [4.0]
    assert math.isnan(C.qvn_sign_fast("PANDAS", 1, pd.Series([NAN]))[0])


def test_cbrt_per_row_is_the_power_of_one_third():
    rng = random.Random(11)
    xs = [rng.uniform(-1e6, 1e6) for _ in range(3000)] + [k ** 3 for k in range(-60, 61)] + [1e-300, -5e-324, 1e308, -INF]
    for x in xs:
        want = -(abs(x) ** 0.3333333333333333) if x < 0 else x ** 0.3333333333333333
        assert same_kind(C.qvn_cbrt(x), float(want)), x


def test_cbrt_column_is_the_true_cube_root():
    cubes = [k ** 3 for k in range(-60, 61)]
    assert C.qvn_cbrt_fast("PANDAS", len(cubes), pd.Series(cubes)).tolist() == [float(k) for k in range(-60, 61)]


@pytest.mark.parametrize("n,p", [(-8, 1 / 3), (-2.5, 0.5), (np.int64(-4), np.float64(1.5))])
def test_power_of_a_negative_base_to_a_fraction(n, p):
    got = C.qvn_power(n, p)
    assert type(got) is complex and got == complex(float(n)) ** float(p)
    assert math.isnan(C.qvn_power_fast("PANDAS", 1, pd.Series([n]), p)[0])


def test_two_value_column_forms():
    a, b = pd.Series([5, -7, 7]), pd.Series([3, 2, 0])
    assert C.qvn_subtract_fast("PANDAS", 3, a, b).tolist() == [2.0, -9.0, 7.0]
    assert C.qvn_add_fast("PANDAS", 3, a, b).dtype == np.float64
    got = C.qvn_divide_fast("PANDAS", 3, pd.Series([1.0, 0.0]), pd.Series([0.0, 0.0]))
    assert got[0] == INF and math.isnan(got[1])
    assert C.qvn_quotient_fast("PANDAS", 3, a, 2).tolist() == [2, -4, 3]
    assert C.qvn_mod_fast("PANDAS", 3, a, 3).tolist() == [2, 2, 1]
    assert C.qvn_gcd_fast("PANDAS", 3, a, b).tolist() == [1, 1, 7]
    assert C.qvn_lcm_fast("PANDAS", 3, pd.Series([4, -4, 0]), pd.Series([6, 6, 5])).tolist() == [12, 12, 0]
    with pytest.raises(TypeError):
        C.qvn_gcd_fast("PANDAS", 2, pd.Series([4.0]), pd.Series([2.0]))
    got = C.qvn_heaviside_fast("PANDAS", 4, pd.Series([-2.0, 0.0, 3.0, NAN]), 0.5)
    assert got.tolist()[:3] == [0.0, 0.5, 1.0] and math.isnan(got.tolist()[3])
    assert C.qvn_power_fast("PANDAS", 2, pd.Series([2, 4]), -1).tolist() == [0.5, 0.25]
    assert C.qvn_power_fast("PANDAS", 2, 2, -1) == 0.5
    assert C.qvn_power_fast("PANDAS", 2, pd.Series([2, 4]), 2).tolist() == [4, 16]


# -------------------------------------------------------------- sums, products

@pytest.mark.parametrize("name,ref", [("sum", np.sum), ("product", np.prod), ("nansum", np.nansum),
                                      ("nanprod", np.nanprod)])
def test_reductions_equal_numpy_over_stacked_columns(name, ref):
    rng = np.random.default_rng(3)
    n = 5000
    a = pd.Series(rng.normal(size=n), index=np.arange(n) + 7)
    b = pd.Series(rng.integers(-5, 5, n))
    c = rng.normal(size=n)
    a[a.index[::17]] = NAN
    c[::23] = NAN
    args = [a, 3, b, 2.5, c, True, NAN]
    want = ref([C.get_column(pd, n, "float", v) for v in args], axis=0, dtype="float")
    got = getattr(C, f"qvn_{name}_fast")("PANDAS", n, *args)
    assert type(got) is np.ndarray
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name,ref", [("sum", np.sum), ("product", np.prod), ("nansum", np.nansum),
                                      ("nanprod", np.nanprod)])
def test_reductions_of_object_columns_equal_numpy(name, ref):
    # numpy keeps an object column's None and the text "nan" as it finds
    # them; only real not-a-number floats count as missing in nansum/nanprod.
    args = [pd.Series([1.5, None, "nan", NAN, "2", 3], dtype=object), pd.Series([1.0, 2.0, 3.0, 4.0, NAN, 6.0]), 2]
    want = ref([C.get_column(pd, 6, "float", v) for v in args], axis=0, dtype="float")
    got = getattr(C, f"qvn_{name}_fast")("PANDAS", 6, *args)
    np.testing.assert_array_equal(got, want)


def test_reduction_forms_small_cases():
    assert C.qvn_sum_fast("PANDAS", 3, pd.Series([1, 2, 3]), 10).tolist() == [11.0, 12.0, 13.0]
    x, y = pd.Series([1, 2]), pd.Series([3, NAN])
    got = C.qvn_product_fast("PANDAS", 2, x, y)
    assert got[0] == 3.0 and math.isnan(got[1])
    assert C.qvn_nanprod_fast("PANDAS", 2, x, y).tolist() == [3.0, 2.0]
    assert C.qvn_nansum_fast("PANDAS", 2, x, y).tolist() == [4.0, 2.0]
    assert C.qvn_sum_fast("PANDAS", 3, pd.Series([1, 2, 3], index=[5, 6, 7]),
                          pd.Series([10, 20, 30])).tolist() == [11.0, 22.0, 33.0]
    for name, want in (("sum", 0.0), ("nansum", 0.0), ("product", 1.0), ("nanprod", 1.0)):
        assert getattr(C, f"qvn_{name}_fast")("PANDAS", 4) == want
    assert C.qvn_sum_fast("PANDAS", 2, "3", 1).tolist() == [4.0, 4.0]
    with pytest.raises(ValueError):
        C.qvn_sum_fast("PANDAS", 2, "abc")


def test_reduction_forms_follow_a_replaced_column_helper(monkeypatch):
    seen = []
    real = C.get_column

    def spy(pdx, length, dtype, value):
        seen.append(dtype)
        return real(pdx, length, dtype, value)

    monkeypatch.setattr(C, "get_column", staticmethod(spy))
    C.qvn_sum_fast("PANDAS", 2, pd.Series([1.0, 2.0]), "7")
    assert seen == ["float", "float"]


# ------------------------------------------------- conversions and number tests

def test_value_column_equals_numpys_float_cast():
    rng = random.Random(5)
    texts = []
    for _ in range(20000):
        v = rng.uniform(-1e6, 1e6)
        texts.append(rng.choice([repr(v), f" {v:.3f} ", f"{v:e}", f"+{abs(v):.0f}", f"{v:.2E}", str(int(v)), "5.",
                                 ".5", "1_000", "Infinity", "-nan", "\u0661\u0662", "\t7\n", None, NAN, 3, 2.5]))
    col = pd.Series(texts, dtype=object)
    want = np.array(texts, dtype=object).astype(float)
    for name in ("value", "float"):
        got = getattr(C, f"qvn_{name}_fast")("PANDAS", len(texts), col)
        assert type(got) is np.ndarray
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("bad", ["1,000", "abc", "", "1e", "+-5", "1e5e", "0x10"])
def test_value_column_fails_as_float_does(bad):
    with pytest.raises(ValueError) as want:
        float(bad)
    with pytest.raises(ValueError) as got:
        C.qvn_value_fast("PANDAS", 2, pd.Series(["1.5", bad]))
    assert str(got.value) == str(want.value)


def test_value_column_of_numbers_and_constants():
    assert C.qvn_value_fast("PANDAS", 2, pd.Series(["1.5", "2"])).tolist() == [1.5, 2.0]
    got = C.qvn_float_fast("PANDAS", 5, "3.5")
    assert got.shape == () and float(got) == 3.5
    assert C.qvn_value_fast("PANDAS", 2, pd.Series([1, 2])).tolist() == [1.0, 2.0]


def isnumber_ref(x):
    text = str(x)
    for ch in ",.-Ee":
        text = text.replace(ch, "")
    return text.isdigit()


def test_isnumber_column_tests_each_element_as_the_per_row_form():
    values = ["12", "1,234.5", "-1e5", "1e+20", "abc", "", None, "nan", "\u0661\u0662", "\u00b2", "\u00e91",
              "3.5", "12a", "-", 3.5, 1e20, 7, True, NAN, "\u4e00", "1\u00a02"]
    got = C.qvn_isnumber_fast("PANDAS", len(values), pd.Series(values, dtype=object))
    assert type(got) is np.ndarray and got.dtype == bool
    assert got.tolist() == [isnumber_ref(v) for v in values] == [C.qvn_isnumber(v) for v in values]


@pytest.mark.parametrize("values", [
    [0.0, -0.0, 1e-5, 1e15, 9999999999999998.0, 1e16, -1e16, 1e300, 5e-324, NAN, INF, -INF, 123.456],
    [0, -5, 10**15],
    [True, False],
])
def test_isnumber_column_of_numbers(values):
    col = pd.Series(values)
    got = C.qvn_isnumber_fast("PANDAS", len(values), col)
    assert got.tolist() == [isnumber_ref(v) for v in col.tolist()]


def test_isnumber_column_of_dates_and_constants():
    col = pd.Series(pd.to_datetime(["2020-01-01", "2021-06-30"]))
    assert C.qvn_isnumber_fast("PANDAS", 2, col).tolist() == [False, False]
    assert C.qvn_isnumber_fast("PANDAS", 2, pd.Series(["123", "12a"])).tolist() == [True, False]
    assert C.qvn_isnumber_fast("PANDAS", 3, "12") and not C.qvn_isnumber_fast("PANDAS", 3, "x")


def test_parity_columns_use_the_columns_own_operators():
    col = pd.Series([4, -3, 2.5, NAN], index=[9, 8, 7, 6])
    even = C.qvn_iseven_fast("PANDAS", 4, col)
    assert isinstance(even, pd.Series) and even.index.equals(col.index)
    assert even.tolist() == [True, False, False, False]
    assert C.qvn_isodd_fast("PANDAS", 4, col).tolist() == [False, True, True, True]
    assert C.qvn_iseven_fast("PANDAS", 4, 6) is True


def test_replace_empty_num_column_replaces_only_missing_values():
    got = C.qvn_replace_empty_num_fast("PANDAS", 4, pd.Series([1.0, NAN, INF, -INF]), 5)
    assert type(got) is np.ndarray and got.tolist() == [1.0, 5.0, INF, -INF]
    got = C.qvn_replace_empty_num_fast("PANDAS", 3, pd.Series([1, None, NAN], dtype=object), 5)
    assert got.tolist() == [1, 5, 5]
    col = pd.Series([NAN, 2.0])
    C.qvn_replace_empty_num_fast("PANDAS", 2, col, 0)
    assert math.isnan(col[0])
    assert C.qvn_replace_empty_num_fast("PANDAS", 2, None, 7) == 7


def test_random_members():
    draws = [C.qvn_rand() for _ in range(2000)]
    assert all(0.0 <= d < 1.0 for d in draws)
    between = [C.qvn_randbetween(6, 1) for _ in range(2000)]
    assert all(type(v) is float and 1.0 <= v <= 6.0 for v in between)
    assert any(v != int(v) for v in between)


def test_create_indices_column():
    got = C.qvn_create_indices_fast("PANDAS", 3)
    np.testing.assert_array_equal(got, np.indices((3, 1))[0])
    assert C.qvn_create_indices_fast("PANDAS", 0).shape == (0, 1)
