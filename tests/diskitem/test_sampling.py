"""Bottom and random row sampling of one CSV file, checked against pandas
reading the whole file."""
import os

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


@pytest.mark.parametrize("content, columns", [("a,b", ["a", "ba", "b"]), ("a,b\n", ["a", "b"])])
def test_bottom_single_line(lf, write, content, columns):
    got = lf._load_bottom(write("one.csv", content), "utf-8", 10, 1)
    assert len(got) == 0 and list(got.columns) == columns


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


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs /proc/self/io")
def test_large_file_reads_only_what_the_sample_needs(lf, tmp_path, write):
    small = write("small.csv", rows_text(50))
    lf._load_bottom(small, "utf-8", 5, 50)
    lf._load_random(small, "utf-8", 5, 50)
    path = tmp_path / "large.csv"
    path.write_text(rows_text(1_500_000))
    size, rows = path.stat().st_size, 1_500_000
    assert size > 30_000_000
    for method, samples in ((lf._load_bottom, 1000), (lf._load_random, 5000)):
        before = read_bytes_so_far()
        got = method(str(path), "utf-8", samples, rows)
        spent = read_bytes_so_far() - before
        assert len(got) == samples
        # About 1.05 and 1.3 times the sample's bytes, plus the header.
        assert spent < 2 * samples * size / rows + 65536, spent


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
def test_reading_more_stays_within_what_the_sample_needs(lf, tmp_path, write):
    """Rows far longer than the estimate: the read grows, but by doubling
    from what was read, never to the whole file."""
    small = write("small.csv", rows_text(50))
    lf._load_bottom(small, "utf-8", 5, 50)
    lf._load_random(small, "utf-8", 5, 50)
    path = tmp_path / "large.csv"
    long_rows = "".join(f"{i:07d},{'L' * 1000},1\n" for i in range(2_000))
    path.write_text(rows_text(400_000) + long_rows)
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
    assert spent < 3 * 2_000 * size / 402_000 + 65536 < size / 2, spent


# Without an estimate the statistics are asked first; random sampling then
# falls back to every n-th row, which refuses the path all the same.
@pytest.mark.parametrize("kind", NOT_REGULAR)
@pytest.mark.parametrize("method", ["_load_bottom", "_load_random"])
@pytest.mark.parametrize("estimate", [10, 0])
def test_sampling_never_opens_what_is_not_a_regular_file(tmp_path, outcome, kind, method, estimate):
    path = str(tmp_path / "data.csv")
    NOT_REGULAR[kind](path)
    assert outcome(f"lf.{method}({path!r}, 'utf-8', 5, {estimate})") == ["OSError", REFUSED.format(path=path)]
