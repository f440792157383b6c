"""Two users downloading into one folder both may write (mode 1777, or 2775
shared by a group) that holds one user's stage folder, left by a killed
download of theirs: the other user's download is refused naming that stage
folder and leaves nothing there, and the holder's next download lands and
sweeps what the killed one left. Each download runs in a child with umask
077, one user root and the other `nobody`, through both receivers."""
import json
import os
import pwd
import shutil
import subprocess
import sys
import threading
import time

import pytest

import other_user
from patience import patient
from peers.worker import CLOSE, LOCAL_FIRST_PORT, Out, WorkerPeer, result_footer

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = ".quorvanecore-download"
IMPORTS = ["peers.worker", "quorvanecore.socketlink", "quorvanecore.movejobs"]
# The worker's files, in the order it sends them: those in new folders first.
FILES = {"B/f.bin": b"the worker's B/f.bin", "B/C/g.bin": b"the worker's B/C/g.bin", "top.bin": b"the worker's top"}

# argv: receiver, port, folder. Prints the error as one JSON text, or null.
CHILD = """
import json, os, sys
sys.path.insert(0, {tests!r})
os.umask(0o077)
receiver, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
from peers.worker import local_client
import quorvanecore.socketlink as sl
from quorvanecore.movejobs import NodeToLocalFileTransferHandler

client = local_client(sl, port, timeout={wait})
error = None
try:
    if receiver == "api_download_files":
        client.api_download_files(["/data"], folder, "/data", True)
    else:
        h = NodeToLocalFileTransferHandler(client, ["/data"], folder, None, "/data")
        loaded = h.load_source_file_status(), h.load_target_file_status()
        assert all(r.success for r in loaded), [r.msg for r in loaded]
        h.transfer()
except Exception as e:
    error = "%s: %s" % (type(e).__name__, e)
print(json.dumps(error))
"""


@pytest.fixture
def open_root():
    """A folder every user may walk down to (a test's own folder lies below one only root may)."""
    why = other_user.no_user_switch()
    if why:
        pytest.skip(why)
    root = other_user.open_folder("shared-")
    if root is None:
        pytest.skip("no folder here that every user may reach")
    yield root
    shutil.rmtree(root, ignore_errors=True)


def ids_of(user):
    return (0, 0) if user == "root" else other_user.user_ids(user)


def run_as(user, receiver, port, folder, open_root, fresh_home):
    code = CHILD.format(tests=TESTS, wait=patient(60))
    if user == "root":
        # Run from "/": a relative entry of the path is made absolute.
        path = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        command, env = [sys.executable], dict(os.environ, HOME=str(fresh_home), PYTHONPATH=os.pathsep.join(path))
    else:
        made = other_user.python_for(IMPORTS)
        if isinstance(made, str):
            pytest.skip(made)
        home = os.path.join(open_root, "home")
        if not os.path.isdir(home):
            os.mkdir(home)
            os.chown(home, *ids_of(user))
        command = other_user.as_user(user) + [made[0]]
        env = dict(os.environ, **made[1], **other_user.in_home(home))
    out = subprocess.run(command + ["-c", code, receiver, str(port), folder], capture_output=True, text=True,
                         cwd="/", env=env, timeout=patient(120))
    assert out.returncode == 0, out.stdout + out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def under(folder):
    """{path under folder: its bytes, or "folder"}."""
    seen = {}
    for top, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(top, name)
            seen[os.path.relpath(path, folder)] = "folder" if name in dirs else open(path, "rb").read()
    return seen


@pytest.mark.parametrize("receiver", ["api_download_files", "transfer"])
@pytest.mark.parametrize("mode", [0o1777, 0o2775], ids=["1777", "group 2775"])
@pytest.mark.parametrize("holder, other, words", [
    ("nobody", "root", "[Errno 1] Operation not permitted"),
    ("root", "nobody", "[Errno 13] Permission denied"),
])
def test_a_download_refused_by_another_users_stage_leaves_nothing_and_the_holders_next_one_sweeps(
        open_root, fresh_home, receiver, mode, holder, other, words):
    shared = os.path.join(open_root, "S")
    os.mkdir(shared)
    os.chown(shared, 0, pwd.getpwnam("nobody").pw_gid)
    os.chmod(shared, mode)
    # What a killed download of the holder's left: its stage folder, holding a copy never named.
    stage = os.path.join(shared, STAGE)
    os.mkdir(stage)
    left = os.path.join(stage, "0123456789abcdef.new")
    open(left, "wb").close()
    os.chmod(left, 0)
    os.chmod(stage, 0o700)
    for path in (stage, left):
        os.chown(path, *ids_of(holder))
    with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
        for name, data in FILES.items():
            peer.put_file("/data/" + name, data, 1_700_000_000.25)
        refused = run_as(other, receiver, peer.port, shared, open_root, fresh_home)
        assert refused == "PermissionError: %s: %r" % (words, stage)
        # No folder made for B (nor anything else), and the holder's stage left as it was.
        assert under(shared) == {STAGE: "folder", os.path.join(STAGE, "0123456789abcdef.new"): b""}
        assert run_as(holder, receiver, peer.port, shared, open_root, fresh_home) is None
    assert under(shared) == {"B": "folder", "B/C": "folder", **FILES}


# Two downloads of one user at once, each in a child: one (A) makes folders
# and then fails while the other (B) is using one of them, or is on its way
# through one to a target folder of its own. A's clean-up of the folders it
# made leaves B's alone, and B lands its file whole.

def start(receiver, port, folder):
    """A download of this user's, in a child."""
    path = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    code = CHILD.format(tests=TESTS, wait=patient(60))
    return subprocess.Popen([sys.executable, "-c", code, receiver, str(port), folder], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd="/",
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(path)))


def finish(child):
    out, err = child.communicate(timeout=patient(120))
    assert child.returncode == 0, out + err
    return json.loads(out.strip().splitlines()[-1])


def scripted(peer, steps):
    """DownloadFiles answered by steps: ("part", path, data[, appended]), ("wait", event), ("close",)."""
    def handler(call):
        for step in steps:
            if step[0] == "part":
                footer = {"NODE_PATH": step[1], "FILE_MODIFIED_EPOCH": 1_700_000_000.25}
                if len(step) > 3:
                    footer["FILE_CHUNK"] = True
                yield Out(step[2], footer)
            elif step[0] == "wait":
                step[1].wait(patient(60))
            else:
                yield CLOSE
                return
        yield Out(None, result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True))
    peer.on("DownloadFiles", handler)


def holds(pid, path):
    """Whether process `pid` holds a descriptor on `path`."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass
    return False


def wait_until(pred):
    end = time.monotonic() + patient(60)
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return False


@pytest.fixture
def peers():
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("no /proc to see which folders a download holds")
    with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as a, WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as b:
        yield a, b


def a_fails_while_b_runs(receiver, a, b, drop, b_go):
    """Starts A, then B once A is under way; A's worker then drops it, and
    B's stream runs whole. a, b: (port, folder, ready(pid)). Returns B's result."""
    child_a = start(receiver, a[0], a[1])
    try:
        assert wait_until(lambda: a[2](child_a.pid)), "A never got under way"
        child_b = start(receiver, b[0], b[1])
        try:
            assert wait_until(lambda: b[2](child_b.pid)), "B never got under way"
            drop.set()
            assert finish(child_a).startswith("WebSocketConnectionClosedException")
            b_go.set()
            return finish(child_b)
        finally:
            b_go.set()
            child_b.kill()
    finally:
        drop.set()
        child_a.kill()


@pytest.mark.parametrize("receiver", ["api_download_files", "transfer"])
def test_a_failed_download_leaves_a_folder_it_made_that_another_download_writes_into(peers, tmp_path, receiver):
    pa, pb = peers
    target = str(tmp_path / "S")
    os.mkdir(target)
    drop, b_go = threading.Event(), threading.Event()
    pa.put_file("/data/X/a.bin", b"A" * 10, 1_700_000_000.25)
    pb.put_file("/data/X/b.bin", b"B" * 10, 1_700_000_000.25)
    scripted(pa, [("part", "/data/X/a.bin", b"A" * 5), ("wait", drop), ("close",)])
    scripted(pb, [("part", "/data/X/b.bin", b"B" * 5), ("wait", b_go), ("part", "/data/X/b.bin", b"B" * 5, True)])
    made = os.path.join(target, "X")
    # A made S/X; B holds it too, its copy there without a name yet: the folder looks empty.
    assert a_fails_while_b_runs(receiver, (pa.port, target, lambda pid: holds(pid, made)),
                                (pb.port, target, lambda pid: holds(pid, made)), drop, b_go) is None
    assert under(target) == {"X": "folder", "X/b.bin": b"B" * 10}


@pytest.mark.parametrize("receiver", ["api_download_files", "transfer"])
def test_a_failed_download_leaves_the_way_to_another_downloads_target(peers, tmp_path, receiver):
    pa, pb = peers
    new = tmp_path / "S" / "new"
    os.mkdir(new.parent)
    drop, b_go = threading.Event(), threading.Event()
    pa.put_file("/data/X/a.bin", b"A" * 10)
    pb.put_file("/data/b.bin", b"B" * 10)
    scripted(pa, [("part", "/data/X/a.bin", b"A" * 5), ("wait", drop), ("close",)])
    scripted(pb, [("wait", b_go), ("part", "/data/b.bin", b"B" * 10)])
    # A makes S/new and its target S/new/deep; B, into S/new/other, finds S/new on its way.
    assert a_fails_while_b_runs(receiver, (pa.port, str(new / "deep"), lambda pid: holds(pid, str(new / "deep" / "X"))),
                                (pb.port, str(new / "other"), lambda pid: pb.received["DownloadFiles"] >= 1),
                                drop, b_go) is None
    # A's own folders went; B's target, and the folder on its way, stay.
    assert under(new.parent) == {"new": "folder", "new/other": "folder", "new/other/b.bin": b"B" * 10}
