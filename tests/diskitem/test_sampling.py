"""Bottom and random row sampling of one CSV file, checked against pandas
reading the whole file."""
import os
import random
import zlib

import numpy as np
import pandas as pd
import pytest

import quorvanecore.diskitem as d

from .conftest import NOT_REGULAR, REFUSED


def rows_text(n, word="name"):
    """Rows of one length, so the estimate from the file size is exact."""
    return "id,name,value\n" + "".join(f"{i:07d},{word}{i % 7},{i * 3:08d}\n" for i in range(n))


def full(path, encoding="utf-8"):
    return pd.read_csv(path, encoding=encoding)


def assert_rows_of(sample, whole):
    """Every sampled row is a row of the file, none twice."""
    keys = set(map(tuple, whole.astype(str).values.tolist()))
    got = list(map(tuple, sample.astype(str).values.tolist()))
    assert set(got) <= keys and len(set(got)) == len(got)
    assert list(sample.columns) == list(whole.columns)


def test_bottom_last_rows(lf, write):
    path = write("a.csv", rows_text(1000))
    got = lf._load_bottom(path, "utf-8", 10, 1000)
    pd.testing.assert_frame_equal(got, full(path).tail(10).reset_index(drop=True))


@pytest.mark.parametrize("samples, estimate", [(2000, 1000), (1000, 1000), (5, 10), (10 ** 20, 1000), (2 ** 63, 10)])
def test_bottom_whole_small_file(lf, write, samples, estimate):
    path = write("a.csv", rows_text(10))
    got = lf._load_bottom(path, "utf-8", samples, estimate)
    want = full(path) if samples >= 10 else full(path).tail(samples).reset_index(drop=True)
    pd.testing.assert_frame_equal(got, want)


def test_bottom_asks_statistics_without_estimate(lf, write, monkeypatch):
    path = write("a.csv", rows_text(500))
    asked = []
    real = lf.get_file_read_stats
    monkeypatch.setattr(lf, "get_file_read_stats", lambda p: asked.append(p) or real(p))
    pd.testing.assert_frame_equal(lf._load_bottom(path, "utf-8", 7), full(path).tail(7).reset_index(drop=True))
    assert asked == [path]


@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "utf-16", "utf-32"])
@pytest.mark.parametrize("content", ["a,b", "a,b\n", "\ufeffa,b", "\ufeffa,b\r\n", '"x\ny",b'])
@pytest.mark.parametrize("estimate", [1, 10 ** 6, 0])
@pytest.mark.parametrize("method", ["_load_bottom", "_load_random"])
def test_header_only_file_gives_its_columns(lf, write, method, estimate, content, encoding):
    """Neither glued from two reads of the one line nor holding its mark."""
    path = write("one.csv", content.encode(encoding))
    got = getattr(lf, method)(path, encoding, 10, estimate)
    assert len(got) == 0 and list(got.columns) == list(full(path, encoding).columns)


@pytest.mark.parametrize("method", ["_load_bottom", "_load_random"])
def test_rows_with_extra_fields_are_skipped(lf, write, method):
    path = write("bad.csv", rows_text(40) + "1,2,3,4,5\n" + rows_text(3).split("\n", 1)[1])
    got = getattr(lf, method)(path, "utf-8", 5, 44)
    assert 4 <= len(got) <= 5 and list(got.columns) == ["id", "name", "value"]
    assert not got.isna().any().any()


def test_bottom_zero_samples_gives_columns(lf, write):
    got = lf._load_bottom(write("a.csv", rows_text(50)), "utf-8", 0, 50)
    assert len(got) == 0 and list(got.columns) == ["id", "name", "value"]


ENCODED = [
    ("utf-8", "名前ü"), ("utf-16", "名前ü"), ("utf-16-le", "Zürich"), ("utf-16-be", "Zürich"),
    ("utf-32", "日本"), ("utf-8-sig", "é"), ("shift_jis", "東京"), ("cp1252", "ça"),
]


@pytest.mark.parametrize("encoding, word", ENCODED)
def test_bottom_whole_rows_in_any_encoding(lf, write, encoding, word):
    path = write("enc.csv", rows_text(3000, word).encode(encoding))
    got = lf._load_bottom(path, encoding, 25, 3000)
    pd.testing.assert_frame_equal(got, full(path, encoding).tail(25).reset_index(drop=True))


@pytest.mark.parametrize("encoding, word", ENCODED)
def test_random_whole_rows_in_any_encoding(lf, write, encoding, word):
    path = write("enc.csv", rows_text(20000, word).encode(encoding))
    whole = full(path, encoding)
    got = lf._load_random(path, encoding, 500, 20000)
    assert len(got) == 500 and list(got.index) == list(range(500))
    assert_rows_of(got, whole)
    assert got["name"].str.startswith(word).all()


@pytest.mark.parametrize("newline", ["\r\n", "\r"])
def test_other_line_ends(lf, write, newline):
    path = write("nl.csv", rows_text(2000).replace("\n", newline))
    whole = full(path)
    pd.testing.assert_frame_equal(lf._load_bottom(path, "utf-8", 15, 2000), whole.tail(15).reset_index(drop=True))
    assert_rows_of(lf._load_random(path, "utf-8", 300, 2000), whole)


def test_last_line_without_line_end_counts(lf, write):
    path = write("nolf.csv", rows_text(30).rstrip("\n"))
    whole = full(path)
    pd.testing.assert_frame_equal(lf._load_bottom(path, "utf-8", 3, 30), whole.tail(3).reset_index(drop=True))
    pd.testing.assert_frame_equal(lf._load_random(path, "utf-8", 100, 30), whole)


def test_random_all_rows_in_file_order(lf, write):
    path = write("a.csv", rows_text(40))
    pd.testing.assert_frame_equal(lf._load_random(path, "utf-8", 1000, 1000), full(path))
    pd.testing.assert_frame_equal(lf._load_random(path, "utf-8", 1000, 5), full(path))


def test_random_spread_over_the_file(lf, tmp_path):
    path = tmp_path / "million.csv"
    path.write_text("n\n" + "".join(f"{i:07d}\n" for i in range(1_000_000)))
    got = lf._load_random(str(path), "utf-8", 10_000, 1_000_000)
    assert len(got) == 10_000 and list(got.index) == list(range(10_000))
    values = got["n"]
    assert values.is_unique and values.between(0, 999_999).all()
    assert not values.is_monotonic_increasing  # drawn, not in file order
    # 100 stretches spread evenly: every tenth of the file gives rows.
    assert (values // 100_000).nunique() == 10


@pytest.fixture
def parse_down(monkeypatch):
    """The main path of random sampling fails, so its fallback reads."""
    def broken(*a, **k):
        raise RuntimeError("parse down")
    monkeypatch.setattr(d, "StringIO", broken)


def test_random_fallback_every_nth(lf, write, monkeypatch, parse_down):
    path = write("a.csv", rows_text(95))
    got = lf._load_random(path, "utf-8", 10, 95)
    pd.testing.assert_frame_equal(got, full(path).iloc[8::9].reset_index(drop=True))
    assert got["id"].iloc[0] == 8  # the file's 9th data row
    pd.testing.assert_frame_equal(lf._load_random(path, "utf-8", 200, 95), full(path))
    monkeypatch.setattr(d.CoreDef, "DEBUG", True)
    with pytest.raises(RuntimeError, match="parse down"):
        lf._load_random(path, "utf-8", 10, 95)


@pytest.mark.parametrize("estimate", [300, 10 ** 4, 10 ** 9])
def test_random_fallback_steps_by_the_rows_the_file_holds(lf, write, parse_down, estimate):
    """An estimate far above the file's 95 rows would leave every n-th row
    too few, or none: the step is taken from the rows read instead."""
    path = write("a.csv", rows_text(95))
    got = lf._load_random(path, "utf-8", 10, estimate)
    pd.testing.assert_frame_equal(got, full(path).iloc[8::9].reset_index(drop=True))


def test_random_zero_samples_and_none_estimate(lf, write):
    path = write("a.csv", rows_text(20))
    with pytest.raises(ZeroDivisionError):
        lf._load_random(path, "utf-8", 0, 20)
    with pytest.raises(TypeError):
        lf._load_bottom(write("notes.txt", "a\n1\n"), "utf-8", 5, None)


def test_argument_types(lf, write):
    path = write("a.csv", rows_text(3))
    for fn in (lf._load_bottom, lf._load_random):
        with pytest.raises(TypeError, match="file_name"):
            fn(b"a.csv", "utf-8", 1, 1)
        with pytest.raises(TypeError, match="encoding"):
            fn(path, 8, 1, 1)


def read_bytes_so_far():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


# Quoted fields without line breaks are cut where plain ones are.
@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs /proc/self/io")
@pytest.mark.parametrize("quoted", [False, True], ids=["plain", "quoted"])
def test_large_file_reads_only_what_the_sample_needs(lf, tmp_path, write, quoted):
    small = write("small.csv", rows_text(50))
    lf._load_bottom(small, "utf-8", 5, 50)
    lf._load_random(small, "utf-8", 5, 50)
    path = tmp_path / "large.csv"
    header, text = rows_text(1_500_000).split("\n", 1)
    path.write_text(header + "\n" + (text.replace(",name", ',"n, ').replace(",0", '",0') if quoted else text))
    size, rows = path.stat().st_size, 1_500_000
    assert size > 30_000_000
    for method, samples in ((lf._load_bottom, 1000), (lf._load_random, 5000)):
        before = read_bytes_so_far()
        got = method(str(path), "utf-8", samples, rows)
        spent = read_bytes_so_far() - before
        assert len(got) == samples and list(got.columns) == ["id", "name", "value"]
        assert got["name"].str.startswith("n, " if quoted else "name").all()
        # About 1.05 and 1.3 times the sample's bytes, plus the header. In a
        # file without quotes nothing but the bytes before a random stretch
        # tells that it does not lie inside a quoted field: those are read
        # once more, a block at a time.
        scan = size if method == lf._load_random and not quoted else 0
        assert spent < scan + 2 * samples * size / rows + 65536, spent


# Rows whose lengths are far from the file's average, so the block or the
# stretches read from the estimate hold too few rows.
SKEWED = {
    "longer_notes_last": {"a": range(2100), "note": ["n"] * 1050 + ["a longer note, " * 3] * 1050},
    "few_long_rows_last": {"a": range(2100), "t": ["s"] * 2000 + ["L" * 5000] * 100},
    "few_long_rows_first": {"a": range(2100)[::-1], "t": ["L" * 5000] * 100 + ["s"] * 2000},
}


@pytest.fixture(params=SKEWED)
def skewed(request, tmp_path):
    path = tmp_path / f"{request.param}.csv"
    pd.DataFrame(SKEWED[request.param]).to_csv(path, index=False)
    return str(path)


# 0 asks the read statistics; 10**7 is far more rows than the file holds.
@pytest.mark.parametrize("estimate", [0, 2100, 10 ** 7])
@pytest.mark.parametrize("samples", [1, 50, 500])
def test_bottom_gives_the_rows_asked_whatever_their_lengths(lf, skewed, estimate, samples):
    got = lf._load_bottom(skewed, "utf-8", samples, estimate)
    pd.testing.assert_frame_equal(got, full(skewed).tail(samples).reset_index(drop=True))


@pytest.mark.parametrize("estimate", [0, 2100, 10 ** 7])
@pytest.mark.parametrize("samples", [1, 50, 500])
def test_random_gives_the_rows_asked_whatever_their_lengths(lf, skewed, estimate, samples):
    got = lf._load_random(skewed, "utf-8", samples, estimate)
    assert len(got) == samples and list(got.index) == list(range(samples))
    assert_rows_of(got, full(skewed))


@pytest.mark.parametrize("encoding", ["utf-16", "utf-32", "shift_jis"])
@pytest.mark.parametrize("method", ["_load_bottom", "_load_random"])
def test_a_grown_read_keeps_whole_rows_in_any_encoding(lf, write, encoding, method):
    text = rows_text(300, "東京") + "".join(f"{i:07d},{'長' * 400},1\n" for i in range(300, 330))
    path = write("enc.csv", text.encode(encoding))
    whole = full(path, encoding)
    got = getattr(lf, method)(path, encoding, 40, 10 ** 6)
    assert len(got) == 40
    if method == "_load_bottom":
        pd.testing.assert_frame_equal(got, whole.tail(40).reset_index(drop=True))
    assert_rows_of(got, whole)


@pytest.mark.parametrize("rows", [1, 49, 50, 52])
@pytest.mark.parametrize("method", ["_load_bottom", "_load_random"])
def test_an_estimate_far_too_high_still_gives_every_row_or_the_rows_asked(lf, write, method, rows):
    path = write("few.csv", rows_text(rows))
    whole = full(path)
    got = getattr(lf, method)(path, "utf-8", 50, 10 ** 6)
    if rows <= 50 or method == "_load_bottom":
        pd.testing.assert_frame_equal(got, whole.tail(50).reset_index(drop=True))
    else:
        assert len(got) == 50 and list(got.index) == list(range(50))
        assert_rows_of(got, whole)


def test_random_stays_spread_over_the_file_when_rows_are_longer_than_estimated(lf, tmp_path):
    path = tmp_path / "long.csv"
    path.write_text("n,pad\n" + "".join(f"{i:05d},{'x' * 40}\n" for i in range(20_000)))
    got = lf._load_random(str(path), "utf-8", 500, 200_000)  # rows ten times as long as estimated
    values = got["n"]
    assert len(got) == 500 and values.is_unique and values.between(0, 19_999).all()
    assert not values.is_monotonic_increasing  # drawn, not in file order
    assert (values // 2_000).nunique() == 10  # every tenth of the file gives rows


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs /proc/self/io")
@pytest.mark.parametrize("quoted", [False, True], ids=["plain", "quoted"])
def test_reading_more_stays_within_what_the_sample_needs(lf, tmp_path, write, quoted):
    """Rows far longer than the estimate: the read grows, but by doubling
    from what was read, never to the whole file (random reads a file without
    quotes once more, to know where its stretches' rows start)."""
    small = write("small.csv", rows_text(50))
    lf._load_bottom(small, "utf-8", 5, 50)
    lf._load_random(small, "utf-8", 5, 50)
    path = tmp_path / "large.csv"
    long_rows = "".join(f"{i:07d},{'L' * 1000},1\n" for i in range(2_000))
    header, text = (rows_text(400_000) + long_rows).split("\n", 1)
    if quoted:
        text = text.replace(",name", ',"name').replace(",L", ',"L').replace(",0", '",0').replace(",1\n", '",1\n')
    path.write_text(header + "\n" + text)
    size, long_bytes = path.stat().st_size, len(long_rows)
    before = read_bytes_so_far()
    got = lf._load_bottom(str(path), "utf-8", 2_000, 402_000)
    spent = read_bytes_so_far() - before
    assert (got["name"].str.len() == 1000).all() and len(got) == 2_000
    assert spent < 2 * long_bytes + 2 * 65536 < size / 2, spent
    before = read_bytes_so_far()
    got = lf._load_random(str(path), "utf-8", 2_000, 4_020_000)  # ten times too many rows
    spent = read_bytes_so_far() - before
    assert len(got) == 2_000 and got["id"].is_unique
    # A quoted file is read near its stretches only.
    if quoted:
        assert spent < 3 * 2_000 * size / 402_000 + 65536 < size / 2, spent
        return
    # A file without quotes is scanned once, and the first rows are read once
    # more to check their field counts. Its stretches are read on top, and
    # how much depends on how many of them land among the long rows: up to
    # 0.7 MB over 300 draws here, so the bound is a tenth of the file.
    assert spent < size + 65536 + size / 10 < 2 * size, spent


# Without an estimate the statistics are asked first; random sampling then
# falls back to every n-th row, which refuses the path all the same.
@pytest.mark.parametrize("kind", NOT_REGULAR)
@pytest.mark.parametrize("method", ["_load_bottom", "_load_random"])
@pytest.mark.parametrize("estimate", [10, 0])
def test_sampling_never_opens_what_is_not_a_regular_file(tmp_path, outcome, kind, method, estimate):
    path = str(tmp_path / "data.csv")
    NOT_REGULAR[kind](path)
    assert outcome(f"lf.{method}({path!r}, 'utf-8', 5, {estimate})") == ["OSError", REFUSED.format(path=path)]


# Generated files against pandas reading the whole file: each encoding the
# samples are documented for (the byte-order mark written as writers do),
# with or without a final line end, with or without quoted fields that hold
# line breaks, separators and doubled quotes.
MARKED = {
    "utf-8": ("utf-8", b""), "utf-8-sig": ("utf-8-sig", b""),
    "utf-16-le": ("utf-16", b"\xff\xfe"), "utf-16-be": ("utf-16", b"\xfe\xff"),
    "utf-32-le": ("utf-32", b"\xff\xfe\x00\x00"), "utf-32-be": ("utf-32", b"\x00\x00\xfe\xff"),
}


def generated_rows(seed, rows, quoted_breaks, newline):
    rng = random.Random(seed)
    lines = ["id,text,value"]
    for i in range(rows):
        word = "".join(rng.choice("aü名x €") for _ in range(rng.choice([1, 3, 8, 40])))
        pick = rng.random()
        if quoted_breaks and pick < 0.4:
            inner = rng.choice(["\n", "\n\n", '""', ","])
            text = f'"{word}{inner}b{word[:3]}"'
        elif pick < 0.6:
            text = f'"{word}, q"'
        else:
            text = "t" + word.replace(" ", "_")
        lines.append(f"{i},{text},{i * 0.5 + 0.25}")
    return newline.join(lines)


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    made = {}

    def make(marked, final, quoted_breaks, newline, rows):
        key = (marked, final, quoted_breaks, newline, rows)
        if key not in made:
            text = generated_rows(zlib.crc32(repr(key).encode()), rows, quoted_breaks, newline) + (newline if final else "")
            path = tmp_path_factory.mktemp("gen") / "data.csv"
            path.write_bytes(MARKED[marked][1] + text.encode(marked))
            made[key] = str(path)
        return made[key]
    return make


@pytest.mark.parametrize("samples", [1, 2, 5, 40, 45])
@pytest.mark.parametrize("rows", [1, 6, 40])
@pytest.mark.parametrize("newline", ["\n", "\r\n"])
@pytest.mark.parametrize("quoted_breaks", [False, True], ids=["plain", "breaks"])
@pytest.mark.parametrize("final", [True, False], ids=["end", "no_end"])
@pytest.mark.parametrize("marked", MARKED)
def test_samples_match_pandas_reading_the_whole_file(lf, generated, marked, final, quoted_breaks, newline, rows,
                                                     samples):
    path = generated(marked, final, quoted_breaks, newline, rows)
    encoding = MARKED[marked][0]
    whole = full(path, encoding)
    assert len(whole) == rows
    # 0 asks the read statistics; 10**6 is far more rows than the file holds.
    for estimate in (0, rows, 10 ** 6):
        got = lf._load_bottom(path, encoding, samples, estimate)
        pd.testing.assert_frame_equal(got, whole.tail(samples).reset_index(drop=True))
        got = lf._load_random(path, encoding, samples, estimate)
        assert len(got) == min(samples, rows) and list(got.index) == list(range(len(got)))
        assert_rows_of(got, whole)


# Files whose rows are mostly quoted text over many lines, rows whose
# unquoted fields hold quotes, and empty quoted fields.
QUOTED = {
    "paragraphs": lambda rng, i: f'{i},"' + "\n".join(f"para {j}" for j in range(rng.randint(0, 120))) + '",z',
    "every_field_breaks": lambda rng, i: f'{i},"line {i}\nmore {"x" * rng.randint(0, 30)}","{i}"',
    "rare_breaks": lambda rng, i: (f'{i},"{"a" * rng.randint(0, 50)}\n{"b" * rng.randint(0, 5)}",z'
                                   if rng.random() < 0.05 else f'{i},plain{"p" * rng.randint(0, 60)},z'),
    "inches": lambda rng, i: f"{i},5'{i % 12}\",z" if rng.random() < 0.5 else f'{i},"q, {i}",z',
    "empty_quotes": lambda rng, i: f'{i},"",""""',
    # Most of the file is one field: a stretch inside it holds no quote.
    "one_long_field": lambda rng, i: f'{i},"' + "line\n" * 6000 + '",z' if i == 200 else f"{i},plain,z",
}


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
@pytest.mark.parametrize("style", QUOTED)
@pytest.mark.parametrize("samples", [1, 7, 60])
def test_samples_of_quoted_files_are_the_files_rows(lf, tmp_path, encoding, style, samples):
    rng = random.Random(7)
    rows = 400
    path = tmp_path / "q.csv"
    path.write_bytes(("id,text,v\n" + "\n".join(QUOTED[style](rng, i) for i in range(rows)) + "\n").encode(encoding))
    whole = full(path, encoding)
    assert len(whole) == rows
    # 0 asks the statistics, whose estimate counts lines, not rows.
    for estimate in (0, rows, rows * 10, rows // 10):
        got = lf._load_bottom(str(path), encoding, samples, estimate)
        pd.testing.assert_frame_equal(got, whole.tail(samples).reset_index(drop=True))
        got = lf._load_random(str(path), encoding, samples, estimate)
        assert len(got) == samples and list(got.index) == list(range(samples))
        assert_rows_of(got, whole)


@pytest.mark.parametrize("samples", [1, 5, 19, 30, 200])
def test_random_samples_of_any_size_come_from_the_whole_file(lf, tmp_path, samples):
    np.random.seed(3)
    path = tmp_path / "ids.csv"
    path.write_text("n\n" + "".join(f"{i:06d}\n" for i in range(60_000)))
    drawn = pd.concat([lf._load_random(str(path), "utf-8", samples, 60_000)["n"] for _ in range(400 // samples)])
    assert drawn.between(0, 59_999).all()
    # Every tenth of the file gives rows, the last one too.
    assert (drawn // 6_000).nunique() == 10


@pytest.fixture
def wrong_guess(lf, monkeypatch):
    """The detector takes valid UTF-8 text for another encoding, so the
    statistics' preview fails."""
    monkeypatch.setattr(lf, "_detect_encoding", lambda top, bottom=None: ["Johab", 0.99])


def test_a_failing_statistics_preview_leaves_sampling_in_the_given_encoding(lf, write, wrong_guess):
    path = write("ko.csv", "id,name\n" + "".join(f"{i},€ {i}\n" for i in range(2_000)))
    with pytest.raises(Exception, match="Could not read file with detected encoding 'Johab'"):
        lf.get_file_read_stats(path)
    whole = full(path)
    pd.testing.assert_frame_equal(lf._load_bottom(path, "utf-8", 30, 0), whole.tail(30).reset_index(drop=True))
    got = lf._load_random(path, "utf-8", 100, 0)
    assert len(got) == 100 and not got["id"].is_monotonic_increasing
    assert_rows_of(got, whole)


def test_random_fallback_without_a_usable_estimate_draws_the_rows_asked(lf, write, parse_down):
    path = write("a.csv", rows_text(95))
    whole = full(path)
    np.random.seed(5)
    got = lf._load_random(path, "utf-8", 10, 1)  # every row would be read
    assert len(got) == 10 and list(got.index) == list(range(10))
    assert not got["id"].is_monotonic_increasing
    assert_rows_of(got, whole)


@pytest.mark.parametrize("inner", ["\r\n", "\r", "\n", "a\r\rb\r\n\n"])
@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
def test_quoted_line_ends_come_back_as_the_file_has_them(lf, tmp_path, encoding, newline, inner):
    path = tmp_path / "breaks.csv"
    rows = [f'{i},"x{i}{inner}y",{i}' if i % 3 == 0 else f"{i},plain{i},{i}" for i in range(3000)]
    path.write_bytes(newline.join(["id,text,v"] + rows + [""]).encode(encoding))
    whole = full(path, encoding)
    assert whole["text"][0] == f"x0{inner}y"
    for estimate in (0, 3000):
        got = lf._load_bottom(str(path), encoding, 40, estimate)
        pd.testing.assert_frame_equal(got, whole.tail(40).reset_index(drop=True))
        got = lf._load_random(str(path), encoding, 200, estimate)
        assert len(got) == 200 and got["text"].str.contains(inner, regex=False).any()
        assert_rows_of(got, whole)


def one_field_like_rows(rows, newline, inner):
    """Rows id,name,value; the middle one holds a quoted field of 5,000 lines
    that read like rows of the file when taken out of their quotes."""
    def row(i):
        if i != rows // 2:
            return f"{i},name{i},{i}"
        return f'{i},"' + inner.join(f"{k},fake{k},{k}" for k in range(5_000)) + f'",{i}'
    return newline.join(["id,name,value"] + [row(i) for i in range(rows)] + [""])


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "gb18030", "utf-8-sig"])
@pytest.mark.parametrize("newline, inner", [("\n", "\n"), ("\r\n", "\r\n"), ("\n", "\r\n"), ("\r\n", "\n")])
def test_random_never_takes_rows_from_inside_a_long_quoted_field(lf, tmp_path, encoding, newline, inner):
    path = tmp_path / "field.csv"
    path.write_bytes(one_field_like_rows(400, newline, inner).encode(encoding))
    whole = full(path, encoding)
    assert len(whole) == 400
    np.random.seed(11)
    for samples in (1, 7, 50, 200):
        for estimate in (0, 400, 5_400):
            got = lf._load_random(str(path), encoding, samples, estimate)
            assert len(got) == samples and list(got.index) == list(range(samples))
            assert_rows_of(got, whole)


@pytest.mark.parametrize("samples", [5, 50])
def test_random_from_a_file_that_is_mostly_one_quoted_field(lf, tmp_path, samples):
    # Nearly every stretch lies inside the field: the rows come from the few
    # real ones around it.
    path = tmp_path / "field.csv"
    rows = ["id,name,value"] + [f"{i},name{i},{i}" for i in range(60)]
    rows.append('60,"' + "\n".join(f"{k},fake{k},{k}" for k in range(50_000)) + '",60')
    rows += [f"{i},name{i},{i}" for i in range(61, 120)]
    path.write_text("\n".join(rows) + "\n")
    whole = full(path)
    np.random.seed(2)
    for estimate in (0, 120, 50_000):
        got = lf._load_random(str(path), "utf-8", samples, estimate)
        assert len(got) == samples
        assert_rows_of(got, whole)


@pytest.mark.parametrize("encoding, newline", [("utf-8", "\n"), ("utf-16", "\r\n"), ("gb18030", "\r")])
def test_random_follows_quotes_over_megabytes_between_stretches(lf, tmp_path, encoding, newline):
    # Quoted fields of every kind before long fields of row-like lines: the
    # state where a stretch begins comes from reading across many blocks.
    rng = random.Random(5)
    kinds = [lambda i: f'{i},"say ""hi"", {i}",{i}', lambda i: f"{i},5'{i % 12}\",{i}", lambda i: f'{i},"",""""',
             lambda i: f'{i},"a{newline}b, {i}",{i}', lambda i: f"{i},名前{i},{i}"]
    rows = []
    for i in range(6_000):
        if i % 1_500 == 700:
            rows.append(f'{i},"' + newline.join(f"{k},fake{k},{k}" for k in range(40_000)) + f'",{i}')
        else:
            rows.append(rng.choice(kinds)(i))
    path = tmp_path / "mixed.csv"
    path.write_bytes(newline.join(["id,name,value"] + rows + [""]).encode(encoding))
    assert path.stat().st_size > 3 * 2 ** 20
    whole = full(path, encoding)
    assert len(whole) == 6_000
    np.random.seed(4)
    for samples, estimate in ((30, 0), (300, 6_000), (1_000, 80_000)):
        got = lf._load_random(str(path), encoding, samples, estimate)
        assert len(got) == samples
        assert_rows_of(got, whole)
