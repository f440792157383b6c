"""One client carries one call at a time: a call from another thread while a
call runs on the client, or while an upload stream it opened is not yet
stopped, is refused at once with words saying so and what to do, nothing is
sent, and the call under way goes on unharmed. For the client's own calls and
for the transfer handlers and loaders over a client."""
import collections
import threading

import pytest

from patience import patient
from peers.worker import local_client, reply, wait_for

WORDS = "give each thread a client of its own, or wait"
HELD = '{"meta": {"meta_type": "Request", "meta_name": "Held"}}'
PROBE = '{"meta": {"meta_type": "Request", "meta_name": "Probe"}}'


def run(fn):
    outcome = []

    def body():
        try:
            outcome.append(("ok", fn()))
        except BaseException as e:  # noqa: B036 - reported by the test
            outcome.append(("raised", e))

    t = threading.Thread(target=body, daemon=True)
    t.start()
    return t, outcome


def refused_raising(call):
    with pytest.raises(RuntimeError) as e:
        call()
    return str(e.value)


def refused_result(result):
    """A request operation answers a refusal with an error result."""
    if isinstance(result, tuple):
        assert result[0] is None
        result = result[1]
    assert result.status == "error"
    return result.msg


def second_calls(sl, tmp_path, req):
    """(name, call of the second thread, its words): every kind of call."""
    import quorvanecore.movejobs as mj
    import quorvanecore.wiredefs as wd

    src = tmp_path / "src"
    src.mkdir(exist_ok=True)
    (src / "b.bin").write_bytes(b"b" * 100)
    out = tmp_path / "out"

    def handler_upload(c):
        h = mj.LocalToNodeFileTransferHandler(c, [str(src)], "/in", None, str(tmp_path), False)
        h.source_file_status_list = []
        return h.transfer()

    def handler_download(c):
        h = mj.NodeToLocalFileTransferHandler(c, ["/data/A"], str(out), None, "/data", False)
        h.source_file_status_list = []
        return h.transfer()

    return {
        "request": lambda c: refused_result(c.api_get_op_result(req(PROBE))),
        "response": lambda c: refused_result(c.api_get_response(req(PROBE)).op_result),
        "str": lambda c: refused_result(c.api_get_str(req(PROBE))),
        "df": lambda c: refused_result(c.api_get_df(req(PROBE))),
        "listing": lambda c: refused_result(mj.NodeFileStatusLoader(c).load(["/data"])[0]),
        "upload": lambda c: refused_raising(lambda: c.api_upload_files([str(src)], "/in", str(tmp_path), True,
                                                                       False)),
        "download": lambda c: refused_raising(lambda: c.api_download_files(["/data/A"], str(out), "/data",
                                                                           skip_unmodified_files=False)),
        "start": lambda c: refused_raising(lambda: c.api_start_multipart_app_to_node(wd.UploadFilesRequest())),
        "send": lambda c: refused_raising(lambda: c.api_send_multipart_app_to_node(b"x", {"NODE_PATH": "/in/x"})),
        "stop": lambda c: refused_raising(c.api_stop_multipart_app_to_node),
        "connect": lambda c: refused_raising(c.connect),
        "handler_upload": lambda c: refused_raising(lambda: handler_upload(c)),
        "handler_download": lambda c: refused_raising(lambda: handler_download(c)),
    }


SECOND = ["request", "response", "str", "df", "listing", "upload", "download", "start", "send", "stop", "connect",
          "handler_upload", "handler_download"]


@pytest.fixture
def worker(peer):
    peer.chunk_size = 1024
    peer.put_file("/data/A", bytes(range(256)) * 40)
    peer.on("Held", lambda call: (peer.release.wait(patient(30)), reply("Held"))[1])
    peer.on("Probe", lambda call: reply("Probe"))
    return peer


class First:
    """The call under way on the first thread, held at the worker until
    release(), then checked to have gone whole."""

    def __init__(self, kind, peer, client, tmp_path, req):
        self.kind, self.peer, self.client, self.tmp_path = kind, peer, client, tmp_path
        self.stop_now = threading.Event()
        if kind == "request":
            self.thread, self.outcome = run(lambda: client.api_get_op_result(req(HELD, "Held")))
            assert wait_for(lambda: peer.received["Held"] == 1, patient(30))
        elif kind == "download":
            peer.hold_after = 3
            target = tmp_path / "first"
            self.thread, self.outcome = run(lambda: client.api_download_files(
                ["/data/A"], str(target), "/data", skip_unmodified_files=False))
            assert wait_for(lambda: peer.parts_sent >= 3, patient(30))
        else:  # an upload whose stream stays open until its stop
            src = tmp_path / "up"
            src.mkdir()
            (src / "u.bin").write_bytes(b"u" * 5000)

            def upload():
                client.api_upload_files([str(src)], "/in", str(tmp_path), True, False)
                self.uploaded.set()
                assert self.stop_now.wait(patient(30))
                client.api_stop_multipart_app_to_node()

            self.uploaded = threading.Event()
            self.thread, self.outcome = run(upload)
            assert self.uploaded.wait(patient(30))
            assert wait_for(lambda: len(peer.upload_parts) == 1, patient(30))  # the part reached the worker

    def release(self):
        self.peer.release.set()
        self.stop_now.set()
        self.thread.join(patient(30))
        assert not self.thread.is_alive() and len(self.outcome) == 1
        status, value = self.outcome[0]
        assert status == "ok", value
        if self.kind == "request":
            assert value.status == "success", value.msg
        elif self.kind == "download":
            assert (self.tmp_path / "first" / "A").read_bytes() == bytes(self.peer.disk["/data/A"].data)
        else:
            assert bytes(self.peer.disk["/in/up/u.bin"].data) == b"u" * 5000
            assert not self.peer.open_streams


# A part or the stop of an open upload stream is taken from any thread in
# turn (see the pool test below): no call of the stream runs meanwhile.
PAIRS = [(first, second) for first in ["request", "download", "open_upload_stream"] for second in SECOND
         if not (first == "open_upload_stream" and second in ("send", "stop"))]


@pytest.mark.parametrize(("first", "second"), PAIRS)
def test_a_call_while_another_thread_carries_one_is_refused_and_the_first_goes_whole(
        sl, worker, first, second, tmp_path, req):
    peer = worker
    client = local_client(sl, peer.port)
    going = First(first, peer, client, tmp_path, req)
    try:
        received, attempts = collections.Counter(peer.received), peer.attempts
        parts = len(peer.upload_parts)
        words = second_calls(sl, tmp_path, req)[second](client)
        assert WORDS in words and "another thread" in words, words
        # Nothing of the refused call reached the worker, and its connection was left alone.
        assert peer.received == received and peer.attempts == attempts and len(peer.upload_parts) == parts
        assert client.webs is not None and client.webs.connected
    finally:
        going.release()
    # Taking turns works: once the first call is over, the other thread's call goes.
    t, outcome = run(lambda: client.api_get_op_result(req(PROBE)))
    t.join(patient(30))
    assert outcome[0][0] == "ok" and outcome[0][1].status == "success"


def test_the_same_thread_may_call_again_inside_its_own_call(sl, worker, tmp_path):
    """A download's receive handler runs inside the download: nested calls of
    the carrying thread are not refused, and a thread that ends with its
    upload stream open does not hold the client for ever."""
    peer = worker
    client = local_client(sl, peer.port)
    src = tmp_path / "up"
    src.mkdir()
    (src / "u.bin").write_bytes(b"u" * 10)
    t, outcome = run(lambda: client.api_upload_files([str(src)], "/in", str(tmp_path), True, False))
    t.join(patient(30))
    assert outcome == [("ok", None)]
    client.api_download_files(["/data/A"], str(tmp_path / "d"), "/data", skip_unmodified_files=False)
    assert (tmp_path / "d" / "A").read_bytes() == bytes(peer.disk["/data/A"].data)
    client.disconnect()


def test_a_stream_left_open_by_an_ended_thread_holds_no_later_thread_that_reuses_its_number(sl, worker, req):
    """A thread that opened an upload stream and ended without its stop
    holds the client no longer, also once a new, unrelated thread gets the
    ended thread's number (the system hands numbers out again at once)."""
    import quorvanecore.wiredefs as wd

    peer = worker
    client = local_client(sl, peer.port)

    def opener():
        client.api_start_multipart_app_to_node(wd.UploadFilesRequest())
        client.api_send_multipart_app_to_node(b"x", {"NODE_PATH": "/in/x"})
        return threading.get_ident()

    t, outcome = run(opener)
    t.join(patient(30))
    assert outcome[0][0] == "ok", outcome
    ended = outcome[0][1]
    # An unrelated thread that lives on with the ended thread's number.
    later, go = None, threading.Event()
    for _ in range(50):
        candidate = threading.Thread(target=go.wait, args=(patient(30),), daemon=True)
        candidate.start()
        if candidate.ident == ended:
            later = candidate
            break
        go.set()
        candidate.join()
        go = threading.Event()
    if later is None:
        pytest.skip("no new thread got the ended thread's number")
    try:
        result = client.api_get_op_result(req(PROBE))
        assert result.status == "success", result.msg
    finally:
        go.set()
        later.join()


def test_calls_taking_turns_on_pool_threads_may_stop_the_upload_another_turn_made(sl, worker, tmp_path):
    """Turns taken one after another on a pool's threads (an executor, an
    event loop's run_in_executor): the upload ran on one thread, which lives
    on idle in the pool; the stop that ends it comes on another, after the
    upload returned. Nothing runs at once, so nothing is refused, and the
    worker gets the file with its stream ended."""
    from concurrent.futures import ThreadPoolExecutor

    peer = worker
    client = local_client(sl, peer.port)
    src = tmp_path / "up"
    src.mkdir()
    (src / "u.bin").write_bytes(b"u" * 50)
    with ThreadPoolExecutor(1) as pool:
        pool.submit(client.api_upload_files, [str(src)], "/in", str(tmp_path), True, False).result(patient(30))
        client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: not peer.open_streams, patient(10))
    assert bytes(peer.disk["/in/up/u.bin"].data) == b"u" * 50


def test_a_child_forked_while_a_call_runs_leaves_the_parents_call_alone(sl, worker, req):
    """A child forked while another thread's request waits on the worker:
    that thread does not exist in the child, so the child's disconnect() has
    no call there to cut, and the connection it shares with the parent is
    the parent's. The parent's request still gets its reply."""
    import os
    import warnings

    peer = worker
    client = local_client(sl, peer.port)
    t, outcome = run(lambda: client.api_get_op_result(req(HELD, "Held")))
    try:
        assert wait_for(lambda: peer.received["Held"] == 1, patient(30))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
            pid = os.fork()
        if pid == 0:
            try:
                client.disconnect()
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
    finally:
        peer.release.set()
        t.join(patient(30))
    assert outcome[0][0] == "ok" and outcome[0][1].status == "success", outcome


def test_a_stream_open_on_a_living_thread_threading_does_not_list_still_holds_the_client(sl, worker, req):
    """A thread the threading module never made (a GUI toolkit's or a C
    library's thread calling in, here one of _thread) opens an upload
    stream and lives on: it holds the client as any thread does, so another
    thread's request is refused and the stream goes on to its stop."""
    import _thread

    import quorvanecore.wiredefs as wd

    peer = worker
    client = local_client(sl, peer.port)
    opened, go, ended = threading.Event(), threading.Event(), threading.Event()
    outcome = []

    def streamer():
        try:
            client.api_start_multipart_app_to_node(wd.UploadFilesRequest())
            client.api_send_multipart_app_to_node(b"x", {"NODE_PATH": "/in/x"})
            opened.set()
            go.wait(patient(30))
            client.api_send_multipart_app_to_node(b"y", {"NODE_PATH": "/in/y"})
            client.api_stop_multipart_app_to_node()
            outcome.append("ok")
        except BaseException as e:  # noqa: B036 - reported by the test
            outcome.append(e)
        finally:
            opened.set()
            ended.set()

    _thread.start_new_thread(streamer, ())
    assert opened.wait(patient(30))
    try:
        words = refused_result(client.api_get_op_result(req(PROBE)))
        assert WORDS in words, words
    finally:
        go.set()
        assert ended.wait(patient(30))
    assert outcome == ["ok"]
    assert wait_for(lambda: "/in/y" in peer.disk, patient(10))


def test_an_upload_stream_the_worker_refused_holds_no_client(sl, worker, req):
    """The worker refuses a thread's upload stream ("disk full"): no stream
    is open, so while that thread lives on (a pool's idle thread) another
    thread's request is not refused."""
    import quorvanecore.wiredefs as wd
    from peers.worker import Out, result_footer

    peer = worker
    peer.on("UploadFiles", lambda call: Out(None, result_footer("error", "disk full on the worker")))
    client = local_client(sl, peer.port)
    started, go = threading.Event(), threading.Event()

    def opener():
        result = client.api_start_multipart_app_to_node(wd.UploadFilesRequest())
        started.set()
        go.wait(patient(30))
        return result

    t, outcome = run(opener)
    assert started.wait(patient(30))
    try:
        result = client.api_get_op_result(req(PROBE))
    finally:
        go.set()
        t.join(patient(30))
    assert outcome[0][0] == "ok" and not outcome[0][1].success
    assert result.status == "success", result.msg


def test_a_refused_threads_stop_in_a_finally_returns_quietly_and_leaves_the_open_stream(sl, worker, tmp_path, req):
    """The refused call's own error reaches the caller: its stop in a
    `finally` has no stream of its own to end, so it returns quietly and the
    other thread's stream goes on to its own stop."""
    peer = worker
    client = local_client(sl, peer.port)
    going = First("open_upload_stream", peer, client, tmp_path, req)
    try:
        with pytest.raises(RuntimeError, match="another thread"):
            try:
                client.api_download_files(["/data/A"], str(tmp_path / "d"), "/data", skip_unmodified_files=False)
            finally:
                assert client.api_stop_multipart_app_to_node() is None
        assert peer.open_streams and client.webs is not None and client.webs.connected
    finally:
        going.release()
