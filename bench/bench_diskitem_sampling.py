"""Bottom and random row sampling of a large CSV file against the best
pandas way to get the same rows: reading the whole file and taking its
tail, or a random draw of it. Outputs are checked first (the bottom rows are
equal; the random rows are rows of the file, none twice, as many as asked);
the target is 20 times faster than pandas for samples far smaller than the
file, rows of one length. Also shown: the bytes one call reads, for rows of
one length (one read) and for a file whose last rows are far longer than its
average (the read grows until it holds the rows asked; no target).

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


def bytes_read(fn):
    """Bytes the process reads during one call (None where /proc does not say)."""
    if not os.path.exists("/proc/self/io"):
        return None

    def rchar():
        with open("/proc/self/io") as f:
            return int(next(line for line in f if line.startswith("rchar:")).split()[1])
    before = rchar()
    fn()
    return rchar() - before


def write_file(path, long_tail):
    with open(path, "w", encoding="utf-8") as f:
        f.write("id,city,value\n")
        f.writelines(f"{i:08d},Zürich{i % 10},{i * 7 % 100000:06d}\n" for i in range(ROWS - long_tail))
        f.writelines(f"{i:08d},{'Zürich' * 40},{i * 7 % 100000:06d}\n" for i in range(ROWS - long_tail, ROWS))


def main():
    lf = LocalFile()
    ok = True
    print(f"{ROWS} rows, {SAMPLES} samples, target {TARGET}x")
    with tempfile.TemporaryDirectory() as tmp:
        # The last 2 % of rows ten times as long: the first read falls short.
        for label, long_tail in (("even rows", 0), ("long last rows", ROWS // 50)):
            path = os.path.join(tmp, "large.csv")
            write_file(path, long_tail)
            whole = pd.read_csv(path, encoding="utf-8")
            size = os.path.getsize(path)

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
            print(f"{label}: {size / 1e6:.0f} MB")
            for name, ours, peer in cases:
                spent = bytes_read(ours)
                t_ours, t_peer = best(ours), best(peer)
                ratio = t_peer / t_ours
                ok &= ratio >= TARGET or long_tail > 0
                shown = "" if spent is None else f"  read {spent:,} bytes"
                print(f"  {name:8s} ours {t_ours * 1e3:8.2f} ms  pandas {t_peer * 1e3:8.2f} ms  {ratio:7.1f}x{shown}")
            os.remove(path)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
