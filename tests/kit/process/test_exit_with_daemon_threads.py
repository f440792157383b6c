"""A script that ends while a daemon thread is inside one of the package's
calls exits with its own code: the interpreter ends such a thread as it
takes the GIL back, and that must not take the process down. Each try runs
a child whose daemon thread repeats one kind of call until the script ends
at a moment drawn anew; a save leaves the old file or the new one, whole,
and nothing beside it."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import zipfile

import pytest

from patience import patient

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import pandas as pd

    kind, wait, ending = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    rows = 3000
    frame = pd.DataFrame({"city": ["Oslo", "Rome", "Paris"] * rows, "qty": range(3 * rows),
                          "price": [2.0, 3.5, 4.25] * rows})
    os.makedirs("out", exist_ok=True)
    started = threading.Event()

    def setup():
        if kind in ("save_named", "download_named"):
            # As on a file system without unnamed files: the copy has a name
            # from the start, and the process removes it when it exits.
            del os.O_TMPFILE
        if kind in ("save", "save_named", "export", "formula"):
            from quorvanecore.pipecore import DataPipelineInternal
            pipe = DataPipelineInternal(frame.copy())
            if kind.startswith("save"):
                # A large member: its deflate runs in parts on helper threads.
                pipe.run_formula("note", 'CONCAT(col[city], "-", col[qty], "-", col[price])')
                return lambda: pipe.save_sheetbook("out/book.qvn", sampling_method="ALL")
            if kind == "export":
                return lambda: pipe.sheetkeeper.export_to_csv("out/frame.csv")

            def formula():
                p = DataPipelineInternal(frame.copy())
                p.run_formula("u", "UPPER(col[city])")
                p.filter("col[qty] > 5")
            return formula
        if kind == "sample":
            from quorvanecore.diskitem import LocalFile
            frame.to_csv("numbers.csv", index=False)
            files = LocalFile()
            return lambda: files.load_csv("numbers.csv", sampling="RANDOM", samples=500)
        if kind in ("download", "download_named", "upload"):
            import quorvanecore.socketlink as sl
            from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client
            peer = WorkerPeer.on_free_port(LOCAL_FIRST_PORT).__enter__()
            for i in range(20):
                peer.put_file("/data/f%02d.bin" % i, os.urandom(50000))
            client = local_client(sl, peer.port)
            if kind.startswith("download"):
                paths = ["/data/f%02d.bin" % i for i in range(20)]
                return lambda: client.api_download_files(paths, "out", skip_unmodified_files=False)
            sources = []
            for i in range(20):
                with open("up%02d.bin" % i, "wb") as f:
                    f.write(os.urandom(50000))
                sources.append(os.path.abspath("up%02d.bin" % i))
            return lambda: client.api_upload_files(sources, "/in", skip_unmodified_files=False)
        from quorvanecore._kitprobe import Probe
        if kind == "catch_all":
            # A native catch (...) around a call that gives the GIL up.
            return lambda: Probe.call_in_catch_all(time.sleep, 0.0005)
        return lambda: Probe.release_gil_briefly()

    call = setup()

    def loop():
        try:
            while True:
                call()
                started.set()  # one call done: the script ends inside a later one
        except BaseException:
            started.set()
            raise

    worker = threading.Thread(target=loop, daemon=True)
    worker.start()
    started.wait()
    if not worker.is_alive():
        sys.exit("the calls failed")
    time.sleep(wait)
    print("ending", flush=True)
    if ending == "ctrl_c":
        # KeyboardInterrupt in the main thread: CPython ends the process by
        # SIGINT once finalized, before C's own exit handlers run.
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)
    sys.exit(3)
""")

KINDS = ["save", "save_named", "export", "formula", "sample", "download", "download_named", "upload", "catch_all",
         "gil_release"]


def run_child(kind, folder, wait, ending="exit3"):
    import quorvanecore

    package = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package, TESTS]))
    return subprocess.run([sys.executable, "-c", CHILD, kind, "%.3f" % wait, ending], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=patient(120))


@pytest.mark.parametrize("attempt", range(3))
@pytest.mark.parametrize("kind", KINDS)
def test_script_ends_with_its_own_code_while_a_daemon_thread_is_inside_a_call(kind, attempt, tmp_path):
    wait = random.Random(f"{kind}{attempt}").uniform(0.3, 1.2)
    done = run_child(kind, tmp_path, wait)
    assert (done.returncode, done.stdout) == (3, "ending\n"), done.stderr[-3000:]
    assert "Traceback" not in done.stderr, done.stderr[-3000:]
    if kind.startswith("save"):
        # The last save whole, with nothing of a save in progress beside it.
        assert os.listdir(tmp_path / "out") == ["book.qvn"]
        with zipfile.ZipFile(tmp_path / "out" / "book.qvn") as book:
            assert book.testzip() is None
    if kind.startswith("download"):
        # The files moved in place, whole; no stage folder, no copy.
        assert os.listdir(tmp_path / "out") == ["data"]
        names = ["f%02d.bin" % i for i in range(20)]
        assert sorted(os.listdir(tmp_path / "out" / "data")) == names
        assert {os.path.getsize(tmp_path / "out" / "data" / n) for n in names} == {50000}


@pytest.mark.parametrize("attempt", range(6))
def test_ctrl_c_during_a_daemon_threads_save_leaves_no_named_copy(attempt, tmp_path):
    wait = random.Random(f"ctrl_c{attempt}").uniform(0.3, 1.2)
    done = run_child("save_named", tmp_path, wait, "ctrl_c")
    assert (done.returncode, done.stdout) == (-signal.SIGINT, "ending\n"), done.stderr[-3000:]
    assert os.listdir(tmp_path / "out") == ["book.qvn"]
    with zipfile.ZipFile(tmp_path / "out" / "book.qvn") as book:
        assert book.testzip() is None
