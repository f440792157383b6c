"""What a chain of Dask formula steps costs: steps of `ABS(col[x])`, each
adding a column, timed one by one (the step reads the column's dtype, which
computes the frame up to it) and computed together, against the same
columns made with plain Dask (`ddf["x"].abs()`). Outputs are checked equal
first. Each step's cost should not grow with the steps before it, and a
compute of the chain should stay near plain Dask's.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_formulas.py [rows] [partitions] [steps...]

Defaults: 12 rows on 3 partitions, chains of 8 and 16 steps.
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
CHAINS = [int(a) for a in sys.argv[3:]] or [8, 16]
RUNS = 5


def median_time(fn):
    return statistics.median(timeit.repeat(fn, number=1, repeat=RUNS))


def main():
    from quorvanecore.steps import Step, StepParam, StepType
    from quorvanecore.tabshaper import TabshaperC

    dask.config.set({"dataframe.convert-string": False})
    ts = TabshaperC()
    frame = pd.DataFrame({"x": np.linspace(-5.0, 5.0, ROWS)})
    print(f"{ROWS} rows, {PARTS} partitions; compute times are medians of {RUNS}")
    for steps in CHAINS:
        ddf = plain = dd.from_pandas(frame, npartitions=PARTS)
        step_times = []
        for i in range(steps):
            step = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: f"c{i}",
                                               StepParam.FORMULA_EXPRESSION: "ABS(col[x])"}, False)
            start = time.perf_counter()
            ddf = ts.run_step(ddf, step)
            step_times.append(time.perf_counter() - start)
            plain = plain.assign(**{f"c{i}": plain["x"].abs()})
        pd.testing.assert_frame_equal(ddf.compute(), plain.compute())
        ours = median_time(ddf.compute)
        theirs = median_time(plain.compute)
        quarter = max(1, steps // 4)
        print(f"{steps} steps: steps together {sum(step_times):.2f} s (first {quarter} "
              f"{statistics.mean(step_times[:quarter]):.3f} s each, last {quarter} "
              f"{statistics.mean(step_times[-quarter:]):.3f} s each); compute {ours:.3f} s, "
              f"plain Dask {theirs:.3f} s, ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
