"""The four relays, the client factory and the WebSocket error test, against
the worker service stand-in."""
import pandas as pd
import pytest

from peers.worker import CLOSE, Out, WorkerPeer, reply, result_footer

ADDRESS = "If no socketlink is provided Cloud Worker and worker_id must be provided"
RELAYS = ["get_op_result", "get_str", "get_response", "get_df"]


def test_api_get_socketlink_makes_a_new_unconnected_client(ch, node):
    a = ch.APIManager.api_get_socketlink(node, 3, 12)
    b = ch.APIManager.api_get_socketlink(node)
    assert isinstance(a, ch.WebSocketClient) and a is not b
    assert (a.node, a.worker_id, a.client_timeout_sec, a.webs) == (node, 3, 12, None)
    assert (b.worker_id, b.client_timeout_sec) == (0, None)


@pytest.mark.parametrize("relay", RELAYS)
def test_node_and_worker_id_zero_reach_process_zero(api, node, service, probe, relay):
    service.processes[0].on("ViewLogs", lambda call: reply("ViewLogs", "success", "from zero"))
    outcome = getattr(api, relay)(probe("ViewLogs"), node=node, worker_id=0)
    assert service.processes[0].received["ViewLogs"] == 1
    result = outcome.op_result if relay == "get_response" else outcome if relay == "get_op_result" else outcome[1]
    assert result.success and result.msg == "from zero"


@pytest.mark.parametrize("relay", RELAYS)
@pytest.mark.parametrize("node_given, worker_id", [(True, None), (False, 0), (False, None)])
def test_missing_address_asserts_before_anything_is_sent(api, node, service, probe, relay, node_given, worker_id,
                                                         monkeypatch):
    made = []
    monkeypatch.setattr(type(api), "api_get_socketlink", staticmethod(lambda *a: made.append(a)))
    with pytest.raises(AssertionError) as err:
        getattr(api, relay)(probe(), node=node if node_given else None, worker_id=worker_id)
    assert str(err.value) == ADDRESS
    assert made == [] and service.processes[0].received == {}


def test_socketlink_wins_over_node_and_worker_id(api, make_node, service, probe):
    other = service.create()
    client = api.api_get_socketlink(make_node(), other)
    assert api.get_op_result(probe("Ping"), node=make_node("i-else"), worker_id=0, socketlink=client).success
    assert service.processes[other].received["Ping"] == 1
    assert service.processes[0].received["Ping"] == 0


def test_relay_passes_flags_through(api, node, service, probe):
    client = api.api_get_socketlink(node, 0)
    api.get_op_result(probe(), socketlink=client, auto_shutdown=False)
    first = client.webs
    assert first.connected
    api.get_str(probe(), socketlink=client, reconnect=False, auto_shutdown=False)
    assert client.webs is first and first.connected
    assert len(service.processes[0].connections) == 1
    api.get_op_result(probe(), socketlink=client)
    assert client.webs is not first and not client.webs.connected


@pytest.mark.parametrize("size, compress, compressed", [(20000, False, False), (9999, True, False),
                                                        (10000, True, True)])
def test_compression_threshold(api, node, service, probe, size, compress, compressed):
    api.get_op_result(probe(size=size), node=node, worker_id=0, compress=compress)
    message = service.processes[0].messages[-1]
    assert ("COMPRESSION" in (message.footer or {})) is compressed
    assert message.json()["meta"]["meta_name"] == "Ping"


def test_get_df_and_get_str_with_and_without_body(api, node, service, probe):
    zero = service.processes[0]
    zero.on("Csv", lambda call: Out("a,b\n1,x\n2,y\n", result_footer("success")))
    zero.on("Nothing", lambda call: Out(None, result_footer("success", "empty")))
    df, result = api.get_df(probe("Csv"), node=node, worker_id=0)
    pd.testing.assert_frame_equal(df, pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}))
    assert result.success
    df, result = api.get_df(probe("Nothing"), node=node, worker_id=0)
    assert df is None and result.msg == "empty"
    assert api.get_str(probe("Csv"), node=node, worker_id=0)[0] == "a,b\n1,x\n2,y\n"


def test_get_response_builds_the_named_response(api, node, service, ch):
    zero = service.processes[0]
    zero.on("ViewLogs", lambda call: reply("ViewLogs", quorvane_log="eA==", quorvane_audit_log=None))
    response = api.get_response(ch.ViewLogsRequest(), node=node, worker_id=0)
    assert type(response) is ch.ViewLogsResponse and response.quorvane_log == "eA==" and response.op_result.success


@pytest.mark.parametrize("relay, phrase", [("get_op_result", "get op_result"), ("get_str", "receive string"),
                                           ("get_df", "receive df"), ("get_response", "get response")])
def test_failed_exchange_comes_back_inside_the_result(api, node, service, probe, relay, phrase):
    service.processes[0].on("Probe", lambda call: CLOSE)
    outcome = getattr(api, relay)(probe("Probe"), node=node, worker_id=0)
    if relay == "get_op_result":
        result = outcome
    elif relay == "get_response":
        assert type(outcome).__name__ == "EmptyResponse"
        result = outcome.op_result
    else:
        assert outcome[0] is None
        result = outcome[1]
    assert result.error
    assert result.msg.startswith("Could not run Probe API to %s. Error: " % phrase)
    assert result.details


def test_worker_failure_passed_on_unchanged(api, node, service, probe):
    service.processes[0].on("Probe", lambda call: Out(None, result_footer("error", "worker says no", "why")))
    result = api.get_op_result(probe("Probe"), node=node, worker_id=0)
    assert (result.status, result.msg, result.details) == ("error", "worker says no", "why")


@pytest.mark.parametrize("status, details, expected", [
    ("success", "WebSocket trouble", False),
    ("error", "WebSocketConnectionClosedException: Connection to remote host was lost.", True),
    ("error", "Traceback ... websocket/_core.py", True),
    ("error", "timed out", False),
    ("error", "web socket closed", False),
    ("error", None, False),
])
def test_is_webs_error(ch, status, details, expected):
    result = ch.OPResult(**{status: True}, msg="m", details=details)
    assert ch.APIManager.is_webs_error(result) is expected


def test_is_webs_error_on_a_real_closed_connection(api, node, service, probe):
    service.processes[0].on("Probe", lambda call: CLOSE)
    assert api.is_webs_error(api.get_op_result(probe("Probe"), node=node, worker_id=0)) is True


def test_is_webs_error_takes_its_argument_by_position_only(ch):
    with pytest.raises(TypeError):
        ch.APIManager.is_webs_error(op_result=ch.OPResult(success=True))
