"""Column helpers of the whole-column forms and the array-module choice, on
pandas and Dask columns and on fakes of the GPU engines."""
import sys

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from quorvanecore import _tabshaper2probe as probe
from quorvanecore.basetypes import QVNEng
from quorvanecore.tabshaper2 import TabshaperC2 as C


@pytest.mark.parametrize("engine", ["PANDAS", "SPARK", "RAPIDS_DASK", None, QVNEng.DASK])
def test_get_pdx_is_pandas_for_every_engine(engine):
    assert C.get_pdx(engine) is pd


@pytest.mark.parametrize("value,length,dtype", [
    ("ab", 3, "string"),
    ("ab", 0, "string"),
    (7, 4, "int"),
    (2.5, 2, "float"),
    ("x", 2, None),
    ("x", 2, ""),
    (None, 3, ""),
])
def test_single_value_is_broadcast(value, length, dtype):
    got = C.get_column(pd, length, dtype, value)
    want = pd.Series(value, dtype=dtype or str, index=range(0, length))
    pd.testing.assert_series_equal(got, want)
    assert isinstance(got.index, pd.RangeIndex)


def test_single_date_text_becomes_a_datetime_column():
    got = C.get_column(pd, 2, "datetime64[ns]", "2024-02-29 10:00:00")
    want = pd.Series(pd.Timestamp("2024-02-29 10:00:00"), index=range(0, 2), dtype="datetime64[ns]")
    pd.testing.assert_series_equal(got, want)


@pytest.mark.parametrize("dtype", ["string", "int", "float", "", None])
def test_column_comes_back_as_the_same_object(dtype):
    col = pd.Series([1.5, 2.5, 3.5], index=[100, 101, 102])
    got = C.get_column(pd, 3, dtype, col)
    assert got is col
    assert list(got.index) == [100, 101, 102] and got.dtype == np.float64


def test_date_text_column_goes_through_to_datetime_keeping_its_index():
    col = pd.Series(["2020-01-01", "2021-06-30"], index=[5, 9])
    got = C.get_column(pd, 2, "datetime64[ns]", col)
    pd.testing.assert_series_equal(got, pd.to_datetime(col))


def test_scalar_with_a_dtype_is_not_broadcast():
    value = np.int64(5)
    assert C.get_column(pd, 3, "string", value) is value


def test_type_object_dtype_rebuilds_the_column_on_a_fresh_index():
    col = pd.Series([1.0, 2.0, 3.0], index=[100, 101, 102])
    got = C.get_column(pd, 3, float, col)
    pd.testing.assert_series_equal(got, pd.Series(col, dtype=float, index=range(0, 3)))
    assert got.isna().all()


@pytest.mark.parametrize("value,length,dtype,error", [
    ("abc", 2, "int", ValueError),
    ("a", "3", "string", TypeError),
])
def test_fallback_errors_reach_the_caller(value, length, dtype, error):
    with pytest.raises(error):
        C.get_column(pd, length, dtype, value)


def test_get_column_n_returns_its_value():
    value = object()
    assert C.get_column_n(None, None, value) is value
    assert C.get_column_n(pdx=pd, length=1, value=value) is value


def test_dask_column_is_returned_unchanged():
    col = dd.from_pandas(pd.Series([1, 2, 3]), npartitions=1)
    for dtype in ("string", "int", ""):
        assert C.get_column(pd, 3, dtype, col) is col
    assert probe.array_module(col) is np


def test_fake_gpu_column_is_returned_unchanged(gpu):
    import cudf
    col = cudf.Series([1, 2])
    assert C.get_column(pd, 2, "float", col) is col


@pytest.mark.parametrize("make", [
    lambda: pd.Series([1, 2]),
    lambda: dd.from_pandas(pd.Series([1, 2]), npartitions=1),
    lambda: 1.5,
    lambda: "text",
    lambda: np.arange(3),
])
def test_array_module_is_numpy_off_the_gpu(make):
    assert probe.array_module(make()) is np


@pytest.mark.parametrize("package,cls,path", [
    ("cudf", "Series", "cudf.Series"),
    ("cupy", "ndarray", "cupy.ndarray"),
])
def test_array_module_is_cupy_for_gpu_values(gpu, package, cls, path):
    value = getattr(__import__(package), cls)([1, 2])
    assert probe.type_path(value) == path
    npx = probe.array_module(value)
    assert npx.__name__ == "cupy" and npx.FAKE


def test_array_module_falls_back_to_numpy_without_cupy(gpu, monkeypatch):
    import cudf
    col = cudf.Series([1, 2])
    monkeypatch.setitem(sys.modules, "cupy", None)
    assert probe.array_module(col) is np


def test_dask_gpu_column_is_not_taken_for_a_gpu_array(gpu):
    import dask_cudf
    assert probe.array_module(dask_cudf.Series([1])) is np
