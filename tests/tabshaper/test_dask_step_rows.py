"""Every step type on Dask, alone and after a sort: the frame it leaves
gives pandas' rows, values and dtypes however it is computed (whole, by
head or tail, a partition at a time), or the step is refused at once."""
import collections
import threading

import dask
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from dask_layouts import LAYOUTS, assert_computes_alike, laid_out  # noqa: E402
from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402
from quorvanecore.wirebase import InMemoryConnConf  # noqa: E402


def step(kind, **params):
    return Step(getattr(StepType, kind), {StepParam[k]: v for k, v in params.items()}, False)


ROWS = pd.DataFrame({
    "id": range(17),
    "x": [1.5, np.nan, 3.0] * 5 + [4.0, np.nan],
    "t": ["b", "a", None, "c-d", "a", "b", "d", np.nan, "a", "e-f-g", "f", "g", None, "b", "a", "c", "z"],
    "k": [3, 1, 2, 1, 3, 2, 1, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1],
    "c": pd.Categorical(list("bacbacbacbacbacba"), categories=["c", "a", "b"]),
    "s": ["1", "2", None, "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17"],
    "flag": ["true", "0", "FALSE", "1"] * 4 + ["True"],
    "d": ["2024-05-%02d" % (i + 1) if i % 6 else None for i in range(17)],
})

CODE = "def keep(df):\n    return df[df['k'] > 1]\n"
RIGHT = pd.DataFrame({"key": [1, 2, 2, 5], "n": [10, 20, 30, 40]})


def join(technique):
    return Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=RIGHT), "LEFT_KEY_COLUMN_NAME": "k",
                                "RIGHT_KEY_COLUMN_NAME": "key", "JOIN_TECHNIQUE": technique,
                                "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": False}, False)


# One or more of each step type that changes the frame.
STEPS = {
    "delete": step("DELETE_COLUMNS", COLUMN_LIST=["x"]),
    "rename": step("RENAME_COLUMN", FROM_COLUMN_NAME="x", TO_COLUMN_NAME="y"),
    "rename_many": step("RENAME_COLUMNS", COLUMNS_DICT={"x": "y", "t": "u"}),
    "text": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE="Text"),
    "integer": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Integer"),
    "decimal": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="s", COLUMN_TYPE="Decimal"),
    "date_time": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="DateTime"),
    "boolean": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="flag", COLUMN_TYPE="Boolean"),
    "filter": step("RUN_FILTER", FILTER_EXPRESSION="col[k] > 1"),
    "formula": step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[k] * 2"),
    "one_hot": step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="p"),
    "map": step("CATEGORICAL_MAP", COLUMN_NAME="c", COLUMN_SUFFIX="n"),
    "split": step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING="-", NUMBER_OF_SPLITS=3),
    "drop_missing": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["x"]),
    "fill_custom": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["x"],
                        HANDLE_MISSING_CUSTOM_VALUE="7"),
    "fill_average": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["x"]),
    "fill_minimum": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="minimum", COLUMN_LIST=["x", "t"]),
    "fill_maximum": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="maximum", COLUMN_LIST=["x"]),
    "update": step("UPDATE_VALUES", COLUMN_NAME="k", OLD_VALUE="2", NEW_VALUE="20"),
    "code": step("RUN_CODE", CODE_BLOCK=CODE, CODE_BLOCK_IS_ENCODED=False),
    "sort_text": step("SORT", COLUMN_LIST=["t"]),
    "sort_text_down": step("SORT", COLUMN_LIST=["t", "id"], ASCENDING_LIST=[False, True]),
    "sort_number": step("SORT", COLUMN_LIST=["x"], ASCENDING_LIST=[False]),
    "sort_categories": step("SORT", COLUMN_LIST=["c", "id"]),
    "join_cross": join("cross"),
    "join_left": join("left"),
    "group_by": step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"x": ["sum", "max"]}),
}

def on_pandas(ts, pdf, steps):
    """pandas' frame of the steps; sorts are stable there, as on Dask (pandas'
    default sort may order equal keys otherwise)."""
    for the_step in steps:
        if the_step.step_type == StepType.SORT:
            params = the_step.step_params
            ascending = params.get(StepParam.ASCENDING_LIST) or True
            pdf = pdf.sort_values(params[StepParam.COLUMN_LIST], ascending=ascending, kind="stable")
        else:
            pdf = ts.run_step(pdf.copy(), the_step)
    return pdf


def on_dask(ts, ddf, steps):
    for the_step in steps:
        ddf = ts.run_step(ddf, the_step)
    return ddf


# Every step type once on each layout, with Dask's own text too: the steps
# that read, split, sort or retype text meet pyarrow strings there.
@pytest.mark.dask_defaults
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", list(STEPS))
def test_step_computes_alike(ts, capsys, layout, name):
    ddf, rows = laid_out(layout, ROWS)
    steps = [STEPS[name]]
    assert_computes_alike(on_dask(ts, ddf, steps), on_pandas(ts, rows, steps))


# Sorts with equal keys, then a later step: the ties keep their order.
SORTS = {
    "number": step("SORT", COLUMN_LIST=["k"]),
    "number_down": step("SORT", COLUMN_LIST=["k"], ASCENDING_LIST=[False]),
    "text": step("SORT", COLUMN_LIST=["t"]),
    "categories": step("SORT", COLUMN_LIST=["c"]),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("sort", list(SORTS))
@pytest.mark.parametrize("name", list(STEPS))
def test_step_after_a_sort_computes_alike(ts, capsys, layout, sort, name):
    ddf, rows = laid_out(layout, ROWS)
    steps = [SORTS[sort], STEPS[name]]
    assert_computes_alike(on_dask(ts, ddf, steps), on_pandas(ts, rows, steps))


# ---------------------------------------------------------------- sort


@pytest.mark.dask_defaults
@pytest.mark.parametrize("parts", [2, 3, 5])
def test_sort_on_text_with_missing_values_goes_on_computing(ts, parts):
    pdf = pd.DataFrame({"id": range(20), "t": ["b", None, "a", np.nan] * 5})
    out = ts.run_step(dd.from_pandas(pdf, npartitions=parts), step("SORT", COLUMN_LIST=["t"]))
    out = ts.run_step(out, step("RENAME_COLUMN", FROM_COLUMN_NAME="id", TO_COLUMN_NAME="m"))
    out = ts.run_step(out, step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING="-", NUMBER_OF_SPLITS=2))
    got = out.compute()
    assert got["m"].tolist() == list(range(2, 20, 4)) + list(range(0, 20, 4)) + \
        sorted(list(range(1, 20, 4)) + list(range(3, 20, 4)))


def test_sort_keeps_the_categories_order(ts):
    pdf = pd.DataFrame({"c": pd.Categorical(list("bacbacbacbac"), categories=["c", "a", "b"]), "u": range(12)})
    out = ts.run_step(dd.from_pandas(pdf, npartitions=3), step("SORT", COLUMN_LIST=["c", "u"]))
    out = ts.run_step(out, step("RENAME_COLUMN", FROM_COLUMN_NAME="u", TO_COLUMN_NAME="v"))
    assert out.compute()["c"].tolist() == list("ccccaaaabbbb")


def test_sort_of_categories_dask_has_not_read_sorts_them_as_pandas_reads_them(ts, tmp_path):
    path = tmp_path / "rows.csv"
    pd.DataFrame({"c": list("qpr" * 10), "u": range(30)}).to_csv(path, index=False)
    ddf = dd.read_csv(path, blocksize=40, dtype={"c": "category"})
    assert ddf.npartitions > 2
    out = ts.run_step(ddf, step("SORT", COLUMN_LIST=["c"], ASCENDING_LIST=[False]))
    want = pd.read_csv(path, dtype={"c": "category"}).sort_values("c", ascending=False, kind="stable")
    assert out.compute()["u"].tolist() == want["u"].tolist()


@pytest.mark.parametrize("values", [[3, 1, 2, 1, 3, 2], [True, False, True, False, False, True]])
def test_sort_on_objects_that_are_no_text(ts, values):
    pdf = pd.DataFrame({"id": range(6), "o": pd.Series(values, dtype=object)})
    the_step = step("SORT", COLUMN_LIST=["o"])
    assert_computes_alike(ts.run_step(dd.from_pandas(pdf, npartitions=3), the_step),
                          pdf.sort_values("o", kind="stable"))


NULLABLE_KEYS = pd.DataFrame({
    "id": range(17),
    "i": pd.array([1, None, 2] * 5 + [3, None], dtype="Int64"),
    "f": pd.array([0.5, None, -1.5] * 5 + [2.5, None], dtype="Float64"),
    "b": pd.array([True, None, False] * 5 + [True, None], dtype="boolean"),
    "d": pd.to_datetime(["2024-01-0%d" % (1 + i % 3) if i % 4 else None for i in range(17)]),
})


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("key", ["i", "f", "b", "d"])
@pytest.mark.parametrize("ascending", [True, False])
def test_sort_on_keys_with_missing_values(ts, layout, key, ascending):
    # Dask's own cut of the partitions failed on pd.NA in a partition of
    # missing values only ("boolean value of NA is ambiguous").
    ddf, rows = laid_out(layout, NULLABLE_KEYS)
    the_step = step("SORT", COLUMN_LIST=[key], ASCENDING_LIST=[ascending])
    assert_computes_alike(ts.run_step(ddf, the_step), rows.sort_values(key, ascending=ascending, kind="stable"))


def test_sort_leaves_no_key_of_its_own(ts):
    pdf = pd.DataFrame({"__qvn_sort_place_0": [2, 1, 3], "t": ["b", None, "a"]})
    out = ts.run_step(dd.from_pandas(pdf, npartitions=2), step("SORT", COLUMN_LIST=["t"]))
    assert list(out.columns) == ["__qvn_sort_place_0", "t"]
    assert out.compute()["__qvn_sort_place_0"].tolist() == [3, 2, 1]


class _CountedReads:
    """Reads partition i of `pdf` cut in `parts`, counting the reads."""

    def __init__(self, pdf, parts):
        self.pdf, self.bounds = pdf, np.linspace(0, len(pdf), parts + 1).astype(int)
        self.reads, self.lock = collections.Counter(), threading.Lock()

    def __call__(self, i):
        with self.lock:
            self.reads[i] += 1
        return self.pdf.iloc[self.bounds[i]:self.bounds[i + 1]]

    def __dask_tokenize__(self):
        return ("counted-reads", id(self))


def _counted_source(pdf, parts):
    """`pdf` as a Dask frame of `parts` partitions and the count of each
    partition's reads."""
    read = _CountedReads(pdf, parts)
    return dd.from_map(read, range(parts), meta=pdf.iloc[:0]), read.reads


@pytest.mark.dask_defaults
@pytest.mark.parametrize("keys, ascending", [(["k"], [True]), (["x"], [False]), (["t"], [True]), (["t"], [False]),
                                             (["c", "id"], [False, True])])
def test_a_compute_after_a_sort_reads_the_source_once(ts, keys, ascending):
    # Dask's compute joins the partitions: the sort needs no cut of them
    # (a pass over the source of its own) and no shuffle.
    ddf, reads = _counted_source(ROWS, 4)
    out = ts.run_step(ddf, step("SORT", COLUMN_LIST=keys, ASCENDING_LIST=ascending))
    want = ROWS.sort_values(keys, ascending=ascending, kind="stable", na_position="last")
    for _ in range(2):
        reads.clear()
        got = out.compute()
        assert reads == {i: 1 for i in range(4)}
        assert got["id"].tolist() == want["id"].tolist()
        assert list(got.columns) == list(ROWS.columns)


@pytest.mark.parametrize("later", ["formula", "fill_custom", "code"])
def test_steps_after_a_sort_read_nothing_until_computed(ts, later):
    # The sort's cut points are read by the compute that needs its
    # partitions, from the partitions it reads, not when a later step
    # checks the sorted frame: each compute reads the source once.
    ddf, reads = _counted_source(ROWS, 4)
    out = ts.run_step(ddf, step("SORT", COLUMN_LIST=["t"]))
    out = ts.run_step(out, STEPS[later])
    assert reads == {}
    want = on_pandas(ts, ROWS, [step("SORT", COLUMN_LIST=["t"]), STEPS[later]])
    for _ in range(2):
        reads.clear()
        pd.testing.assert_frame_equal(out.compute(), want, check_index_type=False)
        assert reads == {i: 1 for i in range(4)}


def _plain_number_keys(n=400):
    rng = np.random.default_rng(3)
    small = rng.integers(-3, 4, n)
    x = small / 2.0
    x[rng.random(n) < 0.1] = np.nan
    x[small == 0] = np.where(rng.random(int((small == 0).sum())) < 0.5, -0.0, 0.0)
    days = pd.Timestamp("2024-01-01") + pd.to_timedelta(small, unit="D")
    return pd.DataFrame({
        "id": np.arange(n),
        "i": small,
        "i8": (small * 42).astype("int8"),
        "u8": (small + 3).astype("uint8"),
        "u64": (small + 3).astype("uint64") * np.uint64(2 ** 62),
        "x": x,
        "f32": x.astype("float32"),
        "b": small > 0,
        "d": pd.Series(days).where(rng.random(n) > 0.1),
        "td": pd.Series(pd.to_timedelta(small, unit="s")).where(rng.random(n) > 0.1),
        "few": np.where(np.arange(n) % 2, 7, -7),
    })


PLAIN_NUMBER_KEYS = _plain_number_keys()


@pytest.mark.parametrize("key", ["i", "i8", "u8", "u64", "x", "f32", "b", "d", "td", "few"])
@pytest.mark.parametrize("ascending", [True, False])
def test_a_sort_computed_whole_on_a_plain_number_key_is_stable(ts, key, ascending):
    # Many ties, missing values, -0.0 beside 0.0: equal keys keep the
    # frame's order, missing keys go last, in both directions.
    ddf = dd.from_pandas(PLAIN_NUMBER_KEYS, npartitions=4)
    out = ts.run_step(ddf, step("SORT", COLUMN_LIST=[key], ASCENDING_LIST=[ascending]))
    want = PLAIN_NUMBER_KEYS.sort_values(key, ascending=ascending, kind="stable", na_position="last")
    got = out.compute()
    assert got["id"].tolist() == want["id"].tolist()
    pd.testing.assert_frame_equal(got, want)
    # The partitions and the first rows of each, ties cut at the edge included.
    pd.testing.assert_frame_equal(pd.concat(dask.compute(*out.to_delayed())), want)
    for k in (1, 7, 60):
        pd.testing.assert_frame_equal(out.head(k, npartitions=-1), want.head(k))


def test_a_sort_repartitioned_gives_the_order_and_the_partitions_asked(ts):
    ddf, _ = laid_out("one", ROWS)
    out = ts.run_step(ddf, step("SORT", COLUMN_LIST=["t", "id"], ASCENDING_LIST=[False, True]))
    want = ROWS.sort_values(["t", "id"], ascending=[False, True], kind="stable", na_position="last")
    for n in (1, 2, 3):
        again = out.repartition(npartitions=n)
        assert again.npartitions == n
        assert_computes_alike(again, want)


def test_the_sort_s_partition_functions_are_named_without_pickling(ts, monkeypatch):
    # Dask names a task by tokenizing its function: these carry a token of
    # their own, so Dask never pickles them (and their globals) to do so.
    import dask.tokenize

    pickled = []
    pickle_them = dask.tokenize._normalize_pickle

    def recorded(o):
        if callable(o) and getattr(o, "__name__", "").startswith("_qvn"):
            pickled.append(o.__name__)
        return pickle_them(o)

    monkeypatch.setattr(dask.tokenize, "_normalize_pickle", recorded)
    ddf = dd.from_pandas(ROWS, npartitions=3)
    out = ts.run_step(ddf, step("SORT", COLUMN_LIST=["t"]))
    out = ts.run_step(out, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["x"],
                                HANDLE_MISSING_CUSTOM_VALUE="7"))
    assert_computes_alike(out, on_pandas(ts, ROWS, [step("SORT", COLUMN_LIST=["t"]), step(
        "HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["x"], HANDLE_MISSING_CUSTOM_VALUE="7")]))
    assert pickled == []


def _rising_keys(n=17):
    """Keys rising through the frame, ties included, with missing values
    among them: Dask finds the partitions in order already."""
    missing = [i % 4 == 1 for i in range(n)]
    rise = [i // 2 - 3 for i in range(n)]
    day = pd.Timestamp("2024-03-09")
    dates = pd.Series([pd.NaT if m else day + pd.Timedelta(hours=12 * r) for r, m in zip(rise, missing)],
                      dtype="datetime64[ns]")
    return pd.DataFrame({
        "id": range(n),
        "x": [np.nan if m else r / 2 for r, m in zip(rise, missing)],
        "d": dates,
        "z": dates.dt.tz_localize("America/New_York"),
        "td": pd.Series([pd.NaT if m else pd.Timedelta(minutes=r) for r, m in zip(rise, missing)],
                        dtype="timedelta64[ns]"),
        "i": pd.array([None if m else r for r, m in zip(rise, missing)], dtype="Int64"),
        "f": pd.array([None if m else r / 4 for r, m in zip(rise, missing)], dtype="Float64"),
        "b": pd.array([None if m else r > 0 for r, m in zip(rise, missing)], dtype="boolean"),
        "t": [None if m else f"t{r + 5:02d}" for r, m in zip(rise, missing)],
        "c": pd.Categorical([None if m else f"t{r + 5:02d}" for r, m in zip(rise, missing)],
                            categories=[f"t{k:02d}" for k in range(12)]),
    })


RISING_KEYS = _rising_keys()


@pytest.mark.parametrize("layout", LAYOUTS + ("seven", "parquet"))
@pytest.mark.parametrize("key", ["x", "d", "z", "td", "i", "f", "b", "t", "c"])
@pytest.mark.parametrize("ascending", [True, False])
def test_sort_puts_missing_keys_last(ts, tmp_path, layout, key, ascending):
    ddf, rows = laid_out(layout, RISING_KEYS, tmp_path)
    the_step = step("SORT", COLUMN_LIST=[key], ASCENDING_LIST=[ascending])
    out = ts.run_step(ddf, the_step)
    want = rows.sort_values(key, ascending=ascending, kind="stable", na_position="last")
    assert_computes_alike(out, want)
    # The frame goes on computing after a later step.
    assert_computes_alike(ts.run_step(out, step("RUN_FILTER", FILTER_EXPRESSION="col[id] > 2")),
                          want[want["id"] > 2])


PARQUET_ROWS = pd.DataFrame({
    "id": range(29),
    "k": [3, 1, 2, 1, 3, 2, 1, 1, 2, 3] * 2 + [1, 2, 3, 1, 2, 3, 1, 2, 3],
    "x": [1.5, np.nan, 3.0, 0.5] * 7 + [np.nan],
    "t": ["b", "a", None, "c", "a", "b", "d"] * 4 + [None],
    "c": pd.Categorical(list("rsqsrq") * 4 + list("qsrrs"), categories=["s", "q", "r"]),
})


@pytest.mark.parametrize("keys, ascending", [(["k"], [True]), (["k"], [False]), (["x"], [True]), (["t"], [False]),
                                             (["c", "k"], [True, False])])
def test_parquet_files_sorted_then_a_formula_compute_alike(ts, tmp_path, keys, ascending):
    # Files of 5, 1, 14 and 9 rows, a categorical column in the files' own
    # order.
    ddf, rows = laid_out("parquet", PARQUET_ROWS, tmp_path)
    steps = [step("SORT", COLUMN_LIST=keys, ASCENDING_LIST=ascending),
             step("RUN_FORMULA", NEW_COLUMN_NAME="u", FORMULA_EXPRESSION="UPPER(col[c])")]
    got = assert_computes_alike(on_dask(ts, ddf, steps), on_pandas(ts, rows, steps))
    assert len(got) == 29


@pytest.mark.parametrize("the_step", [
    step("SORT", COLUMN_LIST=["c", "id"]),
    step("SORT", COLUMN_LIST=["c"], ASCENDING_LIST=[False]),
    step("GROUP_BY", COLUMN_LIST=["c"], GROUP_BY_AGG_DICT={"k": ["sum"], "x": ["max"]}),
    step("GROUP_BY", COLUMN_LIST=["c", "k"], GROUP_BY_AGG_DICT={"x": ["sum"]}),
    step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="p"),
], ids=["sort", "sort_down", "group_by", "group_by_two_keys", "one_hot"])
def test_parquet_categories_keep_the_files_order(ts, tmp_path, the_step):
    ddf, _ = laid_out("parquet", PARQUET_ROWS, tmp_path)
    read_by_pandas = pd.read_parquet(tmp_path)
    assert list(read_by_pandas["c"].cat.categories) == ["s", "q", "r"]
    want = on_pandas(ts, read_by_pandas, [the_step])
    got = assert_computes_alike(ts.run_step(ddf, the_step), want)
    assert list(got["c"].cat.categories) == ["s", "q", "r"]


# ---------------------------------------------------------------- custom code


@pytest.mark.parametrize("layout", LAYOUTS)
def test_custom_code_numbers_rows_over_the_whole_frame(ts, layout):
    ddf, rows = laid_out(layout, ROWS)
    out = ts.run_step(ddf, step("RUN_CODE", CODE_BLOCK=CODE, CODE_BLOCK_IS_ENCODED=False))
    got = assert_computes_alike(out, ts.run_step(rows.copy(), step("RUN_CODE", CODE_BLOCK=CODE,
                                                                    CODE_BLOCK_IS_ENCODED=False)))
    assert got.index.tolist() == list(range(len(got)))
    got.to_json()  # a unique index


@pytest.mark.dask_defaults
@pytest.mark.parametrize("layout", LAYOUTS)
def test_custom_code_series_becomes_the_frame_pandas_makes(ts, layout):
    ddf, rows = laid_out(layout, ROWS)
    the_step = step("RUN_CODE", CODE_BLOCK="def twice(df):\n    return df['k'] * 2\n", CODE_BLOCK_IS_ENCODED=False)
    want = ts.run_step(rows.copy(), the_step)
    assert list(want.columns) == ["index", "result"]
    assert_computes_alike(ts.run_step(ddf, the_step), want)


# ---------------------------------------------------------------- fills


@pytest.mark.parametrize("column, value", [("b", "True"), ("i", "x"), ("i", "2.5"), ("f", "x"), ("c", "z")])
@pytest.mark.parametrize("listed", [True, False])
def test_custom_fill_the_type_refuses_is_refused_at_the_step(ts, column, value, listed):
    pdf = pd.DataFrame({"b": pd.array([True, None, False], dtype="boolean"),
                        "i": pd.array([1, None, 3], dtype="Int64"),
                        "f": pd.array([0.5, None, 1.5], dtype="Float64"),
                        "c": pd.Categorical(["a", None, "b"])})
    pdf = pdf[[column]]
    the_step = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", HANDLE_MISSING_CUSTOM_VALUE=value,
                    **({"COLUMN_LIST": [column]} if listed else {}))
    with pytest.raises(TypeError) as on_pandas_error:
        ts.run_step(pdf.copy(), the_step)
    ddf = dd.from_pandas(pdf, npartitions=2)
    with pytest.raises(TypeError) as on_dask_error:
        ts.run_step(ddf, the_step)
    assert str(on_dask_error.value) == str(on_pandas_error.value)
    pd.testing.assert_frame_equal(ddf.compute(), pdf)


def assert_refused_as_pandas(ts, pdf, the_step, error=TypeError):
    """pandas' refusal of the step, raised by the Dask step too, before any
    column of the Dask frame changes."""
    with pytest.raises(error) as on_pandas_error:
        ts.run_step(pdf.copy(), the_step)
    ddf = dd.from_pandas(pdf, npartitions=2)
    with pytest.raises(error) as on_dask_error:
        ts.run_step(ddf, the_step)
    assert str(on_dask_error.value) == str(on_pandas_error.value)
    pd.testing.assert_frame_equal(ddf.compute(), dd.from_pandas(pdf, npartitions=2).compute())


@pytest.mark.parametrize("technique", ["average", "minimum", "maximum"])
def test_fill_of_nullable_truth_values_is_refused_at_the_step(ts, technique):
    # pandas fills a column of no numbers with an empty text, which the
    # type refuses; the decimals listed first stay unfilled.
    pdf = pd.DataFrame({"x": [1.0, None, 3.0, None], "b": pd.array([True, None, False, None], dtype="boolean")})
    assert_refused_as_pandas(ts, pdf, step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique,
                                           COLUMN_LIST=["x", "b"]))


@pytest.mark.parametrize("dtype", ["Int64", "UInt8"])
def test_average_fill_of_nullable_whole_numbers_follows_pandas(ts, dtype):
    the_step = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["x", "i"])
    # A fractional mean (2.5): refused, as pandas refuses it.
    fractional = pd.DataFrame({"x": [1.0, None, 3.0, None], "i": pd.array([1, None, 4, None], dtype=dtype)})
    assert_refused_as_pandas(ts, fractional, the_step)
    # A whole one (2.0) fills, with pandas' values and type.
    whole = fractional.assign(i=pd.array([1, None, 3, None], dtype=dtype))
    for layout in LAYOUTS:
        ddf, rows = laid_out(layout, whole)
        got = assert_computes_alike(ts.run_step(ddf, the_step), ts.run_step(rows.copy(), the_step))
        assert got["i"].dtype == dtype and got["i"].notna().all()


# Dask names a pandas frame by its values; frames alike but for a nullable
# column's type shared a name, and while the first lived Dask handed it
# back for the second, types and all (the fill test above failed so now
# and then, when the collector had not yet freed the Int64 test's frames).
@pytest.mark.parametrize("first, second", [("Int64", "UInt8"), ("UInt8", "Int16"), ("Float64", "Float32")])
def test_a_frame_alike_but_for_a_nullable_type_keeps_its_own(ts, first, second):
    the_fill = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["i"])

    def frame(dtype):
        return pd.DataFrame({"key": [1, 2, 3, 4], "i": pd.array([1, None, 3, None], dtype=dtype)})

    left = dd.from_pandas(pd.DataFrame({"k": [1, 2, 3, 1]}), npartitions=2)
    kept = [ts.run_step(dd.from_pandas(frame(first), npartitions=2), the_fill),
            ts.run_step(left, join_of(frame(first), "inner", False))]
    pdf = frame(second)
    assert_computes_alike(ts.run_step(dd.from_pandas(pdf, npartitions=2), the_fill), ts.run_step(pdf.copy(), the_fill))
    assert_computes_alike(ts.run_step(left, join_of(pdf, "inner", False)),
                          ts.run_step(left.compute(), join_of(pdf, "inner", False)))
    assert [frame.dtypes["i"] for frame in kept] == [first, first]


@pytest.mark.parametrize("value, want", [("7", [1, 7, 3]), ("0", [1, 0, 3])])
def test_custom_fill_the_type_takes_goes_on(ts, value, want):
    pdf = pd.DataFrame({"i": pd.array([1, None, 3], dtype="Int64")})
    the_step = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", HANDLE_MISSING_CUSTOM_VALUE=value)
    got = assert_computes_alike(ts.run_step(dd.from_pandas(pdf, npartitions=2), the_step),
                                ts.run_step(pdf.copy(), the_step))
    assert got["i"].tolist() == want


# ---------------------------------------------------------------- columns


def test_one_hot_columns_follow_the_categories_order(ts):
    pdf = pd.DataFrame({"c": pd.Categorical(["z", "a", "m", None], categories=["z", "m", "a"])})
    the_step = step("ONE_HOT", COLUMN_NAME="c", COLUMN_PREFIX="p")
    want = ts.run_step(pdf.copy(), the_step)
    assert list(want.columns) == ["c", "p_z", "p_m", "p_a"]
    assert_computes_alike(ts.run_step(dd.from_pandas(pdf, npartitions=2), the_step), want)


@pytest.mark.dask_defaults
@pytest.mark.parametrize("texts", [["1", None, "3", "4"], ["1", "2", "3.5", "4"], ["1", "2", "3", "4"],
                                   ["1", "2", None, None]])
@pytest.mark.parametrize("parts", [1, 2, 4])
def test_decimal_of_text_declares_the_type_it_computes(ts, texts, parts):
    ddf = dd.from_pandas(pd.DataFrame({"s": texts}), npartitions=parts)
    rows = ddf.compute()  # the text as Dask holds it
    the_step = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="s", COLUMN_TYPE="Decimal")
    assert_computes_alike(ts.run_step(ddf, the_step), ts.run_step(rows.copy(), the_step))


@pytest.mark.dask_defaults
def test_decimal_of_text_that_is_no_number_is_refused_at_the_step(ts):
    pdf = pd.DataFrame({"s": ["1", "2", "x", "4"]})
    the_step = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="s", COLUMN_TYPE="Decimal")
    with pytest.raises(ValueError, match='Unable to parse string "x"'):
        ts.run_step(dd.from_pandas(pdf, npartitions=2), the_step)


# ---------------------------------------------------------------- joins


def join_of(right, technique, summary):
    return Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=right), "LEFT_KEY_COLUMN_NAME": "k",
                                "RIGHT_KEY_COLUMN_NAME": "key", "JOIN_TECHNIQUE": technique,
                                "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": summary}, False)


# Keys 3 have no right row, key 5 no left row: their rows hold missing
# values, in some partitions only; whole numbers become decimals there,
# truth values objects.
RIGHT_FLAGS = RIGHT.assign(flag=[True, False, True, False])


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("summary", [False, True])
def test_left_join_declares_the_types_its_partitions_compute(ts, layout, summary):
    ddf, rows = laid_out(layout, ROWS[["id", "k"]])
    the_step = join_of(RIGHT_FLAGS, "left", summary)
    got = assert_computes_alike(ts.run_step(ddf, the_step), ts.run_step(rows.copy(), the_step))
    assert got["n"].dtype == "float64" and got["flag"].dtype == object


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("technique", ["right", "outer"])
def test_right_and_outer_joins_declare_the_types_their_partitions_compute(ts, layout, technique):
    ddf, rows = laid_out(layout, ROWS[["id", "k"]])
    the_step = join_of(RIGHT_FLAGS, technique, False)
    out = ts.run_step(ddf, the_step)
    want = ts.run_step(rows.copy(), the_step)
    assert dict(out.dtypes) == dict(want.dtypes)
    for i in range(out.npartitions):
        assert dict(out.partitions[i].compute().dtypes) == dict(want.dtypes), f"partition {i}"
    by = ["id", "key"]
    pd.testing.assert_frame_equal(out.compute().sort_values(by, ignore_index=True),
                                  want.sort_values(by, ignore_index=True))
