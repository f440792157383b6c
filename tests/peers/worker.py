"""Stand-in of the worker service on 127.0.0.1: a small WebSocket server
written on plain sockets, speaking the worker framing.

Framing (both directions): one WebSocket message = body + optional footer,
the footer being "<)(>" + JSON object + "<)(>". A footer with COMPRESSION
"lz4" means the body is an LZ4 frame (text again when IS_STR_BEFORE_COMPRESSION
is true); the body ")NO_BODY(" stands for no body. The peer parses and writes
this on its own (it does not use the package), so tests compare the client
against an independent reading of the protocol.

Requests are JSON texts {"meta": {"meta_type": "Request", "meta_name": N}, ...};
the reply comes from the handler registered for N: first the peer's own
`handlers`, then the shared `HANDLERS` table that every test module extends
with `@request_handler(N)` (or `peer.on(N, fn)` for one peer). A handler gets
a `Call` and returns one `Out`, a list or generator of them (a stream), `CLOSE` (drop the
socket mid-request) or `SILENT` (never answer). Builders: `response()` for a
response JSON text, `result_footer()` for the OP_RESULT keys, `raw_footer()`
for a footer that is any JSON text.

Scenario switches on the peer: `drop_handshakes` (close that many opening
handshakes without answering), `handshake_status` (answer the handshake with
this HTTP status), `scenario` ("close" or "silent" for every request, "mute"
to leave every handshake unanswered, "deaf" to accept the TCP connection and
never read or answer anything, so a TLS handshake stalls too),
`echo` (send every message back as it came, frame kind included),
`only_client` (a text: handshakes whose "X-Qv-Client" header differs are
closed unanswered and uncounted, so clients other tests left knocking on a
reused port touch neither `attempts` nor `drop_handshakes`).
`WorkerPeer.held_port()` holds a loopback port nobody listens on; the
`refused` fixture gives such a port for one test. `WorkerPeer.unanswering_port()`
gives a port whose connects are never answered.

TLS: `tls=(cert_file, key_file, client_ca_file or None)`; with a client CA the
peer requires and verifies the client certificate.

The worker's disk is in memory: `disk` maps a worker path to `NodeFile`;
uploads write into it, file status and downloads read from it. With
`keep_bytes` false (files of gigabytes) an upload keeps of each file only
its length and SHA-256 (`Digest`), and the parts of an upload stream are not
kept in `messages` or `upload_parts` (its opening and closing messages are). Object
storage is S3 through boto3 (moto): uploads to a bucket (CLOUD_PATH chunks)
are stored when the stream closes, listings come as ObjectStorageMeta
dictionaries, and the worker-side copy and upload work on `disk`.
Downloads go in `chunk_size` parts, file after file, or with `interleave` set
the first part of every file, then every second part, and so on; `hold_after`
(a count of parts) stops the stream there until `release` is set. `pace`
(seconds) is the wait before each download part sent and after each upload
part received, for a transfer still running when a test acts; `parts_sent`
counts the parts of such streams.
`received` counts the requests by meta name.
"""

import base64
import collections
import contextlib
import datetime
import errno
import hashlib
import json
import os
import posixpath
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field

import lz4.frame
import pytest

from peers.threads import join_started_since
from patience import patient

TAG = "<)(>"
TAG_B = TAG.encode("ascii")
NO_BODY = ")NO_BODY("
MAX_FOOTER = 50000
COMPRESS_FROM = 10000
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x1, 0x2, 0x8, 0x9, 0xA

CLOSE = object()   # handler result: drop the connection without a reply (in a list: after the parts before it)
SILENT = object()  # handler result: never answer this request

# meta name -> handler(call); shared by every test module.
HANDLERS = {}


def request_handler(meta_name):
    """Registers a handler for one request meta name in the shared table."""

    def register(fn):
        HANDLERS[meta_name] = fn
        return fn

    return register


# ------------------------------------------------------------------ framing

def footer_text(footer):
    return TAG + json.dumps(footer) + TAG


def split_footer(payload):
    """(body, footer dict or None) of a received payload (text or bytes)."""
    tag = TAG if isinstance(payload, str) else TAG_B
    if not payload.endswith(tag):
        return payload, None
    start = payload.rfind(tag, max(0, len(payload) - 8 - MAX_FOOTER + 1), len(payload) - 4)
    if start < 0:
        raise ValueError("closing footer tag without an opening one")
    text = payload[start + 4:len(payload) - 4]
    if isinstance(text, bytes):
        text = text.decode("utf-8")
    return payload[:start], json.loads(text)


@dataclass
class Message:
    """One received message: its frame kind, raw payload and decoded parts."""

    opcode: int
    payload: bytes

    def __post_init__(self):
        raw = self.payload.decode("utf-8") if self.opcode == OP_TEXT else self.payload
        body, self.footer = split_footer(raw)
        footer = self.footer or {}
        if "COMPRESSION" in footer:
            assert footer["COMPRESSION"] == "lz4"
            body = lz4.frame.decompress(body)
            if footer.get("IS_STR_BEFORE_COMPRESSION"):
                body = body.decode("utf-8")
        self.body = None if body == NO_BODY else body

    @property
    def text(self):
        """The raw payload as the client framed it (text frames only)."""
        return self.payload.decode("utf-8")

    def json(self):
        if isinstance(self.body, str):
            try:
                value = json.loads(self.body)
            except ValueError:
                return None
            return value if isinstance(value, dict) else None
        return None


@dataclass
class Out:
    """One outgoing message. `body` None sends ")NO_BODY("; `compress` None
    compresses from 10,000 characters (bytes) on, as the worker does."""

    body: object = None
    footer: dict = None
    compress: bool = None
    raw: tuple = None  # (opcode, payload): sent exactly as given

    def frame(self):
        if self.raw is not None:
            return self.raw
        body = NO_BODY if self.body is None else self.body
        footer = dict(self.footer or {})
        compress = self.compress if self.compress is not None else len(body) >= COMPRESS_FROM
        if compress:
            if isinstance(body, str):
                body = body.encode("utf-8")
                footer["IS_STR_BEFORE_COMPRESSION"] = True
            body = lz4.frame.compress(body)
            footer["COMPRESSION"] = "lz4"
        tail = footer_text(footer) if footer else ""
        if isinstance(body, str):
            return OP_TEXT, (body + tail).encode("utf-8")
        return OP_BINARY, bytes(body) + tail.encode("utf-8")


def result_footer(status="success", msg=None, details=None, **extra):
    footer = {"OP_RESULT": status}
    if msg is not None:
        footer["OP_RESULT_MSG"] = msg
    if details is not None:
        footer["OP_RESULT_DETAILS"] = details
    footer.update(extra)
    return footer


def op_result_dict(status="success", msg=None, details=None):
    return {"worker_uuid": None, "user_error": False, "status": status, "msg": msg,
            "details": details, "error_code": None}


def response(meta_name, op_result=None, **fields):
    """JSON text of a response message."""
    doc = {"meta": {"meta_type": "Response", "meta_name": meta_name},
           "op_result": op_result if op_result is not None else op_result_dict()}
    doc.update(fields)
    return json.dumps(doc)


def raw_footer(body, footer_json):
    """A message whose footer is `footer_json` exactly as given, any JSON
    value or none (what a broken worker may send): a byte message for a
    bytes body, else text; `body` None sends ")NO_BODY("."""
    if isinstance(body, bytes):
        return Out(raw=(OP_BINARY, body + (TAG + footer_json + TAG).encode("utf-8")))
    text = (NO_BODY if body is None else body) + TAG + footer_json + TAG
    return Out(raw=(OP_TEXT, text.encode("utf-8")))


def reply(meta_name, status="success", msg=None, **fields):
    """A response with the result both in its JSON and in its footer."""
    return Out(response(meta_name, op_result_dict(status, msg), **fields), result_footer(status, msg))


# ------------------------------------------------------------------ records

@dataclass
class NodeFile:
    data: bytearray
    epoch: float = 0.0


class Digest:
    """What the worker's disk keeps of an uploaded file when the peer keeps
    no bytes: its length and SHA-256, grown as its parts arrive."""

    def __init__(self, data=b""):
        self.sha = hashlib.sha256()
        self.size = 0
        self += data

    def __iadd__(self, data):
        self.sha.update(data)
        self.size += len(data)
        return self

    def __len__(self):
        return self.size

    def hexdigest(self):
        return self.sha.hexdigest()


@dataclass
class Conn:
    """One accepted connection: its handshake and what arrived on it."""

    path: str = None
    headers: dict = field(default_factory=dict)
    client_cert: dict = None
    messages: list = field(default_factory=list)
    closed_by_client: bool = False


@dataclass
class Call:
    """What a handler sees of one request."""

    peer: "WorkerPeer"
    conn: Conn
    message: Message
    request: dict

    @property
    def footer(self):
        return self.message.footer or {}

    def get(self, key, default=None):
        return self.request.get(key, default)


# ------------------------------------------------------------------ server

class _Closed(Exception):
    pass


class WorkerPeer:
    HANDLERS = HANDLERS

    def __init__(self, port=0, tls=None, chunk_size=1024 * 1024):
        self.tls = tls
        self.chunk_size = chunk_size  # download chunks
        self.keep_bytes = True  # false: uploads keep a Digest of each file, and no parts
        self.interleave = False
        self.hold_after = None
        self.release = threading.Event()
        self.pace = 0
        self.parts_sent = 0  # parts of held or paced download streams
        self.unlisted = []  # (worker path, bytes, first): sent by a download's stream, never listed
        self.handlers = {}
        self.disk = {}
        self.system_stat = {"TOTAL_MEMORY": 8 * 1024 ** 3, "CPU_CORES": 4}
        self.node_version = "1.0.0"
        self.drop_handshakes = 0
        self.handshake_status = None
        self.scenario = None
        self.echo = False
        self.only_client = None
        self.connections = []
        self.attempts = 0
        self.upload_parts = []
        self.received = collections.Counter()  # meta name -> requests received
        self.cloud_uploads = {}  # CLOUD_PATH -> [bytearray, epoch] of the open upload stream
        self.open_streams = {}  # id -> Call of each app-to-node stream started and not yet stopped
        self.errors = []
        self._lock = threading.Lock()
        self._socks = set()
        self._listener = socket.create_server(("127.0.0.1", port), backlog=64)
        if tls and self._listener.getsockname()[1] == LOCAL_FIRST_PORT:
            # A client reaches a node on that port by the plain local-worker
            # rule and would speak HTTP to a TLS peer: never take it for one.
            taken = self._listener
            try:
                if port:
                    raise OSError(errno.EADDRINUSE, "a TLS peer never listens on %d" % LOCAL_FIRST_PORT)
                self._listener = socket.create_server(("127.0.0.1", 0), backlog=64)
            finally:
                taken.close()
        self.port = self._listener.getsockname()[1]
        self._ctx = None
        if tls:
            cert, key, client_ca = tls
            self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ctx.load_cert_chain(cert, key)
            if client_ca:
                self._ctx.verify_mode = ssl.CERT_REQUIRED
                self._ctx.load_verify_locations(client_ca)
        self._stopping = False
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)

    # -- set-up
    @classmethod
    def on_free_port(cls, first=50000, count=2000, **kwargs):
        """A peer on the first free port from `first` on (parallel test runs
        may hold some of them). Each xdist worker starts its scan 250 ports
        further, so a port one worker frees is not taken at once by another
        worker's next peer while a late client may still knock on it."""
        worker = os.environ.get("PYTEST_XDIST_WORKER", "")
        first += 250 * int(worker[2:]) if worker[:2] == "gw" and worker[2:].isdigit() else 0
        for port in range(first, first + count):
            try:
                return cls(port=port, **kwargs)
            except OSError as e:
                # Only a taken port is passed over; any other failure is the test's.
                if e.errno != errno.EADDRINUSE:
                    raise
        raise OSError("no free loopback port from %d" % first)

    @staticmethod
    def held_port():
        """A loopback socket bound but not listening: connects to its port are
        refused, and no other process (parallel test runs) can take the port
        while the socket is open."""
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        return s

    @staticmethod
    @contextlib.contextmanager
    def unanswering_port():
        """A loopback port whose listener's queue is full: a connect to it is
        neither accepted nor refused (its SYN goes unanswered) while the
        context lasts, as with a worker host that does not answer."""
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = []
        try:
            for _ in range(3):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                fillers.append(s)
            yield port
        finally:
            for s in fillers:
                s.close()
            listener.close()

    def on(self, meta_name, fn):
        self.handlers[meta_name] = fn
        return self

    def put_file(self, path, data, epoch=0.0):
        self.disk[path] = NodeFile(bytearray(data), epoch)

    def send_unlisted(self, path, data, first=False):
        """A file that every download's stream carries (before the listed
        files when `first`, else after them) though no listing names it."""
        self.unlisted.append((path, bytes(data), first))

    @property
    def messages(self):
        return [m for c in self.connections for m in c.messages]

    @property
    def requests(self):
        return [m.json() for m in self.messages if m.json() is not None]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        with self._lock:
            self._stopping = True
        self._stopped.set()
        # Closing alone leaves a listener whose accept() another thread waits
        # in still listening, without a descriptor, for the life of the
        # process: shutdown wakes that accept first.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    # -- connections
    def _accept_loop(self):
        while not self._stopping:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                # Accepted while stop() ran: nobody would ever shut it down.
                if self._stopping:
                    sock.close()
                    return
                self._socks.add(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        conn = Conn()
        try:
            if self.scenario == "deaf":
                with self._lock:
                    self.attempts += 1
                self._stopped.wait()
                return
            if self._ctx is not None:
                sock = self._ctx.wrap_socket(sock, server_side=True)
                with self._lock:
                    self._socks.add(sock)
                conn.client_cert = sock.getpeercert()
            rfile = sock.makefile("rb")
            if not self._handshake(sock, rfile, conn):
                return
            self.connections.append(conn)
            self._session(sock, rfile, conn)
        except Exception as e:  # kept for the test to inspect; the connection just ends
            if not isinstance(e, _Closed) and not self._stopping:
                self.errors.append(e)
        finally:
            with self._lock:
                self._socks.discard(sock)
            try:
                sock.close()
            except OSError:
                pass

    def _handshake(self, sock, rfile, conn):
        lines = []
        while True:
            line = rfile.readline(65536)
            if not line:
                raise _Closed()
            if line in (b"\r\n", b"\n"):
                break
            lines.append(line.decode("latin-1").rstrip("\r\n"))
        if self.only_client is not None and "x-qv-client: " + self.only_client not in (l.lower() for l in lines):
            return False
        with self._lock:
            self.attempts += 1
            drop = self.drop_handshakes > 0
            if drop:
                self.drop_handshakes -= 1
        if drop:
            return False
        if self.scenario == "mute":
            self._stopped.wait()
            return False
        conn.path = lines[0].split(" ")[1]
        for line in lines[1:]:
            name, _, value = line.partition(":")
            conn.headers[name.strip().lower()] = value.strip()
        if self.handshake_status:
            sock.sendall(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                         % self.handshake_status)
            return False
        key = conn.headers["sec-websocket-key"]
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        return True

    def _session(self, sock, rfile, conn):
        upload = None  # Call of an open app-to-node stream
        while True:
            msg = self._read_message(sock, rfile, conn)
            if msg is None:
                return
            footer = msg.footer or {}
            if self.keep_bytes or upload is None or footer.get("STOP_MULTI_PART_APP_TO_NODE"):
                conn.messages.append(msg)
            if self.echo:
                self._send(sock, msg.opcode, msg.payload)
                continue
            if upload is not None:
                if footer.get("STOP_MULTI_PART_APP_TO_NODE"):
                    self._finish_upload(upload)
                    self.open_streams.pop(id(upload), None)
                    upload = None
                else:
                    self._store_part(msg)
                    if self.pace:
                        time.sleep(self.pace)
                continue
            call = Call(self, conn, msg, msg.json() or {})
            outcome = SILENT if self.scenario == "silent" else CLOSE if self.scenario == "close" else self._dispatch(call)
            if outcome is CLOSE:
                sock.shutdown(socket.SHUT_RDWR)
                raise _Closed()
            if outcome is SILENT:
                continue
            if footer.get("START_MULTI_PART_APP_TO_NODE"):
                upload = self.open_streams[id(call)] = call
            for out in [outcome] if isinstance(outcome, Out) else outcome:
                if out is CLOSE:  # the parts before it went out, then the connection drops
                    sock.shutdown(socket.SHUT_RDWR)
                    raise _Closed()
                self._send(sock, *out.frame())

    def _dispatch(self, call):
        meta = call.request.get("meta") or {}
        name = meta.get("meta_name")
        self.received[name] += 1
        handler = self.handlers.get(name) or HANDLERS.get(name)
        if handler is None:
            return Out(None, result_footer("error", "Unknown request " + repr(name)))
        return handler(call)

    def _store_part(self, msg):
        if self.keep_bytes:
            self.upload_parts.append(msg)
        footer = msg.footer or {}
        path = footer.get("NODE_PATH")
        data = msg.body.encode("utf-8") if isinstance(msg.body, str) else (msg.body or b"")
        if path is None and footer.get("CLOUD_PATH") is not None:
            # Chunks for a bucket gather until the stream closes.
            part = self.cloud_uploads.get(footer["CLOUD_PATH"])
            if footer.get("FILE_CHUNK") is not True or part is None:
                part = self.cloud_uploads[footer["CLOUD_PATH"]] = [bytearray(), None]
            part[0] += data
            if footer.get("FILE_MODIFIED_EPOCH"):
                part[1] = footer["FILE_MODIFIED_EPOCH"]
            return
        if path is None:
            return
        entry = self.disk.get(path)
        if footer.get("FILE_CHUNK") is True and entry is not None:
            entry.data += data
        else:
            entry = self.disk[path] = NodeFile(bytearray(data) if self.keep_bytes else Digest(data))
        if footer.get("FILE_MODIFIED_EPOCH"):
            entry.epoch = footer["FILE_MODIFIED_EPOCH"]

    # -- frames
    @staticmethod
    def _read_exact(rfile, n):
        data = rfile.read(n)
        if data is None or len(data) < n:
            raise _Closed()
        return data

    def _read_frame(self, rfile):
        b1, b2 = self._read_exact(rfile, 2)
        fin, opcode, masked, length = b1 & 0x80, b1 & 0x0F, b2 & 0x80, b2 & 0x7F
        if length == 126:
            length = int.from_bytes(self._read_exact(rfile, 2), "big")
        elif length == 127:
            length = int.from_bytes(self._read_exact(rfile, 8), "big")
        mask = self._read_exact(rfile, 4) if masked else None
        data = self._read_exact(rfile, length) if length else b""
        if mask and data:
            key = int.from_bytes((mask * (length // 4 + 1))[:length], "little")
            data = (int.from_bytes(data, "little") ^ key).to_bytes(length, "little")
        return bool(fin), opcode, data

    def _read_message(self, sock, rfile, conn):
        opcode, parts = None, []
        while True:
            try:
                fin, op, data = self._read_frame(rfile)
            except _Closed:
                conn.closed_by_client = True
                return None
            if op == OP_CLOSE:
                conn.closed_by_client = True
                try:
                    self._send(sock, OP_CLOSE, data[:2])
                except OSError:
                    pass
                return None
            if op == OP_PING:
                self._send(sock, OP_PONG, data)
                continue
            if op == OP_PONG:
                continue
            if op != 0:
                opcode = op
            parts.append(data)
            if fin:
                return Message(opcode, b"".join(parts))

    @staticmethod
    def _send(sock, opcode, payload):
        n = len(payload)
        if n < 126:
            head = bytes([0x80 | opcode, n])
        elif n < 65536:
            head = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
        else:
            head = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
        sock.sendall(head + payload)

    # -- the worker's disk
    def listing(self, paths, recursive):
        """FileStatus dictionaries of the given worker paths, as the worker lists them."""
        out = []
        for path in paths:
            if path in self.disk:
                out.append(self._status(path))
                continue
            prefix = path.rstrip("/") + "/"
            below = [p for p in self.disk if p.startswith(prefix)]
            if below:
                # A folder is listed by its files (its sub-folders' too when
                # recursive): one holding only folders lists nothing.
                out.extend(self._status(p) for p in below if recursive or "/" not in p[len(prefix):])
            else:
                out.append({"file_path": path, "file_size": -1, "file_epoch": -1.0})
        return out

    def _status(self, path):
        entry = self.disk[path]
        return {"file_path": path, "file_size": len(entry.data), "file_epoch": entry.epoch}

    # -- object storage (S3 through boto3: moto's mock_aws in this process, or
    # a moto server named by AWS_ENDPOINT_URL_S3)
    @staticmethod
    def s3(conn_conf):
        import boto3

        return boto3.client("s3", region_name=conn_conf.get("aws_region"),
                            aws_access_key_id=conn_conf.get("aws_access_key_id"),
                            aws_secret_access_key=conn_conf.get("aws_secret_access_key"))

    @staticmethod
    def put_object(client, bucket, key, data, epoch=None):
        """Stores an object; the source's time (when given) goes with it and
        stands for its modification time in listings, as the worker keeps it."""
        meta = {"file-modified-epoch": repr(float(epoch))} if epoch else {}
        client.put_object(Bucket=bucket, Key=key, Body=bytes(data), Metadata=meta)

    def _finish_upload(self, upload):
        parts, self.cloud_uploads = self.cloud_uploads, {}
        conf = (upload.request if upload is not None else {}).get("conn_conf")
        if not parts or not conf:
            return
        client = self.s3(conf)
        for key, (data, epoch) in parts.items():
            self.put_object(client, conf["s3_bucket"], key, data, epoch)

    def storage_meta(self, conn_conf, prefix):
        """The listing tree of the objects under `prefix`, as dictionaries."""
        client = self.s3(conn_conf)
        bucket = conn_conf["s3_bucket"]
        base = prefix[:prefix.rfind("/") + 1]
        roots, folders = [], {}
        pages = client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix)
        for obj in (o for page in pages for o in page.get("Contents", [])):
            parts = obj["Key"][len(base):].split("/")
            siblings, key = roots, base
            for level, name in enumerate(parts[:-1]):
                key += name + "/"
                if key not in folders:
                    folders[key] = {"key": key, "name": name, "prefix": key[:-len(name) - 1], "is_folder": True,
                                    "level": level, "size": None, "last_modified": None, "children": [],
                                    "children_loaded": "LOADED"}
                    siblings.append(folders[key])
                siblings = folders[key]["children"]
            head = client.head_object(Bucket=bucket, Key=obj["Key"])
            epoch = head.get("Metadata", {}).get("file-modified-epoch")
            when = (datetime.datetime.fromtimestamp(float(epoch), datetime.timezone.utc) if epoch
                    else obj["LastModified"])
            siblings.append({"key": obj["Key"], "name": parts[-1], "prefix": key, "is_folder": False,
                             "level": len(parts) - 1, "size": obj["Size"], "last_modified": when.isoformat(),
                             "children": [], "children_loaded": None})
        return roots

    def node_files(self, source_paths, cut):
        """(worker path, remainder after the cut) of every file under the paths."""
        for status in self.listing(source_paths, True):
            if status["file_size"] >= 0:
                path = status["file_path"]
                yield path, (path.replace(cut, "", 1) if cut else path).lstrip("/")


# ------------------------------------------------------------------ requests

@request_handler("Ping")
def _ping(call):
    return Out(None, result_footer("success", "pong"))


@request_handler("GetFileStatus")
def _get_file_status(call):
    listing = call.peer.listing(call.get("node_path_list") or [], call.get("recursive"))
    return reply("GetFileStatus", file_status_list=listing)


@request_handler("UploadFiles")
def _upload_files(call):
    return Out(None, result_footer("success"))


@request_handler("DownloadFiles")
def _download_files(call):
    peer = call.peer
    files = []
    for status in peer.listing(call.get("node_path_list") or [], call.get("recursive")):
        if status["file_size"] < 0:
            continue
        entry = peer.disk[status["file_path"]]
        data = bytes(entry.data)
        parts = []
        for i, start in enumerate(range(0, len(data), peer.chunk_size)):
            footer = {"NODE_PATH": status["file_path"]}
            if i:
                footer["FILE_CHUNK"] = True
            if entry.epoch:
                footer["FILE_MODIFIED_EPOCH"] = entry.epoch
            parts.append(Out(data[start:start + peer.chunk_size], footer))
        files.append(parts)
    for path, data, first in peer.unlisted:
        parts = [Out(data, {"NODE_PATH": path})]
        if first:
            files.insert(0, parts)
        else:
            files.append(parts)
    if peer.interleave:
        outs = [parts[i] for i in range(max(map(len, files), default=0)) for parts in files if i < len(parts)]
    else:
        outs = [out for parts in files for out in parts]
    outs.append(Out(None, result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True)))
    if peer.hold_after is not None or peer.pace:
        return _held(peer, outs)
    return outs


def _held(peer, outs):
    """The stream, stopped after `hold_after` parts until `release` is set,
    each part `pace` seconds after the one before."""
    for i, out in enumerate(outs):
        if i == peer.hold_after:
            peer.release.wait()
        if peer.pace:
            time.sleep(peer.pace)
        peer.parts_sent += 1
        yield out


@request_handler("UploadFilesToCloud")
def _upload_files_to_cloud(call):
    return Out(None, result_footer("success"))


@request_handler("GetObjectStorageMeta")
def _get_object_storage_meta(call):
    try:
        meta = call.peer.storage_meta(call.get("conn_conf") or {}, call.get("prefix") or "")
    except Exception as e:  # the worker answers a failed listing with its error
        return reply("GetObjectStorageMeta", "error", str(e))
    return reply("GetObjectStorageMeta", meta_list=meta)


@request_handler("CopyFiles")
def _copy_files(call):
    peer = call.peer
    for path, rest in list(peer.node_files(call.get("source_path_list") or [], call.get("source_path_to_cut"))):
        entry = peer.disk[path]
        peer.disk[posixpath.join(call.get("target_dir_path"), rest)] = NodeFile(bytearray(entry.data), entry.epoch)
    return Out(None, result_footer("success"))


@request_handler("UploadNodeFilesToCloud")
def _upload_node_files_to_cloud(call):
    peer, conf = call.peer, call.get("conn_conf") or {}
    try:
        client = peer.s3(conf)
        for path, rest in peer.node_files(call.get("source_path_list") or [], call.get("source_path_to_cut")):
            entry = peer.disk[path]
            peer.put_object(client, conf["s3_bucket"], call.get("target_dir_path") + rest, entry.data, entry.epoch)
    except Exception as e:
        return Out(None, result_footer("error", str(e)))
    return Out(None, result_footer("success"))


@request_handler("GetSystemStat")
def _get_system_stat(call):
    return reply("GetSystemStat", system_stat=call.peer.system_stat, node_version=call.peer.node_version)


# -- the worksheet of a worker process (steps, loads, workbook requests)

DP_ANSWER = ("Rename_Column(col[name], col[label])\nHide_Column(col[v])\n", "")


def sheet(peer):
    """The worker's worksheet state: `steps` (step dictionaries in the order
    applied), `loads` (LoadRequest dictionaries) and `profiles`; `dp_answer`
    is the (command text, warning) pair an imported workbook gets."""
    return peer.__dict__.setdefault("sheet", {"steps": [], "loads": [], "profiles": [], "dp_answer": DP_ANSWER})


def _model_cache_path(local_path):
    """Where an uploaded model file lands: its whole local path below the
    model cache (the manager uploads model files without cutting a folder)."""
    return "~/model_cache/" + local_path.replace("\\", "/").lstrip("/")


def _model_file_missing(peer, step):
    conf = (step.get("step_params") or {}).get("NODE_MODEL_CONF_PATH")
    if step.get("step_type") != "NODE_PREDICT" or conf is None:
        return None
    cached = _model_cache_path(conf)
    return None if cached in peer.disk else cached


@request_handler("RunSteps")
def _run_steps(call):
    state = sheet(call.peer)
    steps = call.get("step_dict_list") or []
    for step in steps:
        missing = _model_file_missing(call.peer, step)
        if missing:
            return Out(None, result_footer("error", "Model file not found: " + missing))
    if call.get("reset_steps"):
        state["steps"] = [s for s in state["steps"] if s.get("step_type") == "LOAD"]
    state["steps"].extend(steps)
    return Out(None, result_footer("success", "%d steps completed" % len(steps)))


@request_handler("Load")
def _load(call):
    """A file on the worker's disk comes back whole as CSV text."""
    conf = call.get("conn_conf") or {}
    sheet(call.peer)["loads"].append(call.request)
    entry = call.peer.disk.get(conf.get("file_path"))
    if entry is None:
        return Out(None, result_footer("error", "File not found: %s" % conf.get("file_path")))
    return Out(entry.data.decode("utf-8"), result_footer("success"))


@request_handler("XLImport")
def _xl_import(call):
    name = call.get("file_name")
    if "~/excel_cache/" + name not in call.peer.disk:
        return reply("XLImport", "error", "Workbook not in the Excel cache: " + name)
    content, warning = sheet(call.peer)["dp_answer"]
    return reply("XLImport", dp_content=content, dp_err_warning=warning)


@request_handler("XLModel")
def _xl_model(call):
    conf = _model_cache_path(call.get("model_conf_path"))
    if conf not in call.peer.disk:
        return reply("XLModel", "error", "Model configuration not in the model cache: " + conf)
    path = "~/excel_cache/" + call.get("xl_name")
    call.peer.put_file(path, b"workbook of %d rows" % call.get("num_rows"))
    return reply("XLModel", xl_path=path)


@request_handler("ProfileSheetbook")
def _profile_sheetbook(call):
    sheet(call.peer)["profiles"].append(call.request)
    return Out(None, result_footer("success", "Profile ready: " + call.get("title")))


# -- the pipeline's requests to its worker process: worksheet state, frame,
# export, AI models. Scripted on `pipeline(peer)`: `busy` (answers of the
# state requests in turn, then free), `frame` (CSV text of the worksheet's
# present data; the last load's file when None), `model_replies` (one per
# create-model request: a dict merged into the configuration sent, or
# "error:<msg>"; "Completed" once they run out), `fail` (meta name -> error
# message). Records: `state_requests` (wait allowances), `exports`
# (ExportData requests), `models` (CreateModel requests), `registered`
# (model folders), `searches` (SearchModels requests).

def pipeline(peer):
    return peer.__dict__.setdefault("pipeline", {
        "busy": [], "frame": None, "model_replies": [], "fail": {}, "state_requests": [], "exports": [],
        "models": [], "registered": [], "searches": []})


def _pipeline_failure(call, meta_name, response=False):
    msg = pipeline(call.peer)["fail"].get(meta_name)
    if msg is None:
        return None
    return reply(meta_name, "error", msg) if response else Out(None, result_footer("error", msg, "worker details"))


def _present_frame(peer):
    state = pipeline(peer)
    if state["frame"] is not None:
        return state["frame"]
    loads = sheet(peer)["loads"]
    entry = loads and peer.disk.get((loads[-1].get("conn_conf") or {}).get("file_path"))
    return entry.data.decode("utf-8") if entry else None


@request_handler("GetSheetbookState")
def _get_sheetbook_state(call):
    state = pipeline(call.peer)
    state["state_requests"].append(call.get("wait_for_free_sec"))
    failed = _pipeline_failure(call, "GetSheetbookState", response=True)
    if failed:
        return failed
    busy = state["busy"].pop(0) if state["busy"] else False
    return reply("GetSheetbookState", busy=busy, step_dict_list=sheet(call.peer)["steps"])


@request_handler("GetDF")
def _get_df(call):
    failed = _pipeline_failure(call, "GetDF")
    if failed:
        return failed
    return Out(_present_frame(call.peer), result_footer("success"))


@request_handler("ExportData")
def _export_data(call):
    pipeline(call.peer)["exports"].append(call.request)
    failed = _pipeline_failure(call, "ExportData")
    if failed:
        return failed
    target = (call.get("conn_conf") or {}).get("file_path")
    call.peer.put_file(target, (_present_frame(call.peer) or "").encode("utf-8"))
    return Out(None, result_footer("success"))


@request_handler("CreateModel")
def _create_model(call):
    state = pipeline(call.peer)
    state["models"].append(call.request)
    config = dict(call.get("model_config") or {})
    answer = state["model_replies"].pop(0) if state["model_replies"] else {"state": "Completed"}
    if isinstance(answer, str):
        return reply("CreateModel", "error", answer[len("error:"):])
    config.update(answer)
    return reply("CreateModel", model_config=config)


@request_handler("RegisterModel")
def _register_model(call):
    pipeline(call.peer)["registered"].append(call.get("model_dir"))
    return _pipeline_failure(call, "RegisterModel") or Out(None, result_footer("success"))


@request_handler("SearchModels")
def _search_models(call):
    pipeline(call.peer)["searches"].append(call.request)
    failed = _pipeline_failure(call, "SearchModels", response=True)
    if failed:
        return failed
    found = base64.b64decode(call.get("filter_string_b64") or "").decode("utf-8")
    return reply("SearchModels", model_search_results={"models": [{"name": found, "version": 1}]})


# ------------------------------------------------------------------ worker service (processes)

class WorkerService:
    """A node's worker service: worker process 0 and the processes it makes,
    each a WorkerPeer on port `base + worker id` (the local port rule: point
    SysCmd.INTERNAL_PORT_RANGE_BEGIN at `base`). Process 0 answers
    CreateWorker (a new process, its id in the reply), KillWorkers,
    RestartNodeSvc and ReplicateNode; every process answers KillWorker (it
    ends itself after replying), ViewLogs and CloneLogs. Process 0 also
    answers StartExtSvc: `ext` (ExtServices) starts a small HTTP service.

    Failures on demand: `fail[meta_name]` = an error message (or None for an
    error without one), CLOSE or SILENT. Records: `created` (ids in order),
    `kills` ((meta name, id of the process that got it, ids asked for,
    worker_uuid)), `restarts`, `replications`, `log_requests`, and
    `open_streams`: the app-to-node streams any process saw started and not
    stopped (a connection that closes leaves its stream there)."""

    def __init__(self, first=50000, log="worker log\n", audit_log="audit log\n"):
        self._threads_before = set(threading.enumerate())
        self.fail = {}
        self.created, self.kills, self.restarts, self.replications, self.log_requests = [], [], [], [], []
        self.log, self.audit_log = log, audit_log
        self.processes = {}
        self.disk = {}  # the node's one disk, seen by every process
        self.open_streams = {}
        self.ext = ExtServices()
        self._lock = threading.Lock()
        zero = WorkerPeer.on_free_port(first)
        self.base = zero.port
        self._adopt(0, zero)

    def _adopt(self, worker_id, peer):
        peer.service, peer.worker_id = self, worker_id
        peer.disk = self.disk
        peer.open_streams = self.open_streams
        self.processes[worker_id] = peer.__enter__()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        # Client threads started meanwhile (pool refills, background kills)
        # end while the processes still answer; later, their connects would
        # reach whatever listens on these ports next.
        join_started_since(self._threads_before, 5)
        for peer in list(self.processes.values()):
            peer.stop()
        self.ext.stop()

    def alive(self):
        return sorted(self.processes)

    def create(self):
        with self._lock:
            worker_id = max(self.processes) + 1
            while True:
                try:
                    peer = WorkerPeer(port=self.base + worker_id)
                    break
                except OSError:  # someone else holds that port: the worker skips the id
                    worker_id += 1
            self._adopt(worker_id, peer)
            self.created.append(worker_id)
            return worker_id

    def end(self, worker_id):
        """Ends a process shortly after its reply went out."""
        peer = self.processes.pop(worker_id, None)
        if peer is not None:
            timer = threading.Timer(0.1, peer.stop)
            timer.daemon = True
            timer.start()

    def failure(self, call, meta_name, response=False):
        """The on-demand failure for this request, or None."""
        if meta_name not in self.fail:
            return None
        how = self.fail[meta_name]
        if how is CLOSE or how is SILENT:
            return how
        return reply(meta_name, "error", how) if response else Out(None, result_footer("error", how))


def _service(call, meta_name, response=False):
    """(service, failure): a plain peer has no service and refuses."""
    service = getattr(call.peer, "service", None)
    if service is None:
        return None, Out(None, result_footer("error", "Not a worker service"))
    return service, service.failure(call, meta_name, response)


@request_handler("CreateWorker")
def _create_worker(call):
    service, failed = _service(call, "CreateWorker", response=True)
    if failed is not None:
        return failed
    return reply("CreateWorker", worker_id=service.create())


@request_handler("KillWorker")
def _kill_worker(call):
    service, failed = _service(call, "KillWorker")
    if failed is not None:
        return failed
    me = call.peer.worker_id
    service.kills.append(("KillWorker", me, [call.get("worker_id")], call.get("worker_uuid")))
    if call.get("worker_id") == me:
        service.end(me)
    return Out(None, result_footer("success"))


@request_handler("KillWorkers")
def _kill_workers(call):
    service, failed = _service(call, "KillWorkers")
    if failed is not None:
        return failed
    ids = call.get("worker_id_list") or []
    service.kills.append(("KillWorkers", call.peer.worker_id, list(ids), None))
    for worker_id in ids:
        if worker_id != 0:
            service.end(worker_id)
    return Out(None, result_footer("success"))


@request_handler("RestartNodeSvc")
def _restart_node_svc(call):
    service, failed = _service(call, "RestartNodeSvc")
    if failed is not None:
        return failed
    service.restarts.append((call.peer.worker_id, call.get("restart_reason_to_log")))
    for worker_id in list(service.processes):
        if worker_id != 0:
            service.end(worker_id)
    return Out(None, result_footer("success", "Restarting"))


@request_handler("ReplicateNode")
def _replicate_node(call):
    service, failed = _service(call, "ReplicateNode")
    if failed is not None:
        return failed
    service.replications.append((call.peer.worker_id, {k: call.get(k) for k in (
        "source_node_name", "source_node_dns", "source_node_pem_data")}))
    return Out(None, result_footer("success"))


def _b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


@request_handler("ViewLogs")
def _view_logs(call):
    service, failed = _service(call, "ViewLogs", response=True)
    if failed is not None:
        return failed
    service.log_requests.append({k: call.get(k) for k in (
        "view_quorvane_log", "view_quorvane_audit_log", "log_size_mb")})
    return reply("ViewLogs", quorvane_log=_b64(service.log) if call.get("view_quorvane_log") else None,
                 quorvane_audit_log=_b64(service.audit_log) if call.get("view_quorvane_audit_log") else None)


@request_handler("CloneLogs")
def _clone_logs(call):
    service, failed = _service(call, "CloneLogs")
    if failed is not None:
        return failed
    return Out(None, result_footer("success", "Logs cloned"))


# ------------------------------------------------------------------ external services (StartExtSvc)

from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer  # noqa: E402


class ExtService:
    """A small HTTP service that StartExtSvc starts on 127.0.0.1: GET and
    HEAD on any path get 200 with Server, Content-Type and Content-Length;
    with `token` set, a request without "Authorization: Bearer <token>" gets
    401. `seen` holds (method, path, Authorization header) of each request."""

    def __init__(self, port=0, token=None, body=b"service up", sock=None):
        self.token, self.body, self.seen = token, body, []
        svc = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, send_body):
                auth = self.headers.get("Authorization")
                svc.seen.append((self.command, self.path, auth))
                ok = svc.token is None or auth == "Bearer " + svc.token
                body = svc.body if ok else b""
                self.send_response(200 if ok else 401)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if send_body:
                    self.wfile.write(body)

            def do_GET(self):
                self._answer(True)

            def do_HEAD(self):
                self._answer(False)

        if sock is None:
            self.server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        else:
            # A socket bound in advance (see ExtServices.start) starts listening here.
            self.server = ThreadingHTTPServer(sock.getsockname(), Handler, bind_and_activate=False)
            self.server.socket.close()
            self.server.socket = sock
            self.server.server_activate()
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class ExtServices:
    """What StartExtSvc does on a worker service. `bind`: None binds the
    service on a free port (the worker's own port, reached through a tunnel),
    "requested" on the request's `port` (a local container publishes the
    default ports), a number on that port. `delay`: seconds before the service
    listens (None: it never does). `token`: the bearer token it requires.
    `body`: what it answers. `options`: sent back in the reply. Records: `requests` (the request
    fields), `running` (name -> ExtService). A start of a running name
    restarts it."""

    FIELDS = ("svc_name", "port", "dark_mode", "auto_start_after_failure", "singleton_service_per_node",
              "additional_start_args")

    def __init__(self):
        self.bind, self.delay, self.token, self.body = None, 0, None, b"service up"
        self.options = {"base_path": "/"}
        self.requests, self.running = [], {}
        self._lock = threading.Lock()
        self._timers, self._reserved = [], []

    def start(self, fields):
        self.requests.append(fields)
        name = fields["svc_name"]
        if self.bind == "requested":
            port = fields["port"]
        elif self.bind is None:
            # Bound now, listening only when the service starts: connects are
            # refused meanwhile, and no other process can take the port during
            # the delay.
            port = WorkerPeer.held_port()
            self._reserved.append(port)
        else:
            port = self.bind
        with self._lock:
            old = self.running.pop(name, None)
        if old is not None:
            old.stop()
        if self.delay == 0:
            self._listen(name, port)
        elif self.delay is not None:
            timer = threading.Timer(self.delay, self._listen, (name, port))
            timer.daemon = True
            self._timers.append(timer)
            timer.start()
        return port.getsockname()[1] if isinstance(port, socket.socket) else port

    def _listen(self, name, port):
        if isinstance(port, socket.socket):
            svc = ExtService(token=self.token, body=self.body, sock=port)
        else:
            svc = ExtService(port, self.token, self.body)
        with self._lock:
            self.running[name] = svc

    def stop(self):
        for timer in self._timers:
            timer.cancel()
        with self._lock:
            running, self.running = list(self.running.values()), {}
        for svc in running:
            svc.stop()
        for sock in self._reserved:
            sock.close()


@request_handler("StartExtSvc")
def _start_ext_svc(call):
    service, failed = _service(call, "StartExtSvc", response=True)
    if failed is not None:
        return failed
    port = service.ext.start({k: call.get(k) for k in ExtServices.FIELDS})
    return reply("StartExtSvc", port=port, options=service.ext.options)


def wait_for(predicate, timeout=5.0):
    """Polls until `predicate()` is true (the peer works on its own threads)."""
    end = time.monotonic() + patient(timeout)
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


class WorkerNode:
    """What a worker client reads of a Cloud Worker node (kinds by flag),
    for clients pointed at this peer."""

    def __init__(self, port, dns_address="127.0.0.1", aws=False, k8s=False, token=None):
        import uuid

        self.port = port
        self.dns_address = dns_address
        self.uuid = str(uuid.uuid4())
        self.instance_id = "i-" + self.uuid[:8]
        self.name = "worker " + self.uuid[:4]
        self.is_aws_ami = aws
        self.is_k8s = k8s
        self.token = token
        self.token_calls = 0
        self.system_stat = None
        self.version = None

    def has_local_dns(self):
        return self.dns_address.startswith(("192.168", "10.0", "127.0", "172.16"))

    def get_jwt_access_token(self):
        self.token_calls += 1
        return self.token


LOCAL_FIRST_PORT = 50000  # a local node's worker n listens on 50000 + n


def local_client(module, port, timeout=None, **node_kwargs):
    """`module.WebSocketClient` of the worker process listening on `port` of a
    local node, reached through the local-worker port rule; its replies
    awaited `timeout` seconds, by default 5 made long enough for this machine."""
    return module.WebSocketClient(WorkerNode(LOCAL_FIRST_PORT, **node_kwargs), worker_id=port - LOCAL_FIRST_PORT,
                                  client_timeout_sec=patient(5) if timeout is None else timeout)


def local_file(path, data, epoch=None):
    """A file on this machine (a transfer's source or an existing target),
    with its parent folders and, when given, its times."""

    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    if epoch is not None:
        os.utime(path, (epoch, epoch))
    return path


# Fixture for a test folder's conftest: `from peers.worker import peer`.
@pytest.fixture
def refused():
    """A loopback port that refuses every connection for the test's length."""
    with WorkerPeer.held_port() as s:
        yield s.getsockname()[1]


@pytest.fixture
def peer():
    """A worker process on a port of the local range (50000 + worker number)."""
    with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as p:
        yield p


def main(argv=None):
    """The stand-in as a program, for running the how-to's Cloud Worker
    example by hand: `PYTHONPATH=tests python3 -m peers.worker` from the
    clone's root serves a local node's worker processes from port 50000 (the
    port `LocalTestCloudNode()` is reached on) until Ctrl-C. Its disk is
    in memory: what is uploaded lasts as long as it runs."""
    import argparse

    parser = argparse.ArgumentParser(prog="python3 -m peers.worker", description=main.__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=LOCAL_FIRST_PORT,
                        help="port of worker process 0 (default %(default)s)")
    port = parser.parse_args(argv).port
    try:
        service = WorkerService(port)
    except OSError as e:
        raise SystemExit("Could not listen on 127.0.0.1 from port %d: %s" % (port, e))
    with service:
        if service.base != port:
            raise SystemExit("Port %d of 127.0.0.1 is taken (another program listens there); stop it and start "
                             "again" % port)
        print("Worker service of a local Cloud Worker: process 0 listens on 127.0.0.1 port %d; Ctrl-C ends it" % port,
              flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
