"""The tunnel list and the port rules of the known services."""
import socket
from contextlib import ExitStack

import pytest

from portbridge.conftest import free_port


class FakeTunnel:
    """Stands in for TCPTunnel in the manager's list operations."""

    made = []

    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)
        self.calls = []
        FakeTunnel.made.append(self)

    def connect(self):
        self.calls.append("connect")

    def disconnect(self):
        self.calls.append("disconnect")


@pytest.fixture
def fake_tunnels(pb, monkeypatch):
    FakeTunnel.made = []
    monkeypatch.setattr(pb, "TCPTunnel", FakeTunnel)
    return FakeTunnel.made


@pytest.fixture
def mgr(pb):
    return pb.TCPTunnelManager()


def add(mgr, svc="mlflow", instance="i-1", local=5500):
    mgr.add_portbridge(svc, instance, "w.example", "/k/key", 5000, local)


def listen(stack, port):
    try:
        return stack.enter_context(socket.create_server(("127.0.0.1", port)))
    except OSError:
        return None  # held by someone else: in use all the same


def test_new_manager(pb, mgr):
    assert vars(mgr) == {"logger": mgr.logger, "portbridge_list": [], "dark_mode": True}
    assert pb.TCPTunnelManager(False).dark_mode is False


def test_add_passes_every_value_and_connects(mgr, fake_tunnels):
    mgr.add_portbridge("mlflow", "i-1", "w.example", "/k/key", 5000, 5500, keep_alive=False, compress=False)
    (t,) = fake_tunnels
    assert mgr.portbridge_list == [t] and t.calls == ["connect"]
    assert {k: v for k, v in vars(t).items() if k != "calls"} == dict(
        svc_name="mlflow", instance_id="i-1", host_dns="w.example", key_path="/k/key", remote_port=5000,
        local_port=5500, keep_alive=False, open_browser=False, compress=False)


def test_add_records_nothing_when_connect_fails(mgr, fake_tunnels, monkeypatch):
    monkeypatch.setattr(FakeTunnel, "connect", lambda self: (_ for _ in ()).throw(RuntimeError("no thread")))
    with pytest.raises(RuntimeError):
        add(mgr)
    assert mgr.portbridge_list == []


def test_remove_drops_only_the_first_match(mgr, fake_tunnels, log):
    add(mgr)
    add(mgr, local=5501)
    mgr.remove_portbridge("i-1", "mlflow")
    first, second = fake_tunnels
    assert mgr.portbridge_list == [second] and first.calls[-1] == "disconnect" and second.calls == ["connect"]
    assert log.lines() == ["Removed tcp tunnel for instance id: i-1"]
    mgr.remove_portbridge("i-9", "mlflow")
    assert mgr.portbridge_list == [second] and log.lines() == ["Removed tcp tunnel for instance id: i-1"]


@pytest.mark.parametrize("instance_id, hit", [(None, [0, 1, 2]), ("i-1", [0, 2]), ("", [])])
def test_disconnect_all(mgr, fake_tunnels, log, instance_id, hit):
    add(mgr, "mlflow", "i-1")
    add(mgr, "airflow", "i-2")
    add(mgr, "jupyter_lab", "i-1")
    mgr.disconnect_all_portbridges(instance_id)
    assert [i for i, t in enumerate(fake_tunnels) if "disconnect" in t.calls] == hit
    assert len(mgr.portbridge_list) == 3
    assert log.lines() == ["Disconnecting tcp tunnel for " + fake_tunnels[i].svc_name for i in hit]


def test_singleton_kill(mgr, fake_tunnels):
    node = type("Node", (), {"instance_id": "i-1"})()
    assert mgr._kill_existing_tunnel_for_singleton_svc("mlflow", node) == -1
    add(mgr, local=5500)
    add(mgr, "airflow", local=8585)
    add(mgr, local=5507)
    assert mgr._kill_existing_tunnel_for_singleton_svc("mlflow", node) == 5507
    assert ["disconnect" in t.calls for t in fake_tunnels] == [True, False, True]
    assert len(mgr.portbridge_list) == 3


@pytest.mark.parametrize("name", ["svc_name", "instance_id", "host_dns", "key_path"])
def test_add_refuses_other_kinds(mgr, fake_tunnels, name):
    values = dict(svc_name="mlflow", instance_id="i", host_dns="h", key_path="k", remote_port=1, local_port=2)
    values[name] = 3
    with pytest.raises(TypeError, match=name):
        mgr.add_portbridge(**values)
    assert fake_tunnels == []


def test_port_already_used(pb):
    port = free_port()
    assert pb.TCPTunnelManager._port_already_used(port) is False
    with socket.create_server(("127.0.0.1", port)):
        assert pb.TCPTunnelManager._port_already_used(port) is True
    with socket.create_server(("127.0.0.1", 0), backlog=1) as silent:  # never accepts
        assert pb.TCPTunnelManager._port_already_used(silent.getsockname()[1]) is True


@pytest.mark.xdist_group("loopback-fixed-ports")  # default service ports 9000-9100, 8585
def test_find_port(pb):
    with ExitStack() as stack:
        if pb.TCPTunnelManager._port_already_used(9000):
            pytest.skip("port 9000 is in use on this machine")
        assert pb.TCPTunnelManager._find_port("jupyter_lab") == 9000
        listen(stack, 9000)
        listen(stack, 9001)
        found = pb.TCPTunnelManager._find_port("jupyter_lab")
        assert found >= 9002 and not pb.TCPTunnelManager._port_already_used(found)


@pytest.mark.xdist_group("loopback-fixed-ports")  # default service ports 9000-9100, 8585
def test_find_port_with_all_taken(pb):
    with ExitStack() as stack:
        for port in range(9000, 9100):
            listen(stack, port)
        with pytest.raises(ConnectionError) as err:
            pb.TCPTunnelManager._find_port("jupyter_lab")
    assert str(err.value) == "Could not find a suitable local port in range 9000 - 9100"


def test_find_port_knows_only_full_names(pb):
    with pytest.raises(KeyError):
        pb.TCPTunnelManager._find_port("jupyter")


@pytest.mark.parametrize("name, port", [("JupyterLab", 8888), ("jupyter_lab", 8888), ("MLflow-UI", 5000),
                                        ("Airflow", 8585)])
def test_default_port(pb, name, port):
    assert pb.TCPTunnelManager.get_default_port(name) == port


def test_default_port_unknown(pb):
    with pytest.raises(NotImplementedError, match="^Unknown service spark$"):
        pb.TCPTunnelManager.get_default_port("Spark")


@pytest.mark.xdist_group("loopback-fixed-ports")  # default service ports 9000-9100, 8585
def test_used_port_service_names(pb):
    used = pb.TCPTunnelManager._port_already_used
    if any(used(p) for p in (9000, 5500, 8585)):
        pytest.skip("a default service port is in use on this machine")
    assert pb.TCPTunnelManager.get_used_port_service_names() == []
    with ExitStack() as stack:
        listen(stack, 8585)
        listen(stack, 9000)
        assert pb.TCPTunnelManager.get_used_port_service_names() == ["jupyter_lab", "airflow"]


def test_remove_really_disconnects_a_tunnel(pb, mgr, sshd, worker_key, http_service):
    from portbridge.conftest import wait_until

    svc = http_service()
    local = free_port()
    mgr.add_portbridge("mlflow", "i-1", sshd.address, worker_key(), svc.port, local, keep_alive=False)
    (t,) = mgr.portbridge_list
    assert wait_until(t.test_http_connection, 20)
    mgr.remove_portbridge("i-1", "mlflow")
    assert mgr.portbridge_list == [] and t.ssh_proc.poll() is not None
    assert not pb.TCPTunnelManager._port_already_used(local)


class Named(str):
    def lower(self):
        return 5


def test_default_port_takes_a_text_and_checks_no_kind(pb):
    assert pb.TCPTunnelManager.get_default_port(Named("MLflow")) == 5000
    # No kind check: what has no lower() fails there.
    with pytest.raises(AttributeError, match="lower"):
        pb.TCPTunnelManager.get_default_port(None)
