"""Joins of a Dask frame with an in-memory lookup: each left row's partners
come in pandas' order when the lookup repeats keys; right and outer joins
cost about Dask's own merge in tasks, and a head runs no more tasks than
Dask's own; keys whose texts differ only in their kind give no Dask
warning."""
import warnings

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")
hypothesis = pytest.importorskip("hypothesis")

import dask  # noqa: E402
from dask.callbacks import Callback  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402
from quorvanecore.wirebase import InMemoryConnConf  # noqa: E402
from dask_layouts import compute_graph  # noqa: E402


def join(right, how, left_key="k", right_key="key", summary=False):
    return Step(StepType.JOIN, {StepParam.CONN_CONF: InMemoryConnConf(df=right),
                                StepParam.LEFT_KEY_COLUMN_NAME: left_key, StepParam.RIGHT_KEY_COLUMN_NAME: right_key,
                                StepParam.JOIN_TECHNIQUE: how, StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r",
                                StepParam.JOIN_SUMMARY_COLUMN: summary}, False)


def pandas_shortcut_applies(left, right, how):
    """Where pandas' own inner join of the whole frame takes its shortcut for
    one partner a row while a row has several: the rows joined number the
    left rows, and the lookup repeats a key (the one difference the docs
    list)."""
    joined = left.merge(right, how="inner", left_on="k", right_on="key")
    return how == "Inner" and len(joined) == len(left) and right["key"].duplicated().any()


def in_left_order(left, right, how):
    """pandas' order for a join of a whole frame: the left rows in order,
    each with its partners in the lookup's order."""
    placed = left.assign(_l=np.arange(len(left))).merge(right.assign(_r=np.arange(len(right))), how=how.lower(),
                                                        left_on="k", right_on="key")
    return placed.sort_values(["_l", "_r"], kind="stable", ignore_index=True).drop(columns=["_l", "_r"])


def check_order(ts, left, right, parts, how):
    got = ts.run_step(dd.from_pandas(left, npartitions=parts), join(right, how)).compute()
    want = left.merge(right, how=how.lower(), left_on="k", right_on="key")
    if parts > 1 and pandas_shortcut_applies(left, right, how):
        want = in_left_order(left, right, how)
    pd.testing.assert_frame_equal(got, want, check_dtype=False)
    assert got.index.equals(pd.RangeIndex(len(want)))


# Left keys of which only some have partners, the lookup repeating keys.
ORDER_CASES = {
    "issue_example": ([1, 3, 0, 1, 3, 0, 2, 1, 2], [2, 3, 3, 2], 2),
    "every_partition_alike": ([0, 2, 1, 2] * 3, [2, 3, 3, 2], 3),
    "three_partners": ([5, 1, 1, 4, 4, 1, 7, 7], [1, 4, 1, 1, 4, 9], 4),
}


@pytest.mark.parametrize("how", ["Inner", "Left"])
@pytest.mark.parametrize("name", list(ORDER_CASES))
def test_repeated_lookup_keys_come_in_pandas_order(ts, name, how):
    keys, lookup, parts = ORDER_CASES[name]
    left = pd.DataFrame({"k": keys, "i": range(len(keys))})
    right = pd.DataFrame({"key": lookup, "w": range(len(lookup))})
    check_order(ts, left, right, parts, how)


def test_issue_example_gives_the_last_rows_partners_in_lookup_order(ts):
    left = pd.DataFrame({"k": [1, 3, 0, 1, 3, 0, 2, 1, 2], "i": range(9)})
    right = pd.DataFrame({"key": [2, 3, 3, 2], "w": [0, 1, 2, 3]})
    got = ts.run_step(dd.from_pandas(left, npartitions=2), join(right, "Inner")).compute()
    assert got.loc[got["i"] == 8, "w"].tolist() == [0, 3]


@settings(max_examples=40, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(keys=st.lists(st.integers(0, 6), max_size=30), lookup=st.lists(st.integers(0, 6), min_size=1, max_size=8),
       parts=st.integers(1, 6), how=st.sampled_from(["Inner", "Left"]), text=st.booleans())
def test_partners_order_over_drawn_keys(ts, keys, lookup, parts, how, text):
    left = pd.DataFrame({"k": keys, "i": range(len(keys))}, dtype="int64")
    right = pd.DataFrame({"key": lookup, "w": range(len(lookup))}, dtype="int64")
    if text:
        left["k"], right["key"] = left["k"].astype(str).astype(object), right["key"].astype(str).astype(object)
    check_order(ts, left, right, max(1, min(parts, len(keys))), how)


# ------------------------------------------------------------------ right and outer joins' cost

class Ran(Callback):
    def __init__(self):
        super().__init__()
        self.names = []

    def _posttask(self, key, result, dsk, state, id):
        self.names.append(key[0] if isinstance(key, tuple) else key)


def compute_graph_size(frame):
    """The tasks a `compute()` of `frame` runs, as Dask builds its graph."""
    return len(compute_graph(frame))


def head_reads(frame):
    """What a `head(5)` runs: its tasks, partitions of the source read, and
    partitions the join computes."""
    with dask.config.set(scheduler="sync"), Ran() as ran:
        frame.head(5)
    reads = {kind: sum(kind in name for name in ran.names) for kind in ("frompandas", "blockwisemerge")}
    return len(ran.names), reads


def canonical(frame):
    """The rows in an order of their own values (a shuffle gives its own)."""
    return frame.sort_values(list(frame.columns), ignore_index=True)


def shuffled_frames(ts, parts, how):
    rng = np.random.default_rng(parts)
    rows = parts * 30
    left = pd.DataFrame({"k": rng.integers(0, 60, rows), "x": rng.random(rows)})
    right = pd.DataFrame({"key": np.arange(30, 90), "w": rng.random(60)})
    ddf = dd.from_pandas(left, npartitions=parts)
    ours = ts.run_step(ddf, join(right, how))
    own = ddf.merge(right, how=how.lower(), left_on="k", right_on="key", suffixes=("", "_r"))
    return left, right, ours, own


@pytest.mark.parametrize("parts", [8, 64, 500])
@pytest.mark.parametrize("how", ["Right", "Outer"])
def test_shuffled_join_tasks_within_a_quarter_of_dasks_own(ts, how, parts):
    left, right, ours, own = shuffled_frames(ts, parts, how)
    # The graph of every partition, and the graph a compute runs.
    assert len(ours.__dask_graph__()) <= 1.25 * len(own.__dask_graph__())
    assert compute_graph_size(ours) <= compute_graph_size(own)


@pytest.mark.parametrize("parts", [8, 64])
@pytest.mark.parametrize("how", ["Right", "Outer"])
def test_shuffled_join_head_reads_no_more_than_dasks_own(ts, how, parts):
    left, right, ours, own = shuffled_frames(ts, parts, how)
    (tasks, reads), (own_tasks, own_reads) = head_reads(ours), head_reads(own)
    assert reads["frompandas"] <= own_reads["frompandas"] and reads["blockwisemerge"] <= own_reads["blockwisemerge"]
    assert own_reads["blockwisemerge"] > 0
    # One more: the call that puts the types back and numbers the first
    # partition, run in the join's own fused task.
    assert tasks <= own_tasks + 1
    got = ours.compute()
    want = left.merge(right, how=how.lower(), left_on="k", right_on="key", suffixes=("", "_r"))
    assert got.index.equals(pd.RangeIndex(len(want)))
    pd.testing.assert_frame_equal(canonical(got), canonical(want))
    # Each partition numbered on from those before it, as compute numbers them.
    numbers = np.concatenate([part.index.to_numpy() for part in dask.compute(*ours.to_delayed())])
    assert numbers.tolist() == list(range(len(want)))


class Grouped(Callback):
    """Rows of the groups a task shuffle's tasks give (a dict of frames a
    task): those it moves."""

    def __init__(self):
        super().__init__()
        self.rows = 0

    def _posttask(self, key, result, dsk, state, id):
        if isinstance(result, dict):
            self.rows += sum(len(group) for group in result.values() if isinstance(group, pd.DataFrame))


@pytest.mark.parametrize("parts", [8, 40])
@pytest.mark.parametrize("how", ["Right", "Outer"])
def test_shuffled_join_head_holds_no_more_rows_than_dasks_own(ts, how, parts):
    """Dask's own head has its shuffle move the first partition's rows
    alone; the head of ours does so too (a task shuffle's groups are task
    results, so they can be counted)."""
    left, right, ours, own = shuffled_frames(ts, parts, how)
    moved = []
    for frame in (ours, own):
        with dask.config.set({"scheduler": "sync", "dataframe.shuffle.method": "tasks"}), Grouped() as counted:
            frame.head(5)
        moved.append(counted.rows)
    assert 0 < moved[0] <= moved[1]


@pytest.mark.parametrize("method", ["tasks", "disk"])
@pytest.mark.parametrize("how", ["Right", "Outer"])
def test_shuffled_join_picks_numbered_as_the_whole_frame(ts, how, method):
    """A pick of some partitions, and a head of several, reads the join's
    partitions up to the last picked: each holds the rows of the partition a
    compute of every one gives (a shuffle through files gives them in the
    order its tasks ran), numbered on from those before it."""
    left, right, ours, own = shuffled_frames(ts, 6, how)
    with dask.config.set({"scheduler": "sync", "dataframe.shuffle.method": method}):
        parts = dask.compute(*ours.to_delayed())
        starts = np.cumsum([0] + [len(part) for part in parts]).tolist()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # fewer rows than asked for
            head = ours.head(starts[-1] + 1, npartitions=3)
        for picked in ([0], [2], [1, 3], [0, 1, 2], [5]):
            got = ours.partitions[picked].compute()
            assert got.index.tolist() == [n for i in picked for n in range(starts[i], starts[i + 1])]
            pd.testing.assert_frame_equal(canonical(got), canonical(pd.concat([parts[i] for i in picked])),
                                          check_exact=True)
    assert head.index.equals(pd.RangeIndex(starts[3]))
    pd.testing.assert_frame_equal(canonical(head), canonical(pd.concat(parts[:3])), check_exact=True)
    assert dict(head.dtypes) == dict(ours.dtypes)
    assert pd.concat(parts).index.equals(pd.RangeIndex(starts[-1]))


# ------------------------------------------------------------------ no Dask warning on text kinds

TEXT_KINDS = [object, "string[python]", "string[pyarrow]"]


@pytest.mark.parametrize("how", ["Inner", "Left", "Right", "Outer"])
@pytest.mark.parametrize("left_kind", TEXT_KINDS, ids=["object", "string", "arrow"])
@pytest.mark.parametrize("right_kind", TEXT_KINDS, ids=["object", "string", "arrow"])
def test_text_keys_of_another_kind_join_without_warning(ts, how, left_kind, right_kind):
    left = pd.DataFrame({"city": pd.array(["Oslo", "Rome", "Oslo", "Bern"], dtype=left_kind), "n": range(4)})
    right = pd.DataFrame({"city": pd.array(["Oslo", "Rome"], dtype=right_kind), "country": ["NO", "IT"]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = ts.run_step(dd.from_pandas(left, npartitions=2), join(right, how, "city", "city"))
        got = out.compute()
    assert [str(w.message) for w in caught] == []
    want = left.merge(right, how=how.lower(), on="city")
    order = ["city", "n"]
    pd.testing.assert_frame_equal(got.sort_values(order, ignore_index=True), want.sort_values(order, ignore_index=True),
                                  check_dtype=False)


def test_keys_of_other_types_still_warn(ts):
    """Keys of other types than text keep Dask's warning."""
    left = pd.DataFrame({"k": [1, 2], "n": [1, 2]})
    right = pd.DataFrame({"key": [1.0, 2.0], "w": [0.5, 1.5]})
    with pytest.warns(UserWarning, match="merge column data type mismatches"):
        ts.run_step(dd.from_pandas(left, npartitions=2), join(right, "Left"))


@pytest.mark.dask_defaults
def test_readme_example_on_a_dask_frame_prints_only_its_results(capsys):
    from quorvanecore.pipecore import DataPipelineInternal

    sales = pd.DataFrame({
        "day": ["2024-01-01", "2024-01-01", "2024-01-02", "2024-01-04", "not a day"],
        "city": ["Oslo", "Rome", "Oslo", None, "Rome"],
        "qty": ["1", "2", "3", "4", "5"],
        "price": [2.0, None, 4.0, 5.0, 6.0],
    })
    countries = pd.DataFrame({"city": ["Oslo", "Rome"], "country": ["NO", "IT"]})

    def run(frame):
        pipe = DataPipelineInternal(frame)
        pipe.change_column_type("day", "DateTime")
        pipe.change_column_type("qty", "Integer")
        pipe.handle_missing("average", ["price"], "")
        pipe.handle_missing("custom", ["city"], "Oslo")
        pipe.join("city", "city", conn_conf_json=InMemoryConnConf(df=countries), join_technique="Inner")
        pipe.group_by_column(["country"], {"qty": ["sum"], "price": ["mean", "max"]})
        return pipe.get_df_copy()

    want = run(sales.copy())
    capsys.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = run(dd.from_pandas(sales, npartitions=2))
        computed = got.compute()
    assert [str(w.message) for w in caught] == []
    assert capsys.readouterr() == ("", "")
    pd.testing.assert_frame_equal(computed.reset_index(drop=True), want.reset_index(drop=True), check_dtype=False)
    assert dict(computed.dtypes) == dict(got.dtypes)
