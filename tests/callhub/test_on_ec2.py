"""Launch, wait, stop, start and termination through the real cloud manager
against moto's EC2; the node's worker process 0 is the stand-in on
127.0.0.1 (every client of an EC2 node is pointed at it)."""
import json
import os
import uuid as uuidlib

import pytest

IMAGES = [
    ("ami-0c000000000000001", "QUORVANE_AI_CPU_v_1.2.0_min_app_v_23.5.0_rec_app_v_23.5.1 release", "2023-05-01T00:00:00.000Z"),
    ("ami-0c000000000000002", "QUORVANE_AI_CPU_v_1.3.0_min_app_v_23.5.0_rec_app_v_23.5.1 release", "2023-08-01T00:00:00.000Z"),
    ("ami-0c000000000000003", "QUORVANE_AI_GPU_v_1.3.0_min_app_v_23.5.0_rec_app_v_23.5.1 release", "2023-09-01T00:00:00.000Z"),
]


@pytest.fixture
def ec2_env(monkeypatch, tmp_path):
    from peers.aws import fake_aws

    import moto.ec2.models.amis as amis

    path = tmp_path / "amis.json"
    path.write_text(json.dumps([
        {"ami_id": i, "name": n, "description": n, "owner_id": "111122223333", "public": True, "creation_date": d,
         "virtualization_type": "hvm", "architecture": "x86_64", "state": "available", "image_type": "machine",
         "hypervisor": "xen", "root_device_name": "/dev/sda1", "root_device_type": "ebs"} for i, n, d in IMAGES]))
    monkeypatch.setenv("MOTO_AMIS_PATH", str(path))

    class FromFile(list):
        def __iter__(self):
            return iter(json.loads(path.read_text()))

    monkeypatch.setattr(amis, "AMIS", FromFile())
    with fake_aws(monkeypatch, tmp_path):
        yield


@pytest.fixture
def to_stand_in(ch, nm, service, monkeypatch):
    """Clients of any node reach the stand-in's processes instead."""
    import quorvanecore.nimbushost as nh

    real = ch.WebSocketClient

    def client(node, worker_id=None, client_timeout_sec=None):
        local = nm.LocalTestCloudNode(instance_id=node.instance_id, dns_address="127.0.0.1")
        local.uuid = node.uuid
        return real(local, worker_id, client_timeout_sec)

    monkeypatch.setattr(ch, "WebSocketClient", client)
    monkeypatch.setattr(nh, "WebSocketClient", client)


@pytest.fixture
def region(nm, api, ec2_env):
    """us-east-1 with the node manager of user "alice" in place (the configured account's role)."""
    import quorvanecore.nimbushost as nh

    region = nm.CloudRegions.find("AWS", "us-east-1")
    api.cloud_manager._cache_node_manager(region, nh.AWSNodeManager(region, nm.AWSCloudAuth("testing", "testing"),
                                                                    "alice"))
    return region


def test_launch_wait_and_terminate(api, ch, nm, region, to_stand_in, service, monkeypatch, no_sleep):
    from quorvanecore.hostfiles import InstanceFilesManager

    monkeypatch.setattr(ch.CoreDef, "LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 5)
    auth = nm.AWSCloudAuth("testing", "testing")
    type_def = next(t for t in nm.CloudInstances.instance_type_list if t.instance_type == "t3.micro")
    config = nm.CloudInstanceConfig(disk_size=50, launch_instance_settings={}, key_pair_name="kp-1", name="w1")

    node, result = api.launch_node(region, type_def, config, auth, "alice", wait_until_ready=True)
    assert result.success and result.msg == "Started new Cloud Worker", (result.msg, result.details)
    assert config.instance_template.instance_template_id == "ami-0c000000000000002"  # newest CPU image
    assert node.state == nm.NodeState.RUNNING and node.ready is True
    assert no_sleep[0] == 30  # the initial wait
    assert service.processes[0].received["Ping"] >= 1

    folder = InstanceFilesManager().get_instance_dir(node.uuid)
    uuidlib.UUID(node.uuid)
    api.stop_node(region, auth, node.instance_id)
    assert api.cloud_manager.find_node_by_instance_id(node.instance_id, region).state == nm.NodeState.STOPPING
    result = api.terminate_node(region, auth, node.instance_id, "sdk_requested")
    assert result.success and not os.path.exists(folder)
    import boto3

    (instance,) = [i for r in boto3.client("ec2", region_name="us-east-1").describe_instances()["Reservations"]
                   for i in r["Instances"]]
    assert instance["State"]["Name"] in ("shutting-down", "terminated")


def test_terminate_of_an_unlisted_ec2_node(api, nm, region):
    result = api.terminate_node(region, nm.AWSCloudAuth("testing", "testing"), "i-0123456789abcdef0")
    assert result.status == "warning"
