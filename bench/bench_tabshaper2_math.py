"""Whole-column math forms of tabshaper2 that run a native loop, against the
plain pandas/numpy expressions they replace, on million-row columns. Each pair
is checked for equal output first, then timed (best of 3).

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper2_math.py [rows]

ROUND has no numpy expression with the same output (numpy's round scales by a
power of ten and differs from the interpreter's round on about 4% of values
with 3 decimals), so it is timed against the interpreter's round mapped over
the column, and numpy's time is shown for scale.

CBRT is correctly rounded, where numpy's cbrt is off by up to 3 ulps on some
values (which ones depends on the CPU's vector routines): the two are checked
to agree within 4 ulps, CBRT's roots on a sample against an exact test of the
midpoints around them, and CBRT's cost is shown as a multiple of numpy's.

SQUARE of an int64 column is exact (a square past int64 makes the column
Python's integers): its cost where no square leaves int64, as a multiple of
np.square's (the target is within 3x), and the cost of a column that turned
to Python integers (one value past 2**63).
"""
import math
import sys
import timeit
from fractions import Fraction

import numpy as np
import pandas as pd

from quorvanecore.tabshaper2 import TabshaperC2 as C

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
rng = np.random.default_rng(5)

a = pd.Series(rng.normal(0, 1000, ROWS))
a[rng.random(ROWS) < 0.02] = np.nan
b = pd.Series(rng.integers(-1000, 1000, ROWS))
c = pd.Series(np.round(rng.uniform(-1000, 1000, ROWS), 3))


def widened(*args):
    return [v if hasattr(v, "dtype") else pd.Series(v, dtype="float", index=range(0, ROWS)) for v in args]


texts_plain = [repr(v) if i % 3 else f"{v:.2f}" for i, v in enumerate(rng.normal(0, 1e4, ROWS).tolist())]
texts = pd.Series(np.array(texts_plain, dtype=object))
texts[::97] = None
ascii_mixed = pd.Series(np.array([t if i % 5 else t + "x" for i, t in enumerate(texts_plain)], dtype=object))


def numpy_isnumber(col):
    arr = np.char.array(col)
    for ch in (b",", b".", b"-", b"E", b"e"):
        arr = arr.replace(ch, b"")
    return arr.isdigit()


CASES = [
    ("SUM 2 cols + 2 constants", lambda: C.qvn_sum_fast("PANDAS", ROWS, a, 3, b, 2.5),
     lambda: np.sum(widened(a, 3, b, 2.5), axis=0, dtype="float")),
    ("NANSUM 2 cols + 1 constant", lambda: C.qvn_nansum_fast("PANDAS", ROWS, a, b, 10),
     lambda: np.nansum(widened(a, b, 10), axis=0, dtype="float")),
    ("PRODUCT 2 cols + 1 constant", lambda: C.qvn_product_fast("PANDAS", ROWS, a, 1.5, b),
     lambda: np.prod(widened(a, 1.5, b), axis=0, dtype="float")),
    ("NANPROD 3 cols", lambda: C.qvn_nanprod_fast("PANDAS", ROWS, a, b, c),
     lambda: np.nanprod(widened(a, b, c), axis=0, dtype="float")),
    ("VALUE text column", lambda: C.qvn_value_fast("PANDAS", ROWS, texts),
     lambda: np.array(texts).astype(np.float64)),
    ("ISNUMBER text column", lambda: C.qvn_isnumber_fast("PANDAS", ROWS, ascii_mixed),
     lambda: numpy_isnumber(ascii_mixed)),
    ("ISNUMBER float column", lambda: C.qvn_isnumber_fast("PANDAS", ROWS, a),
     lambda: numpy_isnumber(a)),
    ("ROUND 2 digits (vs round() mapped)", lambda: C.qvn_round_fast("PANDAS", ROWS, c, 2),
     lambda: c.map(lambda v: round(v, 2))),
]


def nearest_root(x, r):
    """Whether r is the double nearest x's real cube root (exact fractions)."""
    if x == 0:
        return r == 0
    ax, ar = Fraction(abs(x)), abs(r)
    below = (Fraction(math.nextafter(ar, 0)) + Fraction(ar)) / 2
    above = (Fraction(ar) + Fraction(math.nextafter(ar, math.inf))) / 2
    return math.copysign(1, r) == math.copysign(1, x) and below ** 3 < ax < above ** 3


def best(fn, repeat=3):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def as_array(v):
    return np.asarray(v)


def main():
    print(f"{ROWS} rows")
    for name, ours, theirs in CASES:
        np.testing.assert_array_equal(as_array(ours()), as_array(theirs()), err_msg=name)
        t_ours, t_theirs = best(ours), best(theirs)
        print(f"{name:40s} native {t_ours * 1e3:8.1f} ms   numpy/pandas {t_theirs * 1e3:8.1f} ms"
              f"   x{t_theirs / t_ours:5.1f}")
    t_np = best(lambda: np.round(c, 2))
    print(f"{'(numpy round, different output)':40s} {t_np * 1e3:8.1f} ms")
    for name, col in (("CBRT float column", a), ("CBRT int64 column", b)):
        ours, theirs = C.qvn_cbrt_fast("PANDAS", ROWS, col), np.cbrt(col)
        np.testing.assert_array_max_ulp(as_array(ours), as_array(theirs), maxulp=4)
        for x, r in zip(as_array(col)[:2000].tolist(), as_array(ours)[:2000].tolist()):
            assert x != x or nearest_root(float(x), r), (name, x, r)
        t_ours = best(lambda: C.qvn_cbrt_fast("PANDAS", ROWS, col))
        t_theirs = best(lambda: np.cbrt(col))
        print(f"{name:40s} native {t_ours * 1e3:8.1f} ms   numpy cbrt   {t_theirs * 1e3:8.1f} ms"
              f"   cost {t_ours / t_theirs:5.2f}x numpy's")

    ints = np.asarray(rng.integers(-3_000_000_000, 3_000_000_000, ROWS))
    for name, col in (("SQUARE int64 array", ints), ("SQUARE int64 Series", pd.Series(ints))):
        np.testing.assert_array_equal(as_array(C.qvn_square_fast("PANDAS", ROWS, col)), np.square(col), err_msg=name)
        t_ours = best(lambda: C.qvn_square_fast("PANDAS", ROWS, col))
        t_theirs = best(lambda: np.square(col))
        print(f"{name:40s} native {t_ours * 1e3:8.1f} ms   np.square    {t_theirs * 1e3:8.1f} ms"
              f"   cost {t_ours / t_theirs:5.2f}x numpy's")
    wide = pd.Series(ints.astype(object))
    wide.iloc[0] = 2 ** 64
    t_ours = best(lambda: C.qvn_square_fast("PANDAS", ROWS, wide), repeat=1)
    t_theirs = best(lambda: np.square(ints))
    print(f"{'SQUARE Python integers (one past 2**63)':40s} exact  {t_ours * 1e3:8.1f} ms   np.square    "
          f"{t_theirs * 1e3:8.1f} ms   cost {t_ours / t_theirs:5.0f}x numpy's")


if __name__ == "__main__":
    main()
