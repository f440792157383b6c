"""The save step on lazy frames writes the file pandas writes for the
computed frame."""
import numpy as np
import pandas as pd
import pytest

from tabshaper_help import to_dask
from quorvanecore.steps import Step, StepType
from quorvanecore.wirebase import LocalFileConnConf


def dates(*texts, unit="ns"):
    return pd.Series(np.array(texts, dtype=f"datetime64[{unit}]"))


# Each column's format is pandas' choice for the whole column, and some
# partitions alone would choose another: a time in one row only, fractions
# of a second of three, six or nine digits in one row only, a missing value.
DATED = pd.DataFrame({
    "day": dates("2024-01-03", "2024-01-02", "2024-01-04", "NaT", "2024-01-05", "2024-01-06"),
    "time": dates("2024-01-03", "2024-01-02", "2024-01-02T10:00", "NaT", "2024-01-05", "2024-01-06"),
    "ms": dates("2024-01-03", "2024-01-02", "2024-01-02", "2024-01-05", "2024-01-05T00:00:00.5", "2024-01-06"),
    "us": dates("2024-01-03T01:00", "2024-01-02", "2024-01-02", "2024-01-05", "2024-01-05", "2024-01-06T00:00:00.000001"),
    "ns": dates("2024-01-03T00:00:00.000000001", "2024-01-02", "2024-01-02", "2024-01-05", "2024-01-05", "2024-01-06"),
    "old": dates("0050-03-01", "-0100-01-01", "2024-01-02T01:02:03", "1999-12-31", "NaT", "2000-01-01", unit="s"),
    "zoned": pd.date_range("2024-01-01", periods=6, freq="7h", tz="Europe/Berlin"),
    "n": range(6),
})


def saved_text(ts, df, path):
    ts.run_step(df, Step(StepType.SAVE, {"CONN_CONF": LocalFileConnConf(file_path=str(path))}, False))
    return path.read_bytes()


@pytest.mark.parametrize("parts", [1, 3, 6])
def test_dask_save_writes_each_date_column_in_one_format(ts, tmp_path, parts):
    assert saved_text(ts, to_dask(DATED, parts), tmp_path / "out.csv") == DATED.to_csv(index=False).encode()
    back = pd.read_csv(tmp_path / "out.csv", parse_dates=["day", "time", "ms", "us", "ns"])
    pd.testing.assert_frame_equal(back[["day", "time", "ms", "us", "ns"]], DATED[["day", "time", "ms", "us", "ns"]])


def test_dask_save_on_a_cluster_writes_each_date_column_in_one_format(cluster, ts, tmp_path):
    assert saved_text(ts, to_dask(DATED, 3), tmp_path / "out.csv") == DATED.to_csv(index=False).encode()


@pytest.mark.spark
def test_spark_save_writes_the_frame_in_one_file(ts, ps, tmp_path):
    folder = tmp_path / "files"
    folder.mkdir()
    plain = DATED.drop(columns=["ns", "old", "zoned"])  # Spark keeps microseconds
    assert saved_text(ts, ps.from_pandas(plain), folder / "out.csv") == plain.to_csv(index=False).encode()
    assert [p.name for p in folder.iterdir()] == ["out.csv"]
