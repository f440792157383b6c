"""Per-row formula step against the plain path it replaces (DataFrame.apply
with axis=1 evaluating the per-row code for each row), on a 1,000,000-row
frame, pandas and Dask (8 partitions, local threads). Outputs are checked
equal first; the ratio is apply time / step time.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_formula_rows.py [rows]
"""
import sys
import time

import numpy as np
import pandas as pd

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.tabshaper2 import TabshaperC2

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
rng = np.random.default_rng(5)
FRAME = pd.DataFrame({"a": rng.integers(-50, 50, ROWS), "b": rng.random(ROWS),
                      "t": np.array(["ab", "cde", "", "fghij"], dtype=object)[rng.integers(0, 4, ROWS)]})
# Each calls MAX, which has no whole-column form, so the step goes row by row.
FORMULAS = [
    "MAX(col[a], col[b])",
    "MAX(col[a], col[b]) * 2 + 1 if col[a] > 0 else -col[b]",
    "MAX(LEN(col[t]), 2) + col[b]",
]


def plain(df, formula):
    code = compile(TabshaperC._convert_to_pandas_function("PANDAS", -1, formula), "<formula>", "eval")
    return df.apply(lambda r: eval(code, {"__builtins__": {}}, {"TabshaperC2": TabshaperC2, "_qvn_row": r}), axis=1)


def step(df, formula):
    made = Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "New", StepParam.FORMULA_EXPRESSION: formula},
                False)
    return TabshaperC._step_run_formula(df, made)["New"]


def plain_dask(ddf, formula):
    code = compile(TabshaperC._convert_to_pandas_function("DASK", -1, formula), "<formula>", "eval")
    rows = ddf.apply(lambda r: eval(code, {"__builtins__": {}}, {"TabshaperC2": TabshaperC2, "_qvn_row": r}),
                     axis=1, meta=("New", "object"))
    return rows.compute()


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    print(f"{ROWS} rows")
    for formula in FORMULAS:
        t_plain, want = timed(lambda: plain(FRAME, formula))
        t_step, got = timed(lambda: step(FRAME.copy(), formula))
        pd.testing.assert_series_equal(got, want, check_names=False)
        print(f"{formula:55s} apply {t_plain:7.3f}s  step {t_step:6.3f}s  "
              f"{t_plain / t_step:5.1f}x  ({t_step / ROWS * 1e6:.3f} us/row)")
    import dask.dataframe as dd

    lazy = dd.from_pandas(FRAME, npartitions=8)
    for formula in FORMULAS[:1]:
        t_plain, want = timed(lambda: plain_dask(lazy, formula))
        t_step, got = timed(lambda: step(lazy, formula).compute())
        pd.testing.assert_series_equal(got, want, check_names=False, check_dtype=False)
        print(f"Dask {formula:50s} apply {t_plain:7.3f}s  step {t_step:6.3f}s  {t_plain / t_step:5.1f}x")


if __name__ == "__main__":
    main()
