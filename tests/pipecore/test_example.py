"""The README's main job, examples/pipeline.py, run as a user runs it: its
outputs against the same preparation done with plain pandas."""
import io
import os
import pathlib
import subprocess
import sys
import zipfile

import pandas as pd
import pytest

from patience import patient

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "pipeline.py"
SALES = ROOT / "examples" / "data" / "sales.csv"


def udf_bulk_discount(revenue):
    return round(revenue * 0.9, 2) if revenue > 500 else revenue


def environment(home):
    """The user's environment with HOME replaced; the package is found where
    this test run found it (an installed copy, or a build folder)."""
    import quorvanecore

    env = dict(os.environ, HOME=str(home))
    env.pop("DEBUG_MODE", None)
    where = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([where] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return env


def reference():
    """The example's steps in plain pandas; a worksheet file keeps the frame
    as it was, only the index is renumbered."""
    df = pd.read_csv(SALES).rename(columns={"qty": "units"})
    df["order_date"] = pd.to_datetime(df["order_date"], errors="coerce")
    df["revenue"] = df["units"] * df["unit_price"]
    df["net_revenue"] = df["revenue"].map(udf_bulk_discount)
    df = df[df["net_revenue"] > 100].sort_values(by=["net_revenue"], ascending=[False])
    return df.reset_index(drop=True)


def as_csv_text(df):
    """A frame as a CSV file of it reads back."""
    return pd.read_csv(io.StringIO(df.to_csv(index=False)))


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """(completed process, output folder): the example run once from a fresh
    working folder under a fresh HOME, with an output folder given."""
    work = tmp_path_factory.mktemp("work")
    home = work / "home"
    home.mkdir()
    env = environment(home)
    proc = subprocess.run([sys.executable, str(EXAMPLE), "out"], cwd=work, env=env, capture_output=True, text=True,
                          timeout=patient(300))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc, work / "out", home


def test_exports_match_plain_pandas(run):
    _, out, _ = run
    want = reference()
    assert len(want) > 5
    pd.testing.assert_frame_equal(pd.read_csv(out / "sales.csv"), as_csv_text(want))
    pd.testing.assert_frame_equal(pd.read_json(out / "sales.json"), pd.read_json(io.StringIO(want.to_json())))
    pd.testing.assert_frame_equal(pd.read_excel(out / "sales.xlsx"), want)


def test_worksheet_file_holds_the_prepared_data(run):
    _, out, _ = run
    with zipfile.ZipFile(out / "sales.qvn") as z:
        present = pd.read_csv(z.open("present_data.csv"))
    pd.testing.assert_frame_equal(present, as_csv_text(reference()))


def test_prints_steps_reload_and_log(run):
    proc, out, _ = run
    lines = proc.stdout.splitlines()
    at = lines.index("Recorded steps:")
    assert lines[at + 1:at + 7] == [
        "1) Rename column qty to units",
        "2) Change column order_date type to DateTime",
        "3) Formula: revenue=col[units] * col[unit_price]",
        "4) Formula: net_revenue=UDF_BULK_DISCOUNT(col[revenue])",
        "5) Filter with: col[net_revenue] > 100",
        "6) Sort net_revenue Descending",
    ]
    assert "Reloaded %s: %d rows, 6 recorded steps" % (os.path.join("out", "sales.qvn"), len(reference())) in lines
    log = proc.stdout[proc.stdout.index("Activity log:"):]
    assert log.count(" completed in ") == 6
    assert " : Saving to Local Files: " + os.path.join("out", "sales.qvn") in log


def test_home_gets_the_users_configuration(run):
    _, _, home = run
    assert (home / ".quorvane" / "core.conf").is_file()


def test_default_output_folder(tmp_path, fresh_home):
    env = environment(fresh_home)
    proc = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=patient(300))
    assert proc.returncode == 0, proc.stderr
    assert sorted(os.listdir(tmp_path / "pipeline-out")) == ["sales.csv", "sales.json", "sales.qvn", "sales.xlsx"]
