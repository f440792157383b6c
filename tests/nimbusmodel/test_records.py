import pytest


def test_active_node_round_trip(nm):
    node = nm.LocalTestCloudNode(state=nm.NodeState.RUNNING)
    node.system_stat = {"a": 1}
    active = nm.ActiveNodeConfig(node, nm.LocalCloudAuth())
    assert list(vars(active)) == ["node", "auth"]
    d = active.to_dict()
    assert list(d) == ["node", "auth"]
    assert d == {"node": node.to_dict(), "auth": {"cloud": "local"}}
    back = nm.ActiveNodeConfig.from_dict(d)
    assert type(back.node) is nm.LocalTestCloudNode and type(back.auth) is nm.LocalCloudAuth
    assert (back.node.instance_id, back.node.uuid, back.node.name, back.node.dns_address) == ("localhost",) * 4
    assert back.node.state is nm.NodeState.RUNNING and back.node.port == 50000 and back.node.system_stat is None
    assert back.to_dict() != d and back.to_dict()["auth"] == d["auth"]


def test_active_node_with_aws(nm, aws_region):
    node = nm.AWSCloudNode(aws_region, "i-1", None, "u", "n", "d", key_pair_name="kp")
    auth = nm.AWSCloudAuth("AKID", "SECRET")
    back = nm.ActiveNodeConfig.from_dict(nm.ActiveNodeConfig(node=node, auth=auth).to_dict())
    assert type(back.node) is nm.AWSCloudNode and back.node == node
    assert type(back.auth) is nm.AWSCloudAuth and back.auth.to_dict() == auth.to_dict()


def test_active_node_read_order(nm):
    bad_node = nm.LocalTestCloudNode().to_dict()
    bad_node["region"] = {"cloud": "gcp", "name": "x", "long_name": None, "short_name": None}
    with pytest.raises(SystemError, match="Unknown cloud gcp"):
        nm.ActiveNodeConfig.from_dict({"node": bad_node})
    with pytest.raises(KeyError, match="auth"):
        nm.ActiveNodeConfig.from_dict({"node": nm.LocalTestCloudNode().to_dict()})
    with pytest.raises(KeyError, match="node"):
        nm.ActiveNodeConfig.from_dict({"auth": {"cloud": "local"}})

    class D(dict):
        pass

    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        nm.ActiveNodeConfig.from_dict(D())
    with pytest.raises(TypeError):
        nm.ActiveNodeConfig(nm.LocalTestCloudNode())


def test_rule_equality(nm):
    R = nm.SecurityGroupRule
    base = R(443, 443, "tcp")
    assert list(vars(base)) == ["from_port", "to_port", "ip_protocol", "description"]
    assert base == R(443, 443, "tcp", "Secure Http 443") and R(1, 2, "tcp", "a") == R(1, 2, "tcp", "b")
    assert base == R(443.0, 443, "tcp")
    assert base != R(443, 444, "tcp") and base != R(443, 443, "TCP") and base != R("443", "443", "tcp")
    assert base != (443, 443, "tcp", None) and (443, 443, "tcp", None) != base
    with pytest.raises(TypeError):
        {base}


def test_rule_text_and_checks(nm):
    R = nm.SecurityGroupRule
    assert str(R(22, 22, "tcp", "SSH Access")) == \
        "SecurityGroupRule : from_port : 22 , to_port: 22 , ip_protocol : tcp , description: SSH Access"
    assert str(R(443, 443, "tcp")).endswith(" , description: None")
    assert "ip_protocol : None , " in str(R(1, 1, None))
    with pytest.raises(TypeError, match="Argument 'ip_protocol' has incorrect type"):
        R(1, 1, 6)
    with pytest.raises(TypeError):
        R(1, 1)


def test_required_rules(nm):
    rules = nm.SecurityGroupRules.inbound_list
    assert rules is nm.SecurityGroupRules.inbound_list
    assert [(r.from_port, r.to_port, r.ip_protocol, r.description) for r in rules] == [
        (443, 443, "tcp", "Secure Http 443"), (22, 22, "tcp", "SSH Access")]
    existing = [nm.SecurityGroupRule(22, 22, "tcp", "whatever")]
    assert [r in existing for r in rules] == [False, True]


@pytest.mark.parametrize("reader", ["CloudRegion", "CloudAuthFactory", "CloudNodeFactory", "ActiveNodeConfig"])
def test_dictionary_readers_refuse_none_naming_the_dictionary(nm, reader):
    with pytest.raises(TypeError) as err:
        getattr(nm, reader).from_dict(None)
    assert str(err.value) == "Argument 'd' has incorrect type (expected dict, got NoneType)"
