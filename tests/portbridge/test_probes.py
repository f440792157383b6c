"""Probes, service addresses and port rules against real loopback listeners."""
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from portbridge.conftest import free_port


class RawHttp:
    """Answers every request with a fixed raw reply (header names as given)."""

    def __init__(self, reply):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.reply = reply
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)
                conn.sendall(self.reply)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept: closing alone would leave it listening
        self.sock.close()


@pytest.fixture
def raw_http():
    made = []

    def make(reply):
        r = RawHttp(reply)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


@pytest.fixture
def silent():
    """A listener that accepts connections (in its backlog) and never answers."""
    s = socket.create_server(("127.0.0.1", 0), backlog=16)
    yield s.getsockname()[1]
    s.close()


def test_tcp_probe(pb, silent):
    port = free_port()
    assert pb.TCPTunnel.test_tcp_connection_on_port(port) is False
    assert pb.TCPTunnel.test_tcp_connection_on_port(silent) is True
    assert pb.TCPTunnel.test_tcp_connection_on_port("not a port") is False


@pytest.mark.parametrize("reply, expected", [
    (b"HTTP/1.1 404 Not Found\r\nServer: x\r\nConnection: close\r\n\r\n", True),
    # Header names compared without regard to case, as HTTP defines them.
    (b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 0\r\n\r\n", True),
    (b"HTTP/1.1 200 OK\r\nX-Other: 1\r\nConnection: close\r\n\r\n", False),
    (b"not http at all\r\n\r\n", False),
])
def test_http_probe_headers(pb, raw_http, reply, expected):
    assert pb.TCPTunnel.test_http_connection_on_port(raw_http(reply).port) is expected


def test_http_probe_sends_head_without_path(pb, http_service):
    svc = http_service()
    assert pb.TCPTunnel.test_http_connection_on_port(svc.port) is True
    assert svc.seen == [("HEAD", "/", None)]


def test_http_probe_gives_up_on_a_silent_listener(pb, silent):
    assert pb.TCPTunnel.test_http_connection_on_port(silent) is False
    assert pb.TCPTunnel.test_http_connection_on_port(free_port()) is False


def test_probes_of_a_tunnel_use_its_local_port(pb, http_service):
    svc = http_service()
    t = pb.TCPTunnel("mlflow", "i", "127.0.0.2", "/k/key", 1, svc.port)
    assert t.test_tcp_connection() is True and t.test_http_connection() is True
    t.local_port = free_port()
    assert t.test_tcp_connection() is False and t.test_http_connection() is False


class Routes(BaseHTTPRequestHandler):
    seen = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        Routes.seen.append((self.path, self.headers.get("Authorization")))
        if self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/ok")
        else:
            self.send_response({"/ok": 200, "/401": 401, "/500": 500}.get(self.path, 404))
        self.send_header("Content-Length", "0")
        self.end_headers()


@pytest.fixture
def routes():
    Routes.seen = []
    server = ThreadingHTTPServer(("127.0.0.1", 0), Routes)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("path, expected", [("/ok", True), ("/moved", True), ("/401", False), ("/500", False)])
def test_remote_probe_status(pb, routes, path, expected):
    assert pb.TCPTunnel.test_remote_http_connection(routes + path) is expected


def test_remote_probe_headers_and_failures(pb, routes, silent):
    assert pb.TCPTunnel.test_remote_http_connection(routes + "/ok", {"Authorization": "Bearer t"}) is True
    assert Routes.seen[-1] == ("/ok", "Bearer t")
    assert pb.TCPTunnel.test_remote_http_connection("http://worker.invalid/") is False
    assert pb.TCPTunnel.test_remote_http_connection(f"http://127.0.0.1:{silent}/") is False
    assert pb.TCPTunnel.test_remote_http_connection(None) is False


@pytest.mark.parametrize("name, suffix", [("jupyter_lab", "jupyter"), ("airflow", "airflow"), ("mlflow", "mlflow/")])
def test_service_suffix(pb, name, suffix):
    assert pb.TCPTunnel.get_k8s_ext_service_suffix(name) == suffix


@pytest.mark.parametrize("name", ["Jupyter_Lab", "spark", None])
def test_unknown_service_suffix(pb, name):
    with pytest.raises(NotImplementedError) as err:
        pb.TCPTunnel.get_k8s_ext_service_suffix(name)
    assert str(err.value) == f"{name} not implemented"


@pytest.fixture
def k8s_node():
    from quorvanecore import nimbusmodel as nm

    def make(port=443):
        return nm.K8sCloudNode(nm.K8sRegion(None, "eu-1"), "wn-7", None, "u", "n", "console.example", None, port=port)

    return make


@pytest.mark.parametrize("port, svc, suffix, token, url", [
    (443, "mlflow", "", False, "https://console.example/wn/wn-7/mlflow/"),
    (80, "airflow", "", False, "http://console.example/wn/wn-7/airflow"),
    (443, "jupyter_lab", "", True, "https://console.example/wn/wn-7/jupyter?token={token}"),
    (443, "jupyter_lab", "/lab?x=1", True, "https://console.example/wn/wn-7/jupyter/lab?x=1&token={token}"),
    (443, "mlflow", "?x=1", True, "https://console.example/wn/wn-7/mlflow/?x=1"),
])
def test_k8s_service_url(pb, k8s_node, port, svc, suffix, token, url):
    assert pb.TCPTunnel.generate_ext_svc_url(svc, k8s_node(port), suffix, token) == url


@pytest.mark.parametrize("svc", ["jupyter_lab", "anything", None])
def test_local_service_url_keeps_place_holders(pb, svc):
    from quorvanecore import nimbusmodel as nm

    node = nm.LocalTestCloudNode()
    url = pb.TCPTunnel.generate_ext_svc_url(svc, node, token_auth_required=True)
    expected = "http://localhost:{port}" + ("?token={token}" if svc == "jupyter_lab" else "")
    assert url == expected


def test_k8s_url_of_an_unknown_service(pb, k8s_node):
    with pytest.raises(NotImplementedError, match="^spark not implemented$"):
        pb.TCPTunnel.generate_ext_svc_url("spark", k8s_node())
