"""Integer formulas over Dask frames: each partition's column has the type
the whole frame's column has on pandas, whatever the partitions."""
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam, StepType

U = 2 ** 63 + 5
FRAME = pd.DataFrame({
    "u": pd.Series([12, 18, U, 2 ** 64 - 1], dtype="uint64"),
    "v": pd.Series([8, 27, U, 3], dtype="uint64"),
    "big": pd.Series([3, None, 2 ** 40, None], dtype=object),
    "small": pd.Series([-3, 4, None, 5], dtype="Int64"),
    "p": pd.Series([1, None, 2 ** 63 - 1, 4], dtype="int64[pyarrow]"),
})


def formula(text):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "New", StepParam.FORMULA_EXPRESSION: text}, False)


@pytest.mark.parametrize("text", [
    "GCD(col[u], col[v])",  # int64 on one partition, uint64 on the other: float64 before
    "SQUARE(col[big])",  # Int64 on one partition, Python integers on the other
    "NEGATIVE(col[small])", "MOD(col[u], 0)", "ABS(col[p])", "SQUARE(col[p])", "GCD(col[small], col[u])",
])
@pytest.mark.parametrize("parts", [1, 2, 4])
def test_integer_formulas_on_dask_give_the_whole_frame_s_type_and_values(ts, text, parts):
    want = ts.run_step(FRAME.copy(), formula(text))["New"]
    step = ts.run_step(dd.from_pandas(FRAME, npartitions=parts), formula(text))
    assert step["New"].dtype == want.dtype
    got = step.compute()["New"]
    assert got.dtype == want.dtype
    assert [type(v) for v in got.tolist()] == [type(v) for v in want.tolist()]
    assert got.tolist() == want.tolist()
    if want.dtype == object:
        # None where missing in every partition (pd.NA failed astype(float)).
        for k in range(parts):
            part = step.get_partition(k).compute()["New"]
            assert all(v is None or type(v) is int for v in part.tolist())
        assert got.astype(float).isna().tolist() == want.isna().tolist()
    if want.dtype == np.uint64:
        assert got.tolist()[2] == U


@pytest.mark.parametrize("text", ["SQUARE(col[n])", "ABS(col[n])", "ROUND(col[n], -1)"])
def test_integer_formulas_on_parquet_files_of_two_widths_give_the_whole_frame_s_type(ts, tmp_path, text):
    # Files written with another integer width each (int32 then int64): Dask
    # reads them as partitions of those types, the whole frame is int64.
    pd.DataFrame({"n": np.array([1, 2], dtype="int32")}).to_parquet(tmp_path / "a.parquet")
    pd.DataFrame({"n": np.array([3, 4], dtype="int64")}).to_parquet(tmp_path / "b.parquet")
    frame = dd.read_parquet(str(tmp_path))
    want = ts.run_step(frame.compute(), formula(text))["New"]
    got = ts.run_step(frame, formula(text)).compute()["New"]
    assert (str(got.dtype), got.tolist()) == (str(want.dtype), want.tolist())
