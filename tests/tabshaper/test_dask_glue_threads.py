"""Dask frames built and computed in several threads at once: on Python
3.11 a cached property holds one lock for every instance of its class, and
two threads filling two such properties in opposite orders hang for good
(each its own pipeline, or a distributed scheduler in this process turning
a persisted graph into tasks in a thread of its own). The glue's take no
lock, and once the package meets a Dask frame neither do Dask's."""
import functools
import importlib
import inspect
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pandas as pd
import pytest
from patience import patient

dd = pytest.importorskip("dask.dataframe")

from dask.dataframe.dask_expr._expr import Expr  # noqa: E402
from quorvanecore._daskglue import exprs  # noqa: E402


def _cached_attributes():
    """Every cached property of the glue's classes, as (class, name)."""
    found = []
    for module in sorted({*exprs.EXPR_CLASSES.values(), "exprs"}):
        owner = importlib.import_module(f"quorvanecore._daskglue.{module}")
        for cls in vars(owner).values():
            # The package names those of exprs as its own.
            if inspect.isclass(cls) and cls.__module__ in (owner.__name__, "quorvanecore._daskglue"):
                found += [(cls, name) for name, value in vars(cls).items()
                          if isinstance(value, functools.cached_property)]
    return found


def test_no_cached_property_of_the_glue_takes_a_lock():
    found = _cached_attributes()
    assert {f"{cls.__name__}.{name}" for cls, name in found} >= {"FrameShaped._meta", "DaskSortAssigned._meta",
                                                                 "GraphWhenRead.graph", "DaskMadeGraph._name"}
    assert [f"{cls.__name__}.{name}" for cls, name in found
            if type(vars(cls)[name]) is not exprs.cached_attribute] == []


class _Gate:
    entered = go = None


class Held(Expr):
    """A frame slow to give its columns: until the test lets it go."""

    _parameters = ["frame"]

    @property
    def _meta(self):
        _Gate.entered.set()
        assert _Gate.go.wait(patient(60)), "never let go"
        return self.frame._meta


def _glue_s(expr):
    from quorvanecore._daskglue.sorting import FrameShaped

    return FrameShaped(expr), []


def _dask_s(expr):
    # Dask's own on 3.11 once the package has met a Dask frame.
    from dask.dataframe.dask_expr._expr import Assign

    _met_a_dask_frame()
    return Assign(expr, "c", 1), ["c"]


@pytest.mark.parametrize("shaped", [_glue_s, _dask_s])
def test_a_frame_s_columns_read_while_another_thread_reads_another_s(shaped):
    # One thread is held inside a cached property, FrameShaped._meta or
    # Dask's Assign._meta (the frame below it is slow to give its columns);
    # another reads the same property of another frame, and must not wait
    # for the first.
    entered, go = _Gate.entered, _Gate.go = threading.Event(), threading.Event()
    pdf = pd.DataFrame({"a": np.arange(6), "b": np.arange(6.0)})
    held, added = shaped(Held(dd.from_pandas(pdf, npartitions=2).expr))
    free, _ = shaped(dd.from_pandas(pdf[["b"]], npartitions=2).expr)
    got = {}
    first = threading.Thread(target=lambda: got.setdefault("held", held._meta))
    second = threading.Thread(target=lambda: got.setdefault("free", free._meta))
    first.start()
    try:
        assert entered.wait(patient(60))
        second.start()
        second.join(patient(20))
        assert not second.is_alive(), "the second thread waited for the first"
        assert list(got["free"].columns) == ["b", *added]
    finally:
        go.set()
        first.join()
        second.join()
    assert list(got["held"].columns) == ["a", "b", *added]
    # Computed once each, and kept.
    assert held._meta is got["held"]


# The user's loop on a LocalCluster whose scheduler runs in the same
# process: one pipeline persisted without waiting, the next built on the
# same source meanwhile. The child's own watchdog prints every thread's
# stack and ends it when a round makes no progress.
CHILD = textwrap.dedent("""
    import faulthandler
    import sys

    import dask
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd
    from distributed import Client, LocalCluster

    from quorvanecore.pipecore import DataPipelineInternal


    def double_v(df):
        df["y"] = df["v"] * 2
        return df


    def make_frame(n, i):
        rng = np.random.default_rng(i)
        return pd.DataFrame({"key": rng.integers(0, 40, n), "v": rng.random(n) + i})


    def add_y(pipe, how):
        if how == "formula":
            pipe.run_formula("y", "col[v] * 2")
        else:
            pipe.run_custom_code(double_v)


    def main(rounds, persisted, later, quiet):
        # Threads switch far more often than by default, so the two meet
        # in the windows a hang needs.
        sys.setswitchinterval(1e-5)
        with dask.config.set({"dataframe.convert-string": False}), \\
                LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                             host="127.0.0.1") as cluster, Client(cluster) as client:
            for i in range(rounds):
                faulthandler.dump_traceback_later(quiet, exit=True)
                rows = make_frame(400, i)
                source = dd.from_pandas(rows, npartitions=7)
                first = DataPipelineInternal(df=source)
                first.sort_column(["key"], [True])
                add_y(first, persisted)
                held = client.persist(first.get_df_copy())  # not waited for
                second = DataPipelineInternal(df=source)
                second.sort_column(["key"], [True])
                add_y(second, later)
                got = second.get_df_copy().compute()
                want = rows.sort_values("key", kind="stable", ignore_index=True).assign(y=lambda f: f["v"] * 2)
                pd.testing.assert_frame_equal(got.reset_index(drop=True), want)
                del held
            faulthandler.cancel_dump_traceback_later()
        print("rounds done", rounds)


    if __name__ == "__main__":
        main(int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]))
""")

def _run_child(tmp_path, source, args, budget):
    """Runs `source` as a script in a process group of its own; its whole
    group is ended whatever happened. Gives (returncode, out, err)."""
    script = tmp_path / "loop.py"
    script.write_text(source)
    child = subprocess.Popen([sys.executable, str(script), *map(str, args)], cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, start_new_session=True)
    try:
        out, err = child.communicate(timeout=budget)
    finally:
        # The cluster's worker processes too, whatever happened.
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()
    return child.returncode, out, err


ROUNDS = 40


@pytest.mark.parametrize("persisted, later", [("custom_code", "formula"), ("formula", "custom_code")])
def test_steps_built_while_the_cluster_takes_a_persisted_sort_never_hang(tmp_path, persisted, later):
    # A round takes about a second on quiet cores; a hang held the user's
    # thread and the scheduler's for good.
    quiet = patient(60)
    code, out, err = _run_child(tmp_path, CHILD, [ROUNDS, persisted, later, quiet], quiet * (ROUNDS + 4))
    assert code == 0 and f"rounds done {ROUNDS}" in out, err[-6000:]


# Python 3.11: Dask's own cached properties, once the package has met a
# Dask frame, take no lock for the whole class; each value is filled once
# under a lock of its own instance.
LOCKED = sys.version_info < (3, 12)


def _met_a_dask_frame():
    from quorvanecore.tabshaper import TabshaperC

    assert TabshaperC.get_eng(dd.from_pandas(pd.DataFrame({"a": [1]}), npartitions=1)) == "DASK"


@pytest.mark.skipif(not LOCKED, reason="3.12 and later have no class-wide lock")
def test_dask_s_cached_properties_lock_one_instance_once_a_dask_frame_is_met():
    import dask._expr
    from dask.dataframe.dask_expr._expr import Assign, Blockwise

    _met_a_dask_frame()
    inside, go, calls = threading.Event(), threading.Event(), []

    class MadeLater(Blockwise):
        @functools.cached_property
        def slow(self):
            calls.append(self)
            if len(calls) == 1:
                inside.set()
                go.wait(patient(20))
            return object()

    # Dask's, those of its base class, and those of a class made later.
    for prop in (vars(Assign)["_meta"], vars(Blockwise)["_meta"], vars(dask._expr.Expr)["_name"],
                 vars(MadeLater)["slow"]):
        with prop.lock:
            # Another thread takes it at once: no class-wide lock is held.
            taken = threading.Thread(target=lambda: prop.lock.__enter__())
            taken.start()
            taken.join(patient(20))
            assert not taken.is_alive()

    # Bare instances: the property reads nothing of its operands.
    one, other = object.__new__(MadeLater), object.__new__(MadeLater)
    got = {}
    first = threading.Thread(target=lambda: got.setdefault("first", one.slow))
    first.start()
    assert inside.wait(patient(20))
    # Another instance fills while the first is being filled ...
    assert other.slow is not None
    # ... and a second reader of the first waits for its one value.
    second = threading.Thread(target=lambda: got.setdefault("second", one.slow))
    second.start()
    second.join(0.2)
    assert second.is_alive()
    go.set()
    first.join(patient(20))
    second.join(patient(20))
    assert got["first"] is got["second"] is one.slow
    assert [id(c) for c in calls].count(id(one)) == 1


@pytest.mark.skipif(LOCKED, reason="3.11 takes the lock out")
def test_dask_is_left_as_it_is_on_3_12_and_later():
    _met_a_dask_frame()
    import dask._expr

    assert "__init_subclass__" not in vars(dask._expr.Expr)


# Each of 8 threads builds a pipeline of its own on a small frame of its
# own and computes it, a round at a time; in every tenth round one thread
# also saves the worksheet and exports it while the others compute. On 3.11 two threads filling Dask's cached
# properties in opposite orders hung for good within a few rounds. The
# child's watchdog prints every thread's stack and ends it when a round
# makes no progress.
THREADED = textwrap.dedent("""
    import faulthandler
    import os
    import sys
    from concurrent.futures import ThreadPoolExecutor

    import dask
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd

    from quorvanecore.pipecore import DataPipelineInternal

    THREADS = 8


    def add_z(df):
        df["z"] = df["rev"] + 1
        return df


    def job(i, j):
        rng = np.random.default_rng(i * THREADS + j)
        rows = pd.DataFrame({"key": rng.integers(0, 9, 24), "qty": rng.integers(0, 9, 24).astype(str),
                             "price": rng.random(24) * 3})
        pipe = DataPipelineInternal(dd.from_pandas(rows, npartitions=1))
        pipe.change_column_type("qty", "Integer")
        pipe.run_formula("rev", "col[qty] * col[price]")
        pipe.filter("col[rev] > 5")
        pipe.sort_column(["key"], [True])
        pipe.run_custom_code(add_z)
        got = pipe.get_df_copy().compute()
        want = rows.assign(qty=rows["qty"].astype("int64"))
        want = want.assign(rev=want["qty"] * want["price"]).query("rev > 5")
        want = add_z(want.sort_values("key", kind="stable"))
        pd.testing.assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True))
        if i % 10 == 0 and j == i // 10:
            pipe.save_sheetbook(os.path.abspath(f"book{j}.qvn"), "ALL", None)
            pipe.sheetkeeper.export_to_csv(os.path.abspath(f"frame{j}.csv"))
            assert len(pd.read_csv(f"frame{j}.csv")) == len(want)


    def main(rounds, quiet):
        with ThreadPoolExecutor(THREADS) as pool:
            for i in range(rounds):
                faulthandler.dump_traceback_later(quiet, exit=True)
                for done in [pool.submit(job, i, j) for j in range(THREADS)]:
                    done.result()
        faulthandler.cancel_dump_traceback_later()
        print("rounds done", rounds)


    if __name__ == "__main__":
        rounds, quiet = int(sys.argv[1]), float(sys.argv[2])
        with dask.config.set({"dataframe.convert-string": False}):
            if sys.argv[3] == "threads":
                with dask.config.set(scheduler="threads"):
                    main(rounds, quiet)
            else:
                from distributed import Client, LocalCluster

                with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  host="127.0.0.1") as cluster, Client(cluster):
                    main(rounds, quiet)
""")


@pytest.mark.parametrize("scheduler, rounds", [("threads", 50), ("cluster", 3)])
def test_pipelines_of_8_threads_at_once_never_hang(tmp_path, scheduler, rounds):
    quiet = patient(60)
    code, out, err = _run_child(tmp_path, THREADED, [rounds, quiet, scheduler], quiet * (rounds + 4))
    assert code == 0 and f"rounds done {rounds}" in out, err[-6000:]


# The user's own Dask code beside the package, once the package has met a
# Dask frame: a value Dask draws once per expression (the random state of
# a split without a seed) must still be drawn once when two threads compute
# parts of the same split at once, or the parts lose and repeat rows.
SPLIT_IN_THREADS = textwrap.dedent("""\
    import faulthandler
    import sys
    import threading

    import dask.dataframe as dd
    import numpy as np
    import pandas as pd
    from quorvanecore.pipecore import DataPipelineInternal

    PARTS = 4


    def main(rounds, quiet):
        faulthandler.dump_traceback_later(quiet, exit=True)
        # Threads switch far more often than by default, so two of them
        # meet in the window the race needs.
        sys.setswitchinterval(1e-6)
        DataPipelineInternal(dd.from_pandas(pd.DataFrame({"a": [1, 2]}), npartitions=1)).filter("col[a] > 0")
        rows = pd.DataFrame({"v": np.arange(500)})
        for i in range(rounds):
            parts = dd.from_pandas(rows.assign(r=i), npartitions=50).random_split([1 / PARTS] * PARTS)
            got = [None] * PARTS
            start = threading.Barrier(PARTS)

            def part(k):
                start.wait()
                got[k] = parts[k].compute(scheduler="sync")["v"]

            threads = [threading.Thread(target=part, args=(k,)) for k in range(PARTS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            every = pd.concat(got)
            assert len(every) == len(rows) and every.is_unique, (i, [len(g) for g in got], every.nunique())
        faulthandler.cancel_dump_traceback_later()
        print("rounds done", rounds)


    if __name__ == "__main__":
        main(int(sys.argv[1]), float(sys.argv[2]))
""")


@pytest.mark.skipif(not LOCKED, reason="3.12 and later: Dask's own, the package changes nothing there")
def test_a_split_s_parts_computed_in_threads_after_the_package_met_dask_keep_every_row_once(tmp_path):
    rounds, quiet = 25, patient(120)
    code, out, err = _run_child(tmp_path, SPLIT_IN_THREADS, [rounds, quiet], quiet + 30)
    assert code == 0 and f"rounds done {rounds}" in out, err[-3000:]
