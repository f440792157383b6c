"""A sort, a filter keeping one end of the order and a formula on Dask,
against Dask's own `sort_values`, filter and `assign` of the same frame: the
tasks of each graph (of the frame, and of its head), and a whole `compute()` and a `head(5)` after it, each
in a fresh process, in seconds and peak memory (Python's and numpy's
allocations traced during it). Rows are checked first: ours
against pandas, whole and by head, and Dask's own against pandas.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_tabshaper_dask_sort_filtered.py [--parts 8,64,500]
        [--rows 200000] [--kept 0.02]

Run it once with an older build on PYTHONPATH to compare before and after.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import tracemalloc


def frame(rows):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(105)
    return pd.DataFrame({"r": np.arange(rows), "price": np.round(100 + np.cumsum(rng.normal(0, 1, rows)) * 0.3, 6),
                         "v": rng.random(rows)})


def threshold(pdf, kept):
    return float(pdf["price"].quantile(1 - kept))


def ours(ddf, cut):
    import quorvanecore.pipecore as pc

    p = pc.DataPipelineInternal(df=ddf)
    p.sort_column(["price"], [False])
    p.filter(f"col[price] > {cut!r}")
    p.run_formula("f", "col[price] * 2 + col[v]")
    return p.get_df_copy()


def own(ddf, cut):
    chain = ddf.sort_values("price", ascending=False)
    chain = chain[chain["price"] > cut]
    return chain.assign(f=chain["price"] * 2 + chain["v"])


def wanted(pdf, cut):
    want = pdf.sort_values("price", ascending=False, kind="stable")
    want = want[want["price"] > cut]
    return want.assign(f=want["price"] * 2 + want["v"])


def child(way, chain, parts, rows, kept):
    """One measurement in this fresh process: prints a JSON line."""
    import dask
    import dask.dataframe as dd

    dask.config.set(scheduler="threads")
    pdf = frame(rows)
    cut = threshold(pdf, kept)
    out = (ours if chain == "ours" else own)(dd.from_pandas(pdf, npartitions=parts), cut)
    taken = out if way == "compute" else out.head(5, compute=False)
    tasks = len(taken.optimize().__dask_graph__())
    tracemalloc.start()
    start = time.perf_counter()
    got = out.compute() if way == "compute" else out.head(5)
    seconds = time.perf_counter() - start
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print(json.dumps({"tasks": tasks, "seconds": seconds, "peak_mb": peak / 2 ** 20, "rows": len(got),
                      "sizes": [int(n) for n in out.map_partitions(len).compute()] if way == "compute" else None}))


def check(parts, rows, kept):
    import dask.dataframe as dd
    import pandas as pd

    pdf = frame(rows)
    cut = threshold(pdf, kept)
    want = wanted(pdf, cut)
    got = ours(dd.from_pandas(pdf, npartitions=parts), cut)
    pd.testing.assert_frame_equal(got.compute(), want)
    pd.testing.assert_frame_equal(got.head(5), want.head(5))
    theirs = own(dd.from_pandas(pdf, npartitions=parts), cut).compute()
    pd.testing.assert_frame_equal(theirs.sort_values(["price", "r"], ascending=[False, True]),
                                  want.sort_values(["price", "r"], ascending=[False, True]))


def measure(way, chain, parts, rows, kept):
    done = subprocess.run([sys.executable, __file__, "--child", way, chain, str(parts), str(rows), str(kept)],
                          capture_output=True, text=True, check=True, env=os.environ)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--parts", default="8,64,500", help="partition counts")
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--kept", type=float, default=0.02, help="the share of rows the filter keeps")
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        way, chain, parts, rows, kept = args.child
        child(way, chain, int(parts), int(rows), float(kept))
        return
    for parts in (int(p) for p in args.parts.split(",")):
        check(parts, args.rows, args.kept)
        for way in ("compute", "head"):
            mine, theirs = (measure(way, chain, parts, args.rows, args.kept) for chain in ("ours", "own"))
            sizes = mine["sizes"]
            shape = f" partitions hold {min(sizes)} to {max(sizes)} rows" if sizes else ""
            print(f"{parts} partitions, {args.rows:,} rows, {way}: tasks {mine['tasks']} / own {theirs['tasks']}, "
                  f"{mine['seconds']:.2f} s / {theirs['seconds']:.2f} s, "
                  f"peak {mine['peak_mb']:.1f} MB / {theirs['peak_mb']:.1f} MB;{shape}", flush=True)


if __name__ == "__main__":
    main()
