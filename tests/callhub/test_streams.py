"""Node-to-app streams and file transfers, each transfer on a worker process
of its own."""
import os

import pytest

from peers.worker import CLOSE, Out, result_footer, wait_for

HANDLER = "Message receiving handler is required for a multi part Cloud Worker to app api call"
ADDRESS = "If no socketlink is provided Cloud Worker and worker_id must be provided"
NODE_NEEDED = "If no socketlink is provided Cloud Worker must be provided"


def parts_stream(call):
    return [Out("part one", {"K": 1}), Out("part two"), Out(None, result_footer("success", "done",
                                                                                  STOP_MULTI_PART_NODE_TO_APP=True))]


def test_stream_on_process_zero_hands_every_part(api, node, service, probe):
    service.processes[0].on("Stream", parts_stream)
    got = []
    result = api.start_multipart_node_to_app(probe("Stream"), lambda body, res, footer: got.append((body, footer)),
                                             node=node, worker_id=0)
    assert result.success and result.msg == "done"
    assert [body for body, _ in got[:2]] == ["part one", "part two"] and got[0][1]["K"] == 1


def test_stream_on_a_given_client_installs_the_handler(api, node, service, probe):
    other = service.create()
    service.processes[other].on("Stream", parts_stream)
    client = api.api_get_socketlink(node, other)
    seen = []

    def handler(body, res, footer):
        seen.append(client.multi_part_node_to_app_receive_handler is handler)

    api.start_multipart_node_to_app(probe("Stream"), handler, socketlink=client)
    assert seen and all(seen)
    assert client.multi_part_node_to_app_receive_handler is None  # cleared when the stream ended


@pytest.mark.parametrize("handler, kwargs, text", [
    (None, {}, HANDLER),
    (None, {"node": "n", "worker_id": 0}, HANDLER),
    (lambda *a: None, {"node": "n"}, ADDRESS),
])
def test_stream_checks(api, probe, handler, kwargs, text):
    with pytest.raises(AssertionError, match="^%s$" % text):
        api.start_multipart_node_to_app(probe(), handler, **kwargs)


def test_stream_failure_from_the_worker_comes_back(api, node, service, probe):
    service.processes[0].on("Stream", lambda call: Out(None, result_footer("error", "bad stream",
                                                                           STOP_MULTI_PART_NODE_TO_APP=True)))
    result = api.start_multipart_node_to_app(probe("Stream"), lambda *a: None, node=node, worker_id=0)
    assert result.error and result.msg == "bad stream"


class Spy:
    """Records the order of the calls a transfer makes."""

    def __init__(self, api, monkeypatch):
        self.calls = []
        cls = type(api)
        real_create, real_kill = cls.create_worker, cls.kill_worker

        def create(this, node, pool=True):
            self.calls.append("create_worker")
            return real_create(this, node, pool)

        def kill(this, node, worker_id, kill_async=True, worker_uuid=None):
            self.calls.append(("kill_worker", node, worker_id, kill_async))
            return real_kill(this, node, worker_id, kill_async, worker_uuid)

        monkeypatch.setattr(cls, "create_worker", create)
        monkeypatch.setattr(cls, "kill_worker", kill)
        import quorvanecore.socketlink as sl

        for name in ("api_upload_files", "api_stop_multipart_app_to_node", "api_download_files"):
            real = getattr(sl.WebSocketClient, name)

            def wrapped(client, *a, _real=real, _name=name, **k):
                self.calls.append((_name, client.worker_id))
                return _real(client, *a, **k)

            monkeypatch.setattr(sl.WebSocketClient, name, wrapped)


@pytest.fixture
def spy(api, monkeypatch):
    return Spy(api, monkeypatch)


def test_upload_on_a_process_of_its_own(api, make_node, service, spy, tmp_path, settle):
    node_a, node_b = make_node("i-a"), make_node("i-b")
    given = api.api_get_socketlink(node_a, 0)
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "f.txt").write_text("hello")
    assert api.upload_files([str(tmp_path / "d")], "/work", str(tmp_path), True, node=node_b,
                            socketlink=given) is None
    worker_id = service.created[0]
    assert spy.calls[:4] == ["create_worker", ("api_upload_files", worker_id),
                             ("api_stop_multipart_app_to_node", worker_id), ("kill_worker", node_a, worker_id, True)]
    assert bytes(service.disk["/work/d/f.txt"].data) == b"hello"
    assert given.webs is None and given.multi_part_node_to_app_receive_handler is None
    settle()
    assert ("KillWorker", worker_id, [worker_id], None) in service.kills


def test_an_upload_of_two_files_to_one_worker_path_is_refused_and_sends_nothing(api, node, service, spy, tmp_path,
                                                                               settle):
    (tmp_path / "d" / "12").mkdir(parents=True)
    (tmp_path / "d" / "12" / "30 report.csv").write_text("in a folder")
    (tmp_path / "d" / "12:30 report.csv").write_text("at 12:30")
    with pytest.raises(ValueError) as info:
        api.upload_files([str(tmp_path / "d")], "/work", str(tmp_path), True, node=node)
    assert str(info.value) == "Refusing to upload %r and %r: both map to '/work/d/12/30 report.csv'" % (
        str(tmp_path / "d" / "12" / "30 report.csv"), str(tmp_path / "d" / "12:30 report.csv"))
    worker_id = service.created[0]
    # Nothing asked of the worker, no stream opened; its process given back.
    assert spy.calls[:3] == ["create_worker", ("api_upload_files", worker_id), ("kill_worker", node, worker_id, True)]
    assert service.disk == {} and all(p.upload_parts == [] for p in service.processes.values())
    settle()


def test_one_call_transfers_take_tilde_as_the_home(api, node, service, spy, fresh_home, tmp_path, monkeypatch,
                                                    settle):
    monkeypatch.chdir(tmp_path)
    (fresh_home / "d").mkdir()
    (fresh_home / "d" / "f.txt").write_text("hello")
    api.upload_files(["~/d"], "/work", "~", True, node=node)
    assert wait_for(lambda: "/work/d/f.txt" in service.disk)
    assert bytes(service.disk["/work/d/f.txt"].data) == b"hello"
    service.processes[0].put_file("/srv/a.bin", b"abc", epoch=1_600_000_000.0)
    api.download_files(["/srv/a.bin"], "~/back", "/srv", node=node)
    assert (fresh_home / "back" / "a.bin").read_bytes() == b"abc"
    assert not (tmp_path / "~").exists()
    settle()


@pytest.mark.parametrize("skip", [True, False])
def test_a_missing_source_fails_a_one_call_upload_before_anything_is_sent(api, node, service, spy, tmp_path, settle,
                                                                           skip):
    (tmp_path / "a.csv").write_text("a")
    with pytest.raises(FileNotFoundError) as info:
        api.upload_files([str(tmp_path / "a.csv"), str(tmp_path / "sales.csv")], "/work", str(tmp_path), False, skip,
                         node=node)
    assert info.value.filename == str(tmp_path / "sales.csv")
    worker_id = service.created[0]
    assert spy.calls[:3] == ["create_worker", ("api_upload_files", worker_id), ("kill_worker", node, worker_id, True)]
    assert service.disk == {} and all(p.upload_parts == [] for p in service.processes.values())
    settle()


def test_download_on_a_process_of_its_own(api, node, service, spy, tmp_path, settle):
    service.processes[0].put_file("/srv/a.bin", b"abc", epoch=1_600_000_000.0)
    api.download_files(["/srv/a.bin"], str(tmp_path), "/srv", node=node)
    assert (tmp_path / "a.bin").read_bytes() == b"abc"
    assert os.path.getmtime(tmp_path / "a.bin") == 1_600_000_000.0
    worker_id = service.created[0]
    assert spy.calls[:3] == ["create_worker", ("api_download_files", worker_id),
                             ("kill_worker", node, worker_id, True)]
    settle()


def test_a_listed_file_that_never_arrives_fails_the_download(api, node, service, spy, tmp_path, settle,
                                                            monkeypatch):
    from peers import worker

    service.processes[0].put_file("/srv/a.bin", b"abc", epoch=1_600_000_000.0)
    old = tmp_path / "dl" / "a.bin"
    old.parent.mkdir()
    old.write_bytes(b"the user's copy")
    # The worker lists the file, then ends the stream without it.
    monkeypatch.setitem(worker.HANDLERS, "DownloadFiles",
                        lambda call: Out(None, result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True)))
    with pytest.raises(SystemError, match="^Cloud not download files. The worker listed /srv/a.bin but never sent it$"):
        api.download_files(["/srv/a.bin"], str(old.parent), "/srv", node=node)
    assert old.read_bytes() == b"the user's copy" and [p.name for p in old.parent.iterdir()] == ["a.bin"]
    worker_id = service.created[0]
    assert spy.calls[:3] == ["create_worker", ("api_download_files", worker_id),
                             ("kill_worker", node, worker_id, True)]
    settle()


def test_download_with_nothing_to_fetch_still_takes_and_kills(api, node, service, spy, tmp_path, settle):
    service.processes[0].put_file("/srv/a.bin", b"abc", epoch=1_600_000_000.0)
    (tmp_path / "a.bin").write_bytes(b"abc")
    os.utime(tmp_path / "a.bin", (1_600_000_000.0, 1_600_000_000.0))
    api.download_files(["/srv/a.bin"], str(tmp_path), "/srv", node=node)
    assert [c if isinstance(c, str) else c[0] for c in spy.calls[:3]] == [
        "create_worker", "api_download_files", "kill_worker"]
    assert all(p.received["DownloadFiles"] == 0 for p in service.processes.values())
    settle()


@pytest.mark.parametrize("method, text", [("upload_files", "Could not create worker for upload operation"),
                                          ("download_files", "Could not create worker for download operation")])
def test_failed_create_raises_and_kills_nothing(api, node, service, spy, method, text):
    service.fail["CreateWorker"] = "full"
    with pytest.raises(RuntimeError, match="^%s$" % text):
        getattr(api, method)(["/x"], "/y", node=node)
    assert [c for c in spy.calls if c != "create_worker"] == []


@pytest.mark.parametrize("method", ["upload_files", "download_files"])
def test_transfer_needs_a_node(api, spy, method):
    with pytest.raises(AssertionError, match="^%s$" % NODE_NEEDED):
        getattr(api, method)(["/x"], "/y")
    assert spy.calls == []


@pytest.mark.parametrize("method, failing", [("upload_files", "api_upload_files"),
                                             ("download_files", "api_download_files")])
def test_failed_transfer_kills_and_raises_the_same_error(api, node, service, spy, settle, monkeypatch, method,
                                                         failing):
    import quorvanecore.socketlink as sl

    class Broken(Exception):
        pass

    error = Broken("lost")

    def fail(client, *a, **k):
        spy.calls.append((failing, client.worker_id))
        raise error

    monkeypatch.setattr(sl.WebSocketClient, failing, fail)
    with pytest.raises(Broken) as err:
        getattr(api, method)(["/x"], "/y", node=node)
    assert err.value is error
    worker_id = service.created[0]
    assert spy.calls[:3] == ["create_worker", (failing, worker_id), ("kill_worker", node, worker_id, True)]
    assert "api_stop_multipart_app_to_node" not in [c[0] for c in spy.calls if not isinstance(c, str)]
    settle()


def test_a_stream_refused_on_a_client_another_thread_carries_leaves_that_threads_download_whole(
        api, probe, tmp_path):
    """A node-to-app stream asked for on a client whose download runs on
    another thread is refused: the download's parts still reach the
    download, which goes whole, and none reaches the refused caller's
    handler."""
    import threading

    import quorvanecore.socketlink as sl
    from patience import patient
    from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client

    with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
        peer.chunk_size = 1024
        data = bytes(range(256)) * 40
        peer.put_file("/data/A", data)
        peer.hold_after = 3
        client = local_client(sl, peer.port)
        outcome = []

        def download():
            try:
                client.api_download_files(["/data/A"], str(tmp_path / "first"), "/data", skip_unmodified_files=False)
                outcome.append(None)
            except BaseException as e:  # noqa: B036 - reported below
                outcome.append(e)

        first = threading.Thread(target=download, daemon=True)
        first.start()
        assert wait_for(lambda: peer.parts_sent >= 3, patient(30))
        got = []
        try:
            with pytest.raises(RuntimeError, match="another thread"):
                api.start_multipart_node_to_app(probe("Stream"), lambda body, res, footer: got.append(body),
                                                socketlink=client)
        finally:
            peer.release.set()
            first.join(patient(30))
        assert outcome == [None]
        assert (tmp_path / "first" / "A").read_bytes() == data
        assert got == []
