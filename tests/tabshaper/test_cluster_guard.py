"""The cluster tests' guard against a hang: when every worker of the cluster
is gone, what waits on it fails, naming the task, instead of waiting for
good (the workers close when they cannot read back a task's value)."""
import sys
import types

import pytest

distributed = pytest.importorskip("distributed")

from cluster_help import started_cluster  # noqa: E402


def test_a_task_left_without_workers_fails_naming_itself(request, monkeypatch, time_limit):
    # A value of a class the workers cannot import, as a test module's own
    # class was when a run began outside the clone's folder.
    module = types.ModuleType("qv_only_in_the_test_process")
    exec("class Kept:\n    pass\n", module.__dict__)
    monkeypatch.setitem(sys.modules, module.__name__, module)
    with started_cluster(str(request.config.rootpath), no_workers_sec=1) as client:
        future = client.submit(repr, module.Kept(), key="qv-held-task")
        with pytest.raises(distributed.scheduler.NoWorkerError,
                           match=r"^Attempted to run task 'qv-held-task' but timed out after .* waiting without "
                                 r"any running workers\.$"):
            future.result()
        assert not client.cluster.scheduler.workers

