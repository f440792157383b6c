"""CBRT's column form: the cube root correctly rounded, whatever the CPU.
numpy's own cbrt is the C library's or a vector routine chosen by the CPU,
so the reference here is exact: a double r is the nearest to x's root when
x lies strictly between the cubes of the midpoints on either side of r,
compared as fractions."""
import math
import sys
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from quorvanecore.tabshaper2 import TabshaperC2 as C

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def nearest_root(x, r):
    """Whether r is the double nearest the true cube root of x."""
    if math.isnan(x) or math.isinf(x) or x == 0:
        return r == x and math.copysign(1, r) == math.copysign(1, x) or (math.isnan(x) and math.isnan(r))
    if math.copysign(1, r) != math.copysign(1, x) or math.isinf(r):
        return False
    ax, ar = Fraction(abs(x)), abs(r)
    below = (Fraction(math.nextafter(ar, 0)) + Fraction(ar)) / 2
    above = (Fraction(ar) + Fraction(math.nextafter(ar, math.inf))) / 2
    return below ** 3 < ax < above ** 3


def column(values, dtype=None):
    got = C.qvn_cbrt_fast("PANDAS", len(values), pd.Series(values, dtype=dtype))
    return got.tolist()


def test_exact_cubes_give_exact_roots():
    cubes = [k ** 3 for k in range(-60, 61)]
    assert column(cubes) == [float(k) for k in range(-60, 61)]
    assert column([-216000, 64, 1000]) == [-60.0, 4.0, 10.0]
    # The largest cube below 2**53, and cubes past it that floats hold exactly.
    roots = [208063, -208063, 393216, -(3 * 2 ** 19), 7 * 2 ** 100]
    assert column([float(k ** 3) for k in roots]) == [float(k) for k in roots]


@pytest.mark.parametrize("x", [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324, 2.2250738585072014e-308,
                               2.225073858507201e-308, sys.float_info.max, -sys.float_info.max, 1.0, -1.0, 0.1])
def test_edges_of_the_number_line(x):
    (r,) = column([x])
    assert nearest_root(x, r), (x, r)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.floats(allow_nan=False, allow_infinity=False), min_size=1, max_size=50))
@example([3.0000000000000004, 26.999999999999996, 1e-310, -7.999999999999999])
def test_any_float_column_gives_the_nearest_root(values):
    for x, r in zip(values, column(values)):
        assert nearest_root(x, r), (x, r)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(-2 ** 63, 2 ** 63 - 1), min_size=1, max_size=50))
@example([2 ** 63 - 1, -2 ** 63, 9007199254740993])
def test_integer_columns_are_read_as_numpy_reads_them(values):
    # numpy takes int64 to float64 first (2**53 + 1 becomes 2**53).
    for x, r in zip(values, column(values, "int64")):
        assert nearest_root(float(x), r), (x, r)


def test_column_keeps_its_labels_and_gives_float64():
    s = pd.Series([8, -27, 125], index=[10, 20, 30], name="n", dtype="int32")
    got = C.qvn_cbrt_fast("PANDAS", 3, s)
    pd.testing.assert_series_equal(got, pd.Series([2.0, -3.0, 5.0], index=[10, 20, 30], name="n"))


@pytest.mark.parametrize("dtype", ["int64", ">i8", "uint64", "int32", "uint32", ">f8"])
def test_element_types_read_in_place(dtype):
    values = np.array([0, 1, 8, 27, 216000, 2 ** 31 - 1], dtype=dtype)
    got = C.qvn_cbrt_fast("PANDAS", 6, pd.Series(values))
    assert got.dtype == np.float64
    for x, r in zip(values.astype(np.float64).tolist(), got.tolist()):
        assert nearest_root(x, r), (dtype, x, r)
    strided = np.arange(60, dtype=dtype)[::-6] ** 3
    assert C.qvn_cbrt_fast("PANDAS", 10, strided).tolist() == [float(k) for k in range(59, -1, -6)]


@pytest.mark.parametrize("dtype", ["Int64", "Float64", "Int32", "UInt32", "int64[pyarrow]", "float64[pyarrow]",
                                   "int32[pyarrow]"])
def test_nullable_and_arrow_columns_take_the_exact_roots_and_keep_numpys_type(dtype):
    cubes = [k ** 3 for k in range(0 if dtype.startswith("U") else -60, 61)]
    s = pd.Series(cubes + [None], dtype=dtype, index=range(10, 10 + len(cubes) + 1), name="n")
    got, theirs = C.qvn_cbrt_fast("PANDAS", len(s), s), np.cbrt(s)
    assert got.dtype == theirs.dtype and got.name == "n" and got.index.equals(s.index)
    assert got.isna().tolist() == theirs.isna().tolist()
    assert got.tolist()[:-1] == [float(round(math.copysign(abs(c) ** (1 / 3), c))) for c in cubes]


def test_numpy_scalars_and_arrays_of_other_shapes():
    assert C.qvn_cbrt_fast("PANDAS", 1, np.int64(-216000)) == -60.0
    assert type(C.qvn_cbrt_fast("PANDAS", 1, np.float32(8))) is np.float32
    got = C.qvn_cbrt_fast("PANDAS", 4, np.array([[-216000, 8], [27, 64]]))
    assert got.shape == (2, 2) and got.tolist() == [[-60.0, 2.0], [3.0, 4.0]]
    assert C.qvn_cbrt_fast("PANDAS", 1, np.array(-216000)) == -60.0


@pytest.mark.parametrize("dtype", ["float32", "int8", "bool", "Int64", "Float64"])
def test_other_element_types_keep_numpys_result_type(dtype):
    s = pd.Series([1, 0, 1], dtype=dtype)
    got = C.qvn_cbrt_fast("PANDAS", 3, s)
    assert got.dtype == np.cbrt(s).dtype
    assert got.tolist() == [1.0, 0.0, 1.0]


def test_a_single_number_and_an_array():
    assert C.qvn_cbrt_fast("PANDAS", 1, -216000) == -60.0
    assert type(C.qvn_cbrt_fast("PANDAS", 1, 64.0)) is np.float64
    got = C.qvn_cbrt_fast("PANDAS", 2, np.array([-216000, 343]))
    assert type(got) is np.ndarray and got.tolist() == [-60.0, 7.0]


def test_dask_column_takes_the_same_roots():
    dd = pytest.importorskip("dask.dataframe")
    cubes = [k ** 3 for k in range(-60, 61)]
    frame = dd.from_pandas(pd.DataFrame({"n": cubes}), npartitions=3)
    got = C.qvn_cbrt_fast("DASK", len(cubes), frame["n"]).compute(scheduler="sync")
    assert got.tolist() == [float(k) for k in range(-60, 61)]
