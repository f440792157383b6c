"""Builders given many values, side by side with json.dumps of the same
values: a builder's own work (reading the values, keeping them, making,
checking, running and recording the step, everything but pandas' own
replace or drop) and the save of the worksheet, against json.dumps of the
steps. Output is checked first: the step keeps the list given, the session
frame is pandas' own, and the saved file reopens to the same steps.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_builder_values.py [N ...]

update_values is timed with pandas' Series.replace made a copy (pandas'
replace of a list reads it item by item in Python: 15 s at 100,000 old
values); delete_columns is timed whole, less pandas' own drop of the same
names (in the order the step keeps them) timed alone. Ratios are best of 3.
"""
import json
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa

import quorvanecore.pipecore as pc
from quorvanecore.steps import StepParam

SIZES = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
KINDS = {
    "list": list,
    "numpy array": lambda v: np.array(v, dtype=object),
    "set": lambda v: set(v),
    "pyarrow array": pa.array,
}


def best(fn, setup=lambda: None, repeat=3):
    times = []
    for _ in range(repeat):
        state = setup()
        start = time.perf_counter()
        fn(state)
        times.append(time.perf_counter() - start)
    return min(times)


def dumps_time(values):
    return best(lambda _: json.dumps(values))


def steps_json(manager):
    return [{k.name: v for k, v in s.step_params.items()} for s in manager.sheetbook.step_list]


def check_outputs():
    """Small runs, real pandas: what the step keeps and does is pandas' own."""
    df = pd.DataFrame({"d": ["v1", "v2", "x"], "c0": [1, 2, 3], "c1": [4, 5, 6]})
    for kind, make in KINDS.items():
        p = pc.DataPipelineInternal(df=df.copy())
        p.update_values("d", make(["v1", "v2"]), "z")
        pd.testing.assert_frame_equal(p.get_df_copy(), df.assign(d=df["d"].replace(["v1", "v2"], "z")))
        assert sorted(p.sheetkeeper.sheetbook.step_list[-1].step_params[StepParam.OLD_VALUE]) == ["v1", "v2"], kind
        p.delete_columns(make(["c0", "c1"]))
        assert list(p.get_df_copy().columns) == ["d"], kind
        with tempfile.TemporaryDirectory() as d:
            path = str(Path(d) / "w.qvn")
            p.save_sheetbook(path, "ALL", None)
            again = pc.WorksheetManager()
            assert again.load_sheetbook(pc.LocalFileConnConf(file_path=path)).success, kind
            assert [list(s.step_params.values()) for s in again.sheetbook.step_list] == [
                list(s.step_params.values()) for s in p.sheetkeeper.sheetbook.step_list], kind


def update_values_case(n, kind, make):
    old = [f"v{i}" for i in range(n)]
    given = make(old)
    as_list = given.to_pylist() if isinstance(given, pa.Array) else list(given)
    df = pd.DataFrame({"d": ["v1", "x"]})
    replace = pd.Series.replace
    pd.Series.replace = lambda self, *a, **k: self.copy()
    try:
        t_call = best(lambda p: p.update_values("d", given, "z"), lambda: pc.DataPipelineInternal(df=df.copy()))
        p = pc.DataPipelineInternal(df=df.copy())
        p.update_values("d", given, "z")
    finally:
        pd.Series.replace = replace
    return t_call, dumps_time(as_list), p


def delete_columns_case(n, kind, make):
    names = [f"c{i}" for i in range(n)]
    df = pd.DataFrame(np.zeros((1, n + 1)), columns=[*names, "kept"])
    given = make(names)
    p = pc.DataPipelineInternal(df=df)
    p.delete_columns(given)
    # pandas' drop of the names in the order the step keeps them (a set's
    # own order costs pandas more than the list's).
    kept = p.sheetkeeper.sheetbook.step_list[-1].step_params[StepParam.COLUMN_LIST]
    t_call = best(lambda p: p.delete_columns(given), lambda: pc.DataPipelineInternal(df=df))
    t_pandas = best(lambda _: df.drop(columns=kept))
    return t_call - t_pandas, dumps_time(names), p


def save_time(p):
    with tempfile.TemporaryDirectory() as d:
        path = str(Path(d) / "w.qvn")
        t_save = best(lambda _: p.save_sheetbook(path, "ALL", None))
    steps = steps_json(p.sheetkeeper)
    t_dumps = best(lambda _: json.dumps(steps))
    return t_save, t_dumps


def main():
    check_outputs()
    print("ratio = builder's own work / json.dumps of the values; save / json.dumps of the steps")
    for n in SIZES:
        for label, case in [("update_values", update_values_case), ("delete_columns", delete_columns_case)]:
            for kind, make in KINDS.items():
                if label == "delete_columns" and n > 200_000 and kind != "list":
                    continue  # a frame of a million columns is made once, for the list
                t_own, t_dumps, p = case(n, kind, make)
                t_save, t_steps = save_time(p)
                print(f"{label:15s} {n:>9,} {kind:14s} own {t_own:7.3f} s dumps {t_dumps:6.3f} s "
                      f"ratio {t_own / t_dumps:5.2f} | save {t_save:7.3f} s dumps {t_steps:6.3f} s "
                      f"ratio {t_save / t_steps:5.2f}")


if __name__ == "__main__":
    main()
