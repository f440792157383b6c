"""A sorted pipeline's graph gives each partition's last task the frame's
own key: no task is there only to rename one (on a cluster each is one
more round trip to the scheduler). Reading a frame's graph once changes
none of its later computes. Checked by counting tasks, never by time."""
import collections

import dask
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from dask._task_spec import Alias  # noqa: E402

from dask_layouts import compute_graph, join, keep, run_steps as run, sort_step, step  # noqa: E402


def frame(n=400):
    rng = np.random.default_rng(11)
    words = np.array([f"w{i:03d}" for i in range(50)], dtype=object)
    return pd.DataFrame({"id": np.arange(n), "t": words[rng.integers(0, 50, n)], "x": rng.random(n)})


def join_with(right):
    return join(right, "inner", "id")


PIPELINES = {
    "sort": [sort_step("t")],
    "sort_then_filter": [sort_step("t"), keep("col[x] > 0.5")],
    "sort_then_formula": [sort_step("t"), step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="col[x] * 2")],
    "two_sorts": [sort_step("t"), sort_step("x", False)],
    "join_then_sort": [join_with(pd.DataFrame({"key": range(0, 400, 3), "n": 1.0})), sort_step("t")],
    "sort_then_join": [sort_step("x"), join_with(pd.DataFrame({"key": range(0, 400, 3), "n": 1.0}))],
}


def renaming_tasks(graph):
    return [key for key, node in graph.items() if isinstance(node, Alias) and node.key != node.target]


@pytest.mark.parametrize("parts", [1, 8, 40])
@pytest.mark.parametrize("case", list(PIPELINES))
def test_no_task_only_renames_and_reading_the_graph_changes_no_compute(ts, case, parts):
    pdf = frame()
    source = dd.from_pandas(pdf, npartitions=parts, sort=False)
    fresh = compute_graph(run(ts, source, PIPELINES[case]))
    assert renaming_tasks(fresh) == []
    out = run(ts, source, PIPELINES[case])
    every = out.__dask_graph__()
    assert renaming_tasks(dict(every)) == []
    out.to_delayed()
    again = compute_graph(run(ts, source, PIPELINES[case]))
    # Before: 40 tasks more once the graph was read (a task a partition
    # renaming the sort's input).
    assert len(again) == len(fresh)
    pd.testing.assert_frame_equal(out.compute(scheduler="sync"), run(ts, pdf, PIPELINES[case]),
                                  check_index_type=False)


def test_a_task_the_graph_reads_keeps_its_key(ts):
    # The user's own frame holds its partitions' keys in a task of its own
    # (a tuple of them, as Dask's cumulative steps make): still read.
    pdf = frame(60)
    source = dd.from_pandas(pdf, npartitions=6, sort=False)
    running = source.assign(c=source["x"].cumsum())
    out = run(ts, running, [sort_step("t"), keep("col[c] > 1")])
    want = run(ts, pdf.assign(c=pdf["x"].cumsum()), [sort_step("t"), keep("col[c] > 1")])
    pd.testing.assert_frame_equal(out.compute(scheduler="sync"), want, check_index_type=False)
    names = collections.Counter(str(key[0] if isinstance(key, tuple) else key).rsplit("-", 1)[0]
                                for key in compute_graph(out))
    assert all(count <= 6 or not name.startswith("qvn-graph") for name, count in names.items()), names


def test_a_persisted_frame_sorts_on_a_cluster_after_its_graph_is_read(ts, cluster):
    # A persisted frame's graph holds the cluster's futures, not tasks.
    pdf = frame()
    source = cluster.persist(dd.from_pandas(pdf, npartitions=8, sort=False))
    steps = [sort_step("t"), keep("col[x] > 0.25")]
    out = run(ts, source, steps)
    len(out.__dask_graph__())
    want = run(ts, pdf, steps)
    for got in (cluster.compute(out).result(), pd.concat(dask.compute(*out.to_delayed())),
                cluster.persist(out).compute()):
        pd.testing.assert_frame_equal(got, want, check_index_type=False)


# The user's own frame read by a step and computed beside the result: each
# partition of the source read once, as Dask's own chain reads it (twice
# when the sort's input took the task's key under a name of its own).
TOGETHER = {
    "compute_with_the_source": lambda out, source: dask.compute(out, source),
    "concat_with_the_source": lambda out, source: dask.compute(dd.concat([out, source])),
    "merge_with_the_source": lambda out, source: dask.compute(out.merge(source[["id"]], on="id")),
}

READ_TWICE = {
    "sort": [sort_step("t")],
    "sort_then_formula": [sort_step("t"), step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="col[x] * 2")],
    "sort_then_filter": [sort_step("t"), keep("col[x] > 0.5")],
    "sort_then_join": [sort_step("x"), join_with(pd.DataFrame({"key": range(0, 400, 3), "n": 1.0}))],
    "two_sorts": [sort_step("t"), sort_step("x", False)],
}


@pytest.mark.parametrize("together", list(TOGETHER))
@pytest.mark.parametrize("parts", [1, 7])
@pytest.mark.parametrize("case", list(READ_TWICE))
def test_a_source_computed_beside_the_result_is_read_once(ts, case, parts, together, request):
    from dask_layouts import CountedReads

    if parts > 1 and (together != "compute_with_the_source" or case == "sort_then_filter"):
        # A sort's input is optimized alone: Dask fuses the source's read
        # into the input's tasks there, and into the user's concat, merge
        # or filter under other keys.
        request.applymarker(pytest.mark.xfail(strict=True, reason="the sort's input is optimized alone"))

    pdf = frame()
    reads = CountedReads(pdf, parts)
    source = reads.frame()
    out = run(ts, source, READ_TWICE[case])
    with dask.config.set(scheduler="sync"):
        TOGETHER[together](out, source)
    theirs = CountedReads(pdf, parts)
    own = theirs.frame().sort_values("t")
    with dask.config.set(scheduler="sync"):
        TOGETHER[together](own, theirs.frame())
    assert theirs.counts == [1] * parts
    assert reads.counts == theirs.counts


# A frame Dask optimizes to a persisted frame itself (all its columns, as
# many partitions), sorted and computed beside that frame: the sort's input
# is then the persisted frame under its own name (Dask keeps one instance
# of a FromGraph per name), and every frame gives its own rows.
AS_PERSISTED = {
    # (the frame made of the persisted one, the same of the pandas rows)
    "all_columns": (lambda held: held[["id", "t", "x"]], lambda rows: rows),
    "same_partitions": (lambda held: held.repartition(npartitions=held.npartitions), lambda rows: rows),
    "columns_reordered": (lambda held: held[["x", "id", "t"]], lambda rows: rows[["x", "id", "t"]]),
    "filtered": (lambda held: held[held.x > 0.5], lambda rows: rows[rows.x > 0.5]),
}


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
@pytest.mark.parametrize("parts", [1, 7])
@pytest.mark.parametrize("case", list(AS_PERSISTED))
def test_a_frame_optimized_to_a_persisted_one_sorts_beside_it(ts, case, parts, scheduler):
    pdf = frame()
    with dask.config.set(scheduler=scheduler):
        held = dd.from_pandas(pdf, npartitions=parts, sort=False).persist()
        shape, shape_rows = AS_PERSISTED[case]
        shaped, want = shape(held), shape_rows(pdf)
        out = run(ts, shaped, [sort_step("t")])
        got, got_shaped, got_held = dask.compute(out, shaped, held)
    pd.testing.assert_frame_equal(got, run(ts, want.copy(), [sort_step("t")]), check_dtype=False)
    pd.testing.assert_frame_equal(got_shaped, want, check_dtype=False)
    pd.testing.assert_frame_equal(got_held, pdf, check_dtype=False)


def random_key(part):
    return part.assign(key=np.random.default_rng().random(len(part)))


# A source whose function draws new numbers at each call (the user's
# map_partitions), computed beside the pipeline's result: (the frame the
# steps read, made of the source; the steps). Dask's own chain
# (sort_values, a filter) reads each partition once, so every row of the
# result has the key the frame beside it shows.
RANDOM_SOURCE = {
    "sort": (lambda source: source, [sort_step("key")]),
    "filter_beneath_the_sort": (lambda source: source[source.key > 0.5], [sort_step("key")]),
    "filter_step_then_sort": (lambda source: source, [keep("col[key] > 0.5"), sort_step("key")]),
    "sort_then_filter_step": (lambda source: source, [sort_step("key"), keep("col[key] > 0.5")]),
}


@pytest.mark.parametrize("scheduler", ["sync", "threads"])
@pytest.mark.parametrize("parts", [1, 7])
@pytest.mark.parametrize("case", list(RANDOM_SOURCE))
def test_a_random_column_sorted_beside_its_frame_gives_the_same_rows(ts, case, parts, scheduler, request):
    made, steps = RANDOM_SOURCE[case]
    if case in ("filter_beneath_the_sort", "filter_step_then_sort") or (case == "sort_then_filter_step" and parts > 1):
        # The sort's input is optimized alone: the source's read is fused
        # into its tasks under other keys, and so runs twice.
        request.applymarker(pytest.mark.xfail(strict=True, reason="the sort's input is optimized alone"))
    source = made(dd.from_pandas(frame(), npartitions=parts, sort=False).map_partitions(random_key))
    out = run(ts, source, steps)
    with dask.config.set(scheduler=scheduler):
        got, beside = dask.compute(out, source)
    assert len(got) and got["key"].is_monotonic_increasing
    pd.testing.assert_series_equal(got.set_index("id")["key"], beside.set_index("id")["key"].loc[got["id"]])
