"""Encoding detection: chardet over the given windows, and by path."""
import logging

import pandas as pd
import pytest
from chardet.universaldetector import UniversalDetector

import quorvanecore.diskitem as d

from .conftest import CSV_UNREADABLE, NOT_REGULAR, REFUSED

WINDOW = 100 * 1024


def reference(*blocks):
    det = UniversalDetector()
    for block in blocks:
        det.feed(block)
    det.close()
    return det.result


SAMPLES = {
    "utf8": ("Grüße aus Zürich, naïve café – 東京\n" * 300).encode("utf-8"),
    "latin1": ("Grüße aus Zürich, naïve café, garçon\n" * 300).encode("latin-1"),
    "cyrillic": ("Привет, как дела? Хорошо, спасибо.\n" * 300).encode("windows-1251"),
    "utf16": ("name,city\nAnna,Zürich\n" * 300).encode("utf-16"),
    "sjis": ("こんにちは、世界。日本語のテキストです。\n" * 300).encode("shift_jis"),
    "ascii": b"plain,ascii\n1,2\n" * 300,
}


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_matches_chardet_on_both_windows(lf, name):
    data = SAMPLES[name]
    top, bottom = data[:WINDOW], data[-WINDOW:]
    want = reference(top, bottom)
    enc, conf = lf._detect_encoding(top, bottom)
    assert enc == want["encoding"] and conf == pytest.approx(want["confidence"]) and type(conf) is float
    assert lf._detect_encoding(top) == [reference(top)["encoding"], reference(top)["confidence"]]


def test_nothing_recognised_gives_utf8(lf, log):
    assert lf._detect_encoding(b"") == ["utf-8", 0.0]
    assert lf._detect_encoding(b"", b"") == ["utf-8", 0.0]
    assert log.lines() == []


@pytest.fixture
def broken_detector(monkeypatch):
    import chardet.universaldetector as ud

    class Broken:
        def feed(self, block):
            raise RuntimeError("detector down")
    monkeypatch.setattr(ud, "UniversalDetector", Broken)


def test_none_top_gives_utf8(lf):
    assert lf._detect_encoding(None) == ["utf-8", 0.0]
    with pytest.raises(TypeError, match="bytes_top"):
        lf._detect_encoding("text")


def test_failing_detector_logs_and_falls_back(lf, log, broken_detector):
    assert lf._detect_encoding(b"abc", b"def") == ["utf-8", 0.0]
    assert log.lines(logging.INFO) == ["Can't detect encoding"]


def test_failing_log_line_is_discarded(lf, broken_detector):
    class Broken:
        def info(self, msg):
            raise RuntimeError("log down")
    lf.logger = Broken()
    assert lf._detect_encoding(b"abc") == ["utf-8", 0.0]


def test_odd_detector_results_keep_defaults(lf, monkeypatch):
    import chardet.universaldetector as ud

    class Fake:
        result = {"encoding": 5, "confidence": "high"}

        def feed(self, b):
            pass

        def close(self):
            pass
    monkeypatch.setattr(ud, "UniversalDetector", Fake)
    assert lf._detect_encoding(b"x") == ["utf-8", 0.0]
    Fake.result = {"encoding": "EUC-JP", "confidence": 0}
    assert lf._detect_encoding(b"x") == ["EUC-JP", 0.0]


def test_from_path_of_file(lf, write):
    path = write("a.csv", SAMPLES["cyrillic"])
    assert lf._detect_encoding_from_path(path) == lf.get_file_read_stats(path).encoding == "windows-1251"


def test_ascii_becomes_utf8_for_file_and_folder(lf, write, tmp_path):
    # The windows see ASCII only; the middle of the file holds UTF-8.
    body = b"a,b\n" + b"1,2\n" * 60000 + "é,ü\n".encode() * 10 + b"1,2\n" * 60000
    path = write("f/mixed.csv", body)
    assert lf.get_file_read_stats(path).encoding == "ascii"
    assert lf._detect_encoding_from_path(path) == "utf-8"
    assert lf._detect_encoding_from_path(str(tmp_path / "f")) == "utf-8"
    assert lf.load_csv(path)["a"].iloc[60000] == "é"


def test_folder_uses_its_largest_csv(lf, write, tmp_path):
    write("f/a.csv", b"x\n" + b"1" * 8)
    write("f/b.csv", "é\n".encode("latin-1") * 15)
    write("f/sub/c.csv", "ж\n".encode("windows-1251") * 15)
    write("f/zz.txt", "Привет мир\n".encode("utf-16") * 100)
    seen = []
    real = lf._get_file_read_stats
    lf._get_file_read_stats = lambda p: seen.append(p) or real(p)
    lf._detect_encoding_from_path(str(tmp_path / "f"))
    assert seen == [str(tmp_path / "f" / "b.csv")]


def test_from_path_failures(lf, tmp_path, write):
    missing = str(tmp_path / "nope")
    with pytest.raises(FileNotFoundError, match="^File not found " + missing + "$"):
        lf._detect_encoding_from_path(missing)
    (tmp_path / "empty").mkdir()
    with pytest.raises(ValueError):
        lf._detect_encoding_from_path(str(tmp_path / "empty"))
    write("only/notes.txt", "x")
    with pytest.raises(ValueError):
        lf._detect_encoding_from_path(str(tmp_path / "only"))
    with pytest.raises(TypeError, match="file_path"):
        lf._detect_encoding_from_path(1)


@pytest.mark.parametrize("kind", NOT_REGULAR)
def test_encoding_of_a_path_never_opens_what_is_not_a_regular_file(tmp_path, outcome, kind):
    path = str(tmp_path / "data.csv")
    NOT_REGULAR[kind](path)
    want = ["Exception", CSV_UNREADABLE, "OSError", REFUSED]
    assert outcome(f"lf._detect_encoding_from_path({path!r})") == [v.format(path=path) for v in want]


def world_rows(rows):
    """UTF-8 text that the detector alone takes for GB2312."""
    return ("id,city\n" + "".join(f"{i},Zürich 東京 😀\n" for i in range(rows))).encode("utf-8")


def test_strict_utf8_is_preferred_to_the_detectors_guess(lf, write):
    data = world_rows(3)
    assert reference(data, data)["encoding"] != "utf-8"
    assert lf._detect_encoding(data, data) == ["utf-8", 0.99]
    path = write("world.csv", data)
    assert lf._detect_encoding_from_path(path) == "utf-8"
    pd.testing.assert_frame_equal(lf.load_csv(path), pd.read_csv(path))
    pd.testing.assert_frame_equal(lf.load_csv(path, sampling="TOP", samples=2), pd.read_csv(path, nrows=2))


@pytest.mark.parametrize("cut", [1, 2, 3])
def test_blocks_cut_inside_a_character_still_read_as_utf8(lf, cut):
    """The top block may end, and the bottom one begin, inside a character."""
    data = world_rows(400)
    emoji = data.index("😀".encode(), len(data) // 2)
    top, bottom = data[:emoji + cut], data[emoji + cut:]
    assert lf._detect_encoding(top, bottom)[0] == "utf-8"
    assert lf._detect_encoding(top)[0] == "utf-8"


def cut_inside_a_character(body, at):
    return body[at] & 0xC0 == 0x80


def test_large_file_with_cut_blocks_loads_as_pandas_reads_it(lf, write):
    data = world_rows(9000)
    # A longer header moves the top window's cut, a longer last row the
    # bottom one's: both are made to fall inside a character.
    head = next(p for p in range(32) if cut_inside_a_character(b"_" * p + data, WINDOW))
    body = b"_" * head + data
    tail = next(p for p in range(32) if cut_inside_a_character(body + b"_" * p, len(body) + p - WINDOW))
    path = write("big.csv", body + b"_" * tail)
    assert len(body) > 2 * WINDOW
    assert lf.get_file_read_stats(path).encoding == "utf-8"
    pd.testing.assert_frame_equal(lf.load_csv(path), pd.read_csv(path))


@pytest.mark.parametrize("data", [
    pytest.param("Grüße aus Zürich\n".encode("latin-1") * 50, id="latin1"),
    pytest.param(world_rows(30)[:-40] + b"\xff" + world_rows(30)[-40:], id="utf8_with_a_stray_byte"),
    pytest.param(world_rows(30)[:200] + b"\xc0\x80" + world_rows(30)[200:], id="overlong"),
    pytest.param(world_rows(30)[:200] + "\U0001F600".encode("utf-8")[:2] + b"," + world_rows(30)[200:],
                 id="broken_in_the_middle"),
    pytest.param("東京, こんにちは\n".encode("iso-2022-jp") * 40, id="seven_bit_escapes"),
    pytest.param(b"plain,ascii\n1,2\n" * 30, id="ascii"),
])
def test_bytes_that_are_not_strict_utf8_or_are_ascii_keep_the_detectors_answer(lf, data):
    want = reference(data)
    # A detector that recognises nothing leaves the default.
    assert lf._detect_encoding(data) == [want["encoding"] or "utf-8", want["confidence"]]


def test_marked_utf8_keeps_its_mark(lf):
    data = b"\xef\xbb\xbf" + world_rows(3)
    assert lf._detect_encoding(data)[0].lower() == "utf-8-sig"


@pytest.mark.parametrize("data", [
    "😀".encode("utf-8"),
    "a,b\n1,😀\n".encode("utf-8"),
    "𝔘𝔫𝔦,1\n".encode("utf-8") * 10,
], ids=["one_emoji", "emoji_row", "four_byte_letters"])
def test_utf8_the_detector_has_no_answer_for_is_reported_with_a_confidence(lf, write, data):
    assert reference(data)["encoding"] is None
    assert lf._detect_encoding(data) == ["utf-8", 0.99]
    stats = lf.get_file_read_stats(write("a.csv", data))
    assert (stats.encoding, stats.encoding_confidence) == ("utf-8", 0.99)


# Accented letters in Windows-1252, which UTF-8 cannot read: rows near the
# top, the middle and the end, so every sample holds some.
CP1252_ROWS = pd.DataFrame({"name": ["café", "naïve", "été", "plain"] * 30, "n": range(120)})


@pytest.mark.parametrize("sampling", ["all", "top", "bottom", "random", "BOTTOM", "Random"])
def test_text_the_encoding_cannot_read_is_refused_by_every_sampling(lf, tmp_path, sampling):
    # Bottom and random samples decode as a whole or top read does: no
    # U+FFFD under a success.
    path = tmp_path / "w.csv"
    CP1252_ROWS.to_csv(path, index=False, encoding="cp1252")
    with pytest.raises(UnicodeDecodeError) as e:
        lf.load_csv(file_path=str(path), encoding="utf-8", sampling=sampling, samples=10, estimated_row_count=0)
    assert str(e.value).startswith("'utf-8' codec can't decode byte 0x")
    assert str(e.value).endswith("; the file is not utf-8 text: pass encoding=None to detect its encoding, "
                                 "or the encoding it is written in (a DataPipelineInternal's load takes neither: "
                                 "load the file with pipe.sheetkeeper.load(LocalFileConnConf(file_path=...), "
                                 "encoding=None))")


@pytest.mark.parametrize("sampling, rows", [("bottom", CP1252_ROWS.tail(10)), ("top", CP1252_ROWS.head(10))])
def test_text_read_in_its_own_encoding_keeps_every_letter(lf, tmp_path, sampling, rows):
    path = tmp_path / "w.csv"
    CP1252_ROWS.to_csv(path, index=False, encoding="cp1252")
    for encoding in ("cp1252", None):
        got = lf.load_csv(file_path=str(path), encoding=encoding, sampling=sampling, samples=10, estimated_row_count=0)
        pd.testing.assert_frame_equal(got.reset_index(drop=True), rows.reset_index(drop=True))
    drawn = lf.load_csv(file_path=str(path), encoding="cp1252", sampling="random", samples=10, estimated_row_count=0)
    assert len(drawn) == 10 and set(drawn["name"]) <= set(CP1252_ROWS["name"])
