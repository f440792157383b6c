"""Sample sizes of saves, exports and loads: a negative or fractional size is
refused before anything is written or loaded (pandas' head and tail would
read -k as "all but k rows"), with one message that names the argument."""
import decimal
import re

import numpy as np
import openpyxl
import pandas as pd
import pytest

from sheetkeeper_help import qv

ROWS = pd.DataFrame({"id": range(10), "name": list("abcdefghij")})
REFUSED = r"Argument 'sample_size' must be a whole number of rows, 0 or more, or None \(got "


@pytest.fixture
def ten(sk):
    m = sk.WorksheetManager()
    m.load_df(df=ROWS.copy())
    return m


def state(m):
    """What a refused call must leave as it was."""
    ws = m.sheetbook
    return id(ws.df), len(ws.step_list), len(ws.activity_log_list)


def save_to_path(m, path, method, size):
    return m.save_sheetbook_to_local_path(str(path), method, size)


def save_by_conn(m, path, method, size):
    return m.save_sheetbook(qv.LocalFileConnConf(file_path=str(path), sampling_method=method, sample_size=size))


def export_xl(m, path, method, size):
    return m.export_to_xl(str(path), method, size)


WRITERS = {"save to a path": (save_to_path, ".qvn"), "save by connection": (save_by_conn, ".qvn"),
           "Excel export": (export_xl, ".xlsx")}


@pytest.mark.parametrize("size", [-1, -3, np.int64(-3), 2.5, np.float64(-1.0), decimal.Decimal("0.5")],
                         ids=repr)
@pytest.mark.parametrize("method", ["TOP", "BOTTOM", "RANDOM", "ALL"])
@pytest.mark.parametrize("writer", WRITERS, ids=str)
def test_writer_refuses_size_and_leaves_file_and_worksheet(ten, tmp_path, writer, method, size):
    write, suffix = WRITERS[writer]
    out = tmp_path / "out"
    out.mkdir()
    target = out / ("kept" + suffix)
    target.write_bytes(b"earlier contents")
    before = state(ten)
    # A declared int refuses a float by its kind; a size inside a connection
    # reaches the value check.
    with pytest.raises((ValueError, TypeError), match="Argument 'sample_size'"):
        write(ten, target, method, size)
    assert target.read_bytes() == b"earlier contents"
    assert [p.name for p in out.iterdir()] == ["kept" + suffix]
    assert state(ten) == before


@pytest.mark.parametrize("size", [-1, -3, 2.5, decimal.Decimal("2.5"), float("nan"), float("-inf")], ids=repr)
def test_connection_size_refused_by_value(ten, tmp_path, size):
    with pytest.raises(ValueError, match=REFUSED):
        save_by_conn(ten, tmp_path / "w.qvn", "TOP", size)
    assert not (tmp_path / "w.qvn").exists()


def reopened(sk, path):
    m = sk.WorksheetManager()
    assert m.load_sheetbook(qv.LocalFileConnConf(file_path=str(path))).success
    return m.sheetbook.df


@pytest.mark.parametrize("size", [4, np.int64(4), 4.0, np.float64(4.0), decimal.Decimal(4)], ids=repr)
@pytest.mark.parametrize("method, rows", [("TOP", ROWS.head(4)), ("BOTTOM", ROWS.tail(4))])
def test_whole_sizes_in_a_connection_save_that_many_rows(sk, ten, tmp_path, method, rows, size):
    assert save_by_conn(ten, tmp_path / "w.qvn", method, size).success
    pd.testing.assert_frame_equal(reopened(sk, tmp_path / "w.qvn"), rows.reset_index(drop=True))


@pytest.mark.parametrize("method, rows", [("TOP", ROWS.head(3)), ("BOTTOM", ROWS.tail(3))])
def test_excel_export_of_a_size(ten, tmp_path, method, rows):
    assert export_xl(ten, tmp_path / "x.xlsx", method, 3).success
    got = pd.read_excel(tmp_path / "x.xlsx", sheet_name="Data").drop(columns="index")
    pd.testing.assert_frame_equal(got, rows.reset_index(drop=True))


def csv_file(tmp_path):
    path = tmp_path / "rows.csv"
    ROWS.to_csv(path, index=False)
    return path


def xlsx_file(tmp_path):
    path = tmp_path / "rows.xlsx"
    ROWS.to_excel(path, index=False)
    return path


@pytest.mark.parametrize("size", [-1, -3, 2.5, np.float64(-2.0)], ids=repr)
@pytest.mark.parametrize("method", ["TOP", "BOTTOM", "RANDOM", None])
@pytest.mark.parametrize("make", [csv_file, xlsx_file], ids=["csv", "xlsx"])
def test_load_refuses_size_before_reading(ten, tmp_path, make, method, size):
    path = make(tmp_path)
    before = state(ten)
    with pytest.raises(ValueError, match=REFUSED):
        ten.load(qv.LocalFileConnConf(file_path=str(path), sampling_method=method, sample_size=size))
    assert state(ten) == before
    pd.testing.assert_frame_equal(ten.sheetbook.df, ROWS)


@pytest.mark.parametrize("method", ["RANDOM", "BOTTOM"])
def test_load_of_no_rows_gives_the_columns(sk, tmp_path, method):
    m = sk.WorksheetManager()
    r = m.load(qv.LocalFileConnConf(file_path=str(csv_file(tmp_path)), sampling_method=method, sample_size=0))
    assert r.success, r.msg
    assert list(m.sheetbook.df.columns) == ["id", "name"] and len(m.sheetbook.df) == 0


def test_worksheet_file_keeps_its_row_limit(sk, ten, tmp_path):
    # A worksheet file reads the size as a limit, where 0 or below means every row.
    path = tmp_path / "w.qvn"
    assert ten.save_sheetbook_to_local_path(str(path)).success
    m = sk.WorksheetManager()
    assert m.load(qv.LocalFileConnConf(file_path=str(path), is_qvn_file=True, sample_size=-3)).success
    pd.testing.assert_frame_equal(m.sheetbook.df, ROWS)


def dask_rows():
    import dask.dataframe as dd

    return dd.from_pandas(ROWS, npartitions=3)


FRAMES = {"pandas": ROWS.copy, "dask": dask_rows}


def written_rows(path):
    if path.suffix == ".xlsx":
        return pd.read_excel(path, sheet_name="Data").drop(columns="index")
    from quorvanecore.sheetkeeper import WorksheetManager

    m = WorksheetManager()
    assert m.load_sheetbook(qv.LocalFileConnConf(file_path=str(path))).success
    return m.sheetbook.df


@pytest.mark.parametrize("method", ["TOP", "BOTTOM", "RANDOM", "bottom", "random"])
@pytest.mark.parametrize("writer", WRITERS, ids=str)
@pytest.mark.parametrize("engine", FRAMES)
def test_no_size_writes_every_row_for_each_method(sk, tmp_path, engine, writer, method):
    write, suffix = WRITERS[writer]
    m = sk.WorksheetManager()
    m.load_df(df=FRAMES[engine]())
    r = write(m, tmp_path / ("w" + suffix), method, None)
    assert r.success, r.msg
    pd.testing.assert_frame_equal(written_rows(tmp_path / ("w" + suffix)), ROWS)


LARGER = r"^Cannot take a larger sample than population when 'replace=False'"


@pytest.mark.parametrize("size", [11, 2**63, 2**64, np.uint64(2**63)], ids=repr)
@pytest.mark.parametrize("writer", WRITERS, ids=str)
@pytest.mark.parametrize("engine", FRAMES)
def test_random_sample_larger_than_the_frame_fails_and_keeps_the_file(sk, tmp_path, engine, writer, size, caplog):
    write, suffix = WRITERS[writer]
    m = sk.WorksheetManager()
    m.load_df(df=FRAMES[engine]())
    out = tmp_path / "out"
    out.mkdir()
    target = out / ("kept" + suffix)
    target.write_bytes(b"earlier contents")
    r = write(m, target, "RANDOM", size)
    assert not r.success
    error = r.msg.split("occurred: ", 1)[1] if suffix == ".qvn" else r.msg[len("Excel Export Failed failed ("):-1]
    if suffix == ".qvn":
        assert r.msg.startswith("Could not save Worksheet\n")
    else:
        assert r.msg.startswith("Excel Export Failed failed (") and r.msg.endswith(")")
    assert re.match(LARGER, error), error
    # Past what pandas counts, and where a lazy engine samples by fraction,
    # the message names the size and the rows.
    if int(size) >= 2**63 or engine == "dask":
        assert f"sample_size {int(size)} is more than the frame's 10 rows; pass at most 10, or None" in error
    assert target.read_bytes() == b"earlier contents"
    assert [p.name for p in out.iterdir()] == ["kept" + suffix]


@pytest.mark.parametrize("size", [3j, complex(3, 0), "3", b"3", [3]], ids=repr)
@pytest.mark.parametrize("writer", WRITERS, ids=str)
def test_size_that_is_no_number_is_refused_by_kind(ten, tmp_path, writer, size, capfd):
    # A complex number has no row count either: refused by the number rule
    # of every argument, not inside int().
    write, suffix = WRITERS[writer]
    with pytest.raises(TypeError, match=r"^Argument 'sample_size' has incorrect type \(expected int, got "):
        write(ten, tmp_path / ("w" + suffix), "TOP", size)
    assert not (tmp_path / ("w" + suffix)).exists()
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("size, refusal", [
    (2.5, r"ValueError occurred: Argument 'sample_size' must be a whole number of rows, or None \(or 0 or less\) "
          r"for every row \(got 2\.5\)"),
    (decimal.Decimal("NaN"), r"ValueError occurred: Argument 'sample_size' must be a whole number of rows"),
    (3j, r"TypeError occurred: Argument 'sample_size' has incorrect type \(expected int, got complex\)"),
    ("3", r"TypeError occurred: Argument 'sample_size' has incorrect type \(expected int, got str\)"),
], ids=repr)
def test_worksheet_file_load_names_a_bad_row_limit_in_its_result(sk, ten, tmp_path, size, refusal):
    path = tmp_path / "w.qvn"
    assert ten.save_sheetbook_to_local_path(str(path)).success
    m = sk.WorksheetManager()
    m.load_df(df=ROWS.head(2))
    before = m.sheetbook
    r = m.load_sheetbook(qv.LocalFileConnConf(file_path=str(path), is_qvn_file=True, sample_size=size))
    assert r.error and r.msg.startswith("Could not load Worksheet\n")
    assert re.search(refusal, r.msg), r.msg
    assert m.sheetbook is before
