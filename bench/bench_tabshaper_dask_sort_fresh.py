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
  the process's resident size after each, ours against `sort_values`;
- scale: a frame of 400,000 rows (a decimal key and whole numbers) at 64,
  500 and 1,000 partitions, ours against `sort_values`, each way in a
  fresh process: the tasks of the optimized graph, the peak resident
  memory and the seconds of a compute of the whole frame and of every
  partition at once (`to_delayed`); ours again with the whole numbers in
  a column named `_partitions` (the column Dask's shuffle reads);
- whole: the same frame at 2 to 64 partitions, each in a fresh process:
  the seconds of the step (or `sort_values`) and a whole `compute()`.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_sort_fresh.py \
        [chain|pairs|memory|scale|whole ...] [--parts 64,500,1000] [--rows 400000]
"""
import argparse
import gc
import json
import os
import resource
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


SCALE_CHILD = "scale-child"


def scale_child(kind, parts, way, rows, name="id"):
    """One sort computed one way in this (fresh) process: its tasks, the
    peak resident memory and the seconds of the compute, as JSON. `name`:
    the second column's (`_partitions`, the name Dask's shuffle reads)."""
    pdf = pd.DataFrame({"x": np.random.default_rng(89).random(rows), name: np.arange(rows)})
    frame = dd.from_pandas(pdf, npartitions=parts)
    start = time.perf_counter()
    frame = TabshaperC().run_step(frame, sort_step("x")) if kind == "ours" else frame.sort_values("x")
    made = time.perf_counter()
    got = frame.compute() if way == "whole" else pd.concat(dask.compute(*frame.to_delayed()))
    done = time.perf_counter()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    assert len(got) == rows and got["x"].is_monotonic_increasing
    tasks = len(frame.optimize().__dask_graph__()) if way == "partitions" else None
    print(json.dumps({"tasks": tasks, "peak_mb": peak, "step_s": made - start, "compute_s": done - made}))


def in_fresh_process(kind, parts, way, rows, name="id"):
    out = subprocess.run([sys.executable, __file__, SCALE_CHILD, kind, str(parts), way, str(rows), name],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def scale(parts_list, rows):
    print(f"scale: {rows} rows, a decimal key; each way in a fresh process (tasks of the optimized graph, "
          f"peak resident MB, seconds); ours on the plain frame and on one whose second column is named "
          f"`_partitions`, Dask's own on the plain frame")
    for parts in parts_list:
        found = {(kind, way): in_fresh_process(kind, parts, way, rows, name)
                 for way in ("whole", "partitions") for kind, name in (("ours", "id"), ("own", "id"))}
        found.update({("_partitions", way): in_fresh_process("ours", parts, way, rows, "_partitions")
                      for way in ("whole", "partitions")})
        own_tasks = found[("own", "partitions")]["tasks"]
        for kind in ("ours", "_partitions"):
            tasks = found[(kind, "partitions")]["tasks"]
            line = [f"  {parts} partitions, {'plain' if kind == 'ours' else '`_partitions`'}: tasks ours {tasks} "
                    f"own {own_tasks} ratio {tasks / own_tasks:.2f}"]
            for way in ("whole", "partitions"):
                ours, own = found[(kind, way)], found[("own", way)]
                line.append(f"{way}: peak MB ours {ours['peak_mb']:.0f} own {own['peak_mb']:.0f} ratio "
                            f"{ours['peak_mb'] / own['peak_mb']:.2f}, s ours {ours['compute_s']:.2f} "
                            f"own {own['compute_s']:.2f}")
            print("; ".join(line))


def whole(parts_list, rows):
    print(f"whole: {rows} rows, a decimal key, the step and a whole compute(), each in a fresh process")
    for parts in parts_list:
        ours, own = (in_fresh_process(kind, parts, "whole", rows) for kind in ("ours", "own"))
        a, b = ours["step_s"] + ours["compute_s"], own["step_s"] + own["compute_s"]
        print(f"  {parts} partitions: ours {a:.3f} s own {b:.3f} s ratio {a / b:.2f}")


if __name__ == "__main__":
    with dask.config.set({"dataframe.convert-string": False}):
        if sys.argv[1:2] == ["memory-loop"]:
            memory_loop(sys.argv[2])
        elif sys.argv[1:2] == [SCALE_CHILD]:
            scale_child(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6])
        else:
            parser = argparse.ArgumentParser()
            parser.add_argument("parts", nargs="*", help="chain, pairs, memory, scale, whole (all by default)")
            parser.add_argument("--parts", dest="partitions", help="partition counts of scale and whole")
            parser.add_argument("--rows", type=int, default=400_000, help="rows of scale and whole")
            args = parser.parse_args()
            unknown = set(args.parts) - {"chain", "pairs", "memory", "scale", "whole"}
            if unknown:
                parser.error(f"no part {', '.join(sorted(unknown))}")
            for part in args.parts or ["chain", "pairs", "memory", "scale", "whole"]:
                if part in ("scale", "whole"):
                    default = "64,500,1000" if part == "scale" else "2,4,8,16,32,64"
                    counts = [int(c) for c in (args.partitions or default).split(",")]
                    {"scale": scale, "whole": whole}[part](counts, args.rows)
                else:
                    {"chain": chain, "pairs": pairs, "memory": memory}[part]()
