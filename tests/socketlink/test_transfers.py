import logging
import os

import pytest

from peers.worker import CLOSE, Out, result_footer, wait_for
from peers.worker import local_file as write

MIB = 1024 * 1024
NODE_DIR = "/home/ubuntu/upload"


@pytest.fixture
def chunk_1mb(settings):
    settings.config["cloud"]["upload_chunk_mb"] = "1"
    return MIB


def requests_named(peer, name):
    return [r for r in peer.requests if r.get("meta", {}).get("meta_name") == name]


# ------------------------------------------------------------- path mapping

@pytest.mark.parametrize(
    "node_path, client_path, cut, expected",
    [
        ("/home/ubuntu/upload", "C:\\Users\\user1\\data\\a.csv", "C:\\Users\\user1", "/home/ubuntu/upload/data/a.csv"),
        ("/home/ubuntu/upload", "C:\\data\\a.csv", None, "/home/ubuntu/upload/C/data/a.csv"),
        ("/home/ubuntu/upload/", "/tmp/x.csv", None, "/home/ubuntu/upload/tmp/x.csv"),
        ("/home/ubuntu/upload", "/data/user1/data/x.csv", "data", "/home/ubuntu/upload/user1/data/x.csv"),
        ("/home/ubuntu/upload", "a///b", None, "/home/ubuntu/upload/a/b"),
        ("/n", "rel.csv", "", "/n/rel.csv"),
    ],
)
def test_worker_path_of_a_local_path(sl, node_path, client_path, cut, expected):
    assert sl.WebSocketClient._generate_path_for_node(node_path, client_path, cut) == expected


@pytest.mark.parametrize(
    "windows, node_path, client_path, cut, expected",
    [
        (True, "/home/ubuntu/data/a.csv", "C:\\dl", "/home/ubuntu", "C:\\dl\\data\\a.csv"),
        (False, "/home/ubuntu/data/a.csv", "/tmp/dl", None, "/tmp/dl/home/ubuntu/data/a.csv"),
        (False, "/a/data/x/data/y", "/dl", "data", "/dl/a//x/data/y"),
        (False, "//x", "/dl", None, "/x"),
    ],
)
def test_local_path_of_a_worker_path(sl, monkeypatch, windows, node_path, client_path, cut, expected):
    monkeypatch.setattr(sl.OSHelper, "is_windows", staticmethod(lambda: windows))
    assert sl.WebSocketClient._generate_path_for_local(node_path, client_path, cut) == expected


@pytest.mark.parametrize(
    "call, arg",
    [
        (lambda c: c._generate_path_for_node(b"/n", "x"), "node_path"),
        (lambda c: c._generate_path_for_node("/n", 1), "client_path"),
        (lambda c: c._generate_path_for_local(type("S", (str,), {})("/n"), "x"), "node_path"),
        (lambda c: c._generate_path_for_local("/n", ["x"]), "client_path"),
        (lambda c: c.api_upload_files([], b"/n"), "node_dir_path"),
        (lambda c: c.api_download_files([], 5), "client_dir_path"),
    ],
)
def test_text_arguments_are_checked_first(client, peer, call, arg):
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type \\(expected str, got "):
        call(client)
    assert peer.attempts == 0


# ------------------------------------------------------------- upload

def test_upload_in_chunks(client, peer, tmp_path, chunk_1mb, log):
    two = write(tmp_path / "src" / "two.bin", os.urandom(2 * MIB), 1_700_000_000.25)
    three = write(tmp_path / "src" / "sub" / "three.bin", os.urandom(2 * MIB + 1), 1_700_000_100.5)
    empty = write(tmp_path / "src" / "empty.txt", b"", 1_700_000_200.0)
    client.api_upload_files([str(tmp_path / "src")], NODE_DIR, client_path_to_cut=str(tmp_path), recursive=True)
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: peer.messages and peer.messages[-1].footer == {"STOP_MULTI_PART_APP_TO_NODE": True})

    chunks = {}
    for m in peer.upload_parts:
        chunks.setdefault(m.footer["NODE_PATH"], []).append(m)
    # The empty file goes as one empty part, so the worker holds it empty.
    assert set(chunks) == {NODE_DIR + "/src/two.bin", NODE_DIR + "/src/sub/three.bin", NODE_DIR + "/src/empty.txt"}
    assert [(bytes(m.body), m.footer) for m in chunks[NODE_DIR + "/src/empty.txt"]] == [
        (b"", {"NODE_PATH": NODE_DIR + "/src/empty.txt", "FILE_MODIFIED_EPOCH": 1_700_000_200.0})]
    assert bytes(peer.disk[NODE_DIR + "/src/empty.txt"].data) == b""
    for path, local, epoch, count in ((NODE_DIR + "/src/two.bin", two, 1_700_000_000.25, 2),
                                      (NODE_DIR + "/src/sub/three.bin", three, 1_700_000_100.5, 3)):
        msgs = chunks[path]
        assert len(msgs) == count
        # Every chunk of 10,000 bytes or more goes compressed, even when it does not shrink.
        assert [list(m.footer) for m in msgs] == [
            ["NODE_PATH"] + ["FILE_CHUNK"] * (i > 0) + ["FILE_MODIFIED_EPOCH"] + ["COMPRESSION"] * (len(m.body) >= 10000)
            for i, m in enumerate(msgs)]
        assert all(m.footer["FILE_MODIFIED_EPOCH"] == epoch for m in msgs)
        assert [len(m.body) for m in msgs][:2] == [MIB, MIB]
        assert bytes(peer.disk[path].data) == local.read_bytes()
    assert f"Sent file: {empty}" in log.lines()
    assert len(requests_named(peer, "GetFileStatus")) == 1 and len(peer.connections) == 1


def test_compressible_chunks_go_compressed(client, peer, tmp_path, chunk_1mb):
    data = b"abc" * 500_000
    src = write(tmp_path / "c.txt", data, 1_700_000_000.0)
    client.api_upload_files([str(src)], NODE_DIR, skip_unmodified_files=False)
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: len(peer.upload_parts) == 2)
    assert [list(m.footer) for m in peer.upload_parts] == [
        ["NODE_PATH", "FILE_MODIFIED_EPOCH", "COMPRESSION"], ["NODE_PATH", "FILE_CHUNK", "FILE_MODIFIED_EPOCH", "COMPRESSION"]]
    assert len(peer.upload_parts[0].payload) < 100_000
    assert bytes(peer.disk[NODE_DIR + str(src)].data) == data


BASE = 1_700_000_000.0


@pytest.mark.parametrize(
    "local_epoch, node_size_delta, node_epoch, sent",
    [
        (BASE, 0, BASE + 2 ** -15, False),  # 0.00003 apart: unchanged
        (BASE, 0, BASE - 2 ** -15, False),
        (BASE, 0, BASE + 2 ** -13, True),  # 0.00012 apart
        (0.0001, 0, 0.00005, False),
        (0.0001, 0, 0.0, True),  # exactly 0.0001 apart
        (BASE, 1, BASE, True),  # other size
        (BASE, None, None, True),  # not listed by the worker
    ],
)
def test_upload_skips_unchanged_files(client, peer, tmp_path, local_epoch, node_size_delta, node_epoch, sent, log):
    src = write(tmp_path / "f.csv", b"a,b\n1,2\n", local_epoch)
    node_path = NODE_DIR + str(src)
    if node_size_delta is not None:
        peer.put_file(node_path, b"x" * (8 + node_size_delta), node_epoch)
    client.api_upload_files([str(src)], NODE_DIR)
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: peer.messages and peer.messages[-1].footer == {"STOP_MULTI_PART_APP_TO_NODE": True})
    assert (len(peer.upload_parts) == 1) == sent
    assert ("File not changed, will not be sent. " + str(src) in log.lines()) == (not sent)
    assert requests_named(peer, "GetFileStatus")[0]["node_path_list"] == [node_path]


def test_upload_without_skipping_lists_nothing(client, peer, tmp_path):
    src = write(tmp_path / "f.csv", b"data", BASE)
    peer.put_file(NODE_DIR + str(src), b"data", BASE)
    client.api_upload_files([str(src)], NODE_DIR, skip_unmodified_files=False)
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: len(peer.upload_parts) == 1)
    assert requests_named(peer, "GetFileStatus") == []


def test_failed_listing_sends_everything(client, peer, tmp_path):
    src = write(tmp_path / "f.csv", b"data", BASE)
    peer.put_file(NODE_DIR + str(src), b"data", BASE)
    peer.on("GetFileStatus", lambda call: Out(None, result_footer("error", "cannot list")))
    client.api_upload_files([str(src)], NODE_DIR)
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: len(peer.upload_parts) == 1)


def test_zero_modification_time_sends_no_epoch(client, peer, tmp_path):
    src = write(tmp_path / "old.txt", b"old", 0)
    client.api_upload_files([str(src)], NODE_DIR)
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: len(peer.upload_parts) == 1)
    assert peer.upload_parts[0].footer == {"NODE_PATH": NODE_DIR + str(src)}


def test_upload_leaves_the_stream_open_and_the_state_reset(client, peer, tmp_path):
    src = write(tmp_path / "f.txt", b"f", BASE)
    client.api_upload_files([str(src)], NODE_DIR)
    assert client.webs.connected and not client.multi_part_app_to_node


def test_refused_upload_stream(client, peer, tmp_path):
    src = write(tmp_path / "f.txt", b"f", BASE)
    peer.on("UploadFiles", lambda call: Out(None, result_footer("error", "full")))
    with pytest.raises(AssertionError):
        client.api_upload_files([str(src)], NODE_DIR)
    # The stream is ended with its connection: the next request starts afresh.
    assert peer.upload_parts == [] and not client.multi_part_app_to_node and not client.webs.connected


def test_missing_local_file_is_refused_before_the_stream(client, peer, tmp_path):
    first = write(tmp_path / "a.txt", b"a", BASE)
    with pytest.raises(FileNotFoundError):
        client.api_upload_files([str(first), str(tmp_path / "missing.txt")], NODE_DIR, skip_unmodified_files=False)
    assert peer.received["UploadFiles"] == 0 and peer.upload_parts == [] and not client.multi_part_app_to_node


def test_a_path_missing_on_both_sides_is_not_unchanged(client, peer, tmp_path, log):
    # Both listings would give (-1, -1.0) for it: a failure is not reported as success.
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(FileNotFoundError) as info:
        client.api_upload_files([missing], NODE_DIR)
    assert info.value.filename == missing
    assert "File not changed, will not be sent. " + missing not in log.lines()
    assert sum(peer.received.values()) == 0


# Local files that the upload mapping ("\\" and ":" to "/") sends to one
# worker path: (files to make, the paths given, the two named, in listing order).
ONE_WORKER_PATH = {
    "colon and folder": (["12:30 report.csv", "12/30 report.csv"], ["."], ["12/30 report.csv", "12:30 report.csv"]),
    "backslash and folder": (["a\\b.csv", "a/b.csv"], ["."], ["a/b.csv", "a\\b.csv"]),
    "colon and backslash": (["x:y.csv", "x\\y.csv"], ["."], ["x:y.csv", "x\\y.csv"]),
    "three of one path": (["p:q:r", "p/q:r", "p/q/r"], ["."], ["p/q/r", "p/q:r"]),
    "given one by one": (["12:30.csv", "12/30.csv"], ["12:30.csv", "12/30.csv"], ["12:30.csv", "12/30.csv"]),
}


@pytest.mark.parametrize("skip", [True, False], ids=["skip unchanged", "send all"])
@pytest.mark.parametrize("case", list(ONE_WORKER_PATH))
def test_two_local_files_for_one_worker_path_are_refused_before_anything_is_sent(client, peer, tmp_path, case, skip):
    names, given, named = ONE_WORKER_PATH[case]
    src = tmp_path / "src"
    for i, name in enumerate(names):
        write(src / name, b"file %d" % i, BASE)
    paths = [str(src) if g == "." else str(src) + "/" + g for g in given]
    with pytest.raises(ValueError) as info:
        client.api_upload_files(paths, NODE_DIR, str(src), True, skip)
    first, second = (os.path.join(str(src), n) if given == ["."] else str(src) + "/" + n for n in named)
    assert str(info.value).startswith("Refusing to upload %r and %r: both map to '%s/" % (first, second, NODE_DIR))
    assert peer.received["GetFileStatus"] == peer.received["UploadFiles"] == 0
    assert peer.upload_parts == [] and not client.multi_part_app_to_node


# Files of a folder refused before anything is sent: (files to make, then
# either the file named alone, its worker path under NODE_DIR and why; or the
# two named in listing order, the file's worker path and the other's that
# needs a folder there).
REFUSED = {
    # "a:..:b" would go to the worker's a/../b, which is b there.
    "through ..": (["b", "a:..:b"], ("a:..:b", "/a/../b", 'a worker path may not hold ".."')),
    "through .. in a folder": (["D/b", "D/a:..:b"], ("D/a:..:b", "/D/a/../b", 'a worker path may not hold ".."')),
    "name ending in a colon": (["a:", "a"], ("a:", "/a/", 'a file\'s worker path may not end in "/"')),
    "beside a colon": (["a", "a:b"], ("a", "a:b", "a", "a/b")),
    "beside a backslash, deeper": (["x\\y\\z", "x\\y"], ("x\\y", "x\\y\\z", "x/y", "x/y/z")),
    "beside a folder of the colon's name": (["p/q:r", "p:q"], ("p/q:r", "p:q", "p/q", "p/q/r")),
}


def refusal(src, named):
    if len(named) == 3:
        local, target, why = named
        return "Refusing to upload %r to %r: %s" % (os.path.join(src, local), NODE_DIR + target, why)
    first, second, file, folder_user = named
    return "Refusing to upload %r and %r: %r is a file where %r needs a folder" % (
        os.path.join(src, first), os.path.join(src, second), NODE_DIR + "/" + file, NODE_DIR + "/" + folder_user)


@pytest.mark.parametrize("skip", [True, False], ids=["skip unchanged", "send all"])
@pytest.mark.parametrize("case", list(REFUSED))
def test_a_file_leaving_the_folder_or_in_a_folders_way_is_refused_before_anything_is_sent(client, peer, tmp_path,
                                                                                          case, skip):
    names, named = REFUSED[case]
    src = tmp_path / "src"
    for i, name in enumerate(names):
        write(src / name, b"file %d" % i, BASE)
    with pytest.raises(ValueError) as info:
        client.api_upload_files([str(src)], NODE_DIR, str(src), True, skip)
    assert str(info.value) == refusal(str(src), named)
    assert peer.received["GetFileStatus"] == peer.received["UploadFiles"] == 0
    assert peer.upload_parts == [] and not client.multi_part_app_to_node


# The paths given (under src) -> what lands on the worker (under NODE_DIR).
NO_COLLISION = {
    "a colon and a folder of other names": ([""], {"/12/30 report.csv": b"colon", "/12/31 report.csv": b"folder",
                                                    "/f.csv": b"f"}),
    "one file given twice": (["f.csv", "f.csv"], {"/f.csv": b"f"}),
    # Sent once, to its one spelling.
    "one file under two spellings": (["f.csv", "./f.csv", "12//31 report.csv"],
                                     {"/f.csv": b"f", "/12/31 report.csv": b"folder"}),
}


@pytest.mark.parametrize("case", list(NO_COLLISION))
def test_names_that_do_not_collide_keep_the_mapping(client, peer, tmp_path, case):
    given, on_worker = NO_COLLISION[case]
    src = tmp_path / "src"
    write(src / "12:30 report.csv", b"colon", BASE)
    write(src / "12" / "31 report.csv", b"folder", BASE)
    write(src / "f.csv", b"f", BASE)
    client.api_upload_files([str(src) + "/" + g if g else str(src) for g in given], NODE_DIR, str(src), True, False)
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: {p: bytes(f.data) for p, f in peer.disk.items()} ==
                    {NODE_DIR + p: d for p, d in on_worker.items()})


# ------------------------------------------------------------- download

@pytest.fixture
def node_files(peer):
    files = {
        "/data/a.bin": (os.urandom(2 * MIB + 1), 1_700_000_000.5),
        "/data/sub/b.txt": (b"b text", 1_700_000_100.25),
        "/data/c.txt": (b"", 1_700_000_200.0),
        "/data/d.txt": (b"d", 0.0),
    }
    for path, (data, epoch) in files.items():
        peer.put_file(path, data, epoch)
    peer.chunk_size = MIB
    return files


def test_download_in_chunks_with_times(client, peer, tmp_path, node_files):
    target = tmp_path / "dl"
    target.mkdir()
    (target / "a.bin").write_bytes(b"old content that must go")
    client.api_download_files(["/data"], str(target), node_path_to_cut="/data", recursive=True)
    a = target / "a.bin"
    assert a.read_bytes() == node_files["/data/a.bin"][0]
    assert os.stat(a).st_mtime == 1_700_000_000.5
    assert (target / "sub" / "b.txt").read_bytes() == b"b text"
    assert os.stat(target / "sub" / "b.txt").st_mtime == 1_700_000_100.25
    assert (target / "d.txt").read_bytes() == b"d" and os.stat(target / "d.txt").st_mtime > 1_700_000_200
    # An empty file has no message: it lands as listed all the same.
    assert (target / "c.txt").read_bytes() == b"" and os.stat(target / "c.txt").st_mtime == 1_700_000_200.0
    assert requests_named(peer, "DownloadFiles")[0]["node_path_list"] == ["/data/a.bin", "/data/sub/b.txt",
                                                                         "/data/c.txt", "/data/d.txt"]
    assert client.multi_part_node_to_app is False and client._local_dir_to_download_files is None


def test_download_skips_unchanged_files(client, peer, tmp_path, node_files, log):
    target = tmp_path / "dl"
    write(target / "sub" / "b.txt", b"b text", 1_700_000_100.25)
    client.api_download_files(["/data/sub"], str(target), node_path_to_cut="/data")
    assert "Have no files to download" in log.lines()
    assert requests_named(peer, "DownloadFiles") == []


def test_download_without_skipping_asks_for_the_given_paths(client, peer, tmp_path, node_files):
    client.api_download_files(["/data/sub", "/data/d.txt"], str(tmp_path), skip_unmodified_files=False)
    # Listed all the same: a path the worker does not have must be told.
    assert requests_named(peer, "GetFileStatus")[0]["node_path_list"] == ["/data/sub", "/data/d.txt"]
    assert requests_named(peer, "DownloadFiles")[0]["node_path_list"] == ["/data/sub", "/data/d.txt"]
    assert (tmp_path / "data" / "sub" / "b.txt").read_bytes() == b"b text"


def parts_of(*outs):
    return lambda call: list(outs) + [Out(None, result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True))]


@pytest.mark.parametrize(
    "chunk_flag, content",
    [(True, b"firstsecond"), (1, b"second"), ("true", b"second"), (False, b"second")],
)
def test_only_a_true_file_chunk_appends(client, peer, tmp_path, chunk_flag, content):
    peer.put_file("/f", content)
    peer.on("DownloadFiles", parts_of(Out(b"first", {"NODE_PATH": "/f"}),
                                      Out(b"second", {"NODE_PATH": "/f", "FILE_CHUNK": chunk_flag})))
    client.api_download_files(["/f"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "f").read_bytes() == content


def test_parts_arrive_compressed(client, peer, tmp_path):
    data = b"0123456789" * 5000
    peer.put_file("/z", data, 1_600_000_000)
    peer.on("DownloadFiles", parts_of(Out(data, {"NODE_PATH": "/z", "FILE_MODIFIED_EPOCH": 1_600_000_000})))
    client.api_download_files(["/z"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "z").read_bytes() == data and os.stat(tmp_path / "z").st_mtime == 1_600_000_000


@pytest.mark.parametrize("node_path", ["/../escape.txt", "/a/../../escape.txt", "//escape.txt", "/"])
def test_download_stays_inside_the_target_folder(client, peer, tmp_path, node_path):
    target = tmp_path / "dl"
    target.mkdir()
    peer.put_file("/a.txt", b"a")  # "/" lists it
    peer.on("DownloadFiles", parts_of(Out(b"evil", {"NODE_PATH": node_path})))
    with pytest.raises(ValueError, match="^Refusing to write "):
        client.api_download_files([node_path], str(target), skip_unmodified_files=False)
    assert not (tmp_path / "escape.txt").exists() and not os.path.exists("/escape.txt")
    assert list(target.iterdir()) == []
    assert client.multi_part_node_to_app is False and client.multi_part_node_to_app_receive_handler is None


def test_download_through_a_symlink_out_of_the_folder_is_refused(client, peer, tmp_path):
    target = tmp_path / "dl"
    target.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    (target / "link").symlink_to(outside)
    peer.on("DownloadFiles", parts_of(Out(b"evil", {"NODE_PATH": "/link/x"})))
    with pytest.raises(ValueError):
        client.api_download_files(["/link/x"], str(target), skip_unmodified_files=False)
    assert list(outside.iterdir()) == []


@pytest.mark.parametrize(
    "handler, message",
    [
        (lambda call: Out(None, result_footer("error", "no such path")), "Cloud not download files. no such path"),
        (lambda call: Out(None, result_footer("error")), "Cloud not download files. None"),
    ],
)
def test_failed_listing_raises(client, peer, tmp_path, handler, message):
    peer.on("GetFileStatus", handler)
    with pytest.raises(SystemError) as info:
        client.api_download_files(["/data"], str(tmp_path))
    assert str(info.value) == message
    assert requests_named(peer, "DownloadFiles") == []
    assert client._local_dir_to_download_files is None


def test_unreachable_worker_raises(make_client, tmp_path, sleeps, refused):
    c = make_client(refused)
    with pytest.raises(SystemError) as info:
        c.api_download_files(["/data"], str(tmp_path))
    assert str(info.value).startswith(
        "Cloud not download files. Could not run GetFileStatus API to get response. Error: ")


def test_failed_stream_raises(client, peer, tmp_path):
    peer.put_file("/x", b"x")
    peer.on("DownloadFiles", lambda call: [Out(b"x", {"NODE_PATH": "/x"}), Out(None, result_footer("error", "disk"))])
    with pytest.raises(SystemError, match="^Cloud not download files. disk$"):
        client.api_download_files(["/x"], str(tmp_path), skip_unmodified_files=False)
    # Ended without the stop footer: still reset, so the next reply is the caller's.
    assert client.multi_part_node_to_app is False
    peer.on("Ping", lambda call: Out("pong body"))
    assert client.api_get_str(__import__("types").SimpleNamespace(
        name="Ping", to_json=lambda: '{"meta": {"meta_name": "Ping"}}'))[0] == "pong body"


@pytest.mark.parametrize("footer", [None, {}, {"FILE_CHUNK": True}])
def test_part_without_node_path(client, peer, tmp_path, footer):
    out = Out(b"x", footer) if footer is not None else Out(raw=(2, b"x"))
    peer.put_file("/x", b"x")
    peer.on("DownloadFiles", parts_of(out))
    with pytest.raises(AssertionError):
        client.api_download_files(["/x"], str(tmp_path), skip_unmodified_files=False)
    assert client.multi_part_node_to_app is False


def test_text_part_cannot_be_written(client, peer, tmp_path):
    peer.put_file("/t", b"text body")
    peer.on("DownloadFiles", parts_of(Out("text body", {"NODE_PATH": "/t"})))
    with pytest.raises(TypeError):
        client.api_download_files(["/t"], str(tmp_path), skip_unmodified_files=False)


def test_handler_needs_a_folder(client):
    with pytest.raises(AssertionError):
        client._api_download_files_request_handler(b"x", None, {"NODE_PATH": "/x"})


def test_handler_writes_and_logs(client, tmp_path, log):
    client._local_dir_to_download_files = str(tmp_path)
    client._node_path_to_cut_for_download = "/cut"
    client._api_download_files_request_handler(b"abc", None, {"NODE_PATH": "/cut/deep/f.bin", "FILE_MODIFIED_EPOCH": 5.5})
    local = tmp_path / "deep" / "f.bin"
    assert local.read_bytes() == b"abc" and os.stat(local).st_mtime == 5.5
    assert f"Saved file {local} file op: wb" in log.lines(logging.DEBUG)


# ------------------------------------------------------------- downloads that do not finish

BIG = 1_000_001
NEW_EPOCH = 1_700_000_000.0
STOP = result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True)


def first_chunk(data, **extra):
    return Out(data[:5000], {"NODE_PATH": "/big.bin", "FILE_MODIFIED_EPOCH": NEW_EPOCH, **extra})


@pytest.mark.parametrize(
    "parts, error, message",
    [
        (lambda data: [first_chunk(data), CLOSE], Exception, None),
        (lambda data: [Out(data[:5000].hex(), {"NODE_PATH": "/big.bin"}), Out(None, STOP)], TypeError, None),
        # A body-less message ends the stream; the listing tells the file was cut short.
        (lambda data: [first_chunk(data), Out(None)], SystemError,
         "^Cloud not download files. Fewer bytes arrived than the worker listed for /big.bin$"),
        (lambda data: [first_chunk(data), Out(None, STOP)], SystemError, "Fewer bytes arrived"),
        (lambda data: [first_chunk(data, FILE_CHUNK=True), Out(None, STOP)], SystemError,
         "^Cloud not download files. A chunk of /big.bin came without the start of the file$"),
    ],
    ids=["connection dropped", "text frame", "body-less end", "stop too early", "chunk without start"],
)
def test_unfinished_download_keeps_the_old_copy(client, peer, tmp_path, parts, error, message):
    dl = tmp_path / "dl"
    old = write(dl / "big.bin", b"the user's copy", 1_600_000_000.0)
    data = os.urandom(BIG)
    peer.put_file("/big.bin", data, NEW_EPOCH)
    peer.on("DownloadFiles", lambda call: parts(data))
    with pytest.raises(error, match=message):
        client.api_download_files(["/big.bin"], str(dl))
    assert old.read_bytes() == b"the user's copy" and os.stat(old).st_mtime == 1_600_000_000.0
    assert [p.name for p in dl.iterdir()] == ["big.bin"]  # no copy left beside it
    assert client.multi_part_node_to_app is False and client._local_dir_to_download_files is None


def test_body_less_end_after_whole_files_is_a_success(client, peer, tmp_path):
    dl = tmp_path / "dl"
    old = write(dl / "big.bin", b"the user's copy", 1_600_000_000.0)
    os.chmod(old, 0o640)
    data = os.urandom(BIG)
    peer.put_file("/big.bin", data, NEW_EPOCH)
    peer.put_file("/small.txt", b"small", NEW_EPOCH + 1)
    peer.on("DownloadFiles", lambda call: [
        Out(data[:600_000], {"NODE_PATH": "/big.bin"}),
        Out(data[600_000:], {"NODE_PATH": "/big.bin", "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": NEW_EPOCH}),
        Out(b"small", {"NODE_PATH": "/small.txt", "FILE_MODIFIED_EPOCH": NEW_EPOCH + 1}),
        Out(None)])
    client.api_download_files(["/big.bin", "/small.txt"], str(dl))
    assert old.read_bytes() == data and os.stat(old).st_mtime == NEW_EPOCH
    assert os.stat(old).st_mode & 0o777 == 0o640  # the replaced file keeps its mode
    assert (dl / "small.txt").read_bytes() == b"small" and os.stat(dl / "small.txt").st_mtime == NEW_EPOCH + 1
    assert sorted(p.name for p in dl.iterdir()) == ["big.bin", "small.txt"]


def test_only_the_cut_short_file_is_refused(client, peer, tmp_path):
    dl = tmp_path / "dl"
    write(dl / "a.txt", b"old a", 1_600_000_000.0)
    write(dl / "b.txt", b"old b", 1_600_000_000.0)
    peer.put_file("/a.txt", b"new a", NEW_EPOCH)
    peer.put_file("/b.txt", b"new b, longer", NEW_EPOCH)
    peer.on("DownloadFiles", lambda call: [Out(b"new a", {"NODE_PATH": "/a.txt"}),
                                           Out(b"new b", {"NODE_PATH": "/b.txt"}), Out(None)])
    with pytest.raises(SystemError, match="for /b.txt$"):
        client.api_download_files(["/a.txt", "/b.txt"], str(dl))
    assert (dl / "a.txt").read_bytes() == b"new a" and (dl / "b.txt").read_bytes() == b"old b"


def test_a_file_continued_after_another_one_is_whole(client, peer, tmp_path):
    dl = tmp_path / "dl"
    write(dl / "a.txt", b"old a", 1_600_000_000.0)
    peer.put_file("/a.txt", b"new a")
    peer.put_file("/b.txt", b"b")
    peer.on("DownloadFiles", parts_of(Out(b"new ", {"NODE_PATH": "/a.txt"}), Out(b"b", {"NODE_PATH": "/b.txt"}),
                                      Out(b"a", {"NODE_PATH": "/a.txt", "FILE_CHUNK": True})))
    client.api_download_files(["/a.txt", "/b.txt"], str(dl), skip_unmodified_files=False)
    assert (dl / "a.txt").read_bytes() == b"new a" and (dl / "b.txt").read_bytes() == b"b"
    assert sorted(p.name for p in dl.iterdir()) == ["a.txt", "b.txt"]


def test_many_files_in_one_download(client, peer, tmp_path):
    # Each file is moved in place when the next one begins: no copy stays open.
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    count = 300
    for i in range(count):
        peer.put_file("/many/%03d.txt" % i, b"%d" % i, NEW_EPOCH)
    opened = len(os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, opened + 100), hard))
    try:
        client.api_download_files(["/many"], str(tmp_path / "dl"), node_path_to_cut="/many", recursive=True)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert sorted(p.name for p in (tmp_path / "dl").iterdir()) == ["%03d.txt" % i for i in range(count)]
    assert (tmp_path / "dl" / "123.txt").read_bytes() == b"123"


# ------------------------------------------------------------- uploads of files that change meanwhile

@pytest.mark.parametrize("change", [lambda path: os.truncate(path, MIB + 10),
                                    lambda path: open(path, "ab").write(b"more")],
                         ids=["truncated", "grown"])
def test_file_changed_while_uploaded_is_sent_again_from_its_start(client, peer, tmp_path, chunk_1mb, change):
    src = write(tmp_path / "src" / "big.bin", os.urandom(3 * MIB), 1_700_000_000.0)
    send = client.api_send_multipart_app_to_node
    firsts = []

    def send_then_change(data, footer=None, compress=True):
        send(data, footer, compress)
        if "FILE_CHUNK" not in footer:
            firsts.append(len(data))
            if len(firsts) == 1:
                change(src)

    client.api_send_multipart_app_to_node = send_then_change
    client.api_upload_files([str(src)], NODE_DIR, client_path_to_cut=str(tmp_path))
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: NODE_DIR + "/src/big.bin" in peer.disk and bytes(peer.disk[NODE_DIR + "/src/big.bin"].data) == src.read_bytes())
    assert firsts == [MIB, MIB]  # the second try's first part replaced the first try's
    assert bytes(peer.disk[NODE_DIR + "/src/big.bin"].data) == src.read_bytes()


@pytest.mark.parametrize("kind", ["generator", "pd.Index", "np.array", "dict keys", "tuple"])
def test_upload_takes_any_iterable_of_paths_once(client, peer, tmp_path, kind):
    import numpy as np
    import pandas as pd

    src = write(tmp_path / "f.csv", b"data", 1_700_000_000.0)
    paths = [str(src)]
    given = {"generator": (p for p in paths), "pd.Index": pd.Index(paths), "np.array": np.array(paths),
             "dict keys": dict.fromkeys(paths).keys(), "tuple": tuple(paths)}[kind]
    client.api_upload_files(given, NODE_DIR, skip_unmodified_files=False)
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: len(peer.upload_parts) == 1)
    assert bytes(peer.disk[NODE_DIR + str(src)].data) == b"data"


@pytest.mark.parametrize("paths, message", [
    ("/tmp/one.csv", "Argument 'client_path_list' has incorrect type (expected an iterable of str, got str)"),
    (None, "Argument 'client_path_list' has incorrect type (expected an iterable of str, got NoneType)"),
    (["/tmp/one.csv", 3], "Argument 'client_path_list' item 1 has incorrect type (expected str, got int)"),
])
def test_upload_takes_a_list_of_texts(client, peer, paths, message):
    with pytest.raises(TypeError) as err:
        client.api_upload_files(paths, NODE_DIR)
    assert str(err.value) == message
    assert peer.attempts == 0


# ------------------------------------------------- what the worker holds after an upload

@pytest.mark.parametrize("skip", [True, False])
@pytest.mark.parametrize("local", [b"", "/proc/version", "/proc/self/mounts"])
def test_upload_leaves_the_worker_the_file_as_read(client, peer, tmp_path, skip, local):
    """An emptied file replaces the worker's older copy; a file whose size is
    listed as 0 though it holds bytes (/proc) sends what it holds."""
    if isinstance(local, bytes):
        src = write(tmp_path / "f.csv", local, 1_700_000_000.0)
    else:
        src = local
    node = NODE_DIR + str(src)
    peer.put_file(node, b"the worker's older copy", 1_600_000_000.0)
    expected = open(src, "rb").read()
    client.api_upload_files([str(src)], NODE_DIR, skip_unmodified_files=skip)
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: peer.messages and peer.messages[-1].footer == {"STOP_MULTI_PART_APP_TO_NODE": True})
    held = bytes(peer.disk[node].data)
    if str(src).startswith("/proc/self/"):
        assert held and held != b"the worker's older copy"  # this process's own, read once
    else:
        assert held == expected


@pytest.mark.parametrize("skip", [True, False])
def test_download_of_a_folder_holding_only_folders_is_not_missing(client, peer, tmp_path, skip):
    """Not recursive: a worker folder that holds folders but no file of its
    own exists; it brings nothing, and is not "no such file or folder"."""
    peer.put_file("/data/in/sub/b.csv", b"b", 1_600_000_000.0)
    client.api_download_files(["/data/in"], str(tmp_path / "back"), "/data", skip_unmodified_files=skip)
    assert not (tmp_path / "back" / "in" / "sub" / "b.csv").exists()


@pytest.mark.parametrize("new", [b"", b"new line\n", b"n" * (MIB + 3)])
def test_a_file_sent_again_carries_the_time_of_what_was_sent(client, peer, tmp_path, chunk_1mb, new):
    """Rewritten (copytruncate, then written) after its first part went: the
    worker gets the new bytes, stamped with the new bytes' time, as a local
    copy keeps the time of the read that held still."""
    src = write(tmp_path / "log.txt", os.urandom(3 * MIB), 1_700_000_000.0)
    real, sent = client.api_send_multipart_app_to_node, []

    def send(data, footer):
        sent.append(footer)
        answer = real(data, footer)
        if len(sent) == 1:
            os.truncate(src, 0)
            with open(src, "ab") as f:
                f.write(new)
            os.utime(src, (1_800_000_000.0, 1_800_000_000.0))
        return answer

    client.api_send_multipart_app_to_node = send
    client.api_upload_files([str(src)], NODE_DIR, skip_unmodified_files=False)
    del client.api_send_multipart_app_to_node
    client.api_stop_multipart_app_to_node()
    assert wait_for(lambda: peer.messages and peer.messages[-1].footer == {"STOP_MULTI_PART_APP_TO_NODE": True})
    held = peer.disk[NODE_DIR + str(src)]
    assert bytes(held.data) == new
    assert held.epoch == 1_800_000_000.0


def test_a_signal_handler_raising_an_os_error_mid_read_ends_the_upload_with_that_error(client, peer, settings,
                                                                                        tmp_path):
    """An alarm's handler that raises TimeoutError while a large chunk is
    read: the upload raises that error, as it would Ctrl+C's, and goes no
    further. It is no fault of the file being read ("gone since the
    listing"), and the files after it are not sent meanwhile."""
    import threading

    from busy_files import RaisingMidRead

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    settings.config["cloud"]["upload_chunk_mb"] = "64"
    peer.keep_bytes = False
    src = tmp_path / "src"
    src.mkdir()
    with open(src / "a.bin", "wb") as f:
        f.truncate(256 * MIB)
    write(src / "b.bin", b"b")
    with RaisingMidRead(src / "a.bin", 64 * MIB) as alarm:
        with pytest.raises(TimeoutError, match="the caller's alarm"):
            client.api_upload_files([str(src)], NODE_DIR, str(tmp_path), True, False)
    assert alarm.raised == 1
    assert NODE_DIR + "/src/b.bin" not in peer.disk
