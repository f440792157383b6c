"""The README's "Using the pipeline" example runs as written, and gives what
pandas gives for the same preparation."""
import io
import pathlib
import re
import zipfile

import pandas as pd

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def example():
    text = README.read_text(encoding="utf-8")
    section = text.split("## Using the pipeline\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"^```python\n(.*?)^```$", section, re.S | re.M).group(1)


def rows_saved(path):
    with zipfile.ZipFile(path) as z:
        return pd.read_csv(io.BytesIO(z.read("present_data.csv")))


def test_the_readme_example_runs_and_matches_pandas(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    names = {}
    exec(compile(example(), "README.md", "exec"), names)
    sales = names["sales"]

    ref = sales.copy()
    ref["qty"] = ref["qty"].astype(int)
    ref["price"] = ref["price"].fillna(ref["price"].mean())
    ref["city"] = ref["city"].fillna("Oslo")
    ref = ref.merge(names["countries"], on="city", how="inner")
    ref = ref.groupby("country").agg(qty_sum=("qty", "sum"), price_mean=("price", "mean"),
                                     price_max=("price", "max")).reset_index()
    pd.testing.assert_frame_equal(names["pipe"].get_df_copy(), ref)

    days = sales.assign(day=pd.to_datetime(sales["day"], errors="coerce"))
    ref_daily = days[["day", "price"]].resample("2D", on="day").agg("sum").reset_index()
    pd.testing.assert_frame_equal(names["daily"].get_df_copy(), ref_daily)
    assert len(names["pipe"].sheetkeeper.sheetbook.step_list) == 6  # every call recorded a step

    assert rows_saved(tmp_path / "numbers.qvn")["n"].tolist() == list(range(1000))
    assert rows_saved(tmp_path / "all.qvn")["n"].tolist() == list(range(1500))
    assert "qty_sum" in capsys.readouterr().out
