"""ssh ProxyCommand hop through an HTTP proxy: `python -m quorvanecore._connecthop HOST PORT`.

Opens a CONNECT tunnel to HOST:PORT through the proxy named by QV_PROXY_HOST
and QV_PROXY_PORT (with Basic credentials from QV_PROXY_USER and QV_PROXY_PWD
when set), then relays standard input and output over it. The proxy is read
from the environment so its password never shows on a command line.
"""

import base64
import os
import select
import socket
import sys

CONNECT_TIMEOUT_SEC = 30
MAX_HEAD = 65536


def _open(host, port):
    env = os.environ
    sock = socket.create_connection((env["QV_PROXY_HOST"], int(env["QV_PROXY_PORT"])), timeout=CONNECT_TIMEOUT_SEC)
    target = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    lines = [f"CONNECT {target} HTTP/1.1", f"Host: {target}"]
    user = env.get("QV_PROXY_USER")
    if user:
        token = base64.b64encode(f"{user}:{env.get('QV_PROXY_PWD', '')}".encode("utf-8")).decode("ascii")
        lines.append("Proxy-Authorization: Basic " + token)
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8"))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk or len(head) > MAX_HEAD:
            raise ConnectionError("the proxy closed the connection before answering")
        head += chunk
    head, _, rest = head.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = status.split()
    if len(parts) < 2 or parts[1] != "200":
        raise ConnectionError("the proxy refused the tunnel: " + status)
    sock.settimeout(None)
    return sock, rest


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _relay(sock, pending):
    stdin, stdout = sys.stdin.fileno(), sys.stdout.fileno()
    if pending:
        _write_all(stdout, pending)
    sources = [stdin, sock]
    while sources:
        ready, _, _ = select.select(sources, [], [])
        for src in ready:
            if src is sock:
                data = sock.recv(65536)
                if not data:
                    return
                _write_all(stdout, data)
            else:
                data = os.read(stdin, 65536)
                if not data:
                    sources.remove(stdin)
                    sock.shutdown(socket.SHUT_WR)
                    continue
                sock.sendall(data)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: python -m quorvanecore._connecthop HOST PORT\n")
        return 2
    try:
        sock, pending = _open(argv[1], argv[2])
    except (OSError, KeyError, ValueError) as exc:
        sys.stderr.write(f"proxy hop failed: {exc}\n")
        return 1
    with sock:
        _relay(sock, pending)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
