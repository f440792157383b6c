"""Column labels of a saved worksheet: each save reopens, in a new process,
with its frames' own labels, kinds included, or is refused naming the label
with the old file kept byte for byte."""

import base64
import datetime
import enum
import json
import math
import pathlib
import pickle
import zipfile
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from sheetkeeper_help import qv

DATA_DIR = pathlib.Path(__file__).parent / "data"

REOPEN = """
import base64, pickle
from quorvanecore.sheetkeeper import WorksheetManager
from quorvanecore.wirebase import LocalFileConnConf
m = WorksheetManager()
r = m.load_sheetbook(LocalFileConnConf(file_path={path!r}))
assert r.success, r.msg
print(base64.b64encode(pickle.dumps((m.sheetbook.df, m.sheetbook.original_df))).decode())
"""


def reopened(run_py, path):
    """The present and original frames of the worksheet file, as a new
    process reads them back."""
    out = run_py(REOPEN.format(path=str(path))).stdout
    return pickle.loads(base64.b64decode(out.strip().splitlines()[-1]))


READ_WITH_LOG = """
import base64, logging, pickle, resource
from quorvanecore.sheetkeeper import WorksheetManager
from quorvanecore.wirebase import LocalFileConnConf
lines = []
handler = logging.Handler()
handler.emit = lambda record: lines.append(record.getMessage())
logging.getLogger("quorvane").addHandler(handler)
m = WorksheetManager()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
r = m.load_sheetbook(LocalFileConnConf(file_path={path!r}))
grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
columns = m.sheetbook.df.columns if r.success else None
print(base64.b64encode(pickle.dumps((r.success, columns, lines, grown_kb))).decode())
"""

HEADER_STANDS = ("The column labels of present_data.csv in the worksheet file's metadata (csv_column_labels) could "
                 "not be read; its header's names stand")


def damaged_read(run_py, path):
    """(success, the present frame's labels, the log's lines, kB the peak
    memory grew by) of a new process reading a damaged file, under a
    time-out."""
    out = run_py(READ_WITH_LOG.format(path=str(path)), timeout=60).stdout
    return pickle.loads(base64.b64decode(out.strip().splitlines()[-1]))


def meta(path):
    with zipfile.ZipFile(path) as zf:
        return json.loads(base64.b64decode(base64.b64decode(zf.read("meta_data"))))


def rewrite_meta(path, doc):
    with zipfile.ZipFile(path) as zf:
        members = {n: zf.read(n) for n in zf.namelist()}
    members["meta_data"] = base64.b64encode(base64.b64encode(json.dumps(doc).encode()))
    with zipfile.ZipFile(path, "w") as zf:
        for n, data in members.items():
            zf.writestr(n, data)


def save(sk, frame, path, original=None):
    m = sk.WorksheetManager()
    m.load_df(df=frame)
    if original is not None:
        m.sheetbook.original_df, m.sheetbook.keep_original_df = original, True
    return m.save_sheetbook(qv.LocalFileConnConf(file_path=str(path), sampling_method="ALL", sample_size=None))


# The reference: the same label is of the same type and value; a float keeps
# its sign (every NaN is NaN), a Timestamp its unit and zone.
def same_label(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, tuple):
        return len(a) == len(b) and all(map(same_label, a, b))
    if isinstance(a, (float, np.floating)):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, pd.Timestamp):
        return (a == b and a.unit == b.unit and type(a.tz) is type(b.tz) and repr(a.tz) == repr(b.tz)
                and a.utcoffset() == b.utcoffset() and a.tzname() == b.tzname())
    return a == b


def assert_same_labels(back, want):
    assert type(back) is type(want), (type(back), type(want))
    assert back.dtype == want.dtype and str(back.dtype) == str(want.dtype)
    assert len(back) == len(want)
    for i, (x, y) in enumerate(zip(back, want)):
        assert same_label(x, y), (i, x, y)
    if isinstance(want, pd.DatetimeIndex):
        assert back.freq == want.freq
    if isinstance(want, pd.CategoricalIndex):
        assert_same_labels(back.categories, want.categories)
        assert back.ordered == want.ordered


def assert_same_frame(back, frame):
    assert_same_labels(back.columns, frame.columns)
    pd.testing.assert_frame_equal(back, frame, check_exact=True)


def frame_labelled(labels):
    """Two rows, a column of ints, texts or floats in turn, labelled `labels`."""
    n = len(labels)
    kinds = [[1, 2], ["x", "y"], [0.5, None]]
    return pd.DataFrame({i: kinds[i % 3] for i in range(n)}).set_axis(labels, axis=1)


def objects(*labels):
    return pd.Index(list(labels), dtype=object, tupleize_cols=False)


def zones():
    import dateutil.tz
    import pytz
    import zoneinfo

    return {"pytz": pytz.timezone("Europe/Paris"), "pytz_fixed": pytz.FixedOffset(-90), "utc": datetime.timezone.utc,
            "zoneinfo": zoneinfo.ZoneInfo("America/New_York"), "dateutil": dateutil.tz.gettz("Europe/Berlin"),
            "tzutc": dateutil.tz.tzutc(), "tzlocal": dateutil.tz.tzlocal(),
            "tzoffset": dateutil.tz.tzoffset("BRST", -10800),
            "timezone": datetime.timezone(datetime.timedelta(hours=5, minutes=30), "IST")}


def kept_labels():
    zone = zones()
    when = pd.to_datetime(["2024-03-31 00:30", "2024-10-27 12:00:00.000000001"], format="ISO8601")
    return {
        "headerless_csv": objects(0, "z", 2),
        "ints": pd.Index([3, 1, 2]),
        "range": pd.RangeIndex(3),
        "range_stepped": pd.RangeIndex(5, 20, 5),
        "int8": pd.Index([1, -2], dtype="int8"),
        "uint64": pd.Index([2 ** 64 - 1, 0], dtype="uint64"),
        "masked_ints": pd.Index([1, 2], dtype="Int64"),
        "big_ints": objects(2 ** 100, -(2 ** 70), "x"),
        "floats": pd.Index([1.5, -0.0, math.inf, -math.inf, 5e-324, 1.7976931348623157e308, 0.1 + 0.2]),
        "float_nan": pd.Index([1.5, math.nan]),
        "float_nan_in_objects": objects(math.nan, "nan", -0.0, 0.0),
        "float32": pd.Index([0.1, 2.5], dtype="float32"),
        "bools": pd.Index([True, False]),
        "bools_ints_floats_texts": objects(True, 1, 1.0, "True", False, 0),
        "timestamps": pd.DatetimeIndex(when),
        "timestamps_of_units": objects(pd.Timestamp("2024-01-01").as_unit("s"),
                                       pd.Timestamp("2024-01-01 00:00:00.123").as_unit("ms"),
                                       pd.Timestamp("3000-06-01 12:00").as_unit("s"),
                                       pd.Timestamp("1677-09-22 00:00:00.000000001")),
        "date_range": pd.date_range("2024-01-01", periods=3, freq="D"),
        "date_range_zoned": pd.date_range("2024-03-30", periods=3, freq="h", tz="Europe/Paris"),
        **{f"zoned_{k}": pd.DatetimeIndex(when.tz_localize(z)) for k, z in zone.items()},
        "zones_in_objects": objects(*(pd.Timestamp("2024-07-01 12:00", tz=z) for z in zone.values()),
                                    pd.Timestamp("2024-07-01 12:00")),
        "tuples": objects(("a", 1), ("b", 2)),
        "tuples_nested": objects(("a", (1, 2.5, (True, None))), ("t", pd.Timestamp("2024-01-01", tz="UTC")), (),
                                 (((((((("deep",),),),),),),),)),
        "none": objects(None, "a"),
        "numpy_scalars": objects(np.int64(1), np.float32(1.5), np.bool_(True), np.str_("s"), np.uint8(3),
                                 np.float64(-0.0), np.int8(-1)),
        "category": pd.CategoricalIndex(["b", "a"], categories=["a", "b", "c"], ordered=True),
        "category_of_ints": pd.CategoricalIndex([2, 1]),
        "string_dtype": pd.Index(["a", "b"], dtype="string"),
        "string_pyarrow": pd.Index(["a", "b"], dtype="string[pyarrow]"),
        "duplicates": objects(1, 1, "a", "a", 1.0, ("t",), ("t",)),
        "mixed": objects(0, "z", 2.5, True, pd.Timestamp("2024-01-01 10:00", tz="Europe/Paris"), ("a", 1), None,
                         -7, "0"),
        "texts_in_objects": objects("a", "b"),
    }


@pytest.mark.parametrize("name", list(kept_labels()))
def test_labels_reopen_as_themselves_in_a_new_process(sk, run_py, tmp_path, name):
    labels = kept_labels()[name]
    frame = frame_labelled(labels)
    # The original frame's labels too, of other kinds.
    original = frame_labelled(objects(*range(len(labels))))
    path = tmp_path / "w.qvn"
    r = save(sk, frame, path, original=original)
    assert (r.success, r.msg) == (True, "Completed saving Worksheet")
    df, orig = reopened(run_py, path)
    assert_same_frame(df, frame)
    assert_same_frame(orig, original)
    # The header still holds the labels' texts, for readers that do not know
    # the labels record.
    with zipfile.ZipFile(path) as zf:
        header = zf.read("present_data.csv").decode().split("\r\n")[0]
    assert header.count(",") >= len(labels) - 1


def test_headerless_csv_labels_reopen_with_int_labels_and_sorts(sk, run_py, tmp_path):
    from quorvanecore.pipecore import DataPipelineInternal

    p = DataPipelineInternal(df=pd.DataFrame({0: ["a", "b"], 1: [1.0, None], 2: [3, 1]}))
    p.rename_column(1, "z")
    path = tmp_path / "lab.qvn"
    p.save_sheetbook(str(path), "ALL", None)
    out = run_py(f"""
        import pandas as pd
        from quorvanecore.pipecore import DataPipelineInternal
        from quorvanecore.sheetkeeper import WorksheetManager
        from quorvanecore.wirebase import LocalFileConnConf
        m = WorksheetManager()
        assert m.load_sheetbook(LocalFileConnConf(file_path={str(path)!r})).success
        labels = list(m.sheetbook.df.columns)
        assert labels == [0, "z", 2] and [type(c) for c in labels] == [int, str, int], labels
        assert [s.get_friendly_name() for s in m.sheetbook.step_list] == ["Rename column 1 to z"]
        q = DataPipelineInternal(df=m.sheetbook.df)
        q.sort_column([2], [False])
        got = q.get_df_copy()
        want = pd.DataFrame({{0: ["a", "b"], "z": [1.0, None], 2: [3, 1]}}).sort_values(2, ascending=False)
        pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))
        print("sorted", list(got[2]))
    """).stdout
    assert "sorted [3, 1]" in out


def test_a_zero_row_frame_keeps_its_labels(sk, run_py, tmp_path):
    frame = frame_labelled(objects(0, 1.5, ("t", 1))).iloc[:0]
    path = tmp_path / "w.qvn"
    assert save(sk, frame, path).success
    assert_same_labels(reopened(run_py, path)[0].columns, frame.columns)


def test_a_limited_load_keeps_the_labels(sk, run_py, tmp_path):
    frame = frame_labelled(pd.Index([10, 20, 30]))
    path = tmp_path / "w.qvn"
    assert save(sk, frame, path).success
    out = run_py(f"""
        from quorvanecore.sheetkeeper import WorksheetManager
        from quorvanecore.wirebase import LocalFileConnConf
        m = WorksheetManager()
        assert m.load_sheetbook(LocalFileConnConf(file_path={str(path)!r}, sample_size=1)).success
        print(repr(m.sheetbook.df.columns), len(m.sheetbook.df))
    """).stdout
    assert out.strip() == "Index([10, 20, 30], dtype='int64') 1"


def test_texts_only_write_no_labels_record(sk, tmp_path):
    """Labels that are texts in an index of objects: the file is as before."""
    path = tmp_path / "w.qvn"
    assert save(sk, frame_labelled(objects("a", "b", "1")), path, original=frame_labelled(objects("x"))).success
    assert "csv_column_labels" not in meta(path)


def test_labels_record_names_each_part_written(sk, tmp_path):
    path = tmp_path / "w.qvn"
    assert save(sk, frame_labelled(objects(0, "z", 2)), path, original=frame_labelled(objects("x", ("t",)))).success
    assert meta(path)["csv_column_labels"] == {
        "original_data.csv": {"dtype": "object", "labels": ["x", ["tuple", ["t"]]]},
        "present_data.csv": {"dtype": "object", "labels": [["int", "0"], "z", ["int", "2"]]}}
    # Without data parts there are no labels to keep.
    m = sk.WorksheetManager()
    m.load_df(df=frame_labelled(objects(0, "z", 2)))
    assert m.save_sheetbook(qv.LocalFileConnConf(file_path=str(path)), include_data=False).success
    assert "csv_column_labels" not in meta(path)


# ------------------------------------------------------------ refused labels

class Colour(enum.IntEnum):
    RED = 1


class Word(str, enum.Enum):
    A = "a"


class OwnZone(datetime.tzinfo):
    """A zone of the user's own: nothing can name it in a file."""

    def utcoffset(self, dt):
        return datetime.timedelta(hours=2)

    def dst(self, dt):
        return datetime.timedelta(0)


def refused_labels():
    deep = "x"
    for _ in range(40):
        deep = (deep,)
    return {
        "decimal": (Decimal("1.5"), "Column label Decimal('1.5') (position 1 of {frame}) cannot be saved in a "
                                    "worksheet file: a label of kind decimal.Decimal would reopen as its text"),
        "fraction": (Fraction(1, 3), "Column label Fraction(1, 3) (position 1 of {frame}) cannot be saved"),
        "date": (datetime.date(2024, 1, 1), "a label of kind datetime.date would reopen as its text"),
        "datetime": (datetime.datetime(2024, 1, 1), "a label of kind datetime.datetime would reopen"),
        "timedelta": (pd.Timedelta("1D"), "Column label Timedelta('1 days 00:00:00') (position 1 of {frame})"),
        "period": (pd.Period("2024-01", freq="M"), "a label of kind pandas._libs.tslibs.period.Period"),
        "bytes": (b"x", "Column label b'x' (position 1 of {frame}) cannot be saved"),
        "complex": (1 + 2j, "a label of kind complex would reopen as its text"),
        "int_enum": (Colour.RED, "Colour would reopen as its text"),
        "str_enum": (Word.A, "Word would reopen as its text"),
        "nat": (pd.NaT, "Column label NaT (position 1 of {frame}) cannot be saved"),
        "longdouble": (np.longdouble(1.5), "a label of kind numpy.longdouble would reopen as its text"),
        "huge_int": (10 ** 5000, "Column label <int that repr() cannot show> (position 1 of {frame}) cannot be "
                                 "saved in a worksheet file: it is an int of more than 4300 digits, more than a new "
                                 "process reads back"),
        "own_zone": (pd.Timestamp("2024-01-01 12:00", tz=OwnZone()), "is one a worksheet file cannot name"),
        "deep_tuple": (deep, "it holds tuples within tuples more than 32 deep"),
        "long_repr": (Decimal("1" * 200),
                      "Column label Decimal('" + "1" * 68 + "... (position 1 of {frame}) cannot be saved"),
        "in_tuple": (("a", Decimal("2")), "Column label ('a', Decimal('2')) (position 1 of {frame}) cannot be saved "
                                          "in a worksheet file: a label of kind decimal.Decimal would reopen"),
    }


@pytest.mark.parametrize("frame_attr", ["df", "original_df"])
@pytest.mark.parametrize("name", list(refused_labels()))
def test_a_label_that_cannot_be_kept_is_refused_naming_it_and_old_file_kept(sk, tmp_path, name, frame_attr):
    label, words = refused_labels()[name]
    words = words.replace("{frame}", {"df": "the present data", "original_df": "the original data"}[frame_attr])
    folder = tmp_path / "out"
    folder.mkdir()
    path = folder / "w.qvn"
    assert save(sk, frame_labelled(objects(0, "z")), path).success
    before = path.read_bytes()
    m = sk.WorksheetManager()
    m.load_df(df=frame_labelled(objects("a", "b")))
    setattr(m.sheetbook, frame_attr, frame_labelled(objects("a", label, "c")))
    r = m.save_sheetbook(qv.LocalFileConnConf(file_path=str(path), sampling_method="ALL"))
    assert r.error and r.msg.startswith("Could not save Worksheet")
    assert "ValueError occurred: " in r.msg and words in r.msg, r.msg
    assert "the file keeps labels of text, int, float, truth value, Timestamp, None and tuples of them, so make " \
           "the labels text on the frame before the pipeline is made (df.columns = [str(c) for c in df.columns])" + {
               "df": "", "original_df": ", or save without data"}[frame_attr] in r.msg
    assert path.read_bytes() == before
    assert [p.name for p in folder.iterdir()] == ["w.qvn"]


def test_an_index_kind_that_cannot_be_kept_is_refused_and_old_file_kept(sk, tmp_path):
    pytest.importorskip("pyarrow")
    path = tmp_path / "w.qvn"
    assert save(sk, frame_labelled(objects(0, "z")), path).success
    before = path.read_bytes()
    m = sk.WorksheetManager()
    m.load_df(df=frame_labelled(objects("a", "b")))
    m.sheetbook.df = frame_labelled(pd.Index([1, 2], dtype="int64[pyarrow]"))
    r = m.save_sheetbook(qv.LocalFileConnConf(file_path=str(path), sampling_method="ALL"))
    assert r.error and ("ValueError occurred: Column labels in an index of kind 'int64[pyarrow]' (the present data) "
                        "cannot be saved in a worksheet file: they would not reopen as that kind; make them an index "
                        "of objects first (df.columns = list(df.columns))") in r.msg
    assert path.read_bytes() == before


# ------------------------------------------------------------ other versions

def test_a_file_written_before_labels_were_kept_reads_as_it_did(run_py):
    """Written by the library before this change (main at e476d48): labels
    [0, "z", 2.5, True, a Timestamp, a tuple] and an original frame labelled
    0, 1, 2. Read as that version reads it: the header's texts."""
    df, orig = reopened(run_py, DATA_DIR / "labels_by_23_5_1.qvn")
    assert_same_frame(df, pd.DataFrame({"0": ["a"], "z": [1.5], "2.5": [3], "True": [True],
                                        "2024-01-01 10:00:00+01:00": [7], "('a', 1)": [8]}).set_axis(
        objects("0", "z", "2.5", "True", "2024-01-01 10:00:00+01:00", "('a', 1)"), axis=1))
    assert_same_frame(orig, pd.DataFrame({"0": ["a", "b"], "1": [1.0, None], "2": [3, 1]}).set_axis(
        objects("0", "1", "2"), axis=1))


def test_without_the_labels_record_a_new_file_reads_as_an_older_reader_reads_it(sk, run_py, tmp_path):
    """An older reader ignores the key it does not know and reads the
    header's texts, as it always did."""
    path = tmp_path / "w.qvn"
    labels = objects(0, "z", 2.5, True, pd.Timestamp("2024-01-01 10:00", tz="Europe/Paris"), ("a", 1), None)
    assert save(sk, frame_labelled(labels), path).success
    doc = meta(path)
    del doc["csv_column_labels"]
    rewrite_meta(path, doc)
    df, _ = reopened(run_py, path)
    assert list(df.columns) == ["0", "z", "2.5", "True", "2024-01-01 10:00:00+01:00", "('a', 1)", ""]


@pytest.mark.parametrize("record", [
    {"dtype": "object", "labels": [["decimal", "1.5"], "z"]},
    {"dtype": "object", "labels": [["int", "1"]]},  # one label for two columns
    {"dtype": "interval", "labels": [["int", "1"], "z"]},
    {"dtype": "int64", "labels": [["int", "1"], "z"]},
    {"dtype": "object", "labels": [["timestamp", "2024-01-01T00:00:00", "ns", ["dateutil", "/etc/passwd"]], "z"]},
    {"dtype": "object", "labels": [["timestamp", "2024-01-01T00:00:00+01:00", "ns", None], "z"]},
    {"dtype": "object", "labels": [["int", "1", "int128"], "z"]},
    {"dtype": "int64", "labels": [["int", "1"], ["int", "2"]], "range": [0, 5, 1]},
    ["int", "1"],
], ids=["unknown_kind", "too_few", "unknown_index", "wrong_index", "foreign_zone", "offset_in_text", "unknown_numpy",
        "wrong_range", "not_a_record"])
def test_a_labels_record_this_reader_cannot_read_leaves_the_header_names(sk, tmp_path, log, record):
    path = tmp_path / "w.qvn"
    assert save(sk, frame_labelled(objects(1, "z")), path).success
    doc = meta(path)
    doc["csv_column_labels"]["present_data.csv"] = record
    rewrite_meta(path, doc)
    m = sk.WorksheetManager()
    assert m.load_sheetbook(qv.LocalFileConnConf(file_path=str(path))).success
    assert_same_labels(m.sheetbook.df.columns, objects("1", "z"))
    assert ("The column labels of present_data.csv in the worksheet file's metadata (csv_column_labels) could not "
            "be read; its header's names stand") in log.lines()


def test_the_fixture_of_an_earlier_version_is_what_that_version_wrote():
    """The fixture holds no labels record and the labels as header texts."""
    with zipfile.ZipFile(DATA_DIR / "labels_by_23_5_1.qvn") as zf:
        assert zf.read("core_version") == b"23.5.1"
        assert zf.read("present_data.csv").split(b"\r\n")[0] == b"0,z,2.5,True,2024-01-01 10:00:00+01:00,\"('a', 1)\""
    assert "csv_column_labels" not in meta(DATA_DIR / "labels_by_23_5_1.qvn")


# ------------------------------------------------------------ random labels

def random_label(rng, depth=0):
    kind = int(rng.integers(0, 13 if depth < 3 else 11))
    if kind == 0:
        return "".join(rng.choice(list("az0 ,\"'\r\n\x00é")) for _ in range(int(rng.integers(0, 4))))
    if kind == 1:
        return int(rng.integers(-2 ** 62, 2 ** 62)) * int(rng.choice([1, 2 ** 70]))
    if kind == 2:
        return float(rng.choice([0.0, -0.0, math.nan, math.inf, -math.inf, 0.1, 1e-310, float(rng.normal())]))
    if kind == 3:
        return bool(rng.integers(0, 2))
    if kind == 4:
        return None
    if kind == 5:
        stamp = pd.Timestamp(int(rng.integers(-2 ** 62, 2 ** 62)), unit="ns")
        zone = list(zones().values())[int(rng.integers(0, len(zones())))] if rng.random() < 0.6 else None
        return stamp.tz_localize("UTC").tz_convert(zone) if zone is not None else stamp
    if kind == 6:
        return np.int32(rng.integers(-100, 100))
    if kind == 7:
        return np.float32(rng.normal())
    if kind == 8:
        return np.str_("s")
    if kind == 9:
        return np.bool_(rng.integers(0, 2))
    if kind == 10:  # refused
        return [Decimal("1.5"), datetime.date(2024, 1, 1), pd.Timedelta(1), b"b", pd.NaT][int(rng.integers(0, 5))]
    return tuple(random_label(rng, depth + 1) for _ in range(int(rng.integers(0, 3))))


def unkept(label):
    if isinstance(label, tuple):
        return any(map(unkept, label))
    return isinstance(label, (Decimal, datetime.date, pd.Timedelta, bytes)) and not isinstance(label, pd.Timestamp) \
        or label is pd.NaT


def test_random_labels_reopen_as_themselves_or_are_refused(sk, run_py, tmp_path):
    rng = np.random.default_rng(87)
    kept = {}
    for n in range(150):
        labels = objects(*(random_label(rng) for _ in range(int(rng.integers(1, 5)))))
        frame = frame_labelled(labels)
        path = tmp_path / f"{n}.qvn"
        r = save(sk, frame, path)
        first = next((i for i, label in enumerate(labels) if unkept(label)), None)
        if first is None:
            assert (r.success, r.msg) == (True, "Completed saving Worksheet"), list(labels)
            kept[str(path)] = frame
        else:
            # load_df made the frame the original data too, which is checked first.
            assert r.error and (f"ValueError occurred: Column label {labels[first]!r} (position {first} of the "
                                f"original data) cannot be saved in a worksheet file") in r.msg
            assert not path.exists(), r.msg
    assert 40 < len(kept) < 150
    out = run_py(f"""
        import base64, pickle
        from quorvanecore.sheetkeeper import WorksheetManager
        from quorvanecore.wirebase import LocalFileConnConf
        frames = {{}}
        for path in {sorted(kept)!r}:
            m = WorksheetManager()
            r = m.load_sheetbook(LocalFileConnConf(file_path=path))
            assert r.success, r.msg
            frames[path] = m.sheetbook.df
        print(base64.b64encode(pickle.dumps(frames)).decode())
    """).stdout
    back = pickle.loads(base64.b64decode(out.strip().splitlines()[-1]))
    for path, frame in kept.items():
        try:
            assert_same_frame(back[path], frame)
        except AssertionError as e:
            raise AssertionError(f"{path}: {list(frame.columns)!r}") from e


# ------------------------------------------------------------ the digit limit

@pytest.mark.parametrize("process_limit, digits", [(0, 5000), (0, 4301), (1000, 1500)],
                         ids=["lifted", "lifted_just_past", "lowered"])
def test_an_int_label_past_the_values_limit_is_refused_whatever_the_process_allows(sk, tmp_path, process_limit,
                                                                                    digits):
    """A label keeps to the bound of step values: the interpreter's default
    of 4,300 digits, or this process's own limit where lower."""
    import sys

    path = tmp_path / "w.qvn"
    assert save(sk, frame_labelled(objects(0, "z")), path).success
    before = path.read_bytes()
    was = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(process_limit)
    try:
        r = save(sk, frame_labelled(objects("a", 10 ** (digits - 1))), path)
    finally:
        sys.set_int_max_str_digits(was)
    limit = process_limit or 4300
    assert r.error and f"it is an int of more than {limit} digits, more than a new process reads back" in r.msg, r.msg
    # The way out it gives works for an int this long too.
    assert "sys.set_int_max_str_digits(0) first" in r.msg
    assert path.read_bytes() == before


def test_an_int_label_within_the_limit_saves_when_the_process_lifted_it(sk, run_py, tmp_path):
    import sys

    path = tmp_path / "w.qvn"
    frame = frame_labelled(objects(-(10 ** 4299), "z"))
    was = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        assert save(sk, frame, path).success
    finally:
        sys.set_int_max_str_digits(was)
    assert_same_frame(reopened(run_py, path)[0], frame)


# ------------------------------------------------------------ records checked

@pytest.mark.parametrize("labels, record, names", [
    (objects(1, "z"), {"dtype": "object", "labels": [["int", "5"], "q"]}, ["1", "z"]),
    (objects(1, "z"), {"dtype": "object", "labels": [["int", "01"], "z"]}, ["1", "z"]),
    (objects(10, "z"), {"dtype": "object", "labels": [["int", "1_0"], "z"]}, ["10", "z"]),
    (objects(10, "z"), {"dtype": "object", "labels": [["int", " 10 "], "z"]}, ["10", "z"]),
    (objects(1.5, "z"), {"dtype": "object", "labels": [["float", "1.50"], "z"]}, ["1.5", "z"]),
    (objects(pd.Timestamp("2024-01-01"), "z"), {"dtype": "object", "labels": [["timestamp", "now", "ns", None], "z"]},
     ["2024-01-01 00:00:00", "z"]),
    (objects(np.float32(1.0), "z"), {"dtype": "object", "labels": [["int", "1", "float32"], "z"]}, ["1.0", "z"]),
    (objects(np.int8(1), "z"), {"dtype": "object", "labels": [["bool", True, "int8"], "z"]}, ["1", "z"]),
    (pd.Index([1, 0]), {"dtype": "bool", "labels": [["int", "1"], ["int", "0"]]}, ["1", "0"]),
    (pd.Index([1, 0]), {"dtype": "datetime64[ns]", "labels": [["int", "1"], ["int", "0"]]}, ["1", "0"]),
    (pd.Index([1, 0]), {"dtype": "float64", "labels": [["int", "1"], ["int", "0"]]}, ["1", "0"]),
], ids=["other_labels", "int_with_zero", "int_with_underscore", "int_with_spaces", "float_of_other_text", "now",
        "numpy_of_other_kind", "numpy_bool_as_int8", "bool_index_over_ints", "dates_over_ints", "floats_over_ints"])
def test_a_record_the_writer_would_not_write_leaves_the_header_names(sk, run_py, tmp_path, labels, record, names):
    path = tmp_path / "w.qvn"
    assert save(sk, frame_labelled(labels), path).success
    doc = meta(path)
    doc["csv_column_labels"]["present_data.csv"] = record
    rewrite_meta(path, doc)
    success, columns, lines, _ = damaged_read(run_py, path)
    assert success
    assert_same_labels(columns, objects(*names))
    assert HEADER_STANDS in lines


@pytest.mark.parametrize("single", [False, True], ids=["columns", "one_column"])
def test_a_record_applies_only_under_its_own_header(sk, run_py, tmp_path, single):
    """The same record under another file's header: the header stands."""
    mine, other = tmp_path / "mine.qvn", tmp_path / "other.qvn"
    labels = (objects(7) if single else objects(7, ("a", 1), None))
    assert save(sk, frame_labelled(labels), mine).success
    assert save(sk, frame_labelled(objects(*(["8"] if single else ["8", "b", "c"]))), other).success
    doc = meta(other)
    doc["csv_column_labels"] = meta(mine)["csv_column_labels"]
    rewrite_meta(other, doc)
    success, columns, lines, _ = damaged_read(run_py, other)
    assert success and list(columns) == (["8"] if single else ["8", "b", "c"])
    assert HEADER_STANDS in lines
    # Under its own header the record applies.
    success, columns, lines, _ = damaged_read(run_py, mine)
    assert success and HEADER_STANDS not in lines
    assert_same_labels(columns, labels)


@pytest.mark.parametrize("bad_range", [[0, 40_000_000, 1], [0, 10 ** 30, 1], [-(10 ** 30), 2, 10 ** 29], [0, 2, 0]],
                         ids=["forty_million", "past_any_size", "huge_start", "no_step"])
def test_a_range_record_is_checked_before_it_is_built(sk, run_py, tmp_path, bad_range):
    """A file of a few KB whose range is far longer than its labels: refused
    with the log's line, in moments and without building it."""
    path = tmp_path / "w.qvn"
    assert save(sk, frame_labelled(pd.RangeIndex(2)), path).success
    doc = meta(path)
    doc["csv_column_labels"]["present_data.csv"]["range"] = bad_range
    rewrite_meta(path, doc)
    success, columns, lines, grown_kb = damaged_read(run_py, path)
    assert success and list(columns) == ["0", "1"]
    assert HEADER_STANDS in lines
    assert grown_kb < 50_000


def test_a_zone_naming_a_path_in_a_labels_record_is_refused(sk, run_py, tmp_path):
    """dateutil opens the file a "dateutil/" zone names, wherever it lies: a
    record naming a path is not read, as the zone record refuses one."""
    import shutil

    import dateutil.tz

    zone_file = tmp_path / "zone"
    shutil.copyfile(dateutil.tz.gettz("Europe/Paris")._filename, zone_file)
    labels = objects(pd.Timestamp("2024-01-01", tz="Europe/Paris"), "z")
    path = tmp_path / "w.qvn"
    assert save(sk, frame_labelled(labels), path).success
    doc = meta(path)
    doc["csv_column_labels"]["present_data.csv"]["labels"][0][3] = ["pandas", f"dateutil/{zone_file}"]
    rewrite_meta(path, doc)
    success, columns, lines, _ = damaged_read(run_py, path)
    assert success and list(columns) == ["2024-01-01 00:00:00+01:00", "z"]
    assert HEADER_STANDS in lines


# ------------------------------------------------------------ NaN labels

@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("build, want", [
    (lambda p, nan: p.rename_column(nan, "x"), ["x", "z", "y"]),
    (lambda p, nan: p.delete_columns([nan]), ["z", "y"]),
], ids=["rename_column", "delete_columns"])
def test_a_step_naming_a_nan_label_replays_to_the_session_frame(run_py, tmp_path, engine, build, want):
    from quorvanecore.pipecore import DataPipelineInternal

    nan = float("nan")
    frame = pd.DataFrame([[1.0, "a", 3], [2.0, "b", 4]], columns=objects(nan, "z", "y"))
    p = DataPipelineInternal(df=frame)
    build(p, nan)
    session = p.get_df_copy()
    assert list(session.columns) == want
    path, first = tmp_path / "w.qvn", tmp_path / "frame.pickle"
    p.save_sheetbook(str(path), "ALL", None)
    # The new process's frame holds a NaN label of its own.
    frame.to_pickle(first)
    out = run_py(f"""
        import base64, pickle
        import dask
        import dask.dataframe as dd
        import pandas as pd
        dask.config.set({{"dataframe.convert-string": False}})
        from quorvanecore.sheetkeeper import WorksheetManager
        from quorvanecore.tabshaper import TabshaperC
        from quorvanecore.wirebase import LocalFileConnConf
        m = WorksheetManager()
        assert m.load_sheetbook(LocalFileConnConf(file_path={str(path)!r})).success
        df = pd.read_pickle({str(first)!r})
        if {engine!r} == "dask":
            df = dd.from_pandas(df, npartitions=2)
        for step in m.sheetbook.step_list:
            df = TabshaperC().run_step(df, step)
        if {engine!r} == "dask":
            df = df.compute()
        print(base64.b64encode(pickle.dumps(df)).decode())
    """).stdout
    replayed = pickle.loads(base64.b64decode(out.strip().splitlines()[-1]))
    assert list(replayed.columns) == want
    pd.testing.assert_frame_equal(replayed.reset_index(drop=True), session.reset_index(drop=True), check_exact=True)


# ------------------------------------------------------------ the way out

@pytest.mark.parametrize("label", [pd.Timestamp("2024-01-01 10:00"), datetime.date(2024, 1, 1), ("city", "")],
                         ids=["timestamp", "date", "tuple"])
def test_a_step_on_such_a_label_says_the_way_out_and_the_way_out_works(run_py, tmp_path, label):
    from quorvanecore.pipecore import DataPipelineInternal

    frame = pd.DataFrame([[1, 2]], columns=objects(label, "z"))
    p = DataPipelineInternal(df=frame)
    p.rename_column(label, "x")
    path = tmp_path / "w.qvn"
    with pytest.raises(SystemError) as refused:
        p.save_sheetbook(str(path), "ALL", None)
    assert ("make the labels text on the frame before the pipeline is made: df.columns = [str(c) for c in "
            "df.columns]") in str(refused.value)
    assert not path.exists()
    # As it says: texts from the start, and the same step by its text.
    frame.columns = [str(c) for c in frame.columns]
    p = DataPipelineInternal(df=frame)
    p.rename_column(str(label), "x")
    p.save_sheetbook(str(path), "ALL", None)
    df, _ = reopened(run_py, path)
    pd.testing.assert_frame_equal(df, p.get_df_copy())


def test_a_file_of_the_first_labels_records_reopens_with_its_labels(run_py):
    """Written by the library when it first kept labels, before a record was
    checked against its header (main at 4384221): its records are the ones
    the writer makes, under their own headers, and still apply."""
    df, orig = reopened(run_py, DATA_DIR / "labels_record_by_23_5_1.qvn")
    labels = objects(0, "z", 2.5, True, pd.Timestamp("2024-01-01 10:00", tz="Europe/Paris"), ("a", 1), None,
                     np.int8(3), math.nan, -(2 ** 70))
    assert_same_frame(df, pd.DataFrame([list(range(len(labels)))], columns=labels))
    assert_same_frame(orig, pd.DataFrame({0: [1.5], 1: ["x"], 2: [True]}).set_axis(
        pd.date_range("2024-01-01", periods=3, freq="D"), axis=1))
