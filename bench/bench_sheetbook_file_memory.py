"""What worksheet files cost in memory, each case in a fresh interpreter (peak
resident size from getrusage, against what the process held before):

- a save's peak beyond its CSV text, for a column of texts, a column of
  zoned date-times (Europe/Berlin), a column of naive date-times, and for
  the densest frame the size rule takes (rows of an int8 zero and a float32
  NaN, as original and present data), which is then reopened whole;
- loads of hostile files that declare gigabytes from a few megabytes.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_sheetbook_file_memory.py [dense rows] [text rows] [date rows]

Defaults: 35,000,000 dense rows (280 MB of CSV text at about 1,028:1),
2,000,000 rows of 100-character texts (204 MB), 3,000,000 date-times each
zoned (86 MB) and naive (69 MB).
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import zipbombs  # noqa: E402

DENSE_ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 35_000_000
TEXT_ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000
DATE_ROWS = int(sys.argv[3]) if len(sys.argv) > 3 else 3_000_000
MB = 1_000_000

COMMON = """
import gc, json, resource, sys, time, zipfile
import numpy as np
import pandas as pd
from quorvanecore.sheetkeeper import WorksheetManager
from quorvanecore.wirebase import LocalFileConnConf

def held():
    return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
"""

SAVE = COMMON + """
kind, rows, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind == "dense":
    frame = pd.DataFrame({"zero": np.zeros(rows, dtype="int8"), "missing": np.full(rows, np.nan, dtype="float32")})
elif kind in ("zoned", "naive"):
    when = pd.date_range("2020-01-01", periods=rows, freq="37min", tz="Europe/Berlin")
    frame = pd.DataFrame({"when": when if kind == "zoned" else when.tz_localize(None)})
else:
    frame = pd.DataFrame({"text": ["x" * 98] * rows})
m = WorksheetManager()
m.load_df(df=frame)
if kind == "dense":
    m.sheetbook.original_df, m.sheetbook.keep_original_df = frame, True
else:
    m.sheetbook.original_df = None
gc.collect()
start, before = held(), peak()
began = time.perf_counter()
r = m.save_sheetbook_to_local_path(path, "ALL", None)
took = time.perf_counter() - began
assert r.success, r.msg
with zipfile.ZipFile(path) as zf:
    members = {i.filename: (i.file_size, i.compress_size) for i in zf.infolist()}
print(json.dumps({"start": start, "before": before, "peak": peak(), "seconds": took, "members": members}))
"""

LOAD = COMMON + """
path, rows = sys.argv[1], int(sys.argv[2])
start = held()
m = WorksheetManager()
began = time.perf_counter()
r = m.load_sheetbook(LocalFileConnConf(file_path=path))
took = time.perf_counter() - began
ok = r.success and (rows < 0 or (len(m.sheetbook.df) == rows and len(m.sheetbook.original_df) == rows and
                                  int(m.sheetbook.df["zero"].abs().sum()) == 0 and
                                  bool(m.sheetbook.df["missing"].isna().all())))
print(json.dumps({"start": start, "peak": peak(), "seconds": took, "ok": bool(ok),
                  "msg": None if r.success else r.msg.splitlines()[-1]}))
"""


def run(code, *args):
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return json.loads(done.stdout)


def save_case(kind, rows, path):
    out = run(SAVE, kind, rows, path)
    data = {n: s for n, s in out["members"].items() if n.endswith(".csv")}
    text = sum(size for size, _ in data.values())
    extra = out["peak"] - max(out["before"], out["start"] + text)
    print(f"save, {kind}, {rows:,} rows: CSV text {text / MB:,.0f} MB, peak beyond the text "
          f"{(out['peak'] - out['start'] - text) / MB:,.1f} MB ({(out['peak'] - out['start'] - text) / text:.1%}), "
          f"{out['seconds']:.1f} s")
    if extra <= 0:
        print("  (the peak before the save was higher: the save's own peak is hidden)")
    file_size = os.path.getsize(path)
    for name, (size, packed) in sorted(data.items()):
        print(f"  {name}: {size / MB:,.1f} MB at {size / packed:,.0f}:1")
    declared = sum(size for size, _ in out["members"].values())
    print(f"  members together {declared / MB:,.1f} MB, {declared / file_size:,.0f}:1 over the file of "
          f"{file_size / MB:,.2f} MB")


def load_case(label, path, rows=-1):
    out = run(LOAD, path, rows)
    state = "reopened whole" if out["ok"] else f"refused: {out['msg']}"
    print(f"load, {label}: {state}; peak {out['peak'] / MB:,.0f} MB "
          f"({(out['peak'] - out['start']) / MB:,.0f} MB above the interpreter), {out['seconds']:.1f} s")


def main():
    with tempfile.TemporaryDirectory() as folder:
        text_path, dense_path = f"{folder}/text.qvn", f"{folder}/dense.qvn"
        save_case("text", TEXT_ROWS, text_path)
        for kind in ("zoned", "naive"):
            save_case(kind, DATE_ROWS, f"{folder}/{kind}.qvn")
        save_case("dense", DENSE_ROWS, dense_path)
        load_case(f"dense, {DENSE_ROWS:,} rows", dense_path, DENSE_ROWS)
        bombs = {
            "8 MB declaring 2 x 3.9 GiB": (zipbombs.bomb_member("original_data.csv", 3994),
                                           zipbombs.bomb_member("present_data.csv", 3994)),
            "3.5 MB declaring 3.5 GiB": (zipbombs.bomb_member("present_data.csv", 3584),),
        }
        for label, members in bombs.items():
            path = f"{folder}/bomb.qvn"
            zipbombs.worksheet_with(path, *members)
            load_case(label, path)


if __name__ == "__main__":
    main()
