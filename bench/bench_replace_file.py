"""What syncing the folder after the move costs a replaced file: a CSV export
of a large frame and a settings save, each timed with the folder sync and
with it skipped (the new file itself is synced in both). Outputs are checked
first: the export is byte for byte what pandas writes, the settings file reads
back with the saved value. The ratio is with / without; on a shared machine
the export's own noise can exceed the sync, so the time spent in the folder's
sync itself is printed too.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_replace_file.py [rows] [saves]
"""
import configparser
import contextlib
import os
import stat
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
SAVES = int(sys.argv[2]) if len(sys.argv) > 2 else 200
EXPORTS = 5


@contextlib.contextmanager
def folder_syncs(skip, spent):
    """os.fsync as before for files; for folders skipped, or timed into spent[0]."""
    real = os.fsync

    def fsync(fd):
        if not stat.S_ISDIR(os.fstat(fd).st_mode):
            real(fd)
        elif not skip:
            start = time.perf_counter()
            real(fd)
            spent[0] += time.perf_counter() - start

    os.fsync = fsync
    try:
        yield
    finally:
        os.fsync = real


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def both(fn, repeat):
    """Median seconds with the folder sync and without, interleaved so that
    both see the same state of the disk, and the median time spent in the
    folder's sync itself (what the sync costs, free of the run's noise)."""
    with_sync, without, in_sync = [], [], []
    for _ in range(repeat):
        spent = [0.0]
        with folder_syncs(False, spent):
            with_sync.append(timed(fn))
        in_sync.append(spent[0])
        with folder_syncs(True, spent):
            without.append(timed(fn))
    return statistics.median(with_sync), statistics.median(without), statistics.median(in_sync)


def report(name, with_sync, without, in_sync):
    print(f"{name:14s} with folder sync {with_sync * 1e3:10.3f} ms   without {without * 1e3:10.3f} ms   "
          f"ratio {with_sync / without:6.3f}   in the folder sync {in_sync * 1e3:7.3f} ms "
          f"({in_sync / with_sync:.2%} of the run)")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        os.mkdir(home)
        os.environ["HOME"] = home  # the settings file lands here, never in the real home
        import quorvanecore.basesettings as bs
        from quorvanecore.sheetkeeper import WorksheetManager

        rng = np.random.default_rng(7)
        df = pd.DataFrame({"id": np.arange(ROWS), "value": rng.random(ROWS),
                           "city": rng.choice(["Zürich", "Lyon", "Kyōto", "Oslo"], ROWS)})
        m = WorksheetManager()
        m.load_df(df=df)
        target = os.path.join(tmp, "export.csv")
        assert m.export_to_csv(target).success
        with open(target, "rb") as f:
            assert f.read() == df.to_csv(index=False).encode("utf-8")
        print(f"CSV export: {ROWS} rows ({os.path.getsize(target) / 1e6:.0f} MB); settings save: {SAVES} saves")
        report("CSV export", *both(lambda: m.export_to_csv(target), EXPORTS))

        conf = bs.CoreConf()
        conf.config["bench"] = {"key": "saved"}
        conf._save()
        back = configparser.ConfigParser()
        back.read(conf.get_config_file_path(), encoding="utf-8")
        assert back["bench"]["key"] == "saved"
        report("settings save", *both(conf._save, SAVES))


if __name__ == "__main__":
    main()
