"""A list of paths changed while the package reads it (by an Arrow scalar's
as_py(), or by another thread meanwhile) gives the values it held, the new
ones or a Python error, never a signal. Each case runs in a process of its
own, so that a crash fails the test instead of ending the suite."""
import os
import subprocess
import sys
import textwrap

import pytest

from patience import patient

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PRELUDE = textwrap.dedent("""
    import os, sys, threading, time
    import pyarrow as pa
    from arrow_scalars import extension_scalar as arrow_text

    files = []
    for i in range(3):
        with open("f%d.bin" % i, "wb") as f:
            f.write(b"%d" % i * 1000)
        files.append(os.path.abspath("f%d.bin" % i))
""")

# The caller's list emptied by the first item's as_py(), which gives the
# first file: the list is read as it stood.
EMPTIED = PRELUDE + textwrap.dedent("""
    class Empties(pa.ExtensionScalar):
        def as_py(self):
            del paths[:]
            return files[0]

    via = sys.argv[1]
    paths = [arrow_text(Empties, "qv.test.empties")] + files[1:]
    if via == "handler":
        from quorvanecore.movejobs import LocalToLocalFileTransferHandler
        handler = LocalToLocalFileTransferHandler(paths, os.path.abspath("out") + "/")
        print(handler.source_path_list == files, paths == [])
    else:
        import quorvanecore.socketlink as sl
        from peers.worker import LOCAL_FIRST_PORT, Out, WorkerPeer, local_client, wait_for
        with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
            client = local_client(sl, peer.port)
            client.api_upload_files(paths, "/in", skip_unmodified_files=False)
            client.api_stop_multipart_app_to_node()
            sent = ["/in" + f for f in files]
            wait_for(lambda: all(p in peer.disk for p in sent))
            print(all(bytes(peer.disk[p].data) == open(f, "rb").read() for p, f in zip(sent, files)), paths == [])
            client.disconnect()
""")

# Another thread changes a shared list while handlers read it; each item's
# as_py() gives the GIL up, so the changes fall inside the reads.
CHANGED_BY_A_THREAD = PRELUDE + textwrap.dedent("""
    from quorvanecore.movejobs import LocalToLocalFileTransferHandler

    class Yields(pa.ExtensionScalar):
        def as_py(self):
            time.sleep(0)
            return files[0]

    scalar = arrow_text(Yields, "qv.test.yields")
    shared = [scalar] * 50
    stop = threading.Event()

    def change():
        shapes = [[], [scalar] * 50, [scalar, files[1]] * 3, [files[2]] * 7]
        while not stop.is_set():
            for shape in shapes:
                shared[:] = shape
                time.sleep(0)

    changer = threading.Thread(target=change, daemon=True)
    changer.start()
    deadline = time.monotonic() + 2
    count = 0
    try:
        while time.monotonic() < deadline or count < 200:
            # A list of plain texts is kept as given (and may change later on,
            # to be refused where an item is used); any other is read into one of texts.
            try:
                got = LocalToLocalFileTransferHandler(shared, "/out/").source_path_list
            except TypeError as e:
                assert "has incorrect type" in str(e), e
            else:
                assert got is shared or all(p in files for p in got), got
            count += 1
    finally:
        stop.set()
        changer.join()
    print("read", count)
""")


def run(script, *args, cwd):
    import quorvanecore

    package = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package, TESTS]))
    return subprocess.run([sys.executable, "-c", script, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=patient(120))


@pytest.mark.parametrize("via", ["handler", "upload"])
def test_a_list_emptied_by_an_items_as_py_is_read_as_it_stood(via, tmp_path):
    done = run(EMPTIED, via, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, "True True\n"), done.stderr[-3000:]


def test_a_list_another_thread_changes_meanwhile_gives_paths_it_held(tmp_path):
    done = run(CHANGED_BY_A_THREAD, cwd=tmp_path)
    assert done.returncode == 0 and done.stdout.startswith("read "), (done.returncode, done.stderr[-3000:])
