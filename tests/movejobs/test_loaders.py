"""File status loaders: this machine, a worker's disk, object storage."""
import datetime
import os

import pytest

from peers.worker import WorkerPeer, reply


def test_loaders_are_abstract_with_a_logger(mj, client):
    with pytest.raises(TypeError):
        mj.FileStatusLoader()
    assert mj.FileStatusLoader.__abstractmethods__ == frozenset({"load"})
    assert list(vars(mj.NodeFileStatusLoader(client))) == ["logger", "socketlink"]
    assert list(vars(mj.CloudFileStatusLoader(client, None))) == ["logger", "socketlink", "conn_conf"]


def test_local_loader_walks_folders_in_order(mj, tmp_path, write):
    write(tmp_path / "d" / "b.csv", b"bb", 1000.5)
    write(tmp_path / "d" / "a" / "x.csv", b"x", 2000.25)
    result, statuses = mj.LocalFileStatusLoader().load([str(tmp_path / "d"), str(tmp_path / "gone")])
    assert result.success and result.status == "success"
    assert [(s.file_path, s.file_size, s.file_epoch) for s in statuses] == [
        (str(tmp_path / "d" / "a" / "x.csv"), 1, os.stat(tmp_path / "d" / "a" / "x.csv").st_mtime),
        (str(tmp_path / "d" / "b.csv"), 2, 1000.5),
        (str(tmp_path / "gone"), -1, -1.0)]


def test_empty_lists_ask_nothing_but_the_worker_loader(mj, client, peer, s3_conf):
    assert mj.LocalFileStatusLoader().load([])[1] == []
    assert mj.CloudFileStatusLoader(client, s3_conf("src")).load([])[1] == []
    assert sum(peer.received.values()) == 0
    result, statuses = mj.NodeFileStatusLoader(client).load([])
    assert result.success and statuses == [] and peer.received["GetFileStatus"] == 1


def test_worker_loader_one_request_connection_left_open(mj, client, peer):
    peer.put_file("/w/a.csv", b"abc", 12.5)
    result, statuses = mj.NodeFileStatusLoader(client).load(["/w", "/none"])
    assert result.success
    assert [vars(s) for s in statuses] == [{"file_path": "/w/a.csv", "file_size": 3, "file_epoch": 12.5},
                                          {"file_path": "/none", "file_size": -1, "file_epoch": -1.0}]
    assert peer.received["GetFileStatus"] == 1 and client.webs.connected
    request = peer.requests[-1]
    assert request["node_path_list"] == ["/w", "/none"] and request["recursive"] is True


def test_worker_loader_hands_on_a_failed_result(mj, client, peer):
    peer.on("GetFileStatus", lambda call: reply("GetFileStatus", "error", "no disk"))
    result, statuses = mj.NodeFileStatusLoader(client).load(["/w"])
    assert (result.success, result.msg, statuses) == (False, "no disk", [])


def test_object_storage_loader_flattens_the_tree(mj, client, peer, s3, s3_conf):
    WorkerPeer.put_object(s3, "src", "p/a.csv", b"a", 1_000_000.5)
    WorkerPeer.put_object(s3, "src", "p/sub/b.csv", b"bb", 2_000_000.25)
    WorkerPeer.put_object(s3, "src", "p/sub/deeper/c.csv", b"ccc", 3_000_000.0)
    WorkerPeer.put_object(s3, "src", "q/other.csv", b"q", 1.0)
    result, statuses = mj.CloudFileStatusLoader(client, s3_conf("src")).load(["p/", "q/other.csv"])
    assert result.success
    assert [(s.file_path, s.file_size, s.file_epoch) for s in statuses] == [
        ("p/a.csv", 1, 1_000_000.5), ("p/sub/b.csv", 2, 2_000_000.25), ("p/sub/deeper/c.csv", 3, 3_000_000.0),
        ("q/other.csv", 1, 1.0)]
    assert peer.received["GetObjectStorageMeta"] == 2


def test_object_storage_loader_stops_at_the_first_failure(mj, client, peer, s3, s3_conf):
    WorkerPeer.put_object(s3, "src", "a.csv", b"a", 5.0)
    WorkerPeer.put_object(s3, "src", "b.csv", b"b", 6.0)
    result, statuses = mj.CloudFileStatusLoader(client, s3_conf("src")).load(["a.csv", "b.csv", "c.csv"])
    assert result.success and len(statuses) == 2  # a prefix without objects lists nothing
    failing = s3_conf("no-such-bucket")
    result, statuses = mj.CloudFileStatusLoader(client, failing).load(["a.csv", "b.csv"])
    assert not result.success and "NoSuchBucket" in result.msg and statuses == []
    assert peer.received["GetObjectStorageMeta"] == 4

    calls = []

    def third_fails(call):
        calls.append(call.get("prefix"))
        if len(calls) == 3:
            return reply("GetObjectStorageMeta", "error", "denied")
        return reply("GetObjectStorageMeta", meta_list=peer.storage_meta(call.get("conn_conf"), call.get("prefix")))

    peer.on("GetObjectStorageMeta", third_fails)
    result, statuses = mj.CloudFileStatusLoader(client, s3_conf("src")).load(["a.csv", "b.csv", "x", "later"])
    assert (result.msg, [s.file_path for s in statuses], calls) == ("denied", ["a.csv", "b.csv"], ["a.csv", "b.csv", "x"])


def test_tree_conversion(mj, client):
    meta = mj.ObjectStorageMeta
    when = datetime.datetime(2024, 1, 2, 3, 4, 5, 500000, tzinfo=datetime.timezone.utc)
    folder = meta(key="f/", name="f", prefix="", is_folder=True, level=0)
    sub = meta(key="f/s/", name="s", prefix="f/", is_folder=True, level=1)
    empty = meta(key="f/e/", name="e", prefix="f/", is_folder=True, level=1)
    sub.children = [meta(key="f/s/b", name="b", prefix="f/s/", level=2, size=2, last_modified=when)]
    folder.children = [meta(key="f/a", name="a", prefix="f/", level=1, size=1, last_modified=when), sub, empty]
    statuses = mj.CloudFileStatusLoader(client, None)._convert_recursive([folder])
    assert [(s.file_path, s.file_size) for s in statuses] == [("f/a", 1), ("f/s/b", 2)]
    assert statuses[0].file_epoch == (when - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)).total_seconds()
    assert statuses[0].file_epoch % 1 == 0.5
    naive = meta(key="n", name="n", prefix="", level=0, size=0, last_modified=when.replace(tzinfo=None))
    assert mj.CloudFileStatusLoader._convert_to_file_status(naive).file_epoch == statuses[0].file_epoch
