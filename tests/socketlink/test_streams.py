import pytest

from peers.worker import OP_BINARY, OP_TEXT, Out, result_footer, wait_for

STREAM = '{"meta": {"meta_type": "Request", "meta_name": "Stream"}}'
STOP = {"STOP_MULTI_PART_NODE_TO_APP": True}


class Parts:
    def __init__(self):
        self.seen = []

    def __call__(self, body, result, footer):
        self.seen.append((body, None if result is None else (result.status, result.msg), footer))


@pytest.fixture
def parts(client):
    handler = Parts()
    client.multi_part_node_to_app_receive_handler = handler
    return handler


def idle(client):
    return (client.multi_part_app_to_node, client.multi_part_node_to_app, client.multi_part_node_to_app_receive_handler,
            client._local_dir_to_download_files, client._node_path_to_cut_for_download) == (False, False, None, None, None)


def test_parts_reach_the_handler_in_order(client, peer, req, parts):
    peer.on("Stream", lambda call: [
        Out("one", {"K": 1}),
        Out(b"\x00two", result_footer("warning", "w")),
        Out(b"3" * 20000, {"STOP_MULTI_PART_NODE_TO_APP": False}),  # compressed on the wire
        Out("last body", result_footer("success", "end", **STOP)),
    ])
    result = client.api_start_multipart_node_to_app(req(STREAM))
    assert (result.status, result.msg) == ("success", "end")
    assert parts.seen == [
        ("one", None, {"K": 1}),
        (b"\x00two", ("warning", "w"), {"OP_RESULT": "warning", "OP_RESULT_MSG": "w"}),
        (b"3" * 20000, None, {"STOP_MULTI_PART_NODE_TO_APP": False, "COMPRESSION": "lz4"}),
    ]
    assert idle(client)
    assert peer.messages[0].footer == {"START_MULTI_PART_NODE_TO_APP": True}


def test_the_stop_body_is_returned_not_handed_over(client, peer, req, parts):
    peer.on("Stream", lambda call: [Out("tail", dict(STOP))])
    body, result = client._api_primitive(req(STREAM), start_multi_part_node_to_app=True)
    assert body == "tail" and result.success and parts.seen == [] and idle(client)


def test_part_without_footer(client, peer, req, parts):
    peer.on("Stream", lambda call: [Out(raw=(OP_BINARY, b"bare")), Out(None, dict(STOP))])
    client.api_start_multipart_node_to_app(req(STREAM))
    assert parts.seen == [(b"bare", None, None)]


@pytest.mark.parametrize("last", [Out(None, result_footer("error", "broke")), Out(raw=(OP_TEXT, b""))])
def test_a_message_without_body_ends_the_call_and_keeps_the_state(client, peer, req, parts, last):
    peer.on("Stream", lambda call: [Out("p1", {"A": 1}), last])
    result = client.api_start_multipart_node_to_app(req(STREAM))
    expected = ("error", "broke") if last.footer else ("success", None)
    assert (result.status, result.msg) == expected
    assert parts.seen == [("p1", None, {"A": 1})]
    assert client.multi_part_node_to_app and client.multi_part_node_to_app_receive_handler is parts


def test_missing_handler(client, peer, req):
    peer.on("Stream", lambda call: [Out("p1"), Out(None, dict(STOP))])
    with pytest.raises(AssertionError) as info:
        client.api_start_multipart_node_to_app(req(STREAM))
    assert str(info.value) == "Started multi_part_receive but not provided handler in init()"
    assert client.multi_part_node_to_app


def test_handler_error_leaves_the_loop(client, peer, req):
    def fail(*args):
        raise ValueError("handler broke")

    client.multi_part_node_to_app_receive_handler = fail
    peer.on("Stream", lambda call: [Out("p1"), Out(None, dict(STOP))])
    with pytest.raises(ValueError, match="handler broke"):
        client.api_start_multipart_node_to_app(req(STREAM))
    assert client.multi_part_node_to_app


def test_a_set_download_flag_hands_later_replies_to_the_handler(client, peer, req, parts):
    # The documented state: a stream ended by a message without body stays open.
    peer.on("Stream", lambda call: [Out(None)])
    client.api_start_multipart_node_to_app(req(STREAM))
    peer.on("Ping", lambda call: [Out("late reply"), Out(None, dict(STOP))])
    client.api_get_op_result(req('{"meta": {"meta_name": "Ping"}}'))
    assert parts.seen == [("late reply", None, None)]


# ------------------------------------------------------------- app to node

def test_upload_stream(client, peer, req):
    peer.on("Up", lambda call: Out(None, result_footer("success", "ready")))
    result = client.api_start_multipart_app_to_node(req('{"meta": {"meta_name": "Up"}}'))
    assert (result.status, result.msg) == ("success", "ready") and client.multi_part_app_to_node
    client.api_send_multipart_app_to_node("text part", {"N": 1})
    client.api_send_multipart_app_to_node(b"\x01" * 12000)
    client.api_stop_multipart_app_to_node()
    assert client.multi_part_app_to_node  # the stop does not reset
    assert not client.webs.connected
    assert wait_for(lambda: len(peer.messages) == 4)
    opening, first, second, stop = peer.messages
    assert opening.footer == {"START_MULTI_PART_APP_TO_NODE": True}
    assert (first.opcode, first.payload) == (OP_TEXT, b'text part<)(>{"N": 1}<)(>')
    assert second.opcode == OP_BINARY and second.body == b"\x01" * 12000 and second.footer == {"COMPRESSION": "lz4"}
    assert (stop.opcode, stop.payload) == (OP_TEXT, b')NO_BODY(<)(>{"STOP_MULTI_PART_APP_TO_NODE": true}<)(>')
    assert [m.body for m in peer.upload_parts] == ["text part", b"\x01" * 12000]


def test_refused_upload_returns_the_worker_result(client, peer, req):
    peer.on("Up", lambda call: Out(None, result_footer("error", "no space")))
    result = client.api_start_multipart_app_to_node(req('{"meta": {"meta_name": "Up"}}'))
    assert (result.status, result.msg) == ("error", "no space")


def test_parts_and_stop_without_a_start(client, peer):
    client.connect()
    client.api_send_multipart_app_to_node(b"orphan")
    client.api_stop_multipart_app_to_node()
    assert not client.webs.connected
    assert wait_for(lambda: len(peer.messages) == 2)
    assert peer.messages[0].payload == b"orphan"
    assert peer.messages[1].footer == {"STOP_MULTI_PART_APP_TO_NODE": True}


def test_start_errors_reach_the_caller(make_client, req, sleeps, refused):
    c = make_client(refused)
    with pytest.raises(ConnectionRefusedError):
        c.api_start_multipart_app_to_node(req("{}"))
    assert c.multi_part_app_to_node is False  # connecting failed before the flag was set


def test_reset(client):
    client.multi_part_app_to_node = client.multi_part_node_to_app = True
    client.multi_part_node_to_app_receive_handler = print
    client._local_dir_to_download_files = "/x"
    client._node_path_to_cut_for_download = "/y"
    assert client.reset_multi_part_state() is None
    assert idle(client)
