"""Steps that drop rows after a Dask sort (an inner join, a filter, a delete
of missing values) leave both end partitions holding at least an even
share of the rows left, so Dask's head and tail, which read one end only,
give pandas' rows; and a sort of values pandas cannot order fails every way
with pandas' error. Checked by counting rows, never by time."""
import dask
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402
from quorvanecore.wirebase import InMemoryConnConf  # noqa: E402


def step(kind, **params):
    return Step(getattr(StepType, kind), {StepParam[k]: v for k, v in params.items()}, False)


def sort_step(by, ascending):
    return step("SORT", COLUMN_LIST=[by], ASCENDING_LIST=[ascending])


def join(keys, technique="inner"):
    return Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=pd.DataFrame({"key": keys, "n": np.arange(len(keys))})),
                                "LEFT_KEY_COLUMN_NAME": "k", "RIGHT_KEY_COLUMN_NAME": "key",
                                "JOIN_TECHNIQUE": technique, "JOIN_SUFFIX_FOR_OVERLAP": "_r",
                                "JOIN_SUMMARY_COLUMN": False}, False)


def frame(n):
    """Keys 0, 1, 2 in turn; `v` missing where the key is 2."""
    k = np.arange(n) % 3
    return pd.DataFrame({"k": k, "r": np.arange(n), "v": np.where(k == 2, np.nan, np.arange(n) * 0.5)})


# Each drops every row of an end key: the first key ascending or the last.
LATER = {
    "inner_join": [join([0, 1])],
    "inner_join_of_the_middle": [join([1])],
    "filter": [step("RUN_FILTER", FILTER_EXPRESSION="col[k] != 2")],
    "filter_then_formula": [step("RUN_FILTER", FILTER_EXPRESSION="col[k] < 2"),
                            step("RUN_FORMULA", NEW_COLUMN_NAME="i", FORMULA_EXPRESSION="CREATE_INDICES()"),
                            step("RUN_FORMULA", NEW_COLUMN_NAME="w", FORMULA_EXPRESSION="col[r] * 2")],
    "delete_missing": [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["v"])],
    "filter_then_sort": [step("RUN_FILTER", FILTER_EXPRESSION="col[k] != 2"), sort_step("r", False)],
    "two_filters": [step("RUN_FILTER", FILTER_EXPRESSION="col[k] != 0"), step("RUN_FILTER", FILTER_EXPRESSION="col[k] != 2")],
}


def run(ts, rows, steps):
    for the_step in steps:
        if the_step.step_type == StepType.SORT:
            params = the_step.step_params
            rows = rows.sort_values(params[StepParam.COLUMN_LIST], ascending=params[StepParam.ASCENDING_LIST],
                                    kind="stable") if isinstance(rows, pd.DataFrame) else ts.run_step(rows, the_step)
        else:
            rows = ts.run_step(rows.copy() if isinstance(rows, pd.DataFrame) else rows, the_step)
    return rows


@pytest.mark.parametrize("parts", [4, 9, 40])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("later", list(LATER))
def test_head_and_tail_after_steps_that_drop_rows_give_pandas_rows(ts, later, ascending, parts):
    # The ends held only the dropped key: head or tail gave no row.
    n = 48 if parts < 40 else 1_200
    pdf = frame(n)
    steps = [sort_step("k", ascending)] + LATER[later]
    out = run(ts, dd.from_pandas(pdf, npartitions=parts), steps)
    want = run(ts, pdf, steps)
    assert out.npartitions == parts
    parts_rows = dask.compute(*out.to_delayed())
    sizes = [len(part) for part in parts_rows]
    share = len(want) // parts
    assert min(sizes[0], sizes[-1]) >= share, sizes
    pd.testing.assert_frame_equal(pd.concat(parts_rows), want, check_index_type=False)
    pd.testing.assert_frame_equal(out.compute(), want, check_index_type=False)
    for k in sorted({1, share // 2, share}):
        pd.testing.assert_frame_equal(out.head(k), want.head(k), check_index_type=False)
        pd.testing.assert_frame_equal(out.tail(k), want.tail(k), check_index_type=False)


def test_ends_keep_their_rows_where_nothing_was_dropped_from_them(ts):
    # A filter that drops rows of a middle key only: every row stays in its
    # partition, and no partition is copied.
    pdf = frame(48)
    sorted_frame = run(ts, dd.from_pandas(pdf, npartitions=6), [sort_step("r", True)])
    kept = run(ts, sorted_frame, [step("RUN_FILTER", FILTER_EXPRESSION="col[k] != 1")])
    before = [part[pdf["k"].iloc[part.index] != 1] for part in dask.compute(*sorted_frame.to_delayed())]
    after = dask.compute(*kept.to_delayed())
    assert [len(part) for part in after] == [len(part) for part in before]
    for got, want in zip(after, before):
        pd.testing.assert_frame_equal(got, want)


def test_a_filter_without_a_sort_below_keeps_dask_s_partitions(ts):
    # Partitions of known bounds stay so (a time sample needs them).
    pdf = pd.DataFrame({"d": pd.date_range("2024-01-01", periods=48, freq="h"), "v": np.arange(48.0)}).set_index("d")
    ddf = dd.from_pandas(pdf.reset_index(), npartitions=4)
    kept = run(ts, ddf, [step("RUN_FILTER", FILTER_EXPRESSION="col[v] > 30")])
    assert kept.known_divisions
    assert [len(part) for part in dask.compute(*kept.to_delayed())] == [0, 0, 5, 12]


# ---------------------------------------------------------------- kinds pandas cannot order


def one_kind_each(values, parts):
    """Rows of two kinds, each partition holding one: the partitions sort
    alone, and only the cut meets both."""
    n = len(values)
    pdf = pd.DataFrame({"k": pd.Series(values * (parts * 2), dtype=object), "r": np.arange(n * parts * 2)})
    second = np.array([i % n >= n // 2 for i in range(len(pdf))])
    return pdf.iloc[np.argsort(second, kind="stable")].reset_index(drop=True)


UNORDERED = {
    "whole_numbers_and_text": [5, 3, 1, 4, 2, 0] + list("fedcba"),
    "naive_and_zoned_times": list(pd.date_range("2024-01-01", periods=6)) +
                             list(pd.date_range("2024-01-01", periods=6, tz="UTC")),
}

WAYS = {
    "compute": lambda out: out.compute(),
    "len": len,
    "first_partition": lambda out: out.partitions[0].compute(),
    "head": lambda out: out.head(3),
    "tail": lambda out: out.tail(3),
    "to_delayed": lambda out: dask.compute(*out.to_delayed()),
}


def words(error):
    # Which two kinds pandas names first depends on which pair it compared.
    return str(error).replace("'int' and 'str'", "'str' and 'int'")


@pytest.mark.parametrize("parts", [2, 40])
@pytest.mark.parametrize("way", list(WAYS))
@pytest.mark.parametrize("kinds", list(UNORDERED))
def test_a_sort_of_values_pandas_cannot_order_fails_every_way_with_pandas_error(ts, kinds, way, parts):
    # Partitions of one kind each were cut in an order of their kinds: every
    # partition-wise way gave rows where pandas refuses the frame.
    pdf = one_kind_each(UNORDERED[kinds], parts)
    with pytest.raises(TypeError) as on_pandas:
        ts.run_step(pdf.copy(), sort_step("k", True))
    out = ts.run_step(dd.from_pandas(pdf, npartitions=parts), sort_step("k", True))  # lazy: the types tell nothing
    with pytest.raises(TypeError) as on_dask:
        WAYS[way](out)
    assert words(on_dask.value) == words(on_pandas.value)


@pytest.mark.parametrize("parts", [4, 40])
def test_laying_out_the_rows_a_join_leaves_costs_a_sort_s_cut(ts, parts, monkeypatch):
    # The rows left are cut as a sort of as many partitions cuts: its
    # summaries, its cut and its moves, and no more.
    from quorvanecore import _daskglue

    def tasks(frame):
        return len(frame.optimize().__dask_graph__())

    def joined():
        return tasks(run(ts, dd.from_pandas(frame(40 * parts), npartitions=parts),
                         [sort_step("k", True)] + LATER["inner_join"]))

    laid_out = joined()
    other = dd.from_pandas(frame(40 * parts).assign(q=1.0), npartitions=parts)
    cut = tasks(run(ts, other, [sort_step("r", True)])) - tasks(other)
    monkeypatch.setattr(_daskglue, "ends_filled", lambda frame: frame)
    assert laid_out - joined() == cut


@pytest.mark.parametrize("parts", [4, 40])
@pytest.mark.parametrize("way", list(WAYS))
@pytest.mark.parametrize("kinds", list(UNORDERED))
def test_several_keys_rank_a_mixed_key_as_pandas_does(ts, kinds, way, parts):
    # pandas ranks each of several keys as ordered categories: whole numbers
    # before text, while naive beside zoned times stay refused.
    pdf = one_kind_each(UNORDERED[kinds], parts)
    sort = step("SORT", COLUMN_LIST=["k", "r"], ASCENDING_LIST=[True, False])
    out = ts.run_step(dd.from_pandas(pdf, npartitions=parts), sort)
    try:
        expected = ts.run_step(pdf.copy(), sort)
    except TypeError as on_pandas:
        with pytest.raises(TypeError) as on_dask:
            WAYS[way](out)
        assert str(on_dask.value) == str(on_pandas)
        return
    got = WAYS[way](out)
    if way == "len":
        assert got == len(expected)
        return
    if way == "to_delayed":
        got = pd.concat(got)
    if way in ("first_partition", "head", "tail"):
        want = {"first_partition": expected.iloc[:len(got)], "head": expected.head(3),
                "tail": expected.tail(3)}[way]
    else:
        want = expected
    assert got["r"].tolist() == want["r"].tolist()


@pytest.mark.parametrize("technique", ["right", "outer"])
def test_right_and_outer_joins_keep_the_partitions_their_shuffle_gives(ts, technique, monkeypatch):
    # Their rows come in the order of Dask's shuffle of the keys, another at
    # each compute: ends filled from them would give other rows each time.
    from quorvanecore import _daskglue

    def tasks():
        out = run(ts, dd.from_pandas(frame(160), npartitions=4), [sort_step("k", True), join([0, 1], technique)])
        return len(out.optimize().__dask_graph__())

    kept = tasks()
    monkeypatch.setattr(_daskglue, "ends_filled", lambda frame: frame)
    assert kept == tasks()
