import json
import logging

import lz4.frame
import pytest

from peers.worker import OP_BINARY, OP_TEXT, Out, footer_text, result_footer, wait_for

PING = '{"meta": {"meta_type": "Request", "meta_name": "Ping"}}'


def sized_request(wd, req, length, fill="x"):
    """A request whose JSON text has exactly `length` characters: a file status
    request, or for characters outside ASCII (which JSON escapes) a bare text."""
    if fill != "x":
        return req(fill * length)
    base = len(wd.GetFileStatusRequest(node_path_list=[""]).to_json())
    request = wd.GetFileStatusRequest(node_path_list=[fill * (length - base)])
    assert len(request.to_json()) == length
    return request


@pytest.fixture
def wd(sl):
    return sl.wiredefs


@pytest.mark.parametrize("fill", ["x", "\u00e9"])
def test_below_the_threshold_a_text_frame_of_the_bare_json(client, peer, wd, req, fill):
    request = sized_request(wd, req, 9999, fill)
    client.api_get_response(request)
    msg = peer.messages[0]
    assert msg.opcode == OP_TEXT and msg.payload == request.to_json().encode("utf-8")


@pytest.mark.parametrize("fill", ["x", "\u00e9"])
def test_at_the_threshold_lz4_with_the_footer(client, peer, wd, req, fill):
    request = sized_request(wd, req, 10000, fill)
    client.api_get_response(request)
    msg = peer.messages[0]
    expected = lz4.frame.compress(request.to_json().encode("utf-8")) + \
        b'<)(>{"IS_STR_BEFORE_COMPRESSION": true, "COMPRESSION": "lz4"}<)(>'
    assert msg.opcode == OP_BINARY and msg.payload == expected
    assert msg.body == request.to_json()


def test_compression_off_sends_any_size_as_is(client, peer, wd, req):
    request = sized_request(wd, req, 50000)
    client.api_get_response(request, compress=False)
    assert peer.messages[0].opcode == OP_TEXT and peer.messages[0].payload == request.to_json().encode()


def test_download_opening_footer_key_order(client, peer, wd, req):
    peer.on("GetFileStatus", lambda call: Out(None, result_footer(STOP_MULTI_PART_NODE_TO_APP=True)))
    client.multi_part_node_to_app_receive_handler = lambda *a: None
    client.api_start_multipart_node_to_app(sized_request(wd, req, 12000))
    assert peer.messages[0].payload.endswith(
        b'<)(>{"START_MULTI_PART_NODE_TO_APP": true, "IS_STR_BEFORE_COMPRESSION": true, "COMPRESSION": "lz4"}<)(>')


@pytest.mark.parametrize(
    "message, footer, compress, opcode, payload",
    [
        ("abc", None, True, OP_TEXT, b"abc"),
        ("abc", {}, True, OP_TEXT, b"abc"),
        ("abc", {"NODE_PATH": "/p\u00e9"}, True, OP_TEXT, b'abc<)(>{"NODE_PATH": "/p\\u00e9"}<)(>'),
        (b"\x00\xff", {"FILE_CHUNK": True}, True, OP_BINARY, b'\x00\xff<)(>{"FILE_CHUNK": true}<)(>'),
        (b"\x00\xff", None, True, OP_BINARY, b"\x00\xff"),
        (b"z" * 10000, {"NODE_PATH": "/a"}, True, OP_BINARY,
         lz4.frame.compress(b"z" * 10000) + b'<)(>{"NODE_PATH": "/a", "COMPRESSION": "lz4"}<)(>'),
        (b"z" * 10000, None, False, OP_BINARY, b"z" * 10000),
    ],
)
def test_send_message_framing(client, peer, message, footer, compress, opcode, payload):
    client.connect()
    client._send_message(message, footer_dict=footer, compress=compress)
    client.disconnect()
    assert wait_for(lambda: peer.connections and peer.connections[0].messages)
    msg = peer.connections[0].messages[0]
    assert (msg.opcode, msg.payload) == (opcode, payload)


def test_caller_footer_is_extended_in_place_but_an_empty_one_is_not(client, peer):
    client.connect()
    footer = {"NODE_PATH": "/a"}
    client._send_message("y" * 10000, footer_dict=footer)
    assert list(footer) == ["NODE_PATH", "IS_STR_BEFORE_COMPRESSION", "COMPRESSION"]
    empty = {}
    client._send_message("y" * 10000, footer_dict=empty)
    assert empty == {}


def test_send_without_connection_is_an_assertion(client):
    with pytest.raises(AssertionError) as info:
        client._send_message("x")
    assert str(info.value) == ""


def raw(opcode, payload):
    return Out(raw=(opcode, payload))


LZ = lz4.frame.compress


@pytest.mark.parametrize(
    "reply, body, status, msg",
    [
        (raw(OP_TEXT, b"plain text"), "plain text", "success", None),
        (raw(OP_BINARY, b"\x01\x02"), b"\x01\x02", "success", None),
        (raw(OP_TEXT, b")NO_BODY(" + footer_text(result_footer("error", "bad")).encode()), None, "error", "bad"),
        (raw(OP_BINARY, b")NO_BODY("), b")NO_BODY(", "success", None),
        (raw(OP_TEXT, ('body\u00e9' + footer_text({"X": 1})).encode()), "body\u00e9", "success", None),
        (raw(OP_BINARY, LZ(b"\x00" * 50) + footer_text({"COMPRESSION": "lz4", "IS_STR_BEFORE_COMPRESSION": False}).encode()),
         b"\x00" * 50, "success", None),
        (raw(OP_BINARY, LZ("t\u00e9xt".encode()) + footer_text(
            {"OP_RESULT": "warning", "COMPRESSION": "lz4", "IS_STR_BEFORE_COMPRESSION": True}).encode()),
         "t\u00e9xt", "warning", None),
        (raw(OP_TEXT, ("" + footer_text({"OP_RESULT": "still_working"})).encode()), "", "still_working", None),
    ],
)
def test_reply_decoding(client, peer, req, reply, body, status, msg):
    peer.on("Ping", lambda call: reply)
    got, result = client._api_primitive(req(PING))
    assert got == body and type(got) is type(body)
    assert (result.status, result.msg, result.details) == (status, msg, None)


def test_reply_result_details(client, peer, req):
    peer.on("Ping", lambda call: Out(None, result_footer("error", "m", "d")))
    body, result = client._api_primitive(req(PING))
    assert body is None and (result.status, result.msg, result.details) == ("error", "m", "d")


@pytest.mark.parametrize(
    "payload, error",
    [
        (b"x" + footer_text({"COMPRESSION": "zip"}).encode(), AssertionError),
        (b"x<)(>", SystemError),
        (b"x<)(><)(>", json.JSONDecodeError),
        (b"garbage" + footer_text({"COMPRESSION": "lz4"}).encode(), RuntimeError),
        (LZ(b"\xff\xfe") + footer_text({"COMPRESSION": "lz4", "IS_STR_BEFORE_COMPRESSION": True}).encode(),
         UnicodeDecodeError),
    ],
)
def test_bad_replies_raise(client, peer, req, payload, error):
    peer.on("Ping", lambda call: raw(OP_BINARY, payload))
    with pytest.raises(error):
        client._api_primitive(req(PING))


def test_both_stream_directions_at_once(client, peer, req):
    with pytest.raises(AssertionError) as info:
        client._api_primitive(req(PING), start_multi_part_app_to_node=True, start_multi_part_node_to_app=True)
    assert str(info.value) == "Cannot start a multi-part send and receive in the same communication"
    assert peer.attempts == 0 and client.webs is None
    assert not client.multi_part_app_to_node and not client.multi_part_node_to_app


# ------------------------------------------------------------- traffic log

def test_traffic_log_of_sent_and_received_text(client, peer, req, log):
    client.log_websocket_traffic_kb = 0.01  # int(10.24) = 10 items
    peer.on("Ping", lambda call: raw(OP_TEXT, b"0123456789abcdef"))
    body, _ = client._api_primitive(req(PING))
    assert body == "0123456789abcdef"
    lines = log.lines(logging.DEBUG)
    assert f"Sending message. Size: {len(PING)}. Top 0.01k:\n{PING[:10]}" in lines
    assert "Received message. Size: 16" in lines
    assert "Top 0.01Kb of message:\n0123456789" in lines


def test_traffic_log_of_bytes_keeps_the_body_bytes(client, peer, req, log):
    client.log_websocket_traffic_kb = 0.01
    client.connect()
    client._send_message(b"\x00\x01binary-data")
    assert "Sending message. Size: 13. Top 0.01k:\nb'\\x00\\x01binary-d'" in log.lines()
    peer.on("Ping", lambda call: raw(OP_BINARY, "h\u00e9llo w\u00f6rld".encode()))
    body, result = client._api_primitive(req(PING))
    assert body == "h\u00e9llo w\u00f6rld".encode() and result.success
    assert "Top 0.01Kb of message:\nh\u00e9llo w\u00f6rl" in log.lines()


def test_traffic_log_of_undecodable_bytes(client, peer, req, log):
    client.log_websocket_traffic_kb = 1.0
    peer.on("Ping", lambda call: raw(OP_BINARY, b"\xff\xfe\xfd"))
    body, result = client._api_primitive(req(PING))
    assert body == b"\xff\xfe\xfd" and result.success
    error, = log.errors()
    assert error.getMessage() == "Could not log traffic" and error.exc_info[0] is UnicodeDecodeError


def test_sizes_only_without_traffic_logging(client, peer, req, log):
    client._api_primitive(req(PING))
    assert f"Sending message. Size: {len(PING)}" in log.lines()
    assert not any(line.startswith("Top ") for line in log.lines())


# ------------------------------------------------------------- response objects

def test_response_object_by_name(sl):
    resp = sl.WebSocketClient._create_response_obj(
        "GetSystemStat", {"meta": {}, "system_stat": {"CPU_CORES": 2}, "node_version": "2"})
    assert type(resp) is sl.wiredefs.GetSystemStatResponse
    assert resp.system_stat == {"CPU_CORES": 2} and resp.node_version == "2"


@pytest.mark.parametrize(
    "name, d, arg, expected, got",
    [
        (type("S", (str,), {})("GetSystemStat"), {}, "qvn_response_name", "str", "S"),
        ("GetSystemStat", type("D", (dict,), {})(), "qvn_response_dict", "dict", "D"),
        (b"GetSystemStat", {}, "qvn_response_name", "str", "bytes"),
    ],
)
def test_response_object_argument_types(sl, name, d, arg, expected, got):
    with pytest.raises(TypeError) as info:
        sl.WebSocketClient._create_response_obj(name, d)
    assert str(info.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


def test_unknown_response_class(sl):
    with pytest.raises(AttributeError):
        sl.WebSocketClient._create_response_obj("NoSuch", {})


def test_only_response_classes_are_built_from_a_peer_name(sl, monkeypatch):
    built = []

    class NotAResponse:
        @staticmethod
        def from_dict(d):
            built.append(d)

    monkeypatch.setattr(sl.wiredefs, "SneakyResponse", NotAResponse, raising=False)
    monkeypatch.setattr(sl.wiredefs, "FuncResponse", lambda d: d, raising=False)
    for name in ("Sneaky", "Func"):
        with pytest.raises(TypeError) as info:
            sl.WebSocketClient._create_response_obj(name, {})
        assert str(info.value) == f"{name}Response is not a response message class"
    assert built == []


@pytest.mark.parametrize("token, headers", [("t-2", {"Authorization": "Bearer t-2"}), (None, {})])
def test_kubernetes_token_refreshed_into_the_header_map_before_each_send(sl, recorded, make_node, token, headers):
    sent = []
    node = make_node(443, k8s=True, token=token)
    c = sl.WebSocketClient(node)
    c.connect()
    c.webs.send = lambda payload, opcode: sent.append((payload, opcode))
    c._send_message("hello")
    assert c.webs.headers == headers and node.token_calls == 2
    assert sent == [("hello", sl.ABNF.OPCODE_TEXT)]
