"""One big file (1 GiB of random bytes by default) uploaded to the stand-in
worker on loopback and copied on this machine, each way run in a child
interpreter of its own, so its time and its peak memory (the child's
maximum resident size, less what it held once the package was imported) are
its own:

- uploads through `WebSocketClient.api_upload_files` and through
  `LocalToNodeFileTransferHandler`, against a plain loop of reads and sends
  (`api_send_multipart_app_to_node` on the same client, nothing checked);
- the copy of `LocalToLocalFileTransferHandler`, against `cp`.

Every way is first checked to leave the same bytes (the worker keeps each
upload's length and SHA-256; each copy is hashed), then timed, best of the
repeats, the ways taking turns. With --sparse a file of 4 GiB + 1 byte,
mostly a hole, is uploaded and copied once more (the copy writes its zeros:
4 GiB of disk for a moment).

    PYTHONPATH=build/<yours>/dev python3 bench/bench_big_files.py [gib] [repeats] [--sparse] [--dir FOLDER]
"""
import hashlib
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

MIB = 1024 * 1024
FLAGS = sys.argv[1:]
DIR = FLAGS[FLAGS.index("--dir") + 1] if "--dir" in FLAGS else None
ARGS = [a for a in FLAGS if not a.startswith("--") and a != DIR]
STOP = {"STOP_MULTI_PART_APP_TO_NODE": True}


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


# ------------------------------------------------------------------ the child: one way, once

def child(way, src, where):
    """Runs one way in this interpreter; prints its seconds and memory."""
    home = os.environ["HOME"] = tempfile.mkdtemp(prefix="bench_big_home_")
    import quorvanecore.movejobs as mj
    import quorvanecore.socketlink as sl
    from quorvanecore.wiredefs import UploadFilesRequest

    from peers.worker import local_client

    folder = os.path.dirname(src)
    if way == "copy":
        def run():
            h = mj.LocalToLocalFileTransferHandler([src], where, None, folder, False)
            h.load_source_file_status()
            h.load_target_file_status()
            h.transfer()
    else:
        client = local_client(sl, int(where), timeout=600)

        def run():
            if way == "api_upload_files":
                client.api_upload_files([src], "/data", folder, False, False)
                client.api_stop_multipart_app_to_node()
            elif way == "transfer handler":
                h = mj.LocalToNodeFileTransferHandler(client, [src], "/data/", None, folder, False)
                h.load_source_file_status()
                h.transfer()
            else:  # the plain loop
                assert client.api_start_multipart_app_to_node(UploadFilesRequest(), reconnect=False).success
                chunk = sl.basesettings_glbl.cloud__upload_chunk_mb * MIB
                footer = {"NODE_PATH": "/data/" + os.path.basename(src),
                          "FILE_MODIFIED_EPOCH": os.stat(src).st_mtime}
                with open(src, "rb") as f:
                    while True:
                        data = f.read(chunk)
                        if not data:
                            break
                        client.api_send_multipart_app_to_node(data, footer)
                        footer["FILE_CHUNK"] = True
                client.reset_multi_part_state()
                client.api_stop_multipart_app_to_node()
    base = peak_kib()
    start = time.perf_counter()
    run()
    took = time.perf_counter() - start
    shutil.rmtree(home, ignore_errors=True)
    print(json.dumps({"seconds": took, "peak_mib": peak_kib() / 1024, "own_mib": (peak_kib() - base) / 1024}))


# ------------------------------------------------------------------ the parent

def run_child(way, src, where):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", way, src, str(where)],
                         capture_output=True, text=True)
    if out.returncode:
        raise SystemExit("%s failed:\n%s%s" % (way, out.stdout, out.stderr))
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_cp(src, target):
    """cp's time, and its own peak memory: through /usr/bin/time where there
    is one (a child forked from this interpreter would count its size)."""
    timed = os.path.exists("/usr/bin/time")
    argv = (["/usr/bin/time", "-f", "%M"] if timed else []) + ["cp", src, target]
    start = time.perf_counter()
    out = subprocess.run(argv, capture_output=True, text=True)
    took = time.perf_counter() - start
    assert out.returncode == 0, "cp failed: " + out.stderr
    kib = int(out.stderr.split()[-1]) if timed else resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return {"seconds": took, "peak_mib": kib / 1024, "own_mib": kib / 1024}


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def make_file(path, size, sparse):
    with open(path, "wb") as f:
        if sparse:
            f.truncate(size)
            for at in (0, size // 2, size - MIB):
                f.seek(at)
                f.write(os.urandom(MIB))
        else:
            left = size
            while left:
                f.write(os.urandom(min(64 * MIB, left)))
                left -= min(64 * MIB, left)
    os.utime(path, (1_600_000_000.25, 1_600_000_000.25))


UPLOADS = ("plain loop of reads", "api_upload_files", "transfer handler")
COPIES = ("cp", "copy")


def one_way(way, src, work, peer):
    """(result, whether it left the file's bytes)."""
    if way in UPLOADS:
        peer.disk.clear()
        streams = sum(m.footer == STOP for m in peer.messages)
        result = run_child(way, src, peer.port)
        from peers.worker import wait_for
        assert wait_for(lambda: sum(m.footer == STOP for m in peer.messages) > streams, timeout=600), way
        entry = peer.disk.get("/data/" + os.path.basename(src))
        return result, entry is not None and (len(entry.data), entry.data.hexdigest())
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    target = os.path.join(out, os.path.basename(src))
    result = run_cp(src, target) if way == "cp" else run_child(way, src, out)
    return result, (os.path.getsize(target), sha256(target))


def measure(src, work, peer, repeats, label):
    expected = (os.path.getsize(src), sha256(src))
    ways = UPLOADS + COPIES
    for way in ways:  # equal output first
        _, left = one_way(way, src, work, peer)
        assert left == expected, "%s: %r, not %r" % (way, left, expected)
    best = {}
    for _ in range(repeats):  # the ways in turn, so a busy spell hits each alike
        for way in ways:
            result, _ = one_way(way, src, work, peer)
            if way not in best or result["seconds"] < best[way]["seconds"]:
                best[way] = result
    cp = best["cp"]["seconds"]
    print("%s, best of %d (memory: the child's peak resident size, and what the way added to it)" % (label, repeats))
    for way in ways:
        r = best[way]
        base = best["plain loop of reads"]["seconds"] if way in UPLOADS else cp
        against = "plain loop" if way in UPLOADS else "cp"
        print("  %-20s %8.2f s  %6.2fx %-10s %6.2fx cp   peak %7.1f MiB, own %7.1f MiB" % (
            way, r["seconds"], r["seconds"] / base, against, r["seconds"] / cp, r["peak_mib"], r["own_mib"]))
    sys.stdout.flush()


def main():
    gib = float(ARGS[0]) if ARGS else 1.0
    repeats = int(ARGS[1]) if len(ARGS) > 1 else 3
    home = os.environ["HOME"] = tempfile.mkdtemp(prefix="bench_big_home_")
    from peers.worker import LOCAL_FIRST_PORT, WorkerPeer

    work = tempfile.mkdtemp(prefix="bench_big_", dir=DIR)
    try:
        with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
            peer.keep_bytes = False  # the worker keeps each file's length and SHA-256
            src = os.path.join(work, "random.bin")
            make_file(src, int(gib * 1024 * MIB), sparse=False)
            measure(src, work, peer, repeats, "%g GiB of random bytes" % gib)
            os.unlink(src)
            if "--sparse" in FLAGS:
                src = os.path.join(work, "sparse.bin")
                make_file(src, 4 * 1024 * MIB + 1, sparse=True)
                measure(src, work, peer, 1, "4 GiB + 1 byte, mostly a hole")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    if "--child" in FLAGS:
        i = FLAGS.index("--child")
        child(FLAGS[i + 1], FLAGS[i + 2], FLAGS[i + 3])
    else:
        main()
