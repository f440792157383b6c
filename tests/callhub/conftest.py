import pytest

from peers.worker import WorkerService


@pytest.fixture
def ch(fresh_home):
    import quorvanecore.callhub as module

    return module


@pytest.fixture
def nm(ch):
    import quorvanecore.nimbusmodel as module

    return module


@pytest.fixture
def OPResult(ch):
    return ch.OPResult


@pytest.fixture
def service(ch, monkeypatch):
    """A node's worker service on loopback; nodes made by `make_node` reach
    its processes by the local port rule."""
    from quorvanecore.socketframes import SysCmd

    with WorkerService() as svc:
        monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", svc.base)
        yield svc
        # Refills and background kills end while their processes still answer.
        join_threads()


@pytest.fixture
def make_node(nm, service):
    def make(instance_id="i-local", uuid=None, state="RUNNING", **kwargs):
        node = nm.LocalTestCloudNode(instance_id=instance_id, dns_address="127.0.0.1",
                                     state=nm.NodeState[state], **kwargs)
        node.uuid = uuid or "u-" + instance_id
        return node

    return make


@pytest.fixture
def node(make_node):
    return make_node()


@pytest.fixture
def cloud(ch):
    """A cloud manager of its own (real pool and node caches) per test."""
    import quorvanecore.nimbushost as nh

    return nh.CloudManager()


@pytest.fixture
def api(ch, cloud):
    manager = ch.APIManager()
    manager.cloud_manager = cloud
    return manager


@pytest.fixture
def no_sleep(monkeypatch):
    import time

    slept = []
    monkeypatch.setattr(time, "sleep", lambda s: slept.append(s))
    return slept


class Probe:
    """A request as the client uses it: its JSON text and its name."""

    def __init__(self, name="Ping", size=None):
        self.name = name
        import json

        doc = {"meta": {"meta_type": "Request", "meta_name": name}}
        if size is not None:
            base = json.dumps(dict(doc, pad=""))
            doc["pad"] = "x" * (size - len(base))
        self._text = json.dumps(doc)

    def to_json(self):
        return self._text


@pytest.fixture
def probe():
    return Probe


def join_threads(timeout=10):
    """Waits for the threads the manager started (refills, background kills)."""
    import threading

    for t in threading.enumerate():
        if t is not threading.current_thread() and not t.daemon:
            t.join(timeout)


@pytest.fixture
def settle():
    return join_threads
