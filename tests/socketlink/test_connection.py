import errno
import ssl
import threading
import time
import traceback
import types
import uuid

import pytest
import websocket

from peers.connect_proxy import ConnectProxy
from patience import patient
from peers.worker import WorkerPeer


def test_record_fields_in_order(sl, make_node):
    node = make_node(443)
    c = sl.WebSocketClient(node)
    assert list(vars(c)) == [
        "uuid", "node", "logger", "ping_last_result_sec", "basesettings", "log_websocket_traffic_kb",
        "refresh_system_stat_lock", "worker_id", "client_timeout_sec", "webs", "multi_part_app_to_node",
        "multi_part_node_to_app", "multi_part_node_to_app_receive_handler", "_local_dir_to_download_files",
        "_node_path_to_cut_for_download",
    ]
    assert c.node is node and c.basesettings is sl.basesettings_glbl
    assert c.ping_last_result_sec == -1.0 and c.log_websocket_traffic_kb == 0.0
    assert c.worker_id == 0 and c.client_timeout_sec is None and c.webs is None
    assert type(c.logger) is type(sl.log_manager_glbl.get_logger()) and c.logger.logger.name == "quorvane"
    assert str(__import__("uuid").UUID(c.uuid, version=4)) == c.uuid
    assert c.refresh_system_stat_lock.acquire(blocking=False)
    c.refresh_system_stat_lock.release()


def test_members_in_order(sl):
    members = [k for k in vars(sl.WebSocketClient) if not k.startswith("__") or k == "__init__"]
    assert members == [
        "__init__", "reset_multi_part_state", "connect", "disconnect", "_create_response_obj", "_send_message",
        "_api_primitive", "api_get_response", "api_get_op_result", "api_get_str", "api_get_df",
        "api_start_multipart_app_to_node", "api_start_multipart_node_to_app", "api_send_multipart_app_to_node",
        "api_stop_multipart_app_to_node", "_generate_path_for_node", "_generate_path_for_local", "api_upload_files",
        "_send_file_in_chunks", "_api_download_files_request_handler", "api_download_files", "refresh_system_stat",
    ]
    assert isinstance(vars(sl.WebSocketClient)["_create_response_obj"], staticmethod)


@pytest.mark.parametrize(
    "port, kind, worker_id, url, tls",
    [
        (80, {"aws": True}, None, "ws://h.example:80/w0", False),
        (80, {}, 0, "ws://h.example:80/w0", False),
        (50000, {}, 3, "ws://h.example:50003/w3", False),
        (443, {"aws": True}, 2, "wss://h.example:443/w2", True),
        (443, {}, 2, "wss://h.example:443/w2", False),
        ("80", {}, 1, "wss://h.example:80/w1", False),
        (80.0, {}, 1, "ws://h.example:80.0/w1", False),
        (80, {"k8s": True, "token": "t"}, 1, None, False),
        (443, {"k8s": True, "token": "t"}, 1, None, False),
    ],
)
def test_url_forms_and_tls_options(sl, recorded, make_node, port, kind, worker_id, url, tls):
    node = make_node(port, "h.example", **kind)
    if node.is_k8s:
        scheme = "ws" if node.port == 80 else "wss"
        url = f"{scheme}://h.example:{node.port}/wn/{node.instance_id}/w1"
    sl.WebSocketClient(node, worker_id=worker_id).connect()
    (got, kwargs), = recorded.calls
    assert got == url
    assert list(kwargs) == ["timeout", "sslopt", "http_proxy_host", "http_proxy_port", "http_proxy_auth", "header"]
    if tls:
        ca, user, _ = sl.InstanceFilesManager().get_certificate_full_paths(node.uuid)
        assert list(kwargs["sslopt"].items()) == [
            ("ssl_version", ssl.PROTOCOL_TLSv1_2), ("ca_certs", ca), ("cert_chain", (user, None, None)),
            ("check_hostname", False),
        ]
    else:
        assert kwargs["sslopt"] == {}
    assert kwargs["header"] == (["Authorization: Bearer t"] if node.is_k8s else [])


@pytest.mark.parametrize("token, header", [(None, []), ("", ["Authorization: Bearer "]), ("abc", ["Authorization: Bearer abc"])])
def test_bearer_header_by_identity(sl, recorded, token, header, make_node):
    sl.WebSocketClient(make_node(443, k8s=True, token=token)).connect()
    assert recorded.calls[0][1]["header"] == header


@pytest.mark.parametrize("given, connecting, used", [
    (None, 15, 7200), (0, 15, 7200), (2, 2, 2), (0.5, 0.5, 0.5), (15, 15, 15), (60, 15, 60)])
def test_timeout(sl, recorded, given, connecting, used, make_node):
    c = sl.WebSocketClient(make_node(443), client_timeout_sec=given)
    c.connect()
    assert recorded.calls[0][1]["timeout"] == connecting
    assert c.webs.timeouts == [used]


@pytest.mark.parametrize("user, auth", [("u", ("u", "p w")), ("", None)])
def test_proxy_options_for_a_remote_node(sl, recorded, settings, user, auth, make_node):
    settings.network__proxy_host = "proxy.example"
    settings.network__proxy_port = "3128"
    settings.network__proxy_user = user
    settings.network__proxy_pwd = "p w"
    sl.WebSocketClient(make_node(443, "worker.example")).connect()
    kwargs = recorded.calls[0][1]
    assert (kwargs["http_proxy_host"], kwargs["http_proxy_port"], kwargs["http_proxy_auth"]) == ("proxy.example", "3128", auth)


def test_local_node_never_reads_the_proxy_settings(sl, recorded, make_node):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("read " + name)

    c = sl.WebSocketClient(make_node(443, "10.0.3.4"))
    c.basesettings = Untouchable()
    c.connect()
    kwargs = recorded.calls[0][1]
    assert kwargs["http_proxy_host"] is kwargs["http_proxy_port"] is kwargs["http_proxy_auth"] is None


def test_no_node_is_an_assertion(sl, recorded):
    c = sl.WebSocketClient(None)
    with pytest.raises(AssertionError) as info:
        c.connect()
    assert str(info.value) == "" and recorded.calls == []


@pytest.mark.parametrize("worker_id", ["1/../w0", "3", 3.0, True])
def test_a_worker_id_that_is_no_int_never_reaches_the_url(sl, recorded, make_node, worker_id):
    c = sl.WebSocketClient(make_node(443), worker_id=worker_id)
    with pytest.raises(TypeError, match=f"^worker_id must be an int, not {type(worker_id).__name__}$"):
        c.connect()
    assert recorded.calls == [] and c.webs is None


def test_reconnect_drops_the_old_connection_without_closing_it(sl, recorded, make_node):
    c = sl.WebSocketClient(make_node(443))
    c.connect()
    first = c.webs
    c.connect()
    assert c.webs is not first and first.closed == 0 and len(recorded.calls) == 2


def test_disconnect(sl, recorded, make_node):
    c = sl.WebSocketClient(make_node(443))
    c.disconnect()  # nothing to close
    c.connect()
    conn = c.webs
    c.disconnect()
    c.disconnect()
    assert conn.closed == 2 and c.webs is conn and not conn.connected


def test_failed_connect_leaves_no_connection(sl, recorded, monkeypatch, make_node):
    c = sl.WebSocketClient(make_node(443))
    c.connect()

    def refuse(url, **kwargs):
        raise ConnectionRefusedError(111, "refused")

    monkeypatch.setattr(sl, "create_connection", refuse)
    with pytest.raises(ConnectionRefusedError):
        c.connect()
    assert c.webs is None


# ------------------------------------------------------------- real peers

def test_local_worker_port_and_path(client, peer, req):
    assert client.api_get_op_result(req('{"meta": {"meta_type": "Request", "meta_name": "Ping"}}')).msg == "pong"
    assert peer.connections[0].path == f"/w{peer.port - 50000}"
    assert not client.webs.connected


def test_mutual_tls_with_the_instance_files(sl, tls_package, tmp_path, make_node, instance_certs):
    with WorkerPeer(tls=(tls_package["srv.crt"], tls_package["srv.key"], tls_package["app_ca.crt"])) as peer:
        node = make_node(peer.port, aws=True)
        instance_certs(node, tls_package)
        result = sl.WebSocketClient(node, worker_id=4, client_timeout_sec=patient(5)).refresh_system_stat()
        assert result.success, result.msg
        conn, = peer.connections
        assert conn.path == "/w4"
        subject = dict(x[0] for x in conn.client_cert["subject"])
        assert subject["commonName"] == "localhost"
        assert subject["organizationName"].startswith("Quorvane AI App Session Cert ")


def test_worker_certificate_from_another_ca_is_refused(sl, tls_package, other_tls_package, tmp_path, make_node, instance_certs):
    # The worker presents a certificate that the instance's root CA did not issue.
    with WorkerPeer(tls=(other_tls_package["srv.crt"], other_tls_package["srv.key"], None)) as peer:
        node = make_node(peer.port, aws=True)
        instance_certs(node, tls_package)
        c = sl.WebSocketClient(node, client_timeout_sec=patient(5))
        with pytest.raises(ssl.SSLCertVerificationError):
            c.connect()
        assert peer.connections == []


def test_client_certificate_from_another_ca_is_refused_by_the_worker(sl, tls_package, other_tls_package, tmp_path, make_node, req, instance_certs):
    with WorkerPeer(tls=(tls_package["srv.crt"], tls_package["srv.key"], tls_package["app_ca.crt"])) as peer:
        node = make_node(peer.port, aws=True)
        mixed = dict(tls_package, app_user_pem=other_tls_package["app_user_pem"])
        instance_certs(node, mixed)
        result = sl.WebSocketClient(node, client_timeout_sec=patient(5)).api_get_op_result(req("{}"))
        assert result.error and peer.connections == []


def test_kubernetes_worker_gets_path_and_bearer_token(sl, tls_package, tmp_path, monkeypatch, make_node):
    # Default trust: the library's own CA bundle setting points at the worker's CA.
    ca = tmp_path / "ca.pem"
    ca.write_text(tls_package["srv_rootCA_pem"])
    monkeypatch.setenv("WEBSOCKET_CLIENT_CA_BUNDLE", str(ca))
    with WorkerPeer(tls=(tls_package["srv.crt"], tls_package["srv.key"], None)) as peer:
        node = make_node(peer.port, "localhost", k8s=True, token="tok-1")
        result = sl.WebSocketClient(node, worker_id=2, client_timeout_sec=patient(5)).refresh_system_stat()
        assert result.success, result.msg
        conn, = peer.connections
        assert conn.path == f"/wn/{node.instance_id}/w2"
        assert conn.headers["authorization"] == "Bearer tok-1"
        assert node.token_calls == 2  # before connecting, and before sending


@pytest.mark.parametrize("use_tls", [False, True])
def test_through_the_proxy_with_basic_auth(sl, settings, tls_package, tmp_path, use_tls, make_node, instance_certs):
    tls = (tls_package["srv.crt"], tls_package["srv.key"], tls_package["app_ca.crt"]) if use_tls else None
    with WorkerPeer.on_free_port(50000, tls=tls) as peer, \
            ConnectProxy(credentials=("user 1", "pa:ss"), resolve={"worker.test": "127.0.0.1"}) as proxy:
        settings.network__proxy_host = "127.0.0.1"
        settings.network__proxy_port = str(proxy.port)
        settings.network__proxy_user = "user 1"
        settings.network__proxy_pwd = "pa:ss"
        # "worker.test" is known to the proxy only: reaching it proves the tunnel.
        node = make_node(peer.port if use_tls else 50000, "worker.test", aws=use_tls)
        if use_tls:
            instance_certs(node, tls_package)
        c = sl.WebSocketClient(node, worker_id=0 if use_tls else peer.port - 50000, client_timeout_sec=patient(5))
        result = c.refresh_system_stat()
        assert result.success, result.msg
        assert proxy.seen_auth == [("user 1", "pa:ss")]
        assert proxy.requests == [f"CONNECT worker.test:{peer.port} HTTP/1.1"]


# ------------------------------------------------------------- retries

def test_four_attempts_on_dropped_handshakes(client, peer, sleeps, sl, req):
    peer.drop_handshakes = 10
    with pytest.raises(websocket.WebSocketConnectionClosedException):
        client._api_primitive(req("{}"))
    # A second between attempts, waited in short steps a disconnect() ends.
    assert peer.attempts == 4 and sum(sleeps) == pytest.approx(3.0) and max(sleeps) <= 0.1


def test_a_fourth_attempt_can_succeed(client, peer, sleeps, log, req, sl, monkeypatch):
    # Only this client's attempts count: another test's client may still be
    # retrying on this port, and its log lines come from its own thread.
    tag, connect, mine = uuid.uuid4().hex, sl.create_connection, threading.get_ident()

    def tagged(url, **kwargs):
        if threading.get_ident() == mine:
            kwargs["header"] = list(kwargs.get("header") or []) + ["X-Qv-Client: " + tag]
        return connect(url, **kwargs)

    monkeypatch.setattr(sl, "create_connection", tagged)
    peer.only_client = tag
    before = peer.attempts
    peer.drop_handshakes = 3
    assert client.api_get_op_result(req('{"meta": {"meta_name": "Ping"}}')).msg == "pong"
    assert peer.attempts - before == 4
    retry = "Could not connect to Cloud Worker, will retry.."
    assert [r.getMessage() for r in log.records if r.thread == mine].count(retry) == 3


def test_no_retry_when_told_not_to(client, peer, sleeps, req):
    peer.drop_handshakes = 10
    with pytest.raises(websocket.WebSocketConnectionClosedException):
        client._api_primitive(req("{}"), retry_connecting=False)
    assert peer.attempts == 1 and sleeps == []


def test_refused_worker_fails_after_three_seconds(make_client, req, refused):
    c = make_client(refused)
    start = time.monotonic()
    result = c.api_get_op_result(req("{}", name="Ping"))
    elapsed = time.monotonic() - start
    assert result.error and 2.9 < elapsed < patient(6)
    assert result.msg.startswith("Could not run Ping API to get op_result. Error: ")
    assert result.details.startswith("ConnectionRefusedError: ")


def test_a_refused_connection_names_the_address_it_tried(make_client, refused):
    c = make_client(refused)
    with pytest.raises(ConnectionRefusedError) as e:
        c.connect()
    # The library's own error, its text unchanged; the traceback names the address.
    assert e.value.errno == errno.ECONNREFUSED and "Connection refused" in str(e.value)
    assert e.value.__notes__ == [f"Cloud Worker address tried: ws://127.0.0.1:{refused}/w{refused - 50000}"]
    assert f"ws://127.0.0.1:{refused}/w" in "".join(traceback.format_exception(e.value))


def test_rejected_handshake_is_not_retried(client, peer, sleeps, req):
    peer.handshake_status = 403
    with pytest.raises(websocket.WebSocketBadStatusException):
        client._api_primitive(req("{}"))
    assert peer.attempts == 1 and sleeps == []


def test_reuse_of_an_open_connection(client, peer, req):
    ping = req('{"meta": {"meta_name": "Ping"}}')
    client.api_get_op_result(ping, auto_shutdown=False)
    assert client.webs.connected
    client.api_get_op_result(ping, reconnect=False, auto_shutdown=False)
    assert len(peer.connections) == 1
    client.api_get_op_result(ping)  # reconnect: a second connection
    assert len(peer.connections) == 2 and not client.webs.connected


def test_importing_sets_the_trace_switch(run_py):
    out = run_py(
        """
        import websocket
        calls = []
        websocket.enableTrace = lambda flag, *a, **k: calls.append(flag)
        import quorvanecore.socketlink as sl
        print(calls, sl.enableTrace is not None)
        """
    ).stdout
    assert out.split()[0] == "[False]"


def test_a_failing_import_defines_nothing_and_can_be_retried(run_py):
    out = run_py(
        """
        import sys
        import quorvanecore.diskitem as real
        sys.modules["quorvanecore.diskitem"] = None
        try:
            import quorvanecore.socketlink
        except ImportError as e:
            print("failed", "socketlink" in sys.modules)
        sys.modules["quorvanecore.diskitem"] = real
        import quorvanecore.socketlink as sl
        print(sl.WebSocketClient.__name__, sl.LocalFile is real.LocalFile)
        """
    ).stdout.split()
    assert out == ["failed", "False", "WebSocketClient", "True"]


def test_unanswered_handshake_times_out_without_retry(make_client, peer, req, sleeps):
    peer.scenario = "mute"
    c = make_client(peer, timeout=0.5)
    with pytest.raises(websocket.WebSocketTimeoutException):
        c._api_primitive(req("{}"))
    assert peer.attempts == 1 and sleeps == [] and c.webs is None


def tls_of(package, use_tls):
    return (package["srv.crt"], package["srv.key"], package["app_ca.crt"]) if use_tls else None


# A worker that accepts and never answers: the TLS handshake ("deaf") or the
# upgrade ("mute") stalls; the default two-hour time-out must not apply.
@pytest.mark.parametrize("use_tls, scenario, error", [
    (False, "mute", websocket.WebSocketTimeoutException),
    (False, "deaf", websocket.WebSocketTimeoutException),
    (True, "deaf", TimeoutError),
    (True, "mute", websocket.WebSocketTimeoutException),
])
def test_silent_worker_fails_within_the_connect_bound(sl, monkeypatch, tls_package, make_node, instance_certs, req,
                                                      use_tls, scenario, error):
    monkeypatch.setattr(sl, "_CONNECT_TIMEOUT_SEC", 0.5)
    with WorkerPeer.on_free_port(50000, tls=tls_of(tls_package, use_tls)) as peer:
        peer.scenario = scenario
        node = make_node(peer.port if use_tls else 50000, aws=use_tls)
        if use_tls:
            instance_certs(node, tls_package)
        c = sl.WebSocketClient(node, worker_id=0 if use_tls else peer.port - 50000)
        start = time.monotonic()
        with pytest.raises(error):
            c.connect()
        assert time.monotonic() - start < patient(3) and c.webs is None
        result = c.api_get_op_result(req("{}", name="Ping"))
        assert result.error and result.msg.startswith("Could not run Ping API to get op_result. Error: ")
        assert time.monotonic() - start < patient(6) and peer.attempts == 2


def test_an_open_connection_waits_with_the_operation_timeout(sl, monkeypatch, make_client, peer, req):
    monkeypatch.setattr(sl, "_CONNECT_TIMEOUT_SEC", 0.2)
    peer.scenario = "silent"
    c = make_client(peer, timeout=1.5)
    start = time.monotonic()
    with pytest.raises(websocket.WebSocketTimeoutException):
        c._api_primitive(req("{}"))
    assert time.monotonic() - start > 1.2
