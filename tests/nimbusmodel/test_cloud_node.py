import json

import pytest

GIB = 1073741824
STATES = ["UNKNOWN", "PENDING", "STARTING", "RUNNING", "STOPPING", "SHUTTING_DOWN", "STOPPED", "TERMINATED",
          "CAPACITY_NOT_AVAILABLE", "FAILED"]
# state -> is_running, is_active, is_inactive, is_terminated, can_be_terminated, can_start, can_stop,
#          can_reboot, can_reset (on a node that is not Kubernetes)
PREDICATES = ["is_running", "is_active", "is_inactive", "is_terminated", "can_be_terminated", "can_start",
              "can_stop", "can_reboot", "can_reset"]
TABLE = {
    "UNKNOWN": "000010000",
    "PENDING": "010010000",
    "STARTING": "010010000",
    "RUNNING": "110010111",
    "STOPPING": "001010000",
    "SHUTTING_DOWN": "001000000",
    "STOPPED": "001011000",
    "TERMINATED": "001100000",
    "CAPACITY_NOT_AVAILABLE": "000010000",
    "FAILED": "000010000",
}


@pytest.fixture
def node(nm, aws_region):
    def make(instance_type_def=None, **kw):
        return nm.CloudNode(aws_region, "i-1", instance_type_def, "u-1", "worker", "10.0.0.5", **kw)

    return make


@pytest.fixture
def m5(nm):
    return nm.CloudInstances.find("AWS", "m5.large")


def stat(nm, **entries):
    return {getattr(nm.SysCmd, k): v for k, v in entries.items()}


def test_new_node(nm, node, aws_region):
    n = node()
    assert list(vars(n)) == ["region", "instance_id", "instance_type_def", "uuid", "name", "dns_address", "port",
                             "state", "instance_profile_name", "key_pair_name", "_ready", "system_stat", "version",
                             "worker_id_list"]
    assert n.region is aws_region and n.port == 443 and n.state is nm.NodeState.UNKNOWN
    assert n.ready is False and n.get_ready_description() == "Not Ready"
    assert n.system_stat is None and n.version is None and n.worker_id_list == []
    assert n.worker_id_list is not node().worker_id_list
    placeholder = n.instance_type_def
    assert (placeholder.cloud, placeholder.instance_type, placeholder.memory_gb) == ("AWS", "m5.large", 0.0)
    assert (n.total_mem_gb, n.cpu_cores, n.gpu_cores) == (0.0, 0, 0)
    d = n.to_dict()
    assert list(d) == ["region", "instance_id", "instance_type_cloud", "instance_type_name", "uuid", "name",
                       "dns_address", "state", "key_pair_name", "system_stat"]
    assert d["state"] == "Unknown" and type(d["state"]) is str
    assert d["instance_type_cloud"] == "AWS" and d["instance_type_name"] == "m5.large"
    assert d["system_stat"] is None and d["key_pair_name"] is None
    assert d["region"] == aws_region.to_dict()
    json.dumps(d)


def test_to_dict_keeps_statistics_object(node, nm):
    n = node(state=nm.NodeState.CAPACITY_NOT_AVAILABLE)
    n.system_stat = {"FREE_MEMORY": 1}
    d = n.to_dict()
    assert d["system_stat"] is n.system_stat and d["state"] == "Provisioning"


def test_ready_property(node):
    n = node()
    n.ready = True
    assert n._ready is True and n.get_ready_description() == "Ready"
    n.ready = 0
    assert n.ready == 0 and n.get_ready_description() == "Not Ready"


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("k8s", [False, True])
def test_state_predicates(nm, node, state, k8s, monkeypatch):
    n = node(state=nm.NodeState[state])
    if k8s:
        monkeypatch.setattr(nm.CloudNode, "is_k8s", property(lambda self: True))
    got = "".join("1" if getattr(n, p) else "0" for p in PREDICATES)
    want = TABLE[state]
    if k8s:
        want = want[:5] + "000" + want[8]
    assert got == want


@pytest.mark.parametrize("call", [
    lambda nm, r: nm.CloudNode(r, 5, None, "u", "n", "d"),
    lambda nm, r: nm.CloudNode(r, "i", None, "u", nm.NodeState.RUNNING, "d"),
    lambda nm, r: nm.CloudNode(r, "i", None, b"u", "n", "d"),
    lambda nm, r: nm.CloudNode(r, "i", None, "u", "n", 10),
])
def test_text_arguments(nm, aws_region, call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call(nm, aws_region)


def test_none_texts_and_free_tier(nm, aws_region):
    n = nm.CloudNode(aws_region, None, None, None, None, None)
    with pytest.raises(NotImplementedError) as err:
        n.is_free_tier
    assert str(err.value) == "Child node class must implement free tier logic"


def test_text_forms(nm, node, m5):
    n = node(m5, state=nm.NodeState.RUNNING)
    assert str(n) == ("CloudNode : instance_id : i-1, region : cloud: AWS, name : us-east-1, "
                      "instance_type_def: cloud: AWS, instance_type: m5.large, state: Running")
    assert n.short_desc == "AWS N. Virginia worker (i-1)"


def test_equality(nm, node, aws_region):
    a = node()
    b = nm.CloudNode(aws_region, "i-1", None, "other", "other", "other")
    assert a == b and not a != b
    assert a != "i-1" and a != None  # noqa: E711
    assert a != nm.CloudNode(aws_region, "i-2", None, "u-1", "worker", "10.0.0.5")
    with pytest.raises(TypeError):
        {a}


@pytest.mark.parametrize("address, local", [
    ("localhost", True), ("127.0.0.1", True), ("192.168.1.20", True), ("10.0.3.7", True), ("172.16.0.1", True),
    ("127.0.255.255", True), ("10.0.0.0", True),
    ("10.10.0.4", False), ("54.12.0.9", False), ("10.1.2.3", False), ("172.31.0.5", False),
    ("127.1.0.1", False), ("192.169.0.1", False),
    ("10.0.x.example", False), ("10.0.0.1.example.com", False), ("localhost.evil.com", False),
    ("local", False), ("localhost:80", False), ("10.0.0.1 ", False), ("010.0.0.1", False), ("10.0.0", False),
    ("::1", False), ("", False), ("LOCALHOST", False), ("10.0.0.1\x00x", False), ("\ud800", False),
])
def test_has_local_dns(node, address, local):
    n = node()
    n.dns_address = address
    assert n.has_local_dns() is local


def test_has_local_dns_needs_text(node):
    n = node()
    n.dns_address = None
    with pytest.raises(AttributeError):
        n.has_local_dns()


def test_statistics_missing(nm, node, m5):
    for s in (None, {}):
        n = node(m5)
        n.system_stat = s
        for prop in ("workers_count", "max_workers", "free_workers", "free_mem_bytes", "free_mem_gb", "disk_total",
                     "disk_free", "disk_free_percentage", "free_mem_percentage"):
            assert getattr(n, prop) is None, prop
        assert n.get_worker_stat(1) == (None, None)


@pytest.mark.parametrize("workers, max_count, count, free", [
    ([{}, {}, {}], 8, 3, 5),
    ([{}] * 10, 8, 10, -2),
    ([], 8, None, None),
    ([{}], 0, 1, -1),
    ([{}, {}], "8", 2, 6),
])
def test_worker_counts(nm, node, workers, max_count, count, free):
    n = node()
    n.system_stat = stat(nm, WORKER_MEMORY_LIST=workers, MAX_WORKER_COUNT=max_count)
    assert n.workers_count == count and n.free_workers == free
    assert n.max_workers == int(max_count)


def test_max_workers_conversion_errors(nm, node):
    n = node()
    n.system_stat = stat(nm, MAX_WORKER_COUNT=None)
    with pytest.raises(TypeError):
        n.max_workers
    n.system_stat = stat(nm, MAX_WORKER_COUNT="eight")
    with pytest.raises(ValueError):
        n.max_workers


@pytest.mark.parametrize("free_bytes, memory, gb, pct", [
    (int(1.5 * GIB), 8, 1.5, 19),
    (GIB, 8, 1.0, 12),
    (0, 8, None, None),
    (3 * GIB + 1, 16, 3.0, 19),
    (str(2 * GIB), 4, 2.0, 50),
])
def test_free_memory(nm, node, free_bytes, memory, gb, pct):
    t = nm.CloudInstanceTypeDef("AWS", "x", 1, 2, memory, 0, None, None, [], [], 0)
    n = node(t)
    n.system_stat = stat(nm, FREE_MEMORY=free_bytes)
    assert n.free_mem_gb == gb
    assert n.free_mem_percentage == pct
    if gb is not None:
        assert n.free_mem_gb == round(int(free_bytes) / GIB, 1)
        assert n.free_mem_percentage == round(gb * 100 / memory)


def test_zero_memory_total_gives_none(nm, node):
    n = node()  # the placeholder type has no memory figure
    n.system_stat = stat(nm, FREE_MEMORY=GIB)
    assert n.free_mem_gb == 1.0
    assert n.free_mem_percentage is None


@pytest.mark.parametrize("free, total, result", [
    (1, 3, 100 / 3),
    (50, 200, 25.0),
    (0, 3, None),
    (1, 0, None),
    (1, "0", None),
    ("1", "4", 25.0),
])
def test_disk(nm, node, free, total, result):
    n = node()
    n.system_stat = stat(nm, DISK_FREE=free, DISK_TOTAL=total)
    assert n.disk_free_percentage == result


def test_disk_zero_total_is_none(nm, node):
    n = node()
    n.system_stat = stat(nm, DISK_FREE=5, DISK_TOTAL=0)
    assert n.disk_total is None and n.disk_free == 5


def test_worker_stat(nm, node):
    n = node()
    n.system_stat = stat(nm, WORKER_MEMORY_LIST=[
        {"process_id": 1},
        {"worker_id": 1, "process_id": 40, "used_memory": 1000.7},
        {"worker_id": 2, "process_id": "57"},
        {"worker_id": 2, "process_id": 99, "used_memory": 5},
        {"worker_id": "3", "process_id": 7},
    ])
    assert n.get_worker_stat(1) == (40, 1000)
    assert n.get_worker_stat(2) == (57, None)
    assert n.get_worker_stat(2.0) == (57, None)
    assert n.get_worker_stat(3) == (None, None)
    n.system_stat = stat(nm, WORKER_MEMORY_LIST=[])
    assert n.get_worker_stat(1) == (None, None)


def test_kind_flags_and_token(node):
    n = node()
    assert (n.is_local_container, n.is_aws_ami, n.is_k8s) == (False, False, False)
    assert n.get_jwt_access_token() is None and n.get_jwt_access_token(60) is None


def test_type_values(nm, node, m5):
    n = node(m5)
    assert (n.total_mem_gb, n.cpu_cores, n.gpu_cores) == (8.0, 2, 0)
    n.instance_type_def = None
    assert (n.total_mem_gb, n.cpu_cores, n.gpu_cores, n.free_mem_percentage) == (None, None, None, None)
