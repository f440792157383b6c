"""A worker's listing and stream that do not agree, through both download
receivers (the client's `api_download_files` and the transfer handler's),
against the stand-in worker on loopback. Each case runs in a child
interpreter, so a crash fails that case. Whatever the worker says, the
user's copies stay as they were unless a file arrives whole and as listed."""
import json
import re

import pytest

from hostile_json import no_signal, run_cases

CHILD = """
import os, tempfile

from peers.worker import LOCAL_FIRST_PORT, Out, WorkerPeer, local_client, raw_footer, result_footer
import quorvanecore.socketlink as sl
from quorvanecore.movejobs import NodeToLocalFileTransferHandler

OLD = b"the user's own copy " * 15
OLD_EPOCH = 1_600_000_000.0
peer = WorkerPeer.on_free_port(LOCAL_FIRST_PORT).__enter__()
answer = {}
peer.on("GetFileStatus", lambda call: answer["listing"])
peer.on("DownloadFiles", lambda call: answer["parts"])


def listing_reply(entries_json):
    body = ('{"meta": {"meta_type": "Response", "meta_name": "GetFileStatus"}, '
            '"op_result": {"status": "success"}, "file_status_list": ' + entries_json + '}')
    return Out(body, result_footer("success"))


def folder_state(folder):
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            st = os.stat(path)
            out[rel] = "folder" if os.path.isdir(path) else [st.st_size, st.st_mtime]
    return out


def case(receiver, entries_json, parts):
    answer["listing"] = listing_reply(entries_json)
    answer["parts"] = [raw_footer(b"n" * size, footer) for size, footer in parts]
    answer["parts"].append(Out(None, result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True)))
    folder = tempfile.mkdtemp()
    for name in ("f.bin", "g.bin"):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(OLD)
        os.utime(path, (OLD_EPOCH, OLD_EPOCH))
    # A link from the folder to one outside it.
    outside = tempfile.mkdtemp()
    os.symlink(outside, os.path.join(folder, "link"))
    client = local_client(sl, peer.port)
    error = None
    try:
        if receiver == "api_download_files":
            client.api_download_files(["/data/f.bin"], folder, "/data")
        else:
            handler = NodeToLocalFileTransferHandler(client, ["/data/f.bin"], folder, None, "/data")
            assert handler.load_source_file_status().success
            assert handler.load_target_file_status().success
            handler.transfer()
    except Exception as e:
        error = [type(e).__name__, str(e)]
    finally:
        client.disconnect()
    return {"error": error, "files": folder_state(folder), "outside": os.listdir(outside)}
"""

OLD_SIZE = len(b"the user's own copy " * 15)
OLD_EPOCH = 1_600_000_000.0
UNTOUCHED = {"f.bin": [OLD_SIZE, OLD_EPOCH], "g.bin": [OLD_SIZE, OLD_EPOCH], "link": "folder"}
NEW_EPOCH = 1_700_000_000.0
FAILED = "^Cloud not download files. "


def listing(size="1000", path="/data/f.bin", epoch="1700000000.0", more=""):
    return '[{"file_path": "%s", "file_size": %s, "file_epoch": %s}%s]' % (path, size, epoch, more)


def part(size, path="/data/f.bin", **footer):
    return [size, json.dumps(dict({"NODE_PATH": path, "FILE_MODIFIED_EPOCH": NEW_EPOCH}, **footer))]


def raw_part(size, footer_json):
    return [size, footer_json]


# id -> (listing JSON, stream parts, error type, error pattern or None for success, files afterwards)
CASES = {
    # Another spelling of the listed file is the same file, counted as one.
    "other spelling": (listing(), [part(5, "/data/./f.bin")], "SystemError",
                       FAILED + "Fewer bytes arrived than the worker listed for /data/./f.bin$", UNTOUCHED),
    "other spelling, whole": (listing("5"), [part(5, "/data/./f.bin")], None, None,
                              dict(UNTOUCHED, **{"f.bin": [5, NEW_EPOCH]})),
    # A size is a whole number of bytes; nothing else is taken for one.
    "size as text": (listing('"1000"'), [part(5)], "SystemError",
                     FAILED + "The worker listed /data/f.bin with a size that is not a number of bytes: '1000'$",
                     UNTOUCHED),
    "size true": (listing("true"), [part(5)], "SystemError", FAILED + ".*/data/f.bin .*not a number of bytes: True$",
                  UNTOUCHED),
    "size null": (listing("null"), [part(5)], "SystemError", FAILED + ".*/data/f.bin .*not a number of bytes: None$",
                  UNTOUCHED),
    "size in a list": (listing("[1000]"), [part(5)], "SystemError",
                       FAILED + ".*/data/f.bin .*not a number of bytes: \\[1000\\]$", UNTOUCHED),
    "negative size": (listing("-5"), [part(5)], "SystemError", FAILED + ".*/data/f.bin .*not a number of bytes: -5$",
                      UNTOUCHED),
    "fractional size": (listing("1000.5"), [part(5)], "SystemError",
                        FAILED + ".*/data/f.bin .*not a number of bytes: 1000.5$", UNTOUCHED),
    "size zero": (listing("0"), [part(5)], "SystemError",
                  FAILED + "More bytes arrived than the worker listed for /data/f.bin$", UNTOUCHED),
    "float size": (listing("1000.0"), [part(5)], "SystemError",
                   FAILED + "Fewer bytes arrived than the worker listed for /data/f.bin$", UNTOUCHED),
    "size 2**64": (listing(str(2 ** 64)), [part(5)], "SystemError",
                   FAILED + "Fewer bytes arrived than the worker listed for /data/f.bin$", UNTOUCHED),
    "more bytes than listed": (listing(), [part(600), part(405, FILE_CHUNK=True)], "SystemError",
                               FAILED + "More bytes arrived than the worker listed for /data/f.bin$", UNTOUCHED),
    "listed twice": (listing(more=', {"file_path": "/data/f.bin", "file_size": 5, "file_epoch": 1700000000.0}'),
                     [part(5)], "SystemError", FAILED + "The worker listed /data/f.bin twice, with 1000 and 5 bytes$",
                     UNTOUCHED),
    "listed twice, other spelling": (
        listing(more=', {"file_path": "/data/./f.bin", "file_size": 5, "file_epoch": 1700000000.0}'),
        [part(5)], "SystemError",
        FAILED + "The worker listed /data/f.bin and /data/./f.bin, one file here, with 1000 and 5 bytes$", UNTOUCHED),
    # -1 is the worker's word for a file it does not have: a path asked for
    # that it does not have fails before anything is asked for.
    "listed as missing": (listing("-1", epoch="-1.0"), [], "SystemError",
                          FAILED + "No such file or folder on the worker: /data/f.bin$", UNTOUCHED),
    # A listed file asked for that never comes.
    "never sent": (listing(), [], "SystemError", FAILED + "The worker listed /data/f.bin but never sent it$",
                   UNTOUCHED),
    # Only what was asked for or listed lands.
    "file not asked for": (listing(), [part(1000), part(5, "/data/g.bin")], "SystemError",
                           FAILED + "The worker sent /data/g.bin, which was neither asked for nor listed$", UNTOUCHED),
    "NUL in the name": (listing(), [raw_part(5, '{"NODE_PATH": "/data/f.bin\\u0000x"}')], "ValueError",
                        "^Refusing to write /data/f.bin\x00x: its name holds a NUL character$", UNTOUCHED),
    "climbing name": (listing(), [part(5, "/data/sub/../f.bin")], "ValueError",
                      '^Refusing to write /data/sub/../f.bin: a name may not hold ".."$', UNTOUCHED),
    "through a link out of the folder": (listing(), [part(5, "/data/link/x")], "ValueError",
                                         "^Refusing to write /data/link/x: it lies outside ", UNTOUCHED),
    # A failed download takes away the folders it made while they are empty.
    "short, in new folders": (listing(path="/data/new/deep/f.bin"), [part(5, "/data/new/deep/f.bin")], "SystemError",
                              FAILED + "Fewer bytes arrived than the worker listed for /data/new/deep/f.bin$",
                              UNTOUCHED),
    "one whole and one short, in new folders": (
        listing("5", "/data/a/x.bin", more=', {"file_path": "/data/a/b/y.bin", "file_size": 1000, '
                                           '"file_epoch": 1700000000.0}'),
        [part(5, "/data/a/x.bin"), part(5, "/data/a/b/y.bin")], "SystemError",
        FAILED + "Fewer bytes arrived than the worker listed for /data/a/b/y.bin$",
        dict(UNTOUCHED, **{"a": "folder", "a/x.bin": [5, NEW_EPOCH]})),
    "a name too long, in new folders": (listing("5", "/data/new/deep/" + "n" * 300),
                                        [part(5, "/data/new/deep/" + "n" * 300)], "OSError",
                                        "File name too long", UNTOUCHED),
    # Times a file cannot have.
    "time 1e300": (listing(), [raw_part(1000, '{"NODE_PATH": "/data/f.bin", "FILE_MODIFIED_EPOCH": 1e300}')],
                   "SystemError", FAILED + "The worker gave /data/f.bin a modification time out of range: 1e\\+300$",
                   UNTOUCHED),
    "time 2**70": (listing(), [raw_part(1000, '{"NODE_PATH": "/data/f.bin", "FILE_MODIFIED_EPOCH": %d}' % 2 ** 70)],
                   "SystemError", FAILED + "The worker gave /data/f.bin a modification time out of range: %d$" % 2 ** 70,
                   UNTOUCHED),
    "time NaN": (listing(), [raw_part(1000, '{"NODE_PATH": "/data/f.bin", "FILE_MODIFIED_EPOCH": NaN}')],
                 "SystemError", FAILED + "The worker gave /data/f.bin a modification time out of range: nan$",
                 UNTOUCHED),
    "time Infinity": (listing(), [raw_part(1000, '{"NODE_PATH": "/data/f.bin", "FILE_MODIFIED_EPOCH": Infinity}')],
                      "SystemError", FAILED + ".*/data/f.bin a modification time out of range: inf$", UNTOUCHED),
    "time -1e300": (listing(), [raw_part(1000, '{"NODE_PATH": "/data/f.bin", "FILE_MODIFIED_EPOCH": -1e300}')],
                    "SystemError", FAILED + ".*/data/f.bin a modification time out of range: -1e\\+300$", UNTOUCHED),
    "time as text": (listing(), [raw_part(1000, '{"NODE_PATH": "/data/f.bin", "FILE_MODIFIED_EPOCH": "5"}')],
                     "SystemError", FAILED + ".*/data/f.bin a modification time that is not a number: '5'$",
                     UNTOUCHED),
}
RECEIVERS = ("api_download_files", "transfer")


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    cases = [(f"{receiver}: {name}", [receiver, entries, parts])
             for name, (entries, parts, *_) in CASES.items() for receiver in RECEIVERS]
    return run_cases(CHILD, cases, tmp_path_factory.mktemp("home"))


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("receiver", RECEIVERS)
def test_the_listing_is_checked_and_the_copies_kept(outcomes, receiver, name):
    case_id = f"{receiver}: {name}"
    got = no_signal(outcomes[case_id], case_id)
    assert "result" in got, got
    got = got["result"]
    _, _, error, pattern, files = CASES[name]
    if error is None:
        assert got["error"] is None, got
    else:
        assert got["error"] is not None and got["error"][0] == error, got
        assert re.search(pattern, got["error"][1]), got
    assert got["files"] == files, got  # no copy left beside them, no folder made
    assert got["outside"] == [], got


@pytest.mark.parametrize("epoch", [1e300, 2 ** 70, float("nan"), float("-inf")])
@pytest.mark.parametrize("receiver", ["socketlink", "movejobs"])
def test_a_part_outside_a_download_with_an_impossible_time_writes_nothing(client, tmp_path, receiver, epoch):
    import os

    from quorvanecore.movejobs import NodeToLocalFileTransferHandler

    old = tmp_path / "f.bin"
    old.write_bytes(b"the user's copy")
    os.utime(old, (OLD_EPOCH, OLD_EPOCH))
    if receiver == "socketlink":
        client._local_dir_to_download_files = str(tmp_path)
        receive = client._api_download_files_request_handler
    else:
        receive = NodeToLocalFileTransferHandler(client, [], str(tmp_path))._api_download_files_request_handler
    with pytest.raises(SystemError, match="^Cloud not download files. The worker gave /f.bin a modification time "
                                          "out of range: "):
        receive(b"new", None, {"NODE_PATH": "/f.bin", "FILE_MODIFIED_EPOCH": epoch})
    assert old.read_bytes() == b"the user's copy" and os.stat(old).st_mtime == OLD_EPOCH
    with pytest.raises(SystemError, match="out of range"):
        receive(b"new", None, {"NODE_PATH": "/sub/g.bin", "FILE_MODIFIED_EPOCH": epoch})
    assert not (tmp_path / "sub").exists()  # refused before its folder is made
