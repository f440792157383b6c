"""Uploads to the stand-in worker on loopback, through both senders
(`WebSocketClient.api_upload_files` and `LocalToNodeFileTransferHandler`),
each listing the local files, checking every one before anything is sent
(its status, its worker path, no two to one path, each file once) and
sending it in chunks. The peer is the same stream sent the plain way: a loop
of reads (os.walk, then each file opened, read and sent with
`api_send_multipart_app_to_node` on the same client), with no listing and no
checks. Every way is first checked to leave the worker's disk equal to the
local files, then timed; the target is a ratio of at most 2 (each sender
also looks at every file before its first read and after its last, and
reads it again when it changed: nothing changes here, so that check is
what is paid).

    PYTHONPATH=build/<yours>/dev python3 bench/bench_uploads.py [files] [kilobytes] [repeats] [--folders N]

With --before and another build's folder (main's, say), the same run is
made on that build first, in a child interpreter, and both figures are
printed:

    PYTHONPATH=build/<yours>/dev python3 bench/bench_uploads.py 10000 1 3 --before build/main/dev
"""
import os
import shutil
import sys
import tempfile
import time

# Importing the package creates its configuration folder: keep it out of the real home.
HOME = tempfile.mkdtemp(prefix="bench_uploads_")
os.environ["HOME"] = HOME
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import quorvanecore.socketlink as sl  # noqa: E402
from quorvanecore.movejobs import LocalToNodeFileTransferHandler  # noqa: E402
from quorvanecore.wiredefs import UploadFilesRequest  # noqa: E402

from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client, wait_for  # noqa: E402

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
FLAGS = sys.argv[1:]
BEFORE = FLAGS[FLAGS.index("--before") + 1] if "--before" in FLAGS else None
if BEFORE is not None:
    ARGS.remove(BEFORE)
FOLDERS = int(FLAGS[FLAGS.index("--folders") + 1]) if "--folders" in FLAGS else 10
if "--folders" in FLAGS:
    ARGS.remove(str(FOLDERS))
FILES = int(ARGS[0]) if len(ARGS) > 0 else 10000
KB = int(ARGS[1]) if len(ARGS) > 1 else 1
REPEATS = int(ARGS[2]) if len(ARGS) > 2 else 3
TARGET = 2.0
EPOCH = 1_600_000_000.25
STOP = {"STOP_MULTI_PART_APP_TO_NODE": True}


def plain(client, src):
    """The files read and sent one after another, nothing listed or checked."""
    assert client.api_start_multipart_app_to_node(UploadFilesRequest(), reconnect=False).success
    chunk = 1024 * 1024
    for folder, _, names in os.walk(src):
        for name in names:
            path = os.path.join(folder, name)
            epoch = os.stat(path).st_mtime
            first = True
            with open(path, "rb") as f:
                while True:
                    data = f.read(chunk)
                    if not data:
                        break
                    footer = {"NODE_PATH": "/data" + path[len(src):]}
                    if not first:
                        footer["FILE_CHUNK"] = True
                    footer["FILE_MODIFIED_EPOCH"] = epoch
                    client.api_send_multipart_app_to_node(data, footer)
                    first = False
    client.reset_multi_part_state()
    client.api_stop_multipart_app_to_node()


def socketlink(client, src):
    client.api_upload_files([src], "/data", src, True, False)
    client.api_stop_multipart_app_to_node()


def handler(client, src):
    h = LocalToNodeFileTransferHandler(client, [src], "/data", None, src, False)
    h.load_source_file_status()
    h.transfer()


def settled(peer, streams):
    """Waits until the peer has read every stream's end."""
    # Each stream has a connection of its own, closed after its end.
    assert wait_for(lambda: sum(bool(c.messages) and c.messages[-1].footer == STOP for c in peer.connections) >= streams,
                    timeout=600)


def check(peer, src, name):
    files = {}
    for folder, _, names in os.walk(src):
        for n in names:
            path = os.path.join(folder, n)
            with open(path, "rb") as f:
                files["/data" + path[len(src):]] = f.read()
    got = {p: bytes(e.data) for p, e in peer.disk.items()}
    assert got == files, name


def main():
    work = tempfile.mkdtemp(prefix="bench_up_")
    try:
        src = os.path.join(work, "src")
        for i in range(FILES):
            path = os.path.join(src, "part%02d" % (i % FOLDERS), "f%05d.bin" % i)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(KB * 1024))
            os.utime(path, (EPOCH + i, EPOCH + i))
        with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
            client = local_client(sl, peer.port, timeout=600)
            runs = {"plain loop of reads": plain, "api_upload_files": socketlink, "transfer handler": handler}
            streams = 0
            for name, fn in runs.items():  # equal output first
                peer.disk.clear()
                fn(client, src)
                streams += 1
                settled(peer, streams)
                check(peer, src, name)
            times = {name: [] for name in runs}
            for _ in range(REPEATS):  # the ways in turn, so a busy spell hits each alike
                for name, fn in runs.items():
                    peer.disk.clear()
                    start = time.perf_counter()
                    fn(client, src)
                    streams += 1
                    settled(peer, streams)  # until the worker has it all, for every way
                    times[name].append(time.perf_counter() - start)
            times = {name: min(t) for name, t in times.items()}
            client.disconnect()
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(HOME, ignore_errors=True)
    print("%d files of %d KiB in %d folder(s), best of %d (target: at most %.0fx)" % (FILES, KB, FOLDERS, REPEATS,
                                                                                        TARGET))
    base = times["plain loop of reads"]
    for name, took in times.items():
        print("  %-22s %7.3f s  %.2fx" % (name, took, took / base))


def before_and_after():
    """The same run on the build before, in a child interpreter, then on this one."""
    import subprocess

    argv = [a for a in sys.argv[1:] if a not in ("--before", BEFORE)]
    for label, path in (("before", os.path.abspath(BEFORE)), ("after", os.environ.get("PYTHONPATH", ""))):
        print("== %s (PYTHONPATH=%s)" % (label, path), flush=True)
        out = subprocess.run([sys.executable, os.path.abspath(__file__)] + argv,
                             env=dict(os.environ, PYTHONPATH=path), capture_output=True, text=True)
        print(out.stdout + out.stderr, end="", flush=True)


if __name__ == "__main__":
    if BEFORE is not None:
        shutil.rmtree(HOME, ignore_errors=True)
        before_and_after()
    else:
        main()
