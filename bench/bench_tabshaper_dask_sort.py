"""The Dask SORT step against Dask's own sort_values on the same key, over a
frame of 20 partitions: number keys (decimals, whole numbers) and a text key
with missing values. Each pair is first checked for equal output (the step's
order is stable; Dask's own is held against pandas' stable sort where keys
tie). The figures are the seconds of a first and a second compute of the
sorted frame, the ratio of the step's compute to Dask's, how many times a
compute read each partition of the source, and the seconds of computing the
step's partitions one by one (Dask's cut and shuffle, which a compute of
the whole frame does without).

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_sort.py [rows]
"""
import collections
import sys
import threading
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


class CountedReads:
    """The source's partitions by number, each read counted."""

    def __init__(self, pdf):
        cuts = np.linspace(0, len(pdf), PARTS + 1).astype(int)
        self.pieces = [pdf.iloc[a:b] for a, b in zip(cuts[:-1], cuts[1:])]
        self.counts, self.lock = collections.Counter(), threading.Lock()

    def __call__(self, i):
        with self.lock:
            self.counts[i] += 1
        return self.pieces[i]

    def __dask_tokenize__(self):
        return ("bench-counted-reads", id(self))


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    ts = TabshaperC()
    pdf = source()
    print(f"{ROWS} rows in {PARTS} partitions")
    print(f"{'key':<6}{'dask 1st':>10}{'dask 2nd':>10}{'ours 1st':>10}{'ours 2nd':>10}{'ratio 1st':>10}"
          f"{'ratio 2nd':>10}{'reads':>7}{'parts s':>9}")
    for key in ("x", "n", "t"):
        want = pdf.sort_values(key, kind="stable", na_position="last")
        dask_sorted = dd.from_pandas(pdf, npartitions=PARTS).sort_values(key)
        dask_1st, got = timed(dask_sorted.compute)
        dask_2nd, _ = timed(dask_sorted.compute)
        # Dask's own order of tied keys is its own: the same keys, the same rows.
        assert got[key].isna().sum() == want[key].isna().sum()
        assert got[key].dropna().tolist() == want[key].dropna().tolist()
        assert sorted(got["id"]) == list(range(ROWS))

        read = CountedReads(pdf)
        frame = dd.from_map(read, range(PARTS), meta=pdf.iloc[:0])
        ours = ts.run_step(frame, Step(StepType.SORT, {StepParam.COLUMN_LIST: [key]}, False))
        read.counts.clear()
        ours_1st, got = timed(ours.compute)
        reads = max(read.counts.values())
        ours_2nd, _ = timed(ours.compute)
        assert got["id"].tolist() == want["id"].tolist(), key
        parts_s, parts = timed(lambda: dask.compute(*ours.to_delayed()))
        assert pd.concat(parts)["id"].tolist() == want["id"].tolist(), key
        print(f"{key:<6}{dask_1st:>10.2f}{dask_2nd:>10.2f}{ours_1st:>10.2f}{ours_2nd:>10.2f}"
              f"{ours_1st / dask_1st:>10.2f}{ours_2nd / dask_2nd:>10.2f}{reads:>7}{parts_s:>9.2f}")


if __name__ == "__main__":
    with dask.config.set({"dataframe.convert-string": False}):
        main()
