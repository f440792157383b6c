"""Loading one large CSV file with each technique against pandas doing the
same work: the whole file (read_csv), its first rows (nrows), its last rows
(the whole file's tail) and a random draw (the whole file's sample). Outputs
are checked first (whole, first and last rows equal pandas'; the random rows
are rows of the file). The loads refuse files whose first row pandas would
split into row labels: the whole and top reads look at the index pandas
gives, bottom and random read the file's first row once more (natively).
The ratios show what that costs beside pandas.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_diskitem_csv_load.py [rows] [samples]
"""
import os
import sys
import tempfile
import timeit

import pandas as pd

from quorvanecore.diskitem import LocalFile

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
SAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000


def best(fn, repeat=3):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    lf = LocalFile()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.csv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("id,city,value,note\n")
            f.writelines(f"{i},Zürich{i % 10},{i * 0.25},row {i % 97}\n" for i in range(ROWS))
        whole = pd.read_csv(path)
        assert whole.equals(lf.load_csv(path, "utf-8", "all"))
        assert whole.head(SAMPLES).equals(lf.load_csv(path, "utf-8", "top", SAMPLES))
        assert whole.tail(SAMPLES).reset_index(drop=True).equals(lf.load_csv(path, "utf-8", "bottom", SAMPLES, ROWS))
        drawn = lf.load_csv(path, "utf-8", "random", SAMPLES, ROWS)
        assert len(drawn) == SAMPLES and drawn["id"].is_unique
        assert drawn.equals(whole.iloc[drawn["id"]].reset_index(drop=True))

        print(f"{ROWS:,} rows, {os.path.getsize(path) / 2 ** 20:.0f} MiB, samples {SAMPLES:,}")
        cases = [
            ("all", lambda: lf.load_csv(path, "utf-8", "all"), lambda: pd.read_csv(path)),
            ("top", lambda: lf.load_csv(path, "utf-8", "top", SAMPLES), lambda: pd.read_csv(path, nrows=SAMPLES)),
            ("bottom", lambda: lf.load_csv(path, "utf-8", "bottom", SAMPLES, ROWS),
             lambda: pd.read_csv(path).tail(SAMPLES)),
            ("random", lambda: lf.load_csv(path, "utf-8", "random", SAMPLES, ROWS),
             lambda: pd.read_csv(path).sample(SAMPLES)),
        ]
        for name, ours, theirs in cases:
            a, b = best(ours), best(theirs)
            print(f"{name:>6}: ours {a:8.4f} s  pandas {b:8.4f} s  ours/pandas {a / b:6.3f}")


if __name__ == "__main__":
    main()
