"""Per-row-only formulas with native fast paths against pure-Python
references of the computations they stand for (the decimal, statistics and
datetime facilities), on many random and edge-case inputs: same values, same
result types, same errors (type and text)."""
import decimal
import math
import random
import struct
import threading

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
