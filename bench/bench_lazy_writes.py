"""What writing Dask frames as their computed frame costs: the save step of a
frame with date-time columns (written a partition at a time, each date column
in the format of the whole column, which takes one more pass over those
columns) against pandas writing the computed frame, and a worksheet file's
TOP, BOTTOM and RANDOM samples against computing the frame first. Outputs are
checked first: the saved CSV is byte for byte what pandas writes for the frame
in one chunk (pandas picks date formats per chunk of 100,000 cells, so its
default output of a large frame mixes them).

    PYTHONPATH=build/<yours>/dev python3 bench/bench_lazy_writes.py [rows] [partitions]
"""
import statistics
import sys
import tempfile
import timeit

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
PARTS = int(sys.argv[2]) if len(sys.argv) > 2 else 8
RUNS = 3


def timed(fn):
    return statistics.median(timeit.repeat(fn, number=1, repeat=RUNS))


def main():
    from quorvanecore.sheetkeeper import WorksheetManager
    from quorvanecore.steps import Step, StepType
    from quorvanecore.tabshaper import TabshaperC
    from quorvanecore.wirebase import LocalFileConnConf

    dask.config.set({"dataframe.convert-string": False})
    rng = np.random.default_rng(1)
    base = np.datetime64("2024-01-01", "ns")
    frame = pd.DataFrame({
        "day": base + rng.integers(0, 3000, ROWS).astype("timedelta64[D]"),
        "when": base + rng.integers(0, 10**15, ROWS).astype("timedelta64[ns]") // 1000 * 1000,
        "n": rng.integers(0, 10**6, ROWS), "x": rng.random(ROWS)})
    frame.loc[ROWS // 2, "day"] = base + np.timedelta64(1, "h")  # one time in one partition only
    lazy = dd.from_pandas(frame, npartitions=PARTS)
    folder = tempfile.mkdtemp()
    target = f"{folder}/out.csv"
    step = Step(StepType.SAVE, {"CONN_CONF": LocalFileConnConf(file_path=target)}, False)
    TabshaperC.run_step(TabshaperC(), lazy, step)
    assert open(target, "rb").read() == frame.to_csv(index=False, chunksize=ROWS).encode(), "not what pandas writes"

    print(f"{ROWS} rows, {PARTS} partitions, median of {RUNS}")
    save = timed(lambda: TabshaperC.run_step(TabshaperC(), lazy, step))
    pandas = timed(lambda: lazy.compute().to_csv(f"{folder}/p.csv", index=False))
    print(f"save step, Dask: {save:.2f} s; compute + pandas to_csv: {pandas:.2f} s; ratio {save / pandas:.2f}")

    m = WorksheetManager()
    m.load_df(df=lazy)
    for method, size in (("TOP", 1000), ("BOTTOM", 1000), ("RANDOM", 1000)):
        conf = LocalFileConnConf(file_path=f"{folder}/w.qvn", sampling_method=method, sample_size=size)
        lazy_s = timed(lambda: m.save_sheetbook(conf))
        print(f"worksheet file {method} {size}: {lazy_s:.2f} s")
    whole = timed(lambda: lazy.compute())
    print(f"compute alone: {whole:.2f} s")


if __name__ == "__main__":
    main()
