"""Percentages and readable numbers of the utility stand-in."""
from decimal import ROUND_HALF_UP, Decimal
from fractions import Fraction

import numpy as np
import pytest

from quorvanecore.toolbelt import MathUtil, NumberUtil

readable = NumberUtil.round_number_to_readable_number


def two_significant(n):
    """Reference: two significant digits, halves away from zero, with decimal."""
    if n == 0:
        return 0
    d = Decimal(n)
    exp = d.adjusted() - 1
    return int(d.scaleb(-exp).quantize(Decimal(1), rounding=ROUND_HALF_UP).scaleb(exp))


@pytest.mark.parametrize("n", [0, 7, 57, 99, 100, 123, 125, 994, 995, 999, 1000, 5000, 10000, 12345, 12500,
                               14999, 999999, 1234567, -12500, 2 ** 62])
def test_two_significant_digits(n):
    assert readable(n) == two_significant(n)
    assert type(readable(n)) is int


@pytest.mark.parametrize("n", list(range(0, 3000, 7)) + [10 ** k - 1 for k in range(1, 18)] + [5000.5, 12.4])
def test_rounding_twice_changes_nothing(n):
    once = readable(n)
    assert readable(once) == once


def test_fractions_none_and_bad_values():
    assert readable(5000.5) == 5000 and readable(149.5) == 150
    assert readable(None) is None
    for bad in ("12", float("nan"), float("inf")):
        with pytest.raises((TypeError, ValueError)):
            readable(bad)
    for huge in (10 ** 30, -(10 ** 30), 1e30):
        with pytest.raises(OverflowError):
            readable(huge)


@pytest.mark.parametrize("value, percentage, expected", [(10001, 50, 5000.5), (1000000, 1, 10000), (0, 30, 0)])
def test_calculate_with_percentage(value, percentage, expected):
    assert MathUtil.calculate_with_percentage(value, percentage) == expected


@pytest.mark.parametrize("value, total, expected", [(29, 100, 29), (3000, 1000000, 0.3), (5, 4, 125)])
def test_to_percentage(value, total, expected):
    assert MathUtil.to_percentage(value, total) == pytest.approx(expected)
    if expected == int(expected):
        assert int(MathUtil.to_percentage(value, total)) == expected


def test_percentages_refuse_non_numbers():
    with pytest.raises(TypeError, match="value"):
        MathUtil.calculate_with_percentage(None, 5)
    with pytest.raises(ZeroDivisionError):
        MathUtil.to_percentage(1, 0)


@pytest.mark.parametrize("call, arg", [
    (lambda bad: MathUtil.calculate_with_percentage(bad, 5), "value"),
    (lambda bad: MathUtil.calculate_with_percentage(5, bad), "percentage"),
    (lambda bad: MathUtil.to_percentage(bad, 5), "value"),
    (lambda bad: MathUtil.to_percentage(5, bad), "total"),
    (lambda bad: readable(bad), "number"),
])
@pytest.mark.parametrize("bad", ["12", b"12", [1], None, 3j])
def test_non_numbers_are_refused_naming_the_argument(call, arg, bad):
    if bad is None and arg == "number":
        assert call(bad) is None  # no count yet
        return
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type"):
        call(bad)


@pytest.mark.parametrize("given, expected", [(True, 0.5), (Decimal(3), 1.5), (Fraction(3), 1.5)])
def test_bools_and_decimals_are_numbers(given, expected):
    assert MathUtil.calculate_with_percentage(given, 50) == expected
    assert type(MathUtil.calculate_with_percentage(given, 50)) is type(expected)


def python_floats(*values):
    """The values as Python floats: whole ones through int, as the helpers keep them exact."""
    return [int(v) if float(v).is_integer() and abs(float(v)) < 2 ** 53 else float(v) for v in values]


@pytest.mark.parametrize("value, share", [
    ("np.float16", (np.float16(2048), 50)), ("np.float16 both", (np.float16(60000), np.float16(300))),
    ("np.float32", (np.float32(3.0e38), 200)), ("longdouble", (np.longdouble(2.5), 50)),
    ("Decimal", (Decimal("1e308"), 150)), ("Decimal fraction", (Decimal("0.1"), 3)),
    ("Fraction", (Fraction(1, 3), 50)), ("np.int8", (np.int8(100), np.int8(100))),
], ids=lambda v: v if isinstance(v, str) else "")
def test_percentages_compute_in_python_floats_for_every_number_kind(value, share):
    given, percentage = share
    a, b = python_floats(given, percentage)
    got = MathUtil.calculate_with_percentage(given, percentage)
    assert type(got) is float and got == a * b / 100
    back = MathUtil.to_percentage(given, percentage)
    assert type(back) is float and back == a * 100 / b


def test_numpy_whole_numbers_do_not_wrap_in_their_own_type():
    import numpy as np

    assert MathUtil.calculate_with_percentage(np.uint16(5000), 50) == 2500
    assert MathUtil.to_percentage(np.int8(100), np.int8(100)) == 100


def test_numpy_numbers_count():
    import numpy as np

    assert MathUtil.calculate_with_percentage(np.int64(200), np.float64(50)) == 100
    assert readable(np.int64(12345)) == 12000
