"""Replies of a broken or hostile worker: footers that are not JSON objects or
hold values of the wrong type, and response bodies with fields of the wrong
type, through every entry point of the client and both download receivers.
Each case runs in a child interpreter, so a crash fails that case instead of
the run; what comes back is the entry point's error result or an ordinary
exception."""
import json

import pytest

from hostile_json import HOSTILE, PLAIN, field_cases, no_signal, run_cases, wanted_type, wrong_kind
from quorvanecore import wiredefs

CHILD = """
import json, os, tempfile, time

from peers.worker import LOCAL_FIRST_PORT, Out, WorkerPeer, local_client, raw_footer, reply, response, result_footer
import quorvanecore.socketlink as sl
from quorvanecore.movejobs import NodeToLocalFileTransferHandler

peer = WorkerPeer.on_free_port(LOCAL_FIRST_PORT).__enter__()
peer.put_file("/f", b"data")  # the file the downloads ask for, as listed
answer = {}
for name in ("DownloadFiles", "GetSystemStat"):
    peer.on(name, lambda call: answer["out"])


# A request of any name: a reply answers the request it names.
class Probe:

    def __init__(self, name):
        self.name = name

    def to_json(self):
        return json.dumps({"meta": {"meta_type": "Request", "meta_name": self.name}})


def result_of(r, **more):
    return dict({"success": r.success, "msg": r.msg}, **more)


def files(folder):
    return sorted(os.listdir(folder))


def call(entry, client, folder, probe):
    if entry == "api_get_op_result":
        return result_of(client.api_get_op_result(probe))
    if entry in ("api_get_str", "api_get_df"):
        return result_of(getattr(client, entry)(probe)[1])
    if entry == "api_get_response":
        got = client.api_get_response(probe)
        return result_of(got.op_result, cls=type(got).__name__)
    if entry == "api_start_multipart_app_to_node":
        return result_of(client.api_start_multipart_app_to_node(probe))
    if entry == "api_start_multipart_node_to_app":
        client.multi_part_node_to_app_receive_handler = lambda *parts: None
        return result_of(client.api_start_multipart_node_to_app(probe))
    if entry == "api_download_files":
        client.api_download_files(["/f"], folder, skip_unmodified_files=False)
        return files(folder)
    if entry == "transfer":
        NodeToLocalFileTransferHandler(client, ["/f"], folder, skip_unmodified_files=False).transfer()
        return files(folder)
    if entry == "refresh_system_stat":
        return result_of(client.refresh_system_stat(), stat=client.node.system_stat)
    raise AssertionError(entry)


def receive(entry, footer, folder, client):
    # The download receivers called as the stream calls them, with the footer as parsed.
    if entry == "socketlink receiver":
        client._local_dir_to_download_files = folder
        client._api_download_files_request_handler(b"data", None, footer)
    else:
        NodeToLocalFileTransferHandler(client, ["/f"], folder)._api_download_files_request_handler(b"data", None, footer)
    return files(folder)


LEFT_OPEN = "the connection stayed open after a failed exchange"


def closing(client, run):
    # What is left of a failed exchange must never be read again.
    try:
        return run()
    except Exception:
        if client.webs is not None and client.webs.connected:
            raise AssertionError(LEFT_OPEN)
        raise


def case(entry, body, footer_json, stop=False, name="Probe"):
    outs = [raw_footer(body.encode("utf-8") if entry in BINARY else body, footer_json)]
    if stop:
        outs.append(Out(None, result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True)))
    answer["out"] = outs
    peer.on(name, lambda call: answer["out"])
    client = local_client(sl, peer.port)
    folder = tempfile.mkdtemp()
    try:
        if entry.endswith("receiver"):
            return receive(entry, json.loads(footer_json), folder, client)
        if entry.startswith("api_start"):
            return closing(client, lambda: call(entry, client, folder, Probe(name)))
        return call(entry, client, folder, Probe(name))
    finally:
        client.disconnect()


def status_of(r):
    return {"status": r.status, "msg": r.msg}


def ended(entry, footer_json):
    # The reply, or the message that ends a stream, carries this footer.
    end = raw_footer(None, footer_json)
    answer["out"] = [Out(b"data", {"NODE_PATH": "/f"}), end] if entry in BINARY else [end]
    peer.on("Probe", lambda call: answer["out"])
    client = local_client(sl, peer.port)
    folder = tempfile.mkdtemp()
    try:
        if entry == "api_get_op_result":
            return status_of(client.api_get_op_result(Probe("Probe")))
        if entry in ("api_get_str", "api_get_df"):
            return status_of(getattr(client, entry)(Probe("Probe"))[1])
        if entry == "api_get_response":
            got = client.api_get_response(Probe("Probe"))
            return dict(status_of(got.op_result), cls=type(got).__name__)
        if entry == "api_start_multipart_node_to_app":
            client.multi_part_node_to_app_receive_handler = lambda *parts: None
        if entry in ("api_start_multipart_app_to_node", "api_start_multipart_node_to_app"):
            return status_of(getattr(client, entry)(Probe("Probe")))
        return call(entry, client, folder, Probe("Probe"))
    finally:
        client.disconnect()


def again(entry, client, request):
    # The next request on the same client, with the connection it may hold.
    if entry == "api_get_op_result":
        return status_of(client.api_get_op_result(request, reconnect=False))
    if entry in ("api_get_str", "api_get_df"):
        return status_of(getattr(client, entry)(request, reconnect=False)[1])
    if entry == "api_get_response":
        return status_of(client.api_get_response(request, reconnect=False).op_result)
    if entry == "api_start_multipart_node_to_app":
        client.multi_part_node_to_app_receive_handler = lambda *parts: None
    return status_of(getattr(client, entry)(request, reconnect=False))


def late(entry, late_kind):
    # The first request times out, its reply comes after all; the worker
    # refuses the next request on the same client.
    slow = "GetFileStatus" if entry == "api_upload_files" else "Slow"
    came_late = reply(slow, file_status_list=[]) if late_kind == "response" else Out(None, result_footer("success"))
    peer.on(slow, lambda call: (time.sleep(0.8), came_late)[1])
    for name in ("Second", "UploadFiles"):
        peer.on(name, lambda call: Out(None, result_footer("error", "disk full")))
    client = local_client(sl, peer.port, timeout=0.5)
    try:
        if entry == "api_upload_files":
            source = os.path.join(tempfile.mkdtemp(), "f.bin")
            with open(source, "wb") as f:
                f.write(b"data")
            return client.api_upload_files([source], "/in")
        first = client.api_get_response(Probe(slow), auto_shutdown=False).op_result
        return {"first": status_of(first)["status"], "left_open": client.webs.connected,
                "second": again(entry, client, Probe("Second"))}
    finally:
        client.disconnect()
        peer.handlers.pop(slow)


def acknowledged(entry, ack_name):
    # The start's answer is the response JSON of a request of this name.
    peer.on("Probe", lambda call: Out(response(ack_name), result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True)))
    client = local_client(sl, peer.port)
    try:
        client.multi_part_node_to_app_receive_handler = lambda *parts: None
        return status_of(closing(client, lambda: getattr(client, entry)(Probe("Probe"))))
    finally:
        client.disconnect()


BINARY = ("api_download_files", "transfer")
"""

GUARDED = {"api_get_op_result": "get op_result", "api_get_str": "receive string", "api_get_response": "get response",
           "api_get_df": "receive df"}
STREAMS = ("api_start_multipart_app_to_node", "api_start_multipart_node_to_app")
DOWNLOADS = ("api_download_files", "transfer")
RECEIVERS = ("socketlink receiver", "movejobs receiver")
REPLY_KEYS = ("OP_RESULT", "OP_RESULT_MSG", "OP_RESULT_DETAILS", "COMPRESSION", "IS_STR_BEFORE_COMPRESSION",
              "STOP_MULTI_PART_NODE_TO_APP")
CHUNK_KEYS = ("NODE_PATH", "FILE_CHUNK", "FILE_MODIFIED_EPOCH")


def footer_cases():
    """(id, entry, footer value, whether the whole footer is the hostile value)."""
    out = []
    for entry in (*GUARDED, *STREAMS, *DOWNLOADS, *RECEIVERS):
        keys = CHUNK_KEYS if entry in DOWNLOADS + RECEIVERS else REPLY_KEYS
        base = {"NODE_PATH": "/f"} if entry in DOWNLOADS + RECEIVERS else {"OP_RESULT": "success"}
        for kind, value in HOSTILE.items():
            out.append((f"{entry} footer={kind}", entry, value, True))
            for key in keys:
                out.append((f"{entry} footer[{key}]={kind}", entry, dict(base, **{key: value}), False))
    return out


FOOTERS = footer_cases()
FIELDS = field_cases(wiredefs)


def body_of(cls, field, value):
    doc = {"meta": {"meta_type": "Response", "meta_name": cls[:-len("Response")]}}
    if field != "op_result":
        doc["op_result"] = {"status": "success"}
    doc[field] = value
    return json.dumps(doc)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    cases = [(cid, [entry, "data", json.dumps(footer), entry in STREAMS[1:] + DOWNLOADS])
             for cid, entry, footer, _ in FOOTERS]
    cases += [(cid, ["api_get_response", body_of(cls, field, value), json.dumps({"OP_RESULT": "success"}), False,
                     cls[:-len("Response")]])
              for cid, cls, field, _, value in FIELDS]
    cases.append(("refresh_system_stat", ["refresh_system_stat", body_of("GetSystemStatResponse", "op_result", 5),
                                          json.dumps({"OP_RESULT": "success"})]))
    return run_cases(CHILD, cases, home)


NO_STATUS = "The worker's reply has no result status"
# Footers of a reply, or of a stream's last message, whose status is no status.
STATUSLESS = [({"OP_RESULT": None}, NO_STATUS), ({"OP_RESULT": ""}, NO_STATUS),
              ({"OP_RESULT": None, "OP_RESULT_MSG": "done"}, NO_STATUS + ": done")]
ENDED = [(f"{entry} ended {json.dumps(footer)}", entry, footer, msg)
         for entry in (*GUARDED, *STREAMS, *DOWNLOADS) for footer, msg in STATUSLESS]
LATE = [(f"{entry} after a late {kind}", entry, kind)
        for entry in (*GUARDED, *STREAMS, "api_upload_files") for kind in ("response", "bare result")]
ACKS = [(f"{entry} answered as {name}", entry, name) for entry in STREAMS for name in ("Other", "Probe")]


@pytest.fixture(scope="module")
def exchanges(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    cases = [(cid, ["ended", entry, json.dumps(dict(footer, STOP_MULTI_PART_NODE_TO_APP=True)
                                               if entry in DOWNLOADS else footer)]) for cid, entry, footer, _ in ENDED]
    cases += [(cid, ["late", entry, kind]) for cid, entry, kind in LATE]
    cases += [(cid, ["acknowledged", entry, name]) for cid, entry, name in ACKS]
    return run_cases(CHILD + "\ncase = lambda kind, *args: globals()[kind](*args)\n", cases, home)


def not_a_dict(value):
    return f"The message footer must be a dict, not {type(value).__name__}"


@pytest.mark.parametrize("case_id, entry, footer, whole", FOOTERS, ids=[c[0] for c in FOOTERS])
def test_a_hostile_footer_gives_an_error_never_a_crash(outcomes, case_id, entry, footer, whole):
    got = no_signal(outcomes[case_id], case_id)
    assert "timed out" not in json.dumps(got), got  # every reply was read
    assert got.get("message") != "the connection stayed open after a failed exchange", got
    if entry in GUARDED:
        # The guard turns every ordinary error into the entry point's error result.
        assert "result" in got, got
    bad = whole and footer is not None and not isinstance(footer, dict)
    if not bad:
        return
    if entry in GUARDED:
        want = f"Could not run Probe API to {GUARDED[entry]}. Error: {not_a_dict(footer)}"
        assert got["result"]["success"] is False and got["result"]["msg"] == want, got
    elif entry in RECEIVERS and not footer:
        # No footer at all: the receivers' own assertion.
        assert got["error"] == "AssertionError", got
    else:
        assert got == {"error": "TypeError", "message": not_a_dict(footer)}


@pytest.mark.parametrize("case_id, cls, field, codec, value", FIELDS, ids=[c[0] for c in FIELDS])
def test_a_field_of_the_wrong_type_gives_the_error_response(outcomes, case_id, cls, field, codec, value):
    got = no_signal(outcomes[case_id], case_id)
    assert "result" in got, got  # the guard lets nothing through
    reply = got["result"]
    if wrong_kind(codec, value):
        assert reply["cls"] == "EmptyResponse" and reply["success"] is False, reply
        assert reply["msg"].startswith(f"Could not run {cls[:-len('Response')]} API to get response. Error: "), reply
        if not (codec.startswith("[") and isinstance(value, list)):
            assert f"Error: {field} must be {wanted_type(codec)}, not {type(value).__name__}" in reply["msg"], reply
    elif codec in ("", *PLAIN, "[dict]") or value is None:
        assert reply == {"cls": cls, "success": True, "msg": None}


def test_a_node_statistics_reply_with_a_wrong_result_clears_the_statistics(outcomes):
    got = no_signal(outcomes["refresh_system_stat"], "refresh_system_stat")["result"]
    assert got == {"success": False, "stat": None,
                   "msg": "Could not run GetSystemStat API to get response. Error: op_result must be a dict, not int"}


@pytest.mark.parametrize("case_id, entry, footer, msg", ENDED, ids=[c[0] for c in ENDED])
def test_a_reply_without_a_result_status_is_an_error_with_a_message(exchanges, case_id, entry, footer, msg):
    got = no_signal(exchanges[case_id], case_id)
    if entry in DOWNLOADS:
        assert got == {"error": "SystemError", "message": "Cloud not download files. " + msg}
    elif entry == "api_get_response":
        assert got["result"] == {"status": "error", "msg": msg, "cls": "EmptyResponse"}
    else:
        assert got["result"] == {"status": "error", "msg": msg}


@pytest.mark.parametrize("case_id, entry, kind", LATE, ids=[c[0] for c in LATE])
def test_a_late_reply_never_answers_the_next_request(exchanges, case_id, entry, kind):
    got = no_signal(exchanges[case_id], case_id)
    if entry == "api_upload_files":
        # The worker refused the upload, in its words: the late listing is no acknowledgement.
        assert got == {"error": "AssertionError", "message": "disk full"}
    else:
        # The timed-out connection is closed; the next request connects anew and gets its own reply.
        assert got["result"] == {"first": "error", "left_open": False,
                                 "second": {"status": "error", "msg": "disk full"}}


@pytest.mark.parametrize("case_id, entry, name", ACKS, ids=[c[0] for c in ACKS])
def test_a_stream_start_takes_only_its_own_answer(exchanges, case_id, entry, name):
    got = no_signal(exchanges[case_id], case_id)
    if name == "Probe":
        assert got["result"] == {"status": "success", "msg": None}
    else:
        assert got == {"error": "AssertionError", "message": "Received the reply of a Other request instead of Probe"}
