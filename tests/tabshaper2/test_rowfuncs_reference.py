"""Per-row-only formulas with native fast paths against pure-Python
references of the computations they stand for (the decimal, statistics and
datetime facilities), on many random and edge-case inputs: same values, same
result types, same errors (type and text)."""
import decimal
import math
import random
import statistics
import struct
import threading
import unicodedata
from datetime import datetime, timedelta

import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as C

NAN = float("nan")
INF = float("inf")


def outcome(fn, *args):
    """The value and its type, or the error's type and text."""
    try:
        v = fn(*args)
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return ("error", type(e), str(e))
    if isinstance(v, float) and v != v:
        return ("value", float, "nan")
    if isinstance(v, float):
        return ("value", float, struct.pack("<d", v))  # -0.0 apart from 0.0
    return ("value", type(v), v)


def assert_same(fn, ref, cases):
    bad = []
    for args in cases:
        got, want = outcome(fn, *args), outcome(ref, *args)
        if got != want:
            bad.append((args, got, want))
    assert not bad, f"{len(bad)} of {len(cases)} differ, first: {bad[:3]}"


# ---------------------------------------------------------------- CEILING, FLOOR

def quantize_ref(mode):
    def ref(n, significance):
        s = float(significance)
        if s > 1.0:
            raise NotImplementedError("significance > 1 not supported")
        if s < 0.0:
            raise NotImplementedError("significance < 0 not supported")
        ctx = decimal.getcontext().copy()
        ctx.rounding = mode
        return float(decimal.Decimal(str(n)).quantize(decimal.Decimal(str(s)), context=ctx))
    return ref


def random_floats(rng, count):
    out = []
    for _ in range(count):
        kind = rng.random()
        if kind < 0.3:
            out.append(round(rng.uniform(-1000, 1000), rng.randint(0, 6)))
        elif kind < 0.5:
            out.append(rng.uniform(-1e6, 1e6))
        elif kind < 0.7:
            out.append(rng.choice([-1, 1]) * 10 ** rng.uniform(-30, 30))
        elif kind < 0.85:
            out.append(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
        else:
            out.append(rng.randint(-10**6, 10**6) / rng.choice([1, 4, 8, 100, 1000]))
    return out


SIGNIFICANCES = [0.01, 0.1, 0.5, 0.25, 1, 1.0, 0, 0.0, -0.0, 1e-05, 0.001, 1e-10, 1e-17, 5e-324, 0.3, 0.125,
                 1e-04, 0.00011, NAN, 1.5, -0.1, 2, True, False]
EDGES = [0, 0.0, -0.0, 1, -1, 7, 2.31, 2.3, 2.341, -2.341, 2.349, 9.995, -9.995, 0.005, -0.005, 1e15, 1e16,
         123456789012345.6, 1234567890123456.7, 9999999999999998.0, 1e-5, 1e-4, 0.0001, 5e-324, -5e-324,
         1.7976931348623157e308, 1e30, -1e30, 10**17, 10**18, -(10**18), 2**63 - 1, -(2**63), 2**63, 10**30,
         NAN, INF, -INF, True, False, "2.345", " 7 ", "abc", "1e3", None]


@pytest.mark.parametrize("name,mode", [("qvn_ceiling", decimal.ROUND_CEILING), ("qvn_floor", decimal.ROUND_FLOOR)])
def test_ceiling_and_floor_match_the_decimal_quantize(name, mode):
    rng = random.Random(20240305)
    fn, ref = getattr(C, name), quantize_ref(mode)
    values = EDGES + random_floats(rng, 20000) + [rng.randint(-10**12, 10**12) for _ in range(2000)]
    sigs = SIGNIFICANCES + [rng.random() for _ in range(20)]
    cases = [(v, s) for v in EDGES for s in SIGNIFICANCES]
    cases += [(v, rng.choice(sigs)) for v in values]
    assert_same(fn, ref, cases)


@pytest.mark.parametrize("settings", [
    dict(prec=5), dict(prec=40), dict(traps=[decimal.Inexact]), dict(traps=[decimal.Rounded]),
    dict(traps=[]), dict(Emax=3, Emin=-3), dict(clamp=1, Emax=20), dict(rounding=decimal.ROUND_HALF_UP),
])
def test_ceiling_and_floor_follow_the_thread_context(settings):
    rng = random.Random(7)
    values = EDGES + random_floats(rng, 3000)
    cases = [(v, rng.choice(SIGNIFICANCES)) for v in values]
    failures = []

    def work():
        decimal.setcontext(decimal.Context(**settings))
        ctx = decimal.getcontext()

        def with_flags(fn):
            # The outcome and the flags it leaves in the thread's context
            # (text that is no number raises them there).
            def run(*args):
                ctx.clear_flags()
                got = outcome(fn, *args)
                return got, sorted(k.__name__ for k, v in ctx.flags.items() if v)
            return run

        for name, mode in (("qvn_ceiling", decimal.ROUND_CEILING), ("qvn_floor", decimal.ROUND_FLOOR)):
            try:
                assert_same(with_flags(getattr(C, name)), with_flags(quantize_ref(mode)), cases)
            except AssertionError as e:
                failures.append(str(e))

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert not failures


# ------------------------------------------------------------ DATEVALUE, TIMEVALUE

DEFAULT_FORMAT = "%Y-%m-%d %H:%M:%S"


def datevalue_ref(s, date_format=DEFAULT_FORMAT):
    try:
        dt = datetime.strptime(s, date_format)
    except ValueError as first:
        # The default format also reads a date without its time of day.
        if date_format != DEFAULT_FORMAT:
            raise
        try:
            dt = datetime.strptime(s, "%Y-%m-%d")
        except ValueError:
            raise first from None
    return (dt - datetime(1900, 1, 1, 0, 0, 0)).days + 2


def timevalue_ref(s):
    dt = datetime.strptime("2000-01-01 %s" % s, "%Y-%m-%d %H:%M:%S")
    return (dt - datetime(2000, 1, 1, 0, 0, 0)).seconds * 1.15740740740741e-05


DATE_TEXTS = ["2024-03-05", "2024-03-05 10:20:30", "1900-01-01 00:00:00", "1899-12-31 12:00:00", "2000-01-01",
              "2024-02-29", "2023-02-29", "0000-01-01", "0001-01-01", "9999-12-31 23:59:59", "2024-13-01",
              "2024-1-5", "2024-01-05 9:5:7", "2024-01-05 24:00:00", "2024-01-05 23:59:60", "2024-01-05 23:59:61",
              " 2024-01-05", "2024-01-05 ", "2024-01- 5", "2024-01-05x", "٢٠٢٤-01-05", "2024-01-05\x1c10:00:00",
              "2024-01-05\t\n10:00:00", "2024-01-05  10:00:00", "20240105", "2024-1-31", "2024-01-3", "24-01-05",
              "2024-01-05T10:00:00", "2024-01-05t10:00:00", "", " ", "2024", "2024-", "2024-00-10", "2024-10-00",
              "2024-10-32", "2024-1-1 1:1:1", "2024-01-01 01:01", "2024-01-01 1:2:3.5", "abc", "2024\u00a001-01"]
FORMATS = [DEFAULT_FORMAT, "%Y-%m-%d", "%d/%m/%Y", "%Y%m%d", "%Y%m%d%H%M%S", "%H:%M", "%Y-%m-%dT%H:%M:%S",
           "%Y %m %d", "%d.%m.%Y %H:%M", "%m", "", "%Y-%m-%d %H:%M:%S.%f", "%b %d %Y", "%Y-%Y", "%", "%Y %q",
           "%Yt%m", "%d-%m", "%Y-%m-%d  %H", "[%Y]", "%%%Y", " %Y ", "%m%d", "%H%M%S", "%Y\u00e9%m"]


def random_date_text(rng):
    parts = []
    for _ in range(rng.randint(1, 7)):
        parts.append("".join(rng.choice("0123456789") for _ in range(rng.randint(1, 4))))
        parts.append(rng.choice(["-", ":", " ", "  ", "T", "t", "/", "\t", "", ".", "x", " -"]))
    return "".join(parts[:-1] if rng.random() < 0.8 else parts)


def random_format(rng):
    out = []
    for _ in range(rng.randint(0, 6)):
        out.append(rng.choice(["%Y", "%m", "%d", "%H", "%M", "%S"]))
        out.append(rng.choice(["-", ":", " ", "  ", "T", "/", "", "."]))
    return "".join(out)


def test_datevalue_matches_strptime():
    rng = random.Random(5)
    cases = [(t,) for t in DATE_TEXTS] + [(t, f) for t in DATE_TEXTS for f in FORMATS]
    cases += [(random_date_text(rng),) for _ in range(20000)]
    cases += [(random_date_text(rng), random_format(rng)) for _ in range(30000)]
    # Texts built to fit their format, with a digit or separator changed now and then.
    for _ in range(20000):
        fmt = random_format(rng)
        moment = datetime(rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                          rng.randint(0, 59), rng.randint(0, 59))
        text = moment.strftime(fmt) if "%Y" not in fmt or moment.year >= 1000 else fmt
        if text and rng.random() < 0.3:
            i = rng.randrange(len(text))
            text = text[:i] + rng.choice("0123456789 -:") + text[i + 1:]
        cases.append((text, fmt))
    # Directives side by side: which alternative each takes decides the date.
    for fmt in ("%d%m", "%m%d", "%d%m%Y", "%Y%m%d", "%m%d%Y", "%d %m", "%Y%d%m%H"):
        for _ in range(3000):
            cases.append(("".join(rng.choice("0123456789 ") for _ in range(rng.randint(2, 9))), fmt))
    cases += [(None,), (None, "%Y"), ("2024-01-05", None)]
    assert_same(C.qvn_datevalue, datevalue_ref, cases)


def test_timevalue_matches_strptime():
    rng = random.Random(9)
    texts = ["04:30:00", "12:00:00", "00:00:00", "23:59:59", "4:5:6", "04:30", "24:00:00", "12:30:60", " 12:30:00",
             "12:30:00 ", "12 :30:00", "1:2:3x", "", None, "12:30:00\x1c", "12:3 0:00", "١٢:30:00"]
    texts += [random_date_text(rng) for _ in range(30000)]
    texts += [f"{rng.randint(0, 30)}:{rng.randint(0, 70):0{rng.randint(1, 2)}}:{rng.randint(0, 70)}"
              for _ in range(20000)]
    assert_same(C.qvn_timevalue, timevalue_ref, [(t,) for t in texts])


def test_datevalue_and_timevalue_follow_a_replaced_datetime_global(monkeypatch):
    import quorvanecore.tabshaper2 as ts2

    class Shifted(datetime):
        @classmethod
        def strptime(cls, text, fmt):
            return datetime.strptime(text, fmt) + timedelta(days=1, seconds=1)

    monkeypatch.setattr(ts2, "datetime", Shifted)
    assert C.qvn_datevalue("2000-01-01 00:00:00") == 36527
    assert C.qvn_timevalue("00:00:00") == 1.15740740740741e-05


# -------------------------------------------------------------------- statistics

def float_all(values):
    return [float(v) for v in values]


def float_drop(values):
    out = []
    for v in values:
        try:
            out.append(float(v))
        except Exception:  # noqa: BLE001 - dropped as the formula drops it
            pass
    return out


def logical_count(values):
    out = []
    for v in values:
        if v is False:
            out.append(0)
        elif v is True:
            out.append(1)
        else:
            try:
                out.append(float(v))
            except Exception:  # noqa: BLE001 - counts 0
                out.append(0)
    return out


# The averages add their values one after another from 0, as sum() did
# before 3.12 (which compensates the rounding of float sums).
def plain_sum(arr):
    total = 0
    for x in arr:
        total += x
    return total


def mean_ref(conv):
    def ref(*values):
        arr = conv(values)
        return plain_sum(arr) / len(arr)
    return ref


def avedev_ref(*values):
    arr = float_all(values)
    avg = plain_sum(arr) / len(arr)
    num = 0
    for x in arr:
        num += abs(x - avg)
    return num / len(arr)


def stats_ref(fn, conv):
    return lambda *values: fn(conv(values))


SPREAD = [
    ("qvn_stdev", statistics.stdev, float_all), ("qvn_stdev_s", statistics.stdev, float_drop),
    ("qvn_stdeva", statistics.stdev, logical_count), ("qvn_stdevp", statistics.pstdev, float_all),
    ("qvn_stdev_p", statistics.pstdev, logical_count), ("qvn_stdevpa", statistics.pstdev, logical_count),
    ("qvn_var", statistics.variance, float_all), ("qvn_var_s", statistics.variance, float_all),
    ("qvn_vara", statistics.variance, logical_count), ("qvn_varp", statistics.pvariance, float_all),
    ("qvn_var_p", statistics.pvariance, float_all), ("qvn_varpa", statistics.pvariance, logical_count),
]
AVERAGES = [("qvn_average", mean_ref(float_all)), ("qvn_averagea", mean_ref(logical_count)),
            ("qvn_avedev", avedev_ref)]


def random_row(rng):
    """One row's values: mostly numbers of one scale, now and then of
    several, with Booleans, numeric and other texts, None and specials."""
    scale = 10 ** rng.uniform(-12, 12)
    out = []
    for _ in range(rng.choice([0, 1, 2, 2, 3, 3, 4, 5, 8, 12, 30])):
        kind = rng.random()
        if kind < 0.45:
            out.append(round(rng.uniform(-1, 1) * scale, rng.randint(0, 8)))
        elif kind < 0.6:
            out.append(rng.randint(-1000, 1000))
        elif kind < 0.7:
            out.append(rng.choice([True, False]))
        elif kind < 0.78:
            out.append(rng.choice(random_floats(rng, 1)))
        elif kind < 0.84:
            out.append(rng.choice(["2.5", " 4 ", "x", "", "1e3", "nan"]))
        elif kind < 0.88:
            out.append(rng.choice([None, NAN, INF, -INF, 0.0, -0.0]))
        elif kind < 0.94:
            out.append(rng.choice([10**20, -(10**25), 2**62, 1e300, 1e-300, 5e-324, 1.7976931348623157e308]))
        else:
            out.append(rng.uniform(-1, 1) * 10 ** rng.uniform(-300, 300))
    return tuple(out)


@pytest.mark.parametrize("name,fn,conv", SPREAD)
def test_deviation_and_variance_match_the_statistics_module(name, fn, conv):
    rng = random.Random(hash(name) & 0xFFFF)
    cases = [random_row(rng) for _ in range(12000)]
    cases += [(), (1,), (5,), (True, True), (True, False), (True, "x"), (2, "x"), (2, 4, 4, 4, 5, 5, 7, 9),
              (2, "x", None, 4), (0.1, 0.2, 0.3), (1e16, 1, -1e16), (0.0, -0.0), (1, 2**53 + 1)]
    # Same-scale decimals: the common case, worked through the native sums.
    cases += [tuple(round(rng.uniform(-1e4, 1e4), 2) for _ in range(rng.randint(2, 10))) for _ in range(5000)]
    assert_same(getattr(C, name), stats_ref(fn, conv), cases)


@pytest.mark.parametrize("name,ref", AVERAGES)
def test_averages_add_left_to_right(name, ref):
    rng = random.Random(3)
    cases = [random_row(rng) for _ in range(12000)] + [(), (None,), (True, False), (1, "2", 3.5), ("4.5",),
                                                       (0.1,) * 10, (1e16, 1.0, 1.0), (1.0, 1e100, 1.0, -1e100)]
    assert_same(getattr(C, name), ref, cases)


# ------------------------------------------------- other per-row-only formulas

def factorial_ref(v):
    if isinstance(v, float):
        if not math.isfinite(v) or v != math.floor(v):
            raise ValueError("factorial() only accepts integral values")
        v = int(v)
    return math.factorial(v)


def multinomial_ref(*values):
    sums, fact_mult = 0, 1
    for v in values:
        sums += v
        fact_mult *= factorial_ref(v)
    return factorial_ref(sums) / fact_mult


def base_ref(number, radix, min_length=None):
    if min_length is not None:
        raise NotImplementedError("min_length is not supported")
    if radix == 2:
        return bin(int(number)).replace("0b", "")
    if radix == 16:
        return hex(int(number)).replace("0x", "").upper()
    raise NotImplementedError("Only binary and hex (2 and 16) radix is supported")


def t_ref(t):
    try:
        float(t)
    except Exception:  # noqa: BLE001 - any failure keeps the text
        return t
    return ""


def substitute_ref(text, old_text, new_text, instance_num=0):
    s = str(text)
    if instance_num == 0:
        return s.replace(str(old_text), str(new_text))
    pos = -1
    for _ in range(instance_num):
        pos = s.find(old_text, pos + 1)
        if pos == -1:
            break
    if pos == -1:
        return s
    return s[:pos] + str(new_text) + s[pos + len(old_text):]


def float_like_text(rng):
    return "".join(rng.choice("0123456789.eE+-_ infatyINF\t\x1c\x00x٣") for _ in range(rng.randint(0, 8)))


def test_fact_and_multinomial_match_the_math_facility():
    rng = random.Random(11)
    values = list(range(-3, 200)) + [k + 0.0 for k in range(-2, 175)] + [2.5, -0.0, NAN, INF, True, False, 10**30,
                                                                          "5", None, 170.0000001]
    assert_same(C.qvn_fact, lambda v: float(factorial_ref(v)), [(v,) for v in values])
    rows = [tuple(rng.randint(-1, 9) for _ in range(rng.randint(0, 5))) for _ in range(5000)]
    rows += [tuple(rng.choice([0, 1, 2, 3, 7, 12, 20, 25, 2.0, True, -1, 2.5]) for _ in range(rng.randint(0, 4)))
             for _ in range(3000)]
    assert_same(C.qvn_multinomial, multinomial_ref, rows)


def test_base_decimal_median_and_type_match_the_interpreter():
    rng = random.Random(13)
    numbers = [0, 1, -1, 255, -255, 2**63 - 1, -(2**63), 2**64, 3.9, -3.9, 1e19, -1e19, 9.2e18, NAN, INF, True,
               "12", None, -0.0] + [rng.randint(-10**12, 10**12) for _ in range(3000)]
    numbers += [rng.uniform(-1e15, 1e15) for _ in range(2000)]
    radixes = [2, 16, 8, 2.0, 16.0, "2", True, 10]
    assert_same(C.qvn_base, base_ref, [(n, rng.choice(radixes)) for n in numbers] + [(5, 2, 3), (5, 8, None)])
    texts = ["FF", "ff", "0x1F", " 12 ", "12", "", "1_000", "z", "٣", None, "-101", "0b101", "0o17"]
    texts += [float_like_text(rng) for _ in range(3000)]
    bases = [16, 2, 10, 0, 36, 1, 37, -1, 16.0, True, "16", 2**70]
    assert_same(C.qvn_decimal, lambda t, b: int(t, b), [(t, rng.choice(bases)) for t in texts])
    rows = [tuple(rng.choice([1, 2, 2.0, -0.0, 0.0, 3.5, NAN, True, 10**20, "a"]) for _ in range(rng.randint(0, 6)))
            for _ in range(5000)]
    assert_same(C.qvn_median, lambda *v: statistics.median(list(v)), rows)
    assert_same(C.qvn_type, lambda v: type(v).__name__, [(v,) for v in (1, 2.5, "a", None, True, [], rng, C)])


def test_t_matches_float_conversion():
    rng = random.Random(17)
    texts = ["abc", "12", "-3.5", " 1e3 ", "inf", "-Infinity", "nan", "+nan", "", " ", "1_000", "1__0", "_1",
             "1e", ".", "1.", ".5", "e5", "1e+5", "1e5000", "0x10", "١٢", "1\x00", "\x1c7\x1c", "in", "infinit",
             None]
    texts += [float_like_text(rng) for _ in range(30000)]
    assert_same(C.qvn_t, t_ref, [(t,) for t in texts])


def test_substitute_matches_the_text_replacement():
    rng = random.Random(19)
    cases = [("abcabc", "b", "XYZ"), ("abcabc", "b", "XYZ", 2), ("aaaa", "aa", "X", 2), ("aaaa", "aa", "X"),
             ("aaaa", "aa", "X", -1), (None, "o", "0"), ("ab", "", "X"), ("ab", "a", "X", 0.0), ("ab", "a", "X", 1.5)]
    for _ in range(5000):
        text = "".join(rng.choice("ab€") for _ in range(rng.randint(0, 6)))
        old = "".join(rng.choice("ab") for _ in range(rng.randint(0, 2)))
        cases.append((text, old, rng.choice(["", "X", "yy"]), rng.choice([0, 0, 1, 2, 3, -1, False])))
    assert_same(C.qvn_substitute, substitute_ref, cases)


def test_value_column_refuses_separator_characters_around_a_number():
    # float() strips only the six ASCII blanks from an ASCII text.
    col = pd.Series(["\x1c7", " 7\t"], dtype=object)
    with pytest.raises(ValueError, match="could not convert string to float"):
        C.qvn_value_fast("PANDAS", 2, col)
    assert C.qvn_value_fast("PANDAS", 1, col[1:]).tolist() == [7.0]


def percentile_ref(*args):
    percent = float(args[-1])
    if percent < 0 or percent > 1:
        raise ValueError("Wrong % argument " + str(percent))
    return np.percentile([float(v) for v in args[:-1]], percent * 100)


def quartile_ref(*args):
    quart = float(args[-1])
    mapped = {0: 0.0, 1: 0.25, 2: 0.5, 3: 0.75, 4: 1.0}.get(quart)
    if mapped is None or quart != quart:
        raise ValueError("Wrong quart argument, requires 0,1,2,3,4. Got " + str(quart))
    return np.quantile([float(v) for v in args[:-1]], mapped)


def numpy_outcome(fn):
    """numpy's float64 kept apart from a plain float."""
    def run(*args):
        v = fn(*args)
        return (type(v), "nan" if v != v else struct.pack("<d", v))
    return run


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_percentiles_and_quartiles_match_numpy():
    rng = random.Random(23)
    rows = [random_row(rng) for _ in range(6000)]
    rows += [tuple(round(rng.uniform(-100, 100), rng.randint(0, 3)) for _ in range(rng.randint(1, 9)))
             for _ in range(6000)]
    percents = [0, 1, 0.5, 0.25, 0.9, 0.333, 1e-9, 0.999999, -0.1, 50, NAN, "0.3", True]
    cases = [r + (rng.choice(percents + [rng.random()]),) for r in rows] + [(), (0.5,), (1, 0.5)]
    assert_same(numpy_outcome(C.qvn_percentile), numpy_outcome(percentile_ref), cases)
    assert_same(numpy_outcome(C.qvn_percentile_exc), numpy_outcome(percentile_ref), cases[:3000])
    quarts = [0, 1, 2, 3, 4, 2.0, "3", 2.5, 5, -1, NAN, True]
    cases = [r + (rng.choice(quarts),) for r in rows] + [(), (2,)]
    assert_same(numpy_outcome(C.qvn_quartile), numpy_outcome(quartile_ref), cases)


def test_mode_and_harmonic_mean_match_the_statistics_module():
    rng = random.Random(29)
    pool = [1, 2, 2.0, 3, True, False, 0, 0.0, -0.0, "a", "b", None, NAN, 1.5, 10**20, 1e20, [1], (1,)]
    rows = [tuple(rng.choice(pool) for _ in range(rng.randint(0, 8))) for _ in range(8000)]
    rows += [tuple(rng.choice(pool[:6]) for _ in range(rng.randint(60, 70))) for _ in range(50)]
    assert_same(C.qvn_mode, lambda *v: statistics.mode(list(v)), rows)
    assert_same(C.qvn_mode_sngl, lambda *v: statistics.mode(list(v)), rows[:2000])
    hpool = [1, 2, 3, 4.5, 0.1, 0, 0.0, -0.0, -1, 1e300, 1e-300, 5e-324, NAN, INF, True, "2", 2**60, 10**20, 7.25]
    rows = [tuple(rng.choice(hpool) for _ in range(rng.randint(0, 6))) for _ in range(8000)]
    rows += [tuple(rng.uniform(0.001, 1000) for _ in range(rng.randint(2, 10))) for _ in range(4000)]
    assert_same(C.qvn_harmean, lambda *v: statistics.harmonic_mean(list(v)), rows)


@pytest.mark.parametrize("name", ["upper", "lower"])
def test_object_column_case_matches_the_text_methods(name):
    rng = random.Random(31)
    alphabet = "abcXYZ 09-ÄößİıΣσςΩωǅﬁ日𝔘\u0345"
    cells = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12))) for _ in range(20000)]
    cells += ["plain ascii words " * 3, None]
    got = getattr(C, f"qvn_{name}_fast")("PANDAS", len(cells), pd.Series(cells, dtype=object))
    want = [None if c is None else getattr(c, name)() for c in cells]
    assert got.tolist() == want


def test_clean_keeps_the_cased_letters_of_the_unicode_database():
    rng = random.Random(37)

    def ref(t):
        return "".join(ch for ch in t if unicodedata.category(ch) in ("Lu", "Ll"))

    texts = ["Hello, World 42!", "Ärger über", "", "ǅungla ʰ日本 Ⓐ", "\ud800x", "𝔘nicode 𝐀𝐛"]
    texts += ["".join(chr(rng.randrange(0x110000)) for _ in range(rng.randint(0, 12))) for _ in range(20000)]
    texts += ["".join(chr(rng.randrange(0x3000)) for _ in range(rng.randint(0, 12))) for _ in range(20000)]
    assert_same(C.qvn_clean, ref, [(t,) for t in texts])
    with pytest.raises(TypeError, match="^'NoneType' is not iterable$"):
        C.qvn_clean(None)


# ------------------------------------------------------ numpy scalars per row
# A frame of numbers only hands each row's cells over as numpy scalars. The
# formulas read them as the Python numbers they hold (numpy's own item()),
# CEILING and FLOOR as the decimal their own text spells.

def numpy_scalars(rng):
    """Scalars of every number type a frame's row can hold, with the values
    that tell readings apart: float32 texts shorter than their doubles',
    negative zero, NaN, infinities, the ends of each integer range."""
    out = [np.float32(v) for v in (0.1, 2.341, -2.341, 16777217.0, 1e-40, 3.4e38, -0.0, 0.3, 7.0, 1e-05, 123456.79)]
    out += [np.float64(v) for v in (0.1, 2.341, -2.341, -0.0, 0.0, 7.0, 1e16, 9999999999999998.0, 1e-05, 5e-324)]
    out += [np.float32(NAN), np.float64(NAN), np.float32(INF), np.float64(-INF)]
    for t in (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64):
        info = np.iinfo(t)
        out += [t(info.min), t(info.max), t(0), t(1), t(info.max // 3)]
    out += [np.bool_(True), np.bool_(False), np.int64(-7), np.int64(12)]
    out += [np.float32(struct.unpack("<f", struct.pack("<I", rng.getrandbits(32)))[0]) for _ in range(300)]
    out += [np.float32(round(rng.uniform(-1000, 1000), rng.randint(0, 5))) for _ in range(300)]
    out += [np.float64(v) for v in random_floats(rng, 300)]
    out += [np.int64(rng.randint(-10**15, 10**15)) for _ in range(100)]
    return out


def item(v):
    return v.item() if isinstance(v, np.generic) else v


def on_items(fn):
    """The formula on the numbers the scalars hold."""
    return lambda *args: fn(*[item(v) for v in args])


def test_numpy_scalars_cover_every_number_type_of_a_row():
    kinds = {type(v) for v in numpy_scalars(random.Random(1))}
    assert {np.float32, np.float64, np.int8, np.uint64, np.bool_} <= kinds


@pytest.mark.parametrize("name,mode", [("qvn_ceiling", decimal.ROUND_CEILING), ("qvn_floor", decimal.ROUND_FLOOR)])
def test_ceiling_and_floor_of_numpy_scalars_read_their_own_text(name, mode):
    rng = random.Random(41)
    values = numpy_scalars(rng)
    sigs = SIGNIFICANCES + [np.float64(0.01), np.float32(0.1), np.int64(1)]
    cases = [(v, s) for v in values[:70] for s in SIGNIFICANCES] + [(v, rng.choice(sigs)) for v in values]
    # quantize_ref takes str(n) of the scalar itself: "0.1" for float32 0.1.
    assert_same(getattr(C, name), quantize_ref(mode), cases)
    assert getattr(C, name)(np.float32(0.1), 0.01) == 0.1
    assert getattr(C, name)(np.float32(2.341), 0.01) == (2.35 if mode == decimal.ROUND_CEILING else 2.34)


PER_ROW_ON_ITEMS = ["qvn_sumsq", "qvn_sum", "qvn_product", "qvn_nansum", "qvn_median", "qvn_abs", "qvn_int",
                    "qvn_around", "qvn_ceiling2", "qvn_floor2", "qvn_fix", "qvn_sign", "qvn_iseven", "qvn_isodd",
                    "qvn_square", "qvn_negative", "qvn_sqrt", "qvn_isnumber", "qvn_base", "qvn_round",
                    "qvn_trunc", "qvn_power", "qvn_mod", "qvn_fact", "qvn_multinomial"]
SMALL_ONLY = {"qvn_base", "qvn_round", "qvn_trunc", "qvn_power", "qvn_mod", "qvn_fact", "qvn_multinomial"}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("name", PER_ROW_ON_ITEMS)
def test_numpy_scalars_give_what_their_python_numbers_give(name):
    rng = random.Random(hash(name) & 0xFFFF)
    fn = getattr(C, name)
    pool = numpy_scalars(rng)
    if name in SMALL_ONLY:  # factorials, powers and digit counts of huge values take forever
        pool = [v for v in pool if not math.isfinite(float(v)) or (abs(float(v)) <= 200 and float(v).is_integer())]
        pool += [np.float64(2.5), np.float32(-1.5), np.int64(-3)]
    second = {"qvn_base": [2, 16, np.int64(2), 8], "qvn_round": [0, 2, np.int64(1), -1],
              "qvn_trunc": [0, 2, np.int64(-1)], "qvn_power": [2, np.int64(3), np.float64(0.5), np.float32(-1.0)],
              "qvn_mod": [3, np.int64(-4), np.float64(2.5), np.float32(0.0)]}
    if name in second:
        cases = [(v, rng.choice(second[name])) for v in pool for _ in range(2)]
    elif name in ("qvn_sumsq", "qvn_sum", "qvn_product", "qvn_nansum", "qvn_median", "qvn_multinomial"):
        cases = [tuple(rng.choice(pool) for _ in range(rng.randint(0, 4))) for _ in range(3000)]
        cases += [(np.int64(2), 1.5, True, np.bool_(True)), (np.float32(0.1), 2**70), (np.int64(3), np.int64(4))]
        cases = [c for c in cases if name != "qvn_median" or c]
    else:
        cases = [(v,) for v in pool]
    assert_same(fn, on_items(fn), cases)


def sumsq_ref(*values):
    acc = 0
    for v in values:
        acc = acc + item(v) ** 2
    return acc


def test_sumsq_keeps_the_interpreter_arithmetic():
    rng = random.Random(43)
    pool = [0, 1, -1, 3, 2**31, -(2**31) - 1, 3037000499, 3037000500, 2**62, 2**63 - 1, -(2**63), 2**64, 10**30,
            0.0, -0.0, 1.5, 0.1, 1e-200, 1e154, 1.4e154, 1e200, -1e200, NAN, INF, -INF, True, False, np.bool_(True),
            np.int64(-(2**63)), np.uint64(2**64 - 1), np.float32(0.1), np.float64(2.5), np.int8(-128)]
    cases = [(), (3, 4), (1.5,), (1, 2.5, 3), (2**62, 2**62, 1.0), (1e200,), ("a",), (None,), (1, "a"), ([1],)]
    cases += [tuple(rng.choice(pool) for _ in range(rng.randint(1, 5))) for _ in range(8000)]
    cases += [tuple(rng.choice(random_floats(rng, 4) + [rng.randint(-10**9, 10**9)]) for _ in range(3))
              for _ in range(4000)]
    assert_same(C.qvn_sumsq, sumsq_ref, cases)
    assert C.qvn_sumsq(3, 4) == 25 and type(C.qvn_sumsq(3, 4)) is int
    assert C.qvn_sumsq(np.int64(3), np.int64(4)) == 25 and type(C.qvn_sumsq(np.int64(3), np.int64(4))) is int


def permut_ref(x, y):
    a = math.factorial(int(x))
    b = math.factorial(int(x) - int(y))
    return int(a / b)


def test_permut_matches_the_factorial_quotient():
    rng = random.Random(47)
    values = [0, 1, 2, 3, 5, 10, 20, 21, 25, 30, 100, 170, 171, 200, -1, -3, 2.9, 5.9, 2.2, -0.5, True, False,
              "5", "2.5", None, NAN, INF, 10**20, np.int64(10), np.float64(10.7), np.float32(6.5), np.bool_(True),
              np.uint8(200), np.int16(-2), np.uint64(2**64 - 1), np.float64(NAN)]
    # (x! of a huge x takes forever, as the interpreter's own)
    cases = [(x, y) for x in values for y in values if not (type(x) is int and x > 10**6 or type(x) is np.uint64)]
    cases += [(rng.randint(0, 400), rng.randint(0, 60)) for _ in range(3000)]
    cases += [(float(rng.randint(0, 60)) + rng.random(), rng.randint(0, 20)) for _ in range(1000)]
    cases += [(np.int64(rng.randint(0, 60)), np.int64(rng.randint(0, 60))) for _ in range(1000)]
    cases += [(21, 21), (22, 22), (25, 20), (170, 3), (0, 0)]
    assert_same(C.qvn_permut, permut_ref, cases)
    # Huge x (x! itself out of reach): the quotient is math.perm's count,
    # rounded to a float as the true division rounds it.
    big = [(10**6, 3), (2**40, 2), (3037000500, 2), (2**32, 2), (2**62, 1), (2**63 - 1, 0), (np.int64(2**40), 3),
           (np.uint64(2**62), 2), (np.float64(2.0**60), np.float32(1.0))]
    assert_same(C.qvn_permut, lambda x, y: int(float(math.perm(int(x), int(y)))), big)
    # Counts above 2**53 come back as the integer value of their float.
    assert C.qvn_permut(25, 25) == int(float(math.factorial(25))) != math.factorial(25)


@pytest.mark.parametrize("seed", [0, 7, 2024])
def test_rand_and_randbetween_draw_from_the_random_module(seed):
    random.seed(seed)
    want = [random.uniform(0, 1) for _ in range(500)]
    random.seed(seed)
    assert [C.qvn_rand() for _ in range(500)] == want
    bounds = [(1, 6), (6, 1), (1.5, 2.5), (-1e300, 1e300), (0.1, 0.1), (np.float64(1.0), np.float32(6.5)),
              (np.int64(-3), 3), (True, 2), (5e-324, 1e-300), (-INF, 1.0), (0, NAN)]
    random.seed(seed)
    want = [outcome(random.uniform, float(a), float(b)) for a, b in bounds for _ in range(50)]
    random.seed(seed)
    got = [outcome(C.qvn_randbetween, a, b) for a, b in bounds for _ in range(50)]
    assert got == want
    with pytest.raises(TypeError, match="must be real number, not str"):
        C.qvn_randbetween("1", 2)
