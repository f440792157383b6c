"""A child run as another user imports this suite's peers and the package even
where the clone, its build or its virtual environment lie in a folder only
their owner may open (root's home, a `mktemp -d` folder): the suite's
helper gives that user copies it may read."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

import pytest

import other_user
import quorvanecore
from patience import patient

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.skipif(bool(other_user.no_user_switch()), reason=str(other_user.no_user_switch()))

# Run as root from the private clone: the helper's child, as nobody, reports
# where each module came from and whether nobody could reach the clone.
PARENT = """
import json, os, shutil, subprocess, sys
import other_user
modules = ["peers.worker", "quorvanecore.socketlink"]
made = other_user.python_for(modules)
if isinstance(made, str):
    sys.exit("no child: " + made)
python, env = made
home = other_user.open_folder()
os.chown(home, *other_user.user_ids())
out = subprocess.run(other_user.as_user() + [python, "-c", sys.argv[1]], capture_output=True, text=True,
                     cwd="/", env=dict(os.environ, **env, **other_user.in_home(home)))
shutil.rmtree(home)
if out.returncode:
    sys.exit(out.stderr)
print(out.stdout)
"""

CHILD = """
import json, os, peers.worker, quorvanecore.socketlink
import sys
print(json.dumps({"uid": os.geteuid(), "python": sys.executable,
                  "files": [peers.worker.__file__, quorvanecore.socketlink.__file__]}))
"""


def private_copy(src, dst):
    """`src` at `dst`, files linked where they may be."""
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    other_user.open_copy(src, dst)


def run_parent(tmp_path, environment, umask=0o022, wrap=()):
    """The child's report, run through PARENT from a clone in a private
    folder under `umask`, its command prefixed by `wrap`."""
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    os.chmod(private, 0o700)
    clone = private / "clone"
    for name in ("other_user.py", "patience.py", "peers"):
        private_copy(os.path.join(TESTS, name), str(clone / "tests" / name))
    private_copy(os.path.dirname(quorvanecore.__file__), str(clone / "build" / "quorvanecore"))
    python = sys.executable
    if environment != "one every user may read":
        # A virtual environment in the private folder that sees this one's
        # packages, one of them (lz4) its own.
        venv = private / "venv"
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True,
                       timeout=patient(120))
        python = str(venv / "bin" / "python")
        site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                              check=True, capture_output=True, text=True).stdout.strip()
        ours = sysconfig.get_paths()["purelib"]
        with open(os.path.join(site, "outside.pth"), "w") as f:
            f.write(ours + "\n")
        import lz4
        private_copy(os.path.dirname(lz4.__file__), os.path.join(site, "lz4"))
    assert not other_user.reachable(str(clone / "tests" / "peers" / "worker.py"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(clone / "tests"), str(clone / "build")]))
    out = subprocess.run([*wrap, python, "-c", textwrap.dedent(PARENT), CHILD], capture_output=True, text=True,
                         env=env, cwd=str(clone), timeout=patient(300), umask=umask)
    assert out.returncode == 0, out.stdout + out.stderr
    got = json.loads(out.stdout.strip().splitlines()[-1])
    assert got["uid"] == other_user.user_ids()[0]
    # Each from a copy every user may read, not the private clone.
    assert all(not f.startswith(str(private)) for f in got["files"]), got
    return got


# A umask that takes from others what the copies need must not keep them from it.
@pytest.mark.parametrize("umask", [0o022, 0o027, 0o077], ids=lambda u: f"umask {u:03o}")
@pytest.mark.parametrize("environment", ["one every user may read", "one only its owner may read"])
def test_a_child_as_nobody_imports_from_a_clone_in_a_private_folder(tmp_path, environment, umask):
    run_parent(tmp_path, environment, umask)


# A temporary place mounted noexec (a common hardening) cannot hold the copy
# of the interpreter; the next place every user may reach holds it.
NOEXEC = 'mount --bind "$0" "$0" && mount -o remount,bind,noexec "$0" "$0" && exec "$@"'


def test_a_place_that_refuses_to_run_the_copy_gives_way_to_the_next(tmp_path):
    places = other_user.open_places()
    if len(places) < 2:
        pytest.skip(f"one temporary place every user may reach here ({places}); no next one to give way to")
    if not shutil.which("unshare"):
        pytest.skip("no unshare here to mount a place noexec in a namespace of its own")
    tried = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", NOEXEC, places[0], "true"],
                           capture_output=True, text=True, timeout=patient(60))
    if tried.returncode:
        pytest.skip(f"mounting {places[0]} noexec in a namespace of its own is not permitted here: {tried.stderr}")
    # This run's own packages must stay runnable under the noexec mount.
    ours = [os.path.realpath(d) for d in {sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]}]
    if any(d == places[0] or d.startswith(places[0] + os.sep) for d in ours):
        pytest.skip(f"this Python's packages lie in {places[0]}, the place the test must mount noexec")
    # The clone and its environment lie elsewhere, as they must to run at all.
    elsewhere = tempfile.mkdtemp(dir=places[1])
    try:
        got = run_parent(pathlib.Path(elsewhere), "one only its owner may read",
                         wrap=["unshare", "-m", "--propagation", "private", "sh", "-c", NOEXEC, places[0]])
    finally:
        shutil.rmtree(elsewhere, ignore_errors=True)
    assert not got["python"].startswith(places[0] + os.sep) and got["python"].startswith(tuple(places[1:])), got
