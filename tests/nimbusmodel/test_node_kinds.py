import pytest

GIB = 1073741824


class FakeTokenManager:
    def __init__(self, token="jwt-token"):
        self.token = token
        self.calls = []

    def get_access_token(self, *args):
        self.calls.append(args)
        return self.token


@pytest.fixture
def k8s_region(nm):
    return nm.K8sRegion(None, "eu-1")


def test_local_node_defaults(nm, clusters):
    clusters()
    n = nm.LocalTestCloudNode()
    assert n.region is nm.CloudRegions.get_available_regions_list()[0]
    assert n.instance_type_def is nm.CloudInstances.find("local", "local.container")
    assert (n.instance_id, n.uuid, n.name, n.dns_address) == ("localhost",) * 4
    assert n.state is nm.NodeState.UNKNOWN and n.port == 50000 and n.use_proxy is False
    assert n.instance_profile_name is None and n.key_pair_name is None
    assert (n.is_local_container, n.is_aws_ami, n.is_k8s, n.is_free_tier) == (True, False, False, False)
    assert list(vars(n))[-1] == "use_proxy"


@pytest.mark.parametrize("kw, port", [
    ({"port": 8080}, 50000),
    ({"port": 8080, "use_proxy": True}, 8080),
    ({"use_proxy": True}, 80),
    ({"use_proxy": "yes"}, 80),
])
def test_local_node_port(nm, kw, port):
    assert nm.LocalTestCloudNode(**kw).port == port


def test_local_node_checks(nm, aws_region):
    with pytest.raises(AssertionError):
        nm.LocalTestCloudNode(region=aws_region)
    with pytest.raises(TypeError, match="'instance_id'"):
        nm.LocalTestCloudNode(instance_id=5)
    with pytest.raises(TypeError, match="'uuid'"):
        nm.LocalTestCloudNode(uuid=5)


def test_region_checks_follow_optimize(run_py):
    run_py("""
        from quorvanecore import nimbusmodel as nm
        aws = nm.CloudRegions.find("AWS", "us-east-1")
        n = nm.LocalTestCloudNode(region=aws)
        assert n.region is aws
        assert nm.AWSCloudNode(nm.LocalContainerRegion(), "i", None, "u", "n", "d").port == 443
        k = nm.K8sCloudNode(nm.K8sRegion(None), "i", None, "u", "n", "d", None)
        try:
            k.get_jwt_access_token()
        except AttributeError:
            pass
        else:
            raise SystemExit("no error")
    """, "-O")


@pytest.mark.parametrize("stat, total_bytes, total_gb, cores", [
    (None, None, None, None),
    ({}, None, None, None),
    ({"TOTAL_MEMORY": 16 * GIB, "CPU_CORES": 8}, 16 * GIB, 16.0, 8),
    ({"TOTAL_MEMORY": 10 ** 9}, 10 ** 9, 0.93, None),
    ({"TOTAL_MEMORY": 0, "CPU_CORES": 0}, None, None, None),
    ({"TOTAL_MEMORY": str(4 * GIB), "CPU_CORES": 8.0}, 4 * GIB, 4.0, 8),
])
def test_local_node_statistics(nm, stat, total_bytes, total_gb, cores):
    n = nm.LocalTestCloudNode()
    n.system_stat = None if stat is None else {getattr(nm.SysCmd, k): v for k, v in stat.items()}
    assert (n.total_mem_bytes, n.total_mem_gb, n.cpu_cores) == (total_bytes, total_gb, cores)
    if total_bytes:
        assert n.total_mem_gb == round(total_bytes / GIB, 2)


def test_local_node_percentage_uses_reported_total(nm):
    n = nm.LocalTestCloudNode()
    n.system_stat = {nm.SysCmd.TOTAL_MEMORY: 8 * GIB, nm.SysCmd.FREE_MEMORY: 2 * GIB}
    assert n.free_mem_percentage == 25
    n.system_stat = {nm.SysCmd.FREE_MEMORY: 2 * GIB}
    assert n.free_mem_percentage is None


def test_aws_node(nm, aws_region):
    micro = nm.CloudInstances.find("AWS", "t3.micro")
    n = nm.AWSCloudNode(aws_region, "i-1", micro, "u", "n", "d", key_pair_name="kp")
    assert n.port == 443 and n.key_pair_name == "kp" and n.is_aws_ami and not n.is_k8s
    assert n.is_free_tier is True
    n.instance_type_def = nm.CloudInstances.find("AWS", "m5.large")
    assert n.is_free_tier is False
    assert nm.AWSCloudNode(aws_region, "i", None, "u", "n", "d").instance_type_def.instance_type == "m5.large"
    with pytest.raises(TypeError):
        nm.AWSCloudNode(aws_region, "i", None, "u", "n", "d", port=80)


@pytest.mark.parametrize("cloud", ["aws", "local", "k8s"])
def test_aws_node_needs_aws_region(nm, cloud):
    with pytest.raises(AssertionError):
        nm.AWSCloudNode(nm.CloudRegion(cloud, "x", None, None), "i", None, "u", "n", "d")


def test_k8s_node(nm, k8s_region, aws_region):
    tm = FakeTokenManager()
    n = nm.K8sCloudNode(k8s_region, "i", None, "u", "n", "https://c.example", tm)
    assert n.passmint is tm and n.port == 443 and n.is_k8s and not n.is_free_tier
    assert list(vars(n))[-1] == "passmint"
    assert n.get_jwt_access_token() == "jwt-token" and n.get_jwt_access_token(120) == "jwt-token"
    assert tm.calls == [(None,), (120,)]
    assert nm.K8sCloudNode(aws_region, "i", None, "u", "n", "d", tm, port=8443).port == 8443
    with pytest.raises(AssertionError) as err:
        nm.K8sCloudNode(k8s_region, "i", None, "u", "n", "d", None).get_jwt_access_token()
    assert str(err.value) == "k8s Cloud Worker manager does not have a token manager but was asked for a token"


def test_kinds_share_unknown_state(nm, aws_region, k8s_region):
    a = nm.AWSCloudNode(aws_region, "i", None, "u", "n", "d")
    k = nm.K8sCloudNode(k8s_region, "i", None, "u", "n", "d", None)
    assert a.state is k.state is nm.LocalTestCloudNode().state is nm.NodeState.UNKNOWN
    assert a == k


# ---------------------------------------------------------------- the node dictionary reader

def aws_dict(nm, aws_region, **over):
    n = nm.AWSCloudNode(aws_region, "i-9", nm.CloudInstances.find("AWS", "g4dn.xlarge"), "u-9", "gpu box",
                        "ec2.example", state=nm.NodeState.RUNNING, instance_profile_name="prof",
                        key_pair_name="kp")
    n.system_stat = {"x": 1}
    d = n.to_dict()
    d.update(over)
    return n, d


def test_reads_back_aws_node(nm, aws_region):
    n, d = aws_dict(nm, aws_region)
    back = nm.CloudNodeFactory.from_dict(d)
    assert type(back) is nm.AWSCloudNode
    assert (back.instance_id, back.uuid, back.name, back.dns_address, back.key_pair_name) == \
        ("i-9", "u-9", "gpu box", "ec2.example", "kp")
    assert back.state is nm.NodeState.RUNNING
    assert type(back.region) is nm.CloudRegion and back.region == aws_region
    assert back.instance_type_def is nm.CloudInstances.find("AWS", "g4dn.xlarge")
    assert back.instance_profile_name is None and back.system_stat is None and back.port == 443


def test_reads_back_local_node(nm):
    n = nm.LocalTestCloudNode(port=8080, use_proxy=True, state=nm.NodeState.STOPPED)
    back = nm.CloudNodeFactory.from_dict(n.to_dict())
    assert type(back) is nm.LocalTestCloudNode and back.port == 50000 and back.use_proxy is False
    assert back.state is nm.NodeState.STOPPED and back.region == n.region


def k8s_dict(nm, **extra):
    d = {"region": {"cloud": "k8s", "name": "eu-1", "long_name": "prod (eu-1)", "short_name": "eu-1"},
         "instance_id": "w-1", "instance_type_cloud": "AWS", "instance_type_name": "m5.large", "uuid": "u",
         "name": "worker", "dns_address": "https://one.example", "state": "Running", "system_stat": None}
    d.update(extra)
    return d


CLUSTERS = (
    {"host_url": "https://two.example", "email": "b@x", "password": "pw-b", "refresh_token": "rt-b"},
    {"host_url": "https://one.example", "email": "a@x", "password": "pw-a", "refresh_token": "rt-a"},
)


def credentials(node):
    tm = node.passmint
    return tm.host_url, tm.refresh_token, tm.email, tm.password


def test_k8s_node_uses_its_own_credentials(nm, clusters):
    clusters(*CLUSTERS)
    back = nm.CloudNodeFactory.from_dict(k8s_dict(nm, email="me@x", password="pw"))
    assert type(back) is nm.K8sCloudNode and back.port == 443 and back.key_pair_name is None
    assert type(back.passmint) is nm.K8sTokenManager
    assert credentials(back) == ("https://one.example", None, "me@x", "pw")


def test_k8s_node_takes_the_matching_cluster(nm, clusters):
    clusters(*CLUSTERS)
    back = nm.CloudNodeFactory.from_dict(k8s_dict(nm, refresh_token="", email="", password="given"))
    assert credentials(back) == ("https://one.example", "rt-a", "a@x", "pw-a")


def test_k8s_node_never_takes_another_clusters_credentials(nm, clusters):
    clusters(*CLUSTERS)
    back = nm.CloudNodeFactory.from_dict(k8s_dict(nm, dns_address="https://elsewhere.example", password="given"))
    assert credentials(back) == ("https://elsewhere.example", None, None, "given")


def test_k8s_node_without_clusters(nm, clusters):
    clusters()
    back = nm.CloudNodeFactory.from_dict(k8s_dict(nm))
    assert credentials(back) == ("https://one.example", None, None, None)
    assert back.passmint is not nm.CloudNodeFactory.from_dict(k8s_dict(nm)).passmint


def test_k8s_cloud_in_capitals(nm, clusters):
    clusters()
    d = k8s_dict(nm)
    d["region"]["cloud"] = "K8S"
    assert type(nm.CloudNodeFactory.from_dict(d)) is nm.K8sCloudNode


@pytest.mark.parametrize("change, error, text", [
    ({"region": {"cloud": "gcp", "name": "x", "long_name": None, "short_name": None}}, SystemError,
     "Unknown cloud gcp"),
    ({"instance_type_name": "nope"}, SystemError, "Cold not find AWS nope"),
    ({"state": "RUNNING"}, ValueError, "state RUNNING is not a valid Cloud Worker state"),
    ({"region": {"cloud": "Local", "name": "container", "long_name": None, "short_name": None}}, AssertionError,
     None),
])
def test_reader_failures(nm, aws_region, change, error, text):
    _, d = aws_dict(nm, aws_region, **change)
    with pytest.raises(error) as err:
        nm.CloudNodeFactory.from_dict(d)
    if text:
        assert str(err.value) == text


def test_reader_missing_keys(nm, aws_region):
    _, d = aws_dict(nm, aws_region)
    del d["key_pair_name"]
    with pytest.raises(KeyError, match="key_pair_name"):
        nm.CloudNodeFactory.from_dict(d)
    local = nm.LocalTestCloudNode().to_dict()
    del local["key_pair_name"]
    assert type(nm.CloudNodeFactory.from_dict(local)) is nm.LocalTestCloudNode
    _, d = aws_dict(nm, aws_region)
    del d["instance_type_cloud"]
    with pytest.raises(KeyError, match="instance_type_cloud"):
        nm.CloudNodeFactory.from_dict(d)


def test_reader_argument_type(nm, aws_region):
    _, d = aws_dict(nm, aws_region)

    class D(dict):
        pass

    with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
        nm.CloudNodeFactory.from_dict(D(d))
    with pytest.raises(TypeError):
        nm.CloudNodeFactory.from_dict([])
    with pytest.raises(TypeError, match=r"^Argument 'd' has incorrect type \(expected dict, got NoneType\)$"):
        nm.CloudNodeFactory.from_dict(None)
