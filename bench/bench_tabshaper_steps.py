"""Steps of TabshaperC.run_step against the plain pandas expressions they
stand for, on a 1,000,000-row frame. Each pair is first checked for equal
output; the ratio is step time / pandas time (the dispatch adds no copy).

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_steps.py [rows]
"""
import sys
import time

import numpy as np
import pandas as pd

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.wirebase import InMemoryConnConf

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
rng = np.random.default_rng(11)
cities = np.array(["Austin", "Boston", "Cairo", "Delhi", "Essen", None], dtype=object)
BASE = pd.DataFrame({
    "id": np.arange(ROWS),
    "x": rng.random(ROWS),
    "v": np.where(rng.random(ROWS) < 0.1, np.nan, rng.random(ROWS)),
    "city": cities[rng.integers(0, len(cities), ROWS)],
    "code": np.array(["a-b", "c-d-e", "f"], dtype=object)[rng.integers(0, 3, ROWS)],
    "n": rng.integers(0, 100, ROWS),
    "flag": np.array(["true", "False", "1", "0"], dtype=object)[rng.integers(0, 4, ROWS)],
    "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 365 * 86400, ROWS), unit="s"),
})
RIGHT = pd.DataFrame({"city": ["Austin", "Boston", "Cairo", "Delhi"], "size": [1, 2, 3, 4]})
ts = TabshaperC()


def step(kind, **params):
    made = Step(None, {StepParam[k]: v for k, v in params.items()}, False)
    made.step_type = StepType[kind]
    return made


def with_col(df, name, values):
    df[name] = values
    return df


CASES = [
    ("RENAME_COLUMN", step("RENAME_COLUMN", FROM_COLUMN_NAME="x", TO_COLUMN_NAME="y"),
     lambda df: df.rename(columns={"x": "y"})),
    ("DELETE_COLUMNS", step("DELETE_COLUMNS", COLUMN_LIST=["x", "code"]), lambda df: df.drop(columns=["x", "code"])),
    ("CHANGE_COLUMN_TYPE Decimal", step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE="Decimal"),
     lambda df: with_col(df, "n", pd.to_numeric(df["n"]))),
    ("CHANGE_COLUMN_TYPE Boolean (texts)", step("CHANGE_COLUMN_TYPE", COLUMN_NAME="flag", COLUMN_TYPE="Boolean"),
     lambda df: with_col(df, "flag", df["flag"].str.lower().map({"true": True, "1": True, "false": False,
                                                                 "0": False}).astype(bool))),
    ("RUN_FILTER vs query", step("RUN_FILTER", FILTER_EXPRESSION="col[x] > 0.5 and col[v] != BLANK"),
     lambda df: df.query("`x` > 0.5 and `v`.notnull()")),
    ("RUN_FILTER vs boolean mask", step("RUN_FILTER", FILTER_EXPRESSION="col[x] > 0.5 and col[v] != BLANK"),
     lambda df: df[(df["x"] > 0.5) & df["v"].notnull()]),
    ("RUN_FILTER text test vs query", step("RUN_FILTER", FILTER_EXPRESSION="col[city].startswith('B')"),
     lambda df: df.query("`city`.str.startswith(na=False, pat='B')", engine="python")),
    ("JOIN left", step("JOIN", CONN_CONF=InMemoryConnConf(df=RIGHT), LEFT_KEY_COLUMN_NAME="city",
                       RIGHT_KEY_COLUMN_NAME="city", JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                       JOIN_SUMMARY_COLUMN=True),
     lambda df: df.merge(RIGHT, how="left", left_on="city", right_on="city", suffixes=("", "_r"),
                         indicator=True).rename(columns={"_merge": "_join_summary"})),
    ("ONE_HOT", step("ONE_HOT", COLUMN_NAME="city", COLUMN_PREFIX="c"),
     lambda df: df.join(pd.get_dummies(df["city"], prefix="c"), how="left")),
    ("SPLIT_COLUMN", step("SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-"),
     lambda df: df.join(df["code"].str.split(pat="-", n=-1, expand=True).rename(
         columns=lambda c: f"code_{c + 1}"), how="left")),
    ("HANDLE_MISSING average", step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["v"]),
     lambda df: with_col(df, "v", df["v"].fillna(value=df["v"].mean()))),
    ("HANDLE_MISSING delete", step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete"), lambda df: df.dropna()),
    ("UPDATE_VALUES", step("UPDATE_VALUES", COLUMN_NAME="n", OLD_VALUE="7", NEW_VALUE="70"),
     lambda df: with_col(df, "n", df["n"].replace(7, 70))),
    ("SORT", step("SORT", COLUMN_LIST=["city", "x"], ASCENDING_LIST=[True, False]),
     lambda df: df.sort_values(by=["city", "x"], ascending=[True, False])),
    ("GROUP_BY", step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT={"x": ["sum", "mean"], "n": ["max"]}),
     lambda df: df.groupby(["city"]).agg({"x": ["sum", "mean"], "n": ["max"]}).set_axis(
         ["x_sum", "x_mean", "n_max"], axis=1).reset_index()),
    ("TIME_SAMPLE", step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="x",
                         TIME_SAMPLE_AGG_METHOD="mean", TIME_SAMPLE_FREQUENCY="D"),
     lambda df: df.loc[:, ["when", "x"]].resample("D", on="when").agg("mean").reset_index()),
]


def timed(fn, repeat=5):
    """Best time of fn(frame) over fresh copies (the copy is not timed)."""
    times = []
    for _ in range(repeat):
        frame = BASE.copy()
        start = time.perf_counter()
        fn(frame)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    print(f"{ROWS} rows; ratio = step / pandas")
    for label, the_step, reference in CASES:
        got = ts.run_step(BASE.copy(), the_step)
        want = reference(BASE.copy())
        pd.testing.assert_frame_equal(got, want)
        t_step = timed(lambda f: ts.run_step(f, the_step))
        t_ref = timed(reference)
        print(f"{label:38s} step {t_step * 1e3:9.2f} ms  pandas {t_ref * 1e3:9.2f} ms  ratio {t_step / t_ref:5.2f}")
    # The dispatch hands the frame through: a SAVE to memory returns the very object.
    frame = BASE.copy()
    assert ts.run_step(frame, step("SAVE", CONN_CONF=InMemoryConnConf(df=None))) is frame


if __name__ == "__main__":
    main()
