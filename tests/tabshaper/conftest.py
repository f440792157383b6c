import pathlib
import signal
import sys
import threading

import pandas as pd
import pytest

from fakes import gpu  # noqa: F401  (the fake GPU engine packages)
from patience import patient

# Shared helpers of these tests live beside this file.
sys.path.insert(0, str(pathlib.Path(__file__).parent))


@pytest.fixture(autouse=True)
def dask_text_as_object(request):
    """Dask keeps text columns as `object`, as pandas 2.2 does, so results
    compare with the pandas reference dtype for dtype. Tests marked
    `dask_defaults` also run with Dask's own default (None: text read into
    Dask becomes pyarrow strings); their pandas reference then takes the rows
    as Dask holds them."""
    import dask

    with dask.config.set({"dataframe.convert-string": getattr(request, "param", False)}):
        yield


def pytest_generate_tests(metafunc):
    if metafunc.definition.get_closest_marker("dask_defaults") and "dask_text_as_object" in metafunc.fixturenames:
        metafunc.parametrize("dask_text_as_object", [False, None], ids=["text_object", "dask_defaults"],
                             indirect=True)


@pytest.fixture
def ts():
    from quorvanecore.tabshaper import TabshaperC

    return TabshaperC()


@pytest.fixture
def make_step():
    """make_step("SORT", COLUMN_LIST=[...]) -> Step with StepParam keys."""
    from quorvanecore.steps import Step, StepParam, StepType

    def make(step_type, run_on_node=False, **params):
        st = getattr(StepType, step_type) if hasattr(StepType, step_type) else step_type
        return Step(st, {StepParam[k]: v for k, v in params.items()}, run_on_node)

    return make


@pytest.fixture(scope="module")
def local_cluster(request):
    """A distributed LocalCluster with two worker processes (its Client). It
    lives for one module only: while a Client is open, it is every Dask
    computation's default scheduler, and the other tests of the process
    expect the local one."""
    pytest.importorskip("distributed")
    from cluster_help import started_cluster

    with started_cluster(str(request.config.rootpath)) as client:
        _clusters.append(client.cluster)
        try:
            yield client
        finally:
            _clusters.remove(client.cluster)


# The clusters of this process, for a time limit's words.
_clusters = []


@pytest.fixture
def cluster(local_cluster, time_limit):
    """The module's cluster's Client, for one test held to the time limit."""
    return local_cluster


def waited_for():
    """What this process's cluster still works on or waits for: the
    scheduler's unfinished tasks by state, a few keys of each, and the
    workers it holds."""
    words = []
    for lc in list(_clusters):
        try:
            scheduler = lc.scheduler
            states = {}
            for key, task in list(scheduler.tasks.items()):
                if task.state not in ("memory", "erred", "forgotten", "released"):
                    states.setdefault(task.state, []).append(key)
            workers = len(scheduler.workers)
        except Exception as e:  # the scheduler's state changing under the read
            words.append(f"the cluster's state could not be read ({e!r})")
            continue
        tasks = "; ".join(f"{len(keys)} {state} (such as {', '.join(map(repr, keys[:3]))})"
                          for state, keys in sorted(states.items())) or "no task"
        words.append(f"the cluster ({workers} workers) holds {tasks}")
    return "; ".join(words)


# The whole test, not one computation: the slowest cluster test runs a
# 40-partition shuffle eight times (30 s on eight quiet cores, past 60 s on
# CI's busy ones). A hang still ends the run.
LIMIT_SEC = patient(240)


@pytest.fixture
def time_limit():
    """Fails the test after LIMIT_SEC seconds instead of holding the run
    (a cluster's computation that never ends), naming what it waited for."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def expire(signum, frame):
        held = waited_for()
        raise TimeoutError(f"no result after {LIMIT_SEC:.0f} s" + (f": {held}" if held else ""))

    before = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, LIMIT_SEC)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)


@pytest.fixture(params=["UTC", "America/New_York"])
def session_zone(spark, request):
    """The Spark session's zone, each in turn. Spark keeps date-times as
    instants and shows them in the session's zone: pandas' naive values
    are that zone's wall-clock time (New York moves its clocks on
    2024-03-10)."""
    before = spark.conf.get("spark.sql.session.timeZone")
    spark.conf.set("spark.sql.session.timeZone", request.param)
    yield request.param
    spark.conf.set("spark.sql.session.timeZone", before)


@pytest.fixture
def built(monkeypatch):
    """The number of expressions Dask builds (for an optimization, a
    lowering, a rewrite), from here on."""
    import dask._expr

    count = [0]
    original = dask._expr.Expr.__new__

    def counting(cls, *args, **kwargs):
        count[0] += 1
        return original(cls, *args, **kwargs)

    monkeypatch.setattr(dask._expr.Expr, "__new__", counting)
    return count
