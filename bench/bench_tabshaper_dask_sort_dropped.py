"""What filling the end partitions again after a step that drops rows below
a Dask sort costs: SORT on a key of 4 values, then an inner join that drops
every row of the last key, on the local threaded scheduler. Each of `tail(5)`,
`head(5)`, every partition at once (`to_delayed`) and a whole `compute()`,
the median of 3, with the ends filled ("ours") against the same steps with
the join's partitions left as they are ("unfilled", whose tail gives no row)
and Dask's own `sort_values` + `merge`. Rows are checked first: ours and
Dask's own against pandas for the whole frame, ours for the tail and head.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_sort_dropped.py [--parts 8,64] [--rows 1000000]
"""
import argparse
import statistics
import time
from unittest import mock

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from quorvanecore import _daskglue
from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.wirebase import InMemoryConnConf

RIGHT = pd.DataFrame({"k": [0, 1, 2], "n": [10, 20, 30]})


def steps():
    return [Step(StepType.SORT, {StepParam.COLUMN_LIST: ["k"], StepParam.ASCENDING_LIST: [True]}, False),
            Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=RIGHT), "LEFT_KEY_COLUMN_NAME": "k",
                                 "RIGHT_KEY_COLUMN_NAME": "k", "JOIN_TECHNIQUE": "inner",
                                 "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": False}, False)]


def ours(ts, ddf):
    for the_step in steps():
        ddf = ts.run_step(ddf, the_step)
    return ddf


def median(fn, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


WAYS = {
    "tail": lambda frame: frame.tail(5),
    "head": lambda frame: frame.head(5),
    "partitions": lambda frame: dask.compute(*frame.to_delayed()),
    "compute": lambda frame: frame.compute(),
}


def run(parts, rows):
    rng = np.random.default_rng(95)
    pdf = pd.DataFrame({"k": rng.integers(0, 4, rows), "x": rng.random(rows), "r": np.arange(rows)})
    want = pdf.sort_values("k", kind="stable").merge(RIGHT, on="k", how="inner")
    ts = TabshaperC()
    ddf = dd.from_pandas(pdf, npartitions=parts)
    filled = ours(ts, ddf)
    with mock.patch.object(_daskglue, "ends_filled", lambda frame: frame):
        unfilled = ours(ts, ddf)
    own = ddf.sort_values("k").merge(RIGHT, on="k", how="inner")
    pd.testing.assert_frame_equal(filled.compute(), want)
    pd.testing.assert_frame_equal(filled.tail(5), want.tail(5))
    pd.testing.assert_frame_equal(filled.head(5), want.head(5))
    pd.testing.assert_frame_equal(own.compute().sort_values(["k", "r"], ignore_index=True),
                                  want.sort_values(["k", "r"], ignore_index=True))
    tasks = [len(frame.optimize().__dask_graph__()) for frame in (filled, unfilled, own)]
    print(f"{parts} partitions, {rows:,} rows: tasks ours {tasks[0]} unfilled {tasks[1]} own {tasks[2]}; "
          f"tail rows ours {len(filled.tail(5))} unfilled {len(unfilled.tail(5))} own {len(own.tail(5))}")
    for way, take in WAYS.items():
        t_ours, t_unfilled, t_own = (median(lambda frame=frame: take(frame)) for frame in (filled, unfilled, own))
        print(f"  {way}: ours {t_ours:.3f} s unfilled {t_unfilled:.3f} s own {t_own:.3f} s "
              f"ratio to unfilled {t_ours / t_unfilled:.2f} to own {t_ours / t_own:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--parts", default="8,64", help="partition counts")
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    for parts in (int(p) for p in args.parts.split(",")):
        run(parts, args.rows)


if __name__ == "__main__":
    main()
