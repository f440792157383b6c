import threading
import time
import uuid

import pytest

from peers.k8s_console import ConsolePeer
from peers.worker import Out, WorkerPeer, reply, result_footer
from patience import patient


def test_refresh_stores_statistics_and_version(client, peer, log):
    peer.system_stat = {"TOTAL_MEMORY": 1024, "CPU_CORES": 16, "WORKER_MEMORY_LIST": [{"worker_id": 0}]}
    peer.node_version = "7.2.1"
    result = client.refresh_system_stat()
    assert result.success
    assert client.node.system_stat == peer.system_stat and client.node.version == "7.2.1"
    assert (f"Refreshed Cloud Worker system stat. Cloud Worker : {client.node.name} system_stat : "
            f"{peer.system_stat}") in log.lines()
    assert not client.webs.connected


def test_error_reply_clears_statistics_and_keeps_version(client, peer):
    client.node.system_stat, client.node.version = {"CPU_CORES": 1}, "1.0"
    peer.on("GetSystemStat", lambda call: reply("GetSystemStat", "error", "stat failed", system_stat={"X": 1},
                                                 node_version="9"))
    result = client.refresh_system_stat()
    assert (result.status, result.msg) == ("error", "stat failed")
    assert client.node.system_stat is None and client.node.version == "1.0"


def test_unreachable_worker_clears_statistics(make_client, sleeps, refused):
    c = make_client(refused)
    c.node.system_stat = {"CPU_CORES": 1}
    result = c.refresh_system_stat()
    assert result.msg.startswith("Could not run GetSystemStat API to get response. Error: ")
    assert c.node.system_stat is None


def test_success_of_another_kind_changes_nothing(client, peer):
    client.node.system_stat, client.node.version = {"CPU_CORES": 1}, "1.0"
    peer.on("GetSystemStat", lambda call: Out(None, result_footer("success")))
    assert client.refresh_system_stat().success
    assert (client.node.system_stat, client.node.version) == ({"CPU_CORES": 1}, "1.0")


def test_held_lock_times_out_after_the_reply(client, peer):
    client.node.system_stat = {"old": True}
    held = threading.Event()
    release = threading.Event()

    def hold():
        with client.refresh_system_stat_lock:
            held.set()
            release.wait(patient(10))

    threading.Thread(target=hold, daemon=True).start()
    held.wait(patient(5))
    start = time.monotonic()
    try:
        with pytest.raises(TimeoutError) as info:
            client.refresh_system_stat()
    finally:
        release.set()
    assert str(info.value) == "" and 2.9 < time.monotonic() - start < patient(6)
    assert peer.requests  # the reply was read first
    assert client.node.system_stat == {"old": True}


def test_request_class_is_taken_at_each_call(client, peer, sl, monkeypatch):
    class Custom(sl.wiredefs.GetSystemStatRequest):
        pass

    monkeypatch.setattr(sl.wiredefs, "GetSystemStatRequest", Custom)
    client.refresh_system_stat()
    assert peer.requests[0]["meta"]["meta_name"] == "Custom"


# ------------------------------------------------------------- the model's own nodes

@pytest.fixture
def nm(sl):
    import quorvanecore.nimbusmodel as module

    return module


def test_local_test_node(sl, nm, peer):
    node = nm.LocalTestCloudNode(instance_id="i-local", uuid=str(uuid.uuid4()), name="local", dns_address="127.0.0.1")
    peer.system_stat = {"TOTAL_MEMORY": 3 * 1024 ** 3, "CPU_CORES": 6}
    c = sl.WebSocketClient(node, worker_id=peer.port - 50000, client_timeout_sec=patient(5))
    assert c.refresh_system_stat().success
    assert node.total_mem_gb == 3.0 and node.cpu_cores == 6


def test_aws_node_with_its_instance_files(sl, nm, tls_package, instance_certs):
    with WorkerPeer(tls=(tls_package["srv.crt"], tls_package["srv.key"], tls_package["app_ca.crt"])) as peer:
        node = nm.AWSCloudNode(region=nm.CloudRegions.get_default_aws_region(), instance_id="i-aws",
                               instance_type_def=nm.CloudInstances.find("AWS", "t3.micro"), uuid=str(uuid.uuid4()),
                               name="aws", dns_address="127.0.0.1")
        node.port = peer.port
        instance_certs(node, tls_package)
        assert sl.WebSocketClient(node, worker_id=1, client_timeout_sec=patient(5)).refresh_system_stat().success
        assert peer.connections[0].client_cert and node.version == peer.node_version


def test_k8s_node_with_a_console_token(sl, nm, tls_package, tmp_path, monkeypatch):
    from quorvanecore.passmint import K8sTokenManager

    ca = tmp_path / "ca.pem"
    ca.write_text(tls_package["srv_rootCA_pem"])
    monkeypatch.setenv("WEBSOCKET_CLIENT_CA_BUNDLE", str(ca))
    console = ConsolePeer(users={"a@b.c": "pw"}).start()
    try:
        with WorkerPeer(tls=(tls_package["srv.crt"], tls_package["srv.key"], None)) as peer:
            node = nm.K8sCloudNode(region=nm.CloudRegions.get_default_aws_region(), instance_id="wk-7",
                                   instance_type_def=None, uuid=str(uuid.uuid4()), name="k8s", dns_address="localhost",
                                   passmint=K8sTokenManager(host_url=console.url, email="a@b.c", password="pw"),
                                   port=peer.port)
            assert sl.WebSocketClient(node, client_timeout_sec=patient(5)).refresh_system_stat().success
            conn, = peer.connections
            assert conn.path == "/wn/wk-7/w0"
            assert conn.headers["authorization"] == "Bearer " + node.passmint.get_access_token()
    finally:
        console.stop()
