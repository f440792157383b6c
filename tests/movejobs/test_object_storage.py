"""Object-storage transfers: bucket to bucket and bucket to this machine,
against moto, with the listings through the worker stand-in."""
import pytest

from peers.aws import s3_objects
from peers.worker import WorkerPeer

EPOCH = 1_700_000_000.5
OBJECTS = {
    "data/2023/a.csv": b"a" * 3000,
    "data/2023/sub/b.csv": b"b" * 10,
    "data/2024/c.csv": b"c",
}


@pytest.fixture
def bucket(s3):
    for i, (key, data) in enumerate(OBJECTS.items()):
        WorkerPeer.put_object(s3, "src", key, data, EPOCH + i)
    return s3


@pytest.mark.parametrize(
    "target_dir, key, cut, expected",
    [
        ("backup/", "data/2023/a.csv", "data/", "backup/2023/a.csv"),
        ("backup/", "data/2023/a.csv", None, "backup/data/2023/a.csv"),
        ("backup/", "/a.csv", None, "backup/a.csv"),
        ("backup", "data/a.csv", "data/", "backupa.csv"),
        ("backup/", "data/x/data/y.csv", "data/", "backup/x/data/y.csv"),
    ],
)
def test_key_rule(mj, target_dir, key, cut, expected):
    assert mj.CloudToCloudFileTransferHandler._generate_path_for_target(target_dir, key, cut) == expected


def test_listing_prefixes_follow_the_key_rule(mj, client, s3, s3_conf):
    handler = mj.CloudToCloudFileTransferHandler(client, s3_conf("src"), s3_conf("dst"), ["/data/in/a.csv"], "/out/",
                                                 None, "/data")
    assert handler.target_path_list == ["/out/in/a.csv"]
    assert list(vars(handler))[-5:] == ["socketlink", "source_conn_conf", "target_conn_conf", "s3_client",
                                        "current_source_key"]
    assert handler.current_source_key is None


def test_bucket_to_bucket_then_nothing(mj, client, peer, bucket, s3_conf, progress, run, log):
    def make(callback):
        return mj.CloudToCloudFileTransferHandler(client, s3_conf("src"), s3_conf("dst"), ["data/2023/"], "backup/",
                                                  callback, "data/")

    run(make(progress))
    copied = s3_objects(bucket, "dst")
    assert copied == {"backup/2023/a.csv": OBJECTS["data/2023/a.csv"],
                      "backup/2023/sub/b.csv": OBJECTS["data/2023/sub/b.csv"]}
    # Progress comes under the source key and adds up to each size.
    assert {p for p, _ in progress.calls} == {"data/2023/a.csv", "data/2023/sub/b.csv"}
    assert progress.total("data/2023/a.csv") == 3000
    assert "Saved file backup/2023/a.csv" in log.lines()
    # A second run finds both copies unchanged.
    progress.calls.clear()
    second = make(progress)
    run(second)
    assert progress.calls == [] and second.current_source_key is None
    assert "File not changed, will not be copied. data/2023/a.csv" in log.lines()


def test_bucket_to_this_machine(mj, client, peer, bucket, s3_conf, tmp_path, write, progress, run):
    dl = tmp_path / "dl"

    def make():
        return mj.CloudToLocalFileTransferHandler(client, s3_conf("src"), mj.LocalFileConnConf(), ["data/"], str(dl),
                                                  progress, "data/")

    handler = make()
    assert handler.target_path_list == [str(dl) + "/"]
    run(handler)
    for key, data in OBJECTS.items():
        assert (dl / key[len("data/"):]).read_bytes() == data
        assert progress.total(key) == len(data)
    assert handler.current_source_key == "data/2024/c.csv"
    # No unchanged test here: the same objects come again.
    progress.calls.clear()
    run(make())
    assert progress.total() == sum(len(d) for d in OBJECTS.values())


def test_a_file_without_folder_part_needs_no_folder(mj, client, peer, bucket, s3_conf, tmp_path, monkeypatch, run):
    monkeypatch.chdir(tmp_path)
    handler = mj.CloudToLocalFileTransferHandler(client, s3_conf("src"), mj.LocalFileConnConf(), ["data/2024/"], "",
                                                 None, "data/2024/")
    run(handler)
    assert (tmp_path / "c.csv").read_bytes() == b"c"


@pytest.mark.parametrize("markers", [["data/"], ["data/", "data/empty/", "data/2023/"]])
def test_folder_markers_make_folders(mj, client, peer, bucket, s3_conf, tmp_path, progress, run, markers):
    # What "create folder" leaves in a bucket: a zero-byte key ending in "/".
    for key in markers:
        bucket.put_object(Bucket="src", Key=key, Body=b"")
    dl = tmp_path / "dl"
    run(mj.CloudToLocalFileTransferHandler(client, s3_conf("src"), mj.LocalFileConnConf(), ["data/"], str(dl),
                                           progress, "data/"))
    for key, data in OBJECTS.items():
        assert (dl / key[len("data/"):]).read_bytes() == data
    for key in markers:
        assert (dl / key[len("data/"):]).is_dir()
    assert {p for p, _ in progress.calls} == set(OBJECTS)


@pytest.mark.parametrize("key, cut", [("data/../../x.csv", "data/"), ("//etc/x", None), ("a/../../b", None)])
def test_keys_leaving_the_folder_are_refused(mj, client, s3, s3_conf, tmp_path, key, cut):
    dl = tmp_path / "dl"
    handler = mj.CloudToLocalFileTransferHandler(client, s3_conf("src"), mj.LocalFileConnConf(), [], str(dl), None,
                                                 cut)
    handler.source_file_status_list = [mj.FileStatus("data/ok.csv", 1, 1.0), mj.FileStatus(key, 1, 1.0)]
    with pytest.raises(ValueError, match="Refusing to write " + key.replace(".", "\\.")):
        handler.transfer()
    assert not dl.exists() and handler.current_source_key is None


def test_missing_object_ends_the_transfer(mj, client, s3, s3_conf, tmp_path):
    import botocore.exceptions

    handler = mj.CloudToCloudFileTransferHandler(client, s3_conf("src"), s3_conf("dst"), [], "b/")
    handler.source_file_status_list = [mj.FileStatus("gone.csv", 1, 1.0), mj.FileStatus("later.csv", 1, 1.0)]
    handler.target_file_status_list = []
    with pytest.raises(botocore.exceptions.ClientError):
        handler.transfer()
    assert handler.current_source_key == "gone.csv"


@pytest.mark.parametrize(
    "target, copied",
    [((3, 0.00005), False), ((3, 0.0001), True), ((4, 0.0), True), (None, True), ("case", True)],
)
def test_unchanged_test(mj, client, s3, s3_conf, target, copied):
    s3.put_object(Bucket="src", Key="k/a.csv", Body=b"abc")
    handler = mj.CloudToCloudFileTransferHandler(client, s3_conf("src"), s3_conf("dst"), [], "t/", None, "k/")
    handler.source_file_status_list = [mj.FileStatus("k/a.csv", 3, 0.0)]
    handler.target_file_status_list = (
        [] if target is None else [mj.FileStatus("t/A.csv", 3, 0.0)] if target == "case"
        else [mj.FileStatus("t/a.csv", *target)])
    handler.transfer()
    assert ("Contents" in s3.list_objects_v2(Bucket="dst")) is copied


def test_progress_needs_a_current_key(mj, client, s3, s3_conf, progress):
    handler = mj.CloudToLocalFileTransferHandler(client, s3_conf("src"), mj.LocalFileConnConf(), [], "/x", progress)
    handler._on_cloud_transfer(10)
    handler.current_source_key = ""
    handler._on_cloud_transfer(10)
    handler.current_source_key = "k"
    handler._on_cloud_transfer(10)
    assert progress.calls == [("k", 10)]


class Recorder:
    def __init__(self):
        self.calls = []

    def client(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "client"


@pytest.mark.parametrize(
    "proxy_host, disable_ssl, verify",
    [("", False, True), ("proxy.example", True, False), ("proxy.example", False, True)],
)
def test_s3_client_settings(mj, client, s3_conf, monkeypatch, proxy_host, disable_ssl, verify):
    import boto3.session

    recorder = Recorder()
    monkeypatch.setattr(boto3.session, "Session", lambda: recorder)
    conf = mj.basesettings_glbl
    old = (conf.network__proxy_host, conf.network__proxy_port)
    conf.network__proxy_host = proxy_host
    conf.network__proxy_port = "3128"
    monkeypatch.setattr(type(conf), "network__proxy_disable_ssl", property(lambda self: disable_ssl))
    try:
        handler = mj.CloudToLocalFileTransferHandler(client, s3_conf("src"), mj.LocalFileConnConf(), [], "/x")
        proxies = dict(zip(("http", "https"), conf.get_proxy_conf_tuple()))
    finally:
        conf.network__proxy_host, conf.network__proxy_port = old[0] or "", old[1] or ""
    assert handler.s3_client == "client"
    (args, kwargs), = recorder.calls
    assert args == ("s3",)
    assert {k: kwargs[k] for k in ("region_name", "aws_access_key_id", "aws_secret_access_key", "verify")} == {
        "region_name": "us-east-1", "aws_access_key_id": "testing", "aws_secret_access_key": "testing",
        "verify": verify}
    if proxy_host:
        assert kwargs["config"].proxies == proxies and "proxy.example:3128" in proxies["http"]
    else:
        assert kwargs["config"] is None
