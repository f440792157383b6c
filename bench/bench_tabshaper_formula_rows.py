"""Per-row formula step against the paths it replaces, on a 2,000,000-row
frame: DataFrame.apply with axis=1 evaluating the per-row code for each row
(the plain path), and, for formulas with user-defined functions, Series.apply
and Series.map of the same function over the same column. Frames: numbers
only ("numeric": rows of float64, so cells are numpy scalars), numbers and
object text ("plain"), and the same with a datetime64 column and a
string[pyarrow] column beside ("mixed", the realistic case). Outputs are
checked equal first.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_formula_rows.py [rows] [--no-rss] [--no-dask]

Times are one run each, in us/row; "x apply" is apply time / step time,
"/ Series.apply" is step time / Series.apply time (UDF rows). Peak memory is
measured in a fresh process per case: the rise of ru_maxrss over the step
(freed heap given back by malloc_trim and the peak reset through
/proc/self/clear_refs before it, the frame already built), with the same measure for apply and Series.apply.
"""
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np
import pandas as pd

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.tabshaper2 import TabshaperC2

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
ROWS = int(ARGS[0]) if ARGS else 2_000_000

UDF_SOURCE = '''def udf_bulk_discount(revenue):
    """Orders above 500 get 10 % off, rounded to cents."""
    return round(revenue * 0.9, 2) if revenue > 500 else revenue
'''
UDF_TWO = '''def udf_margin(revenue, units):
    return revenue / units if units else 0.0
'''


def frame(kind, rows=ROWS):
    rng = np.random.default_rng(5)
    df = pd.DataFrame({"a": rng.integers(-50, 50, rows), "b": rng.random(rows),
                       "revenue": np.round(rng.random(rows) * 1000, 2), "units": rng.integers(0, 20, rows),
                       "t": np.array(["ab", "cde", "", "fghij"], dtype=object)[rng.integers(0, 4, rows)]})
    if kind == "numeric":
        return df.drop(columns="t")
    if kind == "mixed":
        df["d"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s")
        df["day"] = df["d"].dt.normalize()
        df["s"] = pd.array(np.array(["north", "south", "east", "we"], dtype=object)[rng.integers(0, 4, rows)],
                           dtype="string[pyarrow]")
    return df


# (frame kind, formula, UDF sources); each calls a function without a
# whole-column form (or a UDF), so the step goes row by row.
CASES = [
    ("numeric", "MAX(col[a], col[b])", []),
    ("plain", "MAX(col[a], col[b])", []),
    ("mixed", "MAX(col[a], col[b])", []),
    ("mixed", "MAX(col[a], col[b]) * 2 + 1 if col[a] > 0 else -col[b]", []),
    ("mixed", "CEILING(col[b], 0.25)", []),
    ("numeric", "CEILING(col[a], 0.01) + col[b] * 2", []),  # numpy float64 cells
    ("mixed", "CEILING(col[a], 0.01) + col[b] * 2", []),
    ("mixed", "MAX(LEN(col[s]), 2) + col[b]", []),
    ("mixed", "ISTEXT(col[d])", []),    # a Timestamp per distinct cell: all distinct
    ("mixed", "ISTEXT(col[day])", []),  # dates repeating
    ("mixed", "N(col[d])", []),
    ("numeric", "UDF_BULK_DISCOUNT(col[revenue])", [UDF_SOURCE]),
    ("plain", "UDF_BULK_DISCOUNT(col[revenue])", [UDF_SOURCE]),
    ("mixed", "UDF_BULK_DISCOUNT(col[revenue])", [UDF_SOURCE]),
    ("mixed", "UDF_MARGIN(col[revenue], col[units])", [UDF_TWO]),
]


def udf_table(sources):
    table = {}
    if sources:
        exec(TabshaperC._get_udf_registration_code(sources), {"__udf_dict": table})
    return table


def plain(df, formula, sources):
    has_udf = bool(sources)
    code = compile(TabshaperC._convert_to_pandas_function("PANDAS", -1, formula, False, has_udf), "<formula>",
                   "eval")
    g = udf_table(sources) if has_udf else None
    return df.apply(lambda r: eval(code, {"__builtins__": {}} if g is None else g,
                                   {"TabshaperC2": TabshaperC2, "_qvn_row": r}), axis=1)


def series_apply(df, sources, how):
    """The UDF over its one column by Series.apply / Series.map."""
    table = udf_table(sources)
    fn = next(iter(table.values()))
    if how == "map":
        return df["revenue"].map(fn)
    return df["revenue"].apply(fn)


def step(df, formula, sources):
    params = {StepParam.NEW_COLUMN_NAME: "New", StepParam.FORMULA_EXPRESSION: formula}
    registration = TabshaperC._get_udf_registration_code(sources) if sources else ""
    return TabshaperC._step_run_formula(df, Step(StepType.RUN_FORMULA, params, False), registration)["New"]


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def peak_rise(kind, i, path):
    """Peak RSS (MB) added by one path of case i, in a fresh process."""
    out = subprocess.run([sys.executable, __file__, str(ROWS), "--rss-child", kind, str(i), path],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def rss_child(kind, i, path):
    import gc

    df = frame(kind)
    _, formula, sources = CASES[i]
    gc.collect()
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)  # freed heap back, so the rise is the step's own
    except OSError:
        pass
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak to the current RSS
    except OSError:
        pass
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if path == "step":
        step(df, formula, sources)
    elif path == "apply":
        df["New"] = plain(df, formula, sources)
    else:
        df["New"] = series_apply(df, sources, path)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"before": before / 1024, "after": after / 1024}))


def main():
    print(f"{ROWS} rows, pandas {pd.__version__}")
    # First, while this process is small: a child's ru_maxrss starts at the
    # RSS of the process that spawned it.
    if "--no-rss" not in sys.argv:
        print("Peak RSS added (MB; frame built first, measured in a fresh process per path)")
        for i, (kind, formula, sources) in enumerate(CASES):
            if kind != "mixed":
                continue
            paths = ["step", "apply"] + (["apply_series"] if "units" not in formula and sources else [])
            cells = []
            for path in paths:
                r = peak_rise(kind, i, path)
                cells.append(f"{path} {r['after'] - r['before']:7.0f} (of {r['after']:5.0f})")
            print(f"{kind:7s} {formula:55s} " + "   ".join(cells), flush=True)
        print()
    frames = {k: frame(k) for k in ("numeric", "plain", "mixed")}
    header = f"{'frame':7s} {'formula':55s} {'apply us/row':>12s} {'step us/row':>11s} {'x apply':>7s}"
    print(header + "   Series.apply / map us/row   step / Series.apply")
    for kind, formula, sources in CASES:
        df = frames[kind]
        t_plain, want = timed(lambda: plain(df, formula, sources))
        t_step, got = timed(lambda: step(df.copy(), formula, sources))
        pd.testing.assert_series_equal(got, want, check_names=False)
        assert [type(v) for v in got[:1000]] == [type(v) for v in want[:1000]]
        line = (f"{kind:7s} {formula:55s} {t_plain / ROWS * 1e6:12.3f} {t_step / ROWS * 1e6:11.3f} "
                f"{t_plain / t_step:6.1f}x")
        if sources and "revenue" in formula and "units" not in formula:
            t_sa, by_apply = timed(lambda: series_apply(df, sources, "apply"))
            t_map, by_map = timed(lambda: series_apply(df, sources, "map"))
            # Series.apply hands the function Python floats; apply(axis=1) on
            # a frame of numbers only hands it numpy floats, whose round()
            # differs in the last digit at times
            if kind != "numeric":
                pd.testing.assert_series_equal(got, by_apply, check_names=False)
                pd.testing.assert_series_equal(got, by_map, check_names=False)
            line += (f"   {t_sa / ROWS * 1e6:8.3f} / {t_map / ROWS * 1e6:.3f}   {t_step / t_sa:15.2f}"
                     + (" (numpy cells)" if kind == "numeric" else ""))
        print(line, flush=True)
    if "--no-dask" not in sys.argv:
        dask_cases()


def dask_cases():
    import dask.dataframe as dd

    df = frame("mixed")
    lazy = dd.from_pandas(df, npartitions=8)
    picked = ["MAX(col[a], col[b])", "UDF_BULK_DISCOUNT(col[revenue])"]
    for _, formula, sources in [c for c in CASES if c[0] == "mixed" and c[1] in picked]:
        t_plain, want = timed(lambda: plain(df, formula, sources))
        t_step, got = timed(lambda: step(lazy, formula, sources).compute())
        pd.testing.assert_series_equal(got, want, check_names=False, check_dtype=False)
        print(f"Dask (8 partitions) {formula:45s} pandas apply {t_plain / ROWS * 1e6:.3f} us/row  "
              f"step {t_step / ROWS * 1e6:.3f} us/row  {t_plain / t_step:5.1f}x", flush=True)


if __name__ == "__main__":
    if "--rss-child" in sys.argv:
        k = sys.argv.index("--rss-child")
        rss_child(sys.argv[k + 1], int(sys.argv[k + 2]), sys.argv[k + 3])
    else:
        main()
