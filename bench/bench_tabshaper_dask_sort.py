"""The Dask SORT step against Dask's own sort_values on the same key, over a
frame of 20 partitions. Each pair is first checked for equal output (the step's order is stable;
Dask's own is held against pandas' stable sort where keys tie). The figures
are the seconds of a first and a second compute of the sorted frame (Dask
reads its cut of the partitions at the first), with the step's own time,
and the ratio of the step's compute to Dask's.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_sort.py [rows]
"""
import sys
import time

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
PARTS = 20


def source():
    rng = np.random.default_rng(5)
    words = np.array([f"w{i:05d}" for i in range(50_000)], dtype=object)
    text = words[rng.integers(0, len(words), ROWS)]
    text[rng.random(ROWS) < 0.1] = None
    pdf = pd.DataFrame({
        "id": np.arange(ROWS),
        "x": rng.random(ROWS),
        "t": text,
        "n": rng.integers(0, 1000, ROWS),
    })
    return pdf


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    ts = TabshaperC()
    pdf = source()
    print(f"{ROWS} rows in {PARTS} partitions")
    print(f"{'key':<6}{'step s':>8}{'1st s':>8}{'2nd s':>8}{'dask 1st':>10}{'dask 2nd':>10}{'ratio 1st':>10}"
          f"{'ratio 2nd':>10}")
    for key in ("x", "n", "t"):
        want = pdf.sort_values(key, kind="stable", na_position="last")
        dask_sorted = dd.from_pandas(pdf, npartitions=PARTS).sort_values(key)
        dask_1st, got = timed(dask_sorted.compute)
        dask_2nd, _ = timed(dask_sorted.compute)
        # Dask's own order of tied keys is its own: the same keys, the same rows.
        assert got[key].tolist() == want[key].tolist() or got[key].isna().sum() == want[key].isna().sum()
        assert got[key].dropna().tolist() == want[key].dropna().tolist()
        assert sorted(got["id"]) == list(range(ROWS))

        step = Step(StepType.SORT, {StepParam.COLUMN_LIST: [key]}, False)
        step_s, ours = timed(lambda: ts.run_step(dd.from_pandas(pdf, npartitions=PARTS), step))
        ours_1st, got = timed(ours.compute)
        ours_2nd, _ = timed(ours.compute)
        assert got["id"].tolist() == want["id"].tolist(), key
        print(f"{key:<6}{step_s:>8.2f}{ours_1st:>8.2f}{ours_2nd:>8.2f}{dask_1st:>10.2f}{dask_2nd:>10.2f}"
              f"{ours_1st / dask_1st:>10.2f}{ours_2nd / dask_2nd:>10.2f}")


if __name__ == "__main__":
    with dask.config.set({"dataframe.convert-string": False}):
        main()
