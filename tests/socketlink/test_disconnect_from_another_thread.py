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


class HeldConnect:
    """Stands in for the library's connect call: once armed, the next call
    waits until `go` is set before connecting."""

    def __init__(self, real):
        self.real = real
        self.armed = False
        self.entered = threading.Event()
        self.go = threading.Event()

    def __call__(self, *args, **kwargs):
        if self.armed:
            self.armed = False
            self.entered.set()
            self.go.wait(patient(30))
        return self.real(*args, **kwargs)


@pytest.mark.parametrize("used", [False, True], ids=["new_client", "used_client"])
@pytest.mark.parametrize("receiver", RECEIVERS)
@pytest.mark.parametrize("direction", ["download", "upload"])
def test_a_transfer_cancelled_while_it_connects_fails_saying_so(
        sl, files, sources, receiver, direction, used, monkeypatch, req, tmp_path):
    """disconnect() while the transfer is still connecting, with no connection
    held yet: the transfer does not go on over the connection it then gets."""
    peer = files
    target = tmp_path / "out"
    target.mkdir()
    client = local_client(sl, peer.port, timeout=LONG)
    if used:
        from peers.worker import reply

        peer.on("Probe", lambda call: reply("Probe"))
        assert client.api_get_op_result(req(PROBE)).status == "success"
    held = HeldConnect(sl.create_connection)
    monkeypatch.setattr(sl, "create_connection", held)
    if direction == "download":
        work = downloader(sl, receiver, client, target)
    else:
        work = uploader(sl, receiver, client, sources)
    if receiver == "handler":
        # The handler's own connect, not its listing's.
        import quorvanecore.movejobs as mj

        handler_cls = {"download": mj.NodeToLocalFileTransferHandler,
                       "upload": mj.LocalToNodeFileTransferHandler}[direction]
        real_transfer = handler_cls.transfer

        def arming(self):
            held.armed = True
            return real_transfer(self)

        monkeypatch.setattr(handler_cls, "transfer", arming)
    else:
        held.armed = True
    thread, outcome = run(work)
    try:
        assert held.entered.wait(patient(30))
        cancel(client)
    finally:
        held.go.set()
    thread.join(patient(30))
    assert not thread.is_alive() and len(outcome) == 1 and outcome[0] is not None, outcome
    assert CUT in str(outcome[0])
    if direction == "download":
        nothing_torn(peer, target)
        assert os.listdir(target) == []
    else:
        assert not any(path.startswith("/in/") for path in peer.disk)
    # The client connects again, and the same transfer then goes whole.
    work()
    client.disconnect()
    if direction == "download":
        assert sorted(os.listdir(target)) == ["f%d.bin" % i for i in range(4)]
        nothing_torn(peer, target)
    else:
        assert wait_for(lambda: all(("/in/src/s%03d.bin" % i) in peer.disk for i in range(200)))



def connecting(sl, client):
    """Whether the client's call is inside the library's connect (a socket
    of its own is followed, for disconnect() to abandon)."""
    state = sl._carried.get(client)
    return state is not None and state[3] >= 0


@pytest.mark.parametrize("host", ["unanswering", "refusing"])
@pytest.mark.parametrize("call", ["request", "upload", "download"])
def test_disconnect_while_connecting_ends_the_connect_and_its_retries(sl, host, call, refused, req, tmp_path):
    """An unanswering host would hold the connect for its 15 s, a refusing
    one be tried again for 3 s: disconnect() ends either at once, and the
    call fails with the disconnect() words."""
    from peers.worker import WorkerPeer

    with WorkerPeer.unanswering_port() as quiet:
        port = quiet if host == "unanswering" else refused
        client = local_client(sl, port, timeout=LONG)
        (tmp_path / "src").mkdir()
        (tmp_path / "src" / "a.bin").write_bytes(b"a")
        work = {
            "request": lambda: client.api_get_op_result(req(PROBE)),
            "upload": lambda: client.api_upload_files([str(tmp_path / "src")], "/in", str(tmp_path), True, False),
            "download": lambda: client.api_download_files(["/data/A"], str(tmp_path / "out"), "/data",
                                                          skip_unmodified_files=False),
        }[call]
        results = []
        thread, outcome = run(lambda: results.append(work()))
        if host == "unanswering":
            assert wait_for(lambda: connecting(sl, client), patient(10))
        else:
            assert wait_for(lambda: sl._carried.get(client) is not None and sl._carried[client][0], patient(10))
        cancel(client)
        thread.join(patient(10))
        assert not thread.is_alive()
        # A request answers with an error result; transfers raise.
        failure = results[0].msg if call == "request" else outcome[0]
        assert CUT in str(failure), failure
        assert not os.path.exists(tmp_path / "out")
    # The next call connects as usual: refused now, without the words.
    client.worker_id = refused - 50000
    with pytest.raises(ConnectionRefusedError):
        client._api_primitive(req(PROBE), retry_connecting=False)


def test_a_stop_with_no_connection_is_quiet_so_the_first_error_reaches_the_caller(sl, peer, tmp_path):
    """The worker refuses the upload stream: its words reach the caller, as
    an AssertionError, through the stop in a finally clause; a stop on a
    client that never connected sends nothing."""
    from peers.worker import Out, result_footer

    fresh = local_client(sl, peer.port)
    assert fresh.api_stop_multipart_app_to_node() is None
    assert peer.attempts == 0
    peer.on("UploadFiles", lambda call: Out(None, result_footer("error", "disk full on the worker")))
    (tmp_path / "a.bin").write_bytes(b"a")
    client = local_client(sl, peer.port)
    with pytest.raises(AssertionError, match="disk full on the worker"):
        try:
            client.api_upload_files([str(tmp_path / "a.bin")], "/in", str(tmp_path), False, False)
        finally:
            client.api_stop_multipart_app_to_node()
    assert "/in/a.bin" not in peer.disk


def test_a_cancel_landing_on_the_stop_gives_the_disconnect_words(sl, peer, tmp_path):
    (tmp_path / "a.bin").write_bytes(b"a")
    client = local_client(sl, peer.port, timeout=LONG)
    client.api_upload_files([str(tmp_path / "a.bin")], "/in", str(tmp_path), False, False)
    real = client._send_message

    def cancelled_on_the_way(*args, **kwargs):
        cancel(client)
        return real(*args, **kwargs)

    client._send_message = cancelled_on_the_way
    with pytest.raises(sl.WebSocketConnectionClosedException, match=r"closed by disconnect\(\)"):
        client.api_stop_multipart_app_to_node()
    del client._send_message
    assert not client.webs.connected
