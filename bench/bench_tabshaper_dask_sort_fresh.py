"""What a Dask sort whose cut is a task of each compute costs, against
Dask's own sort_values, on the local threaded scheduler:

- chain: SORT x -> formula -> SORT on it, 1,000,000 rows on 8 partitions,
  the formula keeping the key's order ("col[x] * 2") or unrelated to it
  ("col[y] + 1"); computed whole, by `head(5, npartitions=-1)` and
  partition by partition (`to_delayed`), the median of 3 each, against
  `sort_values` -> `assign` -> `sort_values`. Rows are checked first (ours
  against pandas' stable sorts, Dask's own as the same rows);
- pairs: the first compute of k pairs of a formula and a sort on it (12
  rows on 3 partitions), k = 8, 16, 24, 32, 40, and 32 pairs against 8;
- memory: eight frames of 4,000,000 rows (64 MB each) made from pandas,
  sorted, taken by `head`, dropped and collected, each in a fresh process:
  the process's resident size after each, ours against `sort_values`.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_sort_fresh.py [chain|pairs|memory ...]
"""
import gc
import os
import statistics
import subprocess
import sys
import time

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()}, False)


def sort_step(name, ascending=True):
    return step("SORT", COLUMN_LIST=[name], ASCENDING_LIST=[ascending])


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def median(fn, repeat=3):
    return statistics.median(timed(fn)[0] for _ in range(repeat))


def chain():
    ts = TabshaperC()
    rows, parts = 1_000_000, 8
    rng = np.random.default_rng(7)
    pdf = pd.DataFrame({"x": rng.permutation(rows).astype("float64"), "y": rng.normal(size=rows)})
    print(f"chain: {rows} rows, {parts} partitions")
    for text, own_key in (("col[x] * 2", lambda f: f["x"] * 2), ("col[y] + 1", lambda f: f["y"] + 1)):
        ours = ts.run_step(dd.from_pandas(pdf, npartitions=parts), sort_step("x"))
        ours = ts.run_step(ours, step("RUN_FORMULA", NEW_COLUMN_NAME="k", FORMULA_EXPRESSION=text))
        ours = ts.run_step(ours, sort_step("k"))
        own = dd.from_pandas(pdf, npartitions=parts).sort_values("x")
        own = own.assign(k=own_key(own)).sort_values("k")
        want = pdf.sort_values("x", kind="stable")
        want = want.assign(k=own_key(want)).sort_values("k", kind="stable")
        pd.testing.assert_frame_equal(ours.compute(), want)
        got = own.compute()
        assert got["k"].tolist() == want["k"].tolist() and sorted(got.index) == sorted(want.index)
        ways = {"compute": lambda f: f.compute(), "head": lambda f: f.head(5, npartitions=-1),
                "partitions": lambda f: dask.compute(*f.to_delayed())}
        line = []
        for way, fn in ways.items():
            a, b = median(lambda: fn(ours)), median(lambda: fn(own))
            line.append(f"{way} ours {a:.2f} own {b:.2f} ratio {a / b:.2f}")
        print(f"  formula {text!r}: " + "  ".join(line))


def pairs():
    ts = TabshaperC()
    source = pd.DataFrame({"x": np.random.default_rng(5).permutation(np.linspace(-5.0, 5.0, 12))})
    firsts = {}
    for k in (8, 16, 24, 32, 40):
        frame = dd.from_pandas(source, npartitions=3)
        for i in range(k):
            frame = ts.run_step(frame, step("RUN_FORMULA", NEW_COLUMN_NAME=f"a{i}",
                                            FORMULA_EXPRESSION="ABS(col[x]) + 1"))
            frame = ts.run_step(frame, sort_step(f"a{i}", i % 2 == 0))
        firsts[k], _ = timed(frame.compute)
    print("pairs: first compute of k formula/sort pairs, 12 rows on 3 partitions: " +
          " ".join(f"k={k} {s:.2f} s" for k, s in firsts.items()) + f"; 32/8 {firsts[32] / firsts[8]:.2f}")


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2 ** 20


def memory_loop(kind):
    ts = TabshaperC()
    sizes = [resident_mb()]
    for i in range(8):
        pdf = pd.DataFrame({"x": np.random.default_rng(i).normal(size=4_000_000), "n": np.arange(4_000_000)})
        ddf = dd.from_pandas(pdf, npartitions=8)
        out = ts.run_step(ddf, sort_step("x")) if kind == "ours" else ddf.sort_values("x")
        out.head()
        del pdf, ddf, out
        gc.collect()
        sizes.append(resident_mb())
    print(" ".join(f"{s:.0f}" for s in sizes))


def memory():
    found = {}
    for kind in ("ours", "own"):
        line = subprocess.run([sys.executable, __file__, "memory-loop", kind], capture_output=True, text=True,
                              check=True).stdout.split()
        found[kind] = [float(s) for s in line]
        print(f"memory, {kind}: resident MB before and after each of 8 frames: {' '.join(line)}")
    print(f"  after 8 frames ours/own {found['ours'][-1] / found['own'][-1]:.2f}")


if __name__ == "__main__":
    with dask.config.set({"dataframe.convert-string": False}):
        if sys.argv[1:2] == ["memory-loop"]:
            memory_loop(sys.argv[2])
        else:
            for part in sys.argv[1:] or ["chain", "pairs", "memory"]:
                {"chain": chain, "pairs": pairs, "memory": memory}[part]()
