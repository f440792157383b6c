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

import pytest

import other_user
from patience import patient
from peers.worker import LOCAL_FIRST_PORT, WorkerPeer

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
