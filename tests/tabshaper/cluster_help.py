"""The cluster the Dask tests compute on, and what its workers need from the
test process. This module is found by its plain name on every worker (this
folder is on the import path the workers start with)."""
import contextlib
import sys

import dask
import distributed
from distributed.diagnostics.plugin import WorkerPlugin

from patience import patient

# How long the cluster's tasks may wait with no worker running (a worker
# process that died or closed is started again by its nanny well within it):
# past it they fail, naming the task, instead of waiting for good.
NO_WORKERS_SEC = patient(15)


class ImportPathOfTheRun(WorkerPlugin):
    """The worker finds modules as the test process does from the clone's
    folder. pytest names the test modules from that folder
    (`tests.tabshaper.test_x`), and a worker imports such a module to read
    back a class or function defined there: a run started from another
    folder left it unable to, and the worker closed."""

    def __init__(self, folder):
        self.folder = folder

    def setup(self, worker):
        # Last: a folder of the clone never hides an installed module.
        if self.folder not in sys.path:
            sys.path.append(self.folder)


@contextlib.contextmanager
def started_cluster(root, no_workers_sec=NO_WORKERS_SEC):
    """A Client of a LocalCluster with two worker processes that import the
    test modules from `root` (the clone's folder)."""
    # Dask's own guards against a hang, as long as this machine needs.
    waits = {"distributed.comm.timeouts.connect": "%ds" % patient(30),
             "distributed.comm.timeouts.tcp": "%ds" % patient(30),
             "distributed.scheduler.no-workers-timeout": "%gs" % no_workers_sec}
    with dask.config.set(waits), distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                                          dashboard_address=None, host="127.0.0.1") as lc:
        with distributed.Client(lc) as client:
            # Workers started again later get it too.
            client.register_plugin(ImportPathOfTheRun(root))
            yield client
        # The cluster's own close gives each worker 5 s to end, too little on
        # busy cores: they are closed first with the time they need.
        for nanny in list(lc.workers.values()):
            lc.sync(nanny.close, timeout=patient(5))
