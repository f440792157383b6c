"""The main job (examples/pipeline.py: load, rename, retype, two formula
columns, one through a UDF, filter, sort) through DataPipelineInternal
against the same work in plain pandas written one new frame per step
(`rename`, `assign`, a mask, `sort_values`), on a generated sales table.

Each side runs in a process of its own; the final frames of both are
checked equal first. Then each side runs `rounds` times, alternating, and
the medians are printed with the ratios facade / pandas: per step, load
through sort, and the memory the steps add from load to sort (peak resident
size over the steps less the size after the load: malloc_trim, then the
peak reset through /proc/self/clear_refs, then VmHWM after the sort). The
minor page faults of each step are printed beside: a step whose process
has freed heap to reuse (as the pandas side has after its whole copies)
takes fresh pages less often.

The caller keeps the loaded frame on both sides, as the README job does
(its loader holds it); --drop-loaded lets both sides drop it after the load.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_pipeline_job.py [rows] [rounds] [--drop-loaded]
"""
import ctypes
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
FLAGS = [a for a in sys.argv[1:] if a.startswith("--")]
STEPS = ["rename", "retype", "formula", "udf formula", "filter", "sort"]


def udf_bulk_discount(revenue):
    """Orders above 500 get 10 % off, rounded to cents."""
    return round(revenue * 0.9, 2) if revenue > 500 else revenue


def write_sales(path, rows):
    rng = np.random.default_rng(43)
    products = np.array(["Notebook", "Headset", "Keyboard", "Monitor", "Mouse", "Desk lamp"], dtype=object)
    prices = np.array([3.75, 79.9, 45.0, 219.0, 19.99, 34.5])
    pick = rng.integers(0, len(products), rows)
    days = pd.Timestamp("2026-01-01") + pd.to_timedelta(rng.integers(0, 365, rows), unit="D")
    pd.DataFrame({
        "order_id": np.arange(1001, 1001 + rows),
        "order_date": days.strftime("%Y-%m-%d"),
        "region": np.array(["West", "North", "East", "South"], dtype=object)[rng.integers(0, 4, rows)],
        "product": products[pick],
        "qty": rng.integers(1, 12, rows),
        "unit_price": prices[pick],
    }).to_csv(path, index=False)


def rss_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " not found")


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def reset_peak():
    """Hands freed heap back and starts the peak anew; returns the size now."""
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return rss_kib("VmRSS")


def facade_side(csv, drop_loaded):
    from quorvanecore.pipecore import DataPipelineInternal
    from quorvanecore.sheetkeeper import WorksheetManager
    from quorvanecore.wirebase import LocalFileConnConf

    times = {}
    start = time.perf_counter()
    loader = WorksheetManager()
    assert loader.load(LocalFileConnConf(file_path=csv)).success
    times["load"] = time.perf_counter() - start
    held = [loader]
    start = time.perf_counter()
    pipe = DataPipelineInternal(df=loader.sheetbook.df)
    times["setup"] = time.perf_counter() - start
    if drop_loaded:
        loader.sheetbook.df = None
        held.clear()
    base = reset_peak()
    work = [
        ("rename", lambda: pipe.rename_column("qty", "units")),
        ("retype", lambda: pipe.change_column_type("order_date", "DateTime")),
        ("formula", lambda: pipe.run_formula("revenue", "col[units] * col[unit_price]")),
        ("udf formula", lambda: (pipe.register_udf_code(udf_bulk_discount),
                                 pipe.run_formula("net_revenue", "UDF_BULK_DISCOUNT(col[revenue])"))),
        ("filter", lambda: pipe.filter("col[net_revenue] > 100")),
        ("sort", lambda: pipe.sort_column(["net_revenue"], [False])),
    ]
    faults = {}
    for name, call in work:
        start, flt = time.perf_counter(), minor_faults()
        call()
        times[name] = time.perf_counter() - start
        faults[name] = minor_faults() - flt
    peak = rss_kib("VmHWM")
    return times, faults, (peak - base) / 1024, pipe.sheetkeeper.sheetbook.df


def pandas_side(csv, drop_loaded):
    times = {}
    start = time.perf_counter()
    loaded = pd.read_csv(csv)
    times["load"] = time.perf_counter() - start
    times["setup"] = 0.0
    held = [loaded]
    df = loaded
    if drop_loaded:
        held.clear()
    del loaded
    base = reset_peak()
    work = [
        ("rename", lambda df: df.rename(columns={"qty": "units"})),
        ("retype", lambda df: df.assign(order_date=pd.to_datetime(df["order_date"], errors="coerce"))),
        ("formula", lambda df: df.assign(revenue=df["units"] * df["unit_price"])),
        ("udf formula", lambda df: df.assign(net_revenue=df["revenue"].map(udf_bulk_discount))),
        ("filter", lambda df: df[df["net_revenue"] > 100]),
        ("sort", lambda df: df.sort_values(by=["net_revenue"], ascending=[False])),
    ]
    faults = {}
    for name, step in work:
        start, flt = time.perf_counter(), minor_faults()
        df = step(df)
        times[name] = time.perf_counter() - start
        faults[name] = minor_faults() - flt
    peak = rss_kib("VmHWM")
    return times, faults, (peak - base) / 1024, df


def child(side, csv, dump, drop_loaded):
    run = facade_side if side == "facade" else pandas_side
    times, faults, added_mib, df = run(csv, drop_loaded)
    if dump:
        df.to_pickle(dump)
    print(json.dumps({"times": times, "faults": faults, "added_mib": added_mib}))


def run_child(side, csv, drop_loaded, dump=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--child=" + side, "--csv=" + csv]
    if dump:
        cmd.append("--dump=" + dump)
    if drop_loaded:
        cmd.append("--drop-loaded")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    rows = int(ARGS[0]) if ARGS else 1_000_000
    rounds = int(ARGS[1]) if len(ARGS) > 1 else 5
    drop_loaded = "--drop-loaded" in FLAGS
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "sales.csv")
        write_sales(csv, rows)
        dumps = {side: os.path.join(tmp, side + ".pkl") for side in ("facade", "pandas")}
        for side, path in dumps.items():
            run_child(side, csv, drop_loaded, dump=path)
        pd.testing.assert_frame_equal(pd.read_pickle(dumps["facade"]), pd.read_pickle(dumps["pandas"]))
        results = {"facade": [], "pandas": []}
        for _ in range(rounds):
            for side in results:
                results[side].append(run_child(side, csv, drop_loaded))
    median = {side: {name: statistics.median(r["times"][name] for r in runs) for name in ["load", "setup"] + STEPS}
              for side, runs in results.items()}
    memory = {side: statistics.median(r["added_mib"] for r in runs) for side, runs in results.items()}
    faults = {side: {name: statistics.median(r["faults"][name] for r in runs) for name in STEPS}
              for side, runs in results.items()}
    print(f"{rows} rows, medians of {rounds} runs per side; caller {'drops' if drop_loaded else 'keeps'} "
          "the loaded frame; ratio = facade / pandas")
    print(f"{'setup':12s} facade {median['facade']['setup'] * 1e3:9.1f} ms  (building the facade; counted in the total)")
    for name in ["load"] + STEPS:
        f, p = median["facade"][name], median["pandas"][name]
        line = f"{name:12s} facade {f * 1e3:9.1f} ms  pandas {p * 1e3:9.1f} ms  ratio {f / p:5.2f}"
        if name in faults["facade"]:
            line += f"  page faults {faults['facade'][name]:7.0f} / {faults['pandas'][name]:7.0f}"
        print(line)
    total = {side: sum(values.values()) for side, values in median.items()}
    print(f"{'load..sort':12s} facade {total['facade'] * 1e3:9.1f} ms  pandas {total['pandas'] * 1e3:9.1f} ms  "
          f"ratio {total['facade'] / total['pandas']:5.2f}")
    print(f"{'memory added':12s} facade {memory['facade']:9.1f} MiB pandas {memory['pandas']:9.1f} MiB "
          f"ratio {memory['facade'] / memory['pandas']:5.2f}")


if __name__ == "__main__":
    opts = dict(f[2:].split("=", 1) for f in FLAGS if "=" in f)
    if "child" in opts:
        child(opts["child"], opts["csv"], opts.get("dump"), "--drop-loaded" in FLAGS)
    else:
        main()
