"""The Kubernetes node manager against the console stand-in."""
import pytest

from peers.k8s_console import ConsolePeer

WORKERS = "/console/api/workernode/workernode/"
EMAIL, PASSWORD = "me@quorvane.test", "pw"


@pytest.fixture
def console():
    peer = ConsolePeer(users={EMAIL: PASSWORD}).start()
    peer.worker_types = [{"name": "small", "cpu_cores": 2, "memory_gb": 4}]
    peer.templates = [{"url": "reg/w:2.0", "version": "2.0", "min_app_version": "1", "rec_app_version": "2"}]
    yield peer
    peer.stop()


@pytest.fixture
def k8s(nh, nm, console):
    from quorvanecore.wirepods import K8sConfig

    region = nm.K8sRegion(K8sConfig(host_url=console.url, host_dns="127.0.0.1", ssl=False, email=EMAIL,
                                    password=PASSWORD))
    return nh.K8sNodeManager(region)


@pytest.fixture
def launch_args(k8s):
    from quorvanecore.nimbusmodel import CloudInstanceConfig

    types, _ = k8s.list_instance_types()
    templates, _ = k8s.list_instance_templates()
    config = CloudInstanceConfig.__new__(CloudInstanceConfig)
    config.instance_template = templates[0]
    config.name = "my worker"
    return {"instance_type_def": types[0], "instance_config": config}


def sent(console):
    return [(r["method"], r["path"], r["form"]) for r in console.console_requests()]


def test_construction(nh, k8s, nm):
    from quorvanecore.podconsole import K8sConsoleClient

    assert isinstance(k8s, nh.NodeManager) and not isinstance(k8s, nh.CloudKeyPairManager)
    assert isinstance(k8s.console_client, K8sConsoleClient) and k8s.console_client.region is k8s.region
    assert list(vars(k8s))[-1] == "console_client" and k8s.get_node_list() == []


def test_launch_forwards_and_does_not_cache(nm, k8s, console, launch_args):
    node, result = k8s.launch_node(auth=object(), username="someone", wait_until_cloud_provider_ready=True,
                                   additional_params="x=1", **launch_args)
    assert result.success and node.state == nm.NodeState.PENDING
    method, path, form = sent(console)[-1]
    assert (method, path) == ("POST", WORKERS) and ("additional_params", "x=1") in form
    assert k8s.get_node_list() == []
    assert k8s.refresh_node_list().success
    assert [(n.instance_id, n.state) for n in k8s.get_node_list()] == [(node.instance_id, nm.NodeState.PENDING)]


def test_same_launch_request_with_or_without_auth(k8s, console, launch_args):
    k8s.launch_node(**launch_args)
    k8s.launch_node(auth=object(), username="u", **launch_args)
    first, second = [r for r in sent(console) if r[0] == "POST"]
    assert first == second


def test_dry_run_launches_nothing(nh, k8s, console, launch_args):
    before = len(console.requests)
    node, result = k8s.launch_node(dry_run=True, username="dry_run", **launch_args)
    assert node is None and result.error and result.msg is None
    assert result.error_code == nh.OPResultErrorCode.DRY_RUN_OPERATION
    assert len(console.requests) == before and console.pods == []


@pytest.mark.parametrize("call", [
    lambda m: m.start_node("wk-1"), lambda m: m.start_node("wk-1", True, True), lambda m: m.stop_node("wk-1"),
    lambda m: m.stop_node(instance_id=None),
])
def test_start_and_stop_do_nothing(k8s, console, make_node, call):
    k8s.set_node(make_node("wk-1"))
    before = len(console.requests)
    assert call(k8s) is None
    assert len(console.requests) == before
    assert [(n.instance_id, n.state.name) for n in k8s.get_node_list()] == [("wk-1", "STOPPED")]


def test_terminate_forwards(k8s, console, launch_args):
    node, _ = k8s.launch_node(**launch_args)
    assert k8s.terminate_node(instance_id=node.instance_id, stop_reason="user asked").success
    assert sent(console)[-1][:2] == ("DELETE", WORKERS + node.instance_id + "/?stop_reason=userasked")
    assert k8s.terminate_node("wk-404").msg.startswith("Could not terminate Cloud Worker.")


def test_listings_forward(k8s, console):
    templates, result = k8s.list_instance_templates(is_public=False)
    assert result.success and [t.version for t in templates] == ["2.0"]
    k8s.list_instance_templates()
    paths = [p for _, p, _ in sent(console)]
    assert paths[-1] == paths[-2] == "/console/api/workernode/workernodetemplate/"
    types, result = k8s.list_instance_types()
    assert [t.instance_type for t in types] == ["small"]


@pytest.mark.parametrize("call", [
    lambda m: m.start_node(1), lambda m: m.stop_node(1.0), lambda m: m.terminate_node(b"x"),
])
def test_instance_id_is_checked(k8s, call):
    with pytest.raises(TypeError, match="instance_id"):
        call(k8s)


@pytest.mark.parametrize("status", [401, 503])
def test_refused_listing_keeps_cache_and_worker_ids(nh, k8s, console, make_node, status):
    k8s.set_node(make_node("wk-1", state="RUNNING", worker_ids=[1, 2]))
    console.reply("GET", WORKERS, status, {"msg": "no"})
    result = k8s.refresh_node_list()
    assert result.error and result.msg == "Could not list Cloud Workers\nno"
    assert [(n.instance_id, n.worker_id_list) for n in k8s.get_node_list()] == [("wk-1", [1, 2])]


def test_unreachable_console_gives_the_refresh_error(k8s, console, make_node):
    k8s.set_node(make_node("wk-1"))
    k8s.console_client._get_auth_header()
    console.stop()
    result = k8s.refresh_node_list()
    assert result.error and result.msg.startswith("Error occurred while refreshing Cloud Worker list")
    assert [n.instance_id for n in k8s.get_node_list()] == ["wk-1"]


def test_refresh_keeps_worker_ids_of_listed_pods(k8s, console, make_node, no_retry_sleep):
    console.pods = [{"instance_id": "wk-1", "name": "p", "wn_type": {"name": "small", "cpu_cores": 2,
                                                                      "memory_gb": 4}, "state": "PENDING"}]
    k8s.set_node(make_node("wk-1", worker_ids=[4]))
    k8s.set_node(make_node("wk-gone", worker_ids=[5]))
    assert k8s.refresh_node_list().success
    node, = k8s.get_node_list()
    assert (node.instance_id, node.worker_id_list, node.ready) == ("wk-1", [4], False)
