"""A small HTTP proxy on 127.0.0.1: CONNECT tunnels and absolute-form requests.

With `credentials` set, every request must carry a matching
`Proxy-Authorization: Basic ...` header, else the proxy answers 407. The
decoded (user, password) pairs it received are recorded in `seen_auth`, the
request lines in `requests`. `resolve` maps host names that only the proxy
knows to loopback addresses (a client reaches them through the proxy alone).
"""

import base64
import select
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit
from patience import patient


class ConnectProxy:
    def __init__(self, credentials=None, resolve=None):
        self.credentials = credentials  # (user, password) or None
        self.resolve = dict(resolve or {})
        self.seen_auth = []
        self.requests = []
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _authorised(self):
                header = self.headers.get("Proxy-Authorization")
                if header and header.startswith("Basic "):
                    user, _, pwd = base64.b64decode(header[6:]).decode("utf-8").partition(":")
                    peer.seen_auth.append((user, pwd))
                    if peer.credentials is None or (user, pwd) == tuple(peer.credentials):
                        return True
                elif peer.credentials is None:
                    return True
                self.send_response(407)
                self.send_header("Proxy-Authenticate", 'Basic realm="peer"')
                self.send_header("Content-Length", "0")
                self.end_headers()
                return False

            def do_CONNECT(self):
                peer.requests.append(self.requestline)
                self.close_connection = True
                if not self._authorised():
                    return
                host, _, port = self.path.rpartition(":")
                host = peer.resolve.get(host, host)
                # Loopback only; the whole 127/8 (tunnel tests run sshd on 127.0.0.2).
                if host != "localhost" and not host.startswith("127."):
                    self.send_error(403)
                    return
                upstream = socket.create_connection((host, int(port)), timeout=patient(10))
                self.send_response(200, "Connection established")
                self.end_headers()
                self._pipe(self.connection, upstream)

            def do_GET(self):
                peer.requests.append(self.requestline)
                if not self._authorised():
                    return
                url = urlsplit(self.path)
                if url.hostname not in ("127.0.0.1", "localhost"):
                    self.send_error(403)
                    return
                with socket.create_connection((url.hostname, url.port or 80), timeout=patient(10)) as upstream:
                    path = url.path or "/"
                    if url.query:
                        path += "?" + url.query
                    upstream.sendall(
                        f"GET {path} HTTP/1.0\r\nHost: {url.netloc}\r\nConnection: close\r\n\r\n".encode()
                    )
                    data = b""
                    while chunk := upstream.recv(65536):
                        data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                status = head.split(b"\r\n", 1)[0].split(b" ", 2)
                self.send_response(int(status[1]))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            @staticmethod
            def _pipe(a, b):
                try:
                    while True:
                        ready, _, _ = select.select([a, b], [], [], 10)
                        if not ready:
                            return
                        for s in ready:
                            data = s.recv(65536)
                            if not data:
                                return
                            (b if s is a else a).sendall(data)
                finally:
                    b.close()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
