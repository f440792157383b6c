"""Worksheet files on a Cloud Worker: saved through a local copy in the sync
upload folder and uploaded, loaded through a download into the sync download
folder, by the file transfer managers against the worker service stand-in."""
import pandas as pd
import pytest

from peers import worker as worker_peer
from peers.worker import Out, WorkerService, result_footer

DATA = pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"]})


@pytest.fixture
def service(fresh_home, monkeypatch):
    from quorvanecore.socketframes import SysCmd

    with WorkerService() as svc:
        monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", svc.base)
        yield svc


@pytest.fixture
def sync(sk, tmp_path, monkeypatch):
    up, down = tmp_path / "sync" / "upload", tmp_path / "sync" / "download"
    monkeypatch.setattr(sk.CoreDef, "SYNC_UPLOAD_FOLDER_IN_LOCAL", str(up))
    monkeypatch.setattr(sk.CoreDef, "SYNC_DOWNLOAD_FOLDER_IN_LOCAL", str(down))
    return up, down


@pytest.fixture
def node(service, monkeypatch):
    """The node, with a spare-process pool of this test's own: the transfers
    go through the process-wide API manager."""
    import uuid

    import quorvanecore.callhub as ch
    import quorvanecore.nimbushost as nh
    import quorvanecore.nimbusmodel as nm

    monkeypatch.setattr(ch.callhub_glbl, "cloud_manager", nh.CloudManager())
    n = nm.LocalTestCloudNode(instance_id="i-local", dns_address="127.0.0.1", state=nm.NodeState["RUNNING"])
    n.uuid = str(uuid.uuid4())
    n.name = "w1"
    return n


@pytest.fixture
def saved(sk, node, service, sync):
    """A worksheet saved to /home/ubuntu/work/a.qvn on the worker."""
    from quorvanecore.wirebase import InMemoryConnConf, NodeFileConnConf

    m = sk.WorksheetManager(node=node)
    assert m.load(InMemoryConnConf(df=DATA)).success
    m.add_comment("saved on the worker")
    r = m.save_sheetbook(NodeFileConnConf(file_path="/home/ubuntu/work/a.qvn"))
    assert (r.success, r.msg) == (True, "Worksheet successfully saved to location : /home/ubuntu/work/a.qvn"), r.msgs
    return m


def test_save_uploads_the_local_copy(saved, service, sync):
    local = sync[0] / "w1" / "work" / "a.qvn"
    assert local.is_file()
    assert bytes(service.disk["/home/ubuntu/work/a.qvn"].data) == local.read_bytes()


def test_load_downloads_into_the_sync_folder(sk, saved, node, service, sync):
    from quorvanecore.wirebase import NodeFileConnConf

    m = sk.WorksheetManager(node=node)
    r = m.load(NodeFileConnConf(file_path="/home/ubuntu/work/a.qvn", is_qvn_file=True))
    assert r.success and r.msg.startswith("Worksheet load completed in "), r.msgs
    local = sync[1] / "w1" / "work" / "a.qvn"
    assert local.read_bytes() == bytes(service.disk["/home/ubuntu/work/a.qvn"].data)
    pd.testing.assert_frame_equal(m.sheetbook.df, DATA)
    assert m.sheetbook.sheetbook_uuid == saved.sheetbook.sheetbook_uuid
    assert "saved on the worker" in [e.activity_text for e in m.sheetbook.activity_log_list]
    assert m.socketlink is not None  # the worksheet's own worker process, for what follows


def test_load_of_a_missing_worker_file(sk, node, service, sync):
    from quorvanecore.wirebase import NodeFileConnConf

    m = sk.WorksheetManager(node=node)
    previous = m.sheetbook
    r = m.load_sheetbook(NodeFileConnConf(file_path="/home/ubuntu/none.qvn"))
    assert r.error and r.msg.splitlines()[0] == "Could not load Worksheet"
    assert m.sheetbook is previous


@pytest.mark.parametrize(
    "parts",
    [
        [Out(None, result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True))],  # a success end without a file
        [Out(None)],  # a body-less end
    ],
    ids=["stop marker", "body-less end"],
)
def test_reload_without_the_file_keeps_the_worksheet(sk, saved, node, service, sync, monkeypatch, parts):
    from quorvanecore.wirebase import NodeFileConnConf

    conn = NodeFileConnConf(file_path="/home/ubuntu/work/a.qvn", is_qvn_file=True)
    m = sk.WorksheetManager(node=node)
    assert m.load(conn).success
    first = m.sheetbook
    # Changed on the worker since; this time no part of the file comes.
    entry = service.disk["/home/ubuntu/work/a.qvn"]
    entry.data += b"changed"
    entry.epoch = 1_800_000_000.0
    monkeypatch.setitem(worker_peer.HANDLERS, "DownloadFiles", lambda call: parts)
    r = m.load(conn)
    assert r.error and r.msg.splitlines()[0] == "Could not load Worksheet"
    # The download itself refuses a listed file that never came.
    assert "Cloud not download files. The worker listed /home/ubuntu/work/a.qvn but never sent it" in r.msg
    assert m.sheetbook is first


def test_reload_of_an_unchanged_file_reads_the_local_copy(sk, saved, node, service, sync, monkeypatch):
    from quorvanecore.wirebase import NodeFileConnConf

    conn = NodeFileConnConf(file_path="/home/ubuntu/work/a.qvn", is_qvn_file=True)
    m = sk.WorksheetManager(node=node)
    assert m.load(conn).success
    # No part of the file comes, but the local copy is what the worker lists.
    monkeypatch.setitem(worker_peer.HANDLERS, "DownloadFiles", lambda call: [Out(None)])
    r = m.load(conn)
    assert r.success and r.msg.startswith("Worksheet load completed in "), r.msgs
    pd.testing.assert_frame_equal(m.sheetbook.df, DATA)
