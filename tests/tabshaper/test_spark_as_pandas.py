"""Steps on the pandas API on Spark give pandas' columns, types, values and
row order, whatever the partitions; the CSV export is pandas' text of them."""
import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepType

pytestmark = pytest.mark.spark


def step(kind, **params):
    made = Step(None, params, False)
    made.step_type = StepType[kind]
    return made


def partitions(df):
    return df.spark.frame().rdd.getNumPartitions()


def spark_of(ps, frame, parts):
    # Rows cut in order into `parts` partitions (Spark's own slicing of a
    # pandas frame keeps the order).
    df = ps.from_pandas(frame)
    if parts == 1:
        df = df.spark.coalesce(1)
    assert partitions(df) == parts
    return df


def csv_export(df, path):
    from quorvanecore.sheetkeeper import WorksheetManager

    manager = WorksheetManager()
    manager.load_df(df=df)
    result = manager.export_to_csv(str(path))
    assert result.success, result.msg
    return path.read_bytes()


def refused_at_the_step(ps, frame, the_step, message):
    from quorvanecore.sheetkeeper import WorksheetManager

    manager = WorksheetManager()
    manager.load_df(df=ps.from_pandas(frame))
    before = manager.sheetbook.df
    result = manager.run_step(the_step)
    assert not result.success
    assert message in result.msg
    assert manager.sheetbook.df is before and manager.sheetbook.step_list == []
    pd.testing.assert_frame_equal(before.to_pandas(), frame)


PIECES = pd.DataFrame({"id": range(6), "s": ["a-b", "c", None, "d-e-f", "g", "h-i"],
                       "n": pd.array([1, None, 3, 4, None, 6], dtype="Int64"),
                       "f": pd.array([0.5, None, 1.5, 2.0, 3.0, None], dtype="Float64")})


@pytest.mark.parametrize("parts", [1, 2])
@pytest.mark.parametrize("the_step", [
    step("SPLIT_COLUMN", COLUMN_NAME="s", SPLIT_USING="-", NUMBER_OF_SPLITS=5),  # 3 pieces at most
    step("SPLIT_COLUMN", COLUMN_NAME="s", SPLIT_USING="-", NUMBER_OF_SPLITS=1),
    step("SPLIT_COLUMN", COLUMN_NAME="s", SPLIT_USING=",", NUMBER_OF_SPLITS=2),  # no value has two
    step("UPDATE_VALUES", COLUMN_NAME="n", OLD_VALUE="1", NEW_VALUE="7"),
    step("UPDATE_VALUES", COLUMN_NAME="n", OLD_VALUE="3", NEW_VALUE=None),
    step("UPDATE_VALUES", COLUMN_NAME="f", OLD_VALUE="1.5", NEW_VALUE="2"),
    step("UPDATE_VALUES", COLUMN_NAME="id", OLD_VALUE="3", NEW_VALUE=None),
    step("UPDATE_VALUES", COLUMN_NAME="s", OLD_VALUE="c", NEW_VALUE="z"),
])
def test_columns_and_types_as_pandas(ts, ps, tmp_path, parts, the_step):
    want = ts.run_step(PIECES.copy(), the_step)
    got = ts.run_step(spark_of(ps, PIECES, parts), the_step)
    assert list(got.columns) == list(want.columns)
    pd.testing.assert_frame_equal(got.to_pandas(), want)
    assert csv_export(got, tmp_path / "out.csv") == want.to_csv(index=False).encode()


GROUPS = pd.DataFrame({"k": ["b", "a", "c", None, "a", "b", "c", "a"] * 3, "j": [2, 1] * 12, "v": np.arange(24.0)})


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("keys", [["k"], ["j", "k"]])
def test_group_by_gives_groups_in_key_order(ts, ps, tmp_path, parts, keys):
    the_step = step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT={"v": ["sum", "max", "count"]})
    want = ts.run_step(GROUPS.copy(), the_step)
    got = ts.run_step(ps.from_pandas(GROUPS).spark.repartition(parts), the_step)
    pd.testing.assert_frame_equal(got.to_pandas(), want, check_dtype=False)
    assert csv_export(got, tmp_path / "out.csv") == got.to_pandas().to_csv(index=False).encode()


DATES = pd.DataFrame({"ts": pd.to_datetime(["2024-03-09 10:00:00", "2024-03-10 12:30:00.5", None, "2023-12-31"], format="ISO8601"),
                      "d2": pd.to_datetime(["2024-03-08", "2024-03-09", "2024-01-01", None], format="ISO8601")})


@pytest.mark.parametrize("text", ["col[ts] - col[d2]", "col[d2] - col[ts]"])
def test_date_time_subtraction_gives_durations(ts, ps, tmp_path, session_zone, text):
    the_step = step("RUN_FORMULA", NEW_COLUMN_NAME="New", FORMULA_EXPRESSION=text)
    want = ts.run_step(DATES.copy(), the_step)
    got = ts.run_step(ps.from_pandas(DATES), the_step)
    assert got["New"].dtype == want["New"].dtype == "timedelta64[ns]"
    pd.testing.assert_frame_equal(got.to_pandas(), want)
    assert csv_export(got, tmp_path / "out.csv") == want.to_csv(index=False).encode()


@pytest.mark.parametrize("technique", ["minimum", "maximum", "average"])
@pytest.mark.parametrize("col,spark_type", [("ts", "timestamp"), ("b", "boolean")])
def test_fill_of_date_times_is_refused_at_the_step(ps, technique, col, spark_type):
    # pandas fills them with an empty text, which Spark cannot hold there.
    frame = DATES.assign(b=[True, None, False, True], n=[1.0, None, 2.0, 3.0])
    the_step = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=["n", col])
    refused_at_the_step(ps, frame, the_step,
                        f"Column '{col}' holds Spark {spark_type} values: a '{technique}' fill gives its missing "
                        "cells an empty text, which a Spark column of that type cannot hold")


def test_fill_of_text_and_numbers_still_runs(ts, ps):
    frame = pd.DataFrame({"s": ["a", None, "c"], "v": [1.0, None, 3.0]})
    the_step = step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="minimum", COLUMN_LIST=["s", "v"])
    got = ts.run_step(ps.from_pandas(frame), the_step).to_pandas()
    pd.testing.assert_frame_equal(got, ts.run_step(frame.copy(), the_step))


# The first partition holds one format, the second another: pandas reads
# the column in the format of its first value.
TWO_FORMATS = pd.DataFrame({"id": range(6), "s": ["2024-01-05", None, "2024-01-07", "05/01/2024", "06/01/2024", None]})


@pytest.mark.parametrize("values", [TWO_FORMATS["s"], TWO_FORMATS["s"][::-1].reset_index(drop=True),
                                    pd.Series([None, None, None, "2024-02-01 10:00", "x", "2024-02-03"]),
                                    pd.Series([None] * 6, dtype=object)])
def test_date_time_retype_uses_one_format(ts, ps, values):
    frame = TWO_FORMATS.assign(s=values)
    the_step = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="s", COLUMN_TYPE="DateTime")
    want = ts.run_step(frame.copy(), the_step)
    got = ts.run_step(spark_of(ps, frame, 2), the_step)
    pd.testing.assert_frame_equal(got.to_pandas(), want)


def test_csv_of_spark_integers_with_gaps_is_pandas_text(spark, ps, tmp_path):
    # Spark's own long columns: some partitions hold a null, others none.
    from pyspark.sql import functions as F

    sdf = spark.range(0, 40, numPartitions=4).withColumn(
        "n", F.when(F.col("id").between(3, 5), F.lit(None)).otherwise(F.col("id") * 3)).withColumn(
        "m", (F.col("id") % 5).cast("int"))
    df = sdf.pandas_api()
    assert df["n"].dtype == "int64" and partitions(df) == 4
    want = df.to_pandas().to_csv(index=False).encode()
    assert b"\n6,18.0,1\n" in want  # decimals in every row of `n`
    assert csv_export(df, tmp_path / "out.csv") == want


@pytest.mark.parametrize("the_step", [
    step("RUN_FILTER", FILTER_EXPRESSION="col[v] > 5 and col[k] != 'c'"),
    step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["k"]),
])
def test_steps_keep_the_order_of_a_frame_read_in_order(ts, ps, tmp_path, the_step):
    frame = GROUPS.sample(frac=1, random_state=3).reset_index(drop=True)
    want = ts.run_step(frame.copy(), the_step)
    got = ts.run_step(spark_of(ps, frame, 2), the_step)
    pd.testing.assert_frame_equal(got.to_pandas(), want)
    assert csv_export(got, tmp_path / "out.csv") == want.to_csv(index=False).encode()


@pytest.mark.parametrize("keys", [["k"], ["j", "k"]])
def test_group_by_on_spark_integers_with_gaps_gives_pandas_types(ts, spark, ps, tmp_path, keys):
    # Spark's own int and long columns holding nulls: pandas holds them as
    # decimals, so its keys and their minimum, maximum and sum are decimals;
    # `j` holds no null and stays whole.
    from pyspark.sql import functions as F

    sdf = spark.range(0, 24, numPartitions=3).withColumn(
        "k", F.when(F.col("id").between(3, 5), F.lit(None)).otherwise((F.col("id") % 3).cast("int"))).withColumn(
        "j", (F.col("id") % 2).cast("int")).withColumn(
        "n", F.when(F.col("id") % 5 == 0, F.lit(None)).otherwise(F.col("id")))
    df = sdf.pandas_api()
    assert df["k"].dtype == "int32" and df["n"].dtype == "int64"
    the_step = step("GROUP_BY", COLUMN_LIST=keys, GROUP_BY_AGG_DICT={"n": ["min", "max", "sum", "count"]})
    want = ts.run_step(df.to_pandas(), the_step)
    assert want["k"].dtype == "float64"
    got = ts.run_step(df, the_step)
    pd.testing.assert_frame_equal(got.to_pandas(), want)
    assert csv_export(got, tmp_path / "out.csv") == want.to_csv(index=False).encode()
