"""Transfers run by the worker: a copy within its disk and an upload of its
files into a bucket."""
import pytest

from peers.aws import s3_objects
from peers.worker import Out, result_footer


@pytest.mark.parametrize(
    "source, cut, target_dir, expected",
    [
        ("/data/in/a.csv", "/data/in/", "/data/out", "/data/out/a.csv"),
        ("run/run/a.csv", "run/", "/out", "/out/a.csv"),
        ("in/a.csv", None, "/out", "/out/in/a.csv"),
        ("in/a.csv", "", "/out/", "/out/in/a.csv"),
        ("/data/in/a.csv", "/data", "/out", "/in/a.csv"),  # a rooted remainder replaces the folder
    ],
)
def test_target_paths(mj, client, s3_conf, source, cut, target_dir, expected):
    same = mj.NodeToSameNodeFileTransferHandler(client, mj.NodeFileConnConf(), [source], target_dir, None, cut)
    up = mj.NodeToCloudFileTransferHandler(client, s3_conf("dst"), [source], target_dir, None, cut)
    assert same.target_path_list == up.target_path_list == [expected]


@pytest.fixture
def worker_files(peer):
    peer.put_file("/data/in/a.csv", b"a" * 100, 1_700_000_000.5)
    peer.put_file("/data/in/sub/b.csv", b"b" * 7, 1_700_000_001.5)
    peer.put_file("/data/in/sub/c.csv", b"", 1_700_000_002.5)


def test_copy_within_the_worker(mj, client, peer, worker_files, progress, run, log):
    handler = mj.NodeToSameNodeFileTransferHandler(client, mj.NodeFileConnConf(), ["/data/in"], "/data/out", progress,
                                                   "/data/in/")
    run(handler)
    assert {p: bytes(f.data) for p, f in peer.disk.items() if p.startswith("/data/out/")} == {
        "/data/out/a.csv": b"a" * 100, "/data/out/sub/b.csv": b"b" * 7, "/data/out/sub/c.csv": b""}
    request = [r for r in peer.requests if r["meta"]["meta_name"] == "CopyFiles"][0]
    assert {k: request[k] for k in ("source_path_list", "target_dir_path", "source_path_to_cut")} == {
        "source_path_list": ["/data/in"], "target_dir_path": "/data/out", "source_path_to_cut": "/data/in/"}
    assert progress.calls == [("/data/in/a.csv", 100), ("/data/in/sub/b.csv", 7), ("/data/in/sub/c.csv", 0)]
    assert "Success : True \n Msg : None" in log.lines()
    assert client.webs.connected  # left open


def test_worker_uploads_into_the_bucket(mj, client, peer, worker_files, s3, s3_conf, progress, run):
    handler = mj.NodeToCloudFileTransferHandler(client, s3_conf("dst"), ["/data/in"], "up/", progress, "/data/in")
    assert handler.target_path_list == ["up/"]
    run(handler)
    stored = s3_objects(s3, "dst")
    assert stored == {"up/a.csv": b"a" * 100, "up/sub/b.csv": b"b" * 7, "up/sub/c.csv": b""}
    request = [r for r in peer.requests if r["meta"]["meta_name"] == "UploadNodeFilesToCloud"][0]
    assert request["conn_conf"]["s3_bucket"] == "dst" and request["conn_conf"]["conn_type"] == "S3"
    assert progress.total() == 107
    # The target listing now finds them (one listing request per target path).
    handler.load_target_file_status()
    assert sorted(s.file_path for s in handler.target_file_status_list) == ["up/a.csv", "up/sub/b.csv", "up/sub/c.csv"]


@pytest.mark.parametrize("msg, text", [("disk full", "disk full"), (None, "None")])
def test_failed_answer_raises_after_the_debug_line(mj, client, peer, worker_files, progress, run, log, msg, text):
    peer.on("CopyFiles", lambda call: Out(None, result_footer("error", msg)))
    handler = mj.NodeToSameNodeFileTransferHandler(client, mj.NodeFileConnConf(), ["/data/in"], "/out", progress)
    with pytest.raises(SystemError, match="^Worker could not transfer files. %s$" % text):
        run(handler)
    assert "Success : False \n Msg : %s" % text in log.lines()
    assert progress.calls == []


def test_empty_source_list_still_asks(mj, client, peer, progress):
    handler = mj.NodeToSameNodeFileTransferHandler(client, mj.NodeFileConnConf(), [], "/out", progress)
    assert handler.target_path_list == []
    handler.load_source_file_status()
    handler.transfer()
    assert peer.received["CopyFiles"] == 1 and progress.calls == []
