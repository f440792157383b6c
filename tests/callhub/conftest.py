import pytest

from peers.threads import join_started_since, record_sleeps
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
    return record_sleeps(monkeypatch)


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
    join_started_since(timeout=timeout)


@pytest.fixture
def settle():
    return join_threads


class FakeCloud:
    def __init__(self, nodes=None):
        self.calls = []
        self.nodes = list(nodes or [])  # what get_node_list hands out (copies are the caller's concern)
        self.on_refresh = None  # callable(count) run at each refresh, to change `nodes`
        self.refreshes = 0
        self.cached = {}  # instance_id -> node for find_node_by_instance_id
        self.launch_result = None
        self.templates = []
        self.dropped = []
        self.terminate_result = None

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def names(self):
        return [c[0] for c in self.calls]

    def refresh_node_list(self, *args, **kwargs):
        self._record("refresh_node_list", *args, **kwargs)
        self.refreshes += 1
        if self.on_refresh:
            self.on_refresh(self.refreshes)

    def get_node_list(self, region):
        self._record("get_node_list", region)
        return list(self.nodes)

    def find_node_by_instance_id(self, instance_id, region):
        self._record("find_node_by_instance_id", instance_id, region)
        return self.cached.get(instance_id)

    def launch_node(self, **kwargs):
        self._record("launch_node", **kwargs)
        return self.launch_result

    def try_launching_node(self, **kwargs):
        self._record("try_launching_node", **kwargs)
        return "tried"

    def list_current_instance_templates(self, region, auth, is_public):
        self._record("list_current_instance_templates", region, auth, is_public)
        return list(self.templates), None

    def start_node(self, **kwargs):
        self._record("start_node", **kwargs)

    def stop_node(self, **kwargs):
        self._record("stop_node", **kwargs)

    def terminate_node(self, **kwargs):
        self._record("terminate_node", **kwargs)
        return self.terminate_result

    def drop_from_socketlink_pool(self, node_uuid, worker_ids=None):
        self.dropped.append((node_uuid, worker_ids))
        return []

    def get_from_socketlink_pool(self, node_uuid):
        return None

    def add_to_socketlink_pool(self, socketlink):
        pass

    def set_node(self, node):
        self._record("set_node", node)


@pytest.fixture
def fake(api):
    """The test's API manager over a recording cloud manager."""
    api.cloud_manager = FakeCloud()
    return api.cloud_manager
