import datetime as dt
import logging

import pytest

from peers import container_engine
from peers.programs import wait_until as wait_for


@pytest.fixture
def engine(tmp_path, monkeypatch):
    return container_engine.on_path(tmp_path, monkeypatch)


@pytest.fixture
def local_enabled(nh, monkeypatch):
    def set_to(on):
        monkeypatch.setattr(type(nh.basesettings_glbl), "cloud__local_container_enabled", property(lambda self: on))
    set_to(True)
    return set_to


@pytest.fixture
def manager(nh, nm, local_enabled):
    return nh.LocalContainerNodeManager(nm.CloudRegions.get_local_container_region())


@pytest.fixture
def free_ports(nh, monkeypatch):
    # Loopback ports 50000 and up may be held by other tests' worker stand-ins.
    monkeypatch.setattr(nh.ContainerHelper, "_port_already_used", staticmethod(lambda port: False))


@pytest.fixture
def config(nm):
    def make(version="2.0.1", template=True):
        tmpl = nm.InstanceTemplate(instance_template_id="t", name="t", created_date=None, region=None,
                                   version=version) if template else None
        return nm.CloudInstanceConfig(instance_template=tmpl)
    return make


def test_fields_and_class(nh, manager):
    assert list(vars(manager))[-1] == "boxrunner"
    assert isinstance(manager.boxrunner, nh.ContainerHelper)
    ops = [k for k in vars(nh.LocalContainerNodeManager) if not k.startswith("__") or k == "__init__"]
    assert ops[:8] == ["__init__", "list_instances", "launch_node", "start_node", "stop_node", "terminate_node",
                       "list_instance_templates", "list_instance_types"]
    assert not nh.LocalContainerNodeManager.__abstractmethods__


@pytest.mark.parametrize("containers, expected", [
    ({}, []),
    ({"other": True}, []),
    ({"quorvane": True}, ["RUNNING"]),
    ({"quorvane": False}, ["STOPPED"]),
])
def test_list_instances(nm, manager, engine, containers, expected):
    for name, running in containers.items():
        engine.add_container(name, running=running)
    nodes, result = manager.list_instances()
    assert result.success
    assert [n.state for n in nodes] == [getattr(nm.NodeState, s) for s in expected]
    assert all(isinstance(n, nm.LocalTestCloudNode) and n.instance_id == "localhost" for n in nodes)


def test_engine_down_lists_nothing(manager, engine):
    engine.script(["ps"], stderr="Cannot connect to the daemon\n", status=1)
    assert manager.list_instances()[0] == []


def test_refresh_caches_the_listed_node(nm, manager, engine):
    engine.add_container("quorvane", running=False)
    assert manager.refresh_node_list().success
    (node,) = manager.get_node_list()
    assert node.state == nm.NodeState.STOPPED and not node.ready


def test_launch(nm, manager, engine, free_ports, fresh_home, config):
    (fresh_home / "quorvane").mkdir()
    node, result = manager.launch_node(instance_type_def=None, instance_config=config("2.0.1"), auth=None,
                                       username="someone", wait_until_cloud_provider_ready=True,
                                       additional_params="x")
    assert result.success and node.state == nm.NodeState.STARTING and node.instance_id == "localhost"
    (call,) = engine.calls()
    assert call["argv"][0] == "run" and call["argv"][-1] == nh_image(manager) + ":2.0.1"
    assert manager.get_node_list() == []  # the cache fills at the next refresh
    nodes, _ = manager.list_instances()
    assert [n.state for n in nodes] == [nm.NodeState.RUNNING]


def nh_image(manager):
    return manager.boxrunner.QVN_CONTAINER_IMAGE_NAME


def test_failed_launch_result_passes_unchanged(manager, engine, free_ports, fresh_home, config):
    (fresh_home / "quorvane").mkdir()
    engine.add_container("quorvane")
    node, result = manager.launch_node(None, config("2.0.1"))
    assert node is None and result.msg == f"Error occurred while running container image : {nh_image(manager)}:2.0.1."


def test_dry_run_runs_nothing(nh, manager, engine, free_ports, fresh_home, config):
    (fresh_home / "quorvane").mkdir()
    node, result = manager.launch_node(None, config("2.0.1"), username="dry_run", dry_run=True)
    assert node is None and not result.success
    assert result.error_code == nh.OPResultErrorCode.DRY_RUN_OPERATION
    assert engine.calls() == []


@pytest.mark.parametrize("make", [
    lambda config: None,
    lambda config: config(template=False),
    lambda config: config(version=""),
    lambda config: config(version=None),
])
def test_launch_without_version(manager, engine, config, make):
    with pytest.raises(AssertionError, match="^Version must be provided to start a new local container$"):
        manager.launch_node(None, make(config), dry_run=True)
    assert engine.calls() == []


@pytest.mark.parametrize("reboot, verb", [(False, "start"), (True, "restart")])
def test_start_node(manager, engine, reboot, verb):
    engine.add_container("quorvane", running=False)
    assert manager.start_node("localhost", reboot=reboot) is None
    assert wait_for(lambda: engine.containers()["quorvane"]["running"])
    assert [c["argv"] for c in engine.calls()] == [[verb, "quorvane"]]


def test_stop_node(manager, engine):
    engine.add_container("quorvane", running=True)
    assert manager.stop_node("anything") is None
    assert wait_for(lambda: not engine.containers()["quorvane"]["running"])


def test_terminate_returns_the_removal_result(manager, engine, monkeypatch):
    engine.add_container("quorvane")
    seen = []
    real = type(manager.boxrunner).delete_quorvane_container
    monkeypatch.setattr(type(manager.boxrunner), "delete_quorvane_container",
                        lambda self: seen.append(real(self)) or seen[-1])
    result = manager.terminate_node("localhost", stop_reason="done")
    assert result is seen[0] and result.success
    assert engine.containers() == {}


@pytest.mark.parametrize("op, args", [("start_node", ()), ("stop_node", ()), ("terminate_node", ())])
def test_instance_id_type(manager, engine, op, args):
    with pytest.raises(TypeError):
        getattr(manager, op)(42, *args)
    assert engine.calls() == []


@pytest.mark.parametrize("enabled", [True, False])
def test_instance_templates(nm, manager, engine, local_enabled, enabled):
    local_enabled(enabled)
    engine.add_image(nh_image(manager), "2.0.1", "aaa")
    engine.add_image(nh_image(manager), "latest", "bbb")
    before = dt.datetime.now()
    templates, result = manager.list_instance_templates()
    assert result.success
    assert [(t.instance_template_id, t.name, t.version) for t in templates] == [("2.0.1",) * 3, ("latest",) * 3]
    for t in templates:
        assert before <= t.created_date <= dt.datetime.now() and t.created_date.tzinfo is None
        assert (t.is_gpu, t.min_app_version, t.rec_app_version) == (False, None, None)
        assert (t.region is None) is not enabled
        if enabled:
            assert t.region.cloud == "local"


def test_no_image_versions(manager, engine, log):
    engine.script(["images"], status=1)
    assert manager.list_instance_templates(is_public=False)[0] == []
    assert log.lines(logging.ERROR) == []


def test_instance_types(nm, manager):
    types, result = manager.list_instance_types()
    assert result.success and [t.instance_type for t in types] == ["local.container"]
