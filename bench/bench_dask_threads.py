"""What Dask pipelines cost on Python 3.11 with Dask's cached properties
unlocked (as the package leaves them once it meets a Dask frame), in one
thread and in 8 at once, against today's locked properties in one thread
(8 threads hang with them).

Each pipeline: its own frame of `rows` rows on `parts` partitions, a retype,
a formula, a filter, a sort and custom code, get_df_copy() and compute(),
on the threaded scheduler. Prints the seconds of the one-time unlock, then
per mode the median of QV_BENCH_REPEAT runs (3) of `count` pipelines, each
run in a fresh process (the unlock is for the process), the modes taking
turns so a busy machine weighs on each alike: `locked1` (one thread, the
unlock left out), `unlocked1` and `unlocked8`.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_dask_threads.py [count] [rows] [parts]

Defaults: 64 pipelines of 300 rows on 7 partitions.
"""
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 64
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 300
PARTS = int(sys.argv[3]) if len(sys.argv) > 3 else 7
REPEAT = int(os.environ.get("QV_BENCH_REPEAT", "3"))


def add_z(df):
    df["z"] = df["rev"] + 1
    return df


def job(k):
    from quorvanecore.pipecore import DataPipelineInternal

    rng = np.random.default_rng(k)
    rows = pd.DataFrame({"key": rng.integers(0, 50, ROWS), "qty": rng.integers(0, 9, ROWS).astype(str),
                         "price": rng.random(ROWS) * 3})
    pipe = DataPipelineInternal(dd.from_pandas(rows, npartitions=PARTS))
    pipe.change_column_type("qty", "Integer")
    pipe.run_formula("rev", "col[qty] * col[price]")
    pipe.filter("col[rev] > 5")
    pipe.sort_column(["key"], [True])
    pipe.run_custom_code(add_z)
    return len(pipe.get_df_copy().compute())


def one_run(mode):
    """Seconds of `count` pipelines in this process, in `mode`."""
    import quorvanecore._daskglue as glue

    if mode == "locked1":
        glue.unlock_cached_properties = lambda: None
    else:
        start = time.perf_counter()
        glue.unlock_cached_properties()
        print(f"unlock {time.perf_counter() - start:.4f}", flush=True)
    threads = 8 if mode == "unlocked8" else 1
    with dask.config.set(scheduler="threads"), ThreadPoolExecutor(threads) as pool:
        list(pool.map(job, range(threads)))  # warm
        start = time.perf_counter()
        list(pool.map(job, range(COUNT)))
        print(f"took {time.perf_counter() - start:.4f}")


def main():
    modes = ("locked1", "unlocked1", "unlocked8")
    took, unlock = {mode: [] for mode in modes}, []
    for _ in range(REPEAT):
        for mode in modes:
            out = subprocess.run([sys.executable, __file__, str(COUNT), str(ROWS), str(PARTS), mode], check=True,
                                 capture_output=True, text=True).stdout.split()
            took[mode].append(float(out[out.index("took") + 1]))
            if "unlock" in out:
                unlock.append(float(out[out.index("unlock") + 1]))
    print(f"unlock: {statistics.median(unlock) * 1000:.1f} ms once")
    for mode in modes:
        median = statistics.median(took[mode])
        print(f"{mode}: {COUNT} pipelines in {median:.2f} s ({median / COUNT * 1000:.1f} ms each)")


if __name__ == "__main__":
    if sys.version_info >= (3, 12):
        sys.exit("Python 3.11 only: 3.12 and later take no lock and are left as they are")
    if len(sys.argv) > 4:
        one_run(sys.argv[4])
    else:
        main()
