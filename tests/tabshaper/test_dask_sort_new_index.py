"""The user's own new index (`reset_index`, with `drop` or not) after a Dask
sort and any later step: a head, a tail or a partition of it gives the
labels Dask's own chain gives (0..k-1 for a head or a tail of k rows, each
partition numbered from 0), over pandas' rows. The same on a LocalCluster
is checked in test_dask_sort_cluster.py."""
import warnings

import dask
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

dd = pytest.importorskip("dask.dataframe")

from dask_layouts import keep, run_steps, sort_step, step  # noqa: E402

# Steps after the sort: none, a filter (goes beneath the sort), a formula
# (the frame marked as in order), CREATE_INDICES (whose running count no
# head is taken beneath: every partition's first rows are read), a join
# (the rows cut again).
LATER = {
    "none": [],
    "filter": [keep("col[v] >= 133")],
    "formula": [step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[v] * 2")],
    "indices": [step("RUN_FORMULA", NEW_COLUMN_NAME="i", FORMULA_EXPRESSION="CREATE_INDICES()")],
    "join": [step("JOIN", CONN_CONF=None, LEFT_KEY_COLUMN_NAME="v", RIGHT_KEY_COLUMN_NAME="v",
                  JOIN_TECHNIQUE="Inner", JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)],
}


def steps_of(later):
    from quorvanecore.wirebase import InMemoryConnConf

    out = [sort_step("key")]
    for the_step in LATER[later]:
        if the_step.step_type.name == "JOIN":
            right = pd.DataFrame({"v": np.arange(0, 400, 2), "w": np.arange(200) * 0.5})
            the_step = step("JOIN", CONN_CONF=InMemoryConnConf(df=right), LEFT_KEY_COLUMN_NAME="v",
                            RIGHT_KEY_COLUMN_NAME="v", JOIN_TECHNIQUE="Inner", JOIN_SUFFIX_FOR_OVERLAP="_r",
                            JOIN_SUMMARY_COLUMN=False)
        out.append(the_step)
    return out


def source(rows, seed=1):
    # Keys all differ, so pandas' order is the one reference for every engine.
    return pd.DataFrame({"key": np.random.default_rng(seed).permutation(rows).astype(float),
                         "v": np.arange(rows)})


def taken(frame, way, k):
    if way == "head":
        return frame.head(k)
    if way == "tail":
        return frame.tail(k)
    return frame.partitions[k].compute()


def check(ts, rows, parts, later, drop, way, k):
    pdf = source(rows)
    steps = steps_of(later)
    ours = run_steps(ts, dd.from_pandas(pdf, npartitions=parts), steps)
    want = run_steps(ts, pdf, steps)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no "Insufficient elements" of a short head
        if way == "partition":
            k = k % ours.npartitions
            # The partition's rows as the frame without the new index holds them.
            expected = ours.partitions[k].compute().reset_index(drop=drop)
        else:
            expected = (want.head(k) if way == "head" else want.tail(k)).reset_index(drop=drop)
        got = taken(ours.reset_index(drop=drop), way, k)
    assert list(got.index) == list(range(len(expected)))
    pd.testing.assert_frame_equal(got, expected, check_index_type=False)


@pytest.mark.parametrize("parts", [1, 7, 40])
@pytest.mark.parametrize("later", list(LATER))
@pytest.mark.parametrize("way,k", [("head", 100), ("tail", 60), ("head", 1), ("tail", 0), ("partition", 3)])
@pytest.mark.parametrize("drop", [True, False])
def test_a_new_index_after_a_sort_numbers_the_rows_taken(ts, parts, later, way, k, drop):
    # 7 partitions: a head of 100 gave the labels 0..56, then 0..42 again
    # (each partition's own numbering joined), so .loc[60] gave two rows.
    with dask.config.set(scheduler="threads"):
        check(ts, 400, parts, later, drop, way, k)


@pytest.mark.parametrize("later", ["none", "filter", "formula"])
@pytest.mark.parametrize("way", ["head", "tail"])
def test_labels_are_those_of_dask_s_own_chain(ts, later, way):
    """Against Dask's own sort_values and the same later step: at 40
    partitions, after a sort and a filter, head(10) gave [0, 1, 2, 0, 1, 2,
    3, 0, 1, 2]."""
    pdf = source(400)
    ddf = dd.from_pandas(pdf, npartitions=40)
    theirs = ddf.sort_values("key")
    if later == "filter":
        theirs = theirs[theirs.v >= 133]
    elif later == "formula":
        theirs = theirs.assign(f=theirs.v * 2)
    ours = run_steps(ts, ddf, steps_of(later))
    with dask.config.set(scheduler="threads"):
        for drop in (True, False):
            got = taken(ours.reset_index(drop=drop), way, 10)
            own = taken(theirs.reset_index(drop=drop), way, 10)
            assert list(got.index) == list(own.index) == list(range(10))
            assert got["key"].tolist() == own["key"].tolist()


@settings(max_examples=40, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(rows=st.integers(0, 120), parts=st.sampled_from([1, 7, 40]), later=st.sampled_from(sorted(LATER)),
       drop=st.booleans(), way=st.sampled_from(["head", "tail", "partition"]), k=st.integers(0, 130))
# Fewer rows than partitions: some are empty, the first short.
@example(rows=25, parts=40, later="none", drop=True, way="head", k=25)
@example(rows=25, parts=40, later="filter", drop=False, way="tail", k=9)
@example(rows=3, parts=40, later="indices", drop=True, way="head", k=3)
@example(rows=0, parts=7, later="none", drop=False, way="tail", k=4)
def test_a_new_index_after_a_sort_as_drawn(ts, rows, parts, later, drop, way, k):
    with dask.config.set(scheduler="threads"):
        check(ts, rows, parts, later, drop, way, k)
