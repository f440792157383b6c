"""One layout rule for a Dask sort and every later step that drops or adds
rows: however few rows are left (fewer than partitions, one, none), the
partitions hold them as the sort's cut lays them out, and `head(k)`,
`tail(k)`, each partition and `compute()` give pandas' rows. Checked by
counting rows and tasks, never by time."""
import pickle
import warnings

import dask
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402
from quorvanecore.wirebase import InMemoryConnConf  # noqa: E402
from dask_layouts import keep, run_steps as run, sort_step, step  # noqa: E402


def join(right, technique, left_key="k", right_key="key"):
    return Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=right), "LEFT_KEY_COLUMN_NAME": left_key,
                                "RIGHT_KEY_COLUMN_NAME": right_key, "JOIN_TECHNIQUE": technique,
                                "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": False}, False)


def frame(n=4000):
    r = np.arange(n)
    return pd.DataFrame({"r": r, "k": r % 50, "v": np.where(r % 7 == 3, np.nan, r * 0.5)})


# Each leaves fewer rows than partitions (one, a few, none), anywhere.
FEW = {
    "one_row_in_the_middle": [sort_step("r"), keep("col[r] == 2222")],
    "the_first_row": [sort_step("r"), keep("col[r] == 0")],
    "the_last_row": [sort_step("r"), keep("col[r] == 3999")],
    "one_row_descending": [sort_step("r", False), keep("col[r] == 17")],
    "none": [sort_step("r"), keep("col[r] < 0")],
    "a_few_spread": [sort_step("r"), keep(" or ".join(f"col[r] == {a}" for a in (7, 1500, 2222, 3998)))],
    "filters_and_sorts": [sort_step("k"), keep("col[k] == 3"), sort_step("r", False), keep("col[r] > 3800")],
    "inner_join": [sort_step("r"), join(pd.DataFrame({"key": [2222, 5], "n": [1, 2]}), "inner", "r")],
    "left_join_after_a_filter": [sort_step("r"), keep("col[r] < 3"),
                                 join(pd.DataFrame({"key": [1, 1, 2], "n": [1, 2, 3]}), "left", "r")],
    "cross_join": [sort_step("r"), keep(" or ".join(f"col[r] == {a}" for a in (1, 1001, 2001, 3001))),
                   join(pd.DataFrame({"n": range(5)}), "cross")],
    "delete_missing": [sort_step("r"), keep("col[r] > 3990"),
                       step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["v"])],
}


def assert_rows(got, want):
    pd.testing.assert_frame_equal(got, want, check_index_type=False)


@pytest.mark.parametrize("parts", [2, 8, 40])
@pytest.mark.parametrize("case", list(FEW))
def test_head_and_tail_give_pandas_rows_however_few_are_left(ts, case, parts):
    # With fewer rows than partitions the ends were filled up to an even
    # share, 0: one row kept in the middle of 8 partitions gave an empty
    # head and an empty tail.
    pdf = frame()
    out = run(ts, dd.from_pandas(pdf, npartitions=parts), FEW[case])
    want = run(ts, pdf, FEW[case])
    assert out.npartitions == parts
    sizes = [len(part) for part in dask.compute(*out.to_delayed())]
    total = len(want)
    assert sum(sizes) == len(out) == total
    if 0 < total < parts:
        # The sort's own cut of so few rows: the last row in the last
        # partition, and the first partition holding one where two are left.
        assert sizes[-1] >= 1 and sizes[0] >= min(1, total - 1), sizes
    assert_rows(out.compute(), want)
    for k in sorted({1, 2, 5, max(total // parts, 1), total + 3}):
        assert_rows(out.head(k), want.head(k))
        assert_rows(out.tail(k), want.tail(k))
    assert_rows(out.head(), want.head())
    assert_rows(out.tail(), want.tail())


def texts_frame(n=40):
    r = np.arange(n)
    return pd.DataFrame({"r": r, "k": (r * 7) % 11,
                         "t": pd.array([f"a-{i}" for i in r], dtype="string[pyarrow]"),
                         "m": np.where(r % 3 == 0, np.nan, 1.0),
                         "d": [f"2024-01-{1 + i % 28:02d}" for i in r],
                         "at": pd.date_range("2024-01-01", periods=n, freq="37min")})


# Steps that work partition by partition and keep every row, after a sort
# and a filter leaving one row or a few, in either order.
EVERY_ROW = {
    "average_fill": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["m"]),
    "custom_fill": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["m"],
                        HANDLE_MISSING_CUSTOM_VALUE="2"),
    "split": step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING="-"),
    "one_hot": step("ONE_HOT", COLUMN_NAME="k", COLUMN_PREFIX="p"),
    "formula": step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[r] * 2 + col[k]"),
    "indices": step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="CREATE_INDICES()"),
    "categorical_map": step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="n"),
    "text_to_dates": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="DateTime"),
    "dates_to_text": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="at", COLUMN_TYPE="Text"),
    "to_decimal": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Decimal"),
    "rename": step("RENAME_COLUMNS", COLUMNS_DICT={"t": "u", "m": "n"}),
    "delete_columns": step("DELETE_COLUMNS", COLUMN_LIST=["t"]),
    "update_values": step("UPDATE_VALUES", COLUMN_NAME="k", OLD_VALUE="0", NEW_VALUE="5"),
}


@pytest.mark.parametrize("parts", [3, 8])
@pytest.mark.parametrize("kept", ["col[r] == 0", "col[r] == 39", "col[r] < 2"])
@pytest.mark.parametrize("sorted_first", [True, False], ids=["sort_then_filter", "filter_then_sort"])
@pytest.mark.parametrize("case", list(EVERY_ROW))
def test_a_step_keeping_every_row_after_few_rows_left_keeps_head_and_tail(ts, case, sorted_first, kept, parts):
    # A head of the step read its first partition alone, empty where the
    # lone row is laid in the last: the step was set above the filled ends,
    # or (the filter before the sort, a count of places, a categorical map)
    # read the partitions as the sort or the ends left them.
    pdf = texts_frame()
    order, keeping = step("SORT", COLUMN_LIST=["k", "r"], ASCENDING_LIST=[True, False]), keep(kept)
    steps = [order, keeping, EVERY_ROW[case]] if sorted_first else [keeping, order, EVERY_ROW[case]]
    out = run(ts, dd.from_pandas(pdf, npartitions=parts), steps)
    want = run(ts, pdf, steps)
    # Dask's one-hot keeps its encoded column a category (see test_columns).
    plain = (lambda got: got.astype({"k": "int64"})) if case == "one_hot" else (lambda got: got)
    assert len(out) == len(want)
    assert_rows(plain(out.compute()), want)
    for k in (1, len(want) + 2):
        assert_rows(plain(out.head(k)), want.head(k))
    # A tail reads the last partition, which holds the last row.
    assert_rows(plain(out.tail(1)), want.tail(1))
    # So does a column picked after the step.
    assert_rows(out[["r"]].head(len(want) + 2), want[["r"]])


@pytest.mark.parametrize("parts", [8, 64])
def test_a_step_over_a_sort_adds_no_task_and_its_head_takes_the_sort_s_own(ts, parts):
    # The mark that lets a head read every partition is no task of its own,
    # and a head beneath a formula is still the sort's head: each
    # partition's first rows sorted whole, with no cut.
    pdf = frame()
    formula = step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[r] * 2")
    out = run(ts, dd.from_pandas(pdf, npartitions=parts), [sort_step("k"), formula])
    assert type(out.expr).__name__ == "DaskInOrder"
    under = dd.dask_expr.new_collection(out.expr.frame)
    assert len(out.__dask_graph__()) == len(under.__dask_graph__())
    head = out.head(3, compute=False)
    assert not any("qvn-sort-cut" in str(key) for key in dict(head.optimize().dask))
    assert_rows(head.compute(), run(ts, pdf, [sort_step("k"), formula]).head(3))


@pytest.mark.parametrize("parts", [8, 40])
@pytest.mark.parametrize("kept", [1, 3, 7])
def test_few_rows_are_laid_out_as_the_sort_lays_them_out(ts, kept, parts):
    # A filter keeping `kept` rows leaves them where the sort of those rows
    # alone would put them: one rule for both.
    pdf = frame()
    at = np.linspace(100, 3900, kept).astype(int)
    expression = " or ".join(f"col[r] == {a}" for a in at)
    filtered = run(ts, dd.from_pandas(pdf, npartitions=parts), [sort_step("r"), keep(expression)])
    alone = run(ts, dd.from_pandas(pdf.iloc[::-1], npartitions=parts), [keep(expression), sort_step("r")])
    assert alone.npartitions == parts
    filtered_sizes = [len(part) for part in dask.compute(*filtered.to_delayed())]
    alone_sizes = [len(part) for part in dask.compute(*alone.to_delayed())]
    assert filtered_sizes[0] == alone_sizes[0] and filtered_sizes[-1] == alone_sizes[-1], (filtered_sizes,
                                                                                            alone_sizes)


def test_a_sample_of_a_sorted_frame_keeps_rows_at_its_ends(ts):
    # A sample drops rows as a filter does.
    pdf = frame()
    sorted_frame = run(ts, dd.from_pandas(pdf, npartitions=40), [sort_step("r", False)])
    sampled = ts.sample(sorted_frame, "RANDOM", 400)
    got = sampled.compute()
    assert len(got)
    sizes = [len(part) for part in dask.compute(*sampled.to_delayed())]
    assert sum(sizes) == len(got) and min(sizes[0], sizes[-1]) >= len(got) // 40, sizes
    assert_rows(sampled.head(3), got.head(3))
    assert_rows(sampled.tail(3), got.tail(3))


@pytest.mark.parametrize("parts", [8, 64])
def test_a_head_or_tail_after_a_filter_costs_no_more_tasks_than_the_whole_frame(ts, parts):
    pdf = frame()
    out = run(ts, dd.from_pandas(pdf, npartitions=parts), [sort_step("r"), keep("col[k] != 3")])
    whole = len(out.__dask_graph__())
    for ends in (out.head(5, compute=False), out.tail(5, compute=False)):
        assert len(dict(ends.dask)) <= whole + 3


def test_the_glue_s_functions_pickle_at_the_package_as_before_the_split():
    # Graphs and worksheets pickled the functions by
    # `quorvanecore._daskglue.<name>`; the package's modules are no part
    # of those names. (The expression classes pickle at their own modules:
    # test_dask_glue_modules.)
    from quorvanecore import _daskglue as glue

    names = ["sort_summary", "sort_cuts", "sort_split", "sort_pieces", "split_rows", "splits_of",
             "sort_gathered", "sort_assign", "sort_placed", "sort_whole", "first_rows", "end_bounds", "end_lead",
             "end_trail", "ends_part", "ends_filled", "known_categories", "partition_categories", "lean_columns",
             "read_at_step", "to_datetime", "map_codes", "split_width", "split", "numbers_dtype",
             "column_numbers_dtype", "cast", "fill_part", "first_row", "dates_as_text", "partition_length",
             "numbered", "pandas_group_types", "typed_token", "one_hot", "loaded_only", "numbered_column",
             "PartitionForms", "FormulaColumn", "formula_rows", "formula_types", "ones", "GraphWhenRead"]
    for name in names:
        value = getattr(glue, name)
        assert (value.__module__, value.__qualname__) == ("quorvanecore._daskglue", name)
        data = pickle.dumps(value)
        assert b"quorvanecore._daskglue." not in data
        assert pickle.loads(data) is value


class DiesOnRead(dict):
    """Dask's instances by name, where each one dies between Dask's check
    for its name and its read, as when the client's instance is collected
    while a scheduler in the same process unpickles its copy."""

    def __init__(self):
        super().__init__()
        self.died = set()

    def __contains__(self, name):
        return name not in self.died

    def __getitem__(self, name):
        self.died.add(name)
        raise KeyError(name)


def test_a_made_graph_unpickled_while_its_twin_dies_is_made_again(monkeypatch):
    from dask.dataframe.dask_expr import new_collection
    from quorvanecore import _daskglue as glue

    frame = dd.from_pandas(pd.DataFrame({"a": range(40), "b": range(40)}), npartitions=4)
    made = glue.graph_of(frame[frame["a"] > 3].expr)
    data = pickle.dumps(made)
    want = new_collection(made).compute()
    monkeypatch.setattr(type(made), "_instances", DiesOnRead(), raising=False)
    again = pickle.loads(data)
    assert again._name == made._name
    pd.testing.assert_frame_equal(new_collection(again).compute(), want)


@pytest.mark.parametrize("formula", ["col[r] * 2", "CREATE_INDICES()"])
@pytest.mark.parametrize("dropped", [False, True])
def test_a_head_or_tail_past_the_end_partition_after_a_formula_invents_no_values(ts, formula, dropped):
    # The sort's head was taken from every partition for the frame's own
    # columns but from the first partition for the formula's, and the two
    # lined up by label: the rows past the first partition's got missing
    # values.
    pdf = frame()[::-1].reset_index(drop=True)
    steps = [sort_step("r")] + ([keep("col[k] != 3")] if dropped else []) + [
        step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION=formula)]
    out = run(ts, dd.from_pandas(pdf, npartitions=8), steps)
    whole = out.compute()
    assert whole["f"].notna().all()
    for k in (3, len(whole) // 4, len(whole)):
        head, tail = out.head(k, compute=True), out.tail(k)
        assert min(k, len(whole) // 8) <= len(head) <= k and min(k, len(whole) // 8) <= len(tail) <= k
        assert_rows(head, whole.head(len(head)))
        assert_rows(tail, whole.tail(len(tail)))


# The user's own Dask calls after a step over a sort: those that may drop
# rows (a mask, a query, a function of theirs) read the partitions as Dask
# reads them, never rows from below the step.
USERS_OWN = {
    "mask": lambda d: d[d["f"] > 5000],
    "mask_of_texts": lambda d: d[d["t"].str.contains("a")],
    "isin_mask": lambda d: d[d["k"].isin([1, 2])],
    "isin_column": lambda d: d.assign(z=d["r"].isin([1, 5])),
    "query": lambda d: d.query("k == 3"),
    "map_partitions_filter": lambda d: (d.map_partitions if hasattr(d, "map_partitions") else d.pipe)(
        lambda part: part[part["k"] == 7]),
    "column": lambda d: d[["r", "f"]],
}


@pytest.mark.parametrize("call", list(USERS_OWN))
def test_the_user_s_own_calls_after_a_step_over_a_sort_give_pandas_rows_or_dask_s_first(ts, call):
    r = np.arange(4000)
    pdf = pd.DataFrame({"r": r[::-1].copy(), "k": r % 50, "t": np.array(["a-b", "c-d"])[r % 2]})
    formula = step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[r] * 2")
    out = USERS_OWN[call](run(ts, dd.from_pandas(pdf, npartitions=8), [sort_step("r"), formula]))
    want = USERS_OWN[call](run(ts, pdf, [sort_step("r"), formula]))
    for k in (1, 3, 60):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)   # Dask's "insufficient elements"
            got = out.head(k)
        # Rows skipped below a mask came out as rows of the frame.
        assert_rows(got, want.head(len(got)))
        if call in ("isin_column", "column"):
            assert len(got) == k


def test_a_formula_over_the_user_s_filter_after_a_sort_gives_pandas_rows(ts):
    # The head of the formula was taken over the sort's own head, below the
    # user's filter: rows past the filter's first ones were skipped.
    r = np.arange(4000)
    pdf = pd.DataFrame({"r": r[::-1].copy(), "k": r % 50})
    formula = step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[r] * 2")
    sorted_frame = run(ts, dd.from_pandas(pdf, npartitions=8), [sort_step("r")])
    out = run(ts, sorted_frame[sorted_frame["r"] > 2500], [formula])
    want = run(ts, run(ts, pdf, [sort_step("r")]).query("r > 2500"), [formula])
    for k in (1, 3, 400):
        assert_rows(out.head(k), want.head(k))


@pytest.mark.parametrize("total, first", [(923, 462), (923, 700), (1000, 500), (1001, 100), (4097, 2048)])
@pytest.mark.parametrize("ties", [False, True])
def test_two_partitions_each_hold_half_the_rows(ts, total, first, ties):
    # With two partitions the one cut must fall at the middle exactly; the
    # places of a partition's summary rows left it a row or two off, and the
    # last partition held fewer than an even share.
    rng = np.random.default_rng(total + first)
    r = rng.integers(0, total // 3, total) if ties else rng.permutation(total)
    pdf = pd.DataFrame({"r": r, "v": np.arange(total) * 0.5})
    source = dd.from_pandas(pdf, npartitions=2, sort=False).repartition(divisions=(0, first, total - 1))
    for down in (False, True):
        out = run(ts, source, [sort_step("r", not down)])
        sizes = [len(part) for part in dask.compute(*out.to_delayed())]
        assert sorted(sizes) == [total // 2, total - total // 2], sizes
        want = pdf.sort_values("r", ascending=not down, kind="stable")
        assert_rows(out.tail(total // 2), want.tail(total // 2))
        assert_rows(out.head(total // 2), want.head(total // 2))


@pytest.mark.parametrize("rows, parts", [(8, 4), (97, 13), (5, 8)])
def test_a_new_index_of_the_user_s_after_a_step_over_a_sort_numbers_a_head_as_dask_s_own_chain(ts, rows, parts):
    # A head numbers its rows from 0, as after Dask's own sort_values and
    # assign (whose head is taken beneath the new index); a compute of the
    # whole frame numbers each partition's from 0, as Dask's own does.
    pdf = pd.DataFrame({"r": np.random.default_rng(rows).permutation(rows), "k": np.arange(rows)})
    formula = step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[k] * 2")
    source = dd.from_pandas(pdf, npartitions=parts)
    out = run(ts, source, [sort_step("r"), formula]).reset_index()
    theirs = source.sort_values("r").assign(f=lambda f: f["k"] * 2).reset_index()
    whole = out.compute()
    for k in (1, 4, rows):
        head = out.head(k)
        assert list(head.index) == list(theirs.head(k).index) == list(range(min(k, rows)))
        assert_rows(head, whole.head(k).set_axis(head.index))
