import os

import numpy as np
import pytest


def test_one_file_round_trip(mp, wb, node, service, workers, tmp_path):
    original = os.urandom(200_000)
    local = tmp_path / "books" / "plan.qvn"
    local.parent.mkdir()
    local.write_bytes(original)

    up = mp.FileTransferManagerFactory.create_upload_to_node_file_transfer_manager(
        file_path=str(local), target_dir_path="/home/ubuntu/sheets", node=node)
    up.get_ready()
    up.transfer()
    assert bytes(service.disk["/home/ubuntu/sheets/plan.qvn"].data) == original

    down = mp.FileTransferManagerFactory.create_download_from_node_file_transfer_manager(
        file_path="/home/ubuntu/sheets/plan.qvn", target_dir_path=str(tmp_path / "back"), node=node)
    down.get_ready()
    down.transfer()
    assert (tmp_path / "back" / "plan.qvn").read_bytes() == original
    assert [s.file_path for s in down.handler.target_file_status_list] == [str(tmp_path / "back" / "plan.qvn")]
    assert down.file_transfer_def.source_path_list == ["/home/ubuntu/sheets/plan.qvn"]
    # Each manager gave its own worker process back.
    for manager in (up, down):
        workers.wait_killed(manager.handler.socketlink.worker_id)


@pytest.mark.parametrize("file_path, prefix", [
    ("/home/ubuntu/sheets/plan.qvn", "/home/ubuntu/sheets"),
    ("plan.qvn", ""),
    ("sheets/plan.qvn", "sheets"),
    ("/plan.qvn", "/"),
])
@pytest.mark.parametrize("way", ["download", "upload"])
def test_definitions_the_factories_build(mp, wb, way, file_path, prefix):
    node = object()
    make = getattr(mp.FileTransferManagerFactory, "create_%s_%s_node_file_transfer_manager" % (
        way, "from" if way == "download" else "to"))
    manager = make(file_path, "/target", node)
    d = manager.file_transfer_def
    assert (type(manager), manager.on_file_package_transferred, manager.status, manager.handler) == (
        mp.FileTransferManager, None, mp.FileTransferStatus.INITIAL, None)
    assert d.source_path_list == [file_path] and d.source_path_to_cut == prefix == os.path.dirname(file_path)
    assert (d.target_dir_path, d.skip_unmodified_files) == ("/target", False)
    if way == "download":
        assert (type(d.source_conn_conf), d.source_node, type(d.target_conn_conf), d.target_node) == (
            wb.NodeFileConnConf, node, wb.LocalFileConnConf, None)
        assert d.file_transfer_type is mp.FileTransferType.NODE_TO_LOCAL
    else:
        assert (type(d.source_conn_conf), d.source_node, type(d.target_conn_conf), d.target_node) == (
            wb.LocalFileConnConf, None, wb.NodeFileConnConf, node)
        assert d.file_transfer_type is mp.FileTransferType.LOCAL_TO_NODE


@pytest.mark.parametrize("way", ["download", "upload"])
def test_the_worker_comes_from_the_side_on_the_node(mp, node, make_node, monkeypatch, way, tmp_path):
    asked = []
    monkeypatch.setattr(mp.FileTransferManager, "_create_socketlink", lambda self, n: asked.append(n) or 1 / 0)
    factory = mp.FileTransferManagerFactory
    if way == "download":
        manager = factory.create_download_from_node_file_transfer_manager("/w/f", str(tmp_path), node)
    else:
        manager = factory.create_upload_to_node_file_transfer_manager(str(tmp_path / "f"), "/w", node)
    with pytest.raises(ZeroDivisionError):
        manager.get_ready()
    assert asked == [node]


@pytest.mark.parametrize("file_path, target_dir_path", [(b"/f", "/t"), ("/f", 3), (os.sep, b"/t")])
def test_paths_must_be_text(mp, file_path, target_dir_path):
    for make in (mp.FileTransferManagerFactory.create_download_from_node_file_transfer_manager,
                 mp.FileTransferManagerFactory.create_upload_to_node_file_transfer_manager):
        with pytest.raises(TypeError):
            make(file_path, target_dir_path, None)


@pytest.mark.parametrize("make", ["create_download_from_node_file_transfer_manager",
                                  "create_upload_to_node_file_transfer_manager"])
def test_no_file_is_refused_naming_it(mp, make):
    with pytest.raises(TypeError, match="^Argument 'file_path' has incorrect type .*NoneType"):
        getattr(mp.FileTransferManagerFactory, make)(None, "/t", None)


def test_text_subclass_paths_are_plain_texts(mp):
    manager = mp.FileTransferManagerFactory.create_upload_to_node_file_transfer_manager(
        np.str_("/books/plan.qvn"), np.str_("/home/ubuntu/sheets"), None)
    d = manager.file_transfer_def
    assert d.source_path_list == ["/books/plan.qvn"] and type(d.source_path_list[0]) is str
    assert type(d.target_dir_path) is str and d.source_path_to_cut == "/books"
