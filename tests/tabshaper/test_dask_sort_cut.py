"""Where a Dask sort puts the rows: its cut reads the whole key (every sort
column in its direction, objects by their values) and then the frame's
order, so the partitions hold about as many rows each however few values
the key has, both end partitions hold at least an even share of the rows
(Dask's head and tail read one of them), and every way of taking the rows
gives pandas' stable order. Checked by counting rows, never by time."""
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal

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
    by = [by] if isinstance(by, str) else list(by)
    ascending = [ascending] * len(by) if isinstance(ascending, bool) else list(ascending)
    return step("SORT", COLUMN_LIST=by, ASCENDING_LIST=ascending)


def stable(rows, by, ascending):
    by = [by] if isinstance(by, str) else list(by)
    ascending = [ascending] * len(by) if isinstance(ascending, bool) else list(ascending)
    return rows.sort_values(by, ascending=ascending, kind="stable", na_position="last")


def partitions(frame):
    """The frame's partitions, computed together."""
    return list(dask.compute(*frame.to_delayed()))


def assert_even(sizes):
    """No partition empty, the largest at most twice an even share, both
    ends at least an even share (rounded down)."""
    rows, count = sum(sizes), len(sizes)
    assert min(sizes) >= 1, f"an empty partition: {sizes}"
    assert max(sizes) <= 2 * rows / count, f"a partition past twice an even share ({rows / count:.1f}): {sizes}"
    assert min(sizes[0], sizes[-1]) >= rows // count, f"an end partition under an even share: {sizes}"


def assert_every_way(frame, want, ks):
    """Every way of taking the rows gives `want`: whole, the partitions
    together (each in the frame's declared types) and one by one (the
    ends), persisted, counted, Dask's head (of the first partition and of
    all) and tail (of the last) for each k of `ks`."""
    # The user's own calls, kept lazy and computed together, but for the
    # ends taken alone: the sort's cut is then found once for them all.
    # (Dask pairs results with the wrong calls where delayed objects and
    # frames are computed together.)
    n, ends = frame.npartitions, sorted({0, frame.npartitions - 1})
    ways = [frame, *(frame.partitions[i] for i in range(n))]
    for k in ks:
        ways += [frame.head(k, compute=False), frame.head(k, npartitions=-1, compute=False), frame.tail(k, compute=False)]
    whole, *rest = dask.compute(*ways)
    parts, taken = rest[:n], rest[n:]
    pd.testing.assert_frame_equal(whole, want)
    for i, part in enumerate(parts):
        pd.testing.assert_series_equal(part.dtypes, frame._meta.dtypes, obj=f"partition {i}'s types")
    pd.testing.assert_frame_equal(pd.concat(parts), want)
    for i in ends:
        pd.testing.assert_frame_equal(frame.partitions[i].compute(), parts[i])
    pd.testing.assert_frame_equal(frame.persist().compute(), want)
    assert len(frame) == len(want)
    for j, k in enumerate(ks):
        first, head, tail = taken[3 * j:3 * j + 3]
        pd.testing.assert_frame_equal(first, want.head(k))
        pd.testing.assert_frame_equal(head, want.head(k))
        pd.testing.assert_frame_equal(tail, want.tail(k))
    return [len(part) for part in parts]


ROWS = 4_000


def _key_kinds():
    rng = np.random.default_rng(89)
    n = ROWS
    values = rng.integers(0, 400, n)
    gaps = rng.random(n) < 0.1
    day = date(2020, 1, 1)
    # Hours across New York's change to summer time (2024-03-10).
    zoned = pd.Series(pd.Timestamp("2024-03-08", tz="America/New_York") + pd.to_timedelta(values, unit="h"))
    return {
        "decimal": pd.Series(np.where(gaps, np.nan, rng.normal(size=n))),
        "whole": pd.Series(values - 200),
        "unsigned": pd.Series(values.astype("uint64") * np.uint64(2 ** 55)),
        "dates": pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(values, unit="D")).where(~gaps),
        "zoned": zoned.where(~gaps),
        "durations": pd.Series(pd.to_timedelta(values, unit="min")).where(~gaps),
        "text": pd.Series([None if g else f"w{v:03d}" for v, g in zip(values, gaps)], dtype=object),
        "arrow_text": pd.Series([None if g else f"w{v:03d}" for v, g in zip(values, gaps)], dtype="string[pyarrow]"),
        "categories": pd.Series(pd.Categorical([None if g else f"c{v:03d}" for v, g in zip(values, gaps)],
                                               categories=[f"c{v:03d}" for v in range(399, -1, -1)])),
        "nullable": pd.Series(pd.array([None if g else int(v) for v, g in zip(values, gaps)], dtype="Int64")),
        "date_objects": pd.Series([None if g else day + timedelta(days=int(v)) for v, g in zip(values, gaps)],
                                  dtype=object),
        "decimal_objects": pd.Series([None if g else Decimal(int(v)) / 7 for v, g in zip(values, gaps)],
                                     dtype=object),
        "whole_objects": pd.Series([int(v) * 10 ** 20 - 7 for v in values], dtype=object),
    }


def _edge_decimals():
    """Decimals with -0.0, both infinities and NaN (a value of its own in
    pandas' nullable and Arrow types, 0 / 0 there, missing in numpy's);
    missing values beside them."""
    rng = np.random.default_rng(95)
    values = rng.integers(-3, 5, ROWS).astype("float64")
    values[values == 4] = np.inf
    values[values == -3] = -np.inf
    values[values == 0] = -0.0
    nullable = pd.array(values, dtype="Float64") / pd.array((rng.random(ROWS) > 0.1).astype(float), dtype="Float64")
    nullable[rng.random(ROWS) < 0.1] = pd.NA
    return pd.Series(nullable)


def _arrow(values, kind):
    import pyarrow as pa

    return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(values, type=kind)))


def _arrow_kinds():
    import pyarrow as pa

    rng = np.random.default_rng(96)
    values = rng.integers(0, 400, ROWS)
    gaps = rng.random(ROWS) < 0.1
    start = datetime(2024, 3, 8, tzinfo=timezone.utc)

    def gapped(make):
        return [None if g else make(int(v)) for v, g in zip(values, gaps)]

    edges = _edge_decimals()
    return {
        "nullable_decimal_nan": edges,
        "arrow_decimal_nan": edges.astype("double[pyarrow]"),
        "decimal_edges": edges.astype("float64"),
        "truth_values": pd.Series(pd.array(gapped(lambda v: v % 3 == 0), dtype="boolean")),
        "arrow_truth_values": _arrow(gapped(lambda v: v % 3 == 0), pa.bool_()),
        "arrow_whole": _arrow(gapped(lambda v: v - 200), pa.int16()),
        "arrow_decimal128": _arrow(gapped(lambda v: Decimal(v - 200) / 8), pa.decimal128(12, 3)),
        "arrow_duration": _arrow(gapped(lambda v: timedelta(minutes=v)), pa.duration("us")),
        "arrow_date": _arrow(gapped(lambda v: date(2020, 1, 1) + timedelta(days=v)), pa.date32()),
        "arrow_timestamp": _arrow(gapped(lambda v: start + timedelta(hours=v)), pa.timestamp("us", tz="UTC")),
        "arrow_string": _arrow(gapped(lambda v: f"w{v:03d}"), pa.string()),
        "arrow_large_string": _arrow(gapped(lambda v: f"w{v:03d}"), pa.large_string()),
    }


KEY_KINDS = {**_key_kinds(), **_arrow_kinds()}


def keyed(kind):
    return pd.DataFrame({"k": KEY_KINDS[kind], "r": np.arange(ROWS)})


@pytest.mark.dask_defaults
@pytest.mark.parametrize("parts", [8, 40])
@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("kind", list(KEY_KINDS))
def test_every_key_kind_is_cut_evenly(ts, kind, ascending, parts):
    # Objects of one ordered kind (dates, decimals, whole numbers) are cut
    # by their values: they all went to the first partition, and `tail`
    # gave no row.
    ddf = dd.from_pandas(keyed(kind), npartitions=parts)
    rows = ddf.compute()  # as Dask holds them (Dask's own text turns objects into text)
    out = ts.run_step(ddf, sort_step("k", ascending))
    sizes = assert_every_way(out, stable(rows, "k", ascending), ks=(1, ROWS // parts))
    assert len(sizes) == parts
    assert_even(sizes)


MULTI_KEYS = {
    # A first key of one value: the others decide.
    "constant_first": (pd.DataFrame({"a": 1, "k": np.random.default_rng(1).permutation(20_000),
                                     "r": np.arange(20_000)}), ["a", "k"], [True, False]),
    "text_then_decimals": (pd.DataFrame({"t": np.array(["x", "y", None], dtype=object)[np.arange(9_000) % 3],
                                         "x": np.random.default_rng(2).normal(size=9_000),
                                         "r": np.arange(9_000)}), ["t", "x"], [False, True]),
    "dates_then_objects": (pd.DataFrame({"d": pd.Timestamp("2024-01-01") + pd.to_timedelta(np.arange(6_000) % 2,
                                                                                           unit="D"),
                                         "o": [Decimal(int(v)) for v in np.random.default_rng(3)
                                               .integers(0, 1000, 6_000)],
                                         "r": np.arange(6_000)}), ["d", "o"], [True, False]),
    # pandas sorts several columns otherwise than one: NaN above inf here.
    "arrow_nan_then_whole": (pd.DataFrame({"x": _edge_decimals().astype("double[pyarrow]"),
                                           "n": np.arange(ROWS) % 5, "r": np.arange(ROWS)}), ["x", "n"], [False, True]),
    "nullable_nan_then_whole": (pd.DataFrame({"x": _edge_decimals(), "n": np.arange(ROWS) % 5,
                                              "r": np.arange(ROWS)}), ["x", "n"], [True, False]),
}


@pytest.mark.dask_defaults
@pytest.mark.parametrize("parts", [8, 40])
@pytest.mark.parametrize("name", list(MULTI_KEYS))
def test_a_multi_key_sort_is_cut_on_every_key(ts, name, parts):
    # The cut read the first key only: with a constant first key the whole
    # frame went to one partition and was joined and sorted in one task.
    pdf, by, ascending = MULTI_KEYS[name]
    ddf = dd.from_pandas(pdf, npartitions=parts)
    rows = ddf.compute()
    out = ts.run_step(ddf, sort_step(by, ascending))
    sizes = assert_every_way(out, stable(rows, by, ascending), ks=(1, len(pdf) // parts))
    assert_even(sizes)


UDF_DAY = "def udf_day(n):\n    import datetime\n    return datetime.date(2020, 1, 1) + datetime.timedelta(days=int(n))\n"
DAY = step("RUN_FORMULA", NEW_COLUMN_NAME="day", FORMULA_EXPRESSION="UDF_DAY(col[n])", UDF_DEF_CODE_LIST=[UDF_DAY])


@pytest.mark.dask_defaults
@pytest.mark.parametrize("parts", [8, 40])
def test_dates_a_formula_gives_as_objects_are_cut_by_their_values(ts, parts):
    # With Dask's own defaults too, a formula returning datetime.date gives
    # objects, which all went to the first partition.
    pdf = pd.DataFrame({"n": np.random.default_rng(4).integers(0, 400, ROWS), "r": np.arange(ROWS)})
    days = ts.run_step(dd.from_pandas(pdf, npartitions=parts), DAY)
    assert days.dtypes["day"] == object
    out = ts.run_step(days, sort_step("day", True))
    want = stable(ts.run_step(pdf.copy(), DAY), "day", True)
    assert_even(assert_every_way(out, want, ks=(5, ROWS // parts)))


# Keys of fewer values than partitions: rows of one key share neighbouring
# partitions, each part in the frame's order.
def _few_values():
    frames = {}
    for rows, values, parts in [(48, 2, 7), (20, 1, 7), (7, 1, 7), (8, 2, 7), (100, 3, 9), (35, 5, 8), (64, 2, 8),
                                (1_000, 2, 40), (2_000, 3, 64)]:
        frames[f"{rows}_rows_{values}_values_{parts}_parts"] = (
            pd.DataFrame({"k": np.arange(rows) % values, "r": np.arange(rows)}), parts)
    missing = np.full(20_000, np.nan)
    missing[[5, 9_000, 17_000]] = [3.0, 1.0, 2.0]
    frames["keys_missing_but_3_of_20000_rows_8_parts"] = (pd.DataFrame({"k": missing, "r": np.arange(20_000)}), 8)
    return frames


FEW_VALUES = _few_values()


@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("name", list(FEW_VALUES))
def test_a_key_of_few_values_still_fills_every_partition(ts, name, ascending):
    # 48 rows, k = arange(48) % 2, 7 partitions gave [24, 24, 0, 0, 0, 0, 0]
    # and an empty tail; keys missing but in 3 of 20,000 rows [2, 19998, 0, ...].
    pdf, parts = FEW_VALUES[name]
    out = ts.run_step(dd.from_pandas(pdf, npartitions=parts), sort_step("k", ascending))
    want = stable(pdf, "k", ascending)
    share = len(pdf) // parts
    sizes = assert_every_way(out, want, ks=sorted({1, share}))
    assert_even(sizes)
    # Each key's rows, partition by partition, in the frame's order.
    parts_rows = partitions(out)
    for value, rows in want.groupby("k", dropna=False, sort=False)["r"]:
        assert rows.is_monotonic_increasing
        held = [i for i, part in enumerate(parts_rows) if part["r"].isin(rows).any()]
        assert held == list(range(held[0], held[-1] + 1)), f"key {value} in partitions {held}"


def test_fewer_rows_than_partitions_fill_both_ends(ts):
    pdf = pd.DataFrame({"k": [2, 1, 2], "r": range(3)})
    pieces = [pdf.iloc[a:b] for a, b in [(0, 0), (0, 1), (1, 1), (1, 1), (1, 3), (3, 3), (3, 3)]]
    ddf = dd.from_delayed([dask.delayed(piece) for piece in pieces], meta=pdf.iloc[:0])
    assert ddf.npartitions == 7
    out = ts.run_step(ddf, sort_step("k", True))
    sizes = [len(part) for part in partitions(out)]
    assert sizes[0] == 1 and sizes[-1] == 1 and sum(sizes) == 3
    assert_every_way(out, stable(pdf, "k", True), ks=(1,))


RIGHT = pd.DataFrame({"key": [0, 1, 2, 3, 4], "n": [10, 20, 30, 40, 50]})


def join(technique):
    return Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=RIGHT), "LEFT_KEY_COLUMN_NAME": "k",
                                "RIGHT_KEY_COLUMN_NAME": "key", "JOIN_TECHNIQUE": technique,
                                "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": False}, False)


LATER = {
    "inner_join": [join("inner")],
    "left_join": [join("left")],
    "indices": [step("RUN_FORMULA", NEW_COLUMN_NAME="i", FORMULA_EXPRESSION="CREATE_INDICES()")],
    "second_sort_same_key": [sort_step("k", True)],
    "second_sort_other_key": [sort_step("r", False)],
    "second_sort_then_join": [sort_step("r", False), join("inner")],
}


def on_pandas(ts, pdf, steps):
    for the_step in steps:
        params = the_step.step_params
        if the_step.step_type == StepType.SORT:
            pdf = stable(pdf, params[StepParam.COLUMN_LIST], params[StepParam.ASCENDING_LIST])
        else:
            pdf = ts.run_step(pdf.copy(), the_step)
    return pdf


@pytest.mark.parametrize("later", list(LATER))
@pytest.mark.parametrize("name", ["48_rows_2_values_7_parts", "100_rows_3_values_9_parts", "35_rows_5_values_8_parts",
                                  "1000_rows_2_values_40_parts"])
def test_head_and_tail_after_later_steps_give_pandas_rows(ts, name, later):
    # Dask's head and tail after a join, CREATE_INDICES or a second sort
    # read the first or the last partition only: both hold an even share.
    pdf, parts = FEW_VALUES[name]
    steps = [sort_step("k", True)] + LATER[later]
    out = dd.from_pandas(pdf, npartitions=parts)
    for the_step in steps:
        out = ts.run_step(out, the_step)
    want = on_pandas(ts, pdf, steps)
    share = len(pdf) // parts
    for k in sorted({1, share // 2, share}):
        pd.testing.assert_frame_equal(out.head(k), want.head(k), check_index_type=False)
        pd.testing.assert_frame_equal(out.tail(k), want.tail(k), check_index_type=False)
    pd.testing.assert_frame_equal(out.compute(), want, check_index_type=False)


# ---------------------------------------------------------------- later steps


GROUPED = {
    "first_last": {"v": ["first", "last"], "r": ["min", "max"]},
    "sums": {"v": ["sum", "count", "mean"], "r": ["max"]},
}


@pytest.mark.parametrize("parts", [7, 40])
@pytest.mark.parametrize("by", ["k", "r"])
@pytest.mark.parametrize("aggregations", list(GROUPED))
def test_group_by_after_a_sort_whose_keys_span_partitions(ts, parts, by, aggregations):
    # Rows of one key now share neighbouring partitions: Dask's group-by
    # combines the partitions in their order, so first and last are the
    # first and last rows of the sorted frame.
    n = 48 if parts == 7 else 1_000
    pdf = pd.DataFrame({"k": np.arange(n) % 3, "r": np.arange(n), "v": np.random.default_rng(5).normal(size=n)})
    pdf.loc[pdf.index % 5 == 0, "v"] = np.nan
    steps = [sort_step(by, False), step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT=GROUPED[aggregations])]
    sorted_frame = ts.run_step(dd.from_pandas(pdf, npartitions=parts), steps[0])
    # Every key's rows in more than one partition.
    held = [set(part["k"]) for part in partitions(sorted_frame)]
    assert all(sum(key in keys for keys in held) > 1 for key in range(3)), held
    out = ts.run_step(sorted_frame, steps[1])
    pd.testing.assert_frame_equal(out.compute(), on_pandas(ts, pdf, steps), check_index_type=False)


def test_categorical_map_after_a_sort_numbers_values_as_they_first_come(ts):
    pdf = pd.DataFrame({"k": np.arange(48) % 2, "t": np.array(list("abcdef"), dtype=object)[np.arange(48) % 6]})
    steps = [sort_step("k", False), step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="n")]
    out = dd.from_pandas(pdf, npartitions=7)
    for the_step in steps:
        out = ts.run_step(out, the_step)
    pd.testing.assert_frame_equal(out.compute(), on_pandas(ts, pdf, steps))


def test_time_sample_after_a_sort_is_refused_as_without_it(ts):
    # Dask resamples only frames of known divisions: refused at the step,
    # with Dask's own error, sorted or not.
    pdf = pd.DataFrame({"d": pd.date_range("2024-01-01", periods=48, freq="h"), "v": np.arange(48.0),
                        "k": np.arange(48) % 2})
    sample = step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="d", TIME_SAMPLE_SUMMARY_COL="v", TIME_SAMPLE_AGG_METHOD="sum",
                  TIME_SAMPLE_FREQUENCY="6h")
    errors = []
    for frame in (dd.from_pandas(pdf, npartitions=7),
                  ts.run_step(dd.from_pandas(pdf, npartitions=7), sort_step("k", True))):
        with pytest.raises(TypeError) as refused:
            ts.run_step(frame, sample)
        errors.append(str(refused.value))
    assert errors[0] == errors[1]


# ---------------------------------------------------------------- the graph


def task_names(frame):
    return {str(key[0] if isinstance(key, tuple) else key) for key in frame.optimize().__dask_graph__()}


@pytest.mark.parametrize("parts, pieces", [(8, True), (32, True), (33, False), (200, False)])
def test_many_partitions_hand_their_rows_on_through_one_task(ts, parts, pieces):
    # Up to 32 partitions, a piece for each pair of partitions; past that
    # the pieces go on through one task, and the tasks grow with the
    # partitions (three a partition, as many as Dask's own shuffle makes).
    pdf = pd.DataFrame({"x": np.random.default_rng(parts).normal(size=40 * parts), "r": np.arange(40 * parts)})
    out = ts.run_step(dd.from_pandas(pdf, npartitions=parts), sort_step("x", True))
    graph = out.optimize().__dask_graph__()
    names = task_names(out)
    assert any(name.startswith("qvn-sort-piece-") for name in names) == pieces
    assert any(name.startswith("qvn-sort-gathered-") for name in names) != pieces
    if not pieces:
        own = dd.from_pandas(pdf, npartitions=parts).sort_values("x").optimize().__dask_graph__()
        assert len(graph) <= len(own)
    sizes = [len(part) for part in partitions(out)]
    assert_even(sizes)
    pd.testing.assert_frame_equal(pd.concat(partitions(out)), stable(pdf, "x", True))


@pytest.mark.parametrize("method", ["tasks", "disk"])
def test_a_shuffle_method_set_in_dask_s_settings_moves_the_rows(ts, method, tmp_path):
    # Dask's own shuffle, as configured, driven by the cut computed in the
    # graph; it gives the rows in any order, which their places put back.
    pdf = keyed("text").assign(x=np.random.default_rng(6).normal(size=ROWS))
    with dask.config.set({"dataframe.shuffle.method": method, "temporary_directory": str(tmp_path)}):
        out = ts.run_step(dd.from_pandas(pdf, npartitions=40), sort_step(["k", "x"], [False, True]))
        names = task_names(out)
        assert not any(name.startswith(("qvn-sort-piece-", "qvn-sort-gathered-")) for name in names)
        sizes = assert_every_way(out, stable(pdf, ["k", "x"], [False, True]), ks=(1, ROWS // 40))
    assert_even(sizes)
    assert list(out.columns) == list(pdf.columns)


# ---------------------------------------------------------------- many partitions, computed anew


@pytest.mark.parametrize("parts", [8, 40])
def test_each_compute_cuts_the_rows_it_reads(ts, parts):
    # The cut is a task of each compute, over the rows it reads: rows read
    # anew under the same name are sorted as they are then, and each
    # compute reads each partition of the source once.
    from dask_layouts import CountedReads

    first = pd.DataFrame({"x": np.arange(10 * parts, dtype="float64"), "r": np.arange(10 * parts)})
    source = CountedReads(first, parts)
    frame = ts.run_step(source.frame(), sort_step("x", False))
    made_before = frame.to_delayed()
    for rows in (first, first.assign(x=-first["x"]), first.assign(x=first["x"] % 3)):
        source.pieces = CountedReads(rows, parts).pieces
        want = stable(rows, "x", False)
        for way in (lambda: pd.concat(dask.compute(*made_before)), lambda: pd.concat(partitions(frame)),
                    frame.compute):
            source.counts = [0] * parts
            pd.testing.assert_frame_equal(way(), want)
            assert source.counts == [1] * parts
        assert_even([len(part) for part in partitions(frame)])


@pytest.mark.parametrize("parts", [8, 40])
def test_a_chain_of_sorts_grows_with_its_sorts(ts, built, parts):
    # Formula and sort pairs over many partitions: one read of the source
    # per compute, and Dask's work and the tasks grow with the pairs.
    from dask_layouts import CountedReads

    rows = pd.DataFrame({"x": np.random.default_rng(7).normal(size=20 * parts)})
    made, tasks = {}, {}
    for pairs in (4, 8):
        source = CountedReads(rows, parts)
        frame, want = source.frame(), rows
        for i in range(pairs):
            frame = ts.run_step(frame, step("RUN_FORMULA", NEW_COLUMN_NAME=f"a{i}",
                                            FORMULA_EXPRESSION=f"ABS(col[x]) + {i % 3}"))
            frame = ts.run_step(frame, sort_step(f"a{i}", i % 2 == 0))
            want = stable(want.assign(**{f"a{i}": want["x"].abs() + i % 3}), f"a{i}", i % 2 == 0)
        built[0], source.counts = 0, [0] * parts
        pd.testing.assert_frame_equal(pd.concat(partitions(frame)), want)
        made[pairs], tasks[pairs] = built[0], len(frame.optimize().__dask_graph__())
        assert source.counts == [1] * parts
    assert made[8] <= 2.5 * made[4], f"Dask built {made[4]} expressions for 4 pairs, {made[8]} for 8"
    assert tasks[8] <= 2.5 * tasks[4], f"{tasks[4]} tasks for 4 pairs, {tasks[8]} for 8"


@pytest.mark.parametrize("parts", [8, 40])
def test_sorted_frames_the_caller_dropped_are_not_held(ts, parts):
    import gc
    import weakref

    n = 3_217
    gc.collect()
    before = sum(1 for o in gc.get_objects() if isinstance(o, pd.DataFrame) and len(o) == n)
    exprs = []
    for i in range(4):
        pdf = pd.DataFrame({"x": np.random.default_rng(i).normal(size=n), "k": np.arange(n) % 3})
        frame = ts.run_step(dd.from_pandas(pdf, npartitions=parts), sort_step(["k", "x"], [True, False]))
        frame.head(3)
        frame.tail(3)
        partitions(frame)
        frame.compute()
        exprs.append(weakref.ref(frame.expr))
        del pdf, frame
    gc.collect()
    assert [ref() for ref in exprs] == [None] * 4
    assert sum(1 for o in gc.get_objects() if isinstance(o, pd.DataFrame) and len(o) == n) == before


@pytest.mark.parametrize("names", [["_partitions", "r"], ["__qvn_sort_place", "r"], ["k", "__qvn_sort_place_0"]])
def test_columns_named_as_the_shuffle_s_own_keep_their_rows(ts, names):
    # Dask's shuffle reads the partitions from a column "_partitions", and
    # the rows' places go in a column of a free name.
    pdf = pd.DataFrame({names[0]: np.arange(2_000) % 7, names[1]: np.arange(2_000)[::-1]})
    with dask.config.set({"dataframe.shuffle.method": "tasks"}):
        out = ts.run_step(dd.from_pandas(pdf, npartitions=40), sort_step(names, [True, False]))
        sizes = assert_every_way(out, stable(pdf, names, [True, False]), ks=(1, 50))
    assert_even(sizes)
    assert list(out.columns) == names


@pytest.mark.parametrize("later", [[], [step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[r] * 2")]])
@pytest.mark.parametrize("k", [1, 3, 6])
@pytest.mark.parametrize("key, ascending", [("r", True), ("r", False), ("k", True), ("u", True)])
def test_head_and_tail_of_a_sort_label_rows_as_pandas_does(ts, key, ascending, k, later):
    # Each partition's ends joined are labelled as the whole frame sorted:
    # a frame already in order keeps its RangeIndex, as pandas' sort does.
    pdf = pd.DataFrame({"r": np.arange(12), "k": np.arange(12) % 3, "u": np.arange(12.0)})
    out = dd.from_pandas(pdf, npartitions=3)
    for the_step in [sort_step(key, ascending)] + later:
        out = ts.run_step(out, the_step)
    want = on_pandas(ts, pdf, [sort_step(key, ascending)] + later)
    whole = out.compute()
    for got, expected in ((out.head(k, npartitions=-1), whole.head(k)), (out.tail(k), whole.tail(k))):
        pd.testing.assert_frame_equal(got, expected, check_index_type=True)
        pd.testing.assert_frame_equal(got, want.loc[expected.index], check_index_type=False)
