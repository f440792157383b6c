"""Retyping to "Integer" (int64) a column holding a value int64 cannot hold
is refused before anything changes, naming the value; numpy, pandas and
pyarrow would wrap it to another number."""
import numpy as np
import pandas as pd
import pytest

from tabshaper_help import to_dask

PAST = [
    ("uint64", [1, 2 ** 63, 5], "9223372036854775808"),
    ("UInt64", [1, None, 2 ** 64 - 1], "18446744073709551615"),
    ("uint64[pyarrow]", [2 ** 63 + 7, None, 3], "9223372036854775815"),
    ("float64", [1.0, 1e20, 2.0], "1e+20"),
    ("float64", [1.0, -1e19, 2.0], "-1e+19"),
    ("Float64", [1.5, None, 9.3e18], "9.3e+18"),
    (">u8", [1, 2 ** 63, 5], "9223372036854775808"),
]


def series(kind, values):
    if kind[0] in "<>":
        return pd.Series(np.array(values, dtype=kind))
    return pd.Series(values, dtype=kind)


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("kind, values, named", PAST)
def test_integer_retype_refuses_values_past_int64(ts, make_step, kind, values, named, lazy):
    df = pd.DataFrame({"id": series(kind, values), "k": [1, 2, 3]})
    kept = df.copy(deep=True)
    given = to_dask(df) if lazy else df
    with pytest.raises(ValueError) as err:
        ts.run_step(given, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="id", COLUMN_TYPE="Integer"))
    assert f"Column 'id' holds {named} ({df['id'].dtype}), which Integer (int64" in str(err.value)
    pd.testing.assert_frame_equal(df, kept)


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("kind, values", [
    ("uint64", [0, 2 ** 63 - 1, 5]), ("float64", [-2.0 ** 63, 1.5, 9.2e18]), ("uint64[pyarrow]", [2 ** 63 - 1, 0, 1]),
    ("uint32", [2 ** 32 - 1, 0, 1]),
])
def test_integer_retype_of_values_int64_holds_is_pandas_astype(ts, make_step, kind, values, lazy):
    df = pd.DataFrame({"id": series(kind, values)})
    given = to_dask(df) if lazy else df
    out = ts.run_step(given, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="id", COLUMN_TYPE="Integer"))
    out = out.compute() if lazy else out
    pd.testing.assert_series_equal(out["id"], df["id"].astype(int), check_index=False)


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("make, named", [
    (lambda: pd.Series(pd.Categorical(np.array([1, 2 ** 63, 1], dtype="uint64"))), "9223372036854775808"),
    (lambda: pd.Series(pd.Categorical([1.0, 1e19, 1.0])), "1e+19"),
    (lambda: pd.Series([1, 2 ** 64, 3], dtype=object), "18446744073709551616"),
])
def test_integer_retype_refuses_categories_and_python_integers_past_int64(ts, make_step, make, named, lazy):
    # A categorical's values wrap too when its categories are retyped, and a
    # Python integer past int64 is a value the type cannot hold as well.
    df = pd.DataFrame({"id": make(), "k": [1, 2, 3]})
    given = to_dask(df) if lazy else df
    with pytest.raises(ValueError) as err:
        out = ts.run_step(given, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="id", COLUMN_TYPE="Integer"))
        if lazy:
            out.compute()
    assert f"Column 'id' holds {named}" in str(err.value)


def test_integer_retype_of_a_sparse_unsigned_column_is_pandas_astype(ts, make_step):
    df = pd.DataFrame({"id": pd.arrays.SparseArray(np.array([5, 0, 0], dtype="uint64"))})
    out = ts.run_step(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="id", COLUMN_TYPE="Integer"))
    assert out["id"].tolist() == df["id"].astype(int).tolist() == [5, 0, 0]
