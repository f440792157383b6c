import pytest

from quorvanecore.basetypes import QVNConn
from quorvanecore.settingshapes import DefinedConnectionConfiguration
from quorvanecore.wirebase import ConnConfFactory, LocalFileConnConf, NodeFileConnConf, S3ConnConf


@pytest.fixture
def paris(nm):
    return nm.CloudRegions.find("AWS", "eu-west-3")


def conn(nm, region, key="Sales/Orders", conf=None, **kw):
    return nm.DefinedConnection("c-1", conf or S3ConnConf(s3_bucket="b"), key, region, **kw)


def test_record(nm, paris):
    c = conn(nm, paris)
    assert list(vars(c)) == ["uuid", "conn_conf", "key", "region", "node_instance_id", "can_write", "editable",
                             "ready"]
    assert (c.node_instance_id, c.can_write, c.editable, c.ready) == (None, True, False, True)
    assert c.is_worker_node is False
    assert c.friendly_desc == "AWS Europe (Paris) / Sales/Orders"


@pytest.mark.parametrize("key, name, tree_path", [
    ("a/b/c", "c", "a/b/"), ("c", "c", None), ("/c", "c", "/"), ("a/b/", "", "a/b/"), ("", "", None),
])
def test_name_and_tree_path(nm, paris, key, name, tree_path):
    c = conn(nm, paris, key)
    assert (c.name, c.tree_path) == (name, tree_path)


def test_key_none_fails_split(nm, paris):
    c = conn(nm, paris, None)
    with pytest.raises(AttributeError):
        c.name
    with pytest.raises(AttributeError):
        c.tree_path


def test_invariants(nm, paris):
    with pytest.raises(AssertionError) as err:
        conn(nm, None)
    assert str(err.value) == "You must provide region for DefinedConnection"
    with pytest.raises(AssertionError) as err:
        conn(nm, paris, conf=NodeFileConnConf())
    assert str(err.value) == "Worker Node Connections must have node_instance_id"
    assert conn(nm, paris, conf=NodeFileConnConf(), node_instance_id="i-1").is_worker_node is True
    assert conn(nm, paris, conf=LocalFileConnConf()).is_worker_node is False
    with pytest.raises(AttributeError):
        nm.DefinedConnection("u", None, "k", paris)
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        nm.DefinedConnection("u", LocalFileConnConf(), 5, paris)
    with pytest.raises(TypeError, match="Argument 'uuid' has incorrect type"):
        nm.DefinedConnection(QVNConn.S3, LocalFileConnConf(), "k", paris)


@pytest.mark.parametrize("ready, state, key", [
    (True, "STOPPED", "W Files"),
    (False, "STOPPED", "W - Stopped"),
    (False, "SHUTTING_DOWN", "W - Shutting Down"),
])
def test_from_node(nm, aws_region, ready, state, key):
    node = nm.AWSCloudNode(aws_region, "i-7", None, "u-7", "W", "d", state=nm.NodeState[state])
    node.ready = ready
    c = nm.DefinedConnection.from_node(node)
    assert c.key == key and c.uuid == "u-7" and c.region is aws_region and c.node_instance_id == "i-7"
    assert type(c.conn_conf) is NodeFileConnConf and c.is_worker_node
    assert (c.can_write, c.editable, c.ready) == (True, False, ready)


def test_from_node_without_instance_id(nm, aws_region):
    node = nm.AWSCloudNode(aws_region, None, None, "u", "W", "d")
    with pytest.raises(AssertionError, match="node_instance_id"):
        nm.DefinedConnection.from_node(node)


def test_sourcebook_round_trip(nm, paris):
    c = conn(nm, paris, can_write=False, editable=False, ready=False)
    record = c.to_sourcebook_conf()
    assert type(record) is DefinedConnectionConfiguration
    assert (record.uuid, record.key, record.cloud, record.region_name, record.can_write) == \
        ("c-1", "Sales/Orders", "AWS", "eu-west-3", False)
    assert record.conn_conf is c.conn_conf
    back = nm.DefinedConnection.from_sourcebook_conf(record)
    assert (back.uuid, back.key, back.can_write, back.editable, back.ready, back.node_instance_id) == \
        ("c-1", "Sales/Orders", False, True, True, None)
    assert back.region is nm.CloudRegions.find("AWS", "eu-west-3")
    assert back.conn_conf is c.conn_conf


def test_from_sourcebook_conf_reads_stored_settings(nm):
    record = DefinedConnectionConfiguration(uuid="c-2", conn_conf={"conn_type": "S3", "s3_bucket": "b"}, key="k",
                                            cloud="aws", region_name="US-EAST-1", can_write=True)
    c = nm.DefinedConnection.from_sourcebook_conf(record)
    assert type(c.conn_conf) is S3ConnConf and c.conn_conf.s3_bucket == "b"
    assert c.region.name == "us-east-1"
    record.cloud = "gcp"
    with pytest.raises(SystemError, match="Cold not find gcp US-EAST-1"):
        nm.DefinedConnection.from_sourcebook_conf(record)
    record.cloud, record.conn_conf = "aws", {"conn_type": "NOPE"}
    with pytest.raises(ValueError):
        nm.DefinedConnection.from_sourcebook_conf(record)
    assert ConnConfFactory.create_or_get(c.conn_conf) is c.conn_conf


def test_invariants_follow_optimize(run_py):
    run_py("""
        from quorvanecore.nimbusmodel import DefinedConnection
        from quorvanecore.wirebase import NodeFileConnConf
        c = DefinedConnection("u", NodeFileConnConf(), "k", None)
        assert c.region is None and c.node_instance_id is None
    """, "-O")
