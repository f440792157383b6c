"""A download cut short by the end of its process leaves nothing of its own
in the folder it writes to: no stage folder, no copy. A script that ends
while a daemon thread downloads (whatever the ending), or whose own
download Ctrl-C stops, cleans up as it exits;
what a process ended without its exit handlers leaves (os._exit, a kill, a
fork child's end) goes with the next download into that folder. Each child
runs the worker stand-in in itself, with the stream held after a few parts
so the download is midway when the script ends; "named" is a file system
without unnamed files, where each copy has a name in the stage folder."""
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from patience import patient
from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client, wait_for

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = ".quorvanecore-download"

CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time

    ending, named, target, receiver = sys.argv[1], sys.argv[2] == "named", sys.argv[3], sys.argv[5]
    if ending == "fork_child":
        # The download runs in a forked child, which ends as multiprocessing's do.
        pid = os.fork()
        if pid:
            _, status = os.waitpid(pid, 0)
            sys.exit(os.waitstatus_to_exitcode(status))
    if named and hasattr(os, "O_TMPFILE"):
        del os.O_TMPFILE
    os.makedirs(target, exist_ok=True)
    import quorvanecore.movejobs as mj
    import quorvanecore.socketlink as sl
    from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client

    peer = WorkerPeer.on_free_port(LOCAL_FIRST_PORT, chunk_size=4096).__enter__()
    for i in range(4):
        peer.put_file("/data/f%d.bin" % i, os.urandom(3 * 4096))
    # Midway: the first file whole, the second begun.
    peer.hold_after = 4
    paths = ["/data/f%d.bin" % i for i in range(4)]
    if receiver == "client":
        client = local_client(sl, peer.port)
        def download():
            client.api_download_files(paths, target, node_path_to_cut="/data")
    else:
        handler = mj.NodeToLocalFileTransferHandler(local_client(mj, peer.port), paths, target, None, "/data")
        def download():
            handler.load_source_file_status()
            handler.load_target_file_status()
            handler.transfer()
    stage = os.path.join(target, ".quorvanecore-download")
    deadline = time.monotonic() + float(sys.argv[4])
    def begun():
        if not os.path.isdir(stage):
            return False
        return not named or any(n.endswith(".part") for n in os.listdir(stage))
    def wait_midway():
        while not begun():
            if time.monotonic() > deadline:
                print("the download never began", flush=True)
                os._exit(1)
            time.sleep(0.01)
        print("midway", flush=True)
    if ending == "ctrl_c_in_main":
        # The download in the main thread, stopped by Ctrl-C.
        def interrupt():
            wait_midway()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        download()
    threading.Thread(target=download, daemon=True).start()
    wait_midway()
    if ending == "exit3":
        sys.exit(3)
    if ending == "raise":
        raise RuntimeError("the script failed")
    if ending == "ctrl_c":
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(60)
    if ending == "sigterm_handler":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(60)
    if ending == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    if ending in ("os_exit", "fork_child"):
        os._exit(0)
""")

# Each ending that runs the interpreter's exit, and the code the script ends with.
CLEAN_ENDINGS = {"end": 0, "exit3": 3, "raise": 1, "ctrl_c": -signal.SIGINT, "sigterm_handler": 143,
                 "ctrl_c_in_main": -signal.SIGINT}
# Endings that run no exit handler of the process.
ABRUPT_ENDINGS = {"os_exit": 0, "kill": -signal.SIGKILL, "fork_child": 0}


def run_child(ending, named, target, receiver="client"):
    import quorvanecore

    package = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package, TESTS]))
    return subprocess.run([sys.executable, "-c", CHILD, ending, "named" if named else "unnamed", str(target),
                           str(patient(30)), receiver], env=env, capture_output=True, text=True,
                          timeout=patient(120))


def left_of_downloads(folder):
    """What of a download is in `folder`: its stage folder and what it holds."""
    stage = folder / STAGE
    return sorted(os.listdir(stage)) if stage.exists() else None


def downloaded(folder):
    return sorted(n for n in os.listdir(folder) if n != STAGE)


def whole_files(folder):
    """The downloaded files are whole ones, 3 parts each."""
    return all(os.path.getsize(folder / n) == 3 * 4096 for n in downloaded(folder))


@pytest.fixture(params=["unnamed", "named"])
def named(request):
    if request.param == "unnamed" and not hasattr(os, "O_TMPFILE"):
        pytest.skip("no unnamed files on this platform")
    return request.param == "named"


# The client's download, and the transfer handler's.
RECEIVERS = ["client", "handler"]


@pytest.mark.parametrize("receiver", RECEIVERS)
@pytest.mark.parametrize("ending", list(CLEAN_ENDINGS))
def test_a_download_ended_by_the_scripts_exit_leaves_nothing(ending, named, receiver, tmp_path):
    target = tmp_path / "out"
    done = run_child(ending, named, target, receiver)
    assert done.stdout == "midway\n", done.stderr[-3000:]
    assert done.returncode == CLEAN_ENDINGS[ending], done.stderr[-3000:]
    assert left_of_downloads(target) is None
    assert whole_files(target)


@pytest.fixture
def peer():
    with WorkerPeer.on_free_port(LOCAL_FIRST_PORT, chunk_size=4096) as p:
        for i in range(4):
            p.put_file("/data/f%d.bin" % i, os.urandom(3 * 4096))
        yield p


@pytest.mark.parametrize("receiver", RECEIVERS)
@pytest.mark.parametrize("ending", list(ABRUPT_ENDINGS))
def test_what_an_abrupt_end_leaves_goes_with_the_next_download(ending, named, receiver, tmp_path, peer):
    import quorvanecore.socketlink as sl

    target = tmp_path / "out"
    done = run_child(ending, named, target, receiver)
    assert done.stdout == "midway\n", done.stderr[-3000:]
    assert done.returncode == ABRUPT_ENDINGS[ending], done.stderr[-3000:]
    left = left_of_downloads(target)
    assert left is not None and (left if named else not left)  # a stage folder, with copies where they have names
    client = local_client(sl, peer.port)
    try:
        client.api_download_files(["/data/f0.bin"], str(target), node_path_to_cut="/data")
    finally:
        client.disconnect()
    assert left_of_downloads(target) is None
    assert whole_files(target) and "f0.bin" in downloaded(target)


def test_the_exit_leaves_a_live_download_into_the_same_folder_alone(named, tmp_path, peer, monkeypatch):
    """Another process's download into the folder keeps its stage folder and
    copies while the script ends; what the script left goes when it ends."""
    import quorvanecore.socketlink as sl

    if named and hasattr(os, "O_TMPFILE"):
        monkeypatch.delattr(os, "O_TMPFILE")
    target = tmp_path / "out"
    peer.hold_after = 4
    client = local_client(sl, peer.port, timeout=patient(120))
    failed = []

    def download():
        try:
            client.api_download_files(["/data/f%d.bin" % i for i in range(4)], str(target), node_path_to_cut="/data")
        except BaseException as e:  # noqa: B036 - reported by the test
            failed.append(e)

    mine = threading.Thread(target=download)
    mine.start()
    try:
        assert wait_for(lambda: (left_of_downloads(target) or []) if named else left_of_downloads(target) is not None)
        held = left_of_downloads(target)
        done = run_child("exit3", named, target)
        assert done.returncode == 3, done.stderr[-3000:]
        # Ours are still there (the script's own may be too, till ours ends).
        assert set(held) <= set(left_of_downloads(target) or ())
    finally:
        peer.release.set()
        mine.join(patient(60))
        client.disconnect()
    assert not failed, failed
    assert left_of_downloads(target) is None
    assert downloaded(target) == ["f%d.bin" % i for i in range(4)] and whole_files(target)


# A script whose download the exit cuts short, after something else happened
# in the folder meanwhile (printed: what is left of the target folder).
AROUND = textwrap.dedent("""
    import os, sys, threading, time

    named, target, variant, patience = sys.argv[1] == "named", sys.argv[2], sys.argv[3], float(sys.argv[4])
    if named and hasattr(os, "O_TMPFILE"):
        del os.O_TMPFILE
    os.makedirs(target, exist_ok=True)
    import quorvanecore.socketlink as sl
    from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client

    def peer(prefix, hold):
        p = WorkerPeer.on_free_port(LOCAL_FIRST_PORT, chunk_size=4096).__enter__()
        for i in range(4):
            p.put_file("/data/%s%d.bin" % (prefix, i), os.urandom(3 * 4096))
        p.hold_after = hold
        return p

    def start(p, prefix):
        client = local_client(sl, p.port, timeout=patience)
        failed = []
        def download():
            try:
                client.api_download_files(["/data/%s%d.bin" % (prefix, i) for i in range(4)], target,
                                          node_path_to_cut="/data")
            except BaseException as e:
                failed.append(e)
        t = threading.Thread(target=download, daemon=True)
        t.start()
        return t, client, failed

    stage = os.path.join(target, ".quorvanecore-download")
    def midway():
        deadline = time.monotonic() + patience
        while not (os.path.isdir(stage) and (not named or any(n.endswith(".part") for n in os.listdir(stage)))):
            if time.monotonic() > deadline:
                print("the download never began", flush=True)
                os._exit(1)
            time.sleep(0.01)
        return sorted(os.listdir(stage))

    p = peer("f", 4)
    t, client, failed = start(p, "f")
    held = midway()
    if variant == "pool_while_download_returns":
        # A fork pool started while the download runs, alive after it returned.
        import multiprocessing
        pool = multiprocessing.get_context("fork").Pool(2)
        pool.map(abs, range(4))
        p.release.set()
        t.join(patience)
        client.disconnect()
        print("left" if os.path.isdir(stage) else "none", failed, flush=True)
        pool.terminate()
        pool.join()
        sys.exit(0)
    if variant == "child_lives_past_exit":
        # A child forked while the download runs outlives the script.
        pid = os.fork()
        if pid == 0:
            quiet = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(quiet, fd)
            time.sleep(patience)
            os._exit(0)
        print(pid, flush=True)
        sys.exit(3)
    if variant.startswith("fork"):
        # A child forked while the download runs ends through the interpreter's
        # exit: the parent's stage folder and copies stay, and its download ends whole.
        pid = os.fork()
        if pid == 0:
            if variant == "fork_child_downloads":
                q = peer("g", None)
                c = local_client(sl, q.port, timeout=patience)
                c.api_download_files(["/data/g0.bin"], target, node_path_to_cut="/data")
                c.disconnect()
            elif variant == "fork_child_download_cut":
                start(peer("g", 4), "g")
                time.sleep(0.5)
            sys.exit(0)
        os.waitpid(pid, 0)
        now = sorted(os.listdir(stage)) if os.path.isdir(stage) else []
        p.release.set()
        t.join(patience)
        client.disconnect()
        print("held" if set(held) <= set(now) else "lost %r of %r" % (now, held), failed, flush=True)
        sys.exit(0)
    # Someone else's at the stage folder's name, or in it: never removed.
    if variant == "user_file_in_stage":
        open(os.path.join(stage, "0123456789abcdef.part"), "w").write("mine")
    elif variant == "stage_renamed_user_folder_put":
        os.rename(stage, os.path.join(target, "moved"))
        os.mkdir(stage)
        open(os.path.join(stage, "notes.txt"), "w").write("mine")
    elif variant == "stage_renamed_symlink_put":
        os.rename(stage, os.path.join(target, "moved"))
        os.mkdir(os.path.join(target, "other"))
        open(os.path.join(target, "other", "x.txt"), "w").write("mine")
        os.symlink("other", stage)
    sys.exit(3)
""")


def run_around(variant, named, target):
    import quorvanecore

    package = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package, TESTS]))
    return subprocess.run([sys.executable, "-c", AROUND, "named" if named else "unnamed", str(target), variant,
                           str(patient(30))], env=env, capture_output=True, text=True, timeout=patient(120))


def tree(folder):
    return sorted(os.path.relpath(os.path.join(r, n), folder) for r, ds, fs in os.walk(folder) for n in ds + fs)


@pytest.mark.parametrize("variant, files", [
    ("fork_child_ends", ["f%d.bin" % i for i in range(4)]),
    ("fork_child_downloads", ["f%d.bin" % i for i in range(4)] + ["g0.bin"]),
    ("fork_child_download_cut", ["f%d.bin" % i for i in range(4)]),
])
def test_a_fork_child_ending_normally_leaves_the_parents_download_alone(variant, files, named, tmp_path):
    target = tmp_path / "out"
    done = run_around(variant, named, target)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "held []\n", done.stderr[-3000:]
    assert left_of_downloads(target) is None
    assert downloaded(target) == files and whole_files(target)


@pytest.mark.parametrize("variant, left", [
    ("user_file_in_stage", [STAGE, STAGE + "/0123456789abcdef.part"]),
    ("stage_renamed_user_folder_put", [STAGE, STAGE + "/notes.txt"]),
    ("stage_renamed_symlink_put", [STAGE, "other", "other/x.txt"]),
])
def test_the_exit_removes_nothing_of_someone_elses(variant, left, named, tmp_path):
    target = tmp_path / "out"
    done = run_around(variant, named, target)
    assert done.returncode == 3, done.stderr[-3000:]
    # The user's stay; of ours (the stage folder renamed away) no copy does.
    now = tree(target)
    assert set(left) <= set(now)
    assert [n for n in now if n not in left and n != "moved"] == []
    assert os.path.islink(target / STAGE) == (variant == "stage_renamed_symlink_put")


def test_a_fork_pool_alive_after_a_download_keeps_no_stage_folder(named, tmp_path):
    """The pool's children do not hold the parent's stage folder: the
    download that returns removes it while they live."""
    target = tmp_path / "out"
    done = run_around("pool_while_download_returns", named, target)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "none []\n", done.stderr[-3000:]
    assert left_of_downloads(target) is None
    assert downloaded(target) == ["f%d.bin" % i for i in range(4)] and whole_files(target)


def test_a_child_forked_midway_that_outlives_the_script_keeps_no_stage_folder(named, tmp_path):
    target = tmp_path / "out"
    done = run_around("child_lives_past_exit", named, target)
    child = int(done.stdout.split()[0])
    try:
        assert done.returncode == 3, done.stderr[-3000:]
        assert os.path.exists("/proc/%d" % child)  # still alive as the script ended
        assert left_of_downloads(target) is None
        assert whole_files(target)
    finally:
        os.kill(child, signal.SIGKILL)
