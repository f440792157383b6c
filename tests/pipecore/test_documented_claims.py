"""What the docstrings, the README and its reference under docs/ tell a new
user holds: each claim that states a behaviour is tried here."""
import inspect
import zipfile

import dask.dataframe as dd
import pandas as pd
import pytest


def present_rows(path):
    with zipfile.ZipFile(path) as z:
        return pd.read_csv(z.open("present_data.csv"))


def test_a_failed_save_raises_as_its_docstring_says(pc, pipe, tmp_path):
    doc = inspect.getdoc(pc.DataPipelineInternal.save_sheetbook)
    assert "raises SystemError" in doc and "not raised" not in doc
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(SystemError, match="^Couldn't save worksheet. Error: "):
        pipe.save_sheetbook(str(blocker / "book.qvn"))


@pytest.mark.parametrize("word, rows", [
    ("top", list(range(3))), ("Bottom", list(range(7, 10))), ("ALL", list(range(10))),
    ("BOTOM", list(range(10))),  # an unknown word keeps every row, as documented
])
def test_sampling_words_are_read_in_any_case(pc, tmp_path, word, rows):
    doc = inspect.getdoc(pc.DataPipelineInternal.save_sheetbook)
    assert "in any case" in doc and "any other word keeps every row" in doc
    path = tmp_path / "w.qvn"
    pc.DataPipelineInternal(df=pd.DataFrame({"n": range(10)})).save_sheetbook(str(path), word, 3)
    assert present_rows(path)["n"].tolist() == rows


@pytest.mark.parametrize("parts", [1, 3])
def test_dask_frames_are_sorted_as_the_docstring_says(pc, parts):
    assert "Dask frames are sorted" in inspect.getdoc(pc.DataPipelineInternal.sort_column)
    frame = pd.DataFrame({"k": [5, 3, 9, 1, 7, 2, 8], "v": list("abcdefg")})
    pipe = pc.DataPipelineInternal(df=dd.from_pandas(frame, npartitions=parts))
    pipe.sort_column(["k"], [False])
    got = pipe.get_df_copy()
    got = got.compute() if hasattr(got, "compute") else got
    pd.testing.assert_frame_equal(got, frame.sort_values("k", ascending=False))


@pytest.mark.parametrize("name, fields", [
    ("LocalFileConnConf", ["file_path", "is_qvn_file", "sampling_method", "sample_size"]),
    ("InMemoryConnConf", ["df"]),
])
def test_connection_kinds_document_their_fields(name, fields):
    from quorvanecore import wirebase

    doc = inspect.getdoc(getattr(wirebase, name))
    assert doc and all(field in doc for field in fields), doc


def test_load_documents_the_worksheet_file_flag(pc):
    doc = inspect.getdoc(pc.WorksheetManager.load)
    assert "is_qvn_file=True" in doc
