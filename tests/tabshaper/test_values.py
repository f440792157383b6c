import numpy as np
import pandas as pd
import pytest

from tabshaper_help import frame_equal, to_dask
from quorvanecore.tabshaper import TabshaperC


@pytest.fixture
def gaps():
    return pd.DataFrame({"a": [1.0, None, 3.0], "b": ["x", None, "z"], "i": pd.array([1, None, 3], dtype="Int64"),
                         "n": [None, 5, 6]})


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("params,reference,same_object", [
    ({"HANDLE_MISSING_TECHNIQUE": "delete"}, lambda f: f.dropna(), False),
    ({"HANDLE_MISSING_TECHNIQUE": "delete", "COLUMN_LIST": ["a"]}, lambda f: f.dropna(subset=["a"]), False),
    ({"HANDLE_MISSING_TECHNIQUE": "custom"}, lambda f: f.fillna(value=0), False),
    ({"HANDLE_MISSING_TECHNIQUE": "custom", "HANDLE_MISSING_CUSTOM_VALUE": "abc", "COLUMN_LIST": ["b"]},
     lambda f: f.assign(b=f["b"].fillna("abc")), True),
    ({"HANDLE_MISSING_TECHNIQUE": "average", "COLUMN_LIST": ["a", "b"]},
     lambda f: f.assign(a=f["a"].fillna(2.0), b=f["b"].fillna("")), True),
    ({"HANDLE_MISSING_TECHNIQUE": "minimum", "COLUMN_LIST": ["a", "i"]},
     lambda f: f.assign(a=f["a"].fillna(1.0), i=f["i"].fillna(1)), True),
    ({"HANDLE_MISSING_TECHNIQUE": "maximum", "COLUMN_LIST": ["n"]}, lambda f: f.assign(n=f["n"].fillna(6.0)), True),
    ({"HANDLE_MISSING_TECHNIQUE": "median", "COLUMN_LIST": ["b"]}, lambda f: f.assign(b=f["b"].fillna("")), True),
    ({"HANDLE_MISSING_TECHNIQUE": "median"}, lambda f: f, True),
])
def test_handle_missing(ts, make_step, gaps, lazy, params, reference, same_object):
    want = reference(gaps.copy())
    given = to_dask(gaps) if lazy else gaps
    out = ts.run_step(given, make_step("HANDLE_MISSING", **params))
    if not lazy:
        assert (out is gaps) == same_object
    frame_equal(out, want)


@pytest.mark.parametrize("text,fill", [("5", 5), ("5.0", 5), ("2.5", 2.5), ("abc", "abc"), ("nan", "nan"),
                                       (" 1e3 ", 1000), ("inf", "inf")])
def test_custom_value_reading(ts, make_step, text, fill):
    df = pd.DataFrame({"a": pd.Series([None, "k"], dtype=object)})
    ts.run_step(df, make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", HANDLE_MISSING_CUSTOM_VALUE=text,
                              COLUMN_LIST=["a"]))
    assert df["a"][0] == fill and type(df["a"][0]) is type(fill)


def test_unknown_technique_on_numeric(ts, make_step, gaps):
    with pytest.raises(AttributeError) as e:
        ts.run_step(gaps, make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="Delete", COLUMN_LIST=["b", "a"]))
    assert str(e.value) == "Unknown technique Delete"
    assert gaps["b"][1] == ""  # filled before the failure


def test_nullable_numbers_count_as_numeric(ts, make_step, gaps):
    ts.run_step(gaps, make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["i"]))
    assert list(gaps["i"]) == [1, 2, 3] and gaps["i"].dtype == "Int64"
    flags = pd.DataFrame({"f": [True, None]})
    ts.run_step(flags, make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["f"]))
    assert list(flags["f"]) == [True, ""]


def test_polynomial(ts, make_step):
    df = pd.DataFrame({"a": [1.0, 8.0, None, 64.0, 125.0, 216.0]})
    want = df["a"].interpolate(method="polynomial", order=3)
    ts.run_step(df, make_step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["a"]))
    pd.testing.assert_series_equal(df["a"], want)


def test_node_infer_refused(make_step):
    with pytest.raises(SystemError) as e:
        TabshaperC._step_node_handle_missing_infer(None, None)
    assert str(e.value) == "Handling missing values using AI (infer) requires a Cloud Worker"


# -------------------------------------------------------------- update values

@pytest.mark.parametrize("values,old,new,want", [
    ([1.5, 2.0], "2", "3", [1.5, 3.0]),
    ([1, 2], "2", "7", [1, 7]),
    ([True, False], "False", "1", [True, True]),
    ([True, False], "FALSE", "0", [True, False]),
    (["a", "b", "ab"], "a", "b", ["b", "b", "ab"]),
    ([1.0, np.nan], None, "0", [1.0, 0.0]),
    (np.array([1.0, 2.0], dtype="float32"), "2", "5", [1.0, 2.0]),
])
def test_update_values(ts, make_step, values, old, new, want):
    df = pd.DataFrame({"c": values})
    out = ts.run_step(df, make_step("UPDATE_VALUES", COLUMN_NAME="c", OLD_VALUE=old, NEW_VALUE=new))
    assert out is df and list(df["c"]) == want


def test_update_values_to_missing(ts, make_step, gpu):
    df = pd.DataFrame({"c": ["x", "y"]})
    ts.run_step(df, make_step("UPDATE_VALUES", COLUMN_NAME="c", OLD_VALUE="x", NEW_VALUE=None))
    assert pd.isna(df["c"][0]) and df["c"][1] == "y"
    lazy = ts.run_step(to_dask(pd.DataFrame({"c": [1.0, 2.0]})),
                       make_step("UPDATE_VALUES", COLUMN_NAME="c", OLD_VALUE="2", NEW_VALUE=None))
    assert lazy["c"].compute().isna().tolist() == [False, True]
    cudf, _ = gpu
    seen = []
    real = cudf.Series.replace

    def spy(self, *args):
        seen.append(args)
        return real(self, *args)

    cudf.Series.replace = spy
    gdf = cudf.DataFrame({"c": ["x", "y"]})
    ts.run_step(gdf, make_step("UPDATE_VALUES", COLUMN_NAME="c", OLD_VALUE="x", NEW_VALUE=None))
    assert seen and seen[0] == ("x", None)


def test_update_values_bad_number_keeps_frame(ts, make_step):
    df = pd.DataFrame({"c": [1, 2]})
    with pytest.raises(ValueError):
        ts.run_step(df, make_step("UPDATE_VALUES", COLUMN_NAME="c", OLD_VALUE="2.5", NEW_VALUE="1"))
    assert list(df["c"]) == [1, 2]
