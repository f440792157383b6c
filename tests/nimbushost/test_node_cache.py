"""The node cache of NodeManager: copies in and out, first-match rules,
state changes and the lock time-out."""
import threading

import pytest


def ids(nodes):
    return [n.instance_id for n in nodes]


def test_new_manager_is_empty(manager, region, nh):
    assert manager.get_node_list() == []
    assert manager.find_node_by_instance_id("i-1") is None
    assert manager.find_node_by_uuid("u-1") is None
    assert manager.get_ready_node_next_in_line() is None
    assert manager.region is region
    assert manager.basesettings is nh.basesettings_glbl
    assert list(vars(manager))[:5] == ["basesettings", "logger", "region", "_NodeManager__node_list",
                                   "_NodeManager__node_list_lock"]


def test_abstract_classes_cannot_be_made(nh, region, listed_manager):
    with pytest.raises(TypeError):
        nh.NodeManager(region)
    with pytest.raises(TypeError):
        nh.CloudKeyPairManager()

    class Partial(nh.NodeManager):
        def list_instances(self):
            return [], None

    with pytest.raises(TypeError):
        Partial(region)
    assert nh.NodeManager.__abstractmethods__ == {
        "launch_node", "list_instances", "start_node", "stop_node", "terminate_node", "list_instance_templates",
        "list_instance_types"}
    assert nh.CloudKeyPairManager.__abstractmethods__ == {"create_key_pair", "delete_key_pair"}


def test_set_node_replaces_in_place_or_appends(manager, make_node):
    manager.set_node_list([make_node("a"), make_node("b"), make_node("c")])
    manager.set_node(make_node("b", state="RUNNING"))
    manager.set_node(make_node("d"))
    nodes = manager.get_node_list()
    assert ids(nodes) == ["a", "b", "c", "d"]
    assert nodes[1].state.name == "RUNNING"


@pytest.mark.parametrize("read", ["get_node_list", "find_node_by_instance_id", "find_node_by_uuid"])
def test_cache_hands_out_and_keeps_copies(manager, make_node, read):
    passed = make_node("a", worker_ids=[1])
    manager.set_node(passed)
    passed.worker_id_list.append(99)
    passed.instance_id = "changed"
    got = {"get_node_list": lambda: manager.get_node_list()[0],
           "find_node_by_instance_id": lambda: manager.find_node_by_instance_id("a"),
           "find_node_by_uuid": lambda: manager.find_node_by_uuid("u-a")}[read]()
    assert got is not passed and got.worker_id_list == [1]
    got.worker_id_list.append(7)
    got.ready = True
    again = manager.get_node_list()[0]
    assert again.worker_id_list == [1] and again.ready is False and again.instance_id == "a"


def test_set_node_list_stores_a_deep_copy(manager, make_node):
    given = [make_node("a", worker_ids=[1])]
    manager.set_node_list(given)
    given[0].worker_id_list.append(2)
    given.append(make_node("b"))
    assert ids(manager.get_node_list()) == ["a"]
    assert manager.get_node_list()[0].worker_id_list == [1]


def test_first_match_rules_with_duplicate_ids(manager, make_node, nm):
    manager.set_node_list([make_node("a", uuid="u1"), make_node("a", uuid="u2")])
    assert manager.find_node_by_instance_id("a").uuid == "u1"
    manager.change_node_state("a", nm.NodeState.RUNNING, True)
    first, second = manager.get_node_list()
    assert (first.state, first.ready) == (nm.NodeState.RUNNING, True)
    assert (second.state.name, second.ready) == ("STOPPED", False)
    manager.set_node(make_node("a", uuid="u3"))
    assert [n.uuid for n in manager.get_node_list()] == ["u3", "u2"]


def test_ready_node_next_in_line_follows_list_order(manager, make_node):
    manager.set_node_list([make_node("a"), make_node("b", ready=True), make_node("c", ready=True)])
    assert manager.get_ready_node_next_in_line().instance_id == "b"
    manager.set_node_list([make_node("a")])
    assert manager.get_ready_node_next_in_line() is None


def test_change_node_state_without_ready_makes_not_ready(manager, make_node, nm):
    manager.set_node_list([make_node("a", state="RUNNING", ready=True)])
    assert manager.change_node_state("a", nm.NodeState.STOPPING) is None
    node = manager.get_node_list()[0]
    assert node.state == nm.NodeState.STOPPING and node.ready is False
    before = manager.get_node_list()
    assert manager.change_node_state("zz", nm.NodeState.RUNNING, True) is None
    assert [(n.instance_id, n.state, n.ready) for n in manager.get_node_list()] == \
        [(n.instance_id, n.state, n.ready) for n in before]


@pytest.mark.parametrize("call", [
    lambda m, nm: m.find_node_by_instance_id(5),
    lambda m, nm: m.find_node_by_uuid(b"u"),
    lambda m, nm: m.change_node_state(1, nm.NodeState.RUNNING),
])
def test_text_arguments_are_checked(manager, nm, call):
    with pytest.raises(TypeError, match="expected str"):
        call(manager, nm)


class BusyLock:
    """A lock another thread holds: every wait runs out at once."""

    def __init__(self):
        self.waits = []

    def acquire(self, blocking=True, timeout=-1):
        self.waits.append(timeout)
        return False

    def release(self):
        raise AssertionError("released a lock that was not acquired")


@pytest.mark.parametrize("call", [
    lambda m, n, nm: m.get_node_list(),
    lambda m, n, nm: m.set_node_list([n]),
    lambda m, n, nm: m.set_node(n),
    lambda m, n, nm: m.find_node_by_instance_id("a"),
    lambda m, n, nm: m.find_node_by_uuid("u-a"),
    lambda m, n, nm: m.get_ready_node_next_in_line(),
    lambda m, n, nm: m.change_node_state("a", nm.NodeState.RUNNING),
])
def test_lock_time_out_raises_bare_timeout_error(manager, make_node, nm, call):
    manager.set_node_list([make_node("a")])
    real = manager._NodeManager__node_list_lock
    busy = manager._NodeManager__node_list_lock = BusyLock()
    with pytest.raises(TimeoutError) as err:
        call(manager, make_node("b"), nm)
    assert err.value.args == () and busy.waits == [3]
    manager._NodeManager__node_list_lock = real
    assert ids(manager.get_node_list()) == ["a"]
    assert manager.get_node_list()[0].state.name == "STOPPED"


def test_lock_held_by_another_thread_times_out(manager):
    lock = manager._NodeManager__node_list_lock
    holder = threading.Thread(target=lock.acquire)
    holder.start()
    holder.join()
    try:
        with pytest.raises(TimeoutError):
            manager.get_node_list()
    finally:
        lock.release()


def test_lock_is_released_after_an_error(manager, make_node):
    class Uncopyable:
        instance_id = "x"

        def __deepcopy__(self, memo):
            raise RuntimeError("no copy")

    with pytest.raises(RuntimeError):
        manager.set_node(Uncopyable())
    assert manager._NodeManager__node_list_lock.acquire(timeout=0)
    manager._NodeManager__node_list_lock.release()


def test_parallel_writers_keep_every_node(manager, make_node):
    def add(prefix):
        for i in range(50):
            manager.set_node(make_node(f"{prefix}{i}"))

    threads = [threading.Thread(target=add, args=(p,)) for p in "abcd"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(manager.get_node_list()) == 200
