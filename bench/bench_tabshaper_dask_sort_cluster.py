"""SORT -> formula -> SORT on a `distributed` LocalCluster (two worker
processes, one thread each) against Dask's own sort_values -> assign ->
sort_values. Both chains are first checked for equal output (ours against
pandas' stable sorts; Dask's own order of tied keys is its own, so its keys
are checked). The figures are the median seconds of a compute, a
`client.compute`, a `head(k, npartitions=-1)` and every partition at once
(`to_delayed`), and the ratio of ours to Dask's. The partitions computed
one by one are timed for ours only, against our own compute: Dask's own
chain taken that way on the cluster gave no result in several minutes, so
it is left out.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_sort_cluster.py [rows]
"""
import logging
import statistics
import sys
import timeit
import warnings

import dask
import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
PARTS = 8


def step(kind, **params):
    return Step(StepType[kind], {StepParam[k]: v for k, v in params.items()}, False)


def median_seconds(fn, number=1, repeat=3):
    return statistics.median(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    dask.config.set({"dataframe.convert-string": False})
    # The frame travels inside each graph on purpose (both chains alike): no word of it per run.
    warnings.filterwarnings("ignore", message="Sending large graph")
    rng = np.random.default_rng(7)
    pdf = pd.DataFrame({"id": np.arange(ROWS), "k": rng.integers(0, 1000, ROWS), "x": rng.random(ROWS)})
    want = pdf.sort_values("k", kind="stable").assign(twice=lambda f: f["id"] * 2).sort_values(
        "twice", ascending=False, kind="stable")
    ts = TabshaperC()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  host="127.0.0.1", silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
        source = dd.from_pandas(pdf, npartitions=PARTS)

        def ours():
            out = ts.run_step(source, step("SORT", COLUMN_LIST=["k"]))
            out = ts.run_step(out, step("RUN_FORMULA", NEW_COLUMN_NAME="twice", FORMULA_EXPRESSION="col[id] * 2"))
            return ts.run_step(out, step("SORT", COLUMN_LIST=["twice"], ASCENDING_LIST=[False]))

        def theirs():
            return source.sort_values("k").assign(twice=lambda f: f["id"] * 2).sort_values("twice", ascending=False)

        pd.testing.assert_frame_equal(ours().compute(), want)
        got = theirs().compute()
        assert got["twice"].tolist() == want["twice"].tolist() and got["k"].tolist() == want["k"].tolist()

        ways = {
            "compute": lambda chain: chain().compute(),
            "client.compute": lambda chain: client.compute(chain()).result(),
            "head": lambda chain: chain().head(10, npartitions=-1),
            "to_delayed": lambda chain: dask.compute(*chain().to_delayed()),
        }
        print(f"{ROWS} rows in {PARTS} partitions, LocalCluster of 2 worker processes")
        print(f"{'way':<16}{'dask s':>9}{'ours s':>9}{'ratio':>8}")
        for name, way in ways.items():
            dask_s = median_seconds(lambda: way(theirs))
            ours_s = median_seconds(lambda: way(ours))
            print(f"{name:<16}{dask_s:>9.2f}{ours_s:>9.2f}{ours_s / dask_s:>8.2f}")
            if name == "compute":
                whole_s = ours_s

        def one_by_one():
            frame = ours()
            return [frame.partitions[i].compute() for i in range(frame.npartitions)]

        parts_s = median_seconds(one_by_one)
        print(f"{'partitions':<16}{'-':>9}{parts_s:>9.2f}{parts_s / whole_s:>8.2f}  (ours one by one / our compute)")


if __name__ == "__main__":
    main()
