"""After a Dask sort, every later step that drops or adds rows leaves the
rows as the sort's cut lays out the rows left: with at least as many rows
as partitions none is empty, none holds more than twice an even share and
both ends hold at least an even share. So the user's own `diff`, `shift`
and `map_overlap` compute, as after Dask's own sort and filter. A step that
keeps or drops each row by that row alone goes beneath the sort. Checked by
counting rows, partitions and tasks, never by time."""
import dask
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from dask_layouts import join, keep, run_steps as run, sort_step, step  # noqa: E402


def formula(name, expression):
    return step("RUN_FORMULA", NEW_COLUMN_NAME=name, FORMULA_EXPRESSION=expression)


def prices(n=3650):
    """Days of prices, r the day's number; v is missing on most days."""
    rng = np.random.default_rng(105)
    r = np.arange(n)
    price = np.round(100 + np.cumsum(rng.normal(0, 1, n)) * 0.3, 6)
    return pd.DataFrame({"r": r, "price": price, "v": np.where(r % 40 == 0, r * 0.5, np.nan)})


TOP = 3650 - 81   # the 81 last days


# Steps after a sort on r, descending: each leaves rows at one end of the
# order, or spread thin, or more rows than it read.
LATER = {
    "filter_keeping_one_end": [keep(f"col[r] >= {TOP}")],
    "filter_keeping_the_other_end": [keep("col[r] < 81")],
    "filter_over_a_formula": [formula("f", "col[r] * 2"), keep(f"col[f] >= {2 * TOP}")],
    "two_filters_then_a_formula": [keep("col[r] >= 100"), keep("col[r] < 300"), formula("f", "col[price] * 2")],
    "delete_of_missing_values": [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["v"])],
    "filter_over_row_numbers": [formula("i", "CREATE_INDICES()"), keep("col[i] > 3560")],
    "inner_join": [join(pd.DataFrame({"key": range(TOP, 3650), "n": 1}), "inner")],
    "left_join_with_repeated_keys": [keep(f"col[r] >= {TOP - 300}"),
                                     join(pd.DataFrame({"key": list(range(TOP, 3650)) * 3, "n": 1}), "left")],
    "cross_join": [keep("col[r] < 30"), join(pd.DataFrame({"n": range(3)}), "cross")],
}

# The steps that keep or drop each row by that row alone, and read the sort
# only through such steps: set beneath it. Each with the formulas between,
# which are then taken over the sort's partitions (a task a partition each).
BENEATH = {"filter_keeping_one_end": 0, "filter_keeping_the_other_end": 0, "filter_over_a_formula": 1,
           "two_filters_then_a_formula": 1, "delete_of_missing_values": 0}


def sizes_of(frame):
    return [len(part) for part in dask.compute(*frame.to_delayed())]


def assert_laid_out(sizes, total):
    count = len(sizes)
    assert sum(sizes) == total
    assert min(sizes) > 0, sizes
    assert max(sizes) <= 2 * total / count, sizes
    assert min(sizes[0], sizes[-1]) >= total // count, sizes


@pytest.mark.parametrize("parts", [3, 8, 40])
@pytest.mark.parametrize("case", list(LATER))
def test_the_rows_left_are_laid_out_as_the_sort_lays_them_out(ts, case, parts):
    # The filled ends emptied every partition between them: [71, 0, ..., 0, 10].
    pdf = prices()
    steps = [sort_step("r", False)] + LATER[case]
    out = run(ts, dd.from_pandas(pdf, npartitions=parts), steps)
    want = run(ts, pdf, steps)
    assert out.npartitions == parts
    assert_laid_out(sizes_of(out), len(want))
    pd.testing.assert_frame_equal(out.compute(), want, check_index_type=False)


# The user's own calls that read the rows next to each: Dask's map_overlap
# refused an empty partition between full ones.
NEIGHBOURS = {
    "diff": lambda s: s.diff(),
    "shift_back": lambda s: s.shift(-1),
    "rolling_max": lambda s: s.map_overlap(lambda part: part.rolling(2, min_periods=1).max(), 1, 0)
    if hasattr(s, "map_overlap") else s.rolling(2, min_periods=1).max(),
}


@pytest.mark.parametrize("call", list(NEIGHBOURS))
@pytest.mark.parametrize("case", ["filter_keeping_one_end", "delete_of_missing_values", "inner_join",
                                  "filter_over_row_numbers"])
def test_the_user_s_diff_shift_and_map_overlap_compute_after_a_sort_and_a_step_that_drops_rows(ts, case, call):
    pdf = prices()
    steps = [sort_step("price", False)] + LATER[case]
    out = run(ts, dd.from_pandas(pdf, npartitions=8), steps)
    want = run(ts, pdf, steps)
    got = NEIGHBOURS[call](out["price"]).compute()
    pd.testing.assert_series_equal(got, NEIGHBOURS[call](want["price"]), check_exact=True, check_index_type=False)


def tasks(frame):
    return len(frame.optimize().__dask_graph__())


@pytest.mark.parametrize("parts", [8, 64])
@pytest.mark.parametrize("case", sorted(BENEATH))
def test_a_step_that_reads_each_row_alone_goes_beneath_the_sort(ts, case, parts):
    # The sort cuts only the rows left: the graph is that of the same steps
    # before the sort, and no task lays the rows out again.
    source = dd.from_pandas(prices(), npartitions=parts)
    after = tasks(run(ts, source, [sort_step("r", False)] + LATER[case]))
    before = tasks(run(ts, source, LATER[case] + [sort_step("r", False)]))
    assert after - before == BENEATH[case] * parts


@pytest.mark.parametrize("parts", [8, 40])
def test_a_step_reading_more_than_one_row_costs_the_sort_s_cut_of_the_rows_left(ts, parts):
    # A join after the sort: the rows left are cut as a sort of that many
    # partitions cuts, its summaries, cut and moves, and no more.
    pdf = prices()
    source = dd.from_pandas(pdf, npartitions=parts)
    joined = run(ts, source, [sort_step("r", False)] + LATER["inner_join"])
    other = dd.from_pandas(pdf.assign(q=1.0), npartitions=parts)
    cut = tasks(run(ts, other, [sort_step("price")])) - tasks(other)
    unsorted = run(ts, source, LATER["inner_join"])
    sorted_alone = run(ts, source, [sort_step("r", False)])
    assert tasks(joined) - (tasks(unsorted) + tasks(sorted_alone) - tasks(source)) == cut


@pytest.mark.parametrize("k", [1, 5, 30, 200])
@pytest.mark.parametrize("case", ["filter_keeping_one_end", "filter_over_a_formula", "inner_join"])
def test_head_and_tail_of_the_rows_left_give_pandas_rows_for_any_k(ts, case, k):
    pdf = prices()
    steps = [sort_step("price")] + LATER[case]
    out = run(ts, dd.from_pandas(pdf, npartitions=8), steps)
    want = run(ts, pdf, steps)
    pd.testing.assert_frame_equal(out.head(k, npartitions=1), want.head(k), check_index_type=False)
    pd.testing.assert_frame_equal(out.tail(k), want.tail(k), check_index_type=False)


# The user's own calls, on Dask and on pandas alike, and whether the rows'
# order plays a part.
USER_CALLS = {
    **{name: (call, True) for name, call in NEIGHBOURS.items()},
    "shift_two": (lambda s: s.shift(2), True),
    "cumsum": (lambda s: s.cumsum(), True),
    # Dask carried an empty partition's last value on as missing.
    "cummax": (lambda s: s.cummax(), True),
    "cumsum_of_a_frame": (lambda s: s.to_frame().cumsum()["price"], True),
    "cumsum_then_diff": (lambda s: s.cumsum().diff(), True),
    "tail_of_diff": (lambda s: s.diff().tail(3, compute=False) if hasattr(s, "dask") else s.diff().tail(3), True),
    "nlargest": (lambda s: s.nlargest(3), True),
    "drop_duplicates": (lambda s: s.drop_duplicates(), False),
    "value_counts": (lambda s: s.value_counts(), False),
}


@pytest.mark.parametrize("call", list(USER_CALLS))
@pytest.mark.parametrize("left", [0, 1, 2, 5, 9])
@pytest.mark.parametrize("dropped", ["by_a_later_filter", "before_the_sort"])
def test_the_user_s_calls_compute_as_pandas_with_few_rows_left(ts, left, call, dropped):
    # Fewer rows than partitions (or a few more) after the sort, left by a
    # filter after it or by the user's own before it: Dask's own overlap
    # refused the empty partitions between (after Dask's own sort too, but
    # with no row or one, which it puts in one partition).
    pdf = prices()
    bound = float(np.sort(pdf["price"].to_numpy())[::-1][left - 1]) if left else 1e9
    source = dd.from_pandas(pdf, npartitions=8)
    if dropped == "by_a_later_filter":
        steps = [sort_step("price", False), keep(f"col[price] >= {bound!r}")]
    else:
        source, pdf, steps = source[source["price"] >= bound], pdf[pdf["price"] >= bound], [sort_step("price", False)]
    out = run(ts, source, steps)
    want = run(ts, pdf, steps)
    assert len(want) == left
    func, ordered = USER_CALLS[call]
    got, expected = func(out["price"]).compute(), func(want["price"])
    if not ordered:
        got, expected = got.sort_index(), expected.sort_index()
    pd.testing.assert_series_equal(got, expected, check_exact=True, check_index_type=False)


@pytest.mark.parametrize("k", [1, 2, 4])
@pytest.mark.parametrize("left", [2, 3, 5, 20])
def test_a_head_and_a_tail_computed_together_give_pandas_rows(ts, left, k):
    # Each read alone gave pandas' rows; computed together, each read Dask's
    # own end partition, short or empty with fewer rows than partitions.
    pdf = prices()
    bound = float(np.sort(pdf["price"].to_numpy())[::-1][left - 1])
    steps = [sort_step("price", False), keep(f"col[price] >= {bound!r}")]
    out = run(ts, dd.from_pandas(pdf, npartitions=8), steps)
    want = run(ts, pdf, steps)
    head, tail = dask.compute(out.head(k, compute=False), out.tail(k, compute=False))
    pd.testing.assert_frame_equal(head, want.head(k), check_index_type=False)
    pd.testing.assert_frame_equal(tail, want.tail(k), check_index_type=False)
