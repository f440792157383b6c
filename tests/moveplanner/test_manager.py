"""The transfer manager against the real API manager, the loopback worker
service and moto's S3: one run per kind, the status table, and the worker
processes it obtains and gives back."""
import os

import pytest

from moveplanner.conftest import put_objects
from peers.aws import s3_objects as objects
from peers.worker import HANDLERS, Out, reply, result_footer

EPOCH = 1_700_000_000.5


class Progress:
    def __init__(self):
        self.calls = []

    def __call__(self, file_path, transferred_length):
        self.calls.append((file_path, transferred_length))


@pytest.fixture
def local_files(tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    files = {"a.txt": b"a" * 3000, "sub/b.bin": os.urandom(5000)}
    for name, data in files.items():
        (src / name).write_bytes(data)
    return src, files


def read_tree(folder):
    out = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            out[os.path.relpath(path, folder)] = open(path, "rb").read()
    return out


def worker_tree(service, prefix):
    return {p[len(prefix):]: bytes(f.data) for p, f in service.disk.items() if p.startswith(prefix)}


def put_worker_files(service, files):
    for i, (path, data) in enumerate(files.items()):
        service.processes[0].put_file(path, data, EPOCH + i)


NODE_FILES = {"/data/in/a.csv": b"a" * 100, "/data/in/sub/b.csv": b"b" * 7}
OBJECTS = {"data/a.csv": b"a" * 3000, "data/sub/b.csv": b"b" * 10}


# Each kind end to end: (kind, handler class, build(definition args) and check).
def local_to_node(mp, wb, s3_conf, node, service, local_files, tmp_path, s3):
    src, files = local_files
    d = mp.FileTransferDef(wb.LocalFileConnConf(), None, wb.NodeFileConnConf(), node,
                           [str(src / "a.txt"), str(src / "sub")], "/data/up", str(src))
    return d, lambda: worker_tree(service, "/data/up/") == files


def node_to_local(mp, wb, s3_conf, node, service, local_files, tmp_path, s3):
    put_worker_files(service, NODE_FILES)
    d = mp.FileTransferDef(wb.NodeFileConnConf(), node, wb.LocalFileConnConf(), None, ["/data/in"],
                           str(tmp_path / "dl"), "/data/in/")
    return d, lambda: read_tree(tmp_path / "dl") == {"a.csv": b"a" * 100, os.path.join("sub", "b.csv"): b"b" * 7}


def local_to_local(mp, wb, s3_conf, node, service, local_files, tmp_path, s3):
    src, files = local_files
    d = mp.FileTransferDef(wb.LocalFileConnConf(), None, wb.LocalFileConnConf(), None, [str(src)],
                           str(tmp_path / "copy"), str(src))
    return d, lambda: read_tree(tmp_path / "copy") == {os.path.normpath(k): v for k, v in files.items()}


def local_to_cloud(mp, wb, s3_conf, node, service, local_files, tmp_path, s3):
    src, files = local_files
    d = mp.FileTransferDef(wb.LocalFileConnConf(), None, s3_conf("dst"), node, [str(src)], "up/", str(src) + "/")
    return d, lambda: objects(s3, "dst") == {"up/" + k: v for k, v in files.items()}


def cloud_to_cloud(mp, wb, s3_conf, node, service, local_files, tmp_path, s3):
    put_objects(s3, "src", OBJECTS)
    d = mp.FileTransferDef(s3_conf("src"), node, s3_conf("dst"), None, ["data/"], "backup/", "data/")
    return d, lambda: objects(s3, "dst") == {"backup/a.csv": OBJECTS["data/a.csv"],
                                             "backup/sub/b.csv": OBJECTS["data/sub/b.csv"]}


def cloud_to_local(mp, wb, s3_conf, node, service, local_files, tmp_path, s3):
    put_objects(s3, "src", OBJECTS)
    d = mp.FileTransferDef(s3_conf("src"), node, wb.LocalFileConnConf(), None, ["data/"], str(tmp_path / "dl"),
                           "data/")
    return d, lambda: read_tree(tmp_path / "dl") == {"a.csv": OBJECTS["data/a.csv"],
                                                     os.path.join("sub", "b.csv"): OBJECTS["data/sub/b.csv"]}


def node_to_same_node(mp, wb, s3_conf, node, service, local_files, tmp_path, s3):
    put_worker_files(service, NODE_FILES)
    d = mp.FileTransferDef(wb.NodeFileConnConf(), node, wb.NodeFileConnConf(), node, ["/data/in"], "/data/out",
                           "/data/in/")
    return d, lambda: worker_tree(service, "/data/out/") == {"a.csv": b"a" * 100, "sub/b.csv": b"b" * 7}


def node_to_cloud(mp, wb, s3_conf, node, service, local_files, tmp_path, s3):
    put_worker_files(service, NODE_FILES)
    d = mp.FileTransferDef(wb.NodeFileConnConf(), node, s3_conf("dst"), None, ["/data/in"], "up/", "/data/in")
    return d, lambda: objects(s3, "dst") == {"up/a.csv": b"a" * 100, "up/sub/b.csv": b"b" * 7}


KINDS = [
    ("LOCAL_TO_NODE", "LocalToNodeFileTransferHandler", local_to_node),
    ("NODE_TO_LOCAL", "NodeToLocalFileTransferHandler", node_to_local),
    ("LOCAL_TO_LOCAL", "LocalToLocalFileTransferHandler", local_to_local),
    ("LOCAL_TO_CLOUD", "LocalToCloudFileTransferHandler", local_to_cloud),
    ("CLOUD_TO_CLOUD", "CloudToCloudFileTransferHandler", cloud_to_cloud),
    ("CLOUD_TO_LOCAL", "CloudToLocalFileTransferHandler", cloud_to_local),
    ("NODE_TO_SAME_NODE", "NodeToSameNodeFileTransferHandler", node_to_same_node),
    ("NODE_TO_CLOUD", "NodeToCloudFileTransferHandler", node_to_cloud),
]


@pytest.fixture
def create_calls(mp, own_attr):
    """Every create_worker call of the process-wide API manager (then the real one runs)."""
    calls = []
    real = mp.callhub_glbl.create_worker

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    own_attr(mp.callhub_glbl, "create_worker", spy)
    return calls


@pytest.mark.parametrize("kind, handler_name, setup", KINDS, ids=[k[0] for k in KINDS])
def test_each_kind_end_to_end(mp, wb, s3_conf, node, service, workers, local_files, tmp_path, s3, create_calls,
                              kind, handler_name, setup):
    definition, done = setup(mp, wb, s3_conf, node, service, local_files, tmp_path, s3)
    assert definition.file_transfer_type is mp.FileTransferType[kind]
    progress = Progress()
    manager = mp.FileTransferManager(definition, progress)
    assert manager.callhub is mp.callhub_glbl

    result = manager.get_ready()
    assert result.success, result.msg
    assert manager.status is mp.FileTransferStatus.READY
    handler = manager.handler
    assert type(handler) is getattr(mp, handler_name)
    assert (handler.on_file_package_transferred, handler.source_path_to_cut, handler.skip_unmodified_files) == (
        progress, definition.source_path_to_cut, True)
    manager.transfer()
    assert manager.status is mp.FileTransferStatus.FINISHED
    assert manager.handler is handler
    assert done()
    assert progress.calls

    if kind == "LOCAL_TO_LOCAL":
        assert create_calls == [] and workers.created == [] and workers.killed() == []
        return
    # One worker process for the manager, handed back once; the pool's own refill stays.
    assert create_calls == [((node,), {})]
    mine = handler.socketlink.worker_id
    assert mine == workers.created[0]
    workers.wait_killed(mine)
    assert workers.killed() == [mine]
    assert set(service.alive()) == {0} | set(workers.created[1:])
    # What the handler loaded is still there to read.
    assert isinstance(handler.target_file_status_list, list)


def make_upload(mp, wb, node, local_files):
    src, _ = local_files
    return mp.FileTransferDef(wb.LocalFileConnConf(), None, wb.NodeFileConnConf(), node, [str(src / "a.txt")],
                              "/data/up", str(src))


def test_transfer_prepares_a_new_manager_once(mp, wb, node, service, workers, local_files, create_calls):
    manager = mp.FileTransferManager(make_upload(mp, wb, node, local_files))
    assert list(vars(manager)) == ["callhub", "file_transfer_def", "on_file_package_transferred", "status", "handler"]
    assert (manager.status, manager.handler) == (mp.FileTransferStatus.INITIAL, None)
    manager.transfer()
    assert manager.status is mp.FileTransferStatus.FINISHED
    assert len(create_calls) == 1
    with pytest.raises(SystemError) as info:
        manager.transfer()
    assert info.value.args == ("Couldn't start transfer",)
    assert len(create_calls) == 1
    workers.wait_killed(workers.created[0])
    assert workers.killed() == [workers.created[0]]


def test_get_ready_then_transfer_obtains_one_worker(mp, wb, node, service, workers, local_files, create_calls):
    manager = mp.FileTransferManager(make_upload(mp, wb, node, local_files))
    manager.get_ready()
    handler = manager.handler
    manager.transfer()
    assert manager.handler is handler and len(create_calls) == 1


@pytest.fixture
def failing(monkeypatch):
    """failing(meta_name, msg): every worker process answers that request with an error."""

    def install(meta_name, msg, status="error"):
        monkeypatch.setitem(HANDLERS, meta_name, lambda call: reply(meta_name, status, msg))

    return install


def test_failed_load_keeps_the_handler_and_gives_the_worker_back(mp, wb, node, service, workers, tmp_path, failing):
    failing("GetFileStatus", "disk gone")
    d = mp.FileTransferDef(wb.NodeFileConnConf(), node, wb.LocalFileConnConf(), None, ["/data/x"], str(tmp_path))
    manager = mp.FileTransferManager(d)
    result = manager.get_ready()
    assert (result.status, result.msg) == ("error", "disk gone")
    assert manager.status is mp.FileTransferStatus.INITIAL
    first = manager.handler
    assert first is not None and first.socketlink.worker_id == workers.created[0]
    workers.wait_killed(workers.created[0])

    # transfer prepares again, with a second handler and worker, and refuses to start.
    with pytest.raises(SystemError, match="^Couldn't start transfer$"):
        manager.transfer()
    second = manager.handler
    assert second is not first and second.socketlink.worker_id != first.socketlink.worker_id
    workers.wait_killed(second.socketlink.worker_id)
    assert sorted(workers.killed()) == sorted([first.socketlink.worker_id, second.socketlink.worker_id])
    assert manager.status is mp.FileTransferStatus.INITIAL


def test_failed_target_load_gives_the_worker_back(mp, wb, node, service, workers, local_files, failing):
    failing("GetFileStatus", "target unreadable")
    manager = mp.FileTransferManager(make_upload(mp, wb, node, local_files))
    result = manager.get_ready()  # the local source loads, the worker's target does not
    assert (result.status, result.msg) == ("error", "target unreadable")
    assert manager.status is mp.FileTransferStatus.INITIAL
    workers.wait_killed(manager.handler.socketlink.worker_id)


def test_a_new_get_ready_gives_back_the_worker_it_replaces(mp, wb, node, service, workers, local_files):
    manager = mp.FileTransferManager(make_upload(mp, wb, node, local_files))
    manager.get_ready()
    first = manager.handler.socketlink.worker_id
    assert workers.killed() == []
    manager.get_ready()
    second = manager.handler.socketlink.worker_id
    assert second != first
    workers.wait_killed(first)
    assert workers.killed() == [first]
    manager.transfer()
    workers.wait_killed(second)
    assert sorted(workers.killed()) == sorted([first, second])


def test_failed_transfer_stays_in_progress_gives_the_worker_back_and_can_run_again(
        mp, wb, node, service, workers, local_files):
    src, files = local_files
    manager = mp.FileTransferManager(make_upload(mp, wb, node, local_files))
    manager.get_ready()
    worker = manager.handler.socketlink.worker_id
    os.remove(src / "a.txt")
    with pytest.raises(FileNotFoundError):
        manager.transfer()
    assert manager.status is mp.FileTransferStatus.IN_PROGRESS
    workers.wait_killed(worker)
    with pytest.raises(SystemError, match="^Couldn't start transfer$"):
        manager.transfer()
    # get_ready never looks at the status: a stuck manager runs again.
    (src / "a.txt").write_bytes(b"again")
    assert manager.get_ready().success
    assert manager.status is mp.FileTransferStatus.READY
    manager.transfer()
    assert manager.status is mp.FileTransferStatus.FINISHED
    assert service.disk["/data/up/a.txt"].data == b"again"


def test_no_worker_raises_its_message_and_stores_nothing(mp, wb, node, service, workers, local_files):
    service.fail["CreateWorker"] = "No capacity left"
    manager = mp.FileTransferManager(make_upload(mp, wb, node, local_files))
    for call in (manager.get_ready, manager.transfer):
        with pytest.raises(SystemError) as info:
            call()
        assert info.value.args == ("No capacity left",)
        assert (manager.status, manager.handler) == (mp.FileTransferStatus.INITIAL, None)
    assert workers.killed() == []


def test_a_worker_refused_with_a_warning_is_no_connection(mp, wb, node, service, workers, local_files, failing):
    # The API manager hands back no connection for any result that is not a
    # success; a warning is not an error, so it must be refused by its absence.
    failing("CreateWorker", "Busy, try later", status="warning")
    manager = mp.FileTransferManager(make_upload(mp, wb, node, local_files))
    with pytest.raises(SystemError) as info:
        manager.get_ready()
    assert info.value.args == ("Busy, try later",)
    assert manager.handler is None


def test_a_connection_handed_out_with_a_warning_is_used(mp, wb, node, service, workers, local_files, own_attr):
    real = mp.callhub_glbl.create_worker

    def warned(node):
        connection, worker_id, _ = real(node)
        return connection, worker_id, mp.OPResult(warning=True, msg="slow disk")

    own_attr(mp.callhub_glbl, "create_worker", warned)
    manager = mp.FileTransferManager(make_upload(mp, wb, node, local_files))
    manager.transfer()
    assert manager.status is mp.FileTransferStatus.FINISHED
    workers.wait_killed(workers.created[0])


@pytest.mark.parametrize("value", [(1, 2), (1, 2, 3, 4), None, ()])
def test_create_worker_result_unpacked_as_the_interpreter_does(mp, wb, node, local_files, own_attr, value):
    own_attr(mp.callhub_glbl, "create_worker", lambda node: value)
    try:
        a, b, c = value
    except Exception as exc:
        expected = exc
    manager = mp.FileTransferManager(make_upload(mp, wb, node, local_files))
    with pytest.raises(type(expected)) as info:
        manager.get_ready()
    assert str(info.value) == str(expected)


def test_errors_of_create_worker_pass_unchanged(mp, wb, node, local_files, own_attr):
    err = ConnectionError("boom")

    def fail(node):
        raise err

    own_attr(mp.callhub_glbl, "create_worker", fail)
    with pytest.raises(ConnectionError) as info:
        mp.FileTransferManager(make_upload(mp, wb, node, local_files)).get_ready()
    assert info.value is err


@pytest.mark.parametrize("kind, replace, connected", [
    ("CLOUD_TO_CLOUD", "target_conn_conf", True),
    ("CLOUD_TO_LOCAL", "target_conn_conf", True),
    ("CLOUD_TO_CLOUD", "source_conn_conf", True),
    ("NODE_TO_SAME_NODE", "target_node", False),
    ("NODE_TO_SAME_NODE", "source_conn_conf", False),
    ("NODE_TO_CLOUD", "target_conn_conf", False),
])
def test_definition_that_no_longer_fits_its_kind(mp, wb, s3_conf, node, make_node, service, workers, create_calls,
                                                 tmp_path, kind, replace, connected):
    sides = {"CLOUD_TO_CLOUD": (s3_conf("src"), s3_conf("dst")), "CLOUD_TO_LOCAL": (s3_conf("src"), wb.LocalFileConnConf()),
             "NODE_TO_SAME_NODE": (wb.NodeFileConnConf(), wb.NodeFileConnConf()),
             "NODE_TO_CLOUD": (wb.NodeFileConnConf(), s3_conf("dst"))}[kind]
    d = mp.FileTransferDef(sides[0], node, sides[1], node, ["x"], str(tmp_path))
    assert d.file_transfer_type is mp.FileTransferType[kind]
    setattr(d, replace, make_node() if replace.endswith("node") else wb.ConnConf())
    manager = mp.FileTransferManager(d)
    with pytest.raises(AssertionError) as info:
        manager.get_ready()
    assert info.value.args == ()
    assert (manager.status, manager.handler) == (mp.FileTransferStatus.INITIAL, None)
    assert len(create_calls) == (1 if connected else 0)


@pytest.mark.parametrize("kind, text", [(42, "42"), (None, "None"), ("READY", "FileTransferStatus.READY")])
def test_kind_outside_the_eight(mp, wb, tmp_path, kind, text):
    d = mp.FileTransferDef(wb.LocalFileConnConf(), None, wb.LocalFileConnConf(), None, [], str(tmp_path))
    d.file_transfer_type = getattr(mp.FileTransferStatus, kind) if kind == "READY" else kind
    with pytest.raises(NotImplementedError) as info:
        mp.FileTransferManager(d).get_ready()
    assert info.value.args == ("File transfer type: %s not supported." % text,)
