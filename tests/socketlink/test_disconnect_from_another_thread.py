"""disconnect() called from another thread (a Cancel button) while a transfer
runs: it returns at once whatever the reply time-out, the transfer fails
saying disconnect() closed the connection, nothing half-made is left, and the
client connects again afterwards. For the client's own transfers and for the
transfer handlers over a client."""
import os
import threading

import pytest

from patience import patient
from peers.worker import local_client, wait_for

STAGE = ".quorvanecore-download"
CUT = "closed by disconnect()"
# The reply time-out of the clients below: far longer than any wait here, so
# a disconnect() that waited on it would show as a hang.
LONG = 600
FILES = ["/data/f%d.bin" % i for i in range(4)]
PROBE = '{"meta": {"meta_type": "Request", "meta_name": "Probe"}}'


def run(fn):
    """Runs fn() on a thread of its own; (thread, outcome list)."""
    outcome = []

    def body():
        try:
            fn()
            outcome.append(None)
        except BaseException as e:  # noqa: B036 - reported by the test
            outcome.append(e)

    t = threading.Thread(target=body, daemon=True)
    t.start()
    return t, outcome


def cancel(client):
    """The Cancel button: disconnect() on a thread of its own, which must end."""
    t, outcome = run(client.disconnect)
    t.join(patient(5))
    assert not t.is_alive(), "disconnect() still waits while the transfer runs"
    assert outcome == [None]


def cut_short(thread, outcome, sl):
    thread.join(patient(30))
    assert not thread.is_alive()
    assert len(outcome) == 1 and isinstance(outcome[0], sl.WebSocketConnectionClosedException), outcome
    assert CUT in str(outcome[0])


def downloader(sl, receiver, client, target):
    import quorvanecore.movejobs as mj

    if receiver == "client":
        return lambda: client.api_download_files(FILES, str(target), node_path_to_cut="/data",
                                                  skip_unmodified_files=False)

    def transfer():
        handler = mj.NodeToLocalFileTransferHandler(client, FILES, str(target), None, "/data", False)
        handler.load_source_file_status()
        handler.transfer()

    return transfer


def nothing_torn(peer, target):
    """Every file in the target is whole, and no stage folder is left."""
    assert not (target / STAGE).exists()
    for name in os.listdir(target):
        assert (target / name).read_bytes() == bytes(peer.disk["/data/" + name].data), name


@pytest.fixture
def files(peer):
    peer.chunk_size = 4096
    for path in FILES:
        peer.put_file(path, os.urandom(40 * 4096))
    return peer


RECEIVERS = ["client", "handler"]


@pytest.mark.parametrize("receiver", RECEIVERS)
@pytest.mark.parametrize("flow", ["worker_preparing_a_part", "parts_flowing"])
def test_a_download_cancelled_from_another_thread_fails_at_once_and_leaves_nothing_torn(
        sl, files, receiver, flow, tmp_path):
    peer = files
    target = tmp_path / "out"
    target.mkdir()
    if flow == "worker_preparing_a_part":
        peer.hold_after = 50  # the first file whole, the second begun
    else:
        peer.pace = 0.01  # 160 parts in all: the stream runs on while disconnect() comes
    client = local_client(sl, peer.port, timeout=LONG)
    try:
        thread, outcome = run(downloader(sl, receiver, client, target))
        assert wait_for(lambda: peer.parts_sent >= 50, patient(30))
        cancel(client)
        cut_short(thread, outcome, sl)
        nothing_torn(peer, target)
        assert not client.webs.connected
    finally:
        peer.release.set()
    # The client connects again, and the same download then goes whole.
    peer.hold_after, peer.pace = None, 0
    downloader(sl, receiver, client, target)()
    client.disconnect()
    nothing_torn(peer, target)
    assert sorted(os.listdir(target)) == ["f%d.bin" % i for i in range(4)]


@pytest.fixture
def sources(tmp_path):
    folder = tmp_path / "src"
    folder.mkdir()
    for i in range(200):
        (folder / ("s%03d.bin" % i)).write_bytes(os.urandom(64 * 1024))
    return folder


def uploader(sl, receiver, client, folder):
    import quorvanecore.movejobs as mj

    if receiver == "client":
        def upload():
            client.api_upload_files([str(folder)], "/in", str(folder.parent), False, False)
            client.api_stop_multipart_app_to_node()
        return upload

    def transfer():
        handler = mj.LocalToNodeFileTransferHandler(client, [str(folder)], "/in", None, str(folder.parent), False)
        handler.load_source_file_status()
        handler.transfer()

    return transfer


@pytest.mark.parametrize("receiver", RECEIVERS)
def test_an_upload_cancelled_from_another_thread_fails_at_once_saying_so(sl, peer, sources, receiver):
    peer.pace = 0.01  # the worker takes the parts slower than they come
    client = local_client(sl, peer.port, timeout=LONG)
    thread, outcome = run(uploader(sl, receiver, client, sources))
    assert wait_for(lambda: len(peer.upload_parts) >= 3, patient(30))
    cancel(client)
    cut_short(thread, outcome, sl)
    assert len(peer.upload_parts) < 200
    # The client connects again, and the same upload then goes whole.
    peer.pace = 0
    uploader(sl, receiver, client, sources)()
    assert wait_for(lambda: all(("/in/src/s%03d.bin" % i) in peer.disk for i in range(200)))
    for i in (0, 199):
        assert bytes(peer.disk["/in/src/s%03d.bin" % i].data) == (sources / ("s%03d.bin" % i)).read_bytes()


def test_a_request_cut_by_another_threads_disconnect_says_so(sl, peer, req):
    """A plain request waiting for its reply ends as an error result naming
    disconnect(), and the next request connects again."""
    from peers.worker import SILENT, reply

    peer.on("Probe", lambda call: SILENT)
    client = local_client(sl, peer.port, timeout=LONG)
    outcome_of = []
    thread, outcome = run(lambda: outcome_of.append(client.api_get_op_result(req(PROBE))))
    assert wait_for(lambda: peer.received["Probe"] == 1)
    cancel(client)
    thread.join(patient(30))
    assert not thread.is_alive() and outcome == [None]
    result = outcome_of[0]
    assert result.status == "error" and CUT in result.msg
    peer.on("Probe", lambda call: reply("Probe"))
    assert client.api_get_op_result(req(PROBE)).status == "success"
