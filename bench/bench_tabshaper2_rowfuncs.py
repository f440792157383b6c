"""Per-row-only formulas of tabshaper2 (those without a whole-column form)
against the plain Python expression of the same computation, per call, with
typical arguments. Every pair is checked for equal output (value and type)
first; RAND and RANDBETWEEN only for range and type.

"ours" is one call of the bound per-row form, as the row evaluator makes it;
"plain" is the expression written inline, without a call.

Rows marked "np" take the same numbers as numpy scalars (float64, int64 and
bool, and float32 where named), the cells DataFrame.apply(axis=1) hands over
on a frame of numbers only; "plain" then runs on those same scalars. Their
results are checked against ours on the Python numbers the scalars hold
(what the formula gives for them), floats bit for bit.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper2_rowfuncs.py [--only=NAME,...]

T's plain expression tests the text with a regular expression for what
float() reads, which is cheaper than float()'s error. The percentile and quartile formulas are numpy's own call on a list, and
MODE, MODE_SNGL and HARMEAN the statistics module's, so their plain Python
expression is that same call.
"""
import math
import random
import re
import statistics
import struct
import sys
import timeit
import unicodedata
from datetime import datetime

import numpy as np

from quorvanecore.tabshaper2 import TabshaperC2 as C

ONLY = next((a.split("=", 1)[1].split(",") for a in sys.argv[1:] if a.startswith("--only=")), None)

START_1900 = datetime(1900, 1, 1)
START_2000 = datetime(2000, 1, 1)
PRINTABLE = ("Lu", "Ll")
# The texts float() reads (ASCII, no underscores): T's test without raising.
FLOAT_TEXT = re.compile(r"[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf|infinity|nan)", re.IGNORECASE)


def logical(v):
    return 0 if v is False else 1 if v is True else float(v)


def logical_f(v):
    return 0.0 if v is False else 1.0 if v is True else float(v)


NS = {
    "C": C, "math": math, "perm": math.perm, "ceil": math.ceil, "floor": math.floor, "factorial": math.factorial,
    "random": random.random, "uniform": random.uniform, "median": statistics.median,
    "mode": statistics.mode, "harmonic_mean": statistics.harmonic_mean, "stdev": statistics.stdev,
    "pstdev": statistics.pstdev, "variance": statistics.variance, "pvariance": statistics.pvariance,
    "category": unicodedata.category, "datetime": datetime, "fromisoformat": datetime.fromisoformat,
    "START_1900": START_1900, "START_2000": START_2000, "PRINTABLE": PRINTABLE, "np": np,
    "logical": logical, "logical_f": logical_f, "FLOAT_TEXT": FLOAT_TEXT,
}

# name, arguments (as source), plain expression over the names a, b, c, ...
# (bound to the arguments).
CASES = [
    ("FACT", "7", "float(factorial(a))"),
    ("SUMSQ", "1.5, 2, 3", "a ** 2 + b ** 2 + c ** 2"),
    ("CEILING", "12.3456, 0.01", "ceil(a * 100) / 100"),
    ("FLOOR", "12.3456, 0.01", "floor(a * 100) / 100"),
    ("MULTINOMIAL", "2, 3, 4", "factorial(a + b + c) / (factorial(a) * factorial(b) * factorial(c))"),
    ("BASE", "255, 16", "hex(a)[2:].upper()"),
    ("DECIMAL", "'FF', 16", "int(a, b)"),
    ("RAND", "", "random()"),
    ("RANDBETWEEN", "1.0, 6.0", "a + (b - a) * random()"),
    ("MEDIAN", "3.5, 1.25, 2.0", "sorted((a, b, c))[1]"),
    ("N", "2.5", "i if (i := int(f := float(a))) == f else f"),
    ("RIGHT", "'abcdef', 2", "a[-b:]"),
    ("CLEAN", "'Hello, World 42!'", "''.join([ch for ch in a if category(ch) in PRINTABLE])"),
    ("T", "'abc'", "'' if FLOAT_TEXT.fullmatch(a.strip(' \\t\\n\\r\\f\\v')) else a"),
    ("TEXTJOIN", "'-', True, 'a', '', 'b'", "a.join([v for v in (c, d, e) if v])"),
    ("REPLACE", "'abcdef', 2, 3, 'X'", "a[:b - 1] + d + a[b - 1 + c:]"),
    ("SUBSTITUTE", "'abcabc', 'b', 'XYZ'", "a.replace(b, c)"),
    ("CODE", "'abc'", "ord(a[0])"),
    ("UNICODE", "'€uro'", "ord(a[0])"),
    ("ISTEXT", "'abc'", "isinstance(a, str)"),
    ("ISNONTEXT", "5", "not isinstance(a, str)"),
    ("TYPE", "2.5", "type(a).__name__"),
    ("ISERR", "1", "False"),
    ("ISERROR", "1", "False"),
    ("DATEVALUE", "'2024-03-05'", "(fromisoformat(a) - START_1900).days + 2"),
    ("DATEVALUE time", "'2024-03-05 10:20:30'", "(fromisoformat(a) - START_1900).days + 2"),
    ("DATEVALUE fmt", "'2024-03-05', '%Y-%m-%d'", "(fromisoformat(a) - START_1900).days + 2"),
    ("TIMEVALUE", "'12:30:00'", "(fromisoformat('2000-01-01 ' + a) - START_2000).seconds * 1.15740740740741e-05"),
    ("MAX", "3, 7.5, 5.5", "max(float(a), float(b), float(c))"),
    ("MAXA", "True, 7.5, 5.5", "max(logical_f(a), logical_f(b), logical_f(c))"),
    ("MIN", "3, 7.5, 5.5", "min(float(a), float(b), float(c))"),
    ("MINA", "True, 7.5, 5.5", "min(logical_f(a), logical_f(b), logical_f(c))"),
    ("LARGE", "5, 1, 3, 2", "sorted((a, b, c))[-d]"),
    ("SMALL", "5, 1, 3, 2", "sorted((a, b, c))[d - 1]"),
    ("RANK", "2, 10, 30, 20", "sorted((b, c, d))[-int(a)]"),
    ("RANK_EQ", "2, 10, 30, 20", "sorted((float(b), float(c), float(d)))[-int(a)]"),
    ("PERMUT", "10, 3", "perm(a, b)"),
    ("PERMUTATIONA", "3, 4", "int(a) ** int(b)"),
    ("AVERAGE", "1.5, 2.5, 4.0", "(float(a) + float(b) + float(c)) / 3"),
    ("AVERAGEA", "True, 2.5, 4.0", "(logical(a) + logical(b) + logical(c)) / 3"),
    ("AVEDEV", "1.0, 2.0, 4.5", "(abs(a - (m := (a + b + c) / 3)) + abs(b - m) + abs(c - m)) / 3"),
    ("MODE", "1, 2, 2, 3", "mode([a, b, c, d])"),
    ("MODE_SNGL", "1, 2, 2, 3", "mode([a, b, c, d])"),
    ("HARMEAN", "1.0, 2.0, 4.0", "harmonic_mean([a, b, c])"),
    ("PERCENTILE", "1, 2, 3, 4, 0.5", "np.percentile([float(a), float(b), float(c), float(d)], float(e) * 100)"),
    ("PERCENTILE_INC", "1, 2, 3, 4, 0.5", "np.percentile([float(a), float(b), float(c), float(d)], float(e) * 100)"),
    ("PERCENTILE_EXC", "1, 2, 3, 4, 0.5", "np.percentile([float(a), float(b), float(c), float(d)], float(e) * 100)"),
    ("QUARTILE", "1, 2, 3, 4, 1", "np.quantile([float(a), float(b), float(c), float(d)], 0.25)"),
    ("QUARTILE_INC", "1, 2, 3, 4, 1", "np.quantile([float(a), float(b), float(c), float(d)], 0.25)"),
    ("QUARTILE_EXC", "1, 2, 3, 4, 1", "np.quantile([float(a), float(b), float(c), float(d)], 0.25)"),
    ("STDEV", "1.5, 2.5, 4.0", "stdev([float(a), float(b), float(c)])"),
    ("STDEV_S", "1.5, 2.5, 4.0", "stdev([float(a), float(b), float(c)])"),
    ("STDEVA", "True, 2.5, 4.0", "stdev([logical(a), logical(b), logical(c)])"),
    ("STDEVP", "1.5, 2.5, 4.0", "pstdev([float(a), float(b), float(c)])"),
    ("STDEV_P", "True, 2.5, 4.0", "pstdev([logical(a), logical(b), logical(c)])"),
    ("STDEVPA", "True, 2.5, 4.0", "pstdev([logical(a), logical(b), logical(c)])"),
    ("VAR", "1.5, 2.5, 4.0", "variance([float(a), float(b), float(c)])"),
    ("VAR_S", "1.5, 2.5, 4.0", "variance([float(a), float(b), float(c)])"),
    ("VARA", "True, 2.5, 4.0", "variance([logical(a), logical(b), logical(c)])"),
    ("VARP", "1.5, 2.5, 4.0", "pvariance([float(a), float(b), float(c)])"),
    ("VAR_P", "1.5, 2.5, 4.0", "pvariance([float(a), float(b), float(c)])"),
    ("VARPA", "True, 2.5, 4.0", "pvariance([logical(a), logical(b), logical(c)])"),
]
# Functions of numbers only, also timed on numpy scalars: (name, arguments,
# plain expression over the same scalars). The plain expressions turn a
# numpy scalar into a number the way Python code over a row would.
NUMPY_CASES = [
    ("FACT", "np.int64(7)", "float(factorial(a))"),
    ("SUMSQ", "np.float64(1.5), np.float64(2), np.float64(3)", "a ** 2 + b ** 2 + c ** 2"),
    ("SUMSQ", "np.int64(1), np.int64(2), np.int64(3)", "a ** 2 + b ** 2 + c ** 2"),
    ("CEILING", "np.float64(12.3456), 0.01", "ceil(a * 100) / 100"),
    ("CEILING", "np.float32(12.3456), 0.01", "ceil(a * 100) / 100"),
    ("CEILING", "np.int64(12), 0.01", "ceil(a * 100) / 100"),
    ("FLOOR", "np.float64(12.3456), 0.01", "floor(a * 100) / 100"),
    ("FLOOR", "np.float32(12.3456), 0.01", "floor(a * 100) / 100"),
    ("MULTINOMIAL", "np.int64(2), np.int64(3), np.int64(4)",
     "factorial(a + b + c) / (factorial(a) * factorial(b) * factorial(c))"),
    ("BASE", "np.int64(255), 16", "hex(a)[2:].upper()"),
    ("RANDBETWEEN", "np.float64(1.0), np.float64(6.0)", "a + (b - a) * random()"),
    ("MEDIAN", "np.float64(3.5), np.float64(1.25), np.float64(2.0)", "sorted((a, b, c))[1]"),
    ("N", "np.float64(2.5)", "i if (i := int(f := float(a))) == f else f"),
    ("ISNONTEXT", "np.int64(5)", "not isinstance(a, str)"),
    ("TYPE", "np.float64(2.5)", "type(a).__name__"),
    ("ISERR", "np.int64(1)", "False"),
    ("ISERROR", "np.int64(1)", "False"),
    ("MAX", "np.int64(3), np.float64(7.5), np.float64(5.5)", "max(float(a), float(b), float(c))"),
    ("MAXA", "np.bool_(True), np.float64(7.5), np.float64(5.5)", "max(float(a), float(b), float(c))"),
    ("MIN", "np.int64(3), np.float64(7.5), np.float64(5.5)", "min(float(a), float(b), float(c))"),
    ("MINA", "np.bool_(True), np.float64(7.5), np.float64(5.5)", "min(float(a), float(b), float(c))"),
    ("LARGE", "np.int64(5), np.int64(1), np.int64(3), 2", "sorted((a, b, c))[-d]"),
    ("SMALL", "np.int64(5), np.int64(1), np.int64(3), 2", "sorted((a, b, c))[d - 1]"),
    ("RANK", "2, np.int64(10), np.int64(30), np.int64(20)", "sorted((b, c, d))[-int(a)]"),
    ("RANK_EQ", "2, np.int64(10), np.int64(30), np.int64(20)",
     "sorted((float(b), float(c), float(d)))[-int(a)]"),
    ("PERMUT", "np.int64(10), np.int64(3)", "perm(int(a), int(b))"),
    ("PERMUT", "np.float64(10), np.float64(3)", "perm(int(a), int(b))"),
    ("PERMUTATIONA", "np.int64(3), np.int64(4)", "int(a) ** int(b)"),
    ("AVERAGE", "np.float64(1.5), np.float64(2.5), np.float64(4.0)",
     "(float(a) + float(b) + float(c)) / 3"),
    ("AVERAGEA", "np.bool_(True), np.float64(2.5), np.float64(4.0)",
     "(float(a) + float(b) + float(c)) / 3"),
    ("AVEDEV", "np.float64(1.0), np.float64(2.0), np.float64(4.5)",
     "(abs(a - (m := (a + b + c) / 3)) + abs(b - m) + abs(c - m)) / 3"),
    ("MODE", "np.int64(1), np.int64(2), np.int64(2), np.int64(3)", "mode([a, b, c, d])"),
    ("HARMEAN", "np.float64(1.0), np.float64(2.0), np.float64(4.0)", "harmonic_mean([a, b, c])"),
    ("PERCENTILE", "np.int64(1), np.int64(2), np.int64(3), np.int64(4), 0.5",
     "np.percentile([float(a), float(b), float(c), float(d)], float(e) * 100)"),
    ("QUARTILE", "np.int64(1), np.int64(2), np.int64(3), np.int64(4), 1",
     "np.quantile([float(a), float(b), float(c), float(d)], 0.25)"),
    ("STDEV", "np.float64(1.5), np.float64(2.5), np.float64(4.0)",
     "stdev([float(a), float(b), float(c)])"),
    ("STDEVA", "np.bool_(True), np.float64(2.5), np.float64(4.0)",
     "stdev([float(a), float(b), float(c)])"),
    ("VAR", "np.float64(1.5), np.float64(2.5), np.float64(4.0)",
     "variance([float(a), float(b), float(c)])"),
    ("VARPA", "np.bool_(True), np.float64(2.5), np.float64(4.0)",
     "pvariance([float(a), float(b), float(c)])"),
]
RANDOM = {"RAND", "RANDBETWEEN"}
# Results that are an argument itself or name its type: numpy's there.
OWN_KIND = {"TYPE", "LARGE", "SMALL", "RANK", "MODE", "HARMEAN"}
# The arithmetic of these runs inside the library they call, so the plain
# expression is that call; the row says so.
SAME_CALL = {"MODE", "MODE_SNGL", "HARMEAN", "PERCENTILE", "PERCENTILE_INC", "PERCENTILE_EXC", "QUARTILE",
             "QUARTILE_INC", "QUARTILE_EXC", "STDEV", "STDEV_S", "STDEVA", "STDEVP", "STDEV_P", "STDEVPA", "VAR",
             "VAR_S", "VARA", "VARP", "VAR_P", "VARPA"}


def ns_per_call(stmt, ns, number=20000, repeat=7):
    t = timeit.Timer(stmt, globals=ns)
    return min(t.repeat(repeat=repeat, number=number)) / number * 1e9


def check(name, ours, plain):
    if name in RANDOM:
        assert type(ours) is float and type(plain) is float, name
        return
    same = type(ours) is type(plain) and (ours == plain or (ours != ours and plain != plain))
    assert same, f"{name}: ours {ours!r} plain {plain!r}"


def bits(v):
    return ("nan" if v != v else struct.pack("<d", v)) if isinstance(v, float) else v


def check_numpy(name, fn, values, ours, plain):
    """Ours on the scalars against ours on the numbers they hold (float32 as
    its own text reads for CEILING and FLOOR), and the plain expression's
    value; RAND's draws from one seed."""
    if name in RANDOM:
        random.seed(1)
        first = fn(*values)
        random.seed(1)
        again = fn(*[v.item() if isinstance(v, np.generic) else v for v in values])
        assert type(first) is float and bits(first) == bits(again), name
        return
    if name in OWN_KIND:
        check(name, ours, plain)
        return
    held = [float(str(v)) if isinstance(v, np.float32) and name in ("CEILING", "FLOOR")
            else v.item() if isinstance(v, np.generic) else v for v in values]
    want = fn(*held)
    assert type(ours) is type(want) and bits(ours) == bits(want), f"{name}: numpy {ours!r} numbers {want!r}"
    assert ours == plain or (ours != ours and plain != plain), f"{name}: ours {ours!r} plain {plain!r}"


def main():
    print(f"{'function':16s} {'ours ns':>9s} {'plain ns':>9s} {'ratio':>7s}")
    outside = []
    for name, args, plain in CASES + [(n + " np", a, p) for n, a, p in NUMPY_CASES]:
        if ONLY and name.split()[0] not in ONLY:
            continue
        method = "qvn_" + name.split()[0].lower()
        values = eval(f"({args},)", NS) if args else ()
        ns = dict(NS)
        ns["fn"] = getattr(C, method)
        for letter, v in zip("abcde", values):
            ns[letter] = v
        call_args = ", ".join("abcde"[: len(values)])
        ours_stmt = f"fn({call_args})"
        if name.endswith(" np"):
            check_numpy(name.split()[0], ns["fn"], values, eval(ours_stmt, ns), eval(plain, ns))
            name = f"{name.split()[0]} {'np.float32' if 'float32' in args else 'np'}"
        else:
            check(name, eval(ours_stmt, ns), eval(plain, ns))
        t_ours = ns_per_call(ours_stmt, ns)
        t_plain = ns_per_call(plain, ns)
        ratio = t_ours / t_plain
        note = " (same library call)" if name in SAME_CALL else ""
        print(f"{name:16s} {t_ours:9.0f} {t_plain:9.0f} {ratio:6.1f}x{note}")
        if ratio > 3 and name not in SAME_CALL:
            outside.append(name)
    print("outside 3x:", ", ".join(outside) if outside else "none")


if __name__ == "__main__":
    main()
