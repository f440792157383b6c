"""Stand-in of a cluster console's two authentication endpoints on 127.0.0.1.

POST <base>/console/api/auth/          form: email, password  -> {"refresh", "access"}
POST <base>/console/api/auth/refresh/  form: refresh          -> {"access"}

Access tokens are real JSON Web Tokens (HS256 with a key of the peer's own)
whose `exp` lies `lifetime` seconds ahead. Refusals answer 401 with a JSON
body. Every request is recorded (method, raw path, form fields in order,
headers).

The console endpoints (GET, POST, PUT, DELETE under /console/api/ and
/services/api/) answer from a small in-memory console: workers ("pods"),
worker types and templates, saved connections, the cluster definition,
password change and reset, code generation. They require a valid bearer
access token (401 otherwise). `peer.reply(method, path, status, body,
content_type=None)` scripts the next answer to one request (body: an object
sent as JSON, or raw bytes/text); `peer.stall_seconds` makes the console
endpoints wait that long before answering.
"""

import json
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl

import jwt

from patience import patient

AUTH_PATH = "/console/api/auth/"
REFRESH_PATH = "/console/api/auth/refresh/"


class ConsolePeer:
    AUTH_PATH = AUTH_PATH
    REFRESH_PATH = REFRESH_PATH

    def __init__(self, users=None, lifetime=3600):
        self.users = dict(users or {})  # email -> password
        self.lifetime = lifetime
        self.secret = uuid.uuid4().hex
        self.refresh_tokens = {}  # refresh token -> email
        self.requests = []
        # Overrides of the next replies, per path: (status, body object or raw bytes).
        self.scripted = {AUTH_PATH: [], REFRESH_PATH: []}
        # Scripted answers to console requests: (method, raw path) -> [(status, body, content type)].
        self.replies = {}
        # The in-memory console.
        self.pods = []
        self.worker_types = []
        self.templates = []
        self.connections = []
        self.cluster_definition = {}
        self.generated_code = "print('hello')"
        self.stall_seconds = 0
        self._server = None
        self._thread = None

    # -- tokens
    def issue_access(self, subject="user", lifetime=None, exp=None):
        if exp is None:
            exp = int(time.time()) + (self.lifetime if lifetime is None else lifetime)
        return jwt.encode({"sub": subject, "exp": exp}, self.secret, algorithm="HS256")

    def issue_refresh(self, email):
        token = "r-" + uuid.uuid4().hex
        self.refresh_tokens[token] = email
        return token

    # -- server
    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self):
        peer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode()
                form = parse_qsl(body, keep_blank_values=True)
                peer.requests.append({"method": self.command, "path": self.path, "form": form,
                                      "headers": dict(self.headers)})
                if self.path in (AUTH_PATH, REFRESH_PATH) and self.command == "POST":
                    status, reply, content_type = (*peer._answer(self.path, dict(form)), None)
                else:
                    status, reply, content_type = peer._console(self.command, self.path, form, self.headers)
                if isinstance(reply, str):
                    raw, content_type = reply.encode(), content_type or "text/plain"
                elif isinstance(reply, bytes):
                    raw = reply
                else:
                    raw = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type or "application/json")
                self.send_header("Content-Length", str(len(raw)))
                self.end_headers()
                self.wfile.write(raw)

            do_GET = do_POST = do_PUT = do_DELETE = _handle

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(patient(5))

    def _answer(self, path, form):
        if path in self.scripted and self.scripted[path]:
            return self.scripted[path].pop(0)
        if path == AUTH_PATH:
            email = form.get("email")
            if email in self.users and self.users[email] == form.get("password"):
                return 200, {"refresh": self.issue_refresh(email), "access": self.issue_access(email)}
            return 401, {"detail": "No active account found with the given credentials"}
        if path == REFRESH_PATH:
            email = self.refresh_tokens.get(form.get("refresh"))
            if email is not None:
                return 200, {"access": self.issue_access(email)}
            return 401, {"detail": "Token is invalid or expired", "code": "token_not_valid"}
        return 404, {"detail": "Not found."}

    # -- the console endpoints
    def reply(self, method, path, status, body, content_type=None):
        """Scripts the next answer to `method` on the raw `path`."""
        self.replies.setdefault((method, path), []).append((status, body, content_type))

    def console_requests(self):
        """The recorded requests other than the two auth endpoints."""
        return [r for r in self.requests if r["path"] not in (AUTH_PATH, REFRESH_PATH)]

    def _subject(self, headers):
        value = headers.get("Authorization") or ""
        if not value.startswith("Bearer "):
            return None
        try:
            return jwt.decode(value[len("Bearer "):], self.secret, algorithms=["HS256"])["sub"]
        except jwt.PyJWTError:
            return None

    def _console(self, method, path, form_pairs, headers):
        if self.stall_seconds:
            time.sleep(self.stall_seconds)
        scripted = self.replies.get((method, path))
        if scripted:
            return scripted.pop(0)
        subject = self._subject(headers)
        if subject is None:
            return 401, {"detail": "Authentication credentials were not provided."}, None
        form = dict(form_pairs)
        base, _, query = path.partition("?")
        for prefix in ("/console/api/", "/services/api/"):
            if base.startswith(prefix):
                api = prefix.split("/")[1] + ":" + base[len(prefix):]
                break
        else:
            return 404, {"detail": "Not found."}, None
        route = self._route(method, api, form, subject, query)
        return route if route is not None else (404, {"detail": "Not found."}, None)

    def _route(self, method, api, form, subject, query):
        workers = "console:workernode/workernode/"
        conns = "console:conn/connection/"
        if api == workers and method == "GET":
            return 200, self.pods, None
        if api == workers and method == "POST":
            wn_type = next((t for t in self.worker_types if t["name"] == form.get("worker_node_type")), None)
            if wn_type is None:
                return 400, {"msg": "Unknown worker node type", "details": form.get("worker_node_type") or ""}, None
            pod = {"instance_id": "wk-%d" % (len(self.pods) + 1), "name": "pod-%d" % (len(self.pods) + 1),
                   "display_name": form.get("display_name", ""), "wn_type": dict(wn_type), "state": "PENDING",
                   "image": form.get("container_image")}
            self.pods.append(pod)
            return 201, pod, None
        if api.startswith(workers) and method == "DELETE":
            instance_id = api[len(workers):].rstrip("/")
            for pod in self.pods:
                if pod["instance_id"] == instance_id:
                    pod["state"] = "TERMINATING"
                    return 204, b"", None
            return 404, {"msg": "No such worker", "details": instance_id}, None
        if api == "console:workernode/workernodetype/" and method == "GET":
            return 200, self.worker_types, None
        if api == "console:workernode/workernodetemplate/" and method == "GET":
            return 200, self.templates, None
        if api == conns and method == "GET":
            return 200, self.connections, None
        if api == conns and method == "POST":
            record = {"uuid": str(uuid.uuid4()), "name": form.get("name"), "connection_type": form.get("connection_type"),
                      "can_write": form.get("can_write") == "True",
                      "conn_conf": json.loads(form.get("connection_configuration") or "{}"), "owner_email": subject}
            if "tree_path" in form:
                record["tree_path"] = form["tree_path"]
            self.connections.append(record)
            return 201, {"uuid": record["uuid"]}, None
        if api.startswith(conns):
            conn_uuid = api[len(conns):].rstrip("/")
            record = next((c for c in self.connections if c["uuid"] == conn_uuid), None)
            if record is None:
                return 404, {"msg": "No such connection", "details": conn_uuid}, None
            if method == "GET":
                return 200, record, None
            if method == "DELETE":
                self.connections.remove(record)
                return 204, b"", None
            if method == "PUT":
                record.update(name=form.get("name"), can_write=form.get("can_write") == "True",
                              conn_conf=json.loads(form.get("connection_configuration") or "{}"))
                if "tree_path" in form:
                    record["tree_path"] = form["tree_path"]
                return 200, record, None
        if api == "console:central/clusterdefinition/" and method == "GET":
            return 200, self.cluster_definition, None
        if api in ("console:auth/change/", "console:auth/reset/") and method == "POST":
            return 200, "Password updated", None
        if api == "services:ml/gpt/" and method == "POST":
            return 200, self.generated_code, None
        return None
