"""Read statistics: the record, the toolkit's set-up and each kind of file."""
import datetime as dt
import io
import json
import logging
import os
import subprocess
import types
import zipfile

import pandas as pd
import pytest

import quorvanecore.diskitem as d
from quorvanecore.diskitem import LocalFile, LocalFileReadStats, SheetbookFile

from .conftest import CSV_UNREADABLE, EMPTY_CSV, NOT_REGULAR, REFUSED, csv_text
from patience import patient

WINDOW = 100 * 1024


def test_record_fields_and_text_form():
    s = LocalFileReadStats(10, None, 0, "utf-8", 0.1)
    assert vars(s) == {"file_size": 10, "estimated_rows": None, "estimated_sec_to_process_1_mb": 0.0,
                       "encoding": "utf-8", "encoding_confidence": 0.1, "preview_text": None, "preview_df": None}
    assert str(s) == ("file_size: 10 estimated_rows: None estimated_sec_to_process_1_mb: 0.0 encoding: utf-8 "
                      "encoding_confidence: 0.1 ")
    s = LocalFileReadStats(file_size=1, estimated_rows=2, estimated_sec_to_process_1_mb=True, encoding=None,
                           encoding_confidence=1, preview_text="x")
    assert type(s.encoding_confidence) is float and s.estimated_sec_to_process_1_mb == 1.0


@pytest.mark.parametrize("kwargs, arg", [
    ({"encoding_confidence": None}, "encoding_confidence"),
    ({"estimated_sec_to_process_1_mb": "1.5"}, "estimated_sec_to_process_1_mb"),
    ({"encoding": b"utf-8"}, "encoding"),
])
def test_record_refuses_wrong_types(kwargs, arg):
    base = dict(file_size=1, estimated_rows=1, estimated_sec_to_process_1_mb=0.0, encoding="utf-8",
                encoding_confidence=0.0)
    with pytest.raises(TypeError, match=arg):
        LocalFileReadStats(**{**base, **kwargs})


@pytest.mark.parametrize("version, param", [
    ("1.2.5", {"error_bad_lines": False, "warn_bad_lines": False}),
    ("1.3.0", {"on_bad_lines": "skip"}),
    ("2.0.3", {"on_bad_lines": "skip"}),
    ("2.2.0rc1", {"on_bad_lines": "skip"}),
    ("1.3.0.dev0+12", {"error_bad_lines": False, "warn_bad_lines": False}),
])
def test_bad_lines_param_by_pandas_version(monkeypatch, version, param):
    monkeypatch.setattr(d, "pd", types.SimpleNamespace(__version__=version))
    assert LocalFile().bad_lines_param == param


def test_logger_and_version_tuple(lf):
    assert lf.logger.logger is d.log_manager_glbl.get_logger().logger
    assert LocalFile._version_tuple("1.3.0") == (1, 3, 0)
    assert LocalFile._version_tuple("2.0.3") > LocalFile._version_tuple("1.3") > (1, 2, 9)
    with pytest.raises(ValueError):
        LocalFile._version_tuple("2.0.0rc1")


@pytest.mark.parametrize("data, binary", [
    (b"", False), (b"letters\ttab\r\nline\n", False), (bytes(range(128, 256)), False),
    (b"\x07\x08\x0c\x1b", False), (b"abc\x00", True), (b"a\x7f", True), (b"\x0b", True), (b"\x1f", True),
])
def test_is_binary_string(lf, data, binary):
    assert lf.is_binary_string(data) is binary


def test_is_binary_string_of_none_warns(lf, log):
    assert lf.is_binary_string(None) is True
    assert log.lines(logging.WARNING) == ["Could not detect if file is binary"]
    with pytest.raises(TypeError, match="input_bytes"):
        lf.is_binary_string("text")


def sheet(path, present):
    SheetbookFile.save_sheetbook_file(path=path, sheetbook_data_json="{}", original_df_str_io=io.StringIO("a\n1\n"),
                                      present_df_str_io=None if present is None else io.StringIO(present))
    return path


@pytest.mark.parametrize("present, rows", [
    ("h\n" + "".join(f"{i}\n" for i in range(99)), 99),
    ("only line", 10),
    ("h\n", 1),
])
def test_sheetbook_stats(lf, tmp_path, present, rows):
    stats = lf.get_file_read_stats(sheet(str(tmp_path / "b.qvn"), present))
    assert stats.file_size == len(present.encode()) and stats.estimated_rows == rows
    assert (stats.encoding, stats.encoding_confidence, stats.preview_text) == ("utf-8", 0.0, "")
    pd.testing.assert_frame_equal(stats.preview_df, pd.read_csv(io.StringIO(present)).head(500))


def test_sheetbook_stats_scale_large_part(lf, tmp_path):
    present = csv_text(20000)
    size = len(present)
    stats = lf.get_file_read_stats(sheet(str(tmp_path / "b.qvn"), present))
    assert stats.file_size == size
    assert stats.estimated_rows == int(size / WINDOW * present.encode()[:WINDOW].count(b"\n")) - 1
    pd.testing.assert_frame_equal(stats.preview_df, pd.read_csv(io.StringIO(present), nrows=500))


def test_sheetbook_stats_without_data(lf, tmp_path):
    stats = lf.get_file_read_stats(sheet(str(tmp_path / "b.qvn"), None))
    assert (stats.file_size, stats.estimated_rows, stats.estimated_sec_to_process_1_mb) == (0, 0, 0.0)
    assert stats.preview_df is None and stats.encoding == "utf-8"


def test_sheetbook_stats_of_empty_part_fail_in_pandas(lf, tmp_path):
    with pytest.raises(pd.errors.EmptyDataError):
        lf.get_file_read_stats(sheet(str(tmp_path / "b.qvn"), ""))


def test_xlsx_stats_against_pandas(lf, tmp_path):
    path = str(tmp_path / "r.xlsx")
    frame = pd.DataFrame({"a": range(7), "b": list("abcdefg")})
    frame.to_excel(path, index=False, engine="openpyxl")
    stats = lf.get_file_read_stats(path)
    assert stats.estimated_rows == 7 and stats.file_size == (tmp_path / "r.xlsx").stat().st_size
    pd.testing.assert_frame_equal(stats.preview_df, pd.read_excel(path))
    assert (stats.encoding, stats.encoding_confidence, stats.preview_text) == ("utf-8", 0.0, "")


def test_unreadable_xlsx_logs_debug(lf, write, log):
    path = write("broken.xlsx", b"not a workbook")
    stats = lf.get_file_read_stats(path)
    assert stats.preview_df is None and stats.estimated_rows is None and stats.file_size == 14
    assert stats.estimated_sec_to_process_1_mb == 0.0
    debug = [r for r in log.records if r.levelno == logging.DEBUG]
    assert [r.getMessage() for r in debug] == ["Could not read df from Excel file " + path]
    assert debug[0].exc_info is not None


@pytest.mark.parametrize("name, expected", [
    ("sales.csv", True), ("book.qvn", True), ("data.parquet", True), ("chunk.part", True), ("report.xlsx", True),
    ("Sales.CSV", False), ("notes.txt", False), ("", False), (None, False),
])
def test_can_app_open(name, expected):
    assert LocalFile.can_app_open(name) is expected


def test_is_zip_file(tmp_path, write, capsys, monkeypatch):
    book = sheet(str(tmp_path / "b.qvn"), "a\n1\n")
    xlsx = str(tmp_path / "r.xlsx")
    pd.DataFrame({"a": [1]}).to_excel(xlsx, index=False)
    assert LocalFile.is_zip_file(book) is True and LocalFile.is_zip_file(xlsx) is True
    assert LocalFile.is_zip_file(write("a.csv", "a\n1\n")) is False
    with pytest.raises(TypeError):
        LocalFile.is_zip_file(file_path=book)  # by position only

    def boom(path):
        raise OSError("no")
    monkeypatch.setattr(zipfile, "is_zipfile", boom)
    assert LocalFile.is_zip_file(book) is False
    assert capsys.readouterr().err == f"Could not detect if {book} is a zip file\n"


def test_is_zip_file_never_opens_what_is_not_a_regular_file(tmp_path):
    import threading
    fifo = str(tmp_path / "pipe.qvn")
    os.mkfifo(fifo)
    answers = []
    # A FIFO nobody writes to would block an open for ever.
    t = threading.Thread(target=lambda: answers.extend(LocalFile.is_zip_file(p) for p in (fifo, str(tmp_path))),
                         daemon=True)
    t.start()
    t.join(patient(10))
    assert answers == [False, False]


@pytest.mark.parametrize("make", [NOT_REGULAR["socket"], NOT_REGULAR["dev_null"], os.mkdir, lambda p: None])
def test_is_zip_file_answers_no_quietly_for_what_holds_no_archive(tmp_path, capsys, make):
    path = str(tmp_path / "book.qvn")
    make(path)
    assert LocalFile.is_zip_file(path) is False
    assert capsys.readouterr().err == ""


def test_any_text_file_preview(lf, write):
    content = json.dumps({"k": list(range(30000))})
    path = write("data.json", content)
    stats = lf.get_file_read_stats(path)
    assert stats.estimated_rows is None and stats.estimated_sec_to_process_1_mb == 0.0
    assert stats.preview_text == content[:WINDOW] and stats.encoding == "ascii"
    assert stats.file_size == len(content) and stats.preview_df is None


def test_any_binary_file(lf, write, log):
    path = write("img.png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR")
    stats = lf.get_file_read_stats(path)
    assert (stats.encoding, stats.encoding_confidence, stats.preview_text) == ("?", 0.0, None)
    assert "File detected as binary, skipping preview: " + path in log.lines(logging.DEBUG)


def test_any_file_cut_character_warns(lf, write, log):
    content = "a" + "é" * 60000  # byte 102,400 falls inside a character
    path = write("notes.txt", content)
    stats = lf.get_file_read_stats(path)
    assert stats.preview_text is None and stats.encoding == "utf-8" and stats.encoding_confidence > 0
    assert log.lines(logging.WARNING) == ["Could not get preview info for: " + path]
    assert any(line.startswith("Detected encoding: utf-8, confidence: ") for line in log.lines(logging.DEBUG))


def test_missing_path_and_no_extension(lf, tmp_path, write):
    missing = str(tmp_path / "nope.csv")
    with pytest.raises(FileNotFoundError, match="^File not found " + missing + "$"):
        lf.get_file_read_stats(missing)
    with pytest.raises(AssertionError, match="Could not read file extension"):
        lf._get_file_read_stats(write("README", "x"))


def test_no_extension_without_assertions_takes_any_file_route(run_py, write):
    path = write("README", "plain words\n")
    out = run_py(f"""
        from quorvanecore.diskitem import LocalFile
        s = LocalFile()._get_file_read_stats({path!r})
        print(s.preview_text == "plain words\\n", s.estimated_rows)
    """, "-O")
    assert out.stdout.split() == ["True", "None"]


def test_directory_totals_from_first_file(lf, write, tmp_path, monkeypatch):
    a = write("f/a.csv", "x\n" + "1\n" * 9)
    write("f/b.csv", b"y\n" * 1500)
    write("f/.hidden.csv", "z\n1\n")
    write("f/noext", "z\n1\n")
    opened = []
    real = lf._get_file_read_stats
    monkeypatch.setattr(lf, "_get_file_read_stats", lambda p: opened.append(p) or real(p))
    stats = lf.get_file_read_stats(str(tmp_path / "f"))
    assert opened == [a]
    first = real(a)
    assert stats.file_size == 20 + 3000
    assert stats.estimated_rows == int(3020 / int(first.file_size / first.estimated_rows))
    assert stats.encoding == first.encoding and stats.preview_df.equals(first.preview_df)


@pytest.mark.parametrize("files", [{}, {".h.csv": "a\n"}, {"noext": "a\n"}])
def test_directory_with_nothing_listed_is_none(lf, write, tmp_path, files):
    (tmp_path / "f").mkdir()
    for name, content in files.items():
        write("f/" + name, content)
    assert lf.get_file_read_stats(str(tmp_path / "f")) is None
    write(".dot/a.csv", "a\n1\n")
    assert lf.get_file_read_stats(str(tmp_path / ".dot")) is None


@pytest.mark.parametrize("first", [("a.txt", "plain text\n"), ("a.csv", "abc")])
def test_directory_without_usable_estimate_gives_none(lf, write, tmp_path, first):
    write("f/" + first[0], first[1])
    write("f/b.csv", "x\n1\n")
    stats = lf.get_file_read_stats(str(tmp_path / "f"))
    assert stats.estimated_rows is None
    assert stats.file_size == len(first[1]) + 4


def test_csv_estimate_small_file_against_wc(lf, write):
    path = write("s.csv", ("x" * 99 + "\n") * 500)
    assert int(subprocess.run(["wc", "-l", path], capture_output=True, text=True).stdout.split()[0]) == 500
    stats = lf.get_file_read_stats(path)
    assert stats.file_size == 50000 and stats.estimated_rows == 499
    assert stats.preview_text is None and len(stats.preview_df) == 499


def test_csv_estimate_two_windows(lf, write):
    head = ("a" * 99 + "\n") * 1000 + "a" * 2400
    tail = ("b" * 84 + "\n") * 1200 + "b" * 400
    middle = "c" * (1024000 - len(head) - len(tail))
    assert len(head) == WINDOW and len(tail) == WINDOW
    path = write("big.part", head + middle + tail)
    assert lf.get_file_read_stats(path).estimated_rows == 10999


@pytest.mark.parametrize("content, rows, preview_rows", [("a,b", 10, 0), ("a,b\n", 1, 0)])
def test_csv_tiny_files(lf, write, content, rows, preview_rows):
    stats = lf.get_file_read_stats(write("t.csv", content))
    assert stats.estimated_rows == rows and list(stats.preview_df.columns) == ["a", "b"]
    assert len(stats.preview_df) == preview_rows


@pytest.mark.parametrize("content", [b"", b"\n\n", b"\r\n  \n"])
def test_csv_empty_file_is_refused_naming_it(lf, write, log, content):
    """An empty file is no corrupted one, and no internal failure is logged."""
    path = write("empty.csv", content)
    with pytest.raises(pd.errors.EmptyDataError) as info:
        lf.get_file_read_stats(path)
    assert str(info.value) == EMPTY_CSV.format(path=path)
    assert log.errors() == []


def test_csv_failure_shows_rounded_confidence(lf, write, monkeypatch):
    monkeypatch.setattr(lf, "_detect_encoding", lambda top, bottom=None: ["no-such-codec", 0.73456])
    with pytest.raises(Exception, match=r"encoding 'no-such-codec' \(detection confidence is 73.46%\)"):
        lf.get_file_read_stats(write("x.csv", "a\n1\n"))


class Clock:
    """datetime stand-in whose now() walks through the given seconds."""

    def __init__(self, seconds):
        self.times = [dt.datetime(2026, 1, 1) + dt.timedelta(seconds=s) for s in seconds]

    def now(self):
        return self.times.pop(0)


def test_csv_seconds_per_mb(lf, write, monkeypatch):
    path = write("big.csv", csv_text(40000))
    monkeypatch.setattr(d, "datetime", Clock([0, 0.002, 0.002, 0.006, 0.006, 0.056]))
    stats = lf.get_file_read_stats(path)
    assert stats.estimated_sec_to_process_1_mb == pytest.approx(0.217088)


def test_csv_python_engine_after_c_fails(lf, write, c_engine_refused):
    stats = lf.get_file_read_stats(write("x.csv", "a,b\n1,2\n"))
    assert c_engine_refused == ["c", "python"] and stats.preview_df.to_dict("list") == {"a": [1], "b": [2]}



# What each kind of file gives, named like data but not a regular file: what a
# file of that kind that cannot be read gives.
UNREADABLE = {
    "data.csv": ["Exception", CSV_UNREADABLE, "OSError", REFUSED],
    "chunk.part": ["Exception", CSV_UNREADABLE, "OSError", REFUSED],
    "book.qvn": ["BadZipFile", REFUSED],
    "archive.zip": ["OSError", REFUSED],
    "data.json": ["OSError", REFUSED],
    # A workbook pandas cannot read: no rows, no preview, the size as stat gives it.
    "report.xlsx": ["record", 0, None, "utf-8", True],
}


@pytest.mark.parametrize("kind", NOT_REGULAR)
@pytest.mark.parametrize("name", UNREADABLE)
def test_read_stats_never_open_what_is_not_a_regular_file(tmp_path, outcome, kind, name):
    path = str(tmp_path / name)
    NOT_REGULAR[kind](path)
    got = outcome(f"record(lf.get_file_read_stats({path!r}))")
    assert got == [v.format(path=path) if isinstance(v, str) else v for v in UNREADABLE[name]]
