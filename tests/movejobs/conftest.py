import hashlib
import os

import pytest

from peers.worker import WorkerNode as Node
from peers.worker import WorkerPeer

MIB = 1024 * 1024
REGION = "us-east-1"


@pytest.fixture
def mj(fresh_home):
    import quorvanecore.movejobs as module

    return module


@pytest.fixture
def peer():
    with WorkerPeer.on_free_port(50000) as p:
        yield p


@pytest.fixture
def client(mj, peer):
    return mj.WebSocketClient(Node(50000), worker_id=peer.port - 50000, client_timeout_sec=5)


@pytest.fixture
def chunk_mb(mj):
    """Upload chunks of 1 MiB; the setting is put back afterwards."""
    conf = mj.basesettings_glbl
    before = conf.config.get("cloud", "upload_chunk_mb", fallback=None)
    conf.config["cloud"]["upload_chunk_mb"] = "1"
    yield MIB
    if before is None:
        conf.config.remove_option("cloud", "upload_chunk_mb")
    else:
        conf.config["cloud"]["upload_chunk_mb"] = before


@pytest.fixture
def s3(monkeypatch):
    """moto's S3 in this process (the worker stand-in's thread included),
    with the buckets "src" and "dst"."""
    from moto import mock_aws
    import boto3

    for key in ("AWS_ENDPOINT_URL_S3", "AWS_PROFILE", "HTTPS_PROXY", "HTTP_PROXY"):
        monkeypatch.delenv(key, raising=False)
    with mock_aws():
        client = boto3.client("s3", region_name=REGION, aws_access_key_id="testing",
                              aws_secret_access_key="testing")
        for bucket in ("src", "dst"):
            client.create_bucket(Bucket=bucket)
        yield client


@pytest.fixture
def s3_conf(mj):
    def make(bucket):
        return mj.S3ConnConf(aws_region=REGION, aws_access_key_id="testing", aws_secret_access_key="testing",
                             s3_bucket=bucket)

    return make


class Progress:
    """The caller's progress callback: every (path, length) it heard."""

    def __init__(self):
        self.calls = []

    def __call__(self, file_path, transferred_length):
        self.calls.append((file_path, transferred_length))

    def total(self, path=None):
        return sum(n for p, n in self.calls if path is None or p == path)


@pytest.fixture
def progress():
    return Progress()


def _write(path, data, epoch=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if epoch is not None:
        os.utime(path, (epoch, epoch))
    return path


def _sha(data):
    return hashlib.sha256(bytes(data)).hexdigest()


def _run(handler):
    """What the transfer manager does: both loads, then the transfer."""
    source = handler.load_source_file_status()
    assert source.success, source.msg
    target = handler.load_target_file_status()
    assert target.success, target.msg
    return handler.transfer()


@pytest.fixture
def write():
    """write(path, data, epoch=None): a local file with its parents (and times)."""
    return _write


@pytest.fixture
def sha():
    return _sha


@pytest.fixture
def run():
    return _run
