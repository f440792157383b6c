"""WebsClientManager: one worker process of a node kept for one owner."""
import logging

import pytest

from peers.worker import wait_for

HELP = ("One of the following can help: \n- Close unused worksheets\n- Cancel active connections in Explore tab"
        "\n- Restart the app\n- Create a new Cloud Worker\n- Use larger Cloud Workers with more capacity")


def with_room(node, free):
    node.system_stat = {"MAX_WORKER_COUNT": 4, "WORKER_MEMORY_LIST": [1] * (4 - free)}
    return node


@pytest.fixture
def hub(ch, api, monkeypatch):
    """callhub_glbl for the managers: the test's API manager."""
    monkeypatch.setattr(ch, "callhub_glbl", api)
    return api


@pytest.fixture
def owner(ch, hub, node):
    return ch.WebsClientManager(with_room(node, 2))


class Recorder:
    """Stands in for the API manager: records kills and creates."""

    def __init__(self, create):
        self.calls, self.create = [], create

    def kill_worker(self, **kwargs):
        self.calls.append(("kill", kwargs))

    def create_worker(self, node):
        self.calls.append(("create", node))
        return self.create(node)


def test_fields_and_missing_node(ch, hub, node):
    manager = ch.WebsClientManager(node)
    assert vars(manager) == {"node": node, "callhub": hub, "logger": manager.logger, "_socketlink": None}
    assert manager.logger.logger.name == "quorvane"
    with pytest.raises(AssertionError, match="^Cloud Worker must be provided to create socketlink$"):
        ch.WebsClientManager(None)


@pytest.mark.parametrize("free", [0, -1])
def test_no_room_refuses_even_a_reusable_client(ch, owner, node, service, free, log):
    client, result = owner.get_socketlink()
    client.api_get_op_result(ch.PingRequest())  # used and closed: reusable
    with_room(node, 0)
    node.system_stat["WORKER_MEMORY_LIST"] = [1] * (4 - free)
    created = list(service.created)
    none, refused = owner.get_socketlink()
    assert none is None and refused.error
    assert refused.msg == ("Cloud Worker %s does not have any free process capacity left. Please view details "
                           "for more info." % node.name)
    assert refused.details == HELP
    assert owner._socketlink is client and service.created == created


def test_first_call_creates_and_logs_the_new_process(owner, node, service, log):
    client, result = owner.get_socketlink()
    assert result.success and result.msg is None
    assert owner._socketlink is client and client.worker_id == service.created[0]
    assert ("New process for cloud worker: %s - process id: %d - class: WebsClientManager"
            % (node.instance_id, client.worker_id)) in log.lines(logging.DEBUG)


def test_used_and_closed_client_is_handed_out_again(ch, owner, node, service, log, settle):
    client, _ = owner.get_socketlink()
    client.api_get_op_result(ch.PingRequest())
    settle()  # the pool refill after the first hand-out sends a create request of its own
    requests = sum(p.received["CreateWorker"] for p in service.processes.values())
    again, result = owner.get_socketlink()
    assert again is client and result.success
    assert sum(p.received["CreateWorker"] for p in service.processes.values()) == requests
    assert service.kills == []
    assert ("Using existing process for cloud worker: %s - process id: %d - class: WebsClientManager"
            % (node.instance_id, client.worker_id)) in log.lines()


@pytest.mark.parametrize("open_connection", [False, True])
def test_unused_or_open_client_is_killed_and_replaced(ch, owner, service, settle, open_connection):
    client, _ = owner.get_socketlink()
    if open_connection:
        client.api_get_op_result(ch.PingRequest(), auto_shutdown=False)
    new, result = owner.get_socketlink()
    assert result.success and new is not client and owner._socketlink is new
    settle()
    assert ("KillWorker", client.worker_id, [client.worker_id], None) in service.kills


def test_subclass_name_in_the_lines(ch, hub, node, service, log):
    class Mine(ch.WebsClientManager):
        pass

    client, _ = Mine(with_room(node, 1)).get_socketlink()
    assert any(line.endswith("class: Mine") for line in log.lines())


def test_no_statistics_logs_and_goes_on(ch, hub, node, service, log):
    node.system_stat = None
    client, result = ch.WebsClientManager(node).get_socketlink()
    assert result.success and client is not None
    (record,) = log.errors()
    assert record.getMessage() == "Could not check for free processes" and record.exc_info


def test_failed_replacement_forgets_the_killed_client(ch, owner, node):
    client, _ = owner.get_socketlink()
    failed = ch.OPResult(error=True, msg="nope")
    owner.callhub = Recorder(lambda n: (None, None, failed))
    assert owner.get_socketlink() == (None, failed)
    assert owner.callhub.calls[0] == ("kill", {"node": node, "worker_id": client.worker_id})
    assert owner._socketlink is None
    owner.callhub = Recorder(lambda n: ("fresh-client", 9, ch.OPResult(success=True)))
    owner.callhub.create = lambda n: (type("C", (), {"worker_id": 9})(), 9, ch.OPResult(success=True))
    new, result = owner.get_socketlink()
    assert [c[0] for c in owner.callhub.calls] == ["create"] and new.worker_id == 9


def test_failed_first_create_keeps_nothing(ch, owner):
    failed = ch.OPResult(error=True, msg="nope")
    owner.callhub = Recorder(lambda n: (None, None, failed))
    assert owner.get_socketlink() == (None, failed)
    assert [c[0] for c in owner.callhub.calls] == ["create"] and owner._socketlink is None


def test_create_throwing_gives_the_capacity_message_and_the_cause(ch, owner, node):
    def boom(n):
        raise SystemError("Could not create Node worker")

    owner.callhub = Recorder(boom)
    client, result = owner.get_socketlink()
    assert client is None and result.error
    assert result.msg.startswith("Cloud Worker %s does not have any free process capacity left." % node.name)
    assert result.msg.endswith("\n\nSystemError occurred: Could not create Node worker")
    assert result.details.startswith(HELP + "\n\nSystemError occurred: Could not create Node worker")


@pytest.mark.parametrize("method, line, waits", [("delete", "SYNC", True), ("delete_async", "ASYNC", False)])
def test_delete_kills_the_process_and_forgets_it(owner, node, service, settle, log, method, line, waits):
    client, _ = owner.get_socketlink()
    getattr(owner, method)()
    if waits:
        assert ("KillWorker", client.worker_id, [client.worker_id], None) in service.kills
    settle()
    assert wait_for(lambda: client.worker_id not in service.alive())
    assert "%s Killing process id : %d @ node_uuid : %s" % (line, client.worker_id, node.uuid) in log.lines(logging.INFO)
    assert owner._socketlink is None
    new, result = owner.get_socketlink()
    assert result.success and new.worker_id != client.worker_id


@pytest.mark.parametrize("method", ["delete", "delete_async"])
def test_delete_with_nothing_kept_does_nothing(owner, log, method):
    owner.callhub = Recorder(None)
    getattr(owner, method)()
    assert owner.callhub.calls == [] and log.records == []


def test_delete_whose_kill_throws_logs_once(ch, owner, log):
    client, _ = owner.get_socketlink()

    class Broken:
        def kill_worker(self, **kwargs):
            raise RuntimeError("down")

    owner.callhub = Broken()
    owner.delete()
    assert [r.getMessage() for r in log.errors()] == ["Couldn't kill worker."]
    assert owner._socketlink is client
