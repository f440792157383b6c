import hashlib

import pytest

from peers.aws import aws_env, s3, s3_conf  # noqa: F401  (moto's S3 in this process)
from peers.worker import local_client, local_file, peer  # noqa: F401  (peer: a fixture)

MIB = 1024 * 1024


@pytest.fixture
def mj(fresh_home):
    import quorvanecore.movejobs as module

    return module


@pytest.fixture
def client(mj, peer):
    return local_client(mj, peer.port)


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
    return local_file


@pytest.fixture
def sha():
    return _sha


@pytest.fixture
def run():
    return _run
