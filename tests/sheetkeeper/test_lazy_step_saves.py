"""Worksheet files and exports of Dask worksheets after steps whose rows a
sample reads in its own way (fills, sorts, custom code): every sampling
method writes the computed frame's rows."""
import dask.dataframe as dd
import numpy as np
import openpyxl
import pandas as pd
import pytest

from sheetkeeper_help import qv

ROWS = pd.DataFrame({
    "id": range(17),
    "x": [1.5, np.nan, 3.0] * 5 + [4.0, np.nan],
    "k": [3, 1, 2, 1, 3, 2, 1, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1],
    "t": ["b", "a", None, "c", "a", "b", "d", np.nan, "a", "e", "f", "g", None, "b", "a", "c", "z"],
})


def step(kind, **params):
    from quorvanecore.steps import Step, StepParam, StepType

    return Step(getattr(StepType, kind), {StepParam[k]: v for k, v in params.items()}, False)


def stepped(df, *steps):
    from quorvanecore.tabshaper import TabshaperC

    ts = TabshaperC()
    for the_step in steps:
        df = ts.run_step(df, the_step)
    return df


def manager_of(sk, df):
    m = sk.WorksheetManager()
    m.load_df(df=df)
    return m


def saved_rows(sk, df, path, method=None, size=None):
    conf = {} if method is None else {"sampling_method": method, "sample_size": size}
    r = manager_of(sk, df).save_sheetbook(qv.LocalFileConnConf(file_path=str(path), **conf))
    assert (r.success, r.msg) == (True, "Completed saving Worksheet")
    m = sk.WorksheetManager()
    assert m.load_sheetbook(qv.LocalFileConnConf(file_path=str(path))).success
    return m.sheetbook.df


def sheet_rows(sk, df, path, method, size):
    r = manager_of(sk, df).export_to_xl(str(path), method, size)
    assert r.success, r.msg
    return [list(r) for r in openpyxl.load_workbook(path)["Data"].iter_rows(values_only=True)]


FILLS = [step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE=t, COLUMN_LIST=["x"]) for t in ("average", "minimum", "maximum")]
FILTER = step("RUN_FILTER", FILTER_EXPRESSION="col[id] != 9")
# Steps after which each sampling method used to fail or write other rows.
CHAINS = {
    "average": [FILLS[0]],
    "minimum": [FILLS[1]],
    "maximum": [FILLS[2]],
    "sort_formula": [step("SORT", COLUMN_LIST=["k"]), step("RUN_FORMULA", NEW_COLUMN_NAME="f", FORMULA_EXPRESSION="col[k] * 2")],
    "sort_text": [step("SORT", COLUMN_LIST=["k"]), step("CHANGE_COLUMN_TYPE", COLUMN_NAME="x", COLUMN_TYPE="Text")],
    "sort_filter": [step("SORT", COLUMN_LIST=["id"], ASCENDING_LIST=[False]), FILTER],
    "sort_ties_filter": [step("SORT", COLUMN_LIST=["k"]), FILTER],
    "sort_missing_text": [step("SORT", COLUMN_LIST=["t"]), step("RENAME_COLUMN", FROM_COLUMN_NAME="x", TO_COLUMN_NAME="y")],
}
SAMPLES = [(None, None), ("TOP", 5), ("BOTTOM", 12), ("BOTTOM", 23), ("TOP", 23), ("ALL", None)]


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("method, size", SAMPLES)
@pytest.mark.parametrize("chain", list(CHAINS))
def test_worksheet_file_holds_the_computed_frames_rows(sk, tmp_path, parts, method, size, chain):
    lazy = stepped(dd.from_pandas(ROWS, npartitions=parts), *CHAINS[chain])
    got = saved_rows(sk, lazy, tmp_path / "dask.qvn", method, size)
    want = saved_rows(sk, lazy.compute(), tmp_path / "pandas.qvn", method, size)
    pd.testing.assert_frame_equal(got, want)


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("method, size", [("TOP", 5), ("BOTTOM", 12)])
@pytest.mark.parametrize("chain", list(CHAINS))
def test_workbook_holds_the_computed_frames_rows(sk, tmp_path, parts, method, size, chain):
    lazy = stepped(dd.from_pandas(ROWS, npartitions=parts), *CHAINS[chain])
    assert sheet_rows(sk, lazy, tmp_path / "dask.xlsx", method, size) == \
        sheet_rows(sk, lazy.compute(), tmp_path / "pandas.xlsx", method, size)


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("chain", list(CHAINS))
def test_top_sample_and_csv_export_show_one_order(sk, tmp_path, parts, chain):
    lazy = stepped(dd.from_pandas(ROWS, npartitions=parts), *CHAINS[chain])
    top = saved_rows(sk, lazy, tmp_path / "w.qvn", "TOP", 8)
    assert manager_of(sk, lazy).export_to_csv(str(tmp_path / "w.csv")).success
    exported = pd.read_csv(tmp_path / "w.csv")
    assert exported["id"].tolist()[:8] == top["id"].tolist()


@pytest.mark.parametrize("parts", [1, 3])
def test_custom_code_result_exports_to_json(sk, tmp_path, parts):
    code = "def keep(df):\n    return df[df['k'] > 1]\n"
    lazy = stepped(dd.from_pandas(ROWS, npartitions=parts), step("RUN_CODE", CODE_BLOCK=code, CODE_BLOCK_IS_ENCODED=False))
    want = stepped(ROWS.copy(), step("RUN_CODE", CODE_BLOCK=code, CODE_BLOCK_IS_ENCODED=False))
    r = manager_of(sk, lazy).export_to_json(str(tmp_path / "w.json"))
    assert r.success, r.msg
    assert manager_of(sk, want).export_to_json(str(tmp_path / "p.json")).success
    assert (tmp_path / "w.json").read_bytes() == (tmp_path / "p.json").read_bytes()


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("chain", list(CHAINS))
def test_random_sample_holds_rows_of_the_computed_frame(sk, tmp_path, parts, chain):
    lazy = stepped(dd.from_pandas(ROWS, npartitions=parts), *CHAINS[chain])
    whole = lazy.compute()
    got = saved_rows(sk, lazy, tmp_path / "w.qvn", "RANDOM", 6)
    assert len(got) == 6 and got["id"].is_unique
    pd.testing.assert_frame_equal(got, whole.set_index("id", drop=False).loc[got["id"]].reset_index(drop=True))
