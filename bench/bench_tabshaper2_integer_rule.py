"""The integer rule's common case (no result near 64 bits) against numpy's or
pandas' own operation, for every member of the rule, on million-row int64,
int32 and Int64 (1% missing) columns. Each pair is checked for equal output
first (same values, same missing rows, same type where both give a column),
then timed (best of 7); the cost is ours as a multiple of theirs (the target
is within 2x).

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper2_integer_rule.py [rows]

The values are small enough for numpy's own results to be exact in the
column's type (int32: within +-1000, so a cube fits; int64 and Int64:
within +-2,000,000; POWER to 4 and 5 within +-70), so the two outputs can
be compared. INT and INT2 give a
plain array, where a row is missing one of Python's integers and None:
compared with `np.trunc` of the column, and for Int64 with pandas' own object
array (`to_numpy(dtype=object, na_value=None)`).

A float column keeps numpy's own path: SQUARE, ABS and ROUND of float64 are
shown against numpy for scale.
"""
import sys
import timeit

import numpy as np
import pandas as pd

from quorvanecore.tabshaper2 import TabshaperC2 as C

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEAT = 7
rng = np.random.default_rng(131)


def columns():
    int64 = pd.Series(rng.integers(-2_000_000, 2_000_001, ROWS), dtype="int64")
    int32 = pd.Series(rng.integers(-1000, 1001, ROWS), dtype="int32")
    nullable = pd.Series(rng.integers(-2_000_000, 2_000_001, ROWS), dtype="Int64")
    nullable[rng.random(ROWS) < 0.01] = pd.NA
    return {"int64": int64, "int32": int32, "Int64 1% missing": nullable}


# A second column for MOD of two columns: 1 to 97, of the column's own type.
DIVISORS = {}
# For POWER to 4 and 5: the column's values within +-70 (70 ** 5 fits int32),
# its missing rows kept.
SMALL = {}


def plain_truncated(col):
    if isinstance(col.dtype, np.dtype):
        return np.trunc(col.to_numpy())
    return col.to_numpy(dtype=object, na_value=None)


# name, our call, numpy's or pandas' own operation
MEMBERS = [
    ("SQUARE", lambda c: C.qvn_square_fast("PANDAS", ROWS, c), lambda c: c * c),
    ("ABS", lambda c: C.qvn_abs_fast("PANDAS", ROWS, c), np.abs),
    ("NEGATIVE", lambda c: C.qvn_negative_fast("PANDAS", ROWS, c), lambda c: -c),
    ("SIGN", lambda c: C.qvn_sign_fast("PANDAS", ROWS, c), np.sign),
    ("POWER 3", lambda c: C.qvn_power_fast("PANDAS", ROWS, c, 3), lambda c: c ** 3),
    ("POWER 4", lambda c: C.qvn_power_fast("PANDAS", ROWS, SMALL[c.name], 4), lambda c: SMALL[c.name] ** 4),
    ("POWER 5", lambda c: C.qvn_power_fast("PANDAS", ROWS, SMALL[c.name], 5), lambda c: SMALL[c.name] ** 5),
    ("MOD 7", lambda c: C.qvn_mod_fast("PANDAS", ROWS, c, 7), lambda c: c % 7),
    ("MOD col", lambda c: C.qvn_mod_fast("PANDAS", ROWS, c, DIVISORS[c.name]), lambda c: c % DIVISORS[c.name]),
    ("QUOTIENT 7", lambda c: C.qvn_quotient_fast("PANDAS", ROWS, c, 7), lambda c: c // 7),
    ("QUOTIENT -7", lambda c: C.qvn_quotient_fast("PANDAS", ROWS, c, -7), lambda c: c // -7),
    ("MOD -7", lambda c: C.qvn_mod_fast("PANDAS", ROWS, c, -7), lambda c: c % -7),
    ("GCD 12", lambda c: C.qvn_gcd_fast("PANDAS", ROWS, c, 12), lambda c: np.gcd(c, np.int64(12))),
    ("LCM 12", lambda c: C.qvn_lcm_fast("PANDAS", ROWS, c, 12), lambda c: np.lcm(c, np.int64(12))),
    ("ROUND -2", lambda c: C.qvn_round_fast("PANDAS", ROWS, c, -2), lambda c: np.round(c, -2)),
    ("ROUND 2", lambda c: C.qvn_round_fast("PANDAS", ROWS, c, 2), lambda c: np.round(c, 2)),
    ("AROUND", lambda c: C.qvn_around_fast("PANDAS", ROWS, c), np.around),
    ("FLOOR2", lambda c: C.qvn_floor2_fast("PANDAS", ROWS, c), np.floor),
    ("CEILING2", lambda c: C.qvn_ceiling2_fast("PANDAS", ROWS, c), np.ceil),
    ("FIX", lambda c: C.qvn_fix_fast("PANDAS", ROWS, c), np.fix),
    ("INT", lambda c: C.qvn_int_fast("PANDAS", ROWS, c), plain_truncated),
    ("INT2", lambda c: C.qvn_int2_fast("PANDAS", ROWS, c), plain_truncated),
]

FLOATS = [
    ("SQUARE", lambda c: C.qvn_square_fast("PANDAS", ROWS, c), np.square),
    ("ABS", lambda c: C.qvn_abs_fast("PANDAS", ROWS, c), np.abs),
    ("FLOOR2", lambda c: C.qvn_floor2_fast("PANDAS", ROWS, c), np.floor),
    ("MOD 7", lambda c: C.qvn_mod_fast("PANDAS", ROWS, c, 7), lambda c: np.mod(c, 7)),
]


def rows(v):
    """Values as Python objects, missing as None."""
    arr = np.asarray(v, dtype=object)
    return [None if x is None or x is pd.NA else x for x in arr.tolist()]


def check(name, kind, ours, theirs):
    where = f"{name} of {kind}"
    if isinstance(ours, pd.Series) and isinstance(theirs, pd.Series):
        assert str(ours.dtype) == str(theirs.dtype), (where, ours.dtype, theirs.dtype)
        assert ours.index.equals(theirs.index), where
    else:
        assert isinstance(ours, np.ndarray) and type(ours) is type(theirs), (where, type(ours), type(theirs))
        assert ours.dtype == theirs.dtype, (where, ours.dtype, theirs.dtype)
    assert rows(ours) == rows(theirs), where


def best(fn):
    return min(timeit.repeat(fn, number=1, repeat=REPEAT))


def main():
    print(f"{ROWS} rows, best of {REPEAT}; cost = ours / theirs")
    worst = 0.0
    for kind, col in columns().items():
        print(f"-- {kind}")
        col.name = kind
        DIVISORS[kind] = pd.Series(rng.integers(1, 98, ROWS), dtype=col.dtype, name="d")
        SMALL[kind] = (col % 141 - 70).astype(col.dtype)
        for name, ours, theirs in MEMBERS:
            check(name, kind, ours(col), theirs(col))
            t_ours, t_theirs = best(lambda: ours(col)), best(lambda: theirs(col))
            worst = max(worst, t_ours / t_theirs)
            print(f"{name:12s} ours {t_ours * 1e3:8.2f} ms   theirs {t_theirs * 1e3:8.2f} ms"
                  f"   cost {t_ours / t_theirs:5.2f}x")
    col = pd.Series(rng.normal(0, 1000, ROWS))
    print("-- float64 (numpy's own path)")
    for name, ours, theirs in FLOATS:
        np.testing.assert_array_equal(np.asarray(ours(col)), np.asarray(theirs(col)), err_msg=name)
        t_ours, t_theirs = best(lambda: ours(col)), best(lambda: theirs(col))
        print(f"{name:12s} ours {t_ours * 1e3:8.2f} ms   theirs {t_theirs * 1e3:8.2f} ms"
              f"   cost {t_ours / t_theirs:5.2f}x")
    print(f"worst integer cost: {worst:.2f}x")


if __name__ == "__main__":
    main()
