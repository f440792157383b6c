"""Dask on a `distributed` LocalCluster with two worker processes: task
graphs holding our native functions are pickled to the workers."""
import copy
import pickle

import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepType
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.tabshaper2 import TabshaperC2
from quorvanecore.wirebase import InMemoryConnConf
from tabshaper_help import to_dask


@pytest.mark.parametrize("fn", [TabshaperC2.qvn_len_fast, TabshaperC2.qvn_abs, TabshaperC.run_step,
                                TabshaperC._step_sort])
def test_native_functions_pickle_by_reference(fn):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn


def test_per_partition_adapter():
    form = TabshaperC2.qvn_round_fast
    adapter = pickle.loads(pickle.dumps(form.__per_partition__))
    assert adapter.__qualname__ == "TabshaperC2.qvn_round_fast.__per_partition__"
    part = pd.Series([1.25, 2.5, None], index=[4, 5, 6])
    pd.testing.assert_series_equal(adapter("PANDAS", part, 1), form("PANDAS", 3, part, 1))


FRAME = pd.DataFrame({"t": [" ab ", "Cd", None, "efg", "h"], "x": [-1.5, 4.0, None, 9.0, -2.0],
                      "d": pd.to_datetime(["2021-01-05", "2022-02-06", None, "2023-03-07", "2024-04-08"]),
                      "f": [True, False, True, None, False], "m": [1, 2, 3, 12, 11]})


@pytest.mark.parametrize("name,args", [
    ("qvn_abs_fast", ["x"]), ("qvn_sqrt_fast", ["x"]), ("qvn_power_fast", ["x", 2]), ("qvn_round_fast", ["x", 0]),
    ("qvn_around_fast", ["x"]), ("qvn_year_fast", ["d"]), ("qvn_month_fast", ["d"]), ("qvn_edate_m_fast", ["d", 2]),
    ("qvn_edate_y_fast", ["2020-02-29", "m"]), ("qvn_days_fast", ["d", "d"]), ("qvn_date_fast", [2020, "m", "m"]),
])
def test_formula_column_forms_on_cluster(cluster, name, args):
    ddf = to_dask(FRAME, 2)
    fn = getattr(TabshaperC2, name)

    def call(frame):
        values = [frame[a] if isinstance(a, str) and a in FRAME.columns else a for a in args]
        return fn("DASK", len(FRAME), *values)

    local = call(ddf).compute(scheduler="sync")
    remote = cluster.compute(call(ddf)).result()
    pd.testing.assert_series_equal(remote, local)


def step(kind, **params):
    made = Step(None, params, False)
    made.step_type = StepType[kind]
    return made


PEOPLE = pd.DataFrame({"id": [1, 2, 3, 4, 5, 6], "city": ["b", "a", None, "c", "a", "b"],
                       "flag": ["true", "0", None, "FALSE", "1", "True"], "v": [5.0, None, 1.0, 4.0, 2.0, 3.0],
                       "at": pd.to_datetime(["2024-01-01", "2024-01-02", None, "2024-01-04", "2024-01-05",
                                             "2024-01-06 00:00:00.5"], format="mixed")})


@pytest.mark.parametrize("the_step,reference", [
    (step("RUN_FILTER", FILTER_EXPRESSION="col[v] > 1.5 and col[city] != BLANK"),
     lambda f: f.query("v > 1.5 and city.notnull()", engine="python")),
    (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="flag", COLUMN_TYPE="Boolean"),
     lambda f: f.assign(flag=pd.array([True, False, None, False, True, True], dtype="boolean"))),
    (step("SORT", COLUMN_LIST=["v"], ASCENDING_LIST=[False]), lambda f: f.sort_values(by=["v"], ascending=False)),
    (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", HANDLE_MISSING_CUSTOM_VALUE="7"),
     lambda f: f.fillna(value=7)),
    (step("SPLIT_COLUMN", COLUMN_NAME="flag", SPLIT_USING="r"),
     lambda f: f.join(f["flag"].str.split(pat="r", n=10, expand=True).rename(columns={0: "flag_1", 1: "flag_2"}))),
    (step("UPDATE_VALUES", COLUMN_NAME="v", OLD_VALUE="4", NEW_VALUE="40"), lambda f: f.assign(v=f["v"].replace(4.0, 40.0))),
    (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="at", COLUMN_TYPE="Text"), lambda f: f.assign(at=f["at"].astype("str"))),
    (step("CATEGORICAL_MAP", COLUMN_NAME="city", COLUMN_SUFFIX="n"),
     lambda f: f.assign(city_n=f["city"].map({"b": 1, "a": 2, None: 3, "c": 4}))),
])
def test_steps_on_cluster(cluster, ts, the_step, reference):
    out = ts.run_step(to_dask(PEOPLE.copy(), 3), the_step)
    got = cluster.compute(out).result()
    want = reference(PEOPLE.copy())
    pd.testing.assert_frame_equal(got.sort_index(), want.sort_index())


def test_group_join_and_one_hot_on_cluster(cluster, ts):
    right = pd.DataFrame({"city": ["a", "b"], "size": [10, 20]})
    join = step("JOIN", CONN_CONF=InMemoryConnConf(df=to_dask(right, 1)), LEFT_KEY_COLUMN_NAME="city",
                RIGHT_KEY_COLUMN_NAME="city", JOIN_TECHNIQUE="cross", JOIN_SUFFIX_FOR_OVERLAP="_r",
                JOIN_SUMMARY_COLUMN=True)
    got = cluster.compute(ts.run_step(to_dask(PEOPLE, 3), join)).result()
    want = PEOPLE.merge(right, how="cross", suffixes=("", "_r"), indicator=True).rename(
        columns={"_merge": "_join_summary"})
    key = ["id", "city_r"]
    pd.testing.assert_frame_equal(got.sort_values(key, ignore_index=True), want.sort_values(key, ignore_index=True),
                                  check_dtype=False, check_categorical=False)
    grouped = ts.run_step(to_dask(PEOPLE, 3), step("GROUP_BY", COLUMN_LIST=["city"], GROUP_BY_AGG_DICT={"v": ["sum"]}))
    got = cluster.compute(grouped).result().sort_values("city", ignore_index=True)
    assert got.to_dict("list") == {"city": ["a", "b", "c"], "v_sum": [2.0, 8.0, 4.0]}
    hot = ts.run_step(to_dask(PEOPLE.dropna(), 2), step("ONE_HOT", COLUMN_NAME="city", COLUMN_PREFIX="c"))
    got = cluster.compute(hot).result()
    assert sorted(c for c in got.columns if c.startswith("c_")) == ["c_a", "c_b", "c_c"]


SHAPED = PEOPLE.assign(kind=pd.Categorical(["x", None, "y", "x", "y", None]),
                       when=["2024-05-07", None, "05/06/2024", "2024-05-08", None, "2024-05-09"],
                       code=["a-b", None, "c", "d-e-f", "g", "h-i"],
                       grade=pd.Categorical([1.0, np.nan, 2.0, 1.0, np.nan, 2.0]))


@pytest.mark.parametrize("the_step", [
    step("SPLIT_COLUMN", COLUMN_NAME="code", SPLIT_USING="-", NUMBER_OF_SPLITS=4),
    step("ONE_HOT", COLUMN_NAME="flag", COLUMN_PREFIX="f"),
    step("CATEGORICAL_MAP", COLUMN_NAME="kind", COLUMN_SUFFIX="n"),
    step("CATEGORICAL_MAP", COLUMN_NAME="grade", COLUMN_SUFFIX="n"),
    step("CHANGE_COLUMN_TYPE", COLUMN_NAME="when", COLUMN_TYPE="DateTime"),
    step("GROUP_BY", COLUMN_LIST=["kind"], GROUP_BY_AGG_DICT={"v": ["first", "last", "mean"], "id": ["sum"]}),
    step("UPDATE_VALUES", COLUMN_NAME="id", OLD_VALUE="3", NEW_VALUE=None),
], ids=lambda s: str(s.step_type.value))
def test_partition_wise_steps_on_cluster(cluster, ts, the_step):
    # Unknown divisions: nothing may be aligned by index.
    out = ts.run_step(to_dask(SHAPED.copy(), 3).clear_divisions(), the_step)
    got = cluster.compute(out).result()
    want = ts.run_step(SHAPED.copy(), the_step)
    if str(the_step.step_type.value) == "ONE_HOT":
        got["flag"] = got["flag"].astype(object)
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("the_step, reference", [
    (step("SORT", COLUMN_LIST=["city"]), lambda f: f.sort_values("city", kind="stable")),
    (step("SORT", COLUMN_LIST=["kind", "id"], ASCENDING_LIST=[False, True]),
     lambda f: f.sort_values(["kind", "id"], ascending=[False, True], kind="stable")),
    (step("RUN_CODE", CODE_BLOCK="def keep(df):\n    return df[df['id'] % 2 == 1]\n", CODE_BLOCK_IS_ENCODED=False),
     lambda f: f[f["id"] % 2 == 1].reset_index(drop=True)),
    (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["v"]),
     lambda f: f.assign(v=f["v"].fillna(f["v"].mean()))),
], ids=["sort_missing_text", "sort_categories", "code", "fill"])
def test_row_order_and_numbering_on_cluster(cluster, ts, the_step, reference):
    # The sort's row places and the running count of partition lengths come
    # from the workers, as they do from the local scheduler.
    out = ts.run_step(to_dask(SHAPED.copy(), 3), the_step)
    pd.testing.assert_frame_equal(cluster.compute(out).result(), reference(SHAPED.copy()))


class _Own(str):
    pass


def test_a_class_of_a_test_module_comes_back_from_the_workers(cluster):
    # pytest names this module from the clone's folder; the workers find
    # it there wherever the run began.
    got = cluster.submit(lambda value: value, _Own("x")).result()
    assert type(got) is _Own and got == "x"
