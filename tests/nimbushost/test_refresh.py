"""Refresh of one node and of the whole list, against the worker stand-in."""
import threading

import pytest

from peers.worker import Out, response, result_footer

LIST_ERROR = "Error occurred while refreshing Cloud Worker list"
NODE_ERROR = "Error occurred while refreshing Cloud Worker"


def ok_result(nh, msg=None):
    return nh.OPResult(success=True, msg=msg)


def pings(worker):
    return [r["meta"]["meta_name"] for r in worker.requests]


# ------------------------------------------------------------------ refresh_node

def test_refresh_node_that_answers(manager, on_worker, worker, nh):
    worker.system_stat = {"TOTAL_MEMORY": 2 * 1024 ** 3, "CPU_CORES": 3}
    node = on_worker("a", state="STOPPED")
    result = manager.refresh_node(node)
    assert result.success
    assert pings(worker) == ["Ping", "GetSystemStat"]
    cached = manager.find_node_by_instance_id("a")
    assert cached.ready is True and cached.system_stat == worker.system_stat
    assert cached.version == worker.node_version
    # The caller's node is marked ready but gets no statistics.
    assert node.ready is True and node.system_stat is None


def test_refresh_node_with_statistics_of_the_wrong_shape(manager, on_worker, worker):
    # A result that is no object: the statistics are unknown, the node still answers.
    worker.on("GetSystemStat", lambda call: Out(response("GetSystemStat", op_result=5), result_footer("success")))
    assert manager.refresh_node(on_worker("a")).success
    cached = manager.find_node_by_instance_id("a")
    assert cached.ready is True and cached.system_stat is None


def test_refresh_node_that_stays_silent(manager, on_worker, worker):
    worker.scenario = "silent"
    node = on_worker("a", ready=True)
    node.system_stat = {"CPU_CORES": 1}
    assert manager.refresh_node(node).success
    cached = manager.find_node_by_instance_id("a")
    assert cached.ready is True and cached.system_stat == {"CPU_CORES": 1}
    assert node.ready is True


def test_refresh_node_of_an_unreachable_worker(manager, make_node, no_retry_sleep):
    node = make_node("a")
    node.dns_address = "127.0.0.1"
    node.port = 80  # nothing listens there
    assert manager.refresh_node(node).success
    assert manager.find_node_by_instance_id("a").ready is False


def test_refresh_node_error_becomes_its_result(manager, on_worker, nh, log, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("no client")

    monkeypatch.setattr(nh, "WebSocketClient", broken)
    result = manager.refresh_node(on_worker("a"))
    assert result.error and result.msg.startswith(NODE_ERROR)
    assert "RuntimeError occurred: no client" in result.msg
    assert NODE_ERROR in log.lines()
    assert manager.get_node_list() == []


# ------------------------------------------------------------------ refresh_node_list

def test_running_node_that_answers_is_ready_with_statistics(manager, on_worker, worker, nh):
    listed = [on_worker("a"), on_worker("b", state="STOPPED")]
    manager.listing = lambda: (listed, ok_result(nh, "listed"))
    result = manager.refresh_node_list()
    assert result.success and result.msg == "listed"
    a, b = manager.get_node_list()
    assert a.ready is True and a.system_stat == worker.system_stat and a.version == worker.node_version
    # Not running: not pinged, as listed.
    assert b.ready is False and b.system_stat is None
    assert pings(worker) == ["Ping", "GetSystemStat"]


def test_running_node_that_stays_silent_is_not_ready(manager, on_worker, worker, nh):
    worker.scenario = "silent"
    manager.listing = lambda: ([on_worker("a")], ok_result(nh))
    assert manager.refresh_node_list().success
    node, = manager.get_node_list()
    assert node.ready is False and node.system_stat is None


def test_node_answering_with_an_error_is_not_ready(manager, on_worker, worker, nh):
    worker.on("Ping", lambda call: Out(None, result_footer("error", "busy")))
    manager.listing = lambda: ([on_worker("a")], ok_result(nh))
    manager.refresh_node_list()
    assert manager.get_node_list()[0].ready is False
    assert pings(worker) == ["Ping"]


def test_listed_ready_flag_kept_for_other_states(manager, on_worker, worker, nh):
    manager.listing = lambda: ([on_worker("a", state="PENDING", ready=True)], ok_result(nh))
    manager.refresh_node_list()
    assert manager.get_node_list()[0].ready is True
    assert worker.requests == []


def test_none_listing_leaves_cache(manager, make_node, nh):
    manager.set_node_list([make_node("a", worker_ids=[1])])
    failed = nh.OPResult(error=True, msg="listing failed")
    manager.listing = lambda: (None, failed)
    assert manager.refresh_node_list() is failed
    assert [(n.instance_id, n.worker_id_list) for n in manager.get_node_list()] == [("a", [1])]


def test_error_listing_leaves_cache_and_worker_ids(manager, make_node, nh):
    manager.set_node_list([make_node("a", worker_ids=[1, 2]), make_node("b")])
    failed = nh.OPResult(error=True, msg="Could not list Cloud Workers")
    manager.listing = lambda: ([], failed)
    assert manager.refresh_node_list() is failed
    assert [(n.instance_id, n.worker_id_list) for n in manager.get_node_list()] == [("a", [1, 2]), ("b", [])]


def test_warning_listing_is_stored(manager, make_node, nh):
    manager.set_node_list([make_node("a")])
    warned = nh.OPResult(warning=True, msg="partial")
    manager.listing = lambda: ([make_node("b")], warned)
    assert manager.refresh_node_list() is warned
    assert [n.instance_id for n in manager.get_node_list()] == ["b"]


def test_worker_ids_carried_over_to_every_match(manager, make_node, nh):
    manager.set_node_list([make_node("a", worker_ids=[1, 2]), make_node("b"), make_node("gone", worker_ids=[5])])
    listed = [make_node("a"), make_node("b", worker_ids=[9]), make_node("a"), make_node("new")]
    manager.listing = lambda: (listed, ok_result(nh))
    manager.refresh_node_list()
    assert [(n.instance_id, n.worker_id_list) for n in manager.get_node_list()] == \
        [("a", [1, 2]), ("b", [9]), ("a", [1, 2]), ("new", [])]
    first, _, third, _ = manager.get_node_list()
    first.worker_id_list.append(3)
    assert third.worker_id_list == [1, 2]


def test_worker_ids_changed_during_the_listing_are_kept(manager, make_node, nh):
    """Ids added or removed by another thread while the listing runs are
    what the refresh carries over; killed ids do not come back."""
    manager.set_node_list([make_node("a", worker_ids=[1, 2]), make_node("b", worker_ids=[7])])

    def listing():
        a = manager.find_node_by_instance_id("a")
        a.worker_id_list = [2, 3]  # 1 killed, 3 opened
        manager.set_node(a)
        b = manager.find_node_by_instance_id("b")
        b.worker_id_list = []
        manager.set_node(b)
        return [make_node("a"), make_node("b")], ok_result(nh)

    manager.listing = listing
    manager.refresh_node_list()
    assert [(n.instance_id, n.worker_id_list) for n in manager.get_node_list()] == [("a", [2, 3]), ("b", [])]


def test_stored_list_is_a_copy_of_the_listing(manager, make_node, nh):
    listed = [make_node("a")]
    manager.listing = lambda: (listed, ok_result(nh))
    manager.refresh_node_list()
    listed[0].instance_id = "changed"
    assert manager.get_node_list()[0].instance_id == "a"


@pytest.mark.parametrize("error", [RuntimeError("boom"), KeyboardInterrupt()])
def test_listing_error_becomes_the_refresh_result(manager, make_node, log, error):
    manager.set_node_list([make_node("a")])

    def listing():
        raise error

    manager.listing = listing
    result = manager.refresh_node_list()
    assert result.error and result.msg.startswith(LIST_ERROR)
    assert type(error).__name__ + " occurred" in result.msg
    assert LIST_ERROR in log.lines()
    assert [n.instance_id for n in manager.get_node_list()] == ["a"]


def test_lock_held_elsewhere_gives_the_error_result(manager, make_node, nh):
    manager.set_node_list([make_node("a")])
    manager.listing = lambda: ([make_node("b")], ok_result(nh))
    lock = manager._NodeManager__node_list_lock
    holder = threading.Thread(target=lock.acquire)
    holder.start()
    holder.join()
    try:
        result = manager.refresh_node_list()
    finally:
        lock.release()
    assert result.error and result.msg.startswith(LIST_ERROR) and "TimeoutError" in result.msg
    assert [n.instance_id for n in manager.get_node_list()] == ["a"]


def test_nothing_is_pinged_under_the_lock(manager, on_worker, worker, nh, monkeypatch):
    held = []
    real = nh.WebSocketClient

    def client(node, **kwargs):
        lock = manager._NodeManager__node_list_lock
        free = lock.acquire(timeout=0)
        if free:
            lock.release()
        held.append(not free)
        return real(node, **kwargs)

    monkeypatch.setattr(nh, "WebSocketClient", client)
    manager.listing = lambda: ([on_worker("a"), on_worker("b")], ok_result(nh))
    manager.refresh_node_list()
    manager.refresh_node(on_worker("c"))
    assert held == [False, False, False]


@pytest.mark.parametrize("listing, text", [
    (lambda: ([], None, None), "ValueError occurred: too many values to unpack (expected 2)"),
    (lambda: ([],), "ValueError occurred: not enough values to unpack (expected 2, got 1)"),
    (lambda: None, "TypeError occurred"),
])
def test_malformed_listing_becomes_the_refresh_result(manager, make_node, listing, text):
    manager.set_node_list([make_node("a")])
    manager.listing = listing
    result = manager.refresh_node_list()
    assert result.error and text in result.msg
    assert [n.instance_id for n in manager.get_node_list()] == ["a"]
