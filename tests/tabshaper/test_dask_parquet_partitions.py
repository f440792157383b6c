"""A sort then a text formula over Parquet files of 5, 1, 14 and 9 rows:
the partitions, computed each in a compute of its own, hold every row
exactly once, in the whole frame's order and pandas' order, whatever the
key's type, ties across the files and missing keys."""
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from dask_layouts import assert_computes_alike, laid_out  # noqa: E402
from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402

ROWS = 29


def step(kind, **params):
    return Step(getattr(StepType, kind), {StepParam[k]: v for k, v in params.items()}, False)


def keys_of(kind, picks, missing):
    """Keys of one type from `picks` (small whole numbers, so equal keys
    fall in several files), missing where `missing` holds."""
    if kind == "int":
        return picks.astype("int64")
    if kind == "float":
        return np.where(missing, np.nan, picks * 0.5 - 1.0)
    if kind == "Int64":
        return pd.array([None if m else int(p) for p, m in zip(picks, missing)], dtype="Int64")
    if kind == "text":
        return np.array([None if m else "abcd"[p] for p, m in zip(picks, missing)], dtype=object)
    if kind == "category":
        # Categories in an order of their own, not the texts' order.
        return pd.Categorical([None if m else "dcba"[p] for p, m in zip(picks, missing)], categories=list("bdac"))
    if kind == "date":
        return pd.to_datetime(["NaT" if m else f"2024-03-0{p + 1}" for p, m in zip(picks, missing)])
    raise ValueError(kind)


def rows_of(kind, picks, missing, seed=0):
    rng = np.random.default_rng(seed + 1000)
    return pd.DataFrame({
        "id": range(ROWS),
        "k": keys_of(kind, picks, missing),
        "c": pd.Categorical(rng.choice(list("rsq"), ROWS), categories=["s", "q", "r"]),
        "v": rng.random(ROWS),
    })


def random_rows(kind, seed):
    rng = np.random.default_rng(seed)
    picks = rng.integers(0, 4, ROWS)
    missing = rng.random(ROWS) < 0.2 if kind != "int" else np.zeros(ROWS, dtype=bool)
    # The one-row file keeps its key: a file whose column is all missing
    # is read with a type of its own (see the test at the end).
    missing[5] = False
    return rows_of(kind, picks, missing, seed)


def sorted_with_formula(ts, ddf, ascending):
    out = ts.run_step(ddf, step("SORT", COLUMN_LIST=["k"], ASCENDING_LIST=[ascending]))
    return ts.run_step(out, step("RUN_FORMULA", NEW_COLUMN_NAME="u", FORMULA_EXPRESSION="UPPER(col[c])"))


def pandas_rows(rows, ascending):
    want = rows.sort_values("k", ascending=ascending, kind="stable", na_position="last")
    want = want.assign(u=want["c"].astype(object).str.upper())
    return want


def assert_partitions_make_the_frame(out, want):
    """Each way of taking the partitions one compute at a time gives the
    whole frame's rows once each; computing again gives them again."""
    whole = assert_computes_alike(out, want)
    assert sorted(whole["id"]) == list(range(ROWS))
    for how, parts in [("get_partition", [out.get_partition(i) for i in range(out.npartitions)]),
                       ("to_delayed", out.to_delayed())]:
        got = [part.compute() for part in parts]
        ids = [i for part in got for i in part["id"]]
        assert ids == whole["id"].tolist(), f"{how}: {len(ids)} rows for {len(whole)}"
    pd.testing.assert_frame_equal(out.compute(), whole)
    return whole


@pytest.mark.dask_defaults
@pytest.mark.parametrize("seed", range(2))
@pytest.mark.parametrize("kind", ["int", "float", "Int64", "text", "category", "date"])
@pytest.mark.parametrize("ascending", [True, False])
def test_parquet_partitions_one_by_one_are_the_whole_sorted_frame(ts, tmp_path, seed, kind, ascending):
    ddf, rows = laid_out("parquet", random_rows(kind, seed), tmp_path)
    assert [len(ddf.partitions[i].compute()) for i in range(ddf.npartitions)] == [5, 1, 14, 9]
    assert_partitions_make_the_frame(sorted_with_formula(ts, ddf, ascending), pandas_rows(rows, ascending))


# Keys the division points cannot tell apart: one value in every file, or
# nothing but missing keys, or a file of missing keys alone between others.
@pytest.mark.parametrize("picks, missing", [
    (np.zeros(ROWS, dtype="int64"), np.zeros(ROWS, dtype=bool)),
    (np.zeros(ROWS, dtype="int64"), np.ones(ROWS, dtype=bool)),
    (np.repeat([1, 0, 2, 3], [5, 1, 14, 9]), np.repeat([False, True, False, False], [5, 1, 14, 9])),
    (np.repeat([3, 0, 2, 1], [5, 1, 14, 9]), np.arange(ROWS) % 7 == 0),
], ids=["one_value", "all_missing", "missing_file", "falling_files"])
@pytest.mark.parametrize("kind", ["float", "text", "category"])
@pytest.mark.parametrize("ascending", [True, False])
def test_parquet_partitions_one_by_one_with_keys_tied_across_files(ts, tmp_path, picks, missing, kind, ascending):
    ddf, rows = laid_out("parquet", rows_of(kind, picks, missing), tmp_path)
    assert_partitions_make_the_frame(sorted_with_formula(ts, ddf, ascending), pandas_rows(rows, ascending))


@pytest.mark.xfail(strict=True, reason="Dask reads a Parquet file whose text column is all missing as objects, "
                                       "where the frame declares pyarrow strings")
def test_parquet_file_of_missing_texts_keeps_the_declared_type(tmp_path):
    import dask

    with dask.config.set({"dataframe.convert-string": None}):
        picks = np.repeat([1, 0, 2, 3], [5, 1, 14, 9])
        ddf, _ = laid_out("parquet", rows_of("text", picks, np.arange(ROWS) == 5), tmp_path)
        assert ddf.partitions[1].compute()["k"].dtype == ddf["k"].dtype
