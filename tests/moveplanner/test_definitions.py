import numpy as np
import pytest


@pytest.fixture
def nm(mp):
    import quorvanecore.nimbusmodel as module

    return module


@pytest.fixture
def cloud_node(nm):
    def make(instance_id, dns="node.example"):
        return nm.LocalTestCloudNode(instance_id=instance_id, dns_address=dns)

    return make


@pytest.fixture
def confs(wb, s3_conf):
    return {"local": wb.LocalFileConnConf, "node": wb.NodeFileConnConf, "s3": lambda: s3_conf("b")}


def define(mp, confs, source, target, source_node=None, target_node=None, **kwargs):
    return mp.FileTransferDef(confs[source](), source_node, confs[target](), target_node, ["/a/f"], "/t", **kwargs)


def test_enumerations(mp):
    assert [(m.name, m.value) for m in mp.FileTransferType] == [
        ("NODE_TO_LOCAL", 1), ("LOCAL_TO_NODE", 2), ("LOCAL_TO_LOCAL", 3), ("LOCAL_TO_CLOUD", 4),
        ("CLOUD_TO_CLOUD", 5), ("CLOUD_TO_LOCAL", 6), ("NODE_TO_SAME_NODE", 7), ("NODE_TO_CLOUD", 8)]
    assert [(m.name, m.value) for m in mp.FileTransferStatus] == [
        ("INITIAL", 1), ("READY", 2), ("IN_PROGRESS", 3), ("FINISHED", 4)]
    import enum

    for cls in (mp.FileTransferType, mp.FileTransferStatus):
        assert cls.__mro__[1:] == (enum.Enum, object)
        assert cls.__module__ == "quorvanecore.moveplanner"


@pytest.mark.parametrize("source, target, kind", [
    ("local", "local", "LOCAL_TO_LOCAL"),
    ("local", "node", "LOCAL_TO_NODE"),
    ("node", "local", "NODE_TO_LOCAL"),
    ("local", "s3", "LOCAL_TO_CLOUD"),
    ("s3", "s3", "CLOUD_TO_CLOUD"),
    ("s3", "local", "CLOUD_TO_LOCAL"),
    ("node", "s3", "NODE_TO_CLOUD"),
])
def test_kind_from_the_two_configurations(mp, confs, cloud_node, source, target, kind):
    # Nodes do not matter outside the copy within one worker.
    for nodes in ((None, None), (cloud_node("i-1"), cloud_node("i-2"))):
        d = define(mp, confs, source, target, *nodes)
        assert d.file_transfer_type is mp.FileTransferType[kind]


@pytest.mark.parametrize("source_id, target_id, same", [
    ("i-1", "i-1", True), (None, None, True), ("i-1", None, False), (None, "i-1", False), ("i-1", "i-2", False),
])
def test_copy_within_one_worker_needs_equal_nodes(mp, confs, cloud_node, wb, source_id, target_id, same):
    # Distinct node objects with the same instance id are the same worker.
    source = cloud_node(source_id, "a") if source_id else None
    target = cloud_node(target_id, "b") if target_id else None
    if same:
        assert define(mp, confs, "node", "node", source, target).file_transfer_type is mp.FileTransferType.NODE_TO_SAME_NODE
    else:
        with pytest.raises(SystemError) as info:
            define(mp, confs, "node", "node", source, target)
        conn_type = str(wb.NodeFileConnConf().conn_type)
        assert info.value.args == ("Transfer from %s to %s is not supported" % (conn_type, conn_type),)


@pytest.mark.parametrize("source, target", [("s3", "node"), ("base", "local"), ("local", "base"), ("other", "s3")])
def test_pairs_without_a_kind(mp, confs, wb, source, target):
    class Other(wb.ConnConf):
        conn_type = "ELSEWHERE"

    confs = dict(confs, base=wb.ConnConf, other=Other)
    with pytest.raises(SystemError) as info:
        define(mp, confs, source, target)
    texts = [str(confs[side]().conn_type) for side in (source, target)]
    assert str(info.value) == "Transfer from %s to %s is not supported" % tuple(texts)


def test_rows_are_tested_in_order(mp, confs, wb):
    class Both(wb.LocalFileConnConf, wb.NodeFileConnConf):
        pass

    confs = dict(confs, both=Both)
    assert define(mp, confs, "both", "both").file_transfer_type is mp.FileTransferType.LOCAL_TO_LOCAL
    assert define(mp, confs, "node", "both").file_transfer_type is mp.FileTransferType.NODE_TO_LOCAL
    assert define(mp, confs, "both", "s3").file_transfer_type is mp.FileTransferType.LOCAL_TO_CLOUD


def test_fields_and_defaults(mp, wb, cloud_node):
    source, target, node = wb.NodeFileConnConf(), wb.LocalFileConnConf(), cloud_node("i-1")
    paths = ["/a/f"]
    d = mp.FileTransferDef(source, node, target, None, paths, "/t")
    assert list(vars(d).items()) == [
        ("source_conn_conf", source), ("source_node", node), ("target_conn_conf", target), ("target_node", None),
        ("source_path_list", paths), ("target_dir_path", "/t"), ("source_path_to_cut", None),
        ("skip_unmodified_files", True), ("file_transfer_type", mp.FileTransferType.NODE_TO_LOCAL)]
    assert d.source_path_list is paths  # kept, not copied
    k = mp.FileTransferDef(target_dir_path=None, source_path_list=[], target_node=None, target_conn_conf=target,
                           source_node=None, source_conn_conf=wb.LocalFileConnConf(), source_path_to_cut="/a",
                           skip_unmodified_files=False)
    assert (k.target_dir_path, k.source_path_to_cut, k.skip_unmodified_files) == (None, "/a", False)


@pytest.mark.parametrize("value", [b"/t", 3, ["/t"]])
def test_target_folder_must_be_text(mp, wb, value):
    with pytest.raises(TypeError, match="target_dir_path"):
        mp.FileTransferDef(wb.LocalFileConnConf(), None, wb.LocalFileConnConf(), None, [], value)


def test_a_text_subclass_folder_is_kept_as_plain_text(mp, wb):
    d = mp.FileTransferDef(wb.LocalFileConnConf(), None, wb.LocalFileConnConf(), None, [], np.str_("/t"))
    assert type(d.target_dir_path) is str and d.target_text == "Local : /t"


@pytest.mark.parametrize("source, target, source_loc, target_loc", [
    ("node", "local", "src.dns", "Local"),
    ("local", "node", "Local", "dst.dns"),
    ("local", "local", "Local", "Local"),
    ("local", "s3", "Local", "Cloud"),
    ("s3", "s3", "Cloud", "Cloud"),
    ("s3", "local", "Cloud", "Local"),
    ("node", "node", "src.dns", "dst.dns"),
    ("node", "s3", "src.dns", "Cloud"),
])
def test_labels(mp, confs, cloud_node, source, target, source_loc, target_loc):
    nodes = (cloud_node("i-1", "src.dns"), cloud_node("i-1", "dst.dns"))
    d = define(mp, confs, source, target, *nodes, source_path_to_cut="/a")
    assert (d.source_text, d.target_text) == (source_loc + " : /a", target_loc + " : /t")
    plain = mp.FileTransferDef(confs[source](), nodes[0], confs[target](), nodes[1], [], None)
    assert (plain.source_text, plain.target_text) == (source_loc + " : None", target_loc + " : None")


def test_label_of_a_missing_node_raises(mp, confs):
    d = define(mp, confs, "node", "local")
    with pytest.raises(AttributeError):
        d.source_text
    assert d.target_text == "Local : /t"
