"""Stand-ins of the two places worker image versions are published, on
127.0.0.1:

- `CatalogueHost`: object storage serving the catalogue list at
  GET /k8s-templates/list.txt (`text`, or `status` for a failure reply).
- `RegistryHost`: the code host's REST interface,
  GET /users/quorvaneai/packages/container/quorvane/versions, answering
  `versions` (a list of tag lists, as package version objects) or `body`
  (any JSON value), or `status` for a failure reply.

Both record every request (path, headers) and can be made to answer only
after `delay` seconds.
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CATALOGUE_PATH = "/k8s-templates/list.txt"
VERSIONS_PATH = "/users/quorvaneai/packages/container/quorvane/versions"


class _HttpPeer:
    def __init__(self):
        self.status = 200
        self.delay = 0.0
        self.requests = []
        self._server = None

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def reply(self, path):  # -> (status, content type, body bytes)
        raise NotImplementedError

    def start(self):
        peer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                peer.requests.append({"path": self.path, "headers": dict(self.headers)})
                if peer.delay:
                    time.sleep(peer.delay)
                status, ctype, body = peer.reply(self.path)
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


class CatalogueHost(_HttpPeer):
    def __init__(self, text=""):
        super().__init__()
        self.text = text

    def reply(self, path):
        if path != CATALOGUE_PATH:
            return 404, "text/plain", b"no such key"
        if self.status >= 400:
            return self.status, "text/plain", b"failure"
        return self.status, "text/plain; charset=utf-8", self.text.encode("utf-8")


class RegistryHost(_HttpPeer):
    def __init__(self, versions=()):
        super().__init__()
        self.versions = [list(tags) for tags in versions]
        self.body = None

    def reply(self, path):
        if path != VERSIONS_PATH:
            return 404, "application/json", b'{"message": "Not Found"}'
        if self.status >= 400:
            return self.status, "application/json", b'{"message": "Bad credentials"}'
        body = self.body
        if body is None:
            body = [{"id": i, "name": f"sha256:{i:064x}", "metadata": {"package_type": "container", "container": {"tags": tags}}}
                    for i, tags in enumerate(self.versions)]
        return self.status, "application/json", json.dumps(body).encode("utf-8")
