"""Saving a worksheet of 1,000,000 zoned date-times: the save (which checks
that each text reads back as its instant, then writes the texts) against
pandas' own CSV text of the same column, which costs most of it.

Run:
PYTHONPATH=<build>/dev python3 -m pytest bench/bench_sheetkeeper_zoned_save.py --benchmark-only
"""
import io

import pandas as pd
import pytest

ROWS = 1_000_000


def zone(kind):
    import dateutil.tz

    return dateutil.tz.gettz("Europe/Berlin") if kind == "dateutil" else "Europe/Berlin"


@pytest.fixture(params=["dateutil", "named"])
def frame(request):
    return pd.DataFrame({"when": pd.date_range("2020-01-01", periods=ROWS, freq="37min", tz=zone(request.param))})


def test_save(benchmark, frame, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    from quorvanecore.sheetkeeper import WorksheetManager

    m = WorksheetManager()
    m.load_df(df=frame)
    m.sheetbook.original_df = None
    path = str(tmp_path / "w.qvn")
    assert benchmark(m.save_sheetbook_to_local_path, path, "ALL", None).success


def test_pandas_text(benchmark, frame):
    benchmark(lambda: frame.to_csv(io.StringIO(), index=False))
