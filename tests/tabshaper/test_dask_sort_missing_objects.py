"""Missing values of a column of Python objects (None, NaN, NaT, pandas' NA)
come back each as it was from a sort whose rows go through Dask's task
shuffle, by every way of computing: pandas' join of a partition's pieces
fills a piece whose values are all missing with one of them."""
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam, StepType

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")

N = 400
_CATEGORIES = [Decimal(i) / 7 for i in range(9)]
_MISSING = [None, np.nan, None, pd.NaT, np.nan, pd.NA, None, "text", Decimal("2.5")]


def _frame(key):
    rng = np.random.default_rng(5)
    codes = rng.integers(0, len(_CATEGORIES), N)
    keys = {
        # Categories of objects other than text: P2P cannot carry them, so
        # the cluster's default moves the rows by the task shuffle.
        "decimal_categories": pd.Categorical([_CATEGORIES[c] for c in codes], categories=_CATEGORIES),
        "whole": codes,
    }
    return pd.DataFrame({"k": keys[key], "o": pd.Series([_MISSING[i % len(_MISSING)] for i in range(N)],
                                                        dtype=object), "r": np.arange(N)})


def _kinds(values):
    return [(type(v), repr(v)) for v in values]


def _every_way(frame, persist):
    """The frame by each way of computing, each as a list of its
    partitions' frames (joined by none: pandas' own join would fill a
    partition of missing values alike)."""
    return {
        "compute": [frame.compute()],
        "persist": [part.compute() for part in persist(frame).to_delayed()],
        "to_delayed": list(dask.compute(*frame.to_delayed())),
        "partitions": [frame.partitions[i].compute() for i in range(frame.npartitions)],
    }


def _check(ts, pdf, persist):
    frame = ts.run_step(dd.from_pandas(pdf, npartitions=40),
                        Step(StepType.SORT, {StepParam.COLUMN_LIST: ["k"], StepParam.ASCENDING_LIST: [False]}, False))
    names = {str(key[0] if isinstance(key, tuple) else key) for key in frame.optimize().__dask_graph__()}
    assert any(name.startswith("split-taskshuffle") for name in names), "moved by the task shuffle"
    want = pdf.sort_values("k", ascending=False, kind="stable")
    for way, parts in _every_way(frame, persist).items():
        got = [row for part in parts for row in part["r"]]
        assert got == want["r"].tolist(), way
        assert _kinds(v for part in parts for v in part["o"]) == _kinds(want["o"]), way


@pytest.mark.parametrize("key", ["decimal_categories", "whole"])
def test_missing_objects_come_back_as_they_were_through_the_task_shuffle(ts, key):
    pdf = _frame(key)
    with dask.config.set({"scheduler": "sync", "dataframe.shuffle.method": "tasks",
                          "dataframe.convert-string": False}):
        _check(ts, pdf, lambda frame: frame.persist())


@pytest.mark.parametrize("configured", [None, "tasks"])
def test_missing_objects_come_back_as_they_were_through_the_task_shuffle_on_cluster(cluster, ts, time_limit,
                                                                                    configured):
    # A key of Decimal categories goes by the task shuffle whatever is set.
    pdf = _frame("decimal_categories")
    with dask.config.set({"dataframe.shuffle.method": configured, "dataframe.convert-string": False}):
        _check(ts, pdf, cluster.persist)
