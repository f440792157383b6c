"""How far the whole-column math formulas stray from their per-row forms,
and from themselves on CPUs numpy dispatches to differently.

    PYTHONPATH=build/mine/dev python3 tools/form_ulps.py [--rows N]

Each math formula with both forms runs over N drawn values (float64, and
float32 where the column keeps float32): per row on Python numbers, then
over the whole column, once in a child process per numpy narrowing that
.ci/run tests (none, AVX-512 paths off, the baseline alone). The table gives,
per formula and dtype, the rows where the column form differs from the
per-row form (as a float32 result: the per-row double rounded to float32) and
the largest difference in units in the last place, then the same between
the narrowings' column results. Rows where the per-row form raises (a value
outside the domain, a zero divisor) or gives a non-number are left out.
"""
import argparse
import json
import math
import os
import pickle
import subprocess
import sys
import tempfile

import numpy as np

# name: the arguments, each a kind of drawn values or a constant.
ONE = ["abs", "atan", "cos", "acot", "degrees", "radians", "arcsinh", "sin", "tan", "cbrt", "square",
       "negative", "around", "sign", "ceiling2", "floor2", "fix", "int", "int2"]
FORMULAS = {**{n: ["x"] for n in ONE},
            "tanh": ["mid"], "acos": ["unit"], "asin": ["unit"], "cot": ["x"], "sinh": ["small"],
            "cosh": ["small"], "exp": ["small"], "arccosh": ["ge1"], "arctanh": ["open"],
            "log": ["pos"], "log2": ["pos"], "log10": ["pos"], "ln": ["pos"], "sqrt": ["pos"],
            "sqrtpi": ["pos"], "log_base": ["pos", "pos"], "mod": ["x", "x"], "power": ["pos", "exp"],
            "round": ["x", 2], "trunc": ["x", 2], "quotient": ["x", "x"], "product": ["x", "x"],
            "sum": ["x", "x"], "nansum": ["x", "x"], "nanprod": ["x", "x"], "subtract": ["x", "x"],
            "multiply": ["x", "x"], "divide": ["x", "x"], "add": ["x", "x"], "remainder": ["x", "x"],
            "hypot": ["x", "x"], "heaviside": ["x", "x"], "gcd": ["i", "i"], "lcm": ["i", "i"],
            "iseven": ["i"], "isodd": ["i"]}


def draw(kind, n, rng):
    """Values of one kind: a third near zero, a third over a few decades, a
    third over the whole exponent range the function takes."""
    k = n // 3
    sign = rng.choice([-1.0, 1.0], n)
    if kind == "i":
        return rng.integers(-10**6, 10**6, n)
    if kind == "mid":
        # Half of them dense where numpy's AVX2 tanh strays most (0.2 to 0.6).
        return np.concatenate([sign[:n // 2] * rng.uniform(0.2, 0.6, n // 2), draw("x", n - n // 2, rng)])
    if kind == "exp":
        return np.concatenate([rng.uniform(-5, 5, k), rng.integers(-4, 5, k), rng.uniform(-0.5, 0.5, n - 2 * k)])
    if kind == "unit":
        return np.concatenate([rng.uniform(-1, 1, n - k), sign[:k] * 10 ** rng.uniform(-8, 0, k)])
    if kind == "open":
        return np.clip(draw("unit", n, rng), -0.9999999, 0.9999999)
    if kind == "pos":
        return np.concatenate([rng.uniform(0, 10, k), 10 ** rng.uniform(-8, 3, k),
                               10 ** rng.uniform(-300, 300, n - 2 * k)])
    if kind == "ge1":
        return 1 + np.concatenate([rng.uniform(0, 10, k), 10 ** rng.uniform(-8, 3, k),
                                   10 ** rng.uniform(-8, 300, n - 2 * k)])
    top = 2.8 if kind == "small" else 300
    return np.concatenate([rng.uniform(-4, 4, k), sign[:k] * 10 ** rng.uniform(-8, 3, k),
                           sign[k:n - k] * 10 ** rng.uniform(-8, top, n - 2 * k)])


def columns(rows, seed=119):
    rng = np.random.default_rng(seed)
    out = {}
    for name, kinds in FORMULAS.items():
        out[name] = [draw(k, rows, rng) if isinstance(k, str) else k for k in kinds]
    return out


def method(name, form=""):
    """The per-row form, or with form "_fast" the whole-column one (LOG
    with a base column is listed as log_base)."""
    from quorvanecore.tabshaper2 import TabshaperC2 as C
    return getattr(C, ("qvn_log" if name == "log_base" else f"qvn_{name}") + form)


def column_results(rows):
    """The column forms' results, float64 and float32 columns (child side)."""
    import warnings

    import pandas as pd
    warnings.simplefilter("ignore")
    out = {}
    for name, args in columns(rows).items():
        for dtype in ("float64", "float32"):
            if dtype == "float32" and any(isinstance(a, np.ndarray) and a.dtype.kind == "i" for a in args):
                continue
            cols = [pd.Series(a.astype(dtype) if a.dtype.kind == "f" else a) if isinstance(a, np.ndarray) else a
                    for a in args]
            fast = method(name, "_fast")
            try:
                got = np.asarray(fast("PANDAS", rows, *cols))
            except Exception as e:  # noqa: BLE001 - reported as the result
                got = repr(e)
            out[(name, dtype)] = got
    return out


def row_results(rows):
    import warnings
    warnings.simplefilter("ignore")
    out = {}
    for name, args in columns(rows).items():
        fn = method(name)
        for dtype in ("float64", "float32"):
            if dtype == "float32" and any(isinstance(a, np.ndarray) and a.dtype.kind == "i" for a in args):
                continue
            # The cells a float32 column holds, as the Python floats the row form reads.
            cells = [(a.astype(dtype) if a.dtype.kind == "f" else a).tolist() if isinstance(a, np.ndarray)
                     else [a] * rows for a in args]
            res = []
            for vals in zip(*cells):
                try:
                    r = fn(*vals)
                except Exception:  # noqa: BLE001 - a stated difference, left out
                    r = None
                res.append(r if isinstance(r, (int, float)) else None)
            out[(name, dtype)] = res
    return out


def ulps(a, b, dtype):
    """Units in the last place between two arrays of one float dtype (NaN
    counts as equal to NaN, apart from anything else)."""
    a, b = np.asarray(a, dtype), np.asarray(b, dtype)
    ib = np.dtype("int64" if dtype == "float64" else "int32")
    low = np.iinfo(ib).min
    # The bits as ordered integers: a negative float's magnitude mirrored below zero.
    ia, jb = (np.where(v < 0, low - v, v) for v in (a.view(ib).astype(np.int64), b.view(ib).astype(np.int64)))
    # Exact in integers where the signs agree; apart, far too many to count exactly.
    with np.errstate(over="ignore"):
        d = np.where((ia < 0) == (jb < 0), np.abs(ia - jb).astype(float), np.abs(ia.astype(float) - jb))
    both_nan = np.isnan(a) & np.isnan(b)
    d[both_nan] = 0
    d[np.isnan(a) ^ np.isnan(b)] = np.inf
    return d


def compare(row, col, dtype):
    """(rows compared, rows differing, largest ulps) of the column against the
    per-row results."""
    if isinstance(col, str):
        return col
    keep = [i for i, r in enumerate(row) if r is not None]
    if col.dtype == bool or col.dtype.kind in "iu" and all(isinstance(row[i], (bool, int)) for i in keep):
        diff = sum(1 for i in keep if row[i] != col[i])
        return len(keep), diff, "exact" if diff == 0 else "values"
    want = np.array([float(row[i]) if abs(row[i]) < 1.8e308 else math.copysign(math.inf, row[i]) for i in keep])
    got = col.astype(float)[keep]
    if dtype == "float32":
        want = want.astype(np.float32)
    d = ulps(got, want, dtype)
    return len(keep), int((d > 0).sum()), float(d.max()) if len(d) else 0.0


def narrowed(which):
    try:
        from numpy._core._multiarray_umath import __cpu_dispatch__
    except ImportError:  # numpy 1.x
        from numpy.core._multiarray_umath import __cpu_dispatch__
    return " ".join(n for n in __cpu_dispatch__ if which == "baseline" or "512" in n or n == "X86_V4")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=30000)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        with open(a.child, "wb") as f:
            pickle.dump(column_results(a.rows), f)
        return
    runs = {}
    with tempfile.TemporaryDirectory() as tmp:
        for which in ("this CPU", "no-avx512", "baseline"):
            env = dict(os.environ)
            if which != "this CPU":
                env["NPY_DISABLE_CPU_FEATURES"] = narrowed(which)
            path = os.path.join(tmp, which.replace(" ", "_"))
            subprocess.run([sys.executable, __file__, "--rows", str(a.rows), "--child", path], env=env, check=True)
            with open(path, "rb") as f:
                runs[which] = pickle.load(f)
    rows = row_results(a.rows)
    print(f"{'formula':12} {'dtype':8} {'rows':>6} " + " ".join(f"{w + ' vs row':>24}" for w in runs)
          + "   column across narrowings (rows, max ulps)")
    for key in rows:
        name, dtype = key
        cells = []
        for which, res in runs.items():
            c = compare(rows[key], res[key], dtype)
            cells.append(c)
        base = runs["this CPU"][key]
        across = []
        for which in ("no-avx512", "baseline"):
            other = runs[which][key]
            if isinstance(base, str) or isinstance(other, str) or base.dtype.kind not in "fc":
                same = not isinstance(base, str) and not isinstance(other, str) and np.array_equal(base, other)
                across.append("same" if same else "differs")
            else:
                d = ulps(base, other, "float32" if base.dtype == np.float32 else "float64")
                across.append(f"{int((d > 0).sum())}/{d.max():g}")
        n = next((c[0] for c in cells if isinstance(c, tuple)), 0)
        fmt = lambda c: (f"{c[1]} rows, {c[2]} ulps" if isinstance(c[2], float) else f"{c[1]} rows, {c[2]}") \
            if isinstance(c, tuple) else c[:24]
        print(f"{name:12} {dtype:8} {n:>6} " + " ".join(f"{fmt(c):>24}" for c in cells) + "   " + ", ".join(across))
    print(json.dumps({"numpy": np.__version__, "narrowings": {w: narrowed(w) for w in ("no-avx512", "baseline")}}))


if __name__ == "__main__":
    main()
