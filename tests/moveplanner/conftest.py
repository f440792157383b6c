import uuid as uuidlib

import pytest

from peers.aws import aws_env, s3, s3_conf  # noqa: F401  (moto's S3 in this process)
from peers.threads import join_started_since
from peers.worker import WorkerPeer, WorkerService, wait_for


@pytest.fixture
def mp(fresh_home):
    import quorvanecore.moveplanner as module

    return module


@pytest.fixture
def wb(mp):
    import quorvanecore.wirebase as module

    return module


@pytest.fixture
def service(mp, monkeypatch):
    """A node's worker service on loopback, reached by the local port rule."""
    from quorvanecore.socketframes import SysCmd

    with WorkerService() as svc:
        monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", svc.base)
        yield svc
        settle()


def settle(timeout=10):
    """Waits for the threads the API manager started (pool refills, kills)."""
    join_started_since(timeout=timeout)


@pytest.fixture
def make_node(mp, service):
    import quorvanecore.nimbusmodel as nm

    def make(instance_id=None):
        instance_id = instance_id or "i-" + uuidlib.uuid4().hex[:8]
        node = nm.LocalTestCloudNode(instance_id=instance_id, dns_address="127.0.0.1", state=nm.NodeState.RUNNING)
        node.uuid = "u-" + uuidlib.uuid4().hex  # a pool of its own in the process-wide API manager
        return node

    return make


@pytest.fixture
def node(make_node):
    return make_node()


class Workers:
    """What the worker service saw: processes created and kill requests."""

    def __init__(self, service):
        self.service = service

    @property
    def created(self):
        return list(self.service.created)

    def killed(self):
        settle()
        return [k[2][0] for k in self.service.kills if k[0] == "KillWorker"]

    def wait_killed(self, worker_id):
        assert wait_for(lambda: worker_id in self.killed())


@pytest.fixture
def workers(service):
    return Workers(service)


def put_objects(client, bucket, items):
    for key, data in items.items():
        WorkerPeer.put_object(client, bucket, key, data)
