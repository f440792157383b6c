"""Which array module the math column forms compute with: cupy for columns of
the GPU packages (fakes here), numpy otherwise."""
import sys

import numpy as np
import pandas as pd
import pytest

from quorvanecore.tabshaper2 import TabshaperC2 as C


@pytest.fixture
def recording_cupy(gpu, monkeypatch):
    import cupy
    calls = []
    for name in ("arccos", "cbrt", "around", "subtract", "heaviside", "mod"):
        def record(*args, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return _name
        monkeypatch.setattr(cupy, name, record, raising=False)
    return calls


def test_one_column_form_computes_with_cupy_for_a_gpu_column(recording_cupy):
    import cudf
    import cupy
    col = cudf.Series([1, 2])
    assert C.qvn_acos_fast("PANDAS", 2, col) == "arccos"
    assert C.qvn_cbrt_fast("PANDAS", 2, cupy.ndarray([8.0])) == "cbrt"
    assert C.qvn_around_fast("PANDAS", 2, col) == "around"
    assert C.qvn_mod_fast("PANDAS", 2, col, pd.Series([3, 3])) == "mod"
    assert [c[0] for c in recording_cupy] == ["arccos", "cbrt", "around", "mod"]


def test_pair_form_needs_both_columns_on_the_gpu(recording_cupy):
    import cudf
    import cupy
    a, b = cupy.ndarray([1.0]), cudf.Series([2])
    assert C.qvn_subtract_fast("PANDAS", 1, a, b) == "subtract"
    assert recording_cupy[-1] == ("subtract", (a, b), {"dtype": "float"})
    got = C.qvn_heaviside_fast("PANDAS", 1, pd.Series([-1.0, 0.0]), pd.Series([0.5, 0.5]))
    assert got.tolist() == [0.0, 0.5]
    assert [c[0] for c in recording_cupy] == ["subtract"]


def test_gpu_column_computes_with_numpy_when_cupy_is_missing(gpu, monkeypatch):
    import cudf
    monkeypatch.setitem(sys.modules, "cupy", None)
    seen = []
    monkeypatch.setattr(np, "arccos", lambda col: seen.append(col) or "numpy", raising=True)
    col = cudf.Series([1, 0])
    assert C.qvn_acos_fast("PANDAS", 2, col) == "numpy" and seen == [col]


def test_dask_gpu_column_and_plain_values_compute_with_numpy(gpu, monkeypatch):
    import dask_cudf
    seen = []
    monkeypatch.setattr(np, "sinh", lambda col: seen.append(col) or "numpy", raising=True)
    col = dask_cudf.Series([1])
    assert C.qvn_sinh_fast("PANDAS", 1, col) == "numpy"
    assert C.qvn_sinh_fast("PANDAS", 1, 0.5) == "numpy"
    assert seen == [col, 0.5]
