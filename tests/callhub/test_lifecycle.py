"""Start, stop, termination, worker service restart and node replication."""
import logging
import os
import uuid as uuidlib

import pytest



@pytest.fixture
def regions(nm):
    return {"aws": nm.CloudRegions.find("AWS", "us-east-1"), "local": nm.CloudRegions.find("local", "container"),
            "k8s": nm.K8sRegion.__new__(nm.K8sRegion)}


@pytest.mark.parametrize("reboot, line", [(False, "start Cloud Worker operation started"),
                                          (True, "reboot Cloud Worker operation started")])
def test_start_node(api, fake, regions, node, log, ch, monkeypatch, reboot, line):
    hooks = []
    monkeypatch.setattr(ch.CurrentNodeDeployUtil, "update_current_node", staticmethod(lambda r, i: hooks.append((r, i))))
    fake.cached["i-1"] = node
    assert api.start_node(regions["aws"], "auth", "i-1", True, reboot) is None
    assert fake.calls[0] == ("start_node", (), {"region": regions["aws"], "auth": "auth", "instance_id": "i-1",
                                                "wait_until_cloud_provider_ready": True, "reboot": reboot})
    assert line in log.lines(logging.DEBUG)
    assert fake.dropped == [(node.uuid, None)]  # its spares died with the stop/reboot
    assert hooks == []
    monkeypatch.setattr(ch.CoreDef, "DEBUG", True)
    api.start_node(regions["aws"], "auth", "i-1")
    assert hooks == [("us-east-1", "i-1")]


def test_stop_node(api, fake, regions, node, log, ch, monkeypatch):
    monkeypatch.setattr(ch.CoreDef, "DEBUG", True)
    monkeypatch.setattr(ch.CurrentNodeDeployUtil, "update_current_node",
                        staticmethod(lambda r, i: pytest.fail("hook called")))
    fake.cached["i-1"] = node
    assert api.stop_node(regions["aws"], None, "i-1") is None
    assert fake.calls[0] == ("stop_node", (), {"region": regions["aws"], "auth": None, "instance_id": "i-1"})
    assert "Stopping Cloud Worker started" in log.lines()
    assert fake.dropped == [(node.uuid, None)]


def test_start_of_an_uncached_node_drops_nothing(api, fake, regions):
    api.start_node(regions["local"], None, "i-9")
    assert fake.dropped == []


@pytest.mark.parametrize("kind", ["aws", "local"])
def test_terminate_uncached_node_warns(api, fake, regions, log, kind, OPResult):
    result = api.terminate_node(regions[kind], None, "i-404")
    text = "Could not find Cloud Worker with instance i-404 to terminate"
    assert result.status == "warning" and result.msg == text and not result.success
    assert "terminate_node" not in fake.names()
    assert text in log.lines(logging.WARNING)
    assert "Terminating Cloud Worker started instance_id = i-404" in log.lines(logging.DEBUG)


def instance_dir(uuid):
    return os.path.join(os.path.expanduser("~"), ".quorvane", "instances", uuid)


@pytest.fixture
def kept_files():
    from quorvanecore.hostfiles import InstanceFilesManager

    def make(uuid):
        folder = InstanceFilesManager().get_instance_dir(uuid)
        with open(os.path.join(folder, "key.pem"), "w") as f:
            f.write("k")
        return folder

    return make


@pytest.mark.parametrize("kind, success, removed", [("aws", True, True), ("aws", False, False),
                                                    ("local", True, False)])
def test_terminate_removes_the_aws_instance_folder(api, fake, regions, make_node, kept_files, OPResult, kind,
                                                   success, removed):
    node = make_node(uuid=str(uuidlib.uuid4()))
    folder = kept_files(node.uuid)
    fake.cached["i-1"] = node
    fake.terminate_result = OPResult(success=True) if success else OPResult(error=True, msg="refused")
    result = api.terminate_node(regions[kind], "auth", "i-1", "sdk_requested")
    assert result is fake.terminate_result
    assert fake.calls[-1] == ("terminate_node", (), {"region": regions[kind], "auth": "auth", "instance_id": "i-1",
                                                     "stop_reason": "sdk_requested"})
    assert os.path.isdir(folder) is not removed
    assert fake.dropped == ([(node.uuid, None)] if success else [])


def test_terminate_with_a_cloud_tag_that_is_no_uuid(api, fake, regions, make_node, OPResult, log, tmp_path):
    node = make_node(uuid="../../escape")
    victim = os.path.join(os.path.expanduser("~"), "escape")
    os.makedirs(victim)
    fake.cached["i-1"] = node
    fake.terminate_result = OPResult(success=True)
    assert api.terminate_node(regions["aws"], None, "i-1") is fake.terminate_result
    assert os.path.isdir(victim)
    assert "Couldn't delete instance directory. instance uuid: ../../escape" in [r.getMessage() for r in log.errors()]


def test_terminate_k8s_goes_straight_to_the_cloud(api, fake, regions, node, OPResult):
    fake.terminate_result = OPResult(error=True, msg="unknown worker")
    assert api.terminate_node(regions["k8s"], None, "nobody") is fake.terminate_result
    assert fake.names() == ["terminate_node"]
    fake.terminate_result = OPResult(success=True)
    fake.cached["i-k"] = node
    api.terminate_node(regions["k8s"], None, "i-k")
    assert fake.dropped == [(node.uuid, None)]


def test_restart_takes_a_process_without_refill_and_drops_spares(api, cloud, node, service, settle):
    spare = api.api_get_socketlink(node, service.create())
    cloud.add_to_socketlink_pool(spare)
    other_spare = api.api_get_socketlink(node, service.create())
    cloud.add_to_socketlink_pool(other_spare)
    result = api.restart_node_svc(node, "upgrade")
    assert result.success and result.msg == "Restarting"
    assert service.restarts == [(spare.worker_id, "upgrade")]
    settle()
    assert cloud.socketlink_pool == []  # no refill, and the other spare is gone
    assert service.processes[0].received["CreateWorker"] == 0


def test_restart_without_a_process_returns_the_failed_result(api, node, service):
    service.fail["CreateWorker"] = "no room"
    result = api.restart_node_svc(node)
    assert result.error and result.msg == "no room" and service.restarts == []


def test_failed_restart_keeps_the_spares(api, cloud, node, service):
    cloud.add_to_socketlink_pool(api.api_get_socketlink(node, service.create()))
    cloud.add_to_socketlink_pool(api.api_get_socketlink(node, service.create()))
    service.fail["RestartNodeSvc"] = "cannot"
    result = api.restart_node_svc(node)
    assert result.error and result.msg == "cannot" and len(cloud.socketlink_pool) == 1


@pytest.fixture
def source(make_node):
    node = make_node("i-src", uuid=str(uuidlib.uuid4()))
    node.name, node.dns_address = "source", "src.example"
    from quorvanecore.hostfiles import InstanceFilesManager

    with open(InstanceFilesManager()._get_key_pair_pem_instance_full_path(node.uuid), "w") as f:
        f.write("-----BEGIN KEY-----\nabc\n")
    return node


def test_replicate_sends_the_source_on_a_process_of_the_target(api, source, make_node, service, settle):
    target = make_node("i-target")
    result = api.replicate_node(source, target)
    settle()
    assert result.success
    ((worker_id, fields),) = service.replications
    assert worker_id == service.created[0]
    assert fields == {"source_node_name": "source", "source_node_dns": "src.example",
                      "source_node_pem_data": "-----BEGIN KEY-----\nabc\n"}


def test_replicate_falls_back_to_process_zero(api, source, make_node, service, settle):
    service.fail["CreateWorker"] = "no room"
    assert api.replicate_node(source, make_node("i-target")).success
    settle()
    assert [w for w, _ in service.replications] == [0]


def test_replicate_without_key_file_sends_nothing(api, make_node, service, settle):
    result = api.replicate_node(make_node("i-src", uuid=str(uuidlib.uuid4())), make_node("i-target"))
    assert result.error and result.msg == "Unable to find source Cloud Worker pem data. Replication aborted."
    settle()
    assert service.processes[0].received == {}
