"""Known worker services: the start request to worker process 0 (the worker
stand-in starts a small HTTP service), the tunnel on an EC2 worker, the
health checks and the wait, for each kind of node."""
import threading

import pytest
import requests

from peers.threads import fake_sleep
from peers.worker import WorkerService
from portbridge.conftest import free_port, wait_until
from patience import patient

TOKEN = "jwt-token"

# Services on local containers listen on their default ports (9000, 8585, ...).
pytestmark = pytest.mark.xdist_group("loopback-fixed-ports")


@pytest.fixture
def worker(pb, monkeypatch):
    """A node's worker service; nodes reach its process 0 by the local port rule."""
    import quorvanecore.callhub  # noqa: F401  (the API manager the start request goes through)
    from quorvanecore.socketframes import SysCmd

    with WorkerService() as svc:
        monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", svc.base)
        yield svc
        svc.ext.stop()


@pytest.fixture
def nm(pb):
    from quorvanecore import nimbusmodel

    return nimbusmodel


@pytest.fixture
def routed(nm, worker, monkeypatch):
    """Start requests for a routed node reach its worker stand-in (`worker`
    unless another is named) through a local twin: the stand-in serves plain
    WebSocket on 127.0.0.1 only, while the node's address is that of its
    sshd (EC2) or console (Kubernetes). Records (node, worker id) of each
    request in `node.sent`."""
    from quorvanecore.callhub import callhub_glbl
    from quorvanecore.socketframes import SysCmd

    real = callhub_glbl.get_response
    routes = {}

    def get_response(request, node=None, worker_id=None, **kwargs):
        twin, service = routes[id(node)]
        node.sent.append((node, worker_id))
        # The twin reaches that stand-in's processes by the local port rule.
        monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", service.base)
        return real(request, node=twin, worker_id=worker_id, **kwargs)

    # In the instance's own namespace, so the undo leaves no copy of the
    # method behind there (later tests read vars(callhub_glbl)).
    monkeypatch.setitem(vars(callhub_glbl), "get_response", get_response)

    def route(routed_node, service=worker):
        routed_node.sent = []
        twin = nm.LocalTestCloudNode(instance_id=f"twin-{len(routes)}", dns_address="127.0.0.1")
        twin.port = service.base
        routes[id(routed_node)] = (twin, service)
        return routed_node

    return route


@pytest.fixture
def ec2_node(nm, routed, sshd, worker_key):
    node = nm.AWSCloudNode(nm.CloudRegions.find("AWS", "us-east-1"), "i-ec2", None,
                           "6f1c1d8e-2b5a-4c39-9a57-0d3f6a1b2c4d", "w", sshd.address)
    worker_key(node.uuid)
    return routed(node)


@pytest.fixture
def second_worker(worker):
    """Another node's worker service; its services answer in words of their own."""
    with WorkerService() as svc:
        svc.ext.body = b"service of the second worker"
        yield svc


@pytest.fixture
def second_ec2_node(nm, routed, sshd, worker_key, second_worker):
    node = nm.AWSCloudNode(nm.CloudRegions.find("AWS", "us-east-1"), "i-ec2-2", None,
                           "0b2d4f6a-8c1e-4a3b-9d5f-7e9a1c3b5d7f", "w2", sshd.address)
    worker_key(node.uuid)
    return routed(node, second_worker)


@pytest.fixture
def local_node(nm, worker):
    node = nm.LocalTestCloudNode(instance_id="local-1", dns_address="127.0.0.1")
    node.port = worker.base
    return node


class Tokens:
    def __init__(self, token):
        self.token = token

    def get_access_token(self, *args):
        return self.token


@pytest.fixture
def k8s_node(nm, worker, routed):
    """A Kubernetes worker whose address is where the stand-in's service will listen."""
    port = free_port()
    worker.ext.bind = port
    worker.ext.token = TOKEN
    node = nm.K8sCloudNode(nm.K8sRegion(None, "eu-1"), "wn-7", None, "u-k8s", "w", f"127.0.0.1:{port}",
                           Tokens(TOKEN), port=80)
    return routed(node)


@pytest.fixture
def mgr(pb):
    m = pb.TCPTunnelManager()
    yield m
    m.disconnect_all_portbridges()


def request_fields(svc_name, port, **kw):
    fields = dict(svc_name=svc_name, port=port, dark_mode=True, auto_start_after_failure=False,
                  singleton_service_per_node=True, additional_start_args=None)
    fields.update(kw)
    return fields


def body(port):
    return requests.get(f"http://127.0.0.1:{port}/", timeout=patient(10)).content


def default_port_free(pb, name):
    port = pb.CoreDef.EXT_SVC_DEFAULT_PORTS[name]
    if pb.TCPTunnelManager._port_already_used(port):
        pytest.skip(f"port {port} is in use on this machine")
    return port


# ------------------------------------------------------------------ EC2

def test_ec2_start_opens_a_tunnel_to_the_reported_port(pb, mgr, ec2_node, worker):
    local = pb.TCPTunnelManager._find_port("mlflow")
    port, options = mgr.start_known_service("mlflow", ec2_node, additional_start_args="--x 1")
    assert (port, options) == (local, {"base_path": "/"})
    assert worker.ext.requests == [request_fields("mlflow", local, additional_start_args="--x 1")]
    assert worker.processes[0].received["StartExtSvc"] == 1 and ec2_node.sent == [(ec2_node, 0)]
    (t,) = mgr.portbridge_list
    remote = worker.ext.running["mlflow"].port
    assert (t.svc_name, t.instance_id, t.host_dns, t.remote_port, t.local_port) == (
        "mlflow", "i-ec2", ec2_node.dns_address, remote, local)
    from quorvanecore.hostfiles import InstanceFilesManager

    assert t.key_path == InstanceFilesManager().get_certificate_full_paths(ec2_node.uuid)[2]
    assert (t.keep_alive, t.open_browser) == (True, False) and " -C " in t.ssh_conn_str
    assert wait_until(t.test_http_connection, 20)
    assert body(local) == b"service up"
    assert mgr.is_svc_connection_healthy("mlflow", ec2_node) == (True, local)
    assert t.healthy_connection is True


def test_ec2_singleton_restart_takes_over_the_port(pb, mgr, ec2_node, worker):
    local, _ = mgr.start_known_service("mlflow", ec2_node)
    first = mgr.portbridge_list[0]
    assert wait_until(first.test_http_connection, 20)

    # A refused start leaves the working tunnel up.
    worker.fail["StartExtSvc"] = "no room on the worker"
    with pytest.raises(ConnectionError) as err:
        mgr.start_known_service("mlflow", ec2_node)
    assert str(err.value) == "Could not connect Cloud Worker web.\nno room on the worker\nNone"
    assert first.start_disconnect is False and body(local) == b"service up"
    assert worker.ext.requests[-1]["port"] == local
    del worker.fail["StartExtSvc"]

    assert mgr.start_known_service("mlflow", ec2_node)[0] == local
    old, new = mgr.portbridge_list
    assert old is first and old.start_disconnect is True and new.local_port == local
    assert wait_until(new.test_http_connection, 20)
    # The health check probes the newest connected tunnel of the pair.
    assert mgr.is_svc_connection_healthy("mlflow", ec2_node, False) == (True, local)
    assert new.healthy_connection is True and old.healthy_connection is not True


def test_ec2_second_service_without_singleton_gets_the_next_port(pb, mgr, ec2_node, worker):
    local, _ = mgr.start_known_service("airflow", ec2_node)
    assert wait_until(mgr.portbridge_list[0].test_tcp_connection, 20)
    local2, _ = mgr.start_known_service("airflow", ec2_node, singleton_service_per_node=False)
    assert local2 > local
    first, second = mgr.portbridge_list
    assert first.start_disconnect is False and second.local_port == local2
    assert worker.ext.requests[-1]["singleton_service_per_node"] is False


def test_two_workers_started_back_to_back_get_ports_of_their_own(pb, mgr, ec2_node, second_ec2_node):
    first, _ = mgr.start_known_service("mlflow", ec2_node)
    second, _ = mgr.start_known_service("mlflow", second_ec2_node)  # before the first ssh listens
    assert first != second
    assert [t.local_port for t in mgr.portbridge_list] == [first, second]
    for port, node, answer in [(first, ec2_node, b"service up"),
                               (second, second_ec2_node, b"service of the second worker")]:
        assert wait_until(lambda: mgr.is_svc_connection_healthy("mlflow", node) == (True, port), 20)
        assert body(port) == answer
    # Healthy, so nothing is started again.
    assert mgr.get_or_start_known_service("mlflow", second_ec2_node) == (second, None)


def _start_on_two_threads(mgr, *nodes):
    """mlflow started on each node from a thread of its own: {instance id: port}."""
    ports, errors = {}, []

    def start(node):
        try:
            ports[node.instance_id] = mgr.start_known_service("mlflow", node)[0]
        except BaseException as e:  # reported below, on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=start, args=(node,)) for node in nodes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    return ports


def test_starts_on_two_threads_get_ports_of_their_own(pb, mgr, ec2_node, second_ec2_node, monkeypatch):
    """Each start has chosen its port before either has its tunnel."""
    from quorvanecore.callhub import callhub_glbl

    both_chosen, one_at_a_time = threading.Barrier(2), threading.Lock()
    routed_call = vars(callhub_glbl)["get_response"]

    def meeting(*args, **kwargs):
        both_chosen.wait(timeout=patient(10))
        with one_at_a_time:  # the routes share the local port rule's setting
            return routed_call(*args, **kwargs)

    monkeypatch.setitem(vars(callhub_glbl), "get_response", meeting)
    ports = _start_on_two_threads(mgr, ec2_node, second_ec2_node)
    assert ports[ec2_node.instance_id] != ports[second_ec2_node.instance_id]
    for node, answer in [(ec2_node, b"service up"), (second_ec2_node, b"service of the second worker")]:
        port = ports[node.instance_id]
        assert wait_until(lambda: mgr.is_svc_connection_healthy("mlflow", node) == (True, port), 20)
        assert body(port) == answer


def test_a_port_its_ssh_could_not_listen_on_stays_with_its_tunnel(pb, mgr, ec2_node, second_ec2_node, worker_key):
    """While the tunnel lives, no other tunnel gets its port, and its own
    restart takes another: the port was never its ssh's."""
    import socket

    squatted = pb.TCPTunnelManager._find_port("mlflow")
    with socket.create_server(("127.0.0.1", squatted)):
        mgr.add_portbridge("mlflow", ec2_node.instance_id, ec2_node.dns_address, worker_key(ec2_node.uuid),
                           free_port(), squatted, keep_alive=False)
        (stuck,) = mgr.portbridge_list
        assert wait_until(lambda: b"Address already in use" in stuck.std_err, 20), stuck.std_err
    assert not pb.TCPTunnelManager._port_already_used(squatted)  # free again, yet still the tunnel's
    other, _ = mgr.start_known_service("mlflow", second_ec2_node)
    restarted, _ = mgr.start_known_service("mlflow", ec2_node)
    assert squatted not in (other, restarted) and other != restarted
    assert stuck.start_disconnect is True
    for port, answer in [(other, b"service of the second worker"), (restarted, b"service up")]:
        assert wait_until(lambda: pb.TCPTunnel.test_http_connection_on_port(port), 20), port
        assert body(port) == answer


def test_starts_on_two_threads_probing_at_once_get_ports_of_their_own(pb, mgr, ec2_node, second_ec2_node, monkeypatch):
    """The probe of a free port lets other threads run while it connects, so
    two starts may probe at once before either has its tunnel. Here each
    start's first probe waits for the other's to begin, as the interpreter
    may schedule them."""
    from quorvanecore.callhub import callhub_glbl

    real_probe = pb.TCPTunnelManager._port_already_used
    both_probing, probed = threading.Barrier(2), set()

    def probe(port):
        if threading.get_ident() not in probed:
            probed.add(threading.get_ident())
            try:
                both_probing.wait(timeout=patient(5))
            except threading.BrokenBarrierError:
                pass
        return real_probe(port)

    monkeypatch.setattr(pb.TCPTunnelManager, "_port_already_used", staticmethod(probe))
    one_at_a_time = threading.Lock()  # the routes share the local port rule's setting
    routed_call = vars(callhub_glbl)["get_response"]

    def serialized(*args, **kwargs):
        with one_at_a_time:
            return routed_call(*args, **kwargs)

    monkeypatch.setitem(vars(callhub_glbl), "get_response", serialized)
    ports = _start_on_two_threads(mgr, ec2_node, second_ec2_node)
    assert ports[ec2_node.instance_id] != ports[second_ec2_node.instance_id], ports
    for node, answer in [(ec2_node, b"service up"), (second_ec2_node, b"service of the second worker")]:
        port = ports[node.instance_id]
        assert wait_until(lambda: mgr.is_svc_connection_healthy("mlflow", node) == (True, port), 20)
        assert body(port) == answer


def test_a_tunnel_disconnected_while_its_ssh_starts_stays_down(pb, mgr, ec2_node, second_ec2_node):
    """A tunnel disconnected right after its start, before its thread has
    launched ssh, stays down: its port, handed to the next worker's tunnel,
    is served by that tunnel's ssh alone."""
    mgr.start_known_service("mlflow", ec2_node)
    (first,) = mgr.portbridge_list
    mgr.disconnect_all_portbridges()
    port, _ = mgr.start_known_service("mlflow", second_ec2_node)
    # Ends as soon as the first tunnel is back, so the failure is quick.
    wait_until(lambda: first.start_disconnect is not True
               or mgr.is_svc_connection_healthy("mlflow", second_ec2_node) == (True, port), 20)
    assert first.start_disconnect is True
    assert first.ssh_proc is None or first.ssh_proc.poll() is not None
    assert mgr.is_svc_connection_healthy("mlflow", second_ec2_node) == (True, port)
    assert body(port) == b"service of the second worker"


def test_ec2_health_without_a_connected_tunnel(pb, mgr, ec2_node, worker):
    assert mgr.is_svc_connection_healthy("mlflow", ec2_node) == (False, -1)
    mgr.start_known_service("mlflow", ec2_node)
    mgr.disconnect_all_portbridges()
    assert mgr.is_svc_connection_healthy("mlflow", ec2_node) == (False, -1)


def test_ec2_get_or_start_waits_for_the_service(pb, mgr, ec2_node, worker, CoreDef, monkeypatch):
    worker.ext.delay = 2
    port, options = mgr.get_or_start_known_service("jupyter_lab", ec2_node)
    assert options == {"base_path": "/"} and port == mgr.portbridge_list[0].local_port
    assert body(port) == b"service up"
    # Already answering: no further start request.
    assert mgr.get_or_start_known_service("jupyter_lab", ec2_node) == (port, None)
    assert len(worker.ext.requests) == 1


# ------------------------------------------------------------------ local container

def test_local_container_start_and_health(pb, mgr, local_node, worker):
    port = default_port_free(pb, "jupyter_lab")
    worker.ext.bind = "requested"
    assert mgr.start_known_service("jupyter_lab", local_node, True, False, None) == (port, {"base_path": "/"})
    assert worker.ext.requests == [request_fields("jupyter_lab", port, auto_start_after_failure=True,
                                                  singleton_service_per_node=False)]
    assert mgr.portbridge_list == []
    assert mgr.is_svc_connection_healthy("jupyter_lab", local_node) == (True, port)
    assert mgr.is_svc_connection_healthy("jupyter_lab", local_node, need_http_connection=False) == (True, port)
    worker.ext.stop()
    assert mgr.is_svc_connection_healthy("jupyter_lab", local_node) == (False, port)


def test_local_container_never_answering_ends_the_wait(pb, mgr, local_node, worker, CoreDef, monkeypatch):
    port = default_port_free(pb, "mlflow")
    worker.ext.delay = None
    monkeypatch.setattr(CoreDef, "PORTBRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC", 1)
    slept = []
    import time

    real_sleep = time.sleep
    fake_sleep(monkeypatch, lambda s: slept.append(s) or real_sleep(0.6))
    assert mgr.get_or_start_known_service("mlflow", local_node) == (port, {"base_path": "/"})
    assert slept.count(3) == 2 and len(worker.ext.requests) == 1


def test_dark_mode_is_sent(pb, local_node, worker):
    default_port_free(pb, "airflow")
    worker.ext.bind = "requested"
    pb.TCPTunnelManager(dark_mode=False).start_known_service("airflow", local_node)
    assert worker.ext.requests[0]["dark_mode"] is False


def test_unknown_name_on_a_local_container(pb, mgr, local_node, worker):
    with pytest.raises(KeyError):
        mgr.start_known_service("spark", local_node)
    assert worker.ext.requests == []


# ------------------------------------------------------------------ Kubernetes

def test_k8s_get_or_start_with_bearer_token(pb, mgr, k8s_node, worker):
    assert mgr.get_or_start_known_service("airflow", k8s_node) == (80, {"base_path": "/"})
    assert k8s_node.sent == [(k8s_node, 0)]
    assert worker.ext.requests == [request_fields("airflow", 8585)]
    seen = worker.ext.running["airflow"].seen
    assert seen[-1] == ("GET", "/wn/wn-7/airflow", "Bearer " + TOKEN)
    assert mgr.portbridge_list == []
    k8s_node.passmint.token = ""
    assert mgr.is_svc_connection_healthy("airflow", k8s_node) == (False, 80)
    assert seen[-1] == ("GET", "/wn/wn-7/airflow", None)


def test_k8s_notebook_is_always_started_and_probed_without_token(pb, mgr, k8s_node, worker):
    worker.ext.token = None
    assert mgr.get_or_start_known_service("jupyter_lab", k8s_node)[0] == 80
    assert mgr.get_or_start_known_service("jupyter_lab", k8s_node)[0] == 80
    assert [r["port"] for r in worker.ext.requests] == [9000, 9000]
    assert {auth for _, _, auth in worker.ext.running["jupyter_lab"].seen} == {None}
    assert worker.ext.running["jupyter_lab"].seen[-1][:2] == ("GET", "/wn/wn-7/jupyter")


# ------------------------------------------------------------------ other nodes

def test_other_node_kinds(pb, mgr, worker, log):
    import types

    node = types.SimpleNamespace(is_aws_ami=False, is_local_container=False, is_k8s=False, instance_id="i-x",
                                 uuid="u", dns_address="127.0.0.1", port=443)
    with pytest.raises(NotImplementedError) as err:
        mgr.start_known_service("mlflow", node)
    assert str(err.value) == "Using external service on this type of Cloud Worker is not supported yet"
    assert mgr.is_svc_connection_healthy("mlflow", node) == (False, -1)
    assert worker.ext.requests == [] and log.lines() == []


def test_stop_known_service_always_raises(pb, mgr, local_node):
    with pytest.raises(NotImplementedError) as err:
        mgr.stop_known_service("mlflow", local_node)
    assert str(err.value) == ""


def test_service_name_must_be_text(pb, mgr, local_node):
    for op in (mgr.start_known_service, mgr.get_or_start_known_service, mgr.is_svc_connection_healthy,
               mgr.stop_known_service):
        with pytest.raises(TypeError, match="svc_name"):
            op(5, local_node)
