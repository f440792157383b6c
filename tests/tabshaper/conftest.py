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
def cluster():
    """A distributed LocalCluster with two worker processes. It lives for
    one module only: while a Client is open, it is every Dask computation's
    default scheduler, and the other tests of the process expect the local one."""
    distributed = pytest.importorskip("distributed")
    import dask

    # Dask's own guards against a hang, as long as this machine needs.
    waits = {"distributed.comm.timeouts.connect": "%ds" % patient(30),
             "distributed.comm.timeouts.tcp": "%ds" % patient(30)}
    with dask.config.set(waits), distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                                          dashboard_address=None, host="127.0.0.1") as lc:
        with distributed.Client(lc) as client:
            yield client
        # The cluster's own close gives each worker 5 s to end, too little on
        # busy cores: they are closed first with the time they need.
        for nanny in list(lc.workers.values()):
            lc.sync(nanny.close, timeout=patient(5))


# The whole test, not one computation: the slowest cluster test runs a
# 40-partition shuffle eight times (30 s on eight quiet cores, past 60 s on
# CI's busy ones). A hang still ends the run.
LIMIT_SEC = patient(240)


@pytest.fixture
def time_limit():
    """Fails the test after LIMIT_SEC seconds instead of holding the run
    (a cluster's computation that never ends)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def expire(signum, frame):
        raise TimeoutError(f"no result after {LIMIT_SEC:.0f} s")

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
