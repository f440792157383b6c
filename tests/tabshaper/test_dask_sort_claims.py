"""What the reference's Dask section (docs/dask-and-spark.md) says of the
sort holds: ties on the two engines, the outer join's row order, head and
tail, the cost at many partitions (the bench prints it beside Dask's own)."""
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402
from quorvanecore.wirebase import InMemoryConnConf  # noqa: E402
from patience import patient  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


def dask_section():
    """The reference's list of what Dask does otherwise than pandas, as one
    line of words."""
    text = (ROOT / "docs" / "dask-and-spark.md").read_text(encoding="utf-8")
    start = text.index("## How lazy engines differ from pandas\n")
    end = text.index("### Spark steps that fail or are refused\n", start)
    return re.sub(r"\s+", " ", text[start:end])


def sort_step(by, ascending=True):
    return Step(StepType.SORT, {StepParam.COLUMN_LIST: [by], StepParam.ASCENDING_LIST: [ascending]}, False)


@pytest.mark.parametrize("claim", [
    # The cut, and what it no longer does.
    "The cut reads the whole key, every sort column in its direction",
    "The rows of one key may fall in two or more neighbouring partitions",
    "none is empty while the frame holds at least as many rows as there are partitions",
    # Head and tail.
    "One layout rule lays out the sorted frame and the frame after every later step that drops or adds rows",
    "with fewer, the first holds a row whenever two or more are left and the last partition the last row",
    "a step that keeps or drops each row by that row alone (a filter, a delete of missing values) goes beneath the sort",
    "is followed by the sort's cut over the rows left, by their places in the frame",
    "the user's own `diff`, `shift`, `map_overlap`, `cumsum`, `nlargest`, `drop_duplicates` and `value_counts` "
    "compute as after Dask's own sort and filter",
    "so it gives pandas' rows for any k, a lone row included",
    "A `head` or `tail` of such a step over the sort's own partitions takes the sort's head or tail",
    "a categorical map, a retype, a rename, an update of values, a delete of columns",
    "A right or outer join keeps the partitions its shuffle gives",
    "Of several keys, each is ranked as pandas ranks it, as ordered categories",
    "Custom code that drops rows leaves its partitions as it made them",
    "`bench/bench_tabshaper_dask_sort_dropped.py`",
    # What fails only when computed.
    "on Dask a sort on values pandas cannot order (whole numbers beside text, naive beside zoned date-times",
    "fails every way it is computed (`compute()`, `len`, `head`, `tail`, each partition) with pandas' TypeError",
    # The cost at many partitions.
    "`bench/bench_tabshaper_dask_sort_fresh.py scale`",
    # Key kinds, types and names.
    "An Arrow dictionary key is refused at the step with pandas' own error naming the type",
    "Every partition holds the frame's declared types, however its rows moved",
    "a column named `_partitions`, as the shuffle names its own, move the same way at the same cost",
    # Ties, and the outer join.
    "the pandas engine's SORT keeps pandas' default `sort_values`, which is not stable for one key",
    "an outer join's rows come in another order than pandas' on more than one partition",
])
def test_the_readme_says_it(claim):
    assert claim in dask_section()


@pytest.mark.parametrize("untrue", ["with fewer, the last ones are empty", "rows of one first key share a partition",
                                    "later steps that keep the partitions (a join,",
                                    "After those steps both end partitions take rows from their neighbours again"])
def test_the_readme_no_longer_says_it(untrue):
    assert untrue not in dask_section()


def test_ties_keep_pandas_default_on_pandas_and_the_frame_s_order_on_dask(ts):
    # One key, many ties: pandas' default sort is numpy's quicksort.
    pdf = pd.DataFrame({"k": np.random.default_rng(3).integers(0, 3, 200), "r": np.arange(200)})
    on_pandas = ts.run_step(pdf.copy(), sort_step("k"))
    pd.testing.assert_frame_equal(on_pandas, pdf.sort_values("k"))
    stable = pdf.sort_values("k", kind="stable")
    assert on_pandas["r"].tolist() != stable["r"].tolist()
    pd.testing.assert_frame_equal(ts.run_step(dd.from_pandas(pdf, npartitions=4), sort_step("k")).compute(), stable)


def test_an_outer_join_s_rows_come_in_another_order_on_dask(ts):
    right = pd.DataFrame({"key": [1, 2, 2, 5, 0], "n": [10, 20, 30, 40, 50]})
    join = Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=right), "LEFT_KEY_COLUMN_NAME": "k",
                                "RIGHT_KEY_COLUMN_NAME": "key", "JOIN_TECHNIQUE": "outer",
                                "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": False}, False)
    pdf = pd.DataFrame({"id": range(40), "k": [3, 1, 2, 1, 3, 2, 1, 1, 2, 3] * 4})
    want = ts.run_step(pdf.copy(), join)
    assert want["key"].dropna().is_monotonic_increasing  # pandas sorts the join keys
    for frame in (dd.from_pandas(pdf, npartitions=8),
                  ts.run_step(dd.from_pandas(pdf, npartitions=8), sort_step("id"))):
        got = ts.run_step(frame, join).compute()
        assert got["id"].tolist() != want["id"].tolist()
        by = ["key", "id"]
        pd.testing.assert_frame_equal(got.sort_values(by, ignore_index=True), want.sort_values(by, ignore_index=True))


def test_the_bench_prints_tasks_and_peak_memory_beside_dask_s_own():
    bench = ROOT / "bench" / "bench_tabshaper_dask_sort_fresh.py"
    done = subprocess.run([sys.executable, str(bench), "scale", "whole", "--parts", "8,40", "--rows", "4000"],
                          capture_output=True, text=True, timeout=patient(600),
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for parts in (8, 40):
        for frame in ("plain", "`_partitions`"):
            scale = [line for line in lines if line.strip().startswith(f"{parts} partitions, {frame}: tasks ours")]
            assert len(scale) == 1, done.stdout
            assert re.search(r"tasks ours \d+ own \d+", scale[0])
            for way in ("whole", "partitions"):
                assert re.search(rf"{way}: peak MB ours \d+ own \d+ ratio [\d.]+", scale[0]), scale[0]
        assert any(re.match(rf"\s*{parts} partitions: ours [\d.]+ s own [\d.]+ s ratio", line) for line in lines)


def test_the_bench_of_dropped_rows_prints_tasks_and_times_beside_the_unfilled_ends_and_dask_s_own():
    bench = ROOT / "bench" / "bench_tabshaper_dask_sort_dropped.py"
    done = subprocess.run([sys.executable, str(bench), "--parts", "4", "--rows", "4000"],
                          capture_output=True, text=True, timeout=patient(600),
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert re.match(r"4 partitions, 4,000 rows: tasks ours \d+ unfilled \d+ own \d+; "
                    r"tail rows ours 5 unfilled \d+ own \d+$", lines[0]), done.stdout
    for way in ("tail", "head", "partitions", "compute"):
        assert any(re.match(rf"\s+{way}: ours [\d.]+ s unfilled [\d.]+ s own [\d.]+ s ratio", line)
                   for line in lines), done.stdout
