import dask.dataframe as dd
import pandas as pd
import pytest

FRAME = pd.DataFrame({"id": range(10), "txt": list("abcdefghij")})


@pytest.mark.parametrize("parts", [1, 4])
@pytest.mark.parametrize("method, size", [("TOP", 1000), ("ALL", None)])
def test_worksheet_save_of_dask_holds_every_row(tmp_path, parts, method, size):
    from quorvanecore.pipecore import DataPipelineInternal
    from quorvanecore.sheetkeeper import WorksheetManager
    from quorvanecore.wirebase import LocalFileConnConf

    path = str(tmp_path / "p.qvn")
    DataPipelineInternal(df=dd.from_pandas(FRAME, npartitions=parts)).save_sheetbook(path, method, size)
    reopened = WorksheetManager()
    assert reopened.load_sheetbook(LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(reopened.sheetbook.df, FRAME)
