"""Reopening a worksheet of 5,000 columns whose labels are ints, floats,
Timestamps and tuples (the labels record checked label by label against the
writer's own record and header), against pandas reading the same data part
and setting the same labels, which costs most of it.

Run:
PYTHONPATH=<build>/dev python3 -m pytest bench/bench_sheetkeeper_labels_load.py --benchmark-only
"""
import io
import os
import zipfile

import pandas as pd
import pytest

COLUMNS, ROWS = 5_000, 200


def label(i):
    return [i, i + 0.5, pd.Timestamp("2024-01-01") + pd.Timedelta(minutes=i), ("t", i)][i % 4]


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    folder = tmp_path_factory.mktemp("labels")
    home = os.environ.get("HOME")
    os.environ["HOME"] = str(folder)
    from quorvanecore.sheetkeeper import WorksheetManager
    from quorvanecore.wirebase import LocalFileConnConf

    labels = pd.Index([label(i) for i in range(COLUMNS)], dtype=object, tupleize_cols=False)
    frame = pd.DataFrame([[float(r * COLUMNS + c) for c in range(COLUMNS)] for r in range(ROWS)], columns=labels)
    m = WorksheetManager()
    m.load_df(df=frame)
    m.sheetbook.original_df = None
    path = folder / "w.qvn"
    assert m.save_sheetbook(LocalFileConnConf(file_path=str(path), sampling_method="ALL")).success
    yield path, frame
    if home is None:
        del os.environ["HOME"]
    else:
        os.environ["HOME"] = home


def reopen(path):
    from quorvanecore.sheetkeeper import WorksheetManager
    from quorvanecore.wirebase import LocalFileConnConf

    m = WorksheetManager()
    assert m.load_sheetbook(LocalFileConnConf(file_path=str(path))).success
    return m.sheetbook.df


def peer(path, labels):
    with zipfile.ZipFile(path) as zf:
        df = pd.read_csv(io.BytesIO(zf.read("present_data.csv")), float_precision="round_trip")
    df.columns = labels
    return df


def test_same_frame_first(saved):
    path, frame = saved
    pd.testing.assert_frame_equal(reopen(path), frame, check_exact=True)
    pd.testing.assert_frame_equal(peer(path, frame.columns), frame, check_exact=True)


def test_reopen(benchmark, saved):
    benchmark(reopen, saved[0])


def test_pandas_part_and_labels(benchmark, saved):
    benchmark(peer, saved[0], saved[1].columns)
