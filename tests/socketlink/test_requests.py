import io
import json

import pandas as pd
import pytest

from patience import patient
from peers.worker import CLOSE, OP_BINARY, OP_TEXT, SILENT, Out, reply, response, result_footer

STAT = "GetSystemStat"


@pytest.fixture
def stat_request(sl):
    return sl.wiredefs.GetSystemStatRequest()


def answer(peer, out):
    peer.on(STAT, lambda call: out)


def test_response_object_with_the_footer_result(client, peer, stat_request, sl):
    answer(peer, Out(response(STAT, system_stat={"CPU_CORES": 8}, node_version="3.1"), result_footer("warning", "w")))
    resp = client.api_get_response(stat_request)
    assert type(resp) is sl.wiredefs.GetSystemStatResponse
    assert resp.system_stat == {"CPU_CORES": 8} and resp.node_version == "3.1"
    assert (resp.op_result.status, resp.op_result.msg) == ("warning", "w")


def test_error_footer_still_decodes_the_body(client, peer, stat_request, sl):
    answer(peer, Out(response(STAT, system_stat={}, node_version="1"), result_footer("error", "failed")))
    resp = client.api_get_response(stat_request)
    assert type(resp) is sl.wiredefs.GetSystemStatResponse and resp.op_result.error
    assert resp.op_result.msg == "failed"


def test_no_body_gives_an_empty_response(client, peer, stat_request, sl):
    answer(peer, Out(None))
    resp = client.api_get_response(stat_request)
    assert type(resp) is sl.EmptyResponse and resp.op_result.success


@pytest.mark.parametrize(
    "out, tail",
    [
        (Out(json.dumps({"meta": {"meta_type": "Request", "meta_name": STAT}})), "Did not receive an QVN response json"),
        (Out(json.dumps({"meta": {"meta_type": "Response", "meta_name": ""}})), "Could not locate Response name"),
        (Out(b"\x01\x02"), "Expecting none or a string response object"),
        (Out(json.dumps({"meta": {"meta_type": "Response", "meta_name": "Nope"}})),
         "module 'quorvanecore.wiredefs' has no attribute 'NopeResponse'"),
        (Out("not json"), "Expecting value: line 1 column 1 (char 0)"),
        (Out(json.dumps({"meta": {"meta_type": "Response", "meta_name": "EngConf"}})),
         "module 'quorvanecore.wiredefs' has no attribute 'EngConfResponse'"),
    ],
)
def test_bad_response_bodies_become_error_results(client, peer, stat_request, sl, out, tail):
    answer(peer, out)
    resp = client.api_get_response(stat_request)
    assert type(resp) is sl.EmptyResponse and resp.op_result.error
    assert resp.op_result.msg == "Could not run GetSystemStat API to get response. Error: " + tail


def test_a_peer_naming_a_non_response_class_gets_an_error(client, peer, stat_request, sl, monkeypatch):
    monkeypatch.setattr(sl.wiredefs, "FileStatusResponse", sl.wiredefs.FileStatus, raising=False)
    answer(peer, Out(json.dumps({"meta": {"meta_type": "Response", "meta_name": "FileStatus"}, "file_path": "/x"})))
    resp = client.api_get_response(stat_request)
    assert type(resp) is sl.EmptyResponse
    assert resp.op_result.msg.endswith("Error: FileStatusResponse is not a response message class")


def test_error_result_details_name_the_error_and_its_traceback(client, peer, stat_request):
    answer(peer, CLOSE)
    resp = client.api_get_response(stat_request)
    assert resp.op_result.msg.startswith("Could not run GetSystemStat API to get response. Error: ")
    head, trace = resp.op_result.details.split("\n", 1)
    assert head == "WebSocketConnectionClosedException: Connection to remote host was lost."
    assert trace.startswith("Traceback (most recent call last):\n")
    assert trace.endswith("WebSocketConnectionClosedException: Connection to remote host was lost.\n")


@pytest.mark.parametrize(
    "method, phrase, failed",
    [
        ("api_get_response", "get response", lambda r: r.op_result),
        ("api_get_op_result", "get op_result", lambda r: r),
        ("api_get_str", "receive string", lambda r: r[1] if r[0] is None else None),
        ("api_get_df", "receive df", lambda r: r[1] if r[0] is None else None),
    ],
)
@pytest.mark.parametrize("fault", ["close", "silent"])
def test_faults_become_error_results(make_client, peer, req, method, phrase, failed, fault):
    peer.scenario = fault
    c = make_client(peer, timeout=0.5)
    result = failed(getattr(c, method)(req("{}", name="Job")))
    assert result.error
    assert result.msg.startswith(f"Could not run Job API to {phrase}. Error: ")
    assert ("timed out" in result.msg) == (fault == "silent")
    assert not c.webs.connected


def test_op_result_ignores_the_body(client, peer, req):
    peer.on("X", lambda call: Out("some body", result_footer("success", "done")))
    result = client.api_get_op_result(req('{"meta": {"meta_name": "X"}}'))
    assert result.success and result.msg == "done"


@pytest.mark.parametrize(
    "out, body",
    [
        (Out(raw=(OP_BINARY, b"\x00\xff")), b"\x00\xff"),
        (Out(raw=(OP_TEXT, b"text")), "text"),
        (Out(None), None),
        (Out("z" * 30000), "z" * 30000),
    ],
)
def test_str_returns_the_body_as_it_came(client, peer, req, out, body):
    peer.on("X", lambda call: out)
    got, result = client.api_get_str(req('{"meta": {"meta_name": "X"}}'))
    assert got == body and type(got) is type(body) and result.success


@pytest.mark.parametrize(
    "csv",
    [
        "a,b\n1,x\n2,y\n",
        "when,value,flag\n2024-01-02,1.5,True\n2024-02-03,,False\n",
        "n,t\n" + "".join(f"{i},r\u00e9{i % 7}\n" for i in range(20000)),  # compressed on the wire
    ],
)
def test_df_equals_pandas(client, peer, req, csv):
    peer.on("X", lambda call: Out(csv))
    df, result = client.api_get_df(req('{"meta": {"meta_name": "X"}}'))
    assert result.success
    pd.testing.assert_frame_equal(df, pd.read_csv(io.StringIO(csv)))


def test_df_two_rows_typed(client, peer, req):
    peer.on("X", lambda call: Out("a,b\n1,x\n2,y"))
    df, _ = client.api_get_df(req('{"meta": {"meta_name": "X"}}'))
    assert list(df.columns) == ["a", "b"] and len(df) == 2
    assert df["a"].dtype.kind == "i" and df["b"].dtype == object and list(df.index) == [0, 1]


@pytest.mark.parametrize("out", [Out(None), Out("")])
def test_df_of_no_body(client, peer, req, out):
    peer.on("X", lambda call: out)
    assert client.api_get_df(req('{"meta": {"meta_name": "X"}}'))[0] is None


def test_df_of_bytes_is_an_error(client, peer, req):
    peer.on("X", lambda call: Out(b"a,b\n1,2"))
    df, result = client.api_get_df(req('{"meta": {"meta_name": "X"}}', name="Xy"))
    assert df is None
    assert result.msg == "Could not run Xy API to receive df. Error: Expecting none, or a csv string response object"


def test_auto_shutdown(client, peer, req):
    ping = req('{"meta": {"meta_name": "Ping"}}')
    client.api_get_op_result(ping, auto_shutdown=False)
    assert client.webs.connected
    client.api_get_op_result(ping)
    assert not client.webs.connected


def test_request_without_name_fails_inside_the_error_handling(client, peer):
    class Nameless:
        def to_json(self):
            return "{}"

    peer.scenario = "close"
    with pytest.raises(AttributeError):
        client.api_get_op_result(Nameless())


def test_interrupts_pass_through(client, monkeypatch, req):
    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(client, "_api_primitive", interrupted)
    with pytest.raises(KeyboardInterrupt):
        client.api_get_op_result(req("{}"))


def test_silent_worker_times_out_at_the_client_timeout(make_client, peer, req):
    import time

    peer.scenario = "silent"
    c = make_client(peer, timeout=1)
    start = time.monotonic()
    result = c.api_get_op_result(req("{}"))
    assert result.error and 0.9 < time.monotonic() - start < patient(3)
    assert result.details.startswith("WebSocketTimeoutException: ")


@pytest.mark.parametrize("shape", [None, 5, ("only one",)])
def test_exchange_of_an_unexpected_shape_is_an_error_result(client, monkeypatch, req, shape):
    monkeypatch.setattr(client, "_api_primitive", lambda *a, **k: shape)
    result = client.api_get_op_result(req("{}", name="Odd"))
    assert result.error and result.msg.startswith("Could not run Odd API to get op_result. Error: ")


@pytest.mark.parametrize(
    "method, phrase, failed",
    [
        ("api_get_response", "get response", lambda r: r.op_result if type(r).__name__ == "EmptyResponse" else None),
        ("api_get_op_result", "get op_result", lambda r: r),
        ("api_get_str", "receive string", lambda r: r[1] if r[0] is None else None),
        ("api_get_df", "receive df", lambda r: r[1] if r[0] is None else None),
    ],
)
@pytest.mark.parametrize("padding", ["", "\n  "])
def test_reply_of_another_request_is_an_error(client, peer, sl, method, phrase, failed, padding):
    stat = reply(STAT, system_stat={"CPU_CORES": 4}, node_version="1.0")  # with a success footer
    peer.on("RunSteps", lambda call: Out(padding + stat.body, stat.footer))
    result = failed(getattr(client, method)(sl.wiredefs.RunStepsRequest(step_dict_list=[], reset_steps=False)))
    assert result is not None and result.error
    assert result.msg == (f"Could not run RunSteps API to {phrase}. "
                          f"Error: Received the reply of a GetSystemStat request instead of RunSteps")


@pytest.mark.parametrize(
    "body",
    [
        response("RunSteps"),  # its own kind
        json.dumps({"meta": {"meta_type": "Request", "meta_name": STAT}}),  # not a response
        json.dumps({"meta": "GetSystemStat"}),
        '{"a": 1}',
        "[1, 2]",
        "{not json",
    ],
)
def test_bodies_naming_no_other_request_pass(client, peer, sl, body):
    peer.on("RunSteps", lambda call: Out(body, result_footer("success", "done")))
    result = client.api_get_op_result(sl.wiredefs.RunStepsRequest(step_dict_list=[], reset_steps=False))
    assert result.success and result.msg == "done"
    text, result = client.api_get_str(sl.wiredefs.RunStepsRequest(step_dict_list=[], reset_steps=False))
    assert result.success and text == body
