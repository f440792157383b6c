"""Downloads from the stand-in worker on loopback, through both receivers
(`WebSocketClient.api_download_files` and `NodeToLocalFileTransferHandler`),
each file staged in a copy on its target's mount (each folder's mount looked
up by mount id twice a download: when first opened, and at the end to find
one whose mount changed), checked against the listing and moved into place
whole, and on disk when the call returns. The peer is the same
stream written the plain way: a Python receive handler that opens, writes
and closes each file in place per part (no staging, no checks), on the same
client, then one sync of the file systems. Each way's download is first
checked to equal the worker's files (bytes and times), then timed. The
target for many small files (10000 1, 50000 1, spread over 10 folders or
all in one) is a ratio of at most 3, also under `prlimit --nofile=1024`,
where the stage moves its copies in place in smaller batches.

With --unchanged the local copies are already the worker's: what is timed is
each receiver finding that nothing is to be fetched (the listings and the
comparison); the transfer handler is the peer there, and the target for
20000 files is a ratio of at most 2.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_downloads.py [files] [kilobytes] [repeats] [--folders N]
    PYTHONPATH=build/<yours>/dev python3 bench/bench_downloads.py 20000 1 3 --unchanged

With --cases the three cases of many small files run one after another, each
in a child interpreter: 10000 files of 1 KiB in one folder, 10000 in 1000
folders, 50000 in one folder (the target for each: at most 3x). With
--before and another build's folder (main's, say), each case runs on that
build first and then on this one, and both figures are printed:

    PYTHONPATH=build/<yours>/dev python3 bench/bench_downloads.py --cases [repeats] [--before build/main/dev]
"""
import os
import shutil
import sys
import tempfile
import time

# Importing the package creates its configuration folder: keep it out of the real home.
HOME = tempfile.mkdtemp(prefix="bench_downloads_")
os.environ["HOME"] = HOME
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import quorvanecore.socketlink as sl  # noqa: E402
from quorvanecore.movejobs import NodeToLocalFileTransferHandler  # noqa: E402
from quorvanecore.wiredefs import DownloadFilesRequest  # noqa: E402

from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client  # noqa: E402

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
FLAGS = sys.argv[1:]
BEFORE = FLAGS[FLAGS.index("--before") + 1] if "--before" in FLAGS else None
if BEFORE is not None:
    ARGS.remove(BEFORE)
FILES = int(ARGS[0]) if len(ARGS) > 0 else 300
KB = int(ARGS[1]) if len(ARGS) > 1 else 256
REPEATS = int(ARGS[2]) if len(ARGS) > 2 else 5
FOLDERS = int(FLAGS[FLAGS.index("--folders") + 1]) if "--folders" in FLAGS else 10
if "--folders" in FLAGS:
    ARGS.remove(str(FOLDERS))
UNCHANGED = "--unchanged" in FLAGS
TARGET = 2.0 if UNCHANGED else 3.0
EPOCH = 1_600_000_000.25


def plain(client, out):
    """The stream received by a Python handler writing in place."""

    def receive(data, _, footer):
        path = os.path.join(out, footer["NODE_PATH"][len("/data/"):])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "ab" if footer.get("FILE_CHUNK") is True else "wb") as f:
            f.write(data)
        if footer.get("FILE_MODIFIED_EPOCH", -1) > 0:
            os.utime(path, (footer["FILE_MODIFIED_EPOCH"],) * 2)

    client.multi_part_node_to_app_receive_handler = receive
    assert client.api_start_multipart_node_to_app(DownloadFilesRequest(node_path_list=["/data"], recursive=True)).success
    os.sync()  # on disk when done, as the receivers' files are


def socketlink(client, out):
    client.api_download_files(["/data"], out, "/data", True)


def handler(client, out):
    h = NodeToLocalFileTransferHandler(client, ["/data"], out, None, "/data")
    h.load_source_file_status()
    h.load_target_file_status()
    h.transfer()


def check(peer, out, name):
    for path, entry in peer.disk.items():
        local = os.path.join(out, path[len("/data/"):])
        with open(local, "rb") as f:
            assert f.read() == bytes(entry.data), (name, path)
        assert os.stat(local).st_mtime == entry.epoch, (name, path)


def main():
    work = tempfile.mkdtemp(prefix="bench_dl_")
    try:
        with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
            peer.chunk_size = 64 * 1024
            for i in range(FILES):
                peer.put_file("/data/part%02d/f%05d.bin" % (i % FOLDERS, i), os.urandom(KB * 1024), EPOCH + i)
            client = local_client(sl, peer.port, timeout=600)
            out = os.path.join(work, "out")
            if UNCHANGED:
                times = unchanged(peer, client, out)
                client.disconnect()
                return report(times, "transfer handler", "every file unchanged")
            runs = {"plain handler + sync": plain, "api_download_files": socketlink, "transfer handler": handler}
            for name, fn in runs.items():  # equal output first
                fn(client, out)
                check(peer, out, name)
                shutil.rmtree(out)
            times = {}
            for name, fn in runs.items():
                best = None
                for _ in range(REPEATS):
                    start = time.perf_counter()
                    fn(client, out)
                    took = time.perf_counter() - start
                    shutil.rmtree(out)
                    best = took if best is None else min(best, took)
                times[name] = best
            client.disconnect()
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(HOME, ignore_errors=True)
    report(times, "plain handler + sync", "64 KiB parts")


def unchanged(peer, client, out):
    """Each receiver's time to find every file unchanged, once the plain way wrote them."""
    plain(client, out)
    check(peer, out, "plain")
    times = {}
    for name, fn in {"transfer handler": handler, "api_download_files": socketlink}.items():
        asked = peer.received["DownloadFiles"]
        best = None
        for _ in range(REPEATS):
            start = time.perf_counter()
            fn(client, out)
            took = time.perf_counter() - start
            best = took if best is None else min(best, took)
        assert peer.received["DownloadFiles"] == asked, name  # nothing was fetched
        times[name] = best
    return times


def report(times, base_name, what):
    base = times[base_name]
    print("%d files of %d KiB in %d folder(s), %s, best of %d (target: at most %.0fx)"
          % (FILES, KB, FOLDERS, what, REPEATS, TARGET))
    for name, took in times.items():
        print("  %-22s %7.3f s  %.2fx" % (name, took, took / base))


# The three cases of --cases: (files, folders).
CASES = [(10000, 1), (10000, 1000), (50000, 1)]


def cases():
    """Each case in a child interpreter, on the build before (when given) and on this one."""
    import re
    import subprocess

    repeats = ARGS[0] if ARGS else "3"
    builds = ([("before", os.path.abspath(BEFORE))] if BEFORE else []) + [("after", os.environ.get("PYTHONPATH", ""))]
    ratios = {}
    for files, folders in CASES:
        for label, path in builds:
            print("== %s: %d files of 1 KiB in %d folder(s) (PYTHONPATH=%s)" % (label, files, folders, path), flush=True)
            out = subprocess.run([sys.executable, os.path.abspath(__file__), str(files), "1", repeats, "--folders",
                                  str(folders)], env=dict(os.environ, PYTHONPATH=path), capture_output=True, text=True)
            print(out.stdout + out.stderr, end="", flush=True)
            found = dict(re.findall(r"^  (api_download_files|transfer handler)\s+[\d.]+ s\s+([\d.]+)x$", out.stdout,
                                    re.M))
            ratios[(files, folders, label)] = found
    print("ratios to a plain loop with one sync (target: at most 3x)")
    for files, folders in CASES:
        for label, _ in builds:
            found = ratios[(files, folders, label)]
            print("  %5d files, %4d folder(s), %-6s  api_download_files %5sx  transfer handler %5sx"
                  % (files, folders, label, found.get("api_download_files", "?"), found.get("transfer handler", "?")))


if __name__ == "__main__":
    if "--cases" in FLAGS:
        cases()
    else:
        main()
