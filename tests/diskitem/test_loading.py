"""Loading CSV files and folders with each technique, and other data files."""
import os
import pickle

import pandas as pd
import pytest

import quorvanecore.diskitem as d

from .conftest import CSV_UNREADABLE, EMPTY_CSV, NOT_REGULAR, REFUSED


def frame_text(start, n, cols=("a", "b")):
    return ",".join(cols) + "\n" + "".join(f"{i},{i * 2}\n" for i in range(start, start + n))


@pytest.fixture
def folder(write, tmp_path):
    write("f/1.csv", frame_text(0, 3))
    write("f/2.csv", frame_text(3, 3))
    write("f/3.csv", frame_text(6, 3))
    return str(tmp_path / "f")


@pytest.mark.parametrize("sampling", [None, "", "all", "ALL"])
def test_file_all_matches_pandas(lf, write, sampling):
    path = write("a.csv", frame_text(0, 50))
    pd.testing.assert_frame_equal(lf.load_csv(path, sampling=sampling), pd.read_csv(path))


@pytest.mark.parametrize("sampling", ["top", "Top", "TOP"])
def test_file_top(lf, write, sampling):
    path = write("a.csv", frame_text(0, 50))
    pd.testing.assert_frame_equal(lf.load_csv(path, "utf-8", sampling, 7), pd.read_csv(path).head(7))
    assert len(lf.load_csv(path, "utf-8", sampling)) == 50


def test_file_top_default_is_1000(lf, write):
    path = write("a.csv", frame_text(0, 1500))
    pd.testing.assert_frame_equal(lf.load_csv(path, sampling="top"), pd.read_csv(path).head(1000))


@pytest.mark.parametrize("sampling, method", [("bottom", "_load_bottom"), ("random", "_load_random")])
def test_file_bottom_and_random_defaults(lf, write, monkeypatch, sampling, method):
    path = write("a.csv", frame_text(0, 5))
    calls = []
    monkeypatch.setattr(lf, method, lambda *args: calls.append(args) or "frame")
    assert lf._load_csv(path, "utf-8", sampling, None, None) == "frame"
    assert calls == [(path, "utf-8", 1000, 1000)]


# A folder refuses the technique as one file does (it gave None, which the
# worksheet manager took as its frame).
@pytest.mark.parametrize("sampling", [" top", "sample", "Sample"])
def test_unknown_technique(lf, write, folder, sampling):
    path = write("a.csv", frame_text(0, 5))
    for where in (path, folder):
        with pytest.raises(AttributeError, match=f"^Unknown sampling technique {sampling.lower()}$"):
            lf.load_csv(where, "utf-8", sampling)


def test_python_engine_when_c_fails(lf, write, c_engine_refused):
    path = write("a.csv", frame_text(0, 5))
    pd.testing.assert_frame_equal(lf._load_csv(path, "utf-8", "all", None, None), pd.read_csv(path))
    assert lf._load_csv(path, "utf-8", "top", 2, None).shape == (2, 2)
    assert c_engine_refused == ["c", "python", "c", "python"]


def test_bad_lines_are_skipped(lf, write):
    path = write("a.csv", "a,b\n1,2\n3,4,5\n6,7\n")
    assert lf.load_csv(path, "utf-8").to_dict("list") == {"a": [1, 6], "b": [2, 7]}


def test_part_file_read_alone_but_not_in_folder(lf, write, tmp_path):
    part = write("g/chunk.part", frame_text(0, 4))
    write("g/x.csv", frame_text(10, 2))
    write("g/Y.CSV", frame_text(20, 2))
    assert len(lf.load_csv(part, "utf-8")) == 4
    pd.testing.assert_frame_equal(lf.load_csv(str(tmp_path / "g"), "utf-8"), pd.read_csv(str(tmp_path / "g/x.csv")))


def test_folder_all_in_listing_order(lf, write, folder, tmp_path):
    write("f/sub/4.csv", frame_text(9, 1))
    write("f/.hid/5.csv", frame_text(99, 1))
    write("f/.dot.csv", frame_text(50, 1))
    got = lf.load_csv(folder, "utf-8")
    order = [".dot.csv", "1.csv", "2.csv", "3.csv", "sub/4.csv"]
    want = pd.concat([pd.read_csv(f"{folder}/{name}") for name in order], ignore_index=True)
    pd.testing.assert_frame_equal(got, want)


def test_folder_top_and_bottom(lf, folder, monkeypatch):
    read = []
    real = lf._load_csv
    monkeypatch.setattr(lf, "_load_csv", lambda p, *a: read.append(p[-5:]) or real(p, *a))
    top = lf.load_csv(folder, "utf-8", "top", 3)
    assert read == ["1.csv", "2.csv"] and top["a"].tolist() == [0, 1, 2] and list(top.index) == [0, 1, 2]
    read.clear()
    bottom = lf.load_csv(folder, "utf-8", "bottom", 3)
    assert read == ["3.csv", "2.csv"] and bottom["a"].tolist() == [6, 7, 8] and list(bottom.index) == [3, 4, 5]


def test_folder_random(lf, folder):
    got = lf.load_csv(folder, "utf-8", "random", 4)
    assert len(got) == 4 and list(got.index) == [0, 1, 2, 3] and set(got["a"]) <= set(range(9))
    # Fewer rows than asked: every row; no size: 1000, so here every row too.
    for samples in (50, None):
        pd.testing.assert_frame_equal(lf.load_csv(folder, "utf-8", "random", samples), lf.load_csv(folder, "utf-8"))


def test_folder_random_without_size_takes_1000(lf, write, tmp_path):
    write("big/a.csv", frame_text(0, 800))
    write("big/b.csv", frame_text(800, 700))
    got = lf.load_csv(str(tmp_path / "big"), "utf-8", "random")
    assert len(got) == 1000 and got["a"].is_unique and list(got.index) == list(range(1000))


# As for one file, no size means 1000 (it failed comparing an int with None).
@pytest.mark.parametrize("sampling", ["top", "BOTTOM"])
def test_folder_top_and_bottom_without_size_take_1000(lf, write, tmp_path, sampling):
    write("big/a.csv", frame_text(0, 800))
    write("big/b.csv", frame_text(800, 700))
    got = lf.load_csv(str(tmp_path / "big"), "utf-8", sampling)
    want = range(1000) if sampling == "top" else range(500, 1500)
    assert got["a"].tolist() == list(want) and list(got.index) == list(want)


def test_folder_columns_united(lf, write, tmp_path):
    write("u/a.csv", "a,b\n1,2\n")
    write("u/b.csv", "b,c\n3,4\n")
    got = lf.load_csv(str(tmp_path / "u"), "utf-8")
    assert list(got.columns) == ["a", "b", "c"] and got["b"].tolist() == [2, 3]


@pytest.mark.parametrize("samples", [-1, -3, -10 ** 20])
@pytest.mark.parametrize("sampling", ["all", "top", "bottom", "random"])
@pytest.mark.parametrize("where", ["file", "folder"])
def test_negative_sample_sizes_are_refused_before_reading(lf, write, folder, monkeypatch, where, sampling, samples):
    path = write("a.csv", frame_text(0, 10)) if where == "file" else folder
    monkeypatch.setattr(lf, "_detect_encoding_from_path", lambda p: pytest.fail("read before the check"))
    refused = rf"^Argument 'samples' must be a whole number of rows, 0 or more, or None \(got {samples}\)$"
    with pytest.raises(ValueError, match=refused):
        lf.load_csv(path, sampling=sampling, samples=samples)
    with pytest.raises(ValueError, match=refused):
        lf._load_csv(path if where == "file" else path + "/1.csv", "utf-8", sampling, samples, None)


@pytest.mark.parametrize("where", ["file", "folder"])
def test_random_sample_of_no_rows_is_the_columns(lf, write, folder, where):
    path = write("a.csv", frame_text(0, 10)) if where == "file" else folder
    got = lf.load_csv(path, "utf-8", "random", 0)
    assert list(got.columns) == ["a", "b"] and len(got) == 0
    # As "bottom" gives for no rows.
    assert list(lf.load_csv(write("b.csv", frame_text(0, 10)), "utf-8", "bottom", 0).columns) == ["a", "b"]


def test_declared_checks(lf, write):
    with pytest.raises(TypeError, match="file_path"):
        lf.load_csv(1)
    with pytest.raises(TypeError, match="encoding"):
        lf._load_csv(write("a.csv", "a\n1\n"), 8, "all", 1, 1)
    with pytest.raises(TypeError, match="file_name"):
        lf.load_non_csv(3)


def test_folder_failures(lf, write, tmp_path, folder):
    (tmp_path / "empty").mkdir()
    with pytest.raises(ValueError):
        lf.load_csv(str(tmp_path / "empty"), "utf-8")
    with pytest.raises(FileNotFoundError):
        lf.load_csv(str(tmp_path / "missing.csv"), "utf-8")


# No encoding given: detecting it looked for the largest CSV file, and said
# "max() arg is an empty sequence".
@pytest.mark.parametrize("encoding", ["utf-8", None])
@pytest.mark.parametrize("sampling", ["all", "Random", "TOP", "bottom"])
@pytest.mark.parametrize("files", [[], ["f/part-0.part", "f/notes.txt", "f/A.CSV"], ["f/.hidden/a.csv"]],
                         ids=["empty", "no .csv name", "hidden folder"])
def test_a_folder_without_csv_files_is_refused_in_words(lf, write, tmp_path, sampling, files, encoding):
    (tmp_path / "f").mkdir()
    for name in files:
        write(name, frame_text(0, 3))
    path = str(tmp_path / "f")
    with pytest.raises(ValueError) as e:
        lf.load_csv(path, encoding, sampling, 5)
    assert str(e.value) == (f"No CSV file to load: file_path {path!r} holds no file whose name ends with '.csv' "
                            "(files in sub-folders included; no folder whose name begins with '.' is looked into, "
                            "the one given included); pass a CSV file or a folder of them")


def test_a_missing_folder_is_refused_in_words(lf, tmp_path):
    path = str(tmp_path / "nowhere")
    with pytest.raises(ValueError) as e:
        lf.load_csv(path, "utf-8", "all")
    assert str(e.value) == f"No CSV file to load: file_path {path!r} does not exist"


def test_encoding_detected_when_missing(lf, write):
    text = "город,число\n" + "Москва,1\nСанкт-Петербург,2\n" * 200
    path = write("c.csv", text.encode("windows-1251"))
    got = lf.load_csv(path)
    pd.testing.assert_frame_equal(got, pd.read_csv(path, encoding="windows-1251"))


@pytest.mark.parametrize("encoding", [None, "utf-8"])
@pytest.mark.parametrize("sampling", ["all", "top", "bottom", "random"])
@pytest.mark.parametrize("estimate", [None, 0])
def test_empty_file_is_refused_naming_it(lf, write, log, encoding, sampling, estimate):
    path = write("empty.csv", b"")
    with pytest.raises(pd.errors.EmptyDataError) as info:
        lf.load_csv(path, encoding, sampling, 10, estimate)
    assert str(info.value) == EMPTY_CSV.format(path=path)
    # The cause is pandas' own refusal, when there is one, and said once.
    cause = info.value.__cause__ or info.value.__context__
    assert cause is None or str(cause) == "No columns to parse from file"
    assert log.errors() == []


def test_empty_file_in_a_folder_is_named(lf, write, tmp_path, log):
    write("f/a.csv", frame_text(0, 3))
    empty = write("f/b.csv", b"")
    with pytest.raises(pd.errors.EmptyDataError) as info:
        lf.load_csv(str(tmp_path / "f"))
    assert str(info.value) == EMPTY_CSV.format(path=empty)
    assert log.errors() == []


def test_load_non_csv(lf, tmp_path):
    frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    frame.to_excel(tmp_path / "w.xlsx", index=False)
    frame.to_json(tmp_path / "w.json")
    pd.testing.assert_frame_equal(lf.load_non_csv(str(tmp_path / "w.xlsx")), pd.read_excel(tmp_path / "w.xlsx"))
    pd.testing.assert_frame_equal(lf.load_non_csv(str(tmp_path / "w.json")), pd.read_json(tmp_path / "w.json"))


@pytest.mark.parametrize("name", ["w.xls", "W.XLSX", "w.csv", "w.parquet"])
def test_load_non_csv_refuses_other_names(name):
    with pytest.raises(NotImplementedError, match=f"^File type not supported yet. {name}$"):
        d.LocalFile.load_non_csv(name)


class Payload:
    ran = []

    def __reduce__(self):
        return (Payload.ran.append, ("code ran",))


def test_pickle_is_never_loaded(tmp_path):
    path = tmp_path / "evil.pickle"
    path.write_bytes(pickle.dumps(Payload()))
    with pytest.raises(NotImplementedError, match="Pickle files are not loaded"):
        d.LocalFile.load_non_csv(str(path))
    assert Payload.ran == []


@pytest.mark.parametrize("path, cloud", [
    ("s3://bucket/key", True), ("S3://Bucket", True), ("s3data/local.csv", True), ("/data/s3/x", False),
    ("gs://b", False), ("", False),
])
def test_is_cloud_file(path, cloud):
    assert d.LocalFile.is_cloud_file(path) is cloud


# Loading a path that names no regular file refuses it without waiting on it.
NOT_LOADED = {
    "load_csv": ("lf.load_csv({path!r}, 'utf-8')", ["OSError", REFUSED]),
    "load_csv_top": ("lf.load_csv({path!r}, 'utf-8', 'top', 5)", ["OSError", REFUSED]),
    "load_csv_detecting": ("lf.load_csv({path!r})", ["Exception", CSV_UNREADABLE, "OSError", REFUSED]),
    "_load_csv_all": ("lf._load_csv({path!r}, 'utf-8', 'all', None, None)", ["OSError", REFUSED]),
    "_load_csv_top": ("lf._load_csv({path!r}, 'utf-8', 'top', 5, None)", ["OSError", REFUSED]),
    "xlsx": ("LocalFile.load_non_csv({path!r}[:-4] + '.xlsx')", ["OSError", "Not a regular file: {path_xlsx}"]),
    "json": ("LocalFile.load_non_csv({path!r}[:-4] + '.json')", ["OSError", "Not a regular file: {path_json}"]),
}


@pytest.mark.parametrize("kind", NOT_REGULAR)
@pytest.mark.parametrize("call", NOT_LOADED)
def test_loading_never_opens_what_is_not_a_regular_file(tmp_path, outcome, kind, call):
    paths = {"path": str(tmp_path / "data.csv"), "path_xlsx": str(tmp_path / "data.xlsx"),
             "path_json": str(tmp_path / "data.json")}
    for path in paths.values():
        NOT_REGULAR[kind](path)
    expr, want = NOT_LOADED[call]
    assert outcome(expr.format(**paths)) == [v.format(**paths) for v in want]


LABELS_REFUSED = ("Line {line} of the file has {fields} fields where its header has {header}: pandas would take the "
                  "fields beyond the header's as row labels, which a worksheet does not keep. The file may use "
                  "another separator than the comma, such as ';' or a tab (sep=';' or sep='\\t'), write numbers "
                  "with decimal commas (decimal=','), have a title line above its header (skiprows=1, or the number "
                  "of lines above the header), or end its rows with a separator (index_col=False). To load such a "
                  "file, read it with pandas.read_csv and the arguments that fit it, and pass the frame in: "
                  "load(InMemoryConnConf(df=frame)).\n\nFile path: {path}")

# Files whose first row has more fields than their header: (bytes, encoding
# given, line of that row, its fields, the header's).
SURPLUS_FIELDS = {
    "semicolons_and_decimal_commas": (
        ("Datum;Artikel;Menge;Preis;Summe\n"
         + "".join(f"0{d}.03.2024;Käse;2;3,50;7,00\n" for d in range(1, 10))).encode("utf-8"), "utf-8", 2, 3, 1),
    "title_line": (b"Monthly report, March\r\n\r\nid,name,price,count\r\n" + b"1,a,2.5,3\r\n" * 40, "utf-8", 3, 4, 2),
    "tabs_in_utf16": (("Datum\tArtikel\tPreis\n" + "01.03.2024\tKäse\t3,50\n" * 30).encode("utf-16"), None, 2, 2, 1),
    "separator_at_line_ends": (b"a,b,c\n" + b"1,2,3,\n" * 30, "utf-8", 2, 4, 3),
    "quoted_header_line_break_and_blank_lines": (b'"first\nname",b\n\n  \n"x\ny",2,3\n' * 1 + b"4,5,6\n" * 30,
                                                  "utf-8", 5, 3, 2),
}


@pytest.mark.parametrize("sampling", ["all", "top", "bottom", "random"])
@pytest.mark.parametrize("name", sorted(SURPLUS_FIELDS))
def test_fields_pandas_would_take_as_row_labels_refuse_the_load(lf, write, name, sampling):
    data, encoding, line, fields, header = SURPLUS_FIELDS[name]
    path = write(name + ".csv", data)
    # What pandas' own reading does with such a file.
    whole = pd.read_csv(path, encoding=encoding or lf._detect_encoding_from_path(path))
    assert not isinstance(whole.index, pd.RangeIndex)
    assert (whole.shape[1], whole.shape[1] + whole.index.nlevels) == (header, fields)
    with pytest.raises(pd.errors.ParserError) as info:
        lf.load_csv(path, encoding, sampling, 5)
    assert str(info.value) == LABELS_REFUSED.format(line=line, fields=fields, header=header, path=path)


# The pandas.read_csv arguments that read each cause's file as plain columns.
REMEDIES = {
    "semicolons_and_decimal_commas": {"sep": ";", "decimal": ","},
    "title_line": {"skiprows": 1},
    "tabs_in_utf16": {"sep": "\t", "decimal": ","},
    "separator_at_line_ends": {"index_col": False},
}


@pytest.mark.parametrize("name", sorted(REMEDIES))
def test_the_refusal_names_a_remedy_that_reads_each_cause(lf, write, name):
    data, encoding, *_ = SURPLUS_FIELDS[name]
    path = write(name + ".csv", data)
    with pytest.raises(pd.errors.ParserError) as info:
        lf.load_csv(path, encoding, "all")
    for key, value in REMEDIES[name].items():
        assert f"{key}={value!r}" in str(info.value)
    frame = pd.read_csv(path, encoding=encoding or "utf-16", **REMEDIES[name])
    assert isinstance(frame.index, pd.RangeIndex) and len(frame) >= 9
    assert not frame.isna().any().any() and not any(str(c).startswith("Unnamed") for c in frame.columns)


def test_a_folder_with_such_a_file_is_refused_naming_it(lf, write, tmp_path):
    write("f/1.csv", frame_text(0, 3))
    bad = write("f/2.csv", SURPLUS_FIELDS["title_line"][0])
    for sampling in ["all", "random", "bottom"]:
        with pytest.raises(pd.errors.ParserError, match="^Line 3 of the file has 4 fields where its header has 2:"):
            lf.load_csv(str(tmp_path / "f"), "utf-8", sampling, 2)
    with pytest.raises(pd.errors.ParserError, match=f"File path: {bad}$"):
        lf.load_csv(str(tmp_path / "f"), "utf-8", "all")



def test_a_longer_row_read_first_by_a_sample_is_refused_never_made_row_labels(lf, write):
    """A whole read skips such a row as a bad line; a sample whose rows start
    with it must not shift every row's fields."""
    lines = ["a,b,c"] + [f"{i},{i},{i}" for i in range(100)]
    lines[96] = "95,95,95,x,y"
    path = write("late.csv", "\n".join(lines) + "\n")
    for samples in range(1, 12):
        for estimate in [50, 80, 100, 120, 200]:
            try:
                got = lf.load_csv(path, "utf-8", "bottom", samples, estimate)
            except pd.errors.ParserError as e:
                assert str(e).startswith("Line 97 of the file has 5 fields where its header has 3:")
                continue
            assert isinstance(got.index, pd.RangeIndex), (samples, estimate)
            assert (got["a"] == got["b"]).all() and (got["b"] == got["c"]).all(), (samples, estimate)

@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
@pytest.mark.parametrize("eol", ["\n", "\r\n"])
def test_a_refused_bottom_sample_names_the_row_it_began_with(lf, write, encoding, eol):
    """The file's first long row lies above the sample, which pandas' whole
    read skips as a bad line: the refusal names the row the sample met, on
    the line an editor shows it (a quoted line break counts)."""
    lines = ["a,b,c"] + [f"{i},{i},{i}" for i in range(100)]
    lines[3] = "2,2,2,x"
    lines[10] = '9,"nine\nlines",9'
    lines[96] = "95,95,95,x,y"
    path = write("late.csv", (eol.join(lines) + eol).encode(encoding))
    refused = set()
    for samples in range(1, 12):
        for estimate in [50, 80, 100, 120, 200]:
            try:
                lf.load_csv(path, encoding, "bottom", samples, estimate)
            except pd.errors.ParserError as e:
                refused.add(str(e).split(":")[0])
    assert refused == {"Line 98 of the file has 5 fields where its header has 3"}


# Each reader with a path under "~", and what it gives for the file there.
TILDE_READERS = {
    "load_csv": lambda lf, p: lf.load_csv(p + ".csv"),
    "load_csv_top": lambda lf, p: lf.load_csv(p + ".csv", "utf-8", "top", 2),
    "_load_csv": lambda lf, p: lf._load_csv(p + ".csv", "utf-8", "all", None, None),
    "load_non_csv": lambda lf, p: d.LocalFile.load_non_csv(p + ".json"),
    "get_file_read_stats": lambda lf, p: lf.get_file_read_stats(p + ".csv").preview_df,
    "read_sheetbook_file": lambda lf, p: d.SheetbookFile.read_sheetbook_file(p + ".qvn").present_data_bytes_io.read(),
    "extract_zip": lambda lf, p: d.LocalFile.extract_zip(p + ".qvn", ["original_data.csv"])["present_data.csv"],
    "is_zip_file": lambda lf, p: d.LocalFile.is_zip_file(p + ".qvn"),
}


@pytest.mark.parametrize("reader", sorted(TILDE_READERS))
def test_readers_expand_a_leading_tilde_as_the_writers_do(lf, fresh_home, tmp_path, monkeypatch, reader):
    import io

    monkeypatch.chdir(tmp_path)
    (fresh_home / "in").mkdir()
    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    frame.to_csv("~/in/data.csv", index=False)
    frame.to_json("~/in/data.json")
    d.SheetbookFile.save_sheetbook_file(path="~/in/data.qvn", sheetbook_data_json="{}",
                                        present_df_str_io=io.StringIO(frame.to_csv(index=False)))
    assert sorted(os.listdir(fresh_home / "in")) == ["data.csv", "data.json", "data.qvn"]
    got = TILDE_READERS[reader](lf, "~/in/data")
    want = TILDE_READERS[reader](lf, str(fresh_home / "in" / "data"))
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
    elif isinstance(want, bool):
        assert got is want is True
    else:
        assert got == want == frame.to_csv(index=False).encode()
