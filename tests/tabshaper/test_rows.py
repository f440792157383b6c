import re

import pandas as pd
import pytest

from tabshaper_help import frame_equal, to_dask
from quorvanecore.steps import Step, StepType
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.wirebase import InMemoryConnConf, LocalFileConnConf


@pytest.fixture
def sales():
    return pd.DataFrame({"city": ["b", "a", "b", "c", "a"], "price": [5.0, 3.0, 1.0, 4.0, 2.0],
                         "qty": [1, 2, 3, 4, 5]}, index=[10, 11, 12, 13, 14])


@pytest.mark.parametrize("params,reference", [
    ({"COLUMN_LIST": ["price"]}, lambda f: f.sort_values(by=["price"])),
    ({"COLUMN_LIST": ["price"], "ASCENDING_LIST": []}, lambda f: f.sort_values(by=["price"])),
    ({"COLUMN_LIST": ["price"], "ASCENDING_LIST": [False]}, lambda f: f.sort_values(by=["price"], ascending=[False])),
    ({"COLUMN_LIST": ["city", "qty"], "ASCENDING_LIST": [True, False]},
     lambda f: f.sort_values(by=["city", "qty"], ascending=[True, False])),
])
def test_sort(ts, make_step, sales, params, reference):
    out = ts.run_step(sales, make_step("SORT", **params))
    pd.testing.assert_frame_equal(out, reference(sales))


@pytest.mark.parametrize("params,reference", [
    ({"COLUMN_LIST": ["price"]}, lambda f: f.sort_values(by=["price"])),
    ({"COLUMN_LIST": ["city", "qty"], "ASCENDING_LIST": [False, False]},
     lambda f: f.sort_values(by=["city", "qty"], ascending=False)),
    ({"COLUMN_LIST": ["city", "qty"], "ASCENDING_LIST": [True, False]},
     lambda f: f.sort_values(by=["city", "qty"], ascending=[True, False])),
])
def test_sort_dask(ts, make_step, sales, params, reference, capsys):
    out = ts.run_step(to_dask(sales, 3), make_step("SORT", **params))
    frame_equal(out, reference(sales))
    assert capsys.readouterr().out == ""


def test_sort_dask_refusal_is_an_error(ts, make_step, sales):
    # One direction for two keys: Dask refuses, as pandas does.
    the_step = make_step("SORT", COLUMN_LIST=["city", "qty"], ASCENDING_LIST=[True])
    with pytest.raises(ValueError, match="ascending"):
        ts.run_step(to_dask(sales), the_step).compute()
    with pytest.raises(ValueError, match="ascending"):
        ts.run_step(sales, the_step)


def test_sort_reads_engine_first(ts, sales):
    step = Step(StepType.SORT, {"COLUMN_LIST": ["x"]}, False)
    step.step_params = {}
    with pytest.raises(KeyError):
        ts.run_step(to_dask(sales), step)
    with pytest.raises(AttributeError, match="unknown"):
        TabshaperC._step_sort(object(), step)


def test_group_by(ts, make_step, sales):
    agg = {"price": ["sum", "mean"], "qty": ["max"]}
    out = ts.run_step(sales, make_step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT=agg))
    want = sales.groupby(["city"]).agg(agg)
    want.columns = ["price_sum", "price_mean", "qty_max"]
    pd.testing.assert_frame_equal(out, want.reset_index())
    assert list(out.columns) == ["city", "price_sum", "price_mean", "qty_max"]
    lazy = ts.run_step(to_dask(sales), make_step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT=agg))
    frame_equal(lazy.compute().sort_values("city", ignore_index=True), want.reset_index())
    numbered = pd.DataFrame({"k": [1, 1], 5: [2, 3]})
    out = ts.run_step(numbered, make_step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={5: ["sum"]}))
    assert list(out.columns) == ["k", "5_sum"]


def test_group_by_names_columns_by_the_text_of_text_kinds(ts, make_step, sales):
    """A text enumeration member names its column by its text, as the
    worksheet file writes it back, so a replay names the column alike."""
    import enum

    class Agg(str, enum.Enum):
        SUM = "sum"

    class Col(str, enum.Enum):
        PRICE = "price"

    out = ts.run_step(sales, make_step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT={Col.PRICE: [Agg.SUM]}))
    again = ts.run_step(sales, make_step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT={"price": ["sum"]}))
    assert list(out.columns) == ["city", "price_sum"]
    pd.testing.assert_frame_equal(out, again)


@pytest.mark.parametrize("step_type, params, error, words", [
    ("GROUP_BY", {"COLUMN_LIST": ["city"], "GROUP_BY_AGG_DICT": {"price": ["sum", max]}}, TypeError,
     "Group-by aggregation <built-in function max> of column 'price' is not an aggregation name"),
    ("GROUP_BY", {"COLUMN_LIST": ["city"], "GROUP_BY_AGG_DICT": {"qty": 5}}, TypeError,
     "Group-by aggregation 5 of column 'qty' is not an aggregation name"),
    ("GROUP_BY", {"COLUMN_LIST": ["city"], "GROUP_BY_AGG_DICT": {"qty": {"total": "sum"}}}, TypeError,
     "Group-by aggregation {'total': 'sum'} of column 'qty' is not an aggregation name"),
    ("SORT", {"COLUMN_LIST": ["price"], "ASCENDING_LIST": False}, TypeError,
     "The sort directions (ascending, step parameter ASCENDING_LIST) must be a list of booleans"),
    ("SORT", {"COLUMN_LIST": ["price"], "ASCENDING_LIST": "yes"}, TypeError, "got str"),
    ("RENAME_COLUMNS", {"COLUMNS_DICT": ["price"]}, TypeError,
     "The new column names (columns_dict, step parameter COLUMNS_DICT) must be a dict"),
    ("RENAME_COLUMNS", {"COLUMNS_DICT": "price"}, TypeError, "got str"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "z", "FORMULA_EXPRESSION": "\t"}, SyntaxError, "The formula is empty"),
], ids=["builtin aggregation", "number", "dict of names", "bool direction", "text direction", "rename list",
        "rename text", "blank formula"])
@pytest.mark.parametrize("lazy", [False, True], ids=["pandas", "dask"])
def test_a_step_refuses_parameters_of_the_wrong_kind_in_words(ts, make_step, sales, lazy, step_type, params, error,
                                                               words):
    given = to_dask(sales) if lazy else sales
    before = sales.copy()
    with pytest.raises(error) as e:
        ts.run_step(given, make_step(step_type, **params))
    assert words in str(e.value)
    pd.testing.assert_frame_equal(sales, before)


def test_time_sample(ts, make_step):
    df = pd.DataFrame({"other": range(6), "when": pd.date_range("2024-01-01", periods=6, freq="12h"),
                       "v": [1, 2, 3, 4, 5, 6]})
    step = make_step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="v",
                     TIME_SAMPLE_AGG_METHOD="sum", TIME_SAMPLE_FREQUENCY="D")
    out = ts.run_step(df, step)
    want = df.loc[:, ["when", "v"]].resample("D", on="when").agg("sum").reset_index()
    pd.testing.assert_frame_equal(out, want)
    assert list(out["v"]) == [3, 7, 11]
    with pytest.raises(TypeError):
        ts.run_step(df.assign(when=df["when"].astype(str)), step)


# -------------------------------------------------------------- sampling

def test_sample(sales):
    assert TabshaperC.sample(df=sales) is sales
    assert TabshaperC.sample(df=sales, sampling_method="", sample_size=2) is sales
    assert TabshaperC.sample(df=sales, sampling_method="nothing", sample_size=2) is sales
    pd.testing.assert_frame_equal(TabshaperC.sample(df=sales, sampling_method="top", sample_size=2), sales.head(2))
    pd.testing.assert_frame_equal(TabshaperC.sample(df=sales, sampling_method="BOTTOM", sample_size=2), sales.tail(2))
    pd.testing.assert_frame_equal(TabshaperC.sample(sales, "TOP", 50), sales)
    picked = TabshaperC.sample(df=sales, sampling_method="Random", sample_size=2)
    assert len(picked) == 2 and set(picked.index) <= set(sales.index)


@pytest.mark.parametrize("method", [b"TOP", ["TOP"], 5])
def test_sample_refuses_a_method_that_is_no_text(sales, method):
    with pytest.raises(TypeError, match="Argument 'sampling_method' has incorrect type"):
        TabshaperC.sample(df=sales, sampling_method=method, sample_size=2)


@pytest.mark.parametrize("size", [-1, -3])
@pytest.mark.parametrize("method", ["TOP", "BOTTOM", "RANDOM", "ALL"])
def test_sample_refuses_a_negative_size(sales, method, size):
    # head(-1) and tail(-1) would keep all but one row.
    with pytest.raises(ValueError, match=rf"^Argument 'sample_size' must be a whole number of rows, 0 or more, or None \(got {size}\)$"):
        TabshaperC.sample(df=sales, sampling_method=method, sample_size=size)


def test_random_sample_of_every_row(sales):
    every = TabshaperC.sample(df=sales, sampling_method="RANDOM", sample_size=5)
    assert sorted(every.index) == list(sales.index)


LARGER = "Cannot take a larger sample than population when 'replace=False'"


@pytest.mark.parametrize("size", [6, 50000, 2**63 - 1])
def test_random_sample_larger_than_the_frame_is_pandas_error(sales, size):
    with pytest.raises(ValueError, match=f"^{re.escape(LARGER)}$"):
        TabshaperC.sample(df=sales, sampling_method="RANDOM", sample_size=size)
    with pytest.raises(ValueError, match=f"^{re.escape(LARGER)}$"):
        TabshaperC.sample(df=sales, sampling_method="RANDOM")


@pytest.mark.parametrize("size", [2**63, 2**64, 10**30], ids=repr)
def test_random_sample_past_int64_names_the_size_and_rows(sales, size):
    # pandas would say "Negative dimensions are not allowed" or "Python int
    # too large to convert to C long".
    with pytest.raises(ValueError, match=f"^{re.escape(LARGER)}: sample_size {size} is more than the frame's 5 "
                                         r"rows; pass at most 5, or None for every row$"):
        TabshaperC.sample(df=sales, sampling_method="RANDOM", sample_size=size)


@pytest.mark.parametrize("method", ["TOP", "BOTTOM", "RANDOM", "random"])
def test_no_size_is_every_row_for_each_method(sales, method):
    pd.testing.assert_frame_equal(TabshaperC.sample(df=sales, sampling_method=method, sample_size=None), sales)
    lazy = to_dask(sales, 2)
    assert TabshaperC.sample(df=lazy, sampling_method=method, sample_size=None) is lazy


def test_random_sample_lazy(sales):
    import dask.dataframe as dd

    big = pd.DataFrame({"x": range(1000)})
    out = TabshaperC.sample(df=to_dask(big, 4), sampling_method="RANDOM", sample_size=100)
    assert isinstance(out, dd.DataFrame)
    assert 20 < len(out.compute()) < 250
    every = TabshaperC.sample(df=to_dask(sales), sampling_method="RANDOM", sample_size=5)
    assert sorted(every.compute().index) == list(sales.index)
    with pytest.raises(ValueError, match=f"^{re.escape(LARGER)}: sample_size 6 is more than the frame's 5 rows"):
        TabshaperC.sample(df=to_dask(sales), sampling_method="RANDOM", sample_size=6)


# -------------------------------------------------------------- node analysis

def step(kind, **params):
    made = Step(None, params, False)
    made.step_type = StepType[kind]
    return made


def join_step(conn):
    return step("JOIN", CONN_CONF=conn, LEFT_KEY_COLUMN_NAME="a", RIGHT_KEY_COLUMN_NAME="a", JOIN_TECHNIQUE="left",
                JOIN_SUFFIX_FOR_OVERLAP="_r", JOIN_SUMMARY_COLUMN=False)


def test_has_node_only_step():
    assert TabshaperC.has_node_only_step([]) is False
    predict = step("NODE_PREDICT")
    assert TabshaperC.has_node_only_step([step("RENAME_COLUMNS", COLUMNS_DICT={}), predict]) is True
    assert predict.run_on_node is True
    assert TabshaperC.has_node_only_step([join_step(InMemoryConnConf(df=pd.DataFrame()))]) is False
    assert TabshaperC.has_node_only_step([join_step(LocalFileConnConf(file_path="/x.csv"))]) is True
    assert TabshaperC.has_node_only_step([Step(StepType.SORT, {"COLUMN_LIST": []}, True)]) is True


def test_analyze_node_sync_steps():
    a, b = step("SORT", COLUMN_LIST=["x"]), step("SORT", COLUMN_LIST=["y"])
    b2, c = step("SORT", COLUMN_LIST=["z"]), step("DELETE_COLUMNS", COLUMN_LIST=["x"])
    node = step("NODE_PREDICT")
    file_join = join_step(LocalFileConnConf(file_path="/x.csv"))
    cases = [
        (([a, b], [a, b, node]), (True, True, False)),
        (([a, b], [a, b, c]), (False, False, False)),
        (([a, b], [a]), (False, False, True)),
        (([a, b], [a, b2]), (False, False, True)),
        (([a, node], [a, node, c]), (True, False, False)),
        (([], [node]), (True, True, False)),
        (([a], [a, file_join]), (True, False, False)),
        (([a, b], [a, b2, node]), (True, True, True)),
    ]
    for (current, new), want in cases:
        assert TabshaperC.analyze_node_sync_steps(current_steps_list=current, new_steps_list=new) == want


@pytest.mark.parametrize("call,arg", [
    (lambda steps: TabshaperC.has_node_only_step(steps), "step_list"),
    (lambda steps: TabshaperC.analyze_node_sync_steps(steps, []), "current_steps_list"),
    (lambda steps: TabshaperC.analyze_node_sync_steps([], steps), "new_steps_list"),
])
@pytest.mark.parametrize("steps", ["NODE_PREDICT", None, 3])
def test_step_lists_refuse_a_value_that_is_no_list(call, arg, steps):
    # A text would otherwise be walked character by character.
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type \\(expected list"):
        call(steps)


def test_step_lists_may_be_tuples():
    assert TabshaperC.analyze_node_sync_steps((), (Step(StepType.SORT, {"COLUMN_LIST": []}, True),))[0] is True
