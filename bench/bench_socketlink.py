"""Round trip of a 4 MB compressible text through a loopback echo worker:
`WebSocketClient.api_get_str` with the connection kept, against the same
payload sent and received with raw websocket-client on the same peer. Both
answers are checked to equal the text before timing; the target is a ratio
of at most 1.2.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_socketlink.py [megabytes]
"""
import os
import sys
import tempfile
import timeit

# Importing the package creates its configuration folder: keep it out of the real home.
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench_socketlink_")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import websocket  # noqa: E402

from peers.worker import WorkerPeer  # noqa: E402
from quorvanecore.socketlink import WebSocketClient  # noqa: E402

MB = float(sys.argv[1]) if len(sys.argv) > 1 else 4.0
TARGET = 1.2


class Node:
    port = 50000
    dns_address = "127.0.0.1"
    uuid = instance_id = name = "bench"
    is_aws_ami = is_k8s = False

    def has_local_dns(self):
        return True

    def get_jwt_access_token(self):
        return None


class TextRequest:
    """The client needs only a request's JSON text and its name."""

    name = "Echo"

    def __init__(self, text):
        self.text = text

    def to_json(self):
        return self.text


def make_text(size):
    rows, i = [], 0
    total = 0
    while total < size:
        row = f"{i},customer {i % 977},{(i * 37) % 10007}.{i % 100:02d},2024-{1 + i % 12:02d}-{1 + i % 28:02d},ok\n"
        rows.append(row)
        total += len(row)
        i += 1
    return "".join(rows)[:size]


def best(fn, repeat=7):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def main():
    text = make_text(int(MB * 1_000_000))
    with WorkerPeer.on_free_port(50000) as peer:
        peer.echo = True
        client = WebSocketClient(Node(), worker_id=peer.port - 50000, client_timeout_sec=60)
        request = TextRequest(text)

        def ours():
            body, result = client.api_get_str(request, reconnect=False, auto_shutdown=False)
            return body

        raw = websocket.create_connection(f"ws://127.0.0.1:{peer.port}/w0", timeout=60)

        def plain():
            raw.send(text)
            return raw.recv()

        assert ours() == text and plain() == text, "echo differs"
        t_ours, t_raw = best(ours), best(plain)
        raw.close()
        client.disconnect()
    ratio = t_ours / t_raw
    print(f"{len(text) / 1e6:.1f} MB text round trip: api_get_str {t_ours * 1e3:.1f} ms, "
          f"raw websocket-client {t_raw * 1e3:.1f} ms, ratio {ratio:.2f} (target <= {TARGET})")
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
