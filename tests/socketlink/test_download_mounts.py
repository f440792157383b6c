"""Downloads into folders laid over mounts, through both receivers and both
kinds of copy: each case runs in a child interpreter in a private mount
namespace of its own (`unshare -m`), so no mount it makes outlives it or
shows elsewhere. Two mounts of one file system share st_dev, yet no file moves
or links from one to the other."""
import json
import os
import shutil
import subprocess
import sys

import pytest

import other_user
from patience import patient

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NEW_EPOCH = 1_700_000_000.25
OLD_EPOCH = 1_600_000_000.0
STAGE = ".quorvanecore-download"

# The helpers both children share: plain text, put in by format.
HELPERS = """
def mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True)


def download(client):
    try:
        if receiver == "api_download_files":
            client.api_download_files(["/data"], F, "/data", True)
        else:
            h = NodeToLocalFileTransferHandler(client, ["/data"], F, None, "/data")
            assert h.load_source_file_status().success and h.load_target_file_status().success
            h.transfer()
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)


def found(times=True):
    # Every file under F (its text, and its time with `times`) and every stage folder.
    seen = {}
    for top, dirs, names in os.walk(F):
        for name in names + [d for d in dirs if d == STAGE]:
            path = os.path.join(top, name)
            text = None if name == STAGE else open(path, "rb").read().decode()
            seen[os.path.relpath(path, F)] = "stage" if text is None else [text, os.stat(path).st_mtime] if times else text
    return seen
"""


# argv: case, receiver, named (0/1), root. Prints one JSON line: the error (or
# null) and every file and stage folder under root/dl as seen inside, after
# the download and after a second one that finds a killed download's copy in
# the stage of the mount ("home") and nothing to fetch.
CHILD = """
import json, os, subprocess, sys
sys.path.insert(0, {tests!r})
case, receiver, named, root = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4]
if named and hasattr(os, "O_TMPFILE"):
    del os.O_TMPFILE
from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client
import quorvanecore.socketlink as sl
from quorvanecore.movejobs import NodeToLocalFileTransferHandler

F, X = os.path.join(root, "dl"), os.path.join(root, "x")

STAGE = {stage!r}
{helpers}

def old_copy(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"the user's old copy")
    os.utime(path, ({old}, {old}))


if case == "a bind-mounted subfolder":
    os.makedirs(os.path.join(F, "sub"))
    old_copy(os.path.join(X, "f.bin"))
    mount("--bind", X, os.path.join(F, "sub"))
    files, home = ["top.bin", "sub/f.bin", "sub/deep/g.bin"], "sub"
elif case == "a target that is a bind mount":
    os.makedirs(F)
    old_copy(os.path.join(X, "top.bin"))
    mount("--bind", X, F)
    files, home = ["top.bin", "sub/f.bin"], ""
elif case == "a folder of the target bind-mounted at another subfolder":
    os.makedirs(os.path.join(F, "b"))
    old_copy(os.path.join(F, "a", "y.bin"))
    mount("--bind", os.path.join(F, "a"), os.path.join(F, "b"))
    files, home = ["top.bin", "a/x.bin", "b/y.bin", "b/deep/z.bin"], "b"
else:  # another file system
    os.makedirs(os.path.join(F, "mnt"))
    mount("-t", "tmpfs", "-o", "size=4m", "tmpfs", os.path.join(F, "mnt"))
    old_copy(os.path.join(F, "mnt", "b.bin"))
    files, home = ["top.bin", "mnt/b.bin", "mnt/sub/c.bin"], "mnt"



with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
    for name in files:
        peer.put_file("/data/" + name, b"the worker's " + name.encode(), {new})
    client = local_client(sl, peer.port, timeout={wait})
    error = download(client)
    first = found()
    # What a download killed on the mount's stage leaves: the next one, with nothing to fetch, removes it.
    stage = os.path.join(F, home, {stage!r})
    os.makedirs(stage, exist_ok=True)
    open(os.path.join(stage, "0123456789abcdef.new"), "wb").close()
    os.chmod(os.path.join(stage, "0123456789abcdef.new"), 0)
    asked = peer.received["DownloadFiles"]
    again = download(client)
    fetched = peer.received["DownloadFiles"] - asked
print(json.dumps({{"error": error, "found": first, "again": again, "fetched": fetched, "found again": found()}}))
"""

# case -> {file as seen inside: its name on the worker}; a folder bind-mounted
# at another shows its files at both places.
CASES = {
    "a bind-mounted subfolder": {"top.bin": "top.bin", "sub/f.bin": "sub/f.bin", "sub/deep/g.bin": "sub/deep/g.bin"},
    "a target that is a bind mount": {"top.bin": "top.bin", "sub/f.bin": "sub/f.bin"},
    "a folder of the target bind-mounted at another subfolder": {
        "top.bin": "top.bin", "a/x.bin": "a/x.bin", "b/x.bin": "a/x.bin", "a/y.bin": "b/y.bin",
        "b/y.bin": "b/y.bin", "a/deep/z.bin": "b/deep/z.bin", "b/deep/z.bin": "b/deep/z.bin"},
    "another file system": {"top.bin": "top.bin", "mnt/b.bin": "mnt/b.bin", "mnt/sub/c.bin": "mnt/sub/c.bin"},
}

# case -> {file under root as seen outside once the namespace is gone: its name on the worker}
OUTSIDE = {
    "a bind-mounted subfolder": {"dl/top.bin": "top.bin", "x/f.bin": "sub/f.bin", "x/deep/g.bin": "sub/deep/g.bin"},
    "a target that is a bind mount": {"x/top.bin": "top.bin", "x/sub/f.bin": "sub/f.bin"},
    "a folder of the target bind-mounted at another subfolder": {
        "dl/top.bin": "top.bin", "dl/a/x.bin": "a/x.bin", "dl/a/y.bin": "b/y.bin", "dl/a/deep/z.bin": "b/deep/z.bin"},
    "another file system": {"dl/top.bin": "top.bin"},  # the tmpfs went with the namespace
}


def private_mounts():
    if os.geteuid() != 0:
        return "mounting needs root"
    if not shutil.which("unshare") or not shutil.which("mount"):
        return "no unshare or mount here"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode:
        return "no private mount namespace here: " + probe.stderr.decode(errors="replace").strip()
    return None


def run_case(tmp_path, fresh_home, case, receiver, named):
    root = tmp_path / "root"
    root.mkdir()
    code = CHILD.format(tests=TESTS, old=OLD_EPOCH, new=NEW_EPOCH, stage=STAGE, helpers=HELPERS, wait=patient(60))
    out = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", code, case, receiver,
                          "1" if named else "0", str(root)],
                         capture_output=True, text=True, timeout=patient(120),
                         env=dict(os.environ, HOME=str(fresh_home)))
    assert out.returncode == 0, out.stdout + out.stderr
    return root, json.loads(out.stdout.strip().splitlines()[-1])


def files_under(folder):
    """{file or stage folder under folder: its text, or "stage"}."""
    found = {}
    for top, dirs, names in os.walk(folder):
        for name in names + [d for d in dirs if d == STAGE]:
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = "stage" if name == STAGE else open(path, "rb").read().decode()
    return found


@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
@pytest.mark.parametrize("receiver", ["api_download_files", "transfer"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_folder_on_another_mount_gets_its_files_and_keeps_no_stage(tmp_path, fresh_home, case, receiver, named):
    if named and not hasattr(os, "O_TMPFILE"):
        pytest.skip("copies are named on this platform anyway")
    why = private_mounts()
    if why:
        pytest.skip(why)
    root, got = run_case(tmp_path, fresh_home, case, receiver, named)
    assert got["error"] is None, got
    expected = {inside: ["the worker's " + name, NEW_EPOCH] for inside, name in CASES[case].items()}
    assert got["found"] == expected
    assert (got["again"], got["fetched"], got["found again"]) == (None, 0, expected)
    # Nothing written elsewhere, and no stage folder on any mount.
    assert files_under(root) == {path: "the worker's " + name for path, name in OUTSIDE[case].items()}


# argv: case, receiver, named (0/1), root. Sets the case up as root in the
# private namespace; the download runs in a grandchild, as `nobody` where the
# case says so. Prints one JSON line: the error (or null) and every file and
# stage folder under root/dl as seen inside.
UNUSUAL = """
import json, os, pwd, subprocess, sys, threading, time
sys.path.insert(0, {tests!r})
case, receiver, named, root = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4]
if named and hasattr(os, "O_TMPFILE"):
    del os.O_TMPFILE
from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client
import quorvanecore.socketlink as sl
from quorvanecore.movejobs import NodeToLocalFileTransferHandler

F = os.path.join(root, "dl")

STAGE = {stage!r}
{helpers}

def as_nobody(files, owned):
    # The download in a grandchild run as nobody, who owns `owned` (under F), root and its home.
    nobody = pwd.getpwnam("nobody")
    for path in [root, os.path.join(root, "home")] + [os.path.join(F, p) for p in owned]:
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
    # From copies nobody may read, where the clone or this Python lie out of reach.
    env = dict(os.environ, HOME=os.path.join(root, "home"), WORKER_FILES=json.dumps(files))
    env.update(json.loads(os.environ["QV_OTHER_ENV"]))
    out = subprocess.run(["setpriv", "--reuid=nobody", "--regid=" + str(nobody.pw_gid), "--clear-groups",
                          os.environ["QV_OTHER_PYTHON"], "-c", sys.argv[5], "download", *sys.argv[2:5]],
                         capture_output=True, text=True, cwd=root, env=env)
    print(out.stdout + out.stderr[-3000:])
    sys.exit(out.returncode)


if case == "download":  # the grandchild
    with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
        for name in json.loads(os.environ["WORKER_FILES"]):
            peer.put_file("/data/" + name, b"the worker's " + name.encode(), 1_700_000_000.25)
        error = download(local_client(sl, peer.port, timeout={wait}))
    print(json.dumps({{"error": error, "found": found(False)}}))
    sys.exit()

os.makedirs(os.path.join(root, "home"))
if case == "a mount whose top the user cannot write":
    os.makedirs(os.path.join(F, "m"))
    mount("-t", "tmpfs", "-o", "size=4m,mode=755", "tmpfs", os.path.join(F, "m"))
    os.makedirs(os.path.join(F, "m", "deep"))
    as_nobody(["top.bin", "m/deep/f.bin", "m/deep/g/h.bin"], ["", "m/deep"])
if case == "a target folder the user cannot write":
    os.makedirs(os.path.join(F, "sub"))
    as_nobody(["sub/f.bin", "sub/g/h.bin"], ["sub"])
if case == "a file in a folder the user cannot write":
    os.makedirs(os.path.join(F, "sub"))
    as_nobody(["top.bin"], ["sub"])
if case.startswith("another user's stage"):
    # A folder shared by a group (nobody's) that holds another user's stage folder.
    os.makedirs(F)
    os.chown(F, 0, pwd.getpwnam("nobody").pw_gid)
    os.chmod(F, 0o2775)
    os.mkdir(os.path.join(F, STAGE))
    os.chown(os.path.join(F, STAGE), 12345, 12345)
    os.chmod(os.path.join(F, STAGE), int(case[-4:], 8))
    as_nobody(["top.bin"], [])
if case == "a folder one worker folder shows at two paths":
    os.makedirs(os.path.join(F, "a"))
    os.makedirs(os.path.join(F, "b"))
    mount("--bind", os.path.join(F, "a"), os.path.join(F, "b"))
    with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
        peer.put_file("/data/a/y.bin", b"the worker's a/y.bin", 1_700_000_000.25)
        peer.put_file("/data/b/y.bin", b"the worker's b/y.bin, another file", 1_700_000_000.25)
        error = download(local_client(sl, peer.port, timeout={wait}))
    print(json.dumps({{"error": error, "found": found(False)}}))
    sys.exit()

# A held folder whose mount changes while the download writes to it.
held = os.path.join(F, "m")
os.makedirs(held)
if case == "a held mount detached":
    mount("-t", "tmpfs", "-o", "size=4m", "tmpfs", held)
    stage = os.path.join(held, {stage!r})
else:  # another file system mounted over a held folder
    stage = os.path.join(F, {stage!r})
with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
    peer.put_file("/data/m/a.bin", b"the worker's m/a.bin", 1_700_000_000.25)
    peer.put_file("/data/m/b.bin", b"the worker's m/b.bin", 1_700_000_000.25)
    peer.hold_after = 1
    client = local_client(sl, peer.port, timeout={wait})
    result = {{}}
    t = threading.Thread(target=lambda: result.setdefault("error", download(client)))
    t.start()
    deadline = time.monotonic() + {wait}
    while not os.path.isdir(stage) and time.monotonic() < deadline:  # the first copy is made: m is held
        time.sleep(0.01)
    time.sleep(0.2)
    if case == "a held mount detached":
        subprocess.run(["umount", "-l", held], check=True)
    else:
        mount("-t", "tmpfs", "-o", "size=4m", "tmpfs", held)
    peer.release.set()
    t.join()
print(json.dumps({{"error": result["error"], "found": found(False)}}))
"""


@pytest.fixture
def open_root():
    """A folder every user may walk down to (a test's own folder lies below one only root may)."""
    root = other_user.open_folder("mounts-")
    if root is None:
        pytest.skip("no folder here that every user may reach")
    yield root
    shutil.rmtree(root, ignore_errors=True)


# What the download run as nobody imports.
NOBODY_IMPORTS = ["peers.worker", "quorvanecore.socketlink", "quorvanecore.movejobs"]


def run_unusual(open_root, fresh_home, case, receiver, named):
    why = private_mounts()
    if why:
        pytest.skip(why)
    env = dict(os.environ, HOME=str(fresh_home))
    if case in AS_NOBODY:
        made = other_user.python_for(NOBODY_IMPORTS)
        if isinstance(made, str):
            pytest.skip(made)
        env.update(QV_OTHER_PYTHON=made[0], QV_OTHER_ENV=json.dumps(made[1]))
    root = os.path.join(open_root, "root")
    os.mkdir(root)
    code = UNUSUAL.format(tests=TESTS, stage=STAGE, helpers=HELPERS, wait=patient(60))
    out = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", code, case, receiver,
                          "1" if named else "0", root, code],
                         capture_output=True, text=True, timeout=patient(120), env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def both_kinds(named):
    if named and not hasattr(os, "O_TMPFILE"):
        pytest.skip("copies are named on this platform anyway")


AS_NOBODY = {"a mount whose top the user cannot write", "a target folder the user cannot write",
             "a file in a folder the user cannot write", "another user's stage, mode 0700",
             "another user's stage, mode 0755"}


# case -> the worker's files, each placed as it is named; the stage's home
# (the mount's top, or the target folder) is the user's to read but not to write.
HOME_NOT_WRITABLE = {
    "a mount whose top the user cannot write": ["top.bin", "m/deep/f.bin", "m/deep/g/h.bin"],
    "a target folder the user cannot write": ["sub/f.bin", "sub/g/h.bin"],
}


@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
@pytest.mark.parametrize("receiver", ["api_download_files", "transfer"])
@pytest.mark.parametrize("case", list(HOME_NOT_WRITABLE))
def test_a_folder_whose_stage_home_the_user_cannot_write_stages_in_itself(open_root, fresh_home, case, receiver,
                                                                          named):
    both_kinds(named)
    got = run_unusual(open_root, fresh_home, case, receiver, named)
    # Every file placed, and no stage folder left anywhere.
    assert got == {"error": None, "found": {name: "the worker's " + name for name in HOME_NOT_WRITABLE[case]}}


@pytest.mark.parametrize("receiver", ["api_download_files", "transfer"])
def test_a_stage_that_cannot_be_made_is_named(open_root, fresh_home, receiver):
    got = run_unusual(open_root, fresh_home, "a file in a folder the user cannot write", receiver, False)
    stage = os.path.join(open_root, "root", "dl", STAGE)
    assert got["error"] == "PermissionError: [Errno 13] Permission denied: " + repr(stage), got
    assert got["found"] == {}


@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
@pytest.mark.parametrize("receiver", ["api_download_files", "transfer"])
@pytest.mark.parametrize("mode, words", [("0700", "[Errno 13] Permission denied"),
                                         ("0755", "[Errno 1] Operation not permitted")])
def test_another_users_stage_in_a_shared_folder_is_named(open_root, fresh_home, receiver, named, mode, words):
    both_kinds(named)
    got = run_unusual(open_root, fresh_home, "another user's stage, mode " + mode, receiver, named)
    stage = os.path.join(open_root, "root", "dl", STAGE)
    assert got == {"error": "PermissionError: %s: %r" % (words, stage), "found": {STAGE: "stage"}}


@pytest.mark.parametrize("receiver", ["api_download_files", "transfer"])
@pytest.mark.parametrize("case", ["a held mount detached", "another file system mounted over a held folder"])
def test_a_held_folder_whose_mount_changes_fails_naming_it(open_root, fresh_home, case, receiver):
    got = run_unusual(open_root, fresh_home, case, receiver, False)
    held = os.path.join(open_root, "root", "dl", "m")
    assert got["error"] == ("SystemError: Cloud not download files. The folder %s was moved or replaced while the "
                            "download wrote to it" % held), got
    assert got["found"] == {}  # what was written is out of sight, and said so


@pytest.mark.parametrize("receiver", ["api_download_files", "transfer"])
def test_two_worker_files_in_one_folder_seen_at_two_paths_fail(open_root, fresh_home, receiver):
    got = run_unusual(open_root, fresh_home, "a folder one worker folder shows at two paths", receiver, False)
    a = os.path.join(open_root, "root", "dl", "a", "y.bin")
    assert got["error"] == ("SystemError: Cloud not download files. The worker's /data/a/y.bin and /data/b/y.bin are "
                            "one file here: " + a), got
    # b/y.bin's bytes never took a/y.bin's place.
    assert got["found"] in ({}, {"a/y.bin": "the worker's a/y.bin", "b/y.bin": "the worker's a/y.bin"})
