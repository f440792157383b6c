"""The pandas API on Spark in local mode."""
import os

import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.wirebase import InMemoryConnConf

pytestmark = pytest.mark.spark


@pytest.fixture(scope="module")
def ps(spark):
    os.environ.setdefault("PYARROW_IGNORE_TIMEZONE", "1")
    import pyspark.pandas as ps

    return ps


def step(kind, **params):
    made = Step(None, params, False)
    made.step_type = StepType[kind]
    return made


PEOPLE = pd.DataFrame({"id": [1, 2, 3, 4], "city": ["b", "a", None, "a"], "n": ["1", "2", "3", "x"],
                       "v": [5.0, None, 1.0, 4.0]})


@pytest.mark.parametrize("the_step,reference", [
    (step("RENAME_COLUMN", FROM_COLUMN_NAME="v", TO_COLUMN_NAME="w"), lambda f: f.rename(columns={"v": "w"})),
    (step("DELETE_COLUMNS", COLUMN_LIST=["n"]), lambda f: f.drop(columns=["n"])),
    (step("RUN_FILTER", FILTER_EXPRESSION="col[v] > 2 or col[city].startswith('a')"),
     lambda f: f.query("v > 2 or city.str.startswith('a', na=False)", engine="python")),
    (step("SORT", COLUMN_LIST=["v"], ASCENDING_LIST=[False]), lambda f: f.sort_values(by=["v"], ascending=[False])),
    (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["v"]), lambda f: f.dropna(subset=["v"])),
    (step("UPDATE_VALUES", COLUMN_NAME="v", OLD_VALUE="5", NEW_VALUE="50"), lambda f: f.assign(v=f["v"].replace(5.0, 50.0))),
])
def test_steps(ts, ps, the_step, reference):
    out = ts.run_step(ps.from_pandas(PEOPLE.copy()), the_step)
    assert ts.get_eng(out) == "SPARK"
    got = out.to_pandas()
    want = reference(PEOPLE.copy())
    pd.testing.assert_frame_equal(got.sort_index(), want.sort_index(), check_dtype=False)


def test_change_type_stays_on_spark(ts, ps):
    # Spark's own to_numeric reads text as single precision; the step reads
    # it as double, in Spark.
    df = ps.from_pandas(PEOPLE[["n"]].head(3).copy())
    out = ts.run_step(df, step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE="Decimal"))
    assert out is df and ts.get_eng(out) == "SPARK"
    assert out["n"].dtype == "float64" and out.to_pandas()["n"].tolist() == [1, 2, 3]


def test_join_has_no_summary(ts, ps, capsys):
    right = ps.from_pandas(pd.DataFrame({"city": ["a", "b"], "size": [1, 2]}))
    out = ts.run_step(ps.from_pandas(PEOPLE), step(
        "JOIN", CONN_CONF=InMemoryConnConf(df=right), LEFT_KEY_COLUMN_NAME="city", RIGHT_KEY_COLUMN_NAME="city",
        JOIN_TECHNIQUE="Inner", JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=True)).to_pandas()
    assert "_join_summary" not in out.columns and "_merge" not in out.columns
    assert sorted(out["id"]) == [1, 2, 4]
    cross = ts.run_step(ps.from_pandas(PEOPLE), step(
        "JOIN", CONN_CONF=InMemoryConnConf(df=right), LEFT_KEY_COLUMN_NAME="x", RIGHT_KEY_COLUMN_NAME="y",
        JOIN_TECHNIQUE="cross", JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False))
    assert len(cross.to_pandas()) == 8
    assert capsys.readouterr().out == "Cross join is experimental and might not work.\n"


def test_group_by_and_categorical_map(ts, ps, capsys):
    agg = {"v": ["sum", "max"]}
    got = ts.run_step(ps.from_pandas(PEOPLE), step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT=agg))
    got = got.to_pandas().sort_values("city", ignore_index=True)
    want = PEOPLE.groupby(["city"]).agg(agg)
    want.columns = ["v_sum", "v_max"]
    pd.testing.assert_frame_equal(got, want.reset_index(), check_dtype=False)
    # The distinct values are gathered with the interpreter's list(), which
    # a Spark column refuses; that error passes on.
    from pyspark.pandas.exceptions import PandasNotImplementedError

    with pytest.raises(PandasNotImplementedError, match="__iter__"):
        ts.run_step(ps.from_pandas(PEOPLE[["id", "n"]]), step("CATEGORICAL_MAP", COLUMN_NAME="n", COLUMN_SUFFIX="k"))


def test_random_sample_stays_lazy(ps):
    df = ps.from_pandas(pd.DataFrame({"x": range(200)}))
    out = TabshaperC.sample(df=df, sampling_method="RANDOM", sample_size=50)
    assert TabshaperC.get_eng(out) == "SPARK"
    assert 10 < len(out.to_pandas()) < 120
    assert len(TabshaperC.sample(df=df, sampling_method="RANDOM", sample_size=200).to_pandas()) == 200
    with pytest.raises(ValueError, match="^Cannot take a larger sample than population when 'replace=False': "
                                         "sample_size 50000 is more than the frame's 200 rows"):
        TabshaperC.sample(df=df, sampling_method="RANDOM")


RETYPE = pd.DataFrame({"n": ["123456789", "0.1", None, "-2.5e3"], "i": [1, 2, 3, 4], "f": [1.5, None, 0.0, 1.0],
                       "o": ["a", None, "c", "d"], "b": [True, False, True, False],
                       "tb": ["True", "0", None, "FALSE"], "ib": [1, 0, 1, 1], "fb": [1.0, None, 0.0, 1.0],
                       "nb": ["yes", "1", "0", None]})


@pytest.mark.parametrize("col,kinds", [
    ("n", ["Decimal", "Double"]),
    ("n", ["Text", "String"]), ("i", ["Text"]), ("f", ["String"]), ("o", ["Text"]), ("b", ["Text"]),
    ("tb", ["Boolean"]), ("ib", ["Boolean"]), ("fb", ["Boolean"]), ("nb", ["Boolean"]), ("b", ["Boolean"]),
])
def test_retype_as_pandas(ts, ps, col, kinds):
    for kind in kinds:
        the_step = step("CHANGE_COLUMN_TYPE", COLUMN_NAME=col, COLUMN_TYPE=kind)
        want = ts.run_step(RETYPE.copy(), the_step)
        got = ts.run_step(ps.from_pandas(RETYPE.copy()), the_step).to_pandas()
        pd.testing.assert_series_equal(got[col], want[col], check_dtype=want[col].dtype != "int64")
        if kind in ("Decimal", "Double") and want[col].dtype != "int64":
            assert got[col].dtype == "float64"


def test_decimal_of_text_that_is_no_number_fails_when_computed(ts, ps):
    out = ts.run_step(ps.from_pandas(RETYPE[["nb"]].copy()), step("CHANGE_COLUMN_TYPE", COLUMN_NAME="nb",
                                                                   COLUMN_TYPE="Decimal"))
    with pytest.raises(Exception, match='Unable to parse string "yes"'):
        out.to_pandas()


@pytest.mark.parametrize("the_step,moved,taken", [
    (step("RENAME_COLUMN", FROM_COLUMN_NAME="id", TO_COLUMN_NAME="v"), "id", "v"),
    (step("RENAME_COLUMNS", COLUMNS_DICT={"n": "n2", "city": "id"}), "city", "id"),
    (step("RENAME_COLUMNS", COLUMNS_DICT={"n": "x", "v": "x"}), "n", "x"),
])
def test_rename_to_a_name_in_use_is_refused(ts, ps, the_step, moved, taken):
    from quorvanecore.sheetkeeper import WorksheetManager

    # pandas keeps both columns under one name, and so it stays.
    assert list(ts.run_step(PEOPLE.copy(), the_step).columns).count(taken) == 2
    manager = WorksheetManager()
    manager.load_df(df=ps.from_pandas(PEOPLE))
    before = manager.sheetbook.df
    result = manager.run_step(the_step)
    assert not result.success
    assert (f"Column '{moved}' cannot be renamed to '{taken}': the frame already has a column '{taken}', "
            "and a Spark frame holds one column per name") in result.msg
    assert manager.sheetbook.df is before and manager.sheetbook.step_list == []
    pd.testing.assert_frame_equal(before.to_pandas(), PEOPLE)



# Date-times, durations and categories: Spark holds them its own way (time
# zones, microseconds, category codes); a retype gives pandas' values.
TIMES = pd.DataFrame({
    "t": pd.to_datetime(["2024-01-01", "2024-01-02 00:00:01.5", "1969-12-31 23:59:59.000250"], format="ISO8601"),
    "t_ms": pd.to_datetime(["2024-07-04 12:30:00", "2024-02-01 01:30:00.125", None], format="ISO8601"),
    "days": pd.to_datetime(["2024-01-01", None, "2023-05-06"]),
    "d": pd.to_timedelta(["1s", "1.5s", "-1.5s"]), "d_days": pd.to_timedelta(["1D", None, "-2D"]),
    "d_mixed": pd.to_timedelta(["1D", None, "-1us"]),
    "c": pd.Series(["1", "2.5", None]).astype("category"), "ci": pd.Series([3, 1, 3]).astype("category"),
})


@pytest.mark.parametrize("col,kind", [
    ("t", "Integer"), ("t_ms", "Integer"), ("days", "Integer"), ("d", "Integer"), ("d_days", "Integer"),
    ("t", "Text"), ("t_ms", "Text"), ("days", "Text"), ("d", "Text"), ("d_days", "Text"), ("d_mixed", "Text"),
    ("t", "Decimal"), ("d", "Double"), ("c", "Decimal"), ("ci", "Double"), ("c", "Text"), ("ci", "String"),
])
def test_time_and_category_retypes_as_pandas(ts, ps, session_zone, col, kind):
    the_step = step("CHANGE_COLUMN_TYPE", COLUMN_NAME=col, COLUMN_TYPE=kind)
    want = ts.run_step(TIMES.copy(), the_step)[col]
    got = ts.run_step(ps.from_pandas(TIMES.copy()), the_step).to_pandas()[col]
    pd.testing.assert_series_equal(got, want)


@pytest.mark.parametrize("values", [[1, 2, 3], [1.5, None, 2.0], [True, False, True],
                                    pd.Categorical([3, 1, 3]), pd.Categorical([1.5, None, 2.0])])
def test_numbers_to_date_time_are_refused_at_the_step(ts, ps, values):
    from quorvanecore.sheetkeeper import WorksheetManager

    frame = pd.DataFrame({"id": [1, 2, 3], "n": values})
    manager = WorksheetManager()
    manager.load_df(df=ps.from_pandas(frame))
    before = manager.sheetbook.df
    result = manager.run_step(step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE="DateTime"))
    assert not result.success
    assert ("Column 'n' holds numbers (%s), which a Spark frame cannot retype to date-time" % frame["n"].dtype) in result.msg
    assert manager.sheetbook.df is before and manager.sheetbook.step_list == []
    pd.testing.assert_frame_equal(before.to_pandas(), frame)


# A categorical Spark column holds codes; its truth comes from the values.
@pytest.mark.parametrize("values", [["yes", "no", "yes"], ["true", "false", None], ["True", "0", "1"], [3, 1, 3],
                                    [1, 0, 1], [1.0, 0.0, None], ["0", "1", "x"]])
def test_categories_to_boolean_as_pandas(ts, ps, values):
    frame = pd.DataFrame({"c": pd.Series(values).astype("category")})
    the_step = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="c", COLUMN_TYPE="Boolean")
    got = ts.run_step(ps.from_pandas(frame.copy()), the_step).to_pandas()["c"]
    pd.testing.assert_series_equal(got, ts.run_step(frame.copy(), the_step)["c"])


def test_text_to_date_time_still_converts(ts, ps):
    frame = pd.DataFrame({"s": ["2024-01-05", "nope", None]})
    the_step = step("CHANGE_COLUMN_TYPE", COLUMN_NAME="s", COLUMN_TYPE="DateTime")
    got = ts.run_step(ps.from_pandas(frame.copy()), the_step).to_pandas()["s"]
    pd.testing.assert_series_equal(got, ts.run_step(frame.copy(), the_step)["s"])


# What Spark still does otherwise than pandas, as docs/dask-and-spark.md lists it: each
# row checks one claim against Spark.
def formula(text):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "New", StepParam.FORMULA_EXPRESSION: text}, False)


SHAPES = pd.DataFrame({"d": pd.to_datetime(["2024-01-31", "2024-03-01", None]),
                       "e": pd.to_datetime(["2024-01-01", "2024-01-01", "2024-01-02"]), "n": [1, 2, 3],
                       "b": [True, False, True], "c": [False, False, True], "s": ["ab", "c", "d"], "x": [1.5, None, 2.0]})
NOT_ITERABLE = ("PandasNotImplementedError", r"Series\.__iter__")


@pytest.mark.parametrize("the_step,error,match", [
    (formula("EDATE_M(col[d], 1)"), *NOT_ITERABLE),
    (formula("EDATE_Y(col[d], 1)"), *NOT_ITERABLE),
    (formula("EDATE_D(col[d], 1)"), *NOT_ITERABLE),
    (formula("DAYS(col[d], col[e])"), *NOT_ITERABLE),
    (formula("REPLACE_EMPTY_NUM(col[x], 0)"), *NOT_ITERABLE),
    (formula("CHAR(col[n])"), *NOT_ITERABLE),
    (formula("UNICHAR(col[n])"), *NOT_ITERABLE),
    (formula("XOR(col[b], col[c])"), "AttributeError", "'bool' object has no attribute '_internal'"),
    (formula("REPT(col[s], col[n])"), "TypeError", "repeats expects an int parameter"),
    (step("CATEGORICAL_MAP", COLUMN_NAME="s", COLUMN_SUFFIX="k"), *NOT_ITERABLE),
    (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["d"], HANDLE_MISSING_CUSTOM_VALUE="5"),
     "AnalysisException", "DATATYPE_MISMATCH"),
    (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom"), "AnalysisException", "DATATYPE_MISMATCH"),
])
def test_listed_spark_failures_at_the_step(ts, ps, the_step, error, match):
    ts.run_step(SHAPES.copy(), the_step)  # pandas gives a result
    with pytest.raises(Exception, match=match) as failed:
        ts.run_step(ps.from_pandas(SHAPES.copy()), the_step)
    assert type(failed.value).__name__ == error


def join_step(how, right):
    return step("JOIN", CONN_CONF=InMemoryConnConf(df=right), LEFT_KEY_COLUMN_NAME="k", RIGHT_KEY_COLUMN_NAME="k",
                JOIN_TECHNIQUE=how, JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


LEFT_KEYS = pd.DataFrame({"k": ["a", None, "b", None], "v": [1, 2, 3, 4]})
RIGHT_KEYS = pd.DataFrame({"k": ["a", None, None], "w": [5, 6, 7]})
CATEGORY_KEY = pd.DataFrame({"k": pd.Series(["a", None, "b", "a"]).astype("category"), "v": [1.0, 2.0, None, 4.0]})
GAPS = pd.DataFrame({"k": ["a", "a", "a", "b"], "v": [None, 1.0, None, 2.0]})


def paired_missing_keys(out):
    return int((out["k"].isna() & out["v"].notna() & out["w"].notna()).sum())


@pytest.mark.parametrize("frame,make_step,claim", [
    *[(LEFT_KEYS, lambda ps, how=how: join_step(how, ps.from_pandas(RIGHT_KEYS)) if ps else join_step(how, RIGHT_KEYS),
       lambda pandas, spark: paired_missing_keys(pandas) == 4 and paired_missing_keys(spark) == 0)
      for how in ("inner", "left", "right", "outer")],
    (GAPS, lambda ps: step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"v": ["first", "last"]}),
     lambda pandas, spark: (pandas.set_index("k").loc["a"].tolist() == [1.0, 1.0]
                            and spark.set_index("k").loc["a"].isna().all())),
    (CATEGORY_KEY, lambda ps: step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={"v": ["sum"]}),
     lambda pandas, spark: pandas["k"].notna().all() and spark["k"].isna().sum() == 1 and len(spark) == len(pandas) + 1),
    (CATEGORY_KEY, lambda ps: step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["k"]),
     lambda pandas, spark: len(pandas) == 3 and len(spark) == 4 and spark["k"].isna().sum() == 1),
])
def test_listed_spark_differences_in_values(ts, ps, frame, make_step, claim):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # pandas' observed= default for categorical keys
        pandas = ts.run_step(frame.copy(), make_step(None))
    spark = ts.run_step(ps.from_pandas(frame.copy()), make_step(ps)).to_pandas()
    assert claim(pandas, spark)
