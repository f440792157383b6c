"""Steps built on Dask frames beside a thread of Dask's that reads another
graph: on Python 3.11 a cached property holds one lock for every instance
of its class, and a distributed scheduler in this process turns a persisted
graph into tasks in a thread of its own, filling Dask's such properties and
the glue's. The glue's take no lock, so no step waits for that thread."""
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


def test_a_frame_s_columns_read_while_another_thread_reads_another_s():
    # One thread is held inside FrameShaped._meta (the frame below it is
    # slow to give its columns); another reads the same property of another
    # frame, and must not wait for the first.
    from quorvanecore._daskglue.sorting import FrameShaped

    entered, go = _Gate.entered, _Gate.go = threading.Event(), threading.Event()
    pdf = pd.DataFrame({"a": np.arange(6), "b": np.arange(6.0)})
    held = FrameShaped(Held(dd.from_pandas(pdf, npartitions=2).expr))
    free = FrameShaped(dd.from_pandas(pdf[["b"]], npartitions=2).expr)
    got = {}
    first = threading.Thread(target=lambda: got.setdefault("held", held._meta))
    second = threading.Thread(target=lambda: got.setdefault("free", free._meta))
    first.start()
    try:
        assert entered.wait(patient(60))
        second.start()
        second.join(patient(20))
        assert not second.is_alive(), "the second thread waited for the first"
        assert list(got["free"].columns) == ["b"]
    finally:
        go.set()
        first.join()
        second.join()
    assert list(got["held"].columns) == ["a", "b"]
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

ROUNDS = 40


@pytest.mark.parametrize("persisted, later", [("custom_code", "formula"), ("formula", "custom_code")])
def test_steps_built_while_the_cluster_takes_a_persisted_sort_never_hang(tmp_path, persisted, later):
    # A round takes about a second on quiet cores; a hang held the user's
    # thread and the scheduler's for good.
    script = tmp_path / "loop.py"
    script.write_text(CHILD)
    quiet = patient(60)
    child = subprocess.Popen([sys.executable, str(script), str(ROUNDS), persisted, later, str(quiet)],
                             cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, start_new_session=True)
    try:
        out, err = child.communicate(timeout=quiet * (ROUNDS + 4))
    finally:
        # The cluster's worker processes too, whatever happened.
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()
    assert child.returncode == 0 and f"rounds done {ROUNDS}" in out, err[-6000:]
