"""What a right or outer JOIN of a Dask frame with an in-memory lookup costs
against Dask's own `merge` of the same frames, on the local threaded
scheduler: the tasks of the frame's graphs (GRAPHS), and for a `head(5)` the
tasks it runs, its peak memory (tracemalloc, which numpy and pandas report
to) and its time (median of 3). Rows are checked first: both against pandas,
in any order (Dask's shuffle gives its own). The lookup holds keys the frame
lacks and the frame keys the lookup lacks, so both kinds of row without a
partner are made.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_join_shuffled.py [--parts 8,64,500] [--rows 1000000]
"""
import argparse
import statistics
import time
import tracemalloc

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
from dask.callbacks import Callback

from quorvanecore.steps import Step, StepType
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.wirebase import InMemoryConnConf


class Counted(Callback):
    def __init__(self):
        super().__init__()
        self.ran = 0

    def _posttask(self, key, result, dsk, state, id):
        self.ran += 1


def ours(ddf, lookup, how):
    step = Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=lookup), "LEFT_KEY_COLUMN_NAME": "k",
                                "RIGHT_KEY_COLUMN_NAME": "key", "JOIN_TECHNIQUE": how,
                                "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": False}, False)
    return TabshaperC().run_step(ddf, step)


def in_order(frame):
    return frame.sort_values(list(frame.columns), ignore_index=True)


def head_cost(frame):
    """Tasks run, peak memory (bytes) and median time of a `head(5)`."""
    with Counted() as counted:
        tracemalloc.start()
        frame.head(5)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    times = []
    for _ in range(3):
        start = time.perf_counter()
        frame.head(5)
        times.append(time.perf_counter() - start)
    return counted.ran, peak, statistics.median(times)


def compute_graph(frame):
    from dask._expr import FinalizeCompute
    from dask.base import collections_to_expr

    return len(FinalizeCompute(collections_to_expr([frame], True)).optimize().__dask_graph__())


# Every partition's graph as Dask gives it (`__dask_graph__`, unfused), the
# same fused (`optimize`, what `to_delayed` runs), and a compute's.
GRAPHS = {
    "graph": lambda frame: len(frame.__dask_graph__()),
    "fused": lambda frame: len(frame.optimize().__dask_graph__()),
    "compute": compute_graph,
}


def run(parts, rows):
    rng = np.random.default_rng(105)
    keys = max(rows // 20, 10)
    pdf = pd.DataFrame({"k": rng.integers(0, keys, rows), "x": rng.random(rows), "r": np.arange(rows)})
    lookup = pd.DataFrame({"key": np.arange(keys // 2, keys + keys // 2), "w": rng.random(keys)})
    ddf = dd.from_pandas(pdf, npartitions=parts)
    print(f"{parts} partitions, {rows:,} rows, a lookup of {keys:,} keys:")
    for how in ("right", "outer"):
        mine = ours(ddf, lookup, how)
        own = ddf.merge(lookup, how=how, left_on="k", right_on="key", suffixes=("", "_r"))
        want = in_order(pdf.merge(lookup, how=how, left_on="k", right_on="key", suffixes=("", "_r")))
        computed = mine.compute()
        assert computed.index.equals(pd.RangeIndex(len(want)))
        pd.testing.assert_frame_equal(in_order(computed), want)
        pd.testing.assert_frame_equal(in_order(own.compute()), want, check_dtype=False)
        counts = [f"{way} {graph(mine)}/{graph(own)} ({graph(mine) / graph(own):.3f}x)" for way, graph in GRAPHS.items()]
        (ran_m, peak_m, t_m), (ran_o, peak_o, t_o) = head_cost(mine), head_cost(own)
        print(f"  {how}: tasks ours/own: {', '.join(counts)}; head(5): "
              f"tasks run ours {ran_m} own {ran_o}, peak ours {peak_m / 2**20:.1f} MiB own {peak_o / 2**20:.1f} MiB "
              f"({peak_m / peak_o:.2f}x), time ours {t_m:.3f} s own {t_o:.3f} s ({t_m / t_o:.2f}x)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--parts", default="8,64,500")
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    with dask.config.set(scheduler="threads"):
        for parts in (int(p) for p in args.parts.split(",")):
            run(parts, args.rows)


if __name__ == "__main__":
    main()
