"""Worksheet files and Excel exports of Dask worksheets after a formula step:
every sampling method writes the rows pandas writes for the same step, a
BOTTOM sample the frame's own last rows."""
import numpy as np
import openpyxl
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from dask_layouts import laid_out  # noqa: E402
from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402
from quorvanecore.wirebase import LocalFileConnConf  # noqa: E402

ROWS = pd.DataFrame({
    "n": np.arange(1, 13, dtype="int64"),
    "k": np.array([2, 3, 1, 4, 2, 5, 3, 1, 6, 2, 4, 3], dtype="int64"),
    "x": [0.5, 1.5, -2.25, np.nan, 3.0, 4.75, 0.25, -1.0, 2.5, np.nan, 6.0, 0.75],
    "b": [True, False, True, True, False, False, True, False, True, False, True, True],
})

FORMULAS = ["AND(col[x] > 1, col[b])", "OR(col[x] > 1, col[b])", "XOR(col[b], col[x] > 1)", "TIME(col[k], 30, 0)",
            "IF(col[x] > 1, col[n], 0)", "SUM(col[n], col[x])", "CREATE_INDICES()", "STR(col[x])", "INT(col[x])",
            "VALUE(STR(col[n]))", "REPLACE_EMPTY_NUM(col[x], 0)"]
LAYOUTS = ["three", "unequal", "emptied"]


@pytest.fixture
def sk():
    import quorvanecore.sheetkeeper as sk

    return sk


def formula_step(formula):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "f", StepParam.FORMULA_EXPRESSION: formula}, False)


def stepped(ts, layout, formula):
    """(the Dask frame after the step, pandas' frame after it)."""
    ddf, rows = laid_out(layout, ROWS)
    return ts.run_step(ddf, formula_step(formula)), ts.run_step(rows.copy(), formula_step(formula))


def manager_of(sk, df):
    m = sk.WorksheetManager()
    m.load_df(df=df)
    return m


def saved(sk, df, path, method, size):
    r = manager_of(sk, df).save_sheetbook(LocalFileConnConf(file_path=str(path), sampling_method=method,
                                                            sample_size=size))
    assert (r.success, r.msg) == (True, "Completed saving Worksheet")
    m = sk.WorksheetManager()
    assert m.load_sheetbook(LocalFileConnConf(file_path=str(path))).success
    return m.sheetbook.df


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("formula", FORMULAS)
def test_formula_worksheet_saves_pandas_rows(ts, sk, tmp_path, formula, layout):
    lazy, want = stepped(ts, layout, formula)
    for method, size in [("TOP", 5), ("BOTTOM", 5), ("BOTTOM", 1000), ("ALL", None)]:
        got = saved(sk, lazy, tmp_path / "dask.qvn", method, size)
        pd.testing.assert_frame_equal(got, saved(sk, want, tmp_path / "pandas.qvn", method, size))
    # The BOTTOM rows are the frame's last ones, each with its own value.
    bottom = saved(sk, lazy, tmp_path / "dask.qvn", "BOTTOM", 5)
    pd.testing.assert_frame_equal(bottom, want.tail(5).reset_index(drop=True), check_dtype=False)
    drawn = saved(sk, lazy, tmp_path / "dask.qvn", "RANDOM", 4)
    assert len(drawn) == 4 and drawn["n"].is_unique
    pd.testing.assert_frame_equal(drawn, want.set_index("n", drop=False).loc[drawn["n"]].reset_index(drop=True))


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("formula", FORMULAS)
def test_formula_workbook_holds_pandas_rows(ts, sk, tmp_path, formula, layout):
    lazy, want = stepped(ts, layout, formula)

    def sheet(df, name, method, size):
        r = manager_of(sk, df).export_to_xl(str(tmp_path / name), method, size)
        assert r.success, r.msg
        return [list(r) for r in openpyxl.load_workbook(tmp_path / name)["Data"].iter_rows(values_only=True)]

    for method, size in [("TOP", 5), ("BOTTOM", 5), ("ALL", 1000)]:
        assert sheet(lazy, "dask.xlsx", method, size) == sheet(want, "pandas.xlsx", method, size)
