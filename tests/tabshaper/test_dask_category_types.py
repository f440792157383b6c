"""Categorical columns keep their declared type through a Dask sort and
every step after it: the categories' own type (text as objects, `string`,
`string[pyarrow]`, whole numbers, dates), ordered or not, read by Dask or
not yet, in the frame's meta and in every partition, as the pandas engine
gives them. Checked on dtypes and rows, never on time."""
import dask
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402
from quorvanecore.wirebase import InMemoryConnConf  # noqa: E402
from dask_layouts import run_steps as run  # noqa: E402

pytestmark = pytest.mark.dask_defaults

N = 300


def step(kind, **params):
    return Step(getattr(StepType, kind), {StepParam[k]: v for k, v in params.items()}, False)


def sort_step(by, ascending=True):
    return step("SORT", COLUMN_LIST=[by], ASCENDING_LIST=[ascending])


def join(technique):
    right = pd.DataFrame({"key": [1, 2, 4], "n": [10.0, 20.0, 40.0]})
    return Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=right), "LEFT_KEY_COLUMN_NAME": "k",
                                "RIGHT_KEY_COLUMN_NAME": "key", "JOIN_TECHNIQUE": technique,
                                "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": False}, False)


def source_rows():
    r = np.arange(N)
    return pd.DataFrame({
        "r": r[::-1].copy(),
        "k": r % 5,
        "t": [f"c{i % 7}" for i in r],
        "i": (r * 7) % 11,
        "d": pd.Timestamp("2024-01-01") + pd.to_timedelta(r % 4, "D"),
        "v": np.where(r % 9 == 4, np.nan, r * 0.25),
    })


def sources(tmp_path):
    """(Dask frame, pandas frame of the same rows in the types Dask gives
    them before the retype) for each way a frame comes to Dask."""
    rows = source_rows()
    path = tmp_path / "c.csv"
    rows.to_csv(path, index=False)
    read = dd.read_csv(path, blocksize=2000, parse_dates=["d"])
    assert read.npartitions > 2
    # Numbered afresh: each block of the file is numbered from 0.
    return {"csv": (read, read.compute().reset_index(drop=True)),
            "pandas": (dd.from_pandas(rows, npartitions=6), dd.from_pandas(rows, npartitions=6).compute())}


# Each retype of the columns, made by Dask (categories not read yet) or
# given by pandas (read already).
RETYPES = {
    "text": {"t": "category"},
    "text_ordered": {"t": pd.CategoricalDtype(ordered=True)},
    "whole_numbers": {"i": "category"},
    "dates": {"d": "category"},
    "several": {"t": "category", "i": pd.CategoricalDtype(ordered=True), "d": "category"},
}

STEPS = {
    "sort_other_column": [sort_step("r")],
    "sort_the_category": [sort_step("t", False)],
    "sort_then_filter": [sort_step("r"), step("RUN_FILTER", FILTER_EXPRESSION="col[k] != 0")],
    "sort_then_inner_join": [sort_step("r"), join("inner")],
    "sort_then_left_join": [sort_step("r"), join("left")],
    "sort_then_delete_missing": [sort_step("r"),
                                 step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["v"])],
    "two_sorts_and_a_formula": [sort_step("k"), step("RUN_FORMULA", NEW_COLUMN_NAME="f",
                                                     FORMULA_EXPRESSION="col[r] * 2"), sort_step("r", False)],
}


def assert_categories_alike(got, want, where):
    for name in want.columns:
        if isinstance(want[name].dtype, pd.CategoricalDtype):
            have, wanted = got[name].dtype, want[name].dtype
            assert isinstance(have, pd.CategoricalDtype), (where, name, have)
            assert have.categories.dtype == wanted.categories.dtype, (where, name, have.categories.dtype)
            assert have.ordered == wanted.ordered, (where, name)
            assert list(have.categories) == list(wanted.categories), (where, name)


@pytest.mark.parametrize("given", [False, True], ids=["dask_retype", "pandas_retype"])
@pytest.mark.parametrize("steps", list(STEPS))
@pytest.mark.parametrize("retype", list(RETYPES))
@pytest.mark.parametrize("source", ["csv", "pandas"])
def test_categories_keep_their_type_through_sorts_and_later_steps(ts, tmp_path, source, retype, steps, given):
    # Categories Dask had not read yet came back as objects after any sort,
    # in the meta and every partition, where pandas keeps their type.
    frame, rows = sources(tmp_path)[source]
    want_in = rows.astype(RETYPES[retype])
    if given:
        frame = dd.from_pandas(want_in, npartitions=frame.npartitions)
    else:
        frame = frame.astype(RETYPES[retype])
    out = run(ts, frame, STEPS[steps])
    want = run(ts, want_in, STEPS[steps])
    assert_categories_alike(out._meta, want, "meta")
    pd.testing.assert_series_equal(out._meta.dtypes, want.dtypes)
    parts = dask.compute(*out.to_delayed())
    for i, part in enumerate(parts):
        assert_categories_alike(part, want, f"partition {i}")
        pd.testing.assert_series_equal(part.dtypes, want.dtypes)
    got = out.compute()
    assert_categories_alike(got, want, "compute")
    # The file's blocks are numbered each from 0 on Dask: the rows compare
    # by their places.
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))


# Steps whose partitions are worked by the engine's own functions, after a
# filter that empties all partitions but the last.
OVER_EMPTIED = {
    "inner_join": join("inner"),
    "left_join": join("left"),
    "custom_code": step("RUN_CODE", CODE_BLOCK="def same(df):\n    return df\n", CODE_BLOCK_IS_ENCODED=False),
    "split": step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING="c"),
    "one_hot": step("ONE_HOT", COLUMN_NAME="k", COLUMN_PREFIX="p"),
    "average_fill": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["v"]),
    "group_by": step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"r": ["sum"], "c": ["first"]}),
}


@pytest.mark.parametrize("case", list(OVER_EMPTIED))
def test_emptied_partitions_keep_categories_not_read_yet(ts, tmp_path, case):
    # An empty partition was given Dask's meta, whose categories not read
    # yet are its stand-in: a partition, and the partitions joined, held
    # a category no row has.
    from dask.dataframe.dispatch import concat as dask_concat

    rows = source_rows().assign(c=lambda f: pd.Categorical(np.where(f["r"] % 2, "odd", "even")))
    for i, piece in enumerate(np.array_split(rows, 4)):
        piece.to_parquet(tmp_path / f"part.{i}.parquet")
    frame = dd.read_parquet(str(tmp_path))
    assert not frame["c"].cat.known
    steps = [step("RUN_FILTER", FILTER_EXPRESSION="col[r] < 5"), OVER_EMPTIED[case]]
    out = run(ts, frame, steps)
    want = run(ts, frame.compute(), steps)
    name = "c_first" if case == "group_by" else "c"
    parts = dask.compute(*out.to_delayed())
    assert case == "group_by" or sum(len(part) == 0 for part in parts) == 3
    for i, part in enumerate(parts):
        assert "__UNKNOWN_CATEGORIES__" not in list(part[name].cat.categories), (i, list(part[name].cat.categories))
    joined = dask_concat(list(parts))
    assert list(joined[name].cat.categories) == list(want[name].cat.categories)
    # Dask's one-hot keeps its encoded column a category (listed).
    plain = (lambda got: got.astype({"k": "int64"})) if case == "one_hot" else (lambda got: got)
    pd.testing.assert_frame_equal(plain(joined).reset_index(drop=True), want.reset_index(drop=True))


@pytest.mark.parametrize("technique, value", [("custom", "even"), ("custom", "none"), ("minimum", None)])
@pytest.mark.parametrize("source", ["parquet", "retype"])
def test_a_fill_of_categories_not_read_yet_is_tried_on_them(ts, tmp_path, source, technique, value):
    # Dask tried the fill on its stand-in for the categories: every value
    # was refused at the step, one of the categories too.
    rows = source_rows().assign(c=lambda f: pd.Categorical(np.where(f["r"] % 3 == 0, None,
                                                                    np.where(f["r"] % 2, "odd", "even"))))
    if source == "parquet":
        for i, piece in enumerate(np.array_split(rows, 4)):
            piece.to_parquet(tmp_path / f"part.{i}.parquet")
        frame = dd.read_parquet(str(tmp_path))
    else:
        frame = dd.from_pandas(rows.astype({"c": object}), npartitions=4).astype({"c": "category"})
    assert not frame["c"].cat.known
    params = {"HANDLE_MISSING_TECHNIQUE": technique, "COLUMN_LIST": ["c"]}
    if value is not None:
        params["HANDLE_MISSING_CUSTOM_VALUE"] = value
    fill = step("HANDLE_MISSING", **params)
    try:
        want = run(ts, frame.compute(), [fill])
    except TypeError as e:
        with pytest.raises(TypeError) as refused:
            run(ts, frame, [fill])
        assert str(refused.value) == str(e)
        return
    got = run(ts, frame, [fill]).compute()
    assert got["c"].isna().sum() == 0
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))
