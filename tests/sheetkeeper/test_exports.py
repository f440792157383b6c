import csv
import datetime
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import uuid
import zipfile

import numpy as np
import openpyxl
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from sheetkeeper_help import qv
from patience import patient


def sheet_rows(ws):
    return [list(r) for r in ws.iter_rows(values_only=True)]


@pytest.fixture
def ten_rows():
    return pd.DataFrame({"num": range(10), "txt": [f"t{i}" for i in range(10)], "flt": np.arange(10) / 4})


def manager_with(sk, df):
    m = sk.WorksheetManager()
    m.load_df(df=df)
    return m


def test_prepared_workbook(sk, ten_rows, tmp_path, entries):
    m = manager_with(sk, ten_rows)
    path = str(tmp_path / "out.xlsx")
    r = m.export_to_xl(path)
    assert r.success
    assert re.fullmatch(r"Excel export completed in [0-9.e-]+ seconds\. File: " + re.escape(path), r.msg)
    assert entries(m) == [("SUCCESSFUL", r.msg, "SYS_LOG")]
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames == ["Data", "__Original_Data", "__Data_Types"]
    assert [wb[s].sheet_state for s in wb.sheetnames] == ["visible", "veryHidden", "veryHidden"]
    data = wb["Data"]
    assert [c.value for c in data[1]] == ["index", "num", "txt", "flt"]
    assert all(c.style == "Pandas" for c in data[1]) and data["A2"].style != "Pandas"
    assert [data.cell(row=i, column=1).value for i in range(2, 12)] == list(range(10))
    assert data.column_dimensions["A"].hidden is True
    assert data.freeze_panes == "A2"
    assert data.auto_filter.ref == "A1:D12"
    expected = [["index", "num", "txt", "flt"]] + [[i, i, f"t{i}", i / 4] for i in range(10)]
    assert sheet_rows(data) == expected
    original = wb["__Original_Data"]
    assert sheet_rows(original) == expected
    assert original.freeze_panes is None and original.auto_filter.ref is None
    assert all(c.style != "Pandas" for c in original[1])
    assert sheet_rows(wb["__Data_Types"]) == [["index", "Integer"], ["num", "Integer"], ["txt", "String"],
                                               ["flt", "Float"]]
    assert not os.path.exists(path + ".tmp")


def test_plain_workbook_skips_missing_rows(sk, tmp_path):
    df = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": ["x", None, "z"]}, index=[7, 8, 9])
    path = str(tmp_path / "plain.xlsx")
    assert manager_with(sk, df).export_to_xl(path, for_xl_prep=False).success
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames == ["Data"]
    data = wb["Data"]
    assert sheet_rows(data) == [["a", "b"], [1, "x"], [3, "z"]]
    assert data.freeze_panes == "A2" and data.auto_filter.ref is None
    assert not data.column_dimensions["A"].hidden
    assert all(c.style == "Pandas" for c in data[1])


def test_prepared_keeps_missing_rows_with_position(sk, tmp_path):
    df = pd.DataFrame({"a": [np.nan, 2.0]})
    path = str(tmp_path / "p.xlsx")
    manager_with(sk, df).export_to_xl(path)
    assert sheet_rows(openpyxl.load_workbook(path)["Data"]) == [["index", "a"], [0, None], [1, 2]]


def test_no_rows(sk, tmp_path):
    path = str(tmp_path / "e.xlsx")
    manager_with(sk, pd.DataFrame({"a": [], "b": []})).export_to_xl(path)
    wb = openpyxl.load_workbook(path)
    assert sheet_rows(wb["Data"]) == [["index", "a", "b"]]
    assert wb["Data"].auto_filter.ref == "A1:C2"
    assert len(sheet_rows(wb["__Data_Types"])) == 3


@pytest.mark.parametrize("dtype, word", [
    ("int64", "Integer"), ("uint8", "Integer"), ("float32", "Float"), ("bool", "Bool"), ("object", "String"),
    ("datetime64[ns]", "String"),
])
def test_type_words(sk, tmp_path, dtype, word):
    values = pd.Series([1, 0]).astype(dtype) if dtype != "object" else pd.Series(["a", "b"])
    if dtype.startswith("datetime"):
        values = pd.to_datetime(pd.Series(["2024-01-02", "2024-03-04"]))
    path = str(tmp_path / "t.xlsx")
    assert manager_with(sk, pd.DataFrame({"c": values})).export_to_xl(path).success
    assert sheet_rows(openpyxl.load_workbook(path)["__Data_Types"])[1] == ["c", word]


NULLABLE = [
    ("Int64", [7, None, None], "Integer"), ("UInt8", [7, None, None], "Integer"),
    ("Float64", [1.5, None, None], "Float"), ("boolean", [True, None, None], "Bool"),
    ("string", ["x", None, None], "String"), ("string[pyarrow]", ["x", None, None], "String"),
]


@pytest.mark.parametrize("prep", [True, False])
@pytest.mark.parametrize("dtype, values, word", NULLABLE)
def test_nullable_missing_values_are_empty_cells(sk, tmp_path, dtype, values, word, prep):
    """pd.NA is written as None is: an empty cell, and a row missing in every
    column is left out of the plain form; the cells match pandas' own."""
    df = pd.DataFrame({"a": pd.array(values, dtype=dtype), "b": pd.array(values[1:] + values[:1], dtype=dtype)})
    path = str(tmp_path / "na.xlsx")
    r = manager_with(sk, df).export_to_xl(path, for_xl_prep=prep)
    assert r.success, r.msg
    wb = openpyxl.load_workbook(path)
    df.to_excel(tmp_path / "pandas.xlsx", index=False)
    by_pandas = sheet_rows(openpyxl.load_workbook(tmp_path / "pandas.xlsx").active)
    assert by_pandas[1:] == [[values[0], None], [None, None], [None, values[0]]]
    if prep:
        expected = [["index", "a", "b"]] + [[i] + row for i, row in enumerate(by_pandas[1:])]
        assert sheet_rows(wb["Data"]) == sheet_rows(wb["__Original_Data"]) == expected
        assert sheet_rows(wb["__Data_Types"]) == [["index", "Integer"], ["a", word], ["b", word]]
    else:
        assert sheet_rows(wb["Data"]) == [by_pandas[0], by_pandas[1], by_pandas[3]]


@pytest.mark.parametrize("prep", [True, False])
def test_nullable_booleans_are_boolean_cells(sk, tmp_path, prep):
    """A nullable boolean column's values are TRUE/FALSE cells, as pandas
    writes them, not the numbers 1 and 0."""
    df = pd.DataFrame({"b": pd.array([True, False, None], dtype="boolean")})
    path = str(tmp_path / "b.xlsx")
    assert manager_with(sk, df).export_to_xl(path, for_xl_prep=prep).success
    df.to_excel(tmp_path / "pandas.xlsx", index=False)
    by_pandas = [(c.value, c.data_type) for c in next(openpyxl.load_workbook(tmp_path / "pandas.xlsx").active.iter_cols())]
    ours = [(c.value, c.data_type) for c in list(openpyxl.load_workbook(path)["Data"].iter_cols())[-1]]
    assert ours[1:3] == by_pandas[1:3] == [(True, "b"), (False, "b")]


def test_nullable_columns_next_to_plain_missing_values(sk, tmp_path):
    """NA, None and NaN together count as a row missing in every column."""
    df = pd.DataFrame({"i": pd.array([None, 2], dtype="Int64"), "o": pd.Series([None, pd.NA], dtype=object),
                       "f": [np.nan, 1.5]})
    path = str(tmp_path / "mixed.xlsx")
    assert manager_with(sk, df).export_to_xl(path, for_xl_prep=False).success
    assert sheet_rows(openpyxl.load_workbook(path)["Data"]) == [["i", "o", "f"], [2, None, 1.5]]


def raise_bare(*args, **kwargs):
    raise RuntimeError()


def refuses_7_5(real):
    def bind(cell, value):
        if value == 7.5:
            raise ValueError("Cannot convert 7.5 to Excel")
        return real(cell, value)

    return bind


@pytest.mark.parametrize("prep", [True, False])
@pytest.mark.parametrize("df, patch, shown", [
    # openpyxl re-raises what a cell refuses as a ValueError without text
    (pd.DataFrame({"a": [1, 7.5]}), (openpyxl.cell.cell.Cell, "_bind_value", refuses_7_5),
     "ValueError: Cannot convert 7.5 to Excel"),
    (pd.DataFrame({"a": [1]}), (openpyxl, "Workbook", lambda real: raise_bare), "RuntimeError"),
])
def test_every_failure_names_its_cause(sk, tmp_path, monkeypatch, entries, df, patch, shown, prep):
    owner, name, replace = patch
    monkeypatch.setattr(owner, name, replace(getattr(owner, name)))
    folder = out_folder(tmp_path)
    m = manager_with(sk, df)
    r = m.export_to_xl(str(folder / "f.xlsx"), for_xl_prep=prep)
    assert r.error and r.msg == f"Excel Export Failed failed ({shown})"
    assert entries(m) == [("ERROR", r.msg + "\nDetails: " + r.details, "SYS_LOG")]
    assert os.listdir(folder) == []


def test_dates_become_date_cells(sk, tmp_path):
    import datetime

    df = pd.DataFrame({"d": pd.to_datetime(["2024-01-02 03:04:05"])})
    path = str(tmp_path / "d.xlsx")
    manager_with(sk, df).export_to_xl(path)
    cell = openpyxl.load_workbook(path)["Data"]["B2"]
    assert cell.is_date and cell.value == datetime.datetime(2024, 1, 2, 3, 4, 5)


@pytest.mark.parametrize("method, size, expected", [
    ("TOP", 3, [0, 1, 2]),
    ("top", 3, [0, 1, 2]),
    ("BOTTOM", 2, [8, 9]),
    ("TOP", 100, list(range(10))),
    ("BOTTOM", 100, list(range(10))),
    (None, 3, list(range(10))),
    ("whatever", 3, list(range(10))),
    ("ALL", 3, list(range(10))),
])
def test_sampling(sk, ten_rows, tmp_path, method, size, expected):
    path = str(tmp_path / "s.xlsx")
    assert manager_with(sk, ten_rows).export_to_xl(path, method, size).success
    rows = sheet_rows(openpyxl.load_workbook(path)["Data"])[1:]
    assert [r[1] for r in rows] == expected
    assert [r[0] for r in rows] == list(range(len(expected)))


def test_random_sample(sk, ten_rows, tmp_path):
    path = str(tmp_path / "r.xlsx")
    assert manager_with(sk, ten_rows).export_to_xl(path, "random", 4).success
    rows = sheet_rows(openpyxl.load_workbook(path)["Data"])[1:]
    assert [r[0] for r in rows] == [0, 1, 2, 3]
    nums = [r[1] for r in rows]
    assert len(set(nums)) == 4 and set(nums) <= set(range(10))
    assert all(r[2] == f"t{r[1]}" for r in rows)


def test_random_larger_than_frame_fails(sk, ten_rows, tmp_path, entries):
    target = tmp_path / "r.xlsx"
    target.write_bytes(b"earlier")
    m = manager_with(sk, ten_rows)
    r = m.export_to_xl(str(target), "RANDOM", 11)
    assert r.error and r.msg.startswith("Excel Export Failed failed (") and r.msg.endswith(")")
    assert "ValueError" in r.details
    assert entries(m) == [("ERROR", r.msg + "\nDetails: " + r.details, "SYS_LOG")]
    assert target.read_bytes() == b"earlier"
    assert not os.path.exists(str(target) + ".tmp")


def test_export_twice_replaces(sk, ten_rows, tmp_path):
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    path = str(tmp_path / "twice.xlsx")
    manager_with(sk, ten_rows).export_to_xl(path)
    manager_with(sk, ten_rows.head(2)).export_to_xl(path)
    assert len(sheet_rows(openpyxl.load_workbook(path)["Data"])) == 3
    assert os.listdir(tmp_path) == ["twice.xlsx"]


def test_missing_workbook_writer(sk, ten_rows, tmp_path, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "openpyxl", None)
    r = manager_with(sk, ten_rows).export_to_xl(str(tmp_path / "x.xlsx"))
    assert r.error and "Could not import openpyxl. Please try to manually install it" in r.msg


FORMULA_TEXTS = pd.DataFrame({"=1+1": ["=1+1", "=SUM(A1:A2)", "plain"], "n": [1, 2, 3]})


@pytest.mark.parametrize("prep", [True, False])
def test_text_that_looks_like_a_formula_stays_text(sk, tmp_path, prep):
    path = str(tmp_path / "f.xlsx")
    assert manager_with(sk, FORMULA_TEXTS).export_to_xl(path, for_xl_prep=prep).success
    wb = openpyxl.load_workbook(path)
    for ws in wb.worksheets:
        for row in ws.iter_rows():
            for cell in row:
                if isinstance(cell.value, str):
                    assert cell.data_type == "s", (ws.title, cell.coordinate, cell.value)
    col = 2 if prep else 1
    data = wb["Data"]
    assert [data.cell(row=i, column=col).value for i in range(1, 5)] == ["=1+1", "=1+1", "=SUM(A1:A2)", "plain"]
    if prep:
        assert sheet_rows(wb["__Data_Types"])[1] == ["=1+1", "String"]


def bytes_and_texts():
    """Every kind of column that holds bytes or texts, each cell made to look like a formula."""
    import pyarrow as pa

    cells = [b"=1+1", b'=HYPERLINK("http://evil.test","x")', b"@x"]
    texts = ["=1+1", "@x", "+1"]
    columns = {
        "object bytes": pd.Series(cells, dtype=object),
        "binary[pyarrow]": pd.Series(cells, dtype=pd.ArrowDtype(pa.binary())),
        "large_binary[pyarrow]": pd.Series(cells, dtype=pd.ArrowDtype(pa.large_binary())),
        "numpy S": np.array(cells, dtype="S"),
        "category of bytes": pd.Categorical(cells),
        "mixed": pd.Series([b"=2+2", "=3+3", np.bytes_(b"=4+4")], dtype=object),
        "numpy U": np.array(texts),
        "string[pyarrow]": pd.array(texts, dtype="string[pyarrow]"),
        "large_string[pyarrow]": pd.Series(texts, dtype=pd.ArrowDtype(pa.large_string())),
        b"=5+5": pd.Series(cells, dtype=object),
    }
    if hasattr(pa, "string_view"):
        try:
            columns["string_view[pyarrow]"] = pd.Series(texts, dtype=pd.ArrowDtype(pa.string_view()))
        except (TypeError, NotImplementedError, pa.ArrowException):
            pass  # this pandas does not hold it
    return pd.DataFrame(columns)


def formula_cells(wb):
    return [(ws.title, c.coordinate, c.value) for ws in wb.worksheets for row in ws.iter_rows() for c in row
            if c.data_type == "f"]


@pytest.mark.parametrize("prep", [True, False])
def test_bytes_are_written_as_pandas_writes_them_never_as_formulas(sk, tmp_path, prep):
    df = bytes_and_texts()
    df.to_excel(tmp_path / "pandas.xlsx", index=False)
    by_pandas = sheet_rows(openpyxl.load_workbook(tmp_path / "pandas.xlsx").active)
    assert by_pandas[1][0] == "b'=1+1'"  # the text of the bytes: what pandas writes
    path = tmp_path / "ours.xlsx"
    assert manager_with(sk, df).export_to_xl(str(path), for_xl_prep=prep).success
    wb = openpyxl.load_workbook(path)
    assert formula_cells(wb) == []
    for sheet in ["Data", "__Original_Data"] if prep else ["Data"]:
        assert [row[1 if prep else 0:] for row in sheet_rows(wb[sheet])] == by_pandas, sheet
    if prep:
        assert [row[0] for row in sheet_rows(wb["__Data_Types"])][1:] == by_pandas[0]


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(values=st.lists(st.one_of(st.binary(max_size=6).map(lambda b: b"=" + b),
                                 st.text(alphabet="=+-@1AB()\"'", min_size=1, max_size=6)),
                       min_size=1, max_size=5))
def test_no_value_of_an_object_column_becomes_a_formula(sk, tmp_path, values):
    path = tmp_path / "mixed.xlsx"
    df = pd.DataFrame({"v": pd.Series(values, dtype=object)})
    assert manager_with(sk, df).export_to_xl(str(path)).success
    wb = openpyxl.load_workbook(path)
    assert formula_cells(wb) == []
    expected = [str(v) if isinstance(v, bytes) else v for v in values]
    assert [row[1] for row in sheet_rows(wb["Data"])][1:] == expected


def libreoffice_csv(xlsx, out_dir, profile):
    exe = shutil.which("soffice") or shutil.which("libreoffice")
    if not exe:
        pytest.skip("LibreOffice (libreoffice-calc-nogui) is not installed")
    subprocess.run([exe, f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", "csv",
                    "--outdir", str(out_dir), str(xlsx)], check=True, capture_output=True, timeout=patient(180))
    with open(out_dir / (xlsx.stem + ".csv"), newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def test_libreoffice_reads_the_workbook(sk, ten_rows, tmp_path):
    df = pd.concat([ten_rows.head(3), pd.DataFrame({"num": [99], "txt": ["=1+1"], "flt": [0.5]})], ignore_index=True)
    xlsx = tmp_path / "lo.xlsx"
    assert manager_with(sk, df).export_to_xl(str(xlsx)).success
    rows = libreoffice_csv(xlsx, tmp_path / "csv", tmp_path / "profile")
    assert rows == [["index", "num", "txt", "flt"], ["0", "0", "t0", "0"], ["1", "1", "t1", "0.25"],
                    ["2", "2", "t2", "0.5"], ["3", "99", "=1+1", "0.5"]]


def test_csv_export(sk, tmp_path, entries, log):
    df = pd.DataFrame({"a": [1, None], "b": ["x,y", 'q"uote'], "ü": ["é", ""]}, index=[5, 6])
    m = manager_with(sk, df)
    path = str(tmp_path / "o.csv")
    r = m.export_to_csv(path)
    assert (r.success, r.msg) == (True, "Completed saving to csv")
    pd.testing.assert_frame_equal(pd.read_csv(path, keep_default_na=False, na_values=[""]),
                                  df.reset_index(drop=True).replace("", np.nan))
    assert open(path, encoding="utf-8").read() == df.to_csv(index=False)
    assert entries(m) == [("SUCCESSFUL", "Saving csv to " + path, "SYS_LOG")]
    assert "Completed saving to csv" in log.lines(10)
    assert not os.path.exists(path + ".tmp")


def test_json_export(sk, tmp_path, entries):
    df = pd.DataFrame({"a": [1.5, None], "d": pd.to_datetime(["2024-01-01", None])}, index=[3, 9])
    m = manager_with(sk, df)
    path = str(tmp_path / "o.json")
    r = m.export_to_json(path)
    assert (r.success, r.msg) == (True, "Completed saving to json")
    assert json.load(open(path)) == {"a": {"3": 1.5, "9": None}, "d": {"3": 1704067200000, "9": None}}
    [(state, text, _)] = entries(m)
    assert state == "SUCCESSFUL" and "json" in text.lower() and path in text


JSON_REPEATS = ("Row labels repeat (such as {}): the JSON export keys each row by its label, so no two rows may "
                "share one. Export to CSV instead (export_to_csv writes no row labels), or give the rows labels of "
                "their own before the pipeline is made: pandas, df.reset_index(drop=True); Dask, whose reset_index "
                "numbers each partition from 0 again, ddf.set_index(ddf.assign(n=1).n.cumsum() - 1, sorted=True)")


def dask_of_two_files(folder):
    import dask.dataframe as dd

    for name, rows in (("p1.csv", "1,2\n3,4\n"), ("p2.csv", "5,6\n")):
        (folder / name).write_text("a,b\n" + rows)
    return dd.read_csv(str(folder / "p*.csv"))


@pytest.mark.parametrize("made, label", [
    (lambda folder: dask_of_two_files(folder), "0"),
    (lambda folder: pd.DataFrame({"a": [1, 2, 3]}, index=["x", "y", "x"]), "'x'"),
], ids=["Dask of two files", "pandas"])
def test_json_export_of_repeated_row_labels_says_why_and_what_to_do(sk, tmp_path, made, label):
    target = tmp_path / "o.json"
    target.write_text("earlier")
    r = manager_with(sk, made(tmp_path)).export_to_json(str(target))
    assert r.error and r.msg.startswith("Could not save to json")
    assert JSON_REPEATS.format(label) in r.msg
    assert target.read_text() == "earlier"


def test_the_advised_labels_export_a_dask_frame_of_several_files(sk, tmp_path):
    ddf = dask_of_two_files(tmp_path)
    ddf = ddf.set_index(ddf.assign(n=1).n.cumsum() - 1, sorted=True)
    target = tmp_path / "o.json"
    assert manager_with(sk, ddf).export_to_json(str(target)).success
    assert json.loads(target.read_text()) == {"a": {"0": 1, "1": 3, "2": 5}, "b": {"0": 2, "1": 4, "2": 6}}


@pytest.mark.parametrize("op, word", [("export_to_csv", "csv"), ("export_to_json", "json")])
def test_text_export_failure(sk, tmp_path, entries, log, op, word):
    m = manager_with(sk, pd.DataFrame({"a": [1]}))
    path = str(tmp_path / "missing_dir" / f"o.{word}")
    r = getattr(m, op)(path)
    assert r.error and r.msg.startswith(f"Could not save to {word}")
    assert len(entries(m)) == 1  # only the starting entry
    errs = [x for x in log.errors() if x.getMessage() == f"Could not save to {word}"]
    assert len(errs) == 1 and errs[0].exc_info


@pytest.mark.parametrize("op, word", [("export_to_csv", "csv"), ("export_to_json", "json")])
def test_failed_text_export_removes_tmp(sk, tmp_path, monkeypatch, op, word):
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    target = tmp_path / f"o.{word}"
    target.write_text("earlier")
    real_replace = os.replace

    def refuse(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", refuse)
    r = getattr(manager_with(sk, pd.DataFrame({"a": [1]})), op)(str(target))
    monkeypatch.setattr(os, "replace", real_replace)
    assert r.error
    assert target.read_text() == "earlier"
    assert sorted(os.listdir(tmp_path)) == [f"o.{word}"]


def test_failed_xl_export_removes_tmp(sk, ten_rows, tmp_path, monkeypatch):
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    monkeypatch.setattr(os, "replace", lambda s, d: (_ for _ in ()).throw(OSError("no room")))
    r = manager_with(sk, ten_rows).export_to_xl(str(tmp_path / "x.xlsx"))
    assert r.error and "no room" in r.msg
    assert os.listdir(tmp_path) == []


WRITERS = {
    "csv": (lambda m, p: m.export_to_csv(p), lambda p: pd.read_csv(p)),
    "json": (lambda m, p: m.export_to_json(p), lambda p: pd.read_json(p)),
    "xlsx": (lambda m, p: m.export_to_xl(p, for_xl_prep=False), lambda p: pd.read_excel(p)),
    "prepared.xlsx": (lambda m, p: m.export_to_xl(p),
                      lambda p: pd.read_excel(p, engine="openpyxl", index_col=0).rename_axis(None)),
    "qvn": (lambda m, p: m.save_sheetbook_to_local_path(p),
            lambda p: pd.read_csv(zipfile.ZipFile(p).open("present_data.csv"))),
}


@pytest.fixture
def umask_027():
    old = os.umask(0o027)
    yield
    os.umask(old)


@pytest.mark.parametrize("kind", WRITERS)
def test_writes_go_through_a_fresh_copy_only(sk, ten_rows, tmp_path, umask_027, kind):
    """A link or a user's file at a fixed temporary name is neither written
    through nor removed; the result is a new regular file."""
    write, read = WRITERS[kind]
    folder = tmp_path / "out"
    folder.mkdir()
    victim = folder / "victim.txt"
    victim.write_text("victim")
    target = folder / f"out.{kind}"
    os.symlink(victim, f"{target}.tmp")
    for own in (folder / f"out.{kind}.temp", folder / f"a.{kind}.tmp"):
        own.write_text("mine")
    before = sorted(os.listdir(folder))
    assert write(manager_with(sk, ten_rows), str(target)).success
    assert victim.read_text() == "victim" and os.readlink(f"{target}.tmp") == str(victim)
    assert (folder / f"out.{kind}.temp").read_text() == (folder / f"a.{kind}.tmp").read_text() == "mine"
    assert sorted(os.listdir(folder)) == sorted(before + [f"out.{kind}"])
    assert target.is_file() and not target.is_symlink()
    assert stat.S_IMODE(target.stat().st_mode) == 0o640  # as a new file: 0666 less the umask
    pd.testing.assert_frame_equal(read(str(target)), ten_rows)


def test_failed_xl_export_removes_the_writers_own_files(sk, tmp_path, monkeypatch):
    """openpyxl streams sheets into files of its own: gone with the failure."""
    scratch, out = tmp_path / "scratch", tmp_path / "out"
    scratch.mkdir()
    out.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    target = out / "x.xlsx"
    target.write_bytes(b"earlier")
    df = pd.DataFrame({"a": range(3), "when": pd.date_range("2024-01-01", periods=3, tz="UTC")})
    r = manager_with(sk, df).export_to_xl(str(target))
    assert r.error and "timezones" in r.msg
    assert os.listdir(scratch) == []
    assert target.read_bytes() == b"earlier" and os.listdir(out) == ["x.xlsx"]


@pytest.mark.parametrize("rows, cols, prep, method, shown", [
    (1_100_000, 1, True, "ALL", "1100001 rows with the header and 2 columns"),
    (1_100_000, 1, False, "TOP", "1100001 rows with the header and 1 columns"),
    (1_048_576, 1, False, "ALL", "1048577 rows with the header and 1 columns"),  # the header's row too
    (1, 16_384, True, "BOTTOM", "2 rows with the header and 16385 columns"),  # the position column too
    (1, 16_385, False, None, "2 rows with the header and 16385 columns"),
])
def test_too_large_for_a_sheet_is_refused_before_writing(sk, tmp_path, entries, rows, cols, prep, method, shown):
    df = pd.DataFrame(np.zeros((rows, cols), dtype=np.int8))
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    target = tmp_path / "big.xlsx"
    target.write_bytes(b"earlier")
    m = manager_with(sk, df)
    r = m.export_to_xl(str(target), method, 2_000_000, prep)
    assert r.error and r.msg == (f"Excel Export Failed failed (Too large for an Excel sheet: {shown} (a sheet holds "
                                 "at most 1048576 rows and 16384 columns))")
    assert target.read_bytes() == b"earlier" and os.listdir(tmp_path) == ["big.xlsx"]
    if rows > 1_048_576 or cols > 16_384:  # pandas refuses these too, before writing
        with pytest.raises(ValueError, match="This sheet is too large"):
            df.to_excel(tmp_path / "pandas.xlsx", index=False)
        assert os.listdir(tmp_path) == ["big.xlsx"]


def test_a_sheet_at_the_limits_is_written(sk, tmp_path, monkeypatch):
    """The limits count every written row and column: a frame that fills
    them exactly is exported (rows checked against a lowered limit)."""
    wide = tmp_path / "wide.xlsx"
    assert manager_with(sk, pd.DataFrame(np.ones((1, 16_384), dtype=np.int8))).export_to_xl(
        str(wide), for_xl_prep=False).success
    assert openpyxl.load_workbook(wide)["Data"].max_column == 16_384
    monkeypatch.setattr(sk.CoreDef, "MAX_EXCEL_ROWS", 11)
    assert manager_with(sk, pd.DataFrame({"a": range(10)})).export_to_xl(str(tmp_path / "tall.xlsx")).success
    assert manager_with(sk, pd.DataFrame({"a": range(11)})).export_to_xl(str(tmp_path / "over.xlsx")).error


def out_folder(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("old_mode", [0o600, 0o640, 0o604])
@pytest.mark.parametrize("kind", WRITERS)
def test_replacing_keeps_the_files_permission_bits(sk, ten_rows, tmp_path, umask_027, kind, old_mode):
    """A private export stays private when it is written again."""
    write, read = WRITERS[kind]
    target = out_folder(tmp_path) / f"out.{kind}"
    target.write_text("earlier")
    os.chmod(target, old_mode)
    assert write(manager_with(sk, ten_rows), str(target)).success
    assert stat.S_IMODE(target.stat().st_mode) == old_mode
    pd.testing.assert_frame_equal(read(str(target)), ten_rows)


@pytest.mark.parametrize("kind", WRITERS)
def test_a_users_files_survive_whatever_their_names(sk, ten_rows, tmp_path, kind):
    """Names of the pattern of the writers' own temporaries included."""
    write, read = WRITERS[kind]
    folder = out_folder(tmp_path)
    target = folder / f"report.{kind}"
    names = [f".report.{kind}.abcd1234.tmp", f".report.{kind}.zz_9zz_9.tmp", f".report.{kind}.tmp",
             f"report.{kind}.tmp", f"report.{kind}.temp"]
    for name in names:
        (folder / name).write_text(f"mine: {name}")
    m = manager_with(sk, ten_rows)
    for _ in range(2):
        assert write(m, str(target)).success
    for name in names:
        assert (folder / name).read_text() == f"mine: {name}"
    assert sorted(os.listdir(folder)) == sorted(names + [target.name])


@pytest.mark.parametrize("short_by", [0, 13])
@pytest.mark.parametrize("kind", WRITERS)
def test_a_name_at_the_file_systems_limit_is_written(sk, ten_rows, tmp_path, kind, short_by):
    write, read = WRITERS[kind]
    folder = out_folder(tmp_path)
    suffix = f".{kind}"
    name = "r" * (os.pathconf(folder, "PC_NAME_MAX") - short_by - len(suffix)) + suffix
    target = folder / name
    target.write_text("earlier")  # open() takes the name
    r = write(manager_with(sk, ten_rows), str(target))
    assert r.success, r.msg
    pd.testing.assert_frame_equal(read(str(target)), ten_rows)
    assert os.listdir(folder) == [name]


@pytest.mark.parametrize("raw", [b"\xff", b"caf\xe9"])
@pytest.mark.parametrize("kind", WRITERS)
def test_a_path_that_is_not_utf8_is_written(sk, ten_rows, tmp_path, kind, raw):
    """A name the OS takes but UTF-8 cannot spell reaches Python as a lone surrogate."""
    write, read = WRITERS[kind]
    folder = out_folder(tmp_path)
    path = os.fsdecode(os.path.join(os.fsencode(folder), raw + f".{kind}".encode()))
    r = write(manager_with(sk, ten_rows), path)
    assert r.success, r.msg
    assert os.listdir(os.fsencode(folder)) == [raw + f".{kind}".encode()]
    pd.testing.assert_frame_equal(read(path), ten_rows)


TWO_LEVEL = pd.DataFrame([[1, "x", 2.5], [2, "y", 3.5]],
                         columns=pd.MultiIndex.from_tuples([("a", "one"), ("a", "two"), ("b", "one")]))


@pytest.mark.parametrize("prep", [True, False])
def test_two_level_column_labels_are_refused_for_excel_naming_the_cause(sk, tmp_path, entries, prep):
    """The workbook has one header row of names; what is refused says why."""
    folder = out_folder(tmp_path)
    target = folder / "two.xlsx"
    target.write_bytes(b"earlier")
    m = manager_with(sk, TWO_LEVEL)
    r = m.export_to_xl(str(target), for_xl_prep=prep)
    assert r.error
    assert r.msg == ("Excel Export Failed failed (Column labels of 2 levels cannot be exported to Excel: "
                     "the sheet has one header row of names; join the levels into one first)")
    assert "ValueError" in r.details
    assert entries(m) == [("ERROR", r.msg + "\nDetails: " + r.details, "SYS_LOG")]
    assert target.read_bytes() == b"earlier" and os.listdir(folder) == ["two.xlsx"]


@pytest.mark.parametrize("kind", WRITERS)
def test_the_new_file_is_synced_moved_then_its_folder_synced(sk, ten_rows, tmp_path, kind, sync_events):
    """Without the folder's sync a power loss can undo the move of a save reported done."""
    write, read = WRITERS[kind]
    folder = out_folder(tmp_path)
    target = folder / f"out.{kind}"
    m = manager_with(sk, ten_rows)
    del sync_events[:]
    assert write(m, str(target)).success
    new = target.stat().st_ino
    assert sync_events == [("fsync-file", new), ("replace", new), ("fsync-folder", folder.stat().st_ino)]


@pytest.mark.parametrize("prep", [True, False])
def test_infinities_are_written_as_pandas_writes_them(sk, tmp_path, prep):
    """pandas' to_excel writes the texts "inf" and "-inf"; openpyxl alone an empty number cell."""
    df = pd.DataFrame({"f": [np.inf, -np.inf, 1.5], "f32": np.array([-np.inf, 2, np.inf], dtype="float32"),
                       "nullable": pd.array([np.inf, 2.5, -np.inf], dtype="Float64"),
                       "o": pd.Series([np.float32(-np.inf), "x", float("inf")], dtype=object)})
    df.to_excel(tmp_path / "pandas.xlsx", index=False)
    by_pandas = [[(c.value, c.data_type) for c in row]
                 for row in openpyxl.load_workbook(tmp_path / "pandas.xlsx").active.iter_rows()]
    assert by_pandas[1][:2] == [("inf", "s"), ("-inf", "s")]
    path = tmp_path / "ours.xlsx"
    assert manager_with(sk, df).export_to_xl(str(path), for_xl_prep=prep).success
    wb = openpyxl.load_workbook(path)
    for sheet in ["Data", "__Original_Data"] if prep else ["Data"]:
        ours = [[(c.value, c.data_type) for c in row][1 if prep else 0:] for row in wb[sheet].iter_rows()]
        assert ours == by_pandas, sheet


# What os.fsdecode makes of bytes that are not UTF-8: a lone surrogate,
# which UTF-8 (and so every file written here) cannot hold.
NOT_UTF8 = os.fsdecode(b"caf\xe9")

UNWRITABLE = {
    "text": (pd.DataFrame({"n": [1, 2, 3], "who": ["ann", "bob", NOT_UTF8]}, index=[10, 11, 12]),
             "position 3: surrogates not allowed (column 'who', row label 12)"),
    "wide text": (pd.DataFrame({"who": ["\u65e5\u672c", "\u65e5" + NOT_UTF8]}),
                  "position 4: surrogates not allowed (column 'who', row label 1)"),
    "astral text": (pd.DataFrame({"who": ["\U0001F600", "\U0001F600" + NOT_UTF8]}),
                    "position 4: surrogates not allowed (column 'who', row label 1)"),
    "column name": (pd.DataFrame({"n": [1], NOT_UTF8: [2]}),
                    "position 3: surrogates not allowed (column name 'caf\\udce9')"),
    "string dtype": (pd.DataFrame({"s": pd.array(["x", None, NOT_UTF8], dtype="string")}),
                     "position 3: surrogates not allowed (column 's', row label 2)"),
    "category": (pd.DataFrame({"c": pd.Categorical(["x", NOT_UTF8, "x"])}),
                 "position 3: surrogates not allowed (column 'c', row label 1)"),
}


def assert_refused_keeping_the_old_file(r, folder, target, shown):
    assert r.error
    assert shown in r.msg, r.msg
    assert target.read_bytes() == b"earlier" and os.listdir(folder) == [target.name]


@pytest.mark.parametrize("case", UNWRITABLE)
@pytest.mark.parametrize("kind", WRITERS)
def test_text_utf8_cannot_hold_is_refused_naming_its_column(sk, tmp_path, kind, case):
    """Nothing is written: the old file stays byte for byte, and no workbook
    that no reader opens is reported as written."""
    df, where = UNWRITABLE[case]
    write, _ = WRITERS[kind]
    folder = out_folder(tmp_path)
    target = folder / f"out.{kind}"
    target.write_bytes(b"earlier")
    r = write(manager_with(sk, df), str(target))
    assert_refused_keeping_the_old_file(r, folder, target, "can't encode character '\\udce9' in " + where)


WRITABLE = pd.DataFrame({"t": ["caf\u00e9", "\u65e5\u672c", "\U0001F600 \u00e9\u65e5", "\ud7ff\ue000"],
                         "\u00fcber \U0001F600": [1, 2, 3, 4],
                         "c": pd.Categorical(["a", "b", "a", "b"], categories=["a", "b", NOT_UTF8])})


@pytest.mark.parametrize("kind", WRITERS)
def test_texts_utf8_holds_are_written(sk, tmp_path, kind):
    """Characters next to the surrogates, and a category that no row holds
    (never written), pass."""
    write, read = WRITERS[kind]
    target = tmp_path / f"out.{kind}"
    r = write(manager_with(sk, WRITABLE), str(target))
    assert r.success, r.msg
    back = read(str(target))
    assert list(back.columns) == list(WRITABLE.columns)
    assert list(back["t"]) == list(WRITABLE["t"]) and list(back["c"]) == list(WRITABLE["c"])


@pytest.mark.parametrize("kind", WRITERS)
def test_a_row_label_utf8_cannot_hold_is_refused_by_json_alone(sk, tmp_path, kind):
    """Only JSON writes the row labels (pandas' encoder crashes on such a one)."""
    df = pd.DataFrame({"a": [1, 2]}, index=["x", NOT_UTF8])
    write, read = WRITERS[kind]
    folder = out_folder(tmp_path)
    target = folder / f"out.{kind}"
    target.write_bytes(b"earlier")
    r = write(manager_with(sk, df), str(target))
    if kind != "json":
        assert r.success, r.msg
        assert list(read(str(target))["a"]) == [1, 2]
    else:
        assert_refused_keeping_the_old_file(r, folder, target, "surrogates not allowed (row label 'caf\\udce9')")


@pytest.mark.parametrize("cell, at", [
    ({"k": {NOT_UTF8: 1}}, 3),  # a key pandas' encoder crashes on
    ({"k": ["x", "\U0001F600" + NOT_UTF8]}, 4),
    ([1, (2, NOT_UTF8)], 3),
])
def test_json_refuses_texts_inside_cells(sk, tmp_path, cell, at):
    df = pd.DataFrame({"n": [1, 2], "held": pd.Series([None, cell], dtype=object)})
    folder = out_folder(tmp_path)
    target = folder / "out.json"
    target.write_bytes(b"earlier")
    r = manager_with(sk, df).export_to_json(str(target))
    assert_refused_keeping_the_old_file(
        r, folder, target, f"position {at}: surrogates not allowed (column 'held', row label 1)")


def test_json_looks_into_a_cell_that_holds_itself_once(sk, tmp_path):
    """The walk ends; the encoder then refuses the endless nesting itself."""
    cell = []
    cell.append(cell)
    df = pd.DataFrame({"held": pd.Series([cell], dtype=object)})
    r = manager_with(sk, df).export_to_json(str(tmp_path / "o.json"))
    assert r.error and "can't encode" not in r.msg


def arrow_text_not_utf8(*raw):
    """An Arrow text column whose bytes are not all UTF-8 (Arrow checks them
    only where it makes text itself)."""
    import pyarrow as pa

    offsets = np.cumsum([0] + [len(b) for b in raw]).astype(np.int32)
    arr = pa.Array.from_buffers(pa.string(), len(raw), [None, pa.py_buffer(offsets.tobytes()),
                                                        pa.py_buffer(b"".join(raw))])
    return pd.Series(pd.arrays.ArrowStringArray(pa.chunked_array([arr]).cast(pa.large_string(), safe=False)))


@pytest.mark.parametrize("kind", WRITERS)
def test_arrow_text_that_is_not_utf8_is_refused_naming_its_column(sk, tmp_path, kind):
    df = pd.DataFrame({"n": [1, 2, 3], "a": arrow_text_not_utf8(b"ok", "\u00e9".encode(), b"caf\xe9")})
    write, _ = WRITERS[kind]
    folder = out_folder(tmp_path)
    target = folder / f"out.{kind}"
    target.write_bytes(b"earlier")
    r = write(manager_with(sk, df), str(target))
    assert_refused_keeping_the_old_file(
        r, folder, target, "can't decode byte 0xe9 in position 3: invalid UTF-8 (column 'a', row label 2)")


@pytest.mark.parametrize("raw, ok", [
    (b"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", True),
    (b"\xc0\xaf", False),  # an overlong "/"
    (b"\xed\xa0\x80", False),  # a surrogate
    (b"\xf4\x90\x80\x80", False),  # past U+10FFFF
    (b"abcdefgh\xe6\x97", False),  # cut short
])
def test_arrow_text_is_checked_as_utf8_is_defined(sk, tmp_path, raw, ok):
    df = pd.DataFrame({"a": arrow_text_not_utf8(raw)})
    try:
        raw.decode("utf-8")
        assert ok
    except UnicodeDecodeError:
        assert not ok
    r = manager_with(sk, df).export_to_xl(str(tmp_path / "a.xlsx"))
    assert r.success == ok, r.msg
    if not ok:
        assert "invalid UTF-8 (column 'a', row label 0)" in r.msg


@pytest.mark.parametrize("op", ["export_to_csv", "export_to_json", "export_to_xl", "save_sheetbook_to_local_path"])
def test_dask_frames_are_refused_before_the_target_is_replaced(sk, tmp_path, op):
    """The offending row lies in the last partition, written after the first."""
    import dask.dataframe as dd

    df = pd.DataFrame({"n": range(6), "who": ["a"] * 5 + [NOT_UTF8]})
    folder = out_folder(tmp_path)
    target = folder / "out.file"
    target.write_bytes(b"earlier")
    r = getattr(manager_with(sk, dd.from_pandas(df, npartitions=3)), op)(str(target))
    assert_refused_keeping_the_old_file(r, folder, target, "surrogates not allowed (column 'who', row label 5)")


@pytest.mark.parametrize("kind", ["csv", "json"])
def test_labels_of_several_levels_are_checked_where_written_as_texts(sk, tmp_path, kind):
    """CSV writes each level's texts; JSON writes each label's repr, which escapes them."""
    df = pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", NOT_UTF8)]))
    folder = out_folder(tmp_path)
    target = folder / f"out.{kind}"
    target.write_bytes(b"earlier")
    r = WRITERS[kind][0](manager_with(sk, df), str(target))
    if kind == "json":
        assert r.success, r.msg
        assert json.loads(target.read_text()) == {"('a', 'x')": {"0": 1}, "('a', 'caf\\udce9')": {"0": 2}}
    else:
        assert_refused_keeping_the_old_file(r, folder, target,
                                            "surrogates not allowed (column name ('a', 'caf\\udce9'))")


# Each export's file, read back as a frame.
READ_BACK = {"export_to_csv": ("o.csv", pd.read_csv),
             "export_to_json": ("o.json", lambda p: pd.read_json(p)),
             "export_to_xl": ("o.xlsx", lambda p: pd.read_excel(p).drop(columns="index", errors="ignore"))}


@pytest.mark.parametrize("op", READ_BACK)
def test_exports_under_tilde_go_to_the_home_folder(sk, ten_rows, fresh_home, tmp_path, monkeypatch, op):
    monkeypatch.chdir(tmp_path)
    name, read = READ_BACK[op]
    r = getattr(manager_with(sk, ten_rows), op)("~/" + name)
    assert r.success, r.msg
    pd.testing.assert_frame_equal(read(fresh_home / name), ten_rows, check_dtype=False)
    assert not (tmp_path / "~").exists()


# ------------------------------------------------------------ labels as pandas writes them

def reopened_manager(sk, df, tmp_path):
    """A manager over the worksheet saved with `df` and loaded back, its
    labels kept with their kinds."""
    path = tmp_path / "labels.qvn"
    m = manager_with(sk, df)
    assert m.save_sheetbook(qv.LocalFileConnConf(file_path=str(path), sampling_method="ALL")).success
    back = sk.WorksheetManager()
    assert back.load_sheetbook(qv.LocalFileConnConf(file_path=str(path))).success
    return back


def header_cells(path, sheet):
    ws = openpyxl.load_workbook(path)[sheet]
    return [(c.value, c.number_format if c.is_date else None) for c in next(ws.iter_rows(min_row=1, max_row=1))]


LABELS = [("city", ""), ("a", 1, (2.5, None)), pd.Timestamp("2024-01-02 03:04:05"), pd.Timestamp("2024-01-02"), 7,
          -2.5, True, None, float("nan"), float("inf"), np.int64(4), np.float32(0.5), np.str_("s"), "=1+1", "t"]


def test_kept_labels_export_as_pandas_writes_them(sk, tmp_path):
    df = pd.DataFrame([list(range(len(LABELS)))], columns=pd.Index(LABELS, dtype=object, tupleize_cols=False))
    m = reopened_manager(sk, df, tmp_path)
    assert list(map(type, m.sheetbook.df.columns))[:3] == [tuple, tuple, pd.Timestamp]
    ours, ref = tmp_path / "ours.xlsx", tmp_path / "ref.xlsx"
    r = m.export_to_xl(str(ours), for_xl_prep=False)
    assert r.success, r.msg
    m.sheetbook.df.to_excel(ref, index=False, engine="openpyxl")
    got, want = header_cells(ours, "Data"), header_cells(ref, "Sheet1")
    # The formula-like text stays text here, where pandas would write a formula.
    at = LABELS.index("=1+1")
    assert got[at] == ("=1+1", None)
    del got[at], want[at]
    assert got == want
    assert got[:4] == [("('city', '')", None), ("('a', 1, (2.5, None))", None),
                       (datetime.datetime(2024, 1, 2, 3, 4, 5), "YYYY-MM-DD HH:MM:SS"),
                       (datetime.datetime(2024, 1, 2), "YYYY-MM-DD HH:MM:SS")]


def test_kept_labels_in_the_prepared_workbook(sk, tmp_path):
    labels = [("city", ""), pd.Timestamp("2024-01-02 03:04:05"), 7]
    df = pd.DataFrame([[1, 2, 3]], columns=pd.Index(labels, dtype=object, tupleize_cols=False))
    m = reopened_manager(sk, df, tmp_path)
    path = tmp_path / "prep.xlsx"
    r = m.export_to_xl(str(path))
    assert r.success, r.msg
    wb = openpyxl.load_workbook(path)
    when = datetime.datetime(2024, 1, 2, 3, 4, 5)
    assert sheet_rows(wb["Data"])[0] == ["index", "('city', '')", when, 7]
    assert sheet_rows(wb["__Original_Data"])[0] == ["index", "('city', '')", when, 7]
    assert sheet_rows(wb["__Data_Types"]) == [["index", "Integer"], ["('city', '')", "Integer"], [when, "Integer"],
                                              [7, "Integer"]]


@pytest.mark.parametrize("prep", [False, True])
def test_a_zoned_timestamp_label_is_refused_naming_it(sk, tmp_path, prep):
    label = pd.Timestamp("2024-01-02 03:04", tz="Europe/Paris")
    df = pd.DataFrame([[1, 2]], columns=pd.Index(["a", label], dtype=object))
    m = reopened_manager(sk, df, tmp_path)
    with pytest.raises(ValueError, match="Excel does not support datetimes with timezones"):
        m.sheetbook.df.to_excel(tmp_path / "ref.xlsx", index=False, engine="openpyxl")
    path = tmp_path / "out.xlsx"
    r = m.export_to_xl(str(path), for_xl_prep=prep)
    assert r.error
    assert (f"Column label {label!r} (position 1) is a date-time with a time zone, and Excel does not support "
            "datetimes with timezones") in r.msg, r.msg
    assert not path.exists()


def test_a_numpy_duration_label_exports_as_pandas_writes_it(sk, tmp_path):
    # numpy's durations are numpy integers as well, which Excel cells cannot take as they are.
    df = pd.DataFrame([[1, 2]], columns=pd.Index(["a", np.timedelta64(5, "s")], dtype=object))
    ours, ref = tmp_path / "ours.xlsx", tmp_path / "ref.xlsx"
    r = manager_with(sk, df).export_to_xl(str(ours), for_xl_prep=False)
    assert r.success, r.msg
    df.to_excel(ref, index=False, engine="openpyxl")
    assert header_cells(ours, "Data") == header_cells(ref, "Sheet1") == [("a", None), ("5 seconds", None)]


# ------------------------------------------------------------ texts openpyxl would type

EXCEL_ERROR_TEXTS = ["#N/A", "#REF!", "#DIV/0!", "#NAME?", "#VALUE!", "#NUM!", "#NULL!"]


@pytest.mark.parametrize("prep", [True, False])
def test_texts_that_spell_excel_errors_stay_text(sk, tmp_path, prep):
    """openpyxl writes a text that spells one of Excel's error values as an
    error cell, which readers take for an error (pandas reads it back as
    missing): in text and categorical columns and in labels it stays text."""
    df = pd.DataFrame({"object": EXCEL_ERROR_TEXTS, "#N/A": pd.Categorical(EXCEL_ERROR_TEXTS),
                       "string": pd.array(EXCEL_ERROR_TEXTS, dtype="string")})
    path = tmp_path / "errors.xlsx"
    assert manager_with(sk, df).export_to_xl(str(path), for_xl_prep=prep).success
    wb = openpyxl.load_workbook(path)
    not_text = [(ws.title, c.coordinate, c.value) for ws in wb.worksheets for row in ws.iter_rows() for c in row
                if isinstance(c.value, str) and c.data_type != "s"]
    assert not_text == []
    back = pd.read_excel(path, sheet_name="Data", keep_default_na=False)  # "#N/A" is no missing value here
    assert list(back.columns[1 if prep else 0:]) == list(df.columns)
    for col in df.columns:
        assert back[col].tolist() == EXCEL_ERROR_TEXTS, col


@pytest.mark.parametrize("prep", [True, False])
@pytest.mark.parametrize("values", [
    [bytearray(b"=1+1"), bytearray(b"\xff#N/A")],
    [memoryview(b"=1+1")],
    [[1, "=2"], {"k": "=1+1"}],
    [pd.Period("2024-03", freq="M"), complex(1, -2), np.complex128(3j)],
    [uuid.UUID(int=7), np.datetime64("2024-01-02T03:04")],
], ids=["bytearray", "memoryview", "containers", "period-complex", "uuid-datetime64"])
def test_values_openpyxl_has_no_cell_for_are_written_as_pandas_writes_them(sk, tmp_path, prep, values):
    """Values openpyxl refuses (the mutable bytes, containers, complex
    numbers, periods, ...) failed the whole export, where pandas writes
    their text; none of them becomes a formula."""
    df = pd.DataFrame({"v": pd.Series(values, dtype=object)})
    df.to_excel(tmp_path / "pandas.xlsx", index=False)
    by_pandas = sheet_rows(openpyxl.load_workbook(tmp_path / "pandas.xlsx").active)
    path = tmp_path / "ours.xlsx"
    r = manager_with(sk, df).export_to_xl(str(path), for_xl_prep=prep)
    assert r.success, r.msg
    wb = openpyxl.load_workbook(path)
    assert formula_cells(wb) == []
    assert [row[1 if prep else 0:] for row in sheet_rows(wb["Data"])] == by_pandas
