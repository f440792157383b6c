"""Download from a worker: one request, a worker-to-app stream of chunks."""
import os

import pytest

from peers.worker import Out, result_footer

MIB = 1024 * 1024
EPOCH = 1_700_000_123.5


@pytest.fixture
def worker_files(peer):
    files = {
        "/data/in/a.csv": bytes(range(256)) * (10 * 1024) + b"tail",  # 2.5 MiB + 4 bytes
        "/data/in/sub/b.csv": b"b" * 10,
        "/data/other.csv": b"other",
    }
    for i, (path, data) in enumerate(files.items()):
        peer.put_file(path, data, EPOCH + i)
    return files


def test_download_end_to_end(mj, client, peer, worker_files, tmp_path, progress, run, log):
    dl = tmp_path / "dl"
    handler = mj.NodeToLocalFileTransferHandler(client, ["/data/in"], str(dl), progress, "/data")
    assert handler.target_path_list == [str(dl / "in")]
    run(handler)
    for rel, path in (("in/a.csv", "/data/in/a.csv"), ("in/sub/b.csv", "/data/in/sub/b.csv")):
        assert (dl / rel).read_bytes() == worker_files[path]
        assert os.stat(dl / rel).st_mtime == pytest.approx(peer.disk[path].epoch)
    assert not (dl / "other.csv").exists()
    # One report per chunk, under the worker path, summing to each size.
    assert [n for p, n in progress.calls if p == "/data/in/a.csv"] == [MIB, MIB, len(worker_files["/data/in/a.csv"]) - 2 * MIB]
    assert progress.total("/data/in/sub/b.csv") == 10
    assert "Saved file %s file op: ab" % (dl / "in" / "a.csv") in log.lines()
    assert client.multi_part_node_to_app is False and client.multi_part_node_to_app_receive_handler is None
    # Nothing but the files themselves is left in the folder.
    assert sorted(p.name for p in (dl / "in").iterdir()) == ["a.csv", "sub"]


def test_second_download_with_skip_asks_nothing(mj, client, peer, worker_files, tmp_path, run, log):
    dl = str(tmp_path / "dl")
    run(mj.NodeToLocalFileTransferHandler(client, ["/data/in"], dl, None, "/data"))
    assert peer.received["DownloadFiles"] == 1
    run(mj.NodeToLocalFileTransferHandler(client, ["/data/in"], dl, None, "/data"))
    assert peer.received["DownloadFiles"] == 1
    assert "Have no files to download" in log.lines()


def test_only_changed_files_are_asked_for(mj, client, peer, worker_files, tmp_path, run):
    dl = tmp_path / "dl"
    run(mj.NodeToLocalFileTransferHandler(client, ["/data/in"], str(dl), None, "/data"))
    peer.put_file("/data/in/sub/b.csv", b"new content", EPOCH + 50)
    run(mj.NodeToLocalFileTransferHandler(client, ["/data/in"], str(dl), None, "/data"))
    asked = [r for r in peer.requests if r["meta"]["meta_name"] == "DownloadFiles"]
    assert asked[-1]["node_path_list"] == ["/data/in/sub/b.csv"] and asked[-1]["recursive"] is True
    assert (dl / "in" / "sub" / "b.csv").read_bytes() == b"new content"


def test_without_skip_the_source_list_is_sent_as_is(mj, client, peer, worker_files, tmp_path, run):
    dl = str(tmp_path / "dl")
    run(mj.NodeToLocalFileTransferHandler(client, ["/data/in"], dl, None, "/data"))
    run(mj.NodeToLocalFileTransferHandler(client, ["/data/in"], dl, None, "/data", False))
    asked = [r for r in peer.requests if r["meta"]["meta_name"] == "DownloadFiles"]
    assert len(asked) == 2 and asked[-1]["node_path_list"] == ["/data/in"]


def stream(*outs, status="success", msg=None):
    return lambda call: list(outs) + [Out(None, result_footer(status, msg, STOP_MULTI_PART_NODE_TO_APP=True))]


def test_failed_stream_keeps_the_good_copy(mj, client, peer, tmp_path, write):
    dl = tmp_path / "dl"
    write(dl / "a.csv", b"good old copy")
    peer.put_file("/a.csv", b"new", EPOCH)
    peer.put_file("/b.csv", b"first file, whole", EPOCH)
    peer.on("DownloadFiles", stream(
        Out(b"first file, whole", {"NODE_PATH": "/b.csv"}),
        Out(b"part of a", {"NODE_PATH": "/a.csv"}),
        status="error", msg="worker died"))
    handler = mj.NodeToLocalFileTransferHandler(client, ["/a.csv", "/b.csv"], str(dl), None, None, False)
    with pytest.raises(SystemError, match="^Cloud not download files. worker died$"):
        handler.transfer()
    assert (dl / "a.csv").read_bytes() == b"good old copy"
    assert (dl / "b.csv").read_bytes() == b"first file, whole"  # followed by another file: complete
    assert sorted(p.name for p in dl.iterdir()) == ["a.csv", "b.csv"]


BIG = 1_000_001


@pytest.mark.parametrize(
    "parts, message",
    [
        # A body-less message ends the stream; the worker's listing tells the file was cut short.
        (lambda data: [Out(data[:5000], {"NODE_PATH": "/a.bin"}), Out(None)],
         "Fewer bytes arrived than the worker listed for .*a.bin$"),
        (lambda data: [Out(data[:5000], {"NODE_PATH": "/a.bin"}), Out(b"b", {"NODE_PATH": "/b.csv"}), Out(None)],
         "Fewer bytes arrived than the worker listed for .*a.bin$"),
        (lambda data: [Out(data[:5000], {"NODE_PATH": "/a.bin", "FILE_CHUNK": True}), Out(None)],
         "A chunk of .*a.bin came without the start of the file$"),
    ],
    ids=["body-less end", "next file after a short one", "chunk without start"],
)
def test_cut_short_file_replaces_nothing(mj, client, peer, tmp_path, write, run, parts, message):
    dl = tmp_path / "dl"
    old = write(dl / "a.bin", b"good old copy", 1_600_000_000.0)
    data = os.urandom(BIG)
    peer.put_file("/a.bin", data, EPOCH)
    peer.put_file("/b.csv", b"b", EPOCH)
    peer.on("DownloadFiles", lambda call: parts(data))
    with pytest.raises(SystemError, match="^Cloud not download files. " + message):
        run(mj.NodeToLocalFileTransferHandler(client, ["/a.bin", "/b.csv"], str(dl)))
    assert old.read_bytes() == b"good old copy" and os.stat(old).st_mtime == 1_600_000_000.0
    assert sorted(p.name for p in dl.iterdir()) in (["a.bin"], ["a.bin", "b.csv"])
    assert client.multi_part_node_to_app is False


def test_body_less_end_after_a_whole_file_is_a_success(mj, client, peer, tmp_path, write, run):
    dl = tmp_path / "dl"
    old = write(dl / "a.bin", b"good old copy", 1_600_000_000.0)
    data = os.urandom(BIG)
    peer.put_file("/a.bin", data, EPOCH)
    peer.on("DownloadFiles", lambda call: [Out(data[:500_000], {"NODE_PATH": "/a.bin"}),
                                           Out(data[500_000:], {"NODE_PATH": "/a.bin", "FILE_CHUNK": True,
                                                                "FILE_MODIFIED_EPOCH": EPOCH}),
                                           Out(None)])
    run(mj.NodeToLocalFileTransferHandler(client, ["/a.bin"], str(dl)))
    assert old.read_bytes() == data and os.stat(old).st_mtime == pytest.approx(EPOCH)
    assert [p.name for p in dl.iterdir()] == ["a.bin"]


def test_failed_stream_without_stop_marker_resets_the_client(mj, client, peer, tmp_path):
    peer.put_file("/a.csv", b"part and more", EPOCH)
    peer.on("DownloadFiles", lambda call: [Out(b"part", {"NODE_PATH": "/a.csv"}),
                                           Out(None, result_footer("error", "gave up"))])
    handler = mj.NodeToLocalFileTransferHandler(client, ["/a.csv"], str(tmp_path / "dl"), None, None, False)
    with pytest.raises(SystemError, match="gave up"):
        handler.transfer()
    assert client.multi_part_node_to_app is False and client.multi_part_node_to_app_receive_handler is None
    assert not (tmp_path / "dl" / "a.csv").exists()


def test_failed_result_without_message(mj, client, peer, tmp_path):
    peer.put_file("/a.csv", b"a", EPOCH)
    peer.on("DownloadFiles", stream(status="error"))
    handler = mj.NodeToLocalFileTransferHandler(client, ["/a.csv"], str(tmp_path), None, None, False)
    with pytest.raises(SystemError, match="^Cloud not download files. None$"):
        handler.transfer()


@pytest.mark.parametrize("footer", [None, {"FILE_CHUNK": True}])
def test_chunk_without_worker_path_stops_the_stream(mj, client, peer, tmp_path, write, footer):
    dl = tmp_path / "dl"
    write(dl / "a.csv", b"good old copy")
    peer.put_file("/a.csv", b"new a", EPOCH)
    peer.on("DownloadFiles", stream(Out(b"new a", {"NODE_PATH": "/a.csv"}), Out(b"stray", footer)))
    handler = mj.NodeToLocalFileTransferHandler(client, ["/a.csv"], str(dl), None, None, False)
    with pytest.raises(AssertionError):
        handler.transfer()
    assert (dl / "a.csv").read_bytes() == b"good old copy"
    assert [p.name for p in dl.iterdir()] == ["a.csv"]
    assert client.multi_part_node_to_app is False and client.multi_part_node_to_app_receive_handler is None


@pytest.mark.parametrize("name, cut", [("/data/../../etc/x", "/data"), ("//etc/x", None), ("/x/..", None),
                                       ("/c/..\\..\\x", None)])
def test_names_leaving_the_folder_are_refused(mj, client, peer, tmp_path, name, cut):
    dl = tmp_path / "dl"
    dl.mkdir()
    peer.put_file("/safe/a.csv", b"a", EPOCH)
    peer.on("DownloadFiles", stream(Out(b"evil", {"NODE_PATH": name})))
    handler = mj.NodeToLocalFileTransferHandler(client, ["/safe"], str(dl), None, cut, False)
    with pytest.raises(ValueError, match="Refusing to write " + name.replace("\\", "\\\\").replace(".", "\\.")):
        handler.transfer()
    assert list(dl.iterdir()) == [] and not (tmp_path / "etc").exists()


def test_refused_names_in_the_request_ask_nothing(mj, client, peer, tmp_path):
    handler = mj.NodeToLocalFileTransferHandler(client, ["/data/../../x"], str(tmp_path), None, "/data", False)
    with pytest.raises(ValueError, match="/data/../../x"):
        handler.transfer()
    assert peer.received["DownloadFiles"] == 0


def test_receive_callback_outside_a_transfer_writes_in_place(mj, client, tmp_path, write, progress):
    handler = mj.NodeToLocalFileTransferHandler(client, [], str(tmp_path), progress, "/n")
    target = write(tmp_path / "f" / "a.csv", b"old content", 100.0)
    receive = handler._api_download_files_request_handler
    receive(b"12", None, {"NODE_PATH": "/n/f/a.csv"})
    assert target.read_bytes() == b"12" and os.stat(target).st_mtime != 100.0
    receive(file_data=b"34", _=None, footer_dict={"NODE_PATH": "/n/f/a.csv", "FILE_CHUNK": True,
                                                 "FILE_MODIFIED_EPOCH": EPOCH})
    assert target.read_bytes() == b"1234" and os.stat(target).st_mtime == pytest.approx(EPOCH)
    receive(b"5", None, {"NODE_PATH": "/n/f/a.csv", "FILE_CHUNK": 1, "FILE_MODIFIED_EPOCH": 0})
    assert target.read_bytes() == b"5"  # 1 is not True: written anew
    receive(b"x", None, {"NODE_PATH": "/n/new/dir/b.csv"})
    assert (tmp_path / "new" / "dir" / "b.csv").read_bytes() == b"x"
    assert progress.calls == [("/n/f/a.csv", 2), ("/n/f/a.csv", 2), ("/n/f/a.csv", 1), ("/n/new/dir/b.csv", 1)]


@pytest.mark.parametrize("footer", [None, {}, {"FILE_CHUNK": True}])
def test_receive_callback_needs_the_worker_path(mj, client, tmp_path, footer):
    dl = tmp_path / "dl"
    dl.mkdir()
    handler = mj.NodeToLocalFileTransferHandler(client, [], str(dl))
    with pytest.raises(AssertionError):
        handler._api_download_files_request_handler(b"x", None, footer)
    assert list(dl.iterdir()) == []


@pytest.mark.parametrize(
    "local, asked",
    [
        ((3, 0.00005), False),
        ((3, 0.0001), True),
        ((4, 0.0), True),
        (None, True),
    ],
)
def test_unchanged_test(mj, client, tmp_path, local, asked):
    handler = mj.NodeToLocalFileTransferHandler(client, ["/n/a.csv"], str(tmp_path), None, "/n")
    handler.source_file_status_list = [mj.FileStatus("/n/a.csv", 3, 0.0)]
    handler.target_file_status_list = [] if local is None else [
        mj.FileStatus(str(tmp_path / "a.csv"), local[0], local[1])]
    calls = []

    def start(request):
        # A worker that sends what was asked for, as listed.
        calls.append(request.node_path_list)
        for path in request.node_path_list:
            handler._api_download_files_request_handler(b"abc", None, {"NODE_PATH": path})
        return mj.OPResult(success=True)

    client.api_start_multipart_node_to_app = start
    handler.transfer()
    assert calls == ([["/n/a.csv"]] if asked else [])
