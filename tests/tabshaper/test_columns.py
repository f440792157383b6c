import warnings

import numpy as np
import pandas as pd
import pytest

from tabshaper_help import frame_equal, to_dask
from quorvanecore.tabshaper import TabshaperC


@pytest.fixture
def df():
    return pd.DataFrame({"a": [1, 2, 3], "c": ["x", "y", "z"], "d": [1.5, None, 3.0]})


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("step_type,params,reference", [
    ("RENAME_COLUMN", {"FROM_COLUMN_NAME": "a", "TO_COLUMN_NAME": "b"}, lambda f: f.rename(columns={"a": "b"})),
    ("RENAME_COLUMNS", {"COLUMNS_DICT": {"a": "x", "c": "y"}}, lambda f: f.rename(columns={"a": "x", "c": "y"})),
    ("DELETE_COLUMNS", {"COLUMN_LIST": ["a"]}, lambda f: f.drop(columns=["a"])),
])
def test_names(ts, make_step, df, lazy, step_type, params, reference):
    given = to_dask(df) if lazy else df
    out = ts.run_step(given, make_step(step_type, **params))
    assert ts.get_eng(out) == ts.get_eng(given)
    frame_equal(out, reference(df))
    assert list(given.columns) == ["a", "c", "d"]


@pytest.mark.parametrize("method,missing", [
    ("_step_rename_column", "FROM_COLUMN_NAME"), ("_step_rename_columns", "COLUMNS_DICT"),
    ("_step_delete_columns", "COLUMN_LIST"), ("_step_change_column_type", "COLUMN_NAME"),
    ("_step_one_hot", "COLUMN_PREFIX"), ("_step_categorical_map", "COLUMN_NAME"),
    ("_step_split_column", "SPLIT_USING"),
])
def test_missing_parameter(make_step, df, method, missing):
    full = {"COLUMN_NAME": "c", "COLUMN_PREFIX": "p", "SPLIT_USING": "-", "FROM_COLUMN_NAME": "a",
            "COLUMNS_DICT": {}, "COLUMN_LIST": []}
    params = {k: v for k, v in full.items() if k != missing}
    step = make_step("RENAME_COLUMN", **{"FROM_COLUMN_NAME": "a", "TO_COLUMN_NAME": "b"})
    step.step_params = {k: v for k, v in params.items()}
    before = df.copy()
    with pytest.raises(KeyError) as e:
        getattr(TabshaperC, method)(df, step)
    assert e.value.args[0] == missing
    pd.testing.assert_frame_equal(df, before)


# -------------------------------------------------------------- type change

TEXTS = pd.DataFrame({"n": ["1", "2", "30"], "f": ["1.5", "2", "x"], "t": ["2021-03-04", "not a date", None],
                      "b": ["True", "false", "0"]})


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("col,kinds,reference", [
    ("n", ["Integer"], lambda s: s.astype(int)),
    ("n", ["Decimal", "Double"], pd.to_numeric),
    ("t", ["Date Time", "DateTime"], lambda s: pd.to_datetime(s, errors="coerce")),
])
def test_change_type(ts, make_step, lazy, col, kinds, reference):
    want = TEXTS.copy()
    want[col] = reference(TEXTS[col])
    for kind in kinds:
        df = TEXTS.copy()
        given = to_dask(df) if lazy else df
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            out = ts.run_step(given, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME=col, COLUMN_TYPE=kind))
            if lazy:
                out = out.compute()
        assert out is given or lazy
        frame_equal(out, want)


MIXED = pd.DataFrame({"n": [1.0, 2.5, None, 4.0], "i": [1, 2, 3, 4], "o": ["a", None, "c", "d"],
                      "t": pd.to_datetime(["2024-01-01", None, "2024-01-03 10:00:00", "2024-01-04"], format="mixed"),
                      "ms": pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04 00:00:00.250"], format="mixed"),
                      "ns": pd.to_datetime(["2024-01-01 00:00:00.000000001", None, "2024-01-03", "2024-01-04"], format="mixed"),
                      "b": [True, False, True, False]})


@pytest.mark.parametrize("kind", ["Text", "String"])
def test_change_type_text(ts, make_step, kind):
    df = pd.DataFrame({"n": [1, 2, None]})
    want = df["n"].astype("str")
    ts.run_step(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE=kind))
    pd.testing.assert_series_equal(df["n"], want)


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("kind", ["Text", "String"])
@pytest.mark.parametrize("col", list(MIXED.columns))
def test_change_type_text_dask(ts, make_step, parts, kind, col):
    want = ts.run_step(MIXED.copy(), make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME=col, COLUMN_TYPE=kind))
    out = ts.run_step(to_dask(MIXED, parts), make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME=col, COLUMN_TYPE=kind))
    frame_equal(out, want)


def test_change_type_date_coerces(ts, make_step):
    df = pd.DataFrame({"t": ["2021-03-04", "nope"]})
    ts.run_step(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="t", COLUMN_TYPE="DateTime"))
    assert df["t"].dtype == "datetime64[ns]"
    assert df["t"][0] == pd.Timestamp("2021-03-04") and pd.isna(df["t"][1])


@pytest.mark.parametrize("kind", ["text", "INTEGER", "Any"])
def test_change_type_unknown(ts, make_step, kind):
    df = TEXTS.copy()
    with pytest.raises(AttributeError) as e:
        ts.run_step(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE=kind))
    assert str(e.value) == f"Unknown data type {kind} "
    pd.testing.assert_frame_equal(df, TEXTS)


def test_change_type_failure_keeps_frame(ts, make_step):
    df = TEXTS.copy()
    with pytest.raises(ValueError):
        ts.run_step(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="f", COLUMN_TYPE="Integer"))
    pd.testing.assert_frame_equal(df, TEXTS)


@pytest.mark.parametrize("values,want", [
    (["True", "false", "0", "1", "TRUE", "FaLsE"], pd.Series([True, False, False, True, True, False])),
    (["true", None, "0"], pd.Series([True, pd.NA, False], dtype="boolean")),
    ([1.0, np.nan, 0.0], pd.Series([True, pd.NA, False], dtype="boolean")),
    ([True, False], pd.Series([True, False])),
    # Anything else is left as it was.
    (["yes", "no"], pd.Series(["yes", "no"])),
    ([2, 0], pd.Series([2, 0])),
])
def test_change_type_boolean(ts, make_step, values, want):
    df = pd.DataFrame({"b": values})
    out = ts.run_step(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Boolean"))
    pd.testing.assert_series_equal(out["b"], want, check_names=False)


def test_change_type_boolean_dask(ts, make_step):
    df = pd.DataFrame({"b": ["true", None, "0", "False"]})
    out = ts.run_step(to_dask(df), make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Boolean"))
    pd.testing.assert_series_equal(out["b"].compute(), pd.Series([True, pd.NA, False, False], dtype="boolean",
                                                                 name="b"))
    numbers = ts.run_step(to_dask(pd.DataFrame({"b": [1.0, None, 0.0]})),
                          make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Boolean"))
    assert numbers["b"].compute().tolist() == [True, pd.NA, False]
    # As on pandas, a column holding anything else stays as it was.
    for values in (["true", "maybe"], [2.0, 0.0]):
        kept = ts.run_step(to_dask(pd.DataFrame({"b": values})),
                           make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="b", COLUMN_TYPE="Boolean"))
        assert kept["b"].compute().tolist() == values


def test_change_type_engine_module(ts, make_step, gpu):
    cudf, _ = gpu
    df = cudf.DataFrame({"n": ["1", "2"]})
    out = ts.run_step(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE="Decimal"))
    assert out is df and list(df["n"]) == [1, 2]


# -------------------------------------------------------------- encodings

def test_one_hot_pandas(ts, make_step):
    df = pd.DataFrame({"color": ["red", "blue", "red"]})
    out = ts.run_step(df, make_step("ONE_HOT", COLUMN_NAME="color", COLUMN_PREFIX="c"))
    want = df.join(pd.get_dummies(df["color"], prefix="c"), how="left")
    pd.testing.assert_frame_equal(out, want)
    assert list(out.columns) == ["color", "c_blue", "c_red"]
    assert list(df.columns) == ["color"]


def test_one_hot_dask(ts, make_step):
    pdf = pd.DataFrame({"color": ["red", "blue", "red", "green"]})
    given = to_dask(pdf)
    out = ts.run_step(given, make_step("ONE_HOT", COLUMN_NAME="color", COLUMN_PREFIX="c"))
    assert given["color"].dtype == "category" and out["color"].dtype == "category"
    got = out.compute()
    assert sorted(got.columns[1:]) == ["c_blue", "c_green", "c_red"]
    want = pd.get_dummies(pdf["color"], prefix="c")
    pd.testing.assert_frame_equal(got[sorted(want.columns)], want[sorted(want.columns)])


def test_one_hot_gpu_engines(ts, make_step, gpu):
    cudf, dask_cudf = gpu
    for mod in (cudf, dask_cudf):
        df = mod.DataFrame({"color": ["red", "blue", "red"]})
        ts.run_step(df, make_step("ONE_HOT", COLUMN_NAME="color", COLUMN_PREFIX="c"))
        assert mod.calls == [("one_hot_encoding", "color", "c", ["red", "blue"])]


def test_categorical_map(ts, make_step, capsys):
    df = pd.DataFrame({"k": ["b", "a", "b", "c"], "k_num": [0, 0, 0, 0]})
    out = ts.run_step(df, make_step("CATEGORICAL_MAP", COLUMN_NAME="k", COLUMN_SUFFIX="num"))
    assert out is df
    assert list(df["k_num"]) == [1, 2, 1, 3] and list(df["k"]) == ["b", "a", "b", "c"]
    assert capsys.readouterr().out == "Categorical mapping used: \n{'b': 1, 'a': 2, 'c': 3}\n"
    ts.run_step(df, make_step("CATEGORICAL_MAP", COLUMN_NAME="k", COLUMN_SUFFIX=None))
    assert "k_None" in df.columns


@pytest.mark.parametrize("parts", [1, 2, 3, 4])
@pytest.mark.parametrize("values", [["b", "a", "c", "a", "b", "d"], ["z", None, "y", "z", None, "x", "w"],
                                    [3.0, 1.0, np.nan, 3.0, 2.0, 1.0]])
def test_categorical_map_dask_codes(ts, make_step, capsys, parts, values):
    pdf = pd.DataFrame({"k": values})
    step = make_step("CATEGORICAL_MAP", COLUMN_NAME="k", COLUMN_SUFFIX="n")
    want = ts.run_step(pdf.copy(), step)
    shown = capsys.readouterr().out
    out = ts.run_step(to_dask(pdf, parts), step).compute()
    assert capsys.readouterr().out == shown
    pd.testing.assert_series_equal(out["k_n"], want["k_n"], check_dtype=False)


def test_categorical_map_dask_and_gpu(ts, make_step, gpu, capsys):
    pdf = pd.DataFrame({"k": ["b", "a", "b"]})
    out = ts.run_step(to_dask(pdf, 1), make_step("CATEGORICAL_MAP", COLUMN_NAME="k", COLUMN_SUFFIX="n"))
    assert list(out.compute()["k_n"]) == [1, 2, 1]
    cudf, _ = gpu
    out = ts.run_step(cudf.DataFrame({"k": ["z", "z"]}), make_step("CATEGORICAL_MAP", COLUMN_NAME="k",
                                                                  COLUMN_SUFFIX="n"))
    assert list(out["k_n"]) == [1, 1]


# -------------------------------------------------------------- split

@pytest.mark.parametrize("splits,want", [
    (None, {"code_1": ["a", "d"], "code_2": ["b", "e"], "code_3": ["c", None]}),
    (-1, {"code_1": ["a", "d"], "code_2": ["b", "e"], "code_3": ["c", None]}),
    (1, {"code_1": ["a", "d"], "code_2": ["b-c", "e"]}),
])
def test_split(ts, make_step, splits, want):
    df = pd.DataFrame({"code": ["a-b-c", "d-e"]})
    params = {"COLUMN_NAME": "code", "SPLIT_USING": "-"}
    if splits is not None:
        params["NUMBER_OF_SPLITS"] = splits
    out = ts.run_step(df, make_step("SPLIT_COLUMN", **params))
    pd.testing.assert_frame_equal(out, df.join(pd.DataFrame(want), how="left"))
    assert list(df.columns) == ["code"]
    with pytest.raises(ValueError, match="overlap"):
        ts.run_step(out, make_step("SPLIT_COLUMN", **params))


@pytest.mark.parametrize("splits,limit", [(None, 10), (-1, 10), (3, 3)])
def test_split_dask_limit(ts, make_step, monkeypatch, splits, limit):
    import dask.dataframe as dd

    pdf = pd.DataFrame({"code": ["a-b-c", "d-e"]})
    given = to_dask(pdf, 1)
    seen = []
    # Each partition is split by pandas.
    accessor = type(pdf["code"].str)
    real = accessor.split

    def spy(self, pat=None, *, n=-1, expand=False, **kw):
        seen.append(n)
        return real(self, pat=pat, n=n, expand=expand, **kw)

    monkeypatch.setattr(accessor, "split", spy)
    params = {"COLUMN_NAME": "code", "SPLIT_USING": "-"}
    if splits is not None:
        params["NUMBER_OF_SPLITS"] = splits
    out = ts.run_step(given, make_step("SPLIT_COLUMN", **params))
    assert isinstance(out, dd.DataFrame)
    got = out.compute()
    assert seen and set(seen) == {limit}
    assert list(got["code_1"]) == ["a", "d"] and list(got["code_2"]) == ["b", "e"]


# A step read back from a worksheet file holds a NaN of its own, never the
# frame's: pandas' rename finds a NaN key, and Dask's drop a NaN name, only
# as the very object the frame holds.
@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("step_type,params,reference", [
    ("RENAME_COLUMN", lambda nan: {"FROM_COLUMN_NAME": nan, "TO_COLUMN_NAME": "x"}, ["x", "z"]),
    ("RENAME_COLUMNS", lambda nan: {"COLUMNS_DICT": {nan: "x", "z": "y"}}, ["x", "y"]),
    ("DELETE_COLUMNS", lambda nan: {"COLUMN_LIST": [nan]}, ["z"]),
])
def test_a_nan_label_is_named_by_any_nan(ts, make_step, lazy, step_type, params, reference):
    own = float("nan")
    labels = pd.Index([own, "z"], dtype=object)
    df = pd.DataFrame([[1, "a"], [2, "b"]], columns=labels)
    given = to_dask(df) if lazy else df
    step = make_step(step_type, **params(float("nan")))
    before = dict(step.step_params)
    out = ts.run_step(given, step)
    if lazy:
        out = out.compute()
    assert list(out.columns) == reference
    # The step keeps the NaN it was given.
    assert all(a is b for a, b in zip(step.step_params.values(), before.values()))


def test_a_nan_label_in_a_float_index_renames_as_pandas_does(ts, make_step):
    """pandas' own rename does not find a NaN of a float index, whose labels
    are new objects at every look: the step does as pandas does, the first
    run and the replay alike."""
    df = pd.DataFrame([[1, 2]], columns=pd.Index([1.5, np.nan]))
    out = ts.run_step(df, make_step("RENAME_COLUMN", FROM_COLUMN_NAME=float("nan"), TO_COLUMN_NAME="x"))
    pd.testing.assert_frame_equal(out, df.rename(columns={float("nan"): "x"}))


@pytest.mark.parametrize("step_type,params", [
    ("RENAME_COLUMN", lambda nan: {"FROM_COLUMN_NAME": nan, "TO_COLUMN_NAME": "x"}),
    ("RENAME_COLUMNS", lambda nan: {"COLUMNS_DICT": {nan: "x"}}),
])
def test_a_nan_label_the_frame_holds_names_its_own_column(ts, make_step, step_type, params):
    # Two NaN labels, as a file read gives them: the step names the second by
    # its very object, which pandas finds there and nowhere else.
    df = pd.DataFrame([[1, 2, 3]], columns=pd.Index(["a", float("nan"), float("nan")], dtype=object))
    second = df.columns[2]
    out = ts.run_step(df, make_step(step_type, **params(second)))
    pd.testing.assert_frame_equal(out, df.rename(columns={second: "x"}))
