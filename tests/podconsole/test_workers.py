"""Workers on the console: listing, launch, termination and pod records."""
import pytest

from peers.worker import refused  # noqa: F401  (a fixture)

WORKERS = "/console/api/workernode/workernode/"


def pod(instance_id="wk-1", state="RUNNING", **extra):
    record = {"instance_id": instance_id, "name": "pod-" + instance_id,
              "wn_type": {"name": "small", "cpu_cores": 2, "memory_gb": 4}, "state": state}
    record.update(extra)
    return record


@pytest.fixture
def launch_args(pc, region, worker_type):
    from quorvanecore.nimbusmodel import CloudInstanceConfig, CloudInstanceTypeDef

    type_def = pc.K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(dict(worker_type))
    template = pc.InstanceTemplate(instance_template_id="registry.test/worker:2.1", name="2.1", created_date=None,
                                   region=region)
    config = CloudInstanceConfig.__new__(CloudInstanceConfig)
    config.instance_template = template
    config.name = "my worker"
    config.uuid = "not-sent"
    config.disk_size = 100
    assert isinstance(type_def, CloudInstanceTypeDef)
    return type_def, config


@pytest.fixture
def shut_down_minutes(pc, monkeypatch):
    def set_to(value):
        monkeypatch.setattr(type(pc.hostprefs_glbl), "user_settings__auto_shut_down_minutes", property(lambda s: value))

    return set_to


def test_listing_converts_every_pod(pc, client, console, region, account):
    console.pods = [pod("wk-1"), pod("wk-2", state="TERMINATING", display_name="")]
    nodes, result = client.get_nimbushosts()
    assert result.success
    a, b = nodes
    assert all(isinstance(n, pc.K8sCloudNode) for n in nodes)
    assert (a.instance_id, a.uuid, a.name, a.state) == ("wk-1", "wk-1", "pod-wk-1", pc.NodeState.RUNNING)
    assert (b.name, b.state) == ("", pc.NodeState.SHUTTING_DOWN)
    assert {n.dns_address for n in nodes} == {account[2]} and {n.port for n in nodes} == {443}
    assert all(n.passmint is client.k8s_token_manager and n.region is region for n in nodes)
    assert a.instance_type_def.instance_type == "small" and a.instance_type_def.default is False
    assert [(r["method"], r["path"]) for r in console.console_requests()] == [("GET", WORKERS)]


def test_listing_empty_and_plain_http(pc, make_region, console):
    client = pc.K8sConsoleClient(make_region(console.url, ssl=False))
    assert client.get_nimbushosts()[0] == []
    console.pods = [pod()]
    assert client.get_nimbushosts()[0][0].port == 80


@pytest.mark.parametrize("record, error", [
    ({"name": "n", "wn_type": {}, "state": "RUNNING"}, KeyError),
    (pod(state="SLEEPING"), ValueError),
])
def test_one_bad_pod_fails_the_listing(client, console, record, error):
    console.pods = [pod(), record]
    with pytest.raises(error):
        client.get_nimbushosts()


def test_pod_state_table(pc):
    table = {"UNKNOWN": "UNKNOWN", "PENDING": "PENDING", "RUNNING": "RUNNING", "TERMINATING": "SHUTTING_DOWN",
             "CAPACITY_NOT_AVAILABLE": "CAPACITY_NOT_AVAILABLE", "FAILED": "FAILED"}
    for text, member in table.items():
        assert pc.K8sResponseConverter.convert_pod_state_to_node_state(text) is pc.NodeState[member]
    with pytest.raises(ValueError, match="K8s state Running is not a valid Cloud Worker state"):
        pc.K8sResponseConverter.convert_pod_state_to_node_state("Running")


def test_pod_conversion_marks_default_in_place(pc, region, client):
    record = pod(display_name="shown")
    node = pc.K8sResponseConverter().convert_pod_dict_to_nimbushost(pod=record, port=8443, region=region,
                                                                     passmint=client.k8s_token_manager)
    assert record["wn_type"]["default"] is False
    assert (node.name, node.port) == ("shown", 8443)


def test_launch_sends_the_form_and_converts_the_new_pod(pc, client, console, launch_args, worker_type,
                                                        shut_down_minutes):
    console.worker_types = [worker_type]
    shut_down_minutes(45)
    node, result = client.launch_node(*launch_args)
    assert result.success and node.state == pc.NodeState.PENDING and node.name == "my worker"
    req, = console.console_requests()
    assert (req["method"], req["path"]) == ("POST", WORKERS)
    assert req["form"] == [("container_image", "registry.test/worker:2.1"), ("display_name", "my worker"),
                           ("worker_node_type", "small"), ("auto_shut_down_minutes", "45")]
    assert req["headers"]["Authorization"].startswith("Bearer ")


@pytest.mark.parametrize("additional, field", [(None, None), ("", None), ("gpu=1", "gpu=1"), (7, "7")])
def test_launch_additional_params(client, console, launch_args, worker_type, additional, field):
    console.worker_types = [worker_type]
    client.launch_node(*launch_args, additional_params=additional)
    form = console.console_requests()[0]["form"]
    assert [v for k, v in form if k == "additional_params"] == ([field] if field else [])
    assert form[-1][0] == ("additional_params" if field else "auto_shut_down_minutes")


def test_launch_refused_for_capacity(client, console, launch_args):
    console.reply("POST", WORKERS, 500, {"msg": "CapacityError: cluster full", "details": "d"})
    node, result = client.launch_node(*launch_args)
    assert node is None and result.error and result.user_error is True
    assert result.msg == "Could not start a new Cloud Worker.\nCapacityError: cluster full"


@pytest.mark.parametrize("reason, sent_reason", [
    (None, "api_requested"), ("", "api_requested"), ("user asked", "userasked"), ("sdk_requested", "sdk_requested"),
])
def test_terminate_reason(client, console, reason, sent_reason):
    console.pods = [pod("wk-1")]
    assert client.terminate_node("wk-1", stop_reason=reason).success
    req, = console.console_requests()
    assert (req["method"], req["path"]) == ("DELETE", WORKERS + "wk-1/?stop_reason=" + sent_reason)
    assert req["form"] == [] and console.pods[0]["state"] == "TERMINATING"


@pytest.mark.parametrize("instance_id, reason, path", [
    ("../../conn/connection/x", None, "..%2F..%2Fconn%2Fconnection%2Fx/?stop_reason=api_requested"),
    ("wk-1/?stop_reason=x", "a&b=c", "wk-1%2F%3Fstop_reason%3Dx/?stop_reason=a%26b%3Dc"),
    ("...", "r#x", ".../?stop_reason=r%23x"),
    (None, None, "None/?stop_reason=api_requested"),
])
def test_terminate_escapes_id_and_reason(client, console, instance_id, reason, path):
    result = client.terminate_node(instance_id, reason)
    req, = console.console_requests()
    assert req["path"] == WORKERS + path
    assert result.error and result.msg.startswith("Could not terminate Cloud Worker.")


@pytest.mark.parametrize("instance_id, reason", [("..", None), (".", None), ("wk-1", ".."), ("wk-1", ". .")])
def test_terminate_refuses_dot_segments(client, console, instance_id, reason):
    with pytest.raises(ValueError, match="cannot be used as a console path segment"):
        client.terminate_node(instance_id, reason)
    assert console.console_requests() == []


def test_terminate_checks_its_text_arguments(client, console):
    with pytest.raises(TypeError, match="instance_id"):
        client.terminate_node(5)
    with pytest.raises(TypeError, match="stop_reason"):
        client.terminate_node("wk-1", stop_reason=1)
    assert console.console_requests() == []


def test_unreachable_console_raises(pc, make_region, refused):
    import requests

    client = pc.K8sConsoleClient(make_region("http://127.0.0.1:%d" % refused))
    client.k8s_token_manager._access_token = "t"
    client.k8s_token_manager._existing_access_token_is_valid = lambda token_validity_sec=None: True
    with pytest.raises(requests.exceptions.ConnectionError):
        client.get_nimbushosts()
