"""Loading CSV files and folders with each technique, and other data files."""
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


@pytest.mark.parametrize("sampling", [" top", "sample"])
def test_unknown_technique(lf, write, folder, sampling):
    path = write("a.csv", frame_text(0, 5))
    with pytest.raises(AttributeError, match=f"^Unknown sampling technique {sampling.lower()}$"):
        lf.load_csv(path, "utf-8", sampling)
    assert lf.load_csv(folder, "utf-8", sampling, 3) is None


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


def test_folder_columns_united(lf, write, tmp_path):
    write("u/a.csv", "a,b\n1,2\n")
    write("u/b.csv", "b,c\n3,4\n")
    got = lf.load_csv(str(tmp_path / "u"), "utf-8")
    assert list(got.columns) == ["a", "b", "c"] and got["b"].tolist() == [2, 3]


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
    with pytest.raises(TypeError):
        lf.load_csv(folder, "utf-8", "top", None)
    with pytest.raises(FileNotFoundError):
        lf.load_csv(str(tmp_path / "missing.csv"), "utf-8")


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
