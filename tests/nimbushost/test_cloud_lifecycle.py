import datetime

import pytest

from quorvanecore.basetypes import OPResult, OPResultErrorCode


class AnsweringClient:
    """Stands in for the worker connection during refreshes: moto's addresses are not on loopback."""

    pinged = []

    def __init__(self, node, worker_id=None, client_timeout_sec=None):
        self.node = node
        AnsweringClient.pinged.append((node.instance_id, client_timeout_sec))

    def api_get_op_result(self, request, reconnect=True, auto_shutdown=True, compress=True):
        return OPResult(success=True)

    def refresh_system_stat(self):
        pass


@pytest.fixture
def answering(nh, monkeypatch):
    AnsweringClient.pinged = []
    monkeypatch.setattr(nh, "WebSocketClient", AnsweringClient)
    return AnsweringClient


@pytest.fixture
def launch_args(nm, ec2, aws_region):
    image = ec2.describe_images()["Images"][0]["ImageId"]
    template = nm.InstanceTemplate(image, "worker image", datetime.datetime(2024, 1, 1), aws_region)
    config = nm.CloudInstanceConfig(disk_size=8, launch_instance_settings={"token": "t"}, key_pair_name="kp-1",
                                    instance_template=template, name="w1")
    return nm.CloudInstances.get_default_instance_type_def("AWS", False), config


def instances(ec2):
    return {i["InstanceId"]: i["State"]["Name"]
            for r in ec2.describe_instances()["Reservations"] for i in r["Instances"]}


@pytest.fixture
def aws_manager(cloud, aws_region, aws_auth, ec2):
    """The region's manager, made with the account: most operations pass the region alone (or no user)."""
    return cloud._get_node_manager(aws_region, aws_auth, "alice")


@pytest.fixture
def running(cloud, aws_region, aws_auth, launch_args, answering, aws_manager):
    """One launched node, known to the cache after a refresh."""
    node, result = cloud.launch_node(aws_region, aws_auth, *launch_args, "alice")
    assert result.success, result.msg
    assert cloud.refresh_node_list(aws_region, aws_auth, "alice").success
    return node


def test_launch_then_refresh(nm, cloud, aws_region, aws_auth, launch_args, answering, ec2):
    assert cloud.refresh_node_list(aws_region, aws_auth, "alice").success  # makes the region's manager
    assert cloud.get_node_list(aws_region) == []
    node, result = cloud.launch_node(aws_region, aws_auth, *launch_args, "alice")
    assert result.success and node.state == nm.NodeState.STARTING
    assert node.instance_id in instances(ec2)
    assert cloud.get_node_list(aws_region) == []  # not cached until a refresh

    assert cloud.refresh_node_list(aws_region, aws_auth, "alice").success
    cached = cloud.get_node_list(aws_region)
    assert [n.instance_id for n in cached] == [node.instance_id]
    assert cached[0].state == nm.NodeState.RUNNING and cached[0].ready
    assert answering.pinged == [(node.instance_id, 2)]
    assert cloud.get_ready_node_next_in_line(aws_region).instance_id == node.instance_id
    assert cloud.find_node_by_instance_id(node.instance_id, aws_region).uuid == cached[0].uuid
    assert cloud.find_node_by_uuid(cached[0].uuid, aws_region).instance_id == node.instance_id
    assert cloud.find_node_by_instance_id("i-missing", aws_region) is None


def test_nodes_handed_out_are_copies(nm, cloud, aws_region, running):
    node = cloud.get_node_list(aws_region)[0]
    node.name = "changed"
    assert cloud.get_node_list(aws_region)[0].name != "changed"
    cloud.set_node(node)
    assert cloud.get_node_list(aws_region)[0].name == "changed"
    other = nm.AWSCloudNode(aws_region, "i-other", None, "u-other", "other", "d")
    cloud.set_node(other)
    assert [n.instance_id for n in cloud.get_node_list(aws_region)] == [running.instance_id, "i-other"]


def test_launch_without_a_manager_or_account(cloud, aws_region, aws_auth, launch_args):
    # The launch obtains the manager with the region alone: only a configured account can make it.
    with pytest.raises(AssertionError):
        cloud.launch_node(aws_region, aws_auth, *launch_args, "alice")
    assert cloud._node_manager_hashset == {}


def test_refresh_of_one_node(nm, cloud, aws_region, running, answering):
    node = cloud.get_node_list(aws_region)[0]
    node.ready = False
    cloud.set_node(node)
    answering.pinged.clear()
    assert cloud.refresh_node(node).success
    assert answering.pinged == [(node.instance_id, 2)]
    assert cloud.find_node_by_instance_id(node.instance_id, aws_region).ready is True


def test_dry_run_launch(nm, cloud, aws_region, aws_auth, launch_args, aws_manager, ec2):
    result = cloud.try_launching_node(aws_region, aws_auth, *launch_args)
    assert type(result) is OPResult
    assert (result.status, result.msg, result.error_code) == ("success", None, None)
    assert instances(ec2) == {}
    assert cloud.get_node_list(aws_region) == []


@pytest.mark.parametrize("operation, before, state, ec2_state", [
    ("stop_node", None, "STOPPING", {"stopping", "stopped"}),
    ("start_node", "stop", "STARTING", {"pending", "running"}),
    ("reboot", None, "STARTING", {"running"}),
    ("terminate_node", None, "SHUTTING_DOWN", {"shutting-down", "terminated"}),
])
def test_life_cycle_marks_the_cache(nm, cloud, aws_region, aws_auth, ec2, running, operation, before, state,
                                    ec2_state):
    instance_id = running.instance_id
    if before == "stop":
        ec2.stop_instances(InstanceIds=[instance_id])
    if operation == "reboot":
        assert cloud.start_node(aws_region, aws_auth, instance_id, reboot=True) is None
    elif operation == "terminate_node":
        result = cloud.terminate_node(aws_region, aws_auth, instance_id, stop_reason="done")
        assert result.success
    else:
        assert getattr(cloud, operation)(aws_region, aws_auth, instance_id) is None
    assert instances(ec2)[instance_id] in ec2_state
    cached = cloud.find_node_by_instance_id(instance_id, aws_region)
    assert cached.state == getattr(nm.NodeState, state) and cached.ready is False


def test_start_of_an_uncached_instance(nm, cloud, aws_region, aws_auth, launch_args, aws_manager, ec2):
    node, _ = cloud.launch_node(aws_region, aws_auth, *launch_args, "alice")
    ec2.stop_instances(InstanceIds=[node.instance_id])
    cloud.start_node(region=aws_region, auth=aws_auth, instance_id=node.instance_id)
    assert instances(ec2)[node.instance_id] in {"pending", "running"}
    assert cloud.get_node_list(aws_region) == []


def test_provider_errors_reach_the_caller_and_leave_the_cache(nm, cloud, aws_region, aws_auth, running):
    from botocore.exceptions import ClientError

    with pytest.raises(ClientError):
        cloud.stop_node(aws_region, aws_auth, "i-0123456789abcdef0")
    assert cloud.find_node_by_instance_id(running.instance_id, aws_region).state == nm.NodeState.RUNNING


def test_key_pairs(cloud, aws_region, aws_auth, ec2):  # creation passes the user: it makes the manager
    from cryptography.hazmat.primitives.serialization import load_pem_private_key

    material, result = cloud.create_key_pair(aws_region, aws_auth, "kp-1", "alice")
    assert result.success
    load_pem_private_key(material.encode(), password=None)
    (pair,) = ec2.describe_key_pairs(KeyNames=["kp-1"])["KeyPairs"]
    assert {"Key": "quorvane_username", "Value": "alice"} in pair.get("Tags", [])

    material, result = cloud.create_key_pair(aws_region, aws_auth, "kp-1", "alice")
    assert material is None and result.error and result.error_code is None
    assert "kp-1" in result.msg and "already exists" in result.msg

    assert cloud.delete_key_pair(aws_region, aws_auth, "kp-1") is None
    assert ec2.describe_key_pairs()["KeyPairs"] == []


def test_instance_types_of_aws(cloud, aws_region, aws_manager):
    types, result = cloud.list_instance_types(aws_region)
    assert types == [] and result.success


def test_client_lock_held_elsewhere(nh, cloud, aws_region, aws_auth, aws_manager, held):
    held(nh.aws_node_manager_client_lock)
    with pytest.raises(TimeoutError) as err:
        cloud.list_instances(aws_region, aws_auth, "alice")
    assert str(err.value) == "Could not acquire aws_node_manager_client_lock within 3 seconds"


def test_node_list_lock_held_elsewhere(nm, cloud, aws_region, aws_auth, ec2, running, held):
    manager = cloud.get_node_manager(aws_region)
    held(manager._NodeManager__node_list_lock)
    with pytest.raises(TimeoutError):
        cloud.stop_node(aws_region, aws_auth, running.instance_id)  # the mark waits for the list
    assert instances(ec2)[running.instance_id] in {"stopping", "stopped"}


# ---------------------------------------------------------------- Kubernetes and local regions


def k8s_region(nm):
    from quorvanecore.wirepods import K8sConfig

    return nm.K8sRegion(K8sConfig(host_url="https://console.example", email="ann@example.com"))


def test_key_pairs_refused_for_k8s_and_local(nh, nm, cloud):
    region = k8s_region(nm)
    with pytest.raises(AssertionError) as err:
        cloud.create_key_pair(region, None, "kp", "alice")
    assert str(err.value) == "Creating key pair is only supported for Cloud regions"
    assert type(cloud._get_cached_node_manager(region)) is nh.K8sNodeManager

    local = nm.LocalContainerRegion()
    with pytest.raises(AssertionError) as err:
        cloud.delete_key_pair(local, None, "kp")
    assert str(err.value) == "Deleting key pair is only supported for Cloud regions"
    assert type(cloud._get_cached_node_manager(local)) is nh.LocalContainerNodeManager


@pytest.mark.parametrize("operation, state", [("start_node", "STARTING"), ("stop_node", "STOPPING")])
def test_k8s_start_and_stop_only_mark(nm, cloud, operation, state):
    region = k8s_region(nm)
    node = nm.K8sCloudNode(region, "wk-1", None, "u-1", "worker", "d", None)
    node.state = nm.NodeState.RUNNING
    node.ready = True
    cloud.set_node(node)
    getattr(cloud, operation)(region, None, "wk-1")
    cached = cloud.find_node_by_instance_id("wk-1", region)
    assert cached.state == getattr(nm.NodeState, state) and cached.ready is False


# ---------------------------------------------------------------- forwarding


@pytest.fixture
def recorded(nh, nm, cloud):
    """A node manager of our own in the registry, recording what reaches it."""
    calls = []
    region = nm.CloudRegion("AWS", "rec-1", "long", "short")

    class Recording(nh.NodeManager, nh.CloudKeyPairManager):
        answer = None

        def _note(self, name, *args, **kwargs):
            calls.append((name, args, kwargs))
            return self.answer

        def launch_node(self, *a, **k): return self._note("launch_node", *a, **k)
        def list_instances(self, *a, **k): return self._note("list_instances", *a, **k)
        def start_node(self, *a, **k): return self._note("start_node", *a, **k)
        def stop_node(self, *a, **k): return self._note("stop_node", *a, **k)
        def terminate_node(self, *a, **k): return self._note("terminate_node", *a, **k)
        def list_instance_templates(self, *a, **k): return self._note("list_instance_templates", *a, **k)
        def list_instance_types(self, *a, **k): return self._note("list_instance_types", *a, **k)
        def create_key_pair(self, *a, **k): return self._note("create_key_pair", *a, **k)
        def delete_key_pair(self, *a, **k): return self._note("delete_key_pair", *a, **k)

    manager = Recording(region)
    cloud._cache_node_manager(region, manager)
    return region, manager, calls


def test_forwarded_arguments(recorded, cloud):
    region, manager, calls = recorded
    manager.answer = answer = (None, OPResult(success=True))
    assert cloud.launch_node(region, "auth", "type", "config", "bob", True, "params") is answer
    assert cloud.list_instances(region, "auth", "bob") is answer
    assert cloud.list_current_instance_templates(region) is answer
    assert cloud.list_current_instance_templates(region, "auth", False) is answer
    assert cloud.create_key_pair(region, "auth", "kp", "bob") is answer
    assert cloud.delete_key_pair(region, "auth", "kp") is answer
    assert cloud.list_instance_types(region) is answer
    assert calls == [
        ("launch_node", (), {"auth": "auth", "instance_type_def": "type", "instance_config": "config",
                             "username": "bob", "wait_until_cloud_provider_ready": True,
                             "additional_params": "params"}),
        ("list_instances", (), {}),
        ("list_instance_templates", (), {"is_public": True}),
        ("list_instance_templates", (), {"is_public": False}),
        ("create_key_pair", ("kp", "bob"), {}),
        ("delete_key_pair", ("kp",), {}),
        ("list_instance_types", (), {}),
    ]


@pytest.mark.parametrize("error_code", [None, OPResultErrorCode.UNAUTHORIZED_OPERATION])
def test_refused_trial_launch_passes_on(recorded, cloud, error_code):
    region, manager, calls = recorded
    refusal = OPResult(error=True, msg="no", details="because")
    refusal.error_code = error_code
    manager.answer = (None, refusal)
    assert cloud.try_launching_node(region, "auth", "type", "config") is refusal
    assert calls == [("launch_node", (), {"auth": "auth", "instance_type_def": "type", "instance_config": "config",
                                          "username": "dry_run", "dry_run": True,
                                          "wait_until_cloud_provider_ready": False})]


def test_failed_termination_keeps_the_cached_state(nm, recorded, cloud):
    region, manager, calls = recorded
    node = nm.AWSCloudNode(region, "i-1", None, "u-1", "w", "d")
    node.state = nm.NodeState.RUNNING
    cloud.set_node(node)
    manager.answer = failed = OPResult(error=True, msg="refused")
    assert cloud.terminate_node(region, None, "i-1") is failed
    assert cloud.find_node_by_instance_id("i-1", region).state == nm.NodeState.RUNNING
    assert calls == [("terminate_node", (), {"instance_id": "i-1", "stop_reason": None})]


def test_failed_start_keeps_the_cached_state(nm, recorded, cloud):
    region, manager, calls = recorded
    node = nm.AWSCloudNode(region, "i-1", None, "u-1", "w", "d")
    node.state = nm.NodeState.STOPPED
    cloud.set_node(node)

    def refuse(*a, **k):
        raise ConnectionError("provider down")

    manager.start_node = refuse
    with pytest.raises(ConnectionError):
        cloud.start_node(region, None, "i-1")
    assert cloud.find_node_by_instance_id("i-1", region).state == nm.NodeState.STOPPED
