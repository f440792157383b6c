"""SORT of a frame holding text as Python objects (pandas' default) on a
`distributed` LocalCluster (two worker processes, one thread each),
against Dask's own sort_values of the same frame, at 8 and 40 partitions.
Output is checked first: ours against pandas' stable sort, Dask's own keys
against pandas' (Dask orders tied keys its own way). The figures are the
tasks of every partition (`__dask_graph__`), and the median seconds of a
compute, every partition at once (`to_delayed`) and a `persist` taken
back, with the ratio of ours to Dask's. The same is then timed with the
text held as Dask's `string[pyarrow]`, the way to a cheaper sort.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_sort_objects_cluster.py [rows] [repeats]
"""
import logging
import statistics
import sys
import time
import warnings

import dask
import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
REPEAT = int(sys.argv[2]) if len(sys.argv) > 2 else 3
PARTS = (8, 40)


def settle(client):
    """Wait until the scheduler holds no task: a run straight after
    another of the same graph (one name for one pipeline) would read the
    results the cluster has not yet let go, and time no work."""
    for _ in range(1000):
        if not client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
            return
        time.sleep(0.01)
    raise RuntimeError("the cluster still holds tasks after 10 s")


def median_seconds(theirs, ours, client):
    """The median seconds of each of two ways, their runs taken in turn
    (a cluster's pace drifts between runs far more than the two differ)."""
    runs = ([], [])
    for _ in range(REPEAT):
        for fn, times in zip((theirs, ours), runs):
            settle(client)
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return statistics.median(runs[0]), statistics.median(runs[1])


def frame(rows):
    rng = np.random.default_rng(7)
    words = np.array([f"w{i:05d}" for i in range(5000)], dtype=object)
    # No missing text: Dask's own sort_values refuses it ("Divisions
    # calculation failed for non-numeric column").
    text = words[rng.integers(0, len(words), rows)]
    return pd.DataFrame({"id": np.arange(rows), "t": text, "x": rng.random(rows)})


def main():
    dask.config.set({"dataframe.convert-string": False})
    warnings.filterwarnings("ignore", message="Sending large graph")
    pdf = frame(ROWS)
    want = pdf.sort_values("t", kind="stable", na_position="last")
    ts = TabshaperC()
    sort = Step(StepType.SORT, {StepParam.COLUMN_LIST: ["t"]}, False)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  host="127.0.0.1", silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        print(f"{ROWS} rows, LocalCluster of 2 worker processes, median of {REPEAT}")
        print(f"{'text':<9}{'parts':>6}{'way':>12}{'tasks d/o':>14}{'dask s':>9}{'ours s':>9}{'ratio':>8}")
        for kind in ("object", "string[pyarrow]"):
            typed = pdf.astype({"t": kind}) if kind != "object" else pdf
            for parts in PARTS:
                source = dd.from_pandas(typed, npartitions=parts, sort=False)

                def ours():
                    return ts.run_step(source, sort)

                def theirs():
                    return source.sort_values("t")

                expected = want.astype({"t": kind}) if kind != "object" else want
                pd.testing.assert_frame_equal(ours().compute(), expected)
                got = theirs().compute()
                assert got["t"].tolist() == expected["t"].tolist()
                tasks = f"{len(theirs().__dask_graph__())}/{len(ours().__dask_graph__())}"
                ways = {
                    "compute": lambda chain: chain().compute(),
                    "to_delayed": lambda chain: dask.compute(*chain().to_delayed()),
                    "persist": lambda chain: client.persist(chain()).compute(),
                }
                for name, way in ways.items():
                    dask_s, ours_s = median_seconds(lambda: way(theirs), lambda: way(ours), client)
                    print(f"{kind:<9}{parts:>6}{name:>12}{tasks:>14}{dask_s:>9.3f}{ours_s:>9.3f}"
                          f"{ours_s / dask_s:>8.2f}")


if __name__ == "__main__":
    main()
