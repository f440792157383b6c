"""Bottom and random row sampling of a large CSV file against the best
pandas way to get the same rows: reading the whole file and taking its
tail, or a random draw of it. Outputs are checked first (the bottom rows are
equal; the random rows are rows of the file, none twice); the target is 20
times faster than pandas for samples far smaller than the file.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_diskitem_sampling.py [rows] [samples]
"""
import os
import sys
import tempfile
import timeit

import pandas as pd

from quorvanecore.diskitem import LocalFile

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
SAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000
TARGET = 20.0


def best(fn, repeat=3):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    lf = LocalFile()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "large.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("id,city,value\n")
            f.writelines(f"{i:08d},Zürich{i % 10},{i * 7 % 100000:06d}\n" for i in range(ROWS))
        whole = pd.read_csv(path, encoding="utf-8")

        bottom = lf._load_bottom(path, "utf-8", SAMPLES, ROWS)
        pd.testing.assert_frame_equal(bottom, whole.tail(SAMPLES).reset_index(drop=True))
        drawn = lf._load_random(path, "utf-8", SAMPLES, ROWS)
        assert len(drawn) == SAMPLES and drawn["id"].is_unique and drawn["id"].isin(whole["id"]).all()

        cases = [
            ("bottom", lambda: lf._load_bottom(path, "utf-8", SAMPLES, ROWS),
             lambda: pd.read_csv(path, encoding="utf-8").tail(SAMPLES).reset_index(drop=True)),
            ("random", lambda: lf._load_random(path, "utf-8", SAMPLES, ROWS),
             lambda: pd.read_csv(path, encoding="utf-8").sample(n=SAMPLES).reset_index(drop=True)),
        ]
        print(f"{ROWS} rows ({os.path.getsize(path) / 1e6:.0f} MB), {SAMPLES} samples, target {TARGET}x")
        ok = True
        for name, ours, peer in cases:
            t_ours, t_peer = best(ours), best(peer)
            ratio = t_peer / t_ours
            ok &= ratio >= TARGET
            print(f"{name:8s} ours {t_ours * 1e3:8.2f} ms  pandas {t_peer * 1e3:8.2f} ms  {ratio:7.1f}x")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
