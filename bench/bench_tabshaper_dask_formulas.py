"""What a chain of Dask formula steps costs: steps of `ABS(col[x])`, each
adding a column, timed one by one (the step reads the column's dtype, which
computes the formula over the column it reads) and computed together,
against the same columns made with plain Dask (`ddf["x"].abs()`). Outputs
are checked equal first. Each step's cost should not grow with the steps
before it (the last quarter of the steps within 1.5x of the first), and a
compute of the chain should stay within 1.5x of plain Dask's.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_formulas.py [rows] [partitions] [steps...]

Defaults: 12 rows on 3 partitions, a chain of 32 steps. Each step's time is
the median of the same step run on the same frame several times.
"""
import statistics
import sys
import time
import timeit

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 12
PARTS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CHAINS = [int(a) for a in sys.argv[3:]] or [32]
RUNS = 5


def median_time(fn):
    return statistics.median(timeit.repeat(fn, number=1, repeat=RUNS))


def main():
    from quorvanecore.steps import Step, StepParam, StepType
    from quorvanecore.tabshaper import TabshaperC

    dask.config.set({"dataframe.convert-string": False})
    ts = TabshaperC()
    frame = pd.DataFrame({"x": np.linspace(-5.0, 5.0, ROWS)})
    print(f"{ROWS} rows, {PARTS} partitions; times are medians of {RUNS}")
    for steps in CHAINS:
        ddf = plain = dd.from_pandas(frame, npartitions=PARTS)
        step_times = []
        for i in range(steps):
            step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: f"c{i}",
                                               StepParam.FORMULA_EXPRESSION: "ABS(col[x])"}, False)
            # The step on copies of the frame (a formula step sets its column
            # into the frame it is given), then once for the chain.
            times = []
            for _ in range(RUNS):
                copy = ddf.copy()
                start = time.perf_counter()
                ts.run_step(copy, step)
                times.append(time.perf_counter() - start)
            step_times.append(statistics.median(times))
            ddf = ts.run_step(ddf, step)
            plain = plain.assign(**{f"c{i}": plain["x"].abs()})
        pd.testing.assert_frame_equal(ddf.compute(), plain.compute())
        ours = median_time(ddf.compute)
        theirs = median_time(plain.compute)
        quarter = max(1, steps // 4)
        first, last = statistics.mean(step_times[:quarter]), statistics.mean(step_times[-quarter:])
        print(f"{steps} steps, each step in ms: " + " ".join(f"{t * 1000:.1f}" for t in step_times))
        print(f"  steps together {sum(step_times):.2f} s; first {quarter} {first * 1000:.1f} ms each, last {quarter} "
              f"{last * 1000:.1f} ms each, last/first {last / first:.2f}")
        print(f"  compute of the chain {ours:.3f} s, plain Dask {theirs:.3f} s, ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
