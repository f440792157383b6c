"""A Dask sort's rows depend only on the data a compute reads: nothing kept
from an earlier compute, a function's module or a file's status decides
where a row goes, and nothing of a frame the caller dropped stays held."""
import gc
import weakref

import dask
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from dask_layouts import CountedReads  # noqa: E402
from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402


def step(kind, **params):
    return Step(getattr(StepType, kind), {StepParam[k]: v for k, v in params.items()}, False)


def sort(ts, frame, *names, ascending=True):
    return ts.run_step(frame, step("SORT", COLUMN_LIST=list(names), ASCENDING_LIST=[ascending] * len(names)))


def csv_rows(frame, folder):
    folder.mkdir()
    frame.to_csv(str(folder / "part-*.csv"))
    return pd.concat([pd.read_csv(path, index_col=0) for path in sorted(folder.glob("part-*.csv"))])


def every_way(frame, folder, made_before=None):
    """The frame's rows taken in every way a user takes them."""
    ways = {
        "compute": frame.compute(),
        "head": frame.head(5, npartitions=-1),
        "tail": frame.tail(2),
        "partitions": pd.concat([frame.partitions[i].compute() for i in range(frame.npartitions)]),
        "delayed": pd.concat(dask.compute(*frame.to_delayed())),
        "csv": csv_rows(frame, folder),
    }
    if made_before is not None:
        ways["made before"] = pd.concat(dask.compute(*made_before))
    return ways


def assert_every_way(frame, want, folder, made_before=None):
    for way, got in every_way(frame, folder, made_before).items():
        expected = want.head(5) if way == "head" else want.tail(len(got)) if way == "tail" else want
        if way == "tail":
            assert len(got), "tail: the last partition is empty"
        try:
            pd.testing.assert_frame_equal(got, expected, check_dtype=way != "csv", check_index_type=way != "csv")
        except AssertionError as e:
            raise AssertionError(f"{way}: {e}") from None


IDS = pd.DataFrame({"id": np.arange(12), "v": np.arange(12) * 10})

RANKED = """def ranked(df):
    return df.map_partitions(rank_of, meta=df._meta.assign(rank=0))

def rank_of(part):
    lookup = pd.read_csv({path!r})
    return part.assign(rank=part["id"].map(dict(zip(lookup["id"], lookup["rank"]))).astype("int64"))
"""


def test_custom_code_reading_a_lookup_file_is_sorted_as_the_file_is_now(ts, tmp_path):
    # Custom code's functions carry the package's module name; what they
    # read may change between computes all the same.
    lookup = tmp_path / "lookup.csv"
    pd.DataFrame({"id": IDS["id"], "rank": IDS["id"]}).to_csv(lookup, index=False)
    code = step("RUN_CODE", CODE_BLOCK=RANKED.format(path=str(lookup)), CODE_BLOCK_IS_ENCODED=False)
    frame = sort(ts, ts.run_step(dd.from_pandas(IDS, npartitions=3), code), "rank")
    assert_every_way(frame, IDS.assign(rank=IDS["id"]), tmp_path / "first")
    made_before = frame.to_delayed()
    pd.DataFrame({"id": IDS["id"], "rank": 11 - IDS["id"]}).to_csv(lookup, index=False)
    want = IDS.assign(rank=11 - IDS["id"]).sort_values("rank", kind="stable")
    assert_every_way(frame, want, tmp_path / "second", made_before)


def named_alike():
    # Dask names a column of objects by its values joined with "-".
    texts = ["c", "d", "e", "f", "g", "h", "i", "j", "k", "l"]
    return (pd.DataFrame({"t": ["a-z", "b"] + texts, "n": range(12)}),
            pd.DataFrame({"t": ["a", "z-b"] + texts, "n": range(12)}))


@pytest.mark.parametrize("ascending", [True, False])
def test_a_frame_named_like_a_dropped_one_keeps_its_own_rows(ts, tmp_path, ascending):
    first, second = named_alike()
    with dask.config.set({"dataframe.convert-string": False}):
        if dd.from_pandas(first, npartitions=3)._name != dd.from_pandas(second, npartitions=3)._name:
            pytest.skip("this Dask release names the two frames apart")
        frame = sort(ts, dd.from_pandas(first, npartitions=3), "t", ascending=ascending)
        every_way(frame, tmp_path / "first")
        del frame
        gc.collect()
        pd.testing.assert_frame_equal(dd.from_pandas(second, npartitions=3).compute(), second)
        frame = sort(ts, dd.from_pandas(second, npartitions=3), "t", ascending=ascending)
        want = second.sort_values("t", ascending=ascending, kind="stable")
        assert_every_way(frame, want, tmp_path / "second")


def held(rows):
    """The pandas frames of `rows` rows the process holds."""
    return sum(1 for o in gc.get_objects() if isinstance(o, pd.DataFrame) and len(o) == rows)


def test_frames_the_caller_dropped_are_not_held(ts):
    # Sorted, filtered and taken every way, then dropped: nothing of them
    # stays, however many frames came before.
    rows = 4_321
    gc.collect()
    before = held(rows)
    exprs = []
    for i in range(8):
        pdf = pd.DataFrame({"x": np.random.default_rng(i).normal(size=rows), "n": np.arange(rows)})
        frame = sort(ts, dd.from_pandas(pdf, npartitions=4), "x")
        frame = ts.run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION="col[n] >= 0"))
        frame = ts.run_step(frame, step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="ABS(col[x])"))
        frame = sort(ts, frame, "y")
        frame.head(3)
        pd.testing.assert_frame_equal(frame.compute()[["x", "n"]], pdf.assign(y=pdf["x"].abs())
                                      .sort_values("y", kind="stable")[["x", "n"]])
        dask.compute(*frame.to_delayed())
        exprs.append(weakref.ref(frame.expr))
        del pdf, frame
    gc.collect()
    assert [ref() for ref in exprs] == [None] * 8
    assert held(rows) == before


def test_the_first_compute_of_a_chain_grows_with_its_sorts(ts, built):
    # Each sort's cut is a task of the compute: the first compute of k
    # pairs of a formula and a sort reads the source once, and Dask builds
    # and runs about k times the work of one pair.
    rows = pd.DataFrame({"x": np.random.default_rng(5).normal(size=24)})
    made, tasks = {}, {}
    for pairs in (8, 32):
        source = CountedReads(rows, 3)
        frame = source.frame()
        want = rows
        for i in range(pairs):
            frame = ts.run_step(frame, step("RUN_FORMULA", NEW_COLUMN_NAME=f"a{i}",
                                            FORMULA_EXPRESSION=f"ABS(col[x]) + {i % 3}"))
            frame = sort(ts, frame, f"a{i}", ascending=i % 2 == 0)
            want = want.assign(**{f"a{i}": want["x"].abs() + i % 3}).sort_values(
                f"a{i}", ascending=i % 2 == 0, kind="stable")
        built[0], source.counts = 0, [0, 0, 0]
        got = pd.concat(dask.compute(*frame.to_delayed()))
        made[pairs], tasks[pairs] = built[0], len(frame.optimize().__dask_graph__())
        pd.testing.assert_frame_equal(got, want)
        assert source.counts == [1, 1, 1], f"{pairs} pairs read the source {source.counts} times"
    assert made[32] <= 5 * made[8], f"Dask built {made[8]} expressions for 8 pairs, {made[32]} for 32"
    assert tasks[32] <= 4 * tasks[8], f"{tasks[8]} tasks for 8 pairs, {tasks[32]} for 32"


GLUE_ALONE = """
import pickle, sys
sys.modules["dask"] = None  # any import of Dask fails
import pandas as pd
summary, cut, split, joined, split_rows, gathered, assign, placed = pickle.loads(sys.stdin.buffer.read())
parts = [pd.DataFrame({"x": [5.0, 1.0, 9.0, 1.0]}), pd.DataFrame({"x": [2.0, 8.0, None, 1.0]}, index=[4, 5, 6, 7])]
by, up = ["x"], [True]
cuts = cut(2, by, up, *[summary(part, by, up, 256) for part in parts])
pieces = [split(part, cuts, i, 2, by, up) for i, part in enumerate(parts)]
splits = [split_rows(part, cuts, i, 2, by, up) for i, part in enumerate(parts)]
assigned = pd.concat([assign(part, cuts, i, by, up) for i, part in enumerate(parts)])
outs = [
    pd.concat([joined(by, up, *[p[j] for p in pieces]) for j in range(2)]),
    pd.concat([gathered(splits, j, by, up) for j in range(2)]),
    pd.concat([placed(assigned[assigned["_partitions"] == j].drop(columns="_partitions")[::-1], parts[0], by, up)
               for j in range(2)]),
]
sys.stdout.write(pd.Series([out.to_json() for out in outs]).to_json())
"""


def test_the_sort_tasks_unpickle_and_run_where_dask_cannot_be_imported():
    # A worker finds the tasks' functions by reference in the glue module,
    # which imports pandas and numpy only.
    import json
    import os
    import pickle
    import subprocess
    import sys

    from quorvanecore import _daskglue as glue

    tasks = [glue.sort_summary, glue.sort_cuts, glue.sort_split, glue.sort_pieces, glue.split_rows,
             glue.sort_gathered, glue.sort_assign, glue.sort_placed]
    done = subprocess.run([sys.executable, "-c", GLUE_ALONE], input=pickle.dumps(tasks), capture_output=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), check=True)
    for out in json.loads(done.stdout).values():
        got = json.loads(out)["x"]
        assert list(got.items()) == [("1", 1.0), ("3", 1.0), ("7", 1.0), ("4", 2.0), ("0", 5.0), ("5", 8.0),
                                     ("2", 9.0), ("6", None)]
