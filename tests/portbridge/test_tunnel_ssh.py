"""Tunnels through a real sshd on 127.0.0.2:22: forwarding, disconnect,
the ssh guard, the proxy hop and the keep-alive loop."""
import os
import subprocess
import threading
import time

import pytest
import requests

from portbridge.conftest import accepts, free_port, wait_until
from peers.connect_proxy import ConnectProxy
from patience import patient


@pytest.fixture
def forward(pb, sshd, worker_key, http_service, tunnels):
    """A tunnel from a free local port to a fresh HTTP service behind sshd."""

    def make(keep_alive=False, service=None, host=sshd.address, **kw):
        service = service or http_service()
        local = free_port()
        t = tunnels("mlflow", "i-1", host, worker_key(), service.port, local, keep_alive=keep_alive, **kw)
        return t, service, local

    return make


def get(port):
    return requests.get(f"http://127.0.0.1:{port}/x", timeout=patient(10))


def test_forwards_bytes_and_disconnect_frees_the_port(pb, forward, sshd, log):
    t, service, local = forward()
    t.connect()
    assert wait_until(t.test_http_connection, 20), (t.std_err, open(sshd.log_path).read()[-2000:])
    reply = get(local)
    assert reply.status_code == 200 and reply.content == b"hello through the tunnel"
    assert service.seen[-1][:2] == ("GET", "/x")
    # The worker's key was remembered beside the key file.
    known = open(os.path.join(os.path.dirname(t.key_path), "known_hosts")).read()
    assert sshd.host_key_line[1] in known
    proc = t.ssh_proc
    t.disconnect()
    assert proc.returncode is not None  # reaped before disconnect returned
    assert not pb.TCPTunnelManager._port_already_used(local)
    assert wait_until(lambda: any(l.startswith("Stopped TCP tunnel. std_out:") for l in log.lines()))


def test_second_connect_while_running_starts_no_second_ssh(pb, forward, monkeypatch):
    started = []
    real = subprocess.Popen

    def counting(*args, **kwargs):
        started.append(args[0])
        return real(*args, **kwargs)

    monkeypatch.setattr(subprocess, "Popen", counting)
    t, _, local = forward()
    t.connect()
    t.connect()  # before the first ssh has even been started
    assert wait_until(t.test_tcp_connection, 20)
    t.connect()  # while it runs
    time.sleep(0.5)
    assert len(started) == 1
    proc = t.ssh_proc
    t.disconnect()
    assert proc.returncode is not None and not accepts("127.0.0.1", local)
    # A disconnected tunnel connects again.
    t.connect()
    assert wait_until(t.test_tcp_connection, 20) and len(started) == 2 and t.ssh_proc is not proc


def test_unknown_key_is_refused_without_asking(pb, forward, tmp_path):
    t, _, local = forward()
    other = tmp_path / "other_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(other)], check=True)
    os.replace(other, t.key_path)
    t._connect_worker()  # ends on its own: no prompt, no forward
    assert b"Permission denied" in t.std_err and not accepts("127.0.0.1", local)


def test_changed_host_key_is_refused(pb, forward):
    t, _, local = forward()
    known = os.path.join(os.path.dirname(t.key_path), "known_hosts")
    with open(known, "w") as f:
        f.write("127.0.0.2 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n")
    t._connect_worker()
    assert b"REMOTE HOST IDENTIFICATION HAS CHANGED" in t.std_err and not accepts("127.0.0.1", local)


def test_forward_failure_ends_ssh(pb, forward):
    t, _, local = forward()
    with __import__("socket").create_server(("127.0.0.1", local)):
        t._connect_worker()  # the local port is taken: ssh gives up instead of running without it
    assert t.ssh_proc.returncode not in (None, 0)


def proxy_conf(pb, monkeypatch, proxy, credentials):
    from quorvanecore.basesettings import CoreConf

    conf = CoreConf()
    conf.network__proxy_host = "127.0.0.1"
    conf.network__proxy_port = str(proxy.port)
    if credentials:
        conf.network__proxy_user, conf.network__proxy_pwd = credentials
    monkeypatch.setattr(pb, "basesettings_glbl", conf)


@pytest.mark.parametrize("credentials", [("pu", "p@ss:w rd%$"), None])
def test_tunnel_through_connect_proxy(pb, forward, monkeypatch, credentials, log, CoreDef):
    monkeypatch.setattr(CoreDef, "DEBUG", True)
    # The worker's name is known to the proxy only: ssh must go through it.
    with ConnectProxy(credentials=credentials, resolve={"worker.behind.proxy": "127.0.0.2"}) as proxy:
        proxy_conf(pb, monkeypatch, proxy, credentials)
        t, _, local = forward(host="worker.behind.proxy")
        assert "ProxyCommand" in t.ssh_conn_str
        t.connect()
        assert wait_until(t.test_http_connection, 20), t.std_err
        assert get(local).content == b"hello through the tunnel"
        assert proxy.requests == ["CONNECT worker.behind.proxy:22 HTTP/1.1"]
        if credentials:
            assert proxy.seen_auth == [credentials]
            assert all(credentials[1] not in line for line in log.lines())
            assert credentials[1] not in t.ssh_conn_str
        t.disconnect()


def test_wrong_proxy_password_ends_ssh(pb, forward, monkeypatch):
    with ConnectProxy(credentials=("pu", "right")) as proxy:
        proxy_conf(pb, monkeypatch, proxy, ("pu", "wrong"))
        t, _, local = forward()
        t._connect_worker()
        assert b"407" in t.std_err and not accepts("127.0.0.1", local)


# ------------------------------------------------------------------ keep-alive

def loop_done(t, timeout=30):
    return wait_until(lambda: t.keep_alive_thread_working is False, timeout)


def test_keep_alive_restarts_a_killed_ssh(pb, forward, fast_keep_alive, log):
    fast_keep_alive()
    t, _, local = forward(keep_alive=False)
    t.connect()
    assert wait_until(t.test_http_connection, 20)
    # Connecting the running tunnel again only adds the loop, so its first
    # probe (3 seconds on) finds the forward up however slow ssh started.
    t.keep_alive = True
    first = t.ssh_proc
    t.connect()
    assert t.keep_alive_thread_working is True  # set by connect, before the loop runs
    assert t.ssh_proc is first
    assert wait_until(lambda: t.is_http_connection is not None, 20)
    assert t.is_http_connection is True and "HTTP connection detected" in log.lines()
    assert wait_until(lambda: t.healthy_connection is True, 20)
    first.kill()
    # The restart runs on the loop's thread, which makes no probes while it lasts.
    assert wait_until(lambda: t.ssh_proc is not first and t.test_http_connection(), 30)
    assert t.healthy_connection is False and "Connection issue detected" in log.lines()
    assert get(local).content == b"hello through the tunnel"
    t.disconnect()
    assert loop_done(t, 10)


def test_keep_alive_gives_up_when_sshd_is_gone(pb, doomed_sshd, forward, fast_keep_alive, log):
    fast_keep_alive(give_up=2)
    t, _, local = forward(keep_alive=True, host=doomed_sshd.address)
    t.connect()
    assert wait_until(lambda: t.healthy_connection is True, 20)
    doomed_sshd.stop()
    assert loop_done(t, 30)
    assert "Cannot reconnect tcp tunnel mlflow for 2 seconds. Giving up" in log.lines()
    assert t.start_disconnect is False and t.ssh_proc.poll() is not None
    # A later connect gets a loop again.
    t.connect()
    assert t.keep_alive_thread_working is True
    t.disconnect()
    assert loop_done(t, 10)


def test_never_healthy_tunnel_gives_up_too(pb, worker_key, tunnels, fast_keep_alive, log, ssh_folder):
    fast_keep_alive(give_up=1)
    # Nothing listens on 127.0.0.4:22: every restart fails at once.
    t = tunnels("airflow", "i-2", "127.0.0.4", worker_key(), 1, free_port())
    t.connect()
    assert loop_done(t, 30)
    assert "Cannot reconnect tcp tunnel airflow for 1 seconds. Giving up" in log.lines()
    assert t.healthy_connection is False and t.is_http_connection is False


def test_disconnect_while_the_loop_sleeps(pb, forward, fast_keep_alive, log):
    fast_keep_alive(sleep=1)
    t, _, _ = forward(keep_alive=True)
    t.connect()
    assert wait_until(lambda: t.healthy_connection is True, 20)
    t.disconnect()
    assert loop_done(t, 10)
    assert not any("Giving up" in l for l in log.lines())


def test_plain_tcp_service_is_never_retested_over_http(pb, forward, fast_keep_alive, monkeypatch):
    import socket

    fast_keep_alive(nth=1)
    raw = socket.create_server(("127.0.0.1", 0))  # accepts, never speaks HTTP

    def serve():
        while True:
            try:
                conn, _ = raw.accept()
            except OSError:
                return
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    calls = []
    real = pb.TCPTunnel.test_http_connection_on_port
    monkeypatch.setattr(pb.TCPTunnel, "test_http_connection_on_port",
                        staticmethod(lambda port: calls.append(port) or real(port)))

    class Svc:
        port = raw.getsockname()[1]

    t, _, local = forward(keep_alive=True, service=Svc)
    t.connect()
    assert wait_until(lambda: t.is_http_connection is False, 20)
    time.sleep(1.5)  # several healthy passes with nth=1
    assert t.healthy_connection is True and calls == [local]
    t.disconnect()
    raw.shutdown(socket.SHUT_RDWR)  # wakes the accept: closing alone would leave it listening
    raw.close()
    assert loop_done(t, 10)


# ------------------------------------------------------------------ life and health

def ssh_gone(pid):
    """Whether process `pid` has ended (a zombie nobody reaped counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("keep_alive", [False, True])
def test_dropped_connected_tunnel_kills_its_ssh(pb, sshd, worker_key, http_service, keep_alive):
    import gc

    service, local = http_service(), free_port()
    t = pb.TCPTunnel("mlflow", "i-1", sshd.address, worker_key(), service.port, local, keep_alive=keep_alive)
    t.connect()
    assert wait_until(t.test_http_connection, 20)
    proc = t.ssh_proc
    del t
    gc.collect()
    assert wait_until(lambda: proc.poll() is not None, 10)
    assert not accepts("127.0.0.1", local)


FRONT_END = r"""
import signal, sys, time
from quorvanecore.portbridge import TCPTunnelManager

host, key, remote, local, ending, wait = sys.argv[1:]
mgr = TCPTunnelManager()
mgr.add_portbridge("mlflow", "i-1", host, key, int(remote), int(local))
tunnel = mgr.portbridge_list[0]
end = time.monotonic() + float(wait)
while not tunnel.test_http_connection() and time.monotonic() < end:
    time.sleep(0.1)
up = tunnel.test_http_connection()
if not up:
    print("ssh:", tunnel.ssh_proc.poll(), tunnel.std_err, file=sys.stderr, flush=True)
print(tunnel.ssh_proc.pid, up, flush=True)
if ending == "exit":
    sys.exit(0)
if ending == "error":
    raise RuntimeError("the front end failed")
time.sleep(2 * float(wait))  # until the test's signal
"""


@pytest.mark.parametrize("ending", ["exit", "error", "SIGTERM", "SIGKILL"])
def test_no_ssh_outlives_the_interpreter(sshd, worker_key, http_service, ending):
    import signal
    import sys

    if ending.startswith("SIG") and not sys.platform.startswith("linux"):
        pytest.skip("ssh follows a killed interpreter where the system ties it to its parent (Linux)")
    service, local = http_service(), free_port()
    child = subprocess.Popen([sys.executable, "-c", FRONT_END, sshd.address, worker_key(), str(service.port),
                              str(local), ending, str(patient(30))], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        pid, up = child.stdout.readline().split()
        pid = int(pid)
        if up != "True":
            child.kill()
            pytest.fail("the tunnel did not come up: " + child.communicate()[1])
        if ending.startswith("SIG"):
            child.send_signal(getattr(signal, ending))
        child.wait(patient(30))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
    assert wait_until(lambda: ssh_gone(pid), 10)
    assert not accepts("127.0.0.1", local)


@pytest.fixture
def ec2_node(sshd):
    from quorvanecore import nimbusmodel as nm

    return nm.AWSCloudNode(nm.CloudRegions.find("AWS", "us-east-1"), "i-ec2", None,
                           "6f1c1d8e-2b5a-4c39-9a57-0d3f6a1b2c4d", "w", sshd.address)


@pytest.fixture
def mgr(pb):
    m = pb.TCPTunnelManager()
    yield m
    m.disconnect_all_portbridges()


def test_tunnel_to_a_taken_port_is_never_healthy(pb, mgr, ec2_node, worker_key, http_service, fast_keep_alive):
    fast_keep_alive()
    service, squatter = http_service(), http_service(body=b"not the worker")
    mgr.add_portbridge("mlflow", ec2_node.instance_id, ec2_node.dns_address, worker_key(ec2_node.uuid),
                       service.port, squatter.port)
    (t,) = mgr.portbridge_list
    assert wait_until(lambda: b"Address already in use" in t.std_err, 20), t.std_err
    assert pb.TCPTunnel.test_http_connection_on_port(squatter.port)  # the squatter does answer
    assert wait_until(lambda: t.healthy_connection is not None, 20)
    assert t.healthy_connection is False
    for need_http in (True, False):
        assert mgr.is_svc_connection_healthy("mlflow", ec2_node, need_http) == (False, squatter.port)
    assert t.healthy_connection is False


def test_a_listener_beside_the_tunnel_makes_it_unhealthy(pb, mgr, ec2_node, worker_key, http_service):
    """ssh holds 127.0.0.1, another program [::1] on the same port: a
    client of "localhost" may reach either."""
    import socket

    service, local = http_service(), free_port()
    try:
        squatter = socket.create_server(("::1", local), family=socket.AF_INET6)
    except OSError as e:
        pytest.skip(f"no IPv6 loopback to listen on: {e}")
    with squatter:
        mgr.add_portbridge("mlflow", ec2_node.instance_id, ec2_node.dns_address, worker_key(ec2_node.uuid),
                           service.port, local, keep_alive=False)
        (t,) = mgr.portbridge_list
        assert wait_until(lambda: pb.TCPTunnel.test_tcp_connection_on_port(local), 20), t.std_err
        assert t.ssh_proc.poll() is None  # ssh runs and forwards
        assert mgr.is_svc_connection_healthy("mlflow", ec2_node, False) == (False, local)
    # Alone on the port, the same tunnel is healthy.
    assert mgr.is_svc_connection_healthy("mlflow", ec2_node, False) == (True, local)
    assert mgr.is_svc_connection_healthy("mlflow", ec2_node) == (True, local)
