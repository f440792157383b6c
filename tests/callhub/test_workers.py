"""Worker processes: creation on process 0, spares from the pool, refill
threads and kills, observed on the worker service stand-in."""
import threading

import pytest

from peers.worker import CLOSE, reply, wait_for


@pytest.fixture
def started(monkeypatch):
    """(target name, args, daemon) of each thread the manager starts; they still run."""
    seen = []
    real_start = threading.Thread.start

    def start(self):
        if getattr(self._target, "__self__", None).__class__.__name__ == "APIManager":
            seen.append((self._target.__name__, self._args, self.daemon))
        real_start(self)

    monkeypatch.setattr(threading.Thread, "start", start)
    return seen


def pool_ids(cloud, uuid=None):
    return [c.worker_id for c in cloud.socketlink_pool if uuid is None or c.node.uuid == uuid]


def test_first_create_is_fresh_and_leaves_one_spare(api, cloud, node, service, settle, log):
    client, worker_id, result = api.create_worker(node)
    assert result.success and result.msg is None
    assert isinstance(client, api.api_get_socketlink(node).__class__)
    assert client.node is node and client.worker_id == worker_id and client.webs is None
    settle()
    assert service.created == [worker_id, service.created[1]]
    assert pool_ids(cloud) == [service.created[1]]
    assert node.worker_id_list == service.created  # the refill appends to the same node object
    assert "Client is returning worker: %d (fresh)" % worker_id in log.lines()

    client2, worker_id2, result2 = api.create_worker(node)
    assert client2.worker_id == worker_id2 == service.created[1] and result2.success
    assert "Client is returning worker: %d (from client pool)" % worker_id2 in log.lines()
    settle()
    assert len(service.created) == 3 and pool_ids(cloud) == [service.created[2]]


def test_spare_of_another_node_object_with_the_same_uuid(api, cloud, make_node, service, settle):
    first = make_node(uuid="same")
    api.create_worker(first)
    settle()
    spare_id = pool_ids(cloud)[0]
    other = make_node(uuid="same")
    client, worker_id, _ = api.create_worker(other)
    assert worker_id == spare_id and client.node is first and spare_id not in other.worker_id_list
    settle()


def test_pool_false_neither_takes_nor_refills(api, cloud, node, service, started):
    cloud.add_to_socketlink_pool(api.api_get_socketlink(node, 77))
    client, worker_id, result = api.create_worker(node, pool=False)
    assert result.success and worker_id == service.created[0] and started == []
    assert pool_ids(cloud) == [77]


def test_refill_thread_is_a_plain_thread_on_the_same_node(api, node, service, started, settle):
    api.create_worker(node)
    settle()
    # no daemon flag: inherited from the (non-daemon) starter
    assert started == [("_add_to_worker_pool_async", (node,), False)]


def test_failed_create_still_refills(api, cloud, node, service, settle, log):
    service.fail["CreateWorker"] = "no room here"
    client, worker_id, result = api.create_worker(node)
    assert (client, worker_id) == (None, None)
    assert result.error and result.msg == "no room here"
    assert "Client is returning worker: None (fresh)" in log.lines()
    settle()
    assert service.processes[0].received["CreateWorker"] == 2
    assert "Could not create worker for worker pool. no room here\nNone" in log.lines()
    assert pool_ids(cloud) == [] and node.worker_id_list == []


def test_failed_exchange_of_create(api, node, service, settle, log):
    service.fail["CreateWorker"] = CLOSE
    client, worker_id, result = api.create_worker(node, pool=False)
    assert client is None and worker_id is None
    assert result.msg.startswith("Could not run CreateWorker API to get response. Error: ")


@pytest.mark.parametrize("worker_id", ["1/../w0", "3", 3.0, True, [1]])
def test_a_worker_id_of_another_type_is_a_failed_reply(api, node, service, worker_id):
    service.processes[0].on("CreateWorker", lambda call: reply("CreateWorker", worker_id=worker_id))
    client, got_id, result = api.create_worker(node, pool=False)
    assert (client, got_id) == (None, None) and result.error
    assert result.msg == ("Could not run CreateWorker API to get response. Error: worker_id must be an int, not "
                          + type(worker_id).__name__)
    assert node.worker_id_list == []


@pytest.mark.parametrize("fields, cause, text", [
    ({}, TypeError, "worker_id must be an int, not NoneType"),
    ({"worker_id": None}, TypeError, "worker_id must be an int, not NoneType"),
    ({"worker_id": -1}, ValueError, "worker_id must be a worker number, not -1"),
])
def test_a_successful_reply_without_a_worker_number_makes_no_client(api, node, service, fields, cause, text):
    service.processes[0].on("CreateWorker", lambda call: reply("CreateWorker", **fields))
    with pytest.raises(SystemError, match="^Could not create Node worker$") as err:
        api.create_worker(node, pool=False)
    assert type(err.value.__cause__) is cause and str(err.value.__cause__) == text
    assert node.worker_id_list == []


def test_unexpected_failure_becomes_system_error_with_cause(api, node, service, monkeypatch):
    class Boom(Exception):
        pass

    def broken(*a, **k):
        raise Boom("no client")

    monkeypatch.setattr(type(api), "api_get_socketlink", staticmethod(broken))
    with pytest.raises(SystemError, match="^Could not create Node worker$") as err:
        api.create_worker(node)
    assert isinstance(err.value.__cause__, Boom)


def test_refill_failure_is_logged_with_traceback(api, node, monkeypatch, log, settle):
    monkeypatch.setattr(type(api), "_create_worker", lambda self, node: (_ for _ in ()).throw(SystemError("x")))
    api._add_to_worker_pool(node)
    settle()
    (record,) = [r for r in log.errors() if r.getMessage() == "Could not create worker"]
    assert record.exc_info[0] is SystemError


def test_kill_worker_sync_goes_to_the_process_itself(api, cloud, node, service, monkeypatch):
    worker_id = service.create()
    node.worker_id_list = [worker_id, 5, worker_id]
    stored = []
    monkeypatch.setattr(cloud, "set_node", lambda n: stored.append(n))
    result = api.kill_worker(node, worker_id, kill_async=False, worker_uuid="w-1")
    assert result.success
    assert service.kills == [("KillWorker", worker_id, [worker_id], "w-1")]
    assert node.worker_id_list == [5, worker_id] and stored == [node]
    assert wait_for(lambda: worker_id not in service.alive())


def test_kill_of_an_unlisted_id_stores_nothing(api, cloud, node, service, monkeypatch):
    stored = []
    monkeypatch.setattr(cloud, "set_node", lambda n: stored.append(n))
    assert api.kill_worker(node, 0, kill_async=False).success
    assert stored == []


def test_failed_kill_keeps_the_list(api, cloud, node, service, monkeypatch):
    service.fail["KillWorker"] = "busy"
    node.worker_id_list = [0]
    stored = []
    monkeypatch.setattr(cloud, "set_node", lambda n: stored.append(n))
    result = api.kill_worker(node, 0, kill_async=False)
    assert result.error and result.msg == "busy" and node.worker_id_list == [0] and stored == []


def test_kill_uses_a_short_client_timeout(api, node, monkeypatch, service):
    made = []
    real = type(api).api_get_socketlink

    def spy(node, worker_id=None, client_timeout_sec=None):
        made.append((worker_id, client_timeout_sec))
        return real(node, worker_id, client_timeout_sec)

    monkeypatch.setattr(type(api), "api_get_socketlink", staticmethod(spy))
    api.kill_worker(node, 0, kill_async=False)
    api.kill_workers(node, [1], kill_async=False)
    assert made == [(0, 30), (0, 30)]


def test_kill_async_returns_at_once_for_any_process(api, node, service, settle, started):
    gone = service.create()
    service.end(gone)
    assert wait_for(lambda: service.processes.get(gone) is None)
    result = api.kill_worker(node, gone)
    assert result.success and result.msg is None
    assert started == [("_kill_worker_sync", (node, gone, None), False)]
    settle()


def test_kill_workers_goes_to_process_zero(api, cloud, node, service, monkeypatch):
    a, b = service.create(), service.create()
    node.worker_id_list = [a, b, a]
    stored = []
    monkeypatch.setattr(cloud, "set_node", lambda n: stored.append(n))
    assert api.kill_workers(node, [a, 42], kill_async=False).success
    assert service.kills == [("KillWorkers", 0, [a, 42], None)]
    assert node.worker_id_list == [b, a] and stored == [node]
    assert wait_for(lambda: a not in service.alive())
    assert api.kill_workers(node, [42], kill_async=False).success
    assert stored == [node, node]  # stored also when nothing was removed


def test_set_node_hands_the_node_to_the_cloud_manager(api, cloud, node):
    api.set_node(node)
    assert [n.instance_id for n in cloud.get_node_list(node.region)] == [node.instance_id]


@pytest.mark.parametrize("kill_async", [True, False])
def test_killed_process_is_never_handed_out_again(api, cloud, node, service, settle, kill_async):
    api.create_worker(node)
    settle()
    (spare_id,) = pool_ids(cloud)
    api.kill_worker(node, spare_id, kill_async=kill_async)
    assert pool_ids(cloud) == []  # dropped on the caller's thread
    _, worker_id, _ = api.create_worker(node, pool=False)
    assert worker_id != spare_id
    settle()


def test_kill_workers_drops_the_parked_spares_named(api, cloud, node, make_node, service):
    other = make_node("i-other")
    for n, worker_id in ((node, 7), (node, 8), (other, 7)):
        cloud.add_to_socketlink_pool(api.api_get_socketlink(n, worker_id))
    api.kill_workers(node, [7], kill_async=False)
    assert [(c.node.uuid, c.worker_id) for c in cloud.socketlink_pool] == [(node.uuid, 8), (other.uuid, 7)]
