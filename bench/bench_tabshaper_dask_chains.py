"""What long Dask worksheets of sorts and filters cost, step by step and
computed, against the same chains written in Dask's own calls.

- pairs: k pairs of a formula `a<i>` (read at the step: "ABS(col[x]) + 1";
  typed by its columns: "col[x] + 1") and a SORT on it; Dask's own chain is
  `assign` + `sort_values`.
- triples: formula `b<i>` = "ABS(col[x]) + i", a filter on it and its
  "Decimal" retype; Dask's own chain is `assign`, a mask and `astype`.

Each step of ours is timed once as it is added; the finished chains are
then computed whole once (the first compute reads what the sorts keep, for
both), then whole, by `head(3, npartitions=-1)`, partition by partition
(`to_delayed`, as a save written a partition at a time) and written to CSV
files, each the median of QV_BENCH_REPEAT runs (3), ours and Dask's own.
Rows are checked first: ours against pandas' stable sort, Dask's own as the
same rows (its order of tied keys is its own).

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_chains.py [rows] [partitions] [k...]

The rows are out of order (Dask's own sort moves no rows of a frame already
in order). Defaults: 12 rows on 3 partitions, pairs for k = 4, 9 and 16 and 16
triples. A chain whose step takes longer than QV_BENCH_BUDGET seconds (60)
is stopped there and its computes are left out.
"""
import os
import statistics
import sys
import tempfile
import time

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 12
PARTS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
PAIRS = [int(a) for a in sys.argv[3:]] or [4, 9, 16]
TRIPLES = 16
BUDGET = float(os.environ.get("QV_BENCH_BUDGET", "60"))
REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "3"))


def step(kind, **params):
    return Step(getattr(StepType, kind), {StepParam[k]: v for k, v in params.items()}, False)


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def pair_steps(i, text):
    return [step("RUN_FORMULA", NEW_COLUMN_NAME=f"a{i}", FORMULA_EXPRESSION=text),
            step("SORT", COLUMN_LIST=[f"a{i}"])]


def pair_own(frame, i, read):
    return frame.assign(**{f"a{i}": frame["x"].abs() + 1 if read else frame["x"] + 1}).sort_values(f"a{i}")


def triple_steps(i):
    return [step("RUN_FORMULA", NEW_COLUMN_NAME=f"b{i}", FORMULA_EXPRESSION=f"ABS(col[x]) + {i}"),
            step("RUN_FILTER", FILTER_EXPRESSION=f"col[b{i}] > {i}"),
            step("CHANGE_COLUMN_TYPE", COLUMN_NAME=f"b{i}", COLUMN_TYPE="Decimal")]


def triple_own(frame, i):
    frame = frame.assign(**{f"b{i}": frame["x"].abs() + i})
    frame = frame[frame[f"b{i}"] > i]
    return frame.assign(**{f"b{i}": frame[f"b{i}"].astype("float64")})


def pandas_step(ts, pdf, the_step):
    """The step on pandas; a sort as pandas' stable sort (the engine's own
    sort of pandas frames leaves ties in quicksort's order)."""
    if the_step.step_type == StepType.SORT:
        return pdf.sort_values(the_step.step_params[StepParam.COLUMN_LIST], kind="stable", na_position="last")
    return ts.run_step(pdf.copy(), the_step)


def run_chain(ts, ddf, pdf, groups):
    """The chain's steps, each timed, in groups (a pair, a triple); None
    when a step ran past the budget."""
    times = []
    for steps in groups:
        spent = 0.0
        for the_step in steps:
            took, ddf = timed(lambda: ts.run_step(ddf, the_step))
            pdf = pandas_step(ts, pdf, the_step)
            spent += took
            if took > BUDGET:
                times.append(spent)
                return None, pdf, times
        times.append(spent)
    return ddf, pdf, times


def computes(frame):
    """Seconds of the first compute (which reads what the sorts keep), then
    the median of REPEAT runs of a whole compute, a head, the partitions one
    by one and a CSV write."""
    out = {}
    out["first"], whole = timed(frame.compute)
    ways = {"compute": frame.compute,
            "head": lambda: frame.head(3, npartitions=-1),
            "parts": lambda: dask.compute(*frame.to_delayed())}
    with tempfile.TemporaryDirectory() as folder:
        ways["csv"] = lambda: frame.to_csv(os.path.join(folder, "p-*.csv"))
        for kind, way in ways.items():
            out[kind] = statistics.median(timed(way)[0] for _ in range(REPEAT))
    return out, whole


def same_rows(got, want, ordered):
    if ordered:
        pd.testing.assert_frame_equal(got, want, check_dtype=False)
    else:
        pd.testing.assert_frame_equal(got.sort_index(kind="stable").sort_values(list(got.columns), kind="stable"),
                                      want.sort_index(kind="stable").sort_values(list(want.columns), kind="stable"),
                                      check_dtype=False)


def report(name, times, group, ours, theirs):
    quarter = 4 if len(times) >= 8 else max(1, len(times) // 4)
    first, last = statistics.mean(times[:quarter]), statistics.mean(times[-quarter:])
    print(f"{name}: each {group} in s: " + " ".join(f"{t:.3f}" for t in times))
    print(f"  first {quarter} {first:.3f} s each, last {quarter} {last:.3f} s each, last/first {last / first:.2f}")
    if ours is None:
        print(f"  stopped: a step took over {BUDGET:.0f} s; no computes")
        return
    print("  " + "  ".join(f"{kind} ours {ours[kind]:.3f} own {theirs[kind]:.3f} ratio {ours[kind] / theirs[kind]:.2f}"
                           for kind in ours))
    print(f"  last {quarter} {group}s / compute of the chain: {last / ours['compute']:.2f}")


def main():
    ts = TabshaperC()
    # Rows out of order: Dask's own sort of rows already in order moves none.
    source = pd.DataFrame({"x": np.random.default_rng(5).permutation(np.linspace(-5.0, 5.0, ROWS))})
    print(f"{ROWS} rows, {PARTS} partitions")
    # Imports and first uses, outside the figures.
    warm, _, _ = run_chain(ts, dd.from_pandas(source, npartitions=PARTS), source.copy(),
                           [pair_steps(0, "ABS(col[x]) + 1"), triple_steps(0)])
    computes(warm)
    for k in PAIRS:
        for read, text in ((True, "ABS(col[x]) + 1"), (False, "col[x] + 1")):
            ddf, pdf, times = run_chain(ts, dd.from_pandas(source, npartitions=PARTS), source.copy(),
                                        [pair_steps(i, text) for i in range(k)])
            ours = theirs = None
            if ddf is not None:
                own = dd.from_pandas(source, npartitions=PARTS)
                for i in range(k):
                    own = pair_own(own, i, read)
                ours, got = computes(ddf)
                theirs, own_got = computes(own)
                same_rows(got, pdf, True)
                same_rows(own_got, pdf, False)
            report(f"{k} pairs of {text!r} and a sort", times, "pair", ours, theirs)
    ddf, pdf, times = run_chain(ts, dd.from_pandas(source, npartitions=PARTS), source.copy(),
                                [triple_steps(i) for i in range(TRIPLES)])
    ours = theirs = None
    if ddf is not None:
        own = dd.from_pandas(source, npartitions=PARTS)
        for i in range(TRIPLES):
            own = triple_own(own, i)
        ours, got = computes(ddf)
        theirs, own_got = computes(own)
        same_rows(got, pdf, True)
        same_rows(own_got, pdf, True)
    report(f"{TRIPLES} triples of a formula, a filter on it and a Decimal retype", times, "triple", ours, theirs)


if __name__ == "__main__":
    with dask.config.set({"dataframe.convert-string": False}):
        main()
