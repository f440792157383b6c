"""Uploads over the worker connection: to the worker's disk and, through the
worker, into a bucket."""
import os
import pathlib
import posixpath
import tempfile

import pytest
from hypothesis import HealthCheck, assume, example, given, settings, strategies as st

from peers.worker import Out, local_file, result_footer, wait_for
from patience import patient

MIB = 1024 * 1024


@pytest.mark.parametrize(
    "target_dir, source, cut, expected",
    [
        ("/home/ubuntu/data/", "C:\\Users\\ann\\My Files\\sales.csv", "C:\\Users\\ann", "/home/ubuntu/data/My_Files/sales.csv"),
        ("/home/ubuntu/data/", "C:\\Users\\ann\\My Files\\sales.csv", None, "/home/ubuntu/data/C/Users/ann/My_Files/sales.csv"),
        ("/home/ubuntu/data/", "/tmp/x/a.csv", "/tmp/x/", "/home/ubuntu/data/a.csv"),
        ("/home/ubuntu/data/", "/tmp/x/a.csv", "", "/home/ubuntu/data/tmp/x/a.csv"),
        ("/home/ubuntu/data", "sales.csv", None, "/home/ubuntu/datasales.csv"),
        ("my folder/", "/tmp/x/a b.csv", "/tmp/x", "my_folder/a_b.csv"),
        ("/w/", "/a/x/a/b.csv", "a/", "/w/x/a/b.csv"),
        ("/d/", "///a", None, "/d//a"),
        ("/d/", "/a/x.csv", "nowhere", "/d/a/x.csv"),
    ],
)
def test_key_rule_concatenates(mj, target_dir, source, cut, expected):
    assert mj.UploadFileTransferHandler._generate_path_for_target(target_dir, source, cut) == expected


@pytest.mark.parametrize(
    "target_dir, source, expected_node, expected_cloud",
    [
        ("/home/ubuntu/data", "sales.csv", "/home/ubuntu/data/sales.csv", "/home/ubuntu/datasales.csv"),
        ("/home/ubuntu/data/", "sales.csv", "/home/ubuntu/data/sales.csv", "/home/ubuntu/data/sales.csv"),
        ("/home/ubuntu/data", "/x/sales.csv", "/home/ubuntu/data/x/sales.csv", "/home/ubuntu/data/x/sales.csv"),
        ("backup", "a b.csv", "backup/a_b.csv", "backupa_b.csv"),
        ("", "a.csv", "a.csv", "a.csv"),
    ],
)
def test_worker_folder_joined_with_one_slash_key_prefix_kept(mj, client, s3_conf, target_dir, source,
                                                            expected_node, expected_cloud):
    node = mj.LocalToNodeFileTransferHandler(client, [source], target_dir)
    cloud = mj.LocalToCloudFileTransferHandler(client, s3_conf("dst"), [source], target_dir)
    assert node.target_path_list == [expected_node]
    assert cloud.target_path_list == [expected_cloud]


def test_construction_fills_attributes_in_order(mj, client):
    handler = mj.LocalToNodeFileTransferHandler(client, ["/a.csv"], "/d/", None, "/", False)
    assert list(vars(handler)) == [
        "logger", "basesettings", "source_path_list", "target_dir_path", "on_file_package_transferred",
        "source_path_to_cut", "skip_unmodified_files", "source_file_status_list", "target_file_status_list",
        "target_path_list", "socketlink"]
    assert handler.target_path_list == ["/d/a.csv"]
    assert handler.source_file_status_list is None and handler.target_file_status_list is None


@pytest.mark.parametrize("bad", [5, b"/d", ["/d"]])
def test_target_folder_must_be_text(mj, client, bad):
    with pytest.raises(TypeError):
        mj.LocalToNodeFileTransferHandler(client, ["/a.csv"], bad)


def test_none_target_folder_fails_at_the_first_path(mj, client):
    with pytest.raises(TypeError):
        mj.LocalToNodeFileTransferHandler(client, ["/a.csv"], None)
    assert mj.LocalToNodeFileTransferHandler(client, [], None).target_path_list == []


def test_upload_base_stays_abstract(mj, client):
    with pytest.raises(TypeError):
        mj.UploadFileTransferHandler(client, [], "/d/")
    assert mj.UploadFileTransferHandler.__bases__ == (mj.FileTransferHandler, mj.ABC)


SIZES = {"a.bin": int(2.5 * MIB), "b.bin": 2 * MIB, "c.bin": MIB + 1, "d.bin": 10, "empty.bin": 0}


@pytest.fixture
def local_tree(tmp_path, write):
    src = tmp_path / "src"
    data = {}
    for i, (name, size) in enumerate(SIZES.items()):
        data[name] = bytes((i * 7 + j) % 251 for j in range(size)) if size < 100 else (bytes([i + 1]) * size)
        write(src / "sub" / name if name == "d.bin" else src / name, data[name], 1_700_000_000.25 + i)
    return src, data


def chunk_footers(peer, key):
    return [m.footer for m in peer.upload_parts if key in (m.footer or {})]


def test_upload_to_worker_disk_end_to_end(mj, client, peer, chunk_mb, local_tree, progress, sha, run, log):
    src, data = local_tree
    handler = mj.LocalToNodeFileTransferHandler(client, [str(src)], "/home/ubuntu/in", progress, str(src))
    run(handler)
    stored = {p: bytes(f.data) for p, f in peer.disk.items()}
    # The empty file too: it goes as one empty part.
    expected = {"/home/ubuntu/in/" + ("sub/" if n == "d.bin" else "") + n: d for n, d in data.items()}
    assert {p: sha(d) for p, d in stored.items()} == {p: sha(d) for p, d in expected.items()}
    # Chunks: ceil(size / 1 MiB) per file (one for the empty file), FILE_CHUNK from the second on, the file's time on each.
    footers = chunk_footers(peer, "NODE_PATH")
    for path, content in expected.items():
        mine = [f for f in footers if f["NODE_PATH"] == path]
        assert len(mine) == max(1, -(-len(content) // MIB))
        assert [f.get("FILE_CHUNK") for f in mine] == [None] + [True] * (len(mine) - 1)
        assert list(mine[0])[0] == "NODE_PATH"
    epochs = {f["NODE_PATH"]: f["FILE_MODIFIED_EPOCH"] for f in footers}
    assert epochs["/home/ubuntu/in/a.bin"] == pytest.approx(1_700_000_000.25)
    # Progress: one report per chunk, summing to each file's size; none for the empty file.
    assert progress.total() == sum(len(d) for d in data.values())
    assert [n for p, n in progress.calls if p.endswith("a.bin")] == [MIB, MIB, MIB // 2]
    assert not [c for c in progress.calls if c[0].endswith("empty.bin")]
    lines = log.lines()
    assert "Sending file %s " % (src / "a.bin") in lines
    assert "Sending file %s  additional chunk" % (src / "a.bin") in lines
    assert "Sent file: %s" % (src / "empty.bin") in lines
    # The stream: opening request, chunks, closing message; then the connection is closed.
    assert peer.received["UploadFiles"] == 1
    assert client.multi_part_app_to_node is False
    assert not client.webs.connected


def test_second_upload_with_skip_sends_no_chunk(mj, client, peer, chunk_mb, local_tree, run, log):
    src, _ = local_tree
    run(mj.LocalToNodeFileTransferHandler(client, [str(src)], "/home/ubuntu/in/", None, str(src)))
    sent = len(peer.upload_parts)
    run(mj.LocalToNodeFileTransferHandler(client, [str(src)], "/home/ubuntu/in/", None, str(src)))
    assert len(peer.upload_parts) == sent  # nothing but the opening and closing messages
    assert peer.received["UploadFiles"] == 2
    assert "File not changed, will not be sent. %s" % (src / "a.bin") in log.lines()
    # Without skip every file goes again.
    run(mj.LocalToNodeFileTransferHandler(client, [str(src)], "/home/ubuntu/in/", None, str(src), False))
    assert len(peer.upload_parts) > sent


def test_upload_through_worker_into_bucket(mj, client, peer, chunk_mb, s3, s3_conf, local_tree, progress, sha, run):
    src, data = local_tree
    handler = mj.LocalToCloudFileTransferHandler(client, s3_conf("dst"), [str(src)], "in", progress, str(src))
    run(handler)
    keys = {o["Key"]: o["Size"] for o in s3.list_objects_v2(Bucket="dst")["Contents"]}
    # The empty file lands as an empty object.
    expected = {"in/" + ("sub/" if n == "d.bin" else "") + n: d for n, d in data.items()}
    assert keys == {k: len(d) for k, d in expected.items()}
    for key, content in expected.items():
        assert sha(s3.get_object(Bucket="dst", Key=key)["Body"].read()) == sha(content)
    footers = chunk_footers(peer, "CLOUD_PATH")
    assert len([f for f in footers if f["CLOUD_PATH"] == "in/a.bin"]) == 3
    assert progress.total() == sum(len(d) for d in data.values())
    # The opening request carries the bucket's configuration.
    opening = [r for r in peer.requests if r["meta"]["meta_name"] == "UploadFilesToCloud"]
    assert opening[0]["conn_conf"]["s3_bucket"] == "dst"
    # A second run finds every object unchanged in the bucket listing.
    sent = len(peer.upload_parts)
    run(mj.LocalToCloudFileTransferHandler(client, s3_conf("dst"), [str(src)], "in", None, str(src)))
    assert len(peer.upload_parts) == sent


def test_refused_opening_raises_its_message_and_resets_the_stream(mj, client, peer, tmp_path, write, run):
    write(tmp_path / "a.csv", b"x")
    peer.on("UploadFiles", lambda call: Out(None, result_footer("error", "disk full")))
    handler = mj.LocalToNodeFileTransferHandler(client, [str(tmp_path / "a.csv")], "/d/")
    with pytest.raises(AssertionError, match="^disk full$"):
        run(handler)
    assert client.multi_part_app_to_node is False
    assert not client.webs.connected
    assert peer.upload_parts == []


def test_failed_stream_resets_the_client_and_closes(mj, client, peer, tmp_path, write, run):
    write(tmp_path / "a.csv", b"abc")
    write(tmp_path / "b.csv", b"b")

    def fails(path, length):
        raise OSError("the caller's progress display broke")

    handler = mj.LocalToNodeFileTransferHandler(client, [str(tmp_path / "a.csv"), str(tmp_path / "b.csv")], "/d/",
                                                fails, None, False)
    with pytest.raises(OSError, match="progress display"):
        run(handler)
    assert client.multi_part_app_to_node is False
    assert not client.webs.connected
    # The file before the failure was sent; no closing message followed.
    assert [m.footer["NODE_PATH"] for m in peer.upload_parts] == ["/d/" + str(tmp_path / "a.csv").lstrip("/")]
    assert {"STOP_MULTI_PART_APP_TO_NODE": True} not in [m.footer for m in peer.messages]


def test_a_named_file_gone_after_the_check_is_named_after_the_others_went(mj, client, peer, tmp_path, write, run):
    write(tmp_path / "a.csv", b"abc")
    gone = write(tmp_path / "gone.csv", b"here at the check")
    write(tmp_path / "z.csv", b"z")

    def remove_the_next(path, length):
        if gone.exists():
            gone.unlink()

    handler = mj.LocalToNodeFileTransferHandler(client, [str(tmp_path / n) for n in ("a.csv", "gone.csv", "z.csv")],
                                                "/d/", remove_the_next, str(tmp_path), False)
    with pytest.raises(SystemError) as info:
        run(handler)
    assert str(info.value) == ("Could not upload files. Not sent whole (the other files are whole on the worker): "
                               "%r is gone since the listing (stop its writer, or leave it out)" % str(gone))
    assert client.multi_part_app_to_node is False and not client.webs.connected
    # The others were sent, and the stream closed as a whole upload's.
    assert wait_for(lambda: peer.messages[-1].footer == {"STOP_MULTI_PART_APP_TO_NODE": True})
    assert {p: bytes(f.data) for p, f in peer.disk.items()} == {"/d/a.csv": b"abc", "/d/z.csv": b"z"}


def test_home_folder_sources_expand_once(mj, client, peer, fresh_home, write, progress, run, log):
    write(fresh_home / "data" / "a.csv", b"home data")
    handler = mj.LocalToNodeFileTransferHandler(client, ["~/data"], "/w/", progress, "~/data")
    assert handler.source_path_list == [str(fresh_home / "data")]
    assert handler.target_path_list == ["/w/"]
    run(handler)
    assert bytes(peer.disk["/w/a.csv"].data) == b"home data"
    assert progress.calls == [(str(fresh_home / "data" / "a.csv"), 9)]


def test_chunk_size_is_read_before_every_chunk(mj, client, peer, chunk_mb, tmp_path, write, progress, run):
    write(tmp_path / "a.bin", b"z" * (3 * MIB))
    conf = mj.basesettings_glbl

    def switch(path, n):
        progress(path, n)
        conf.config["cloud"]["upload_chunk_mb"] = "2"

    run(mj.LocalToNodeFileTransferHandler(client, [str(tmp_path / "a.bin")], "/d/", switch, str(tmp_path)))
    assert [n for _, n in progress.calls] == [MIB, 2 * MIB]


def test_zero_time_sends_no_time_key(mj, client, peer, tmp_path, write):
    write(tmp_path / "a.csv", b"abc")
    handler = mj.LocalToNodeFileTransferHandler(client, [str(tmp_path / "a.csv")], "/d/", None, str(tmp_path))
    handler.load_source_file_status()
    handler.source_file_status_list[0].file_epoch = 0
    handler.target_file_status_list = []
    handler.transfer()
    assert peer.upload_parts[0].footer == {"NODE_PATH": "/d/a.csv"}


@pytest.mark.parametrize(
    "targets, sent",
    [
        ([(3, 0.00005)], False),
        ([(3, 0.0001)], True),
        ([(3, -0.00009)], False),
        ([(4, 0.0)], True),
        ([(4, 0.0), (3, 0.0)], True),  # only the first record with the path counts
        ([], True),
    ],
)
def test_unchanged_test(mj, client, peer, tmp_path, write, targets, sent):
    write(tmp_path / "a.csv", b"abc", 1_600_000_000.5)
    handler = mj.LocalToNodeFileTransferHandler(client, [str(tmp_path / "a.csv")], "/d/", None, str(tmp_path))
    handler.load_source_file_status()
    handler.source_file_status_list[0].file_epoch = 0.0  # the gaps stay exact
    handler.target_file_status_list = [mj.FileStatus("/d/a.csv", size, gap) for size, gap in targets]
    handler.transfer()
    assert bool(peer.upload_parts) is sent


@pytest.fixture
def moto_server(monkeypatch):
    """moto as a server of its own, named by AWS_ENDPOINT_URL_S3 (the stand-in
    and the handlers reach it as they would reach S3 from elsewhere)."""
    import boto3
    import requests
    from moto.server import ThreadedMotoServer

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        # The server serves the process's moto backends, which outlive it:
        # whatever an earlier test stored there goes first.
        requests.post("http://%s:%d/moto-api/reset" % (host, port), timeout=patient(30)).raise_for_status()
        monkeypatch.setenv("AWS_ENDPOINT_URL_S3", "http://%s:%d" % (host, port))
        client = boto3.client("s3", region_name="us-east-1", aws_access_key_id="testing",
                              aws_secret_access_key="testing")
        client.create_bucket(Bucket="dst")
        yield client
    finally:
        server.stop()


def test_upload_into_a_bucket_served_apart(mj, client, peer, moto_server, s3_conf, tmp_path, write, sha, run):
    data = bytes(range(256)) * 5000
    write(tmp_path / "s" / "a.bin", data, 1_700_000_000.0)
    run(mj.LocalToCloudFileTransferHandler(client, s3_conf("dst"), [str(tmp_path / "s")], "up", None,
                                           str(tmp_path / "s")))
    assert sha(moto_server.get_object(Bucket="dst", Key="up/a.bin")["Body"].read()) == sha(data)
    sent = len(peer.upload_parts)
    assert sent  # the bucket started empty: the first transfer uploads
    run(mj.LocalToCloudFileTransferHandler(client, s3_conf("dst"), [str(tmp_path / "s")], "up", None,
                                           str(tmp_path / "s")))
    assert len(peer.upload_parts) == sent


@pytest.mark.parametrize("change", [lambda path: os.truncate(path, MIB + 10),
                                    lambda path: open(path, "ab").write(b"more")],
                         ids=["truncated", "grown"])
def test_file_changed_while_uploaded_is_sent_again_from_its_start(mj, client, peer, chunk_mb, tmp_path, write, run,
                                                                  change):
    src = write(tmp_path / "a.bin", os.urandom(3 * MIB), 1_700_000_000.0)
    sent = []

    def change_after_first_chunk(path, n):
        sent.append(n)
        if len(sent) == 1:
            change(src)

    handler = mj.LocalToNodeFileTransferHandler(client, [str(src)], "/d/", change_after_first_chunk, str(tmp_path))
    run(handler)
    assert wait_for(lambda: "/d/a.bin" in peer.disk and bytes(peer.disk["/d/a.bin"].data) == src.read_bytes())
    assert bytes(peer.disk["/d/a.bin"].data) == src.read_bytes()
    # The first try's parts, then the whole file again from its start.
    assert sent[0] == MIB and sum(sent) > len(src.read_bytes()) > MIB


def test_file_that_keeps_changing_fails_the_upload(mj, client, peer, chunk_mb, tmp_path, write, run):
    src = write(tmp_path / "a.bin", os.urandom(2 * MIB), 1_700_000_000.0)

    def change_every_time(path, n):
        with open(src, "ab") as f:
            f.write(b"more")

    handler = mj.LocalToNodeFileTransferHandler(client, [str(src)], "/d/", change_every_time, str(tmp_path))
    with pytest.raises(SystemError) as info:
        run(handler)
    assert str(info.value) == ("Could not upload files. Not sent whole (the other files are whole on the worker): "
                               "%r changed while it was sent, on each of 3 tries (stop its writer, or leave it out)"
                               % str(src))
    # The stream was ended as a whole upload's is, its connection closed.
    assert client.multi_part_app_to_node is False and not client.webs.connected
    assert wait_for(lambda: peer.messages[-1].footer == {"STOP_MULTI_PART_APP_TO_NODE": True})


# Local files (under one folder) that the target rule ("\" and ":" to "/",
# spaces to "_") sends to one target; the two named, in listing order.
ONE_TARGET = {
    "colon and folder": (["12:30 report.csv", "12/30 report.csv"], ["12/30 report.csv", "12:30 report.csv"]),
    "backslash and folder": (["a\\b.csv", "a/b.csv"], ["a/b.csv", "a\\b.csv"]),
    "space and underscore": (["a b.csv", "a_b.csv"], ["a b.csv", "a_b.csv"]),
    "space, colon and folder": (["x y:z", "x_y/z"], ["x y:z", "x_y/z"]),
    "three names, two of one target": (["p q", "p_q", "p\\q"], ["p q", "p_q"]),
}


@pytest.fixture(params=["node", "cloud"])
def make_upload(request, mj, client, s3_conf):
    if request.param == "node":
        return lambda *args: mj.LocalToNodeFileTransferHandler(client, *args)
    return lambda *args: mj.LocalToCloudFileTransferHandler(client, s3_conf("dst"), *args)


@pytest.mark.parametrize("skip", [True, False], ids=["skip unchanged", "send all"])
@pytest.mark.parametrize("case", list(ONE_TARGET))
def test_two_local_files_for_one_target_are_refused_before_anything_is_sent(make_upload, client, peer, tmp_path,
                                                                            write, case, skip):
    names, named = ONE_TARGET[case]
    src = tmp_path / "src"
    for i, name in enumerate(names):
        write(src / name, b"file %d" % i, 1_700_000_000.0)
    handler = make_upload([str(src)], "in/", None, str(src), skip)
    assert handler.load_source_file_status().success
    handler.target_file_status_list = []
    with pytest.raises(ValueError) as info:
        handler.transfer()
    first, second = (os.path.join(str(src), n) for n in named)
    assert str(info.value).startswith("Refusing to upload %r and %r: both map to 'in/" % (first, second)), info.value
    assert sum(peer.received.values()) == 0 and peer.upload_parts == []
    assert not client.multi_part_app_to_node


# Local files whose worker paths (not bucket keys) are one file, or a file
# where another needs a folder: (files to make, the two named in listing
# order, the words after them).
ON_A_WORKER_ONLY = {
    "a file beside a colon": (["a", "a:b"], ["a", "a:b"], "'/in/a' is a file where '/in/a/b' needs a folder"),
    "a file beside a space and a colon": (["x_y", "x y:z"], ["x y:z", "x_y"],
                                          "'/in/x_y' is a file where '/in/x_y/z' needs a folder"),
}


@pytest.mark.parametrize("case", list(ON_A_WORKER_ONLY))
def test_worker_paths_of_one_file_or_a_file_and_a_folder_are_refused_while_keys_are_sent(
        mj, client, peer, tmp_path, write, s3_conf, case):
    names, named, words = ON_A_WORKER_ONLY[case]
    src = tmp_path / "src"
    for i, name in enumerate(names):
        write(src / name, b"file %d" % i, 1_700_000_000.0)
    handler = mj.LocalToNodeFileTransferHandler(client, [str(src)], "/in/", None, str(src), False)
    assert handler.load_source_file_status().success
    with pytest.raises(ValueError) as info:
        handler.transfer()
    first, second = (os.path.join(str(src), n) for n in named)
    assert str(info.value) == "Refusing to upload %r and %r: %s" % (first, second, words)
    assert sum(peer.received.values()) == 0 and peer.upload_parts == []
    # In a bucket each is a key of its own.
    handler = mj.LocalToCloudFileTransferHandler(client, s3_conf("dst"), [str(src)], "in/", None, str(src), False)
    assert handler.load_source_file_status().success
    handler.target_file_status_list = []
    handler.transfer()


def test_a_dot_dot_is_refused_on_a_worker_while_a_key_keeps_it(mj, client, peer, tmp_path, write, s3_conf):
    src = tmp_path / "src"
    for name in ("b", "a:..:b"):
        write(src / name, name.encode(), 1_700_000_000.0)
    handler = mj.LocalToNodeFileTransferHandler(client, [str(src)], "/in/", None, str(src), False)
    assert handler.load_source_file_status().success
    with pytest.raises(ValueError) as info:
        handler.transfer()
    assert str(info.value) == "Refusing to upload %r to '/in/a/../b': a worker path may not hold \"..\"" % (
        str(src / "a:..:b"))
    assert sum(peer.received.values()) == 0 and peer.upload_parts == []
    # In a bucket "in/a/../b" is a key of its own.
    handler = mj.LocalToCloudFileTransferHandler(client, s3_conf("dst"), [str(src)], "in/", None, str(src), False)
    assert handler.load_source_file_status().success
    handler.target_file_status_list = []
    handler.transfer()
    assert sorted(m.footer["CLOUD_PATH"] for m in peer.upload_parts) == ["in/a/../b", "in/b"]


def test_names_that_do_not_collide_keep_the_target_rule(mj, client, peer, tmp_path, write, run):
    src = tmp_path / "src"
    for name in ("a b.csv", "a:b.csv", "a\\c.csv", "a_d.csv", "12:30 report.csv"):
        write(src / name, name.encode(), 1_700_000_000.0)
    run(mj.LocalToNodeFileTransferHandler(client, [str(src)], "/in/", None, str(src)))
    assert {p: bytes(f.data) for p, f in peer.disk.items()} == {
        "/in/a_b.csv": b"a b.csv", "/in/a/b.csv": b"a:b.csv", "/in/a/c.csv": b"a\\c.csv", "/in/a_d.csv": b"a_d.csv",
        "/in/12/30_report.csv": b"12:30 report.csv"}


# Drawn local trees: names of one to three characters of an alphabet the
# target rule changes (space, ":", "\"), one or two levels deep.
PROFILES = {
    "default": dict(max_examples=15, derandomize=True),
    "long": dict(max_examples=300, derandomize=False),
}
SEGMENT = st.text(alphabet="ab _:\\", min_size=1, max_size=3)
TREES = st.lists(st.lists(SEGMENT, min_size=1, max_size=2).map("/".join), min_size=2, max_size=5, unique=True)


@settings(**PROFILES[os.environ.get("QV_HYPOTHESIS_PROFILE", "default")], deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(names=TREES)
@example(names=[" ", ": "])  # "/in/_" and "/in//_": one path on the worker
@example(names=[":", "\\"])  # "/in//" and "/in//": a folder's name, no file's
def test_an_upload_either_lands_every_file_apart_or_is_refused_naming_two_of_one_target(mj, client, peer, tmp_path,
                                                                                        names):
    src = tempfile.mkdtemp(dir=tmp_path)
    made = []
    for i, name in enumerate(names):
        path = os.path.join(src, name)
        try:
            local_file(pathlib.Path(path), b"file %d" % i, 1_700_000_000.0)
        except OSError:  # a name that is another's folder here
            continue
        made.append(path)
    assume(len(made) >= 2)
    before = dict(peer.disk), len(peer.upload_parts), peer.received["UploadFiles"]
    peer.disk.clear()
    handler = mj.LocalToNodeFileTransferHandler(client, [src], "/in/", None, src, False)
    assert handler.load_source_file_status().success
    target = {p: handler._generate_path_for_target("/in/", p, src) for p in made}
    # One file on the worker's file system: repeated "/" are one.
    on_worker = {p: posixpath.normpath(t) for p, t in target.items()}
    try:
        handler.transfer()
    except ValueError as e:
        pairs = [(a, b) for a in made for b in made if a != b]
        assert str(e) in ["Refusing to upload %r and %r: both map to %r" % (a, b, target[b])
                          for a, b in pairs if on_worker[a] == on_worker[b]] + [
                          "Refusing to upload %r and %r: %r is a file where %r needs a folder" % (
                              a, b, target[f], target[d]) for a, b in pairs for f, d in [(a, b), (b, a)]
                          if on_worker[d].startswith(on_worker[f] + "/")] + [
                          "Refusing to upload %r to %r: a file's worker path may not end in \"/\"" % (p, target[p])
                          for p in made if target[p].endswith("/")]
        assert (dict(peer.disk), len(peer.upload_parts), peer.received["UploadFiles"]) == ({},) + before[1:]
    else:
        assert len(set(on_worker.values())) == len(made)
        assert not any(on_worker[a].startswith(on_worker[b] + "/") for a in made for b in made)
        # Each sent to its path in its one spelling.
        assert wait_for(lambda: {p: bytes(f.data) for p, f in peer.disk.items()} ==
                        {on_worker[p]: open(p, "rb").read() for p in made})


@pytest.mark.parametrize("skip", [True, False])
@pytest.mark.parametrize("local", [b"", "/proc/version"])
def test_upload_handler_leaves_the_worker_the_file_as_read(mj, client, peer, tmp_path, run, skip, local):
    """An emptied file replaces the worker's older copy (with the skip its
    size differs, so it is "changed"); a /proc file, size 0 but bytes to
    read, sends its bytes."""
    if isinstance(local, bytes):
        src = tmp_path / "f.csv"
        src.write_bytes(local)
        os.utime(src, (1_700_000_000.0, 1_700_000_000.0))
    else:
        src = pathlib.Path(local)
    node = "/home/ubuntu/in" + str(src)
    peer.put_file(node, b"the worker's older copy", 1_600_000_000.0)
    run(mj.LocalToNodeFileTransferHandler(client, [str(src)], "/home/ubuntu/in/", None, None, skip))
    assert bytes(peer.disk[node].data) == src.read_bytes()


@pytest.mark.parametrize("new", [b"", b"new line\n"])
def test_upload_handler_sends_a_file_again_with_the_time_of_what_was_sent(mj, client, peer, tmp_path, chunk_mb, run,
                                                                          new):
    """Rewritten after its first part went: the worker gets the new bytes with
    the new bytes' time, not the listing's time of the first version."""
    src = tmp_path / "log.txt"
    src.write_bytes(os.urandom(3 * MIB))
    os.utime(src, (1_700_000_000.0, 1_700_000_000.0))
    real, sent = client.api_send_multipart_app_to_node, []

    def send(data, footer):
        sent.append(footer)
        real(data, footer)
        if len(sent) == 1:
            os.truncate(src, 0)
            with open(src, "ab") as f:
                f.write(new)
            os.utime(src, (1_800_000_000.0, 1_800_000_000.0))

    client.api_send_multipart_app_to_node = send
    try:
        run(mj.LocalToNodeFileTransferHandler(client, [str(src)], "/home/ubuntu/in/", None, str(tmp_path), False))
    finally:
        del client.api_send_multipart_app_to_node
    held = peer.disk["/home/ubuntu/in/log.txt"]
    assert bytes(held.data) == new and held.epoch == 1_800_000_000.0


def test_a_signal_handler_raising_an_os_error_mid_read_ends_the_handlers_upload_with_that_error(
        mj, client, peer, tmp_path):
    """The handler's upload: an alarm's TimeoutError raised while a large
    chunk is read is the transfer's error, not the file's read fault."""
    import threading

    from busy_files import RaisingMidRead

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    conf = mj.basesettings_glbl
    before = conf.config.get("cloud", "upload_chunk_mb", fallback=None)
    conf.config["cloud"]["upload_chunk_mb"] = "64"
    peer.keep_bytes = False
    src = tmp_path / "src"
    src.mkdir()
    with open(src / "a.bin", "wb") as f:
        f.truncate(256 * MIB)
    local_file(src / "b.bin", b"b")
    handler = mj.LocalToNodeFileTransferHandler(client, [str(src)], "/in", None, str(tmp_path), False)
    handler.load_source_file_status()
    handler.load_target_file_status()
    try:
        with RaisingMidRead(src / "a.bin", 64 * MIB) as alarm:
            with pytest.raises(TimeoutError, match="the caller's alarm"):
                handler.transfer()
    finally:
        if before is None:
            conf.config.remove_option("cloud", "upload_chunk_mb")
        else:
            conf.config["cloud"]["upload_chunk_mb"] = before
    assert alarm.raised == 1
    assert "/in/src/b.bin" not in peer.disk
