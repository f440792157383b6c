"""Replies of a broken or hostile worker: footers that are not JSON objects or
hold values of the wrong type, and response bodies with fields of the wrong
type, through every entry point of the client and both download receivers.
Each case runs in a child interpreter, so a crash fails that case instead of
the run; what comes back is the entry point's error result or an ordinary
exception."""
import json

import pytest

from hostile_json import HOSTILE, field_cases, no_signal, run_cases, wrong_kind
from quorvanecore import wiredefs

CHILD = """
import json, os, tempfile

from peers.worker import LOCAL_FIRST_PORT, Out, WorkerPeer, local_client, raw_footer, result_footer
import quorvanecore.socketlink as sl
from quorvanecore.movejobs import NodeToLocalFileTransferHandler

peer = WorkerPeer.on_free_port(LOCAL_FIRST_PORT).__enter__()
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
        return call(entry, client, folder, Probe(name))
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


def not_a_dict(value):
    return f"The message footer must be a dict, not {type(value).__name__}"


@pytest.mark.parametrize("case_id, entry, footer, whole", FOOTERS, ids=[c[0] for c in FOOTERS])
def test_a_hostile_footer_gives_an_error_never_a_crash(outcomes, case_id, entry, footer, whole):
    got = no_signal(outcomes[case_id], case_id)
    assert "timed out" not in json.dumps(got), got  # every reply was read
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
            assert f"Error: {field} must be a {'list' if codec.startswith('[') else 'dict'}, not " in reply["msg"]
    elif codec == "" or value is None:
        assert reply == {"cls": cls, "success": True, "msg": None}


def test_a_node_statistics_reply_with_a_wrong_result_clears_the_statistics(outcomes):
    got = no_signal(outcomes["refresh_system_stat"], "refresh_system_stat")["result"]
    assert got == {"success": False, "stat": None,
                   "msg": "Could not run GetSystemStat API to get response. Error: op_result must be a dict, not int"}
