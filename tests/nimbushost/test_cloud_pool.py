import uuid

import pytest


@pytest.fixture
def node(nm):
    def make(uuid_text):
        return nm.LocalTestCloudNode(instance_id="i-" + uuid_text, uuid=uuid_text)

    return make


@pytest.fixture
def client(node):
    from quorvanecore.socketlink import WebSocketClient

    nodes = {}

    def make(uuid_text, worker_id=None):
        nodes.setdefault(uuid_text, node(uuid_text))
        return WebSocketClient(nodes[uuid_text], worker_id)

    return make


def test_empty_pool(cloud):
    assert cloud.get_from_socketlink_pool("a") is None
    assert cloud.get_from_socketlink_pool(None) is None


def test_oldest_of_the_node_first(cloud, client):
    a1, b1, a2 = client("A", 1), client("B", 1), client("A", 2)
    for c in (a1, b1, a2):
        assert cloud.add_to_socketlink_pool(c) is None
    assert cloud.get_from_socketlink_pool("A") is a1
    assert cloud.socketlink_pool == [b1, a2]
    assert cloud.get_from_socketlink_pool("A") is a2
    assert cloud.socketlink_pool == [b1]
    assert a1.webs is None and a2.webs is None  # parked clients are never connected here


def test_no_match_leaves_the_pool_as_it_was(cloud, client):
    pool = cloud.socketlink_pool
    for name in "ABA":
        cloud.add_to_socketlink_pool(client(name))
    order = list(pool)
    assert cloud.get_from_socketlink_pool("C") is None
    assert cloud.socketlink_pool is pool and pool == order


class Parked:
    """A parked entry whose node must not be read."""

    def __init__(self, node_uuid=None):
        self._uuid = node_uuid

    @property
    def node(self):
        if self._uuid is None:
            raise AssertionError("read after a client was chosen")
        return type("N", (), {"uuid": self._uuid})()


def test_no_uuid_read_after_the_choice(cloud):
    first = Parked("A")
    for c in (Parked("B"), first, Parked(), Parked()):
        cloud.add_to_socketlink_pool(c)
    assert cloud.get_from_socketlink_pool("A") is first
    assert len(cloud.socketlink_pool) == 3


def test_node_uuid_is_checked(cloud):
    with pytest.raises(TypeError, match="node_uuid"):
        cloud.get_from_socketlink_pool(uuid.uuid4())
    with pytest.raises(TypeError, match="node_uuid"):
        cloud.drop_from_socketlink_pool(b"A")


@pytest.mark.parametrize("worker_ids, dropped, kept", [
    (None, ["A1", "A2", "A3"], ["B1", "B2"]),
    ([2], ["A2"], ["A1", "B1", "A3", "B2"]),
    ((1, 3, 7), ["A1", "A3"], ["B1", "A2", "B2"]),
    ({5}, [], ["A1", "B1", "A2", "A3", "B2"]),
    ([], [], ["A1", "B1", "A2", "A3", "B2"]),
])
def test_drop_spares_of_a_node(cloud, client, worker_ids, dropped, kept):
    made = {}
    for name in ["A1", "B1", "A2", "A3", "B2"]:
        made[name] = client(name[0], int(name[1]))
        cloud.add_to_socketlink_pool(made[name])
    pool = cloud.socketlink_pool
    assert cloud.drop_from_socketlink_pool("A", worker_ids) == [made[n] for n in dropped]
    assert cloud.socketlink_pool == [made[n] for n in kept]
    if not dropped:
        assert cloud.socketlink_pool is pool
    expected_next = next((made[n] for n in kept if n.startswith("A")), None)
    assert cloud.get_from_socketlink_pool("A") is expected_next


def test_drop_for_an_unknown_node(cloud, client):
    cloud.add_to_socketlink_pool(client("A"))
    assert cloud.drop_from_socketlink_pool("Z") == []
    assert cloud.drop_from_socketlink_pool(None) == []
    assert len(cloud.socketlink_pool) == 1


def test_pool_lock_held_elsewhere(cloud, client, held):
    cloud.add_to_socketlink_pool(client("A"))
    before = list(cloud.socketlink_pool)
    held(cloud.socketlink_pool_lock)
    for call in (lambda: cloud.add_to_socketlink_pool(client("B")),
                 lambda: cloud.get_from_socketlink_pool("A"),
                 lambda: cloud.drop_from_socketlink_pool("A")):
        with pytest.raises(TimeoutError) as err:
            call()
        assert err.value.args == ()
    assert cloud.socketlink_pool == before


def test_pool_is_free_again_after_an_error(cloud):
    class Broken:
        @property
        def node(self):
            raise RuntimeError("boom")

    cloud.add_to_socketlink_pool(Broken())
    with pytest.raises(RuntimeError):
        cloud.get_from_socketlink_pool("A")
    with pytest.raises(RuntimeError):
        cloud.drop_from_socketlink_pool("A")
    assert cloud.socketlink_pool_lock.acquire(timeout=0.1)
    cloud.socketlink_pool_lock.release()
