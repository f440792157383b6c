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

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NEW_EPOCH = 1_700_000_000.25
OLD_EPOCH = 1_600_000_000.0
STAGE = ".quorvanecore-download"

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


def mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True)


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


def found():
    seen = {{}}
    for top, dirs, names in os.walk(F):
        for name in names + [d for d in dirs if d == {stage!r}]:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, F)
            seen[rel] = "stage" if name == {stage!r} else [open(path, "rb").read().decode(), os.stat(path).st_mtime]
    return seen


with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
    for name in files:
        peer.put_file("/data/" + name, b"the worker's " + name.encode(), {new})
    client = local_client(sl, peer.port, timeout=60)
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
    code = CHILD.format(tests=TESTS, old=OLD_EPOCH, new=NEW_EPOCH, stage=STAGE)
    out = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", code, case, receiver,
                          "1" if named else "0", str(root)],
                         capture_output=True, text=True, timeout=120, env=dict(os.environ, HOME=str(fresh_home)))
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
