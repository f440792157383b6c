"""Worksheet files and exports of Dask and pandas-on-Spark worksheets: the
rows written are those the same call writes for the computed frame."""
import json
import os

import dask.dataframe as dd
import openpyxl
import pandas as pd
import pytest

from sheetkeeper_help import qv

# Ten rows that split unevenly, with a date-time column whose format pandas
# picks for the whole column (one value has a time, the others do not).
TEN = pd.DataFrame({"id": range(10), "txt": list("abcdefghij"), "v": [0.5 * i for i in range(10)],
                    "when": pd.to_datetime(["2024-01-0%d" % (1 + i % 9) for i in range(9)] + ["2024-02-01 10:30"], format="ISO8601")})
PARTS = [1, 4]


def manager_of(sk, df):
    m = sk.WorksheetManager()
    m.load_df(df=df)
    return m


def reopened(sk, path):
    m = sk.WorksheetManager()
    assert m.load_sheetbook(qv.LocalFileConnConf(file_path=str(path))).success
    return m.sheetbook


def saved(sk, df, path, method, size):
    r = manager_of(sk, df).save_sheetbook(qv.LocalFileConnConf(file_path=str(path), sampling_method=method,
                                                               sample_size=size))
    assert (r.success, r.msg) == (True, "Completed saving Worksheet")
    return reopened(sk, path)


def assert_same_parts(got, want):
    for part in ("df", "original_df"):
        if getattr(want, part) is None:  # an empty sample is no part
            assert getattr(got, part) is None
        else:
            pd.testing.assert_frame_equal(getattr(got, part), getattr(want, part))


@pytest.mark.parametrize("parts", PARTS)
@pytest.mark.parametrize("method, size", [("TOP", 1000), ("TOP", 7), ("BOTTOM", 7), ("bottom", 1000), ("ALL", None),
                                          (None, None), ("TOP", 0)])
def test_dask_sheetbook_holds_the_computed_frames_rows(sk, tmp_path, parts, method, size):
    lazy = dd.from_pandas(TEN, npartitions=parts)
    got = saved(sk, lazy, tmp_path / "dask.qvn", method, size)
    want = saved(sk, lazy.compute(), tmp_path / "pandas.qvn", method, size)
    assert_same_parts(got, want)


@pytest.mark.parametrize("parts", PARTS)
@pytest.mark.parametrize("size, rows", [(4, 4), (10, 10)])
def test_dask_sheetbook_random_rows(sk, tmp_path, parts, size, rows):
    got = saved(sk, dd.from_pandas(TEN, npartitions=parts), tmp_path / "w.qvn", "RANDOM", size)
    for part in (got.df, got.original_df):
        assert len(part) == rows and part["id"].is_unique
        pd.testing.assert_frame_equal(part, TEN.set_index("id", drop=False).loc[part["id"]].reset_index(drop=True))


@pytest.mark.parametrize("parts", PARTS)
def test_dask_sheetbook_of_a_frame_without_rows_keeps_its_header(sk, tmp_path, parts):
    lazy = dd.from_pandas(TEN, npartitions=parts)
    lazy = lazy[lazy["id"] < 0]
    got = saved(sk, lazy, tmp_path / "dask.qvn", "TOP", 5)
    want = saved(sk, lazy.compute(), tmp_path / "pandas.qvn", "TOP", 5)
    assert list(got.df.columns) == list(TEN.columns)
    assert_same_parts(got, want)


def exported(sk, df, path, op):
    r = getattr(manager_of(sk, df), op)(str(path))
    assert r.success, r.msg
    return path.read_bytes()


TEXT_EXPORTS = ["export_to_csv", "export_to_json"]


@pytest.mark.parametrize("parts", PARTS)
@pytest.mark.parametrize("op", TEXT_EXPORTS)
def test_dask_text_exports_write_the_computed_frame(sk, tmp_path, parts, op):
    lazy = dd.from_pandas(TEN, npartitions=parts)
    assert exported(sk, lazy, tmp_path / "dask.out", op) == exported(sk, TEN, tmp_path / "pandas.out", op)


def failing_after_first_partition(part):
    if part["id"].iloc[0] > 0:
        raise OSError("partition lost")
    return part


@pytest.mark.parametrize("op", TEXT_EXPORTS)
def test_failed_dask_export_leaves_the_old_file(sk, tmp_path, op):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "o.txt"
    target.write_text("earlier")
    lazy = dd.from_pandas(TEN, npartitions=4).map_partitions(failing_after_first_partition, meta=TEN.head(0))
    r = getattr(manager_of(sk, lazy), op)(str(target))
    assert r.error and "partition lost" in r.msg
    assert target.read_text() == "earlier" and os.listdir(folder) == ["o.txt"]


@pytest.mark.parametrize("parts", PARTS)
@pytest.mark.parametrize("method, size", [("TOP", 7), ("BOTTOM", 7), ("ALL", 50000)])
def test_dask_workbook_holds_the_computed_frames_rows(sk, tmp_path, parts, method, size):
    def sheet(df, name):
        assert manager_of(sk, df).export_to_xl(str(tmp_path / name), method, size).success
        return [list(r) for r in openpyxl.load_workbook(tmp_path / name)["Data"].iter_rows(values_only=True)]

    assert sheet(dd.from_pandas(TEN, npartitions=parts), "dask.xlsx") == sheet(TEN, "pandas.xlsx")


# ------------------------------------------------------------ pandas API on Spark

@pytest.mark.spark
@pytest.mark.parametrize("method, size", [("TOP", 7), ("BOTTOM", 7), ("ALL", None), ("TOP", 1000)])
def test_spark_sheetbook_holds_the_frames_rows(sk, ps, tmp_path, method, size):
    got = saved(sk, ps.from_pandas(TEN), tmp_path / "spark.qvn", method, size)
    want = saved(sk, TEN, tmp_path / "pandas.qvn", method, size)
    assert_same_parts(got, want)


@pytest.mark.spark
def test_spark_sheetbook_random_rows(sk, ps, tmp_path):
    got = saved(sk, ps.from_pandas(TEN), tmp_path / "w.qvn", "RANDOM", 4)
    assert len(got.df) == 4 and got.df["id"].is_unique
    pd.testing.assert_frame_equal(got.df, TEN.set_index("id", drop=False).loc[got.df["id"]].reset_index(drop=True))


@pytest.mark.spark
@pytest.mark.parametrize("op", TEXT_EXPORTS)
def test_spark_text_exports_write_the_frame(sk, ps, tmp_path, op):
    assert exported(sk, ps.from_pandas(TEN), tmp_path / "spark.out", op) == exported(sk, TEN, tmp_path / "pandas.out", op)


@pytest.mark.spark
def test_spark_workbook_random_rows(sk, ps, tmp_path):
    path = tmp_path / "r.xlsx"
    r = manager_of(sk, ps.from_pandas(TEN)).export_to_xl(str(path), "RANDOM", 4, for_xl_prep=False)
    assert r.success, r.msg
    got = pd.read_excel(path)
    assert len(got) == 4 and got["id"].is_unique
    # a draw of whole values only reads back as integers from the workbook
    got["v"] = got["v"].astype(float)
    pd.testing.assert_frame_equal(got, TEN.set_index("id", drop=False).loc[got["id"]].reset_index(drop=True))


# Made in Spark over several partitions (some left empty by a filter), with
# what to_pandas() gives dtypes of its own: a date-time column whose format
# only its last row shows, dates with a gap, durations of whole days and one
# with a second, categories, nullable integers, booleans with a gap, and
# text that needs quoting.
MIXED = pd.DataFrame({
    "id": range(12),
    "when": pd.to_datetime(["2024-01-0%d" % (1 + i % 9) for i in range(11)] + ["2024-02-01 10:30:00.25"], format="ISO8601"),
    "day": pd.to_datetime(["2024-03-%02d" % (1 + i) for i in range(11)] + [None]),
    "span": pd.to_timedelta(["%dD" % i for i in range(11)] + ["1s"]),
    "whole_days": pd.to_timedelta(["%dD" % i for i in range(11)] + [None]),
    "cat": pd.Series(list("abcabcabcab") + [None]).astype("category"),
    "n": pd.array([1, None, -3] * 4, dtype="Int64"),
    "flag": [True, None, False] * 4,
    "txt": ['a,b', 'say "hi"', "two\nlines", None] * 3,
    "v": [0.1 * i for i in range(11)] + [float("nan")],
})


def spark_frame(ps, layout):
    df = ps.from_pandas(MIXED)
    if layout == "filtered":  # rows gone from most partitions
        return df.spark.repartition(5)[df["id"] % 6 == 5]
    if layout == "empty":
        return df.spark.repartition(2)[df["id"] < 0]
    return df.spark.repartition(layout)


def spark_csv(sk, df, path, how):
    if how == "export":
        r = manager_of(sk, df).export_to_csv(str(path))
        assert r.success, r.msg
    else:
        from quorvanecore.steps import Step, StepType
        from quorvanecore.tabshaper import TabshaperC

        step = Step(StepType.SAVE, {"CONN_CONF": qv.LocalFileConnConf(file_path=str(path))}, False)
        assert TabshaperC().run_step(df, step) is df
    return path.read_bytes()


@pytest.mark.spark
@pytest.mark.parametrize("how", ["export", "save"])
@pytest.mark.parametrize("layout", [1, 3, "filtered", "empty"])
def test_spark_csv_is_pandas_text_of_the_computed_frame(sk, ps, tmp_path, how, layout):
    df = spark_frame(ps, layout)
    folder = tmp_path / "out"
    folder.mkdir()
    (folder / "out.csv").write_text("an older, longer file\n" * 100)
    got = spark_csv(sk, df, folder / "out.csv", how)
    assert got == df.to_pandas().to_csv(index=False, encoding="utf-8").encode()
    assert os.listdir(folder) == ["out.csv"]


@pytest.mark.spark
@pytest.mark.parametrize("how", ["export", "save"])
def test_spark_csv_brings_no_rows_to_the_driver(sk, ps, tmp_path, monkeypatch, how):
    # Rows reach the driver only as the writer's text: neither to_pandas()
    # nor collect() of the frame's rows.
    from pyspark.sql.classic.dataframe import DataFrame

    brought = []
    for name in ("_to_pandas", "collect"):
        original = getattr(DataFrame, name)

        def counted(self, *a, _original=original, **k):
            rows = _original(self, *a, **k)
            brought.append(len(rows))
            return rows

        monkeypatch.setattr(DataFrame, name, counted)
    df = spark_frame(ps, 3)
    got = spark_csv(sk, df, tmp_path / "out.csv", how)
    monkeypatch.undo()
    assert got == df.to_pandas().to_csv(index=False, encoding="utf-8").encode()
    assert max(brought, default=0) <= 1


@pytest.mark.spark
@pytest.mark.parametrize("how", ["export", "save"])
def test_spark_csv_failing_midway_leaves_the_old_file(sk, ps, tmp_path, how):
    from quorvanecore.steps import Step, StepType
    from quorvanecore.tabshaper import TabshaperC

    # Text that is no number fails when the retyped column is computed.
    df = ps.from_pandas(pd.DataFrame({"id": range(6), "n": ["1", "2", "3", "4", "5", "x"]})).spark.repartition(3)
    df = TabshaperC().run_step(df, Step(StepType.CHANGE_COLUMN_TYPE, {"COLUMN_NAME": "n", "COLUMN_TYPE": "Decimal"}, False))
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "out.csv"
    target.write_text("earlier")
    if how == "export":
        r = manager_of(sk, df).export_to_csv(str(target))
        assert r.error and 'Unable to parse string "x"' in r.msg
    else:
        with pytest.raises(Exception, match='Unable to parse string "x"'):
            spark_csv(sk, df, target, how)
    assert target.read_text() == "earlier" and os.listdir(folder) == ["out.csv"]
