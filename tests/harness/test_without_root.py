"""The tests whose outcome depends on the user running them (replaced
files' permissions, downloads, other users, the home) pass for a user
without root, from a clone in that user's home at a umask of 077. Run here as
another user when the suite runs as root, as CI does; without root this run
already is such a user's."""
import os
import shutil
import stat
import subprocess
import sys

import pytest

import other_user
from patience import patient

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The home's tests of the isolation file are the ones that read the user.
FILES = ["tests/kit/files/test_replace_file.py", "tests/socketlink/test_download_receivers.py",
         "tests/harness/test_isolation.py::test_test_processes_never_see_the_users_home",
         "tests/harness/test_isolation.py::test_a_change_to_the_users_home_fails_the_run",
         "tests/harness/test_isolation.py::"
         "test_the_test_command_run_from_any_folder_leaves_nothing_there_in_the_clone_or_the_home"]

# What the run imports before its tests do, and what those tests import.
IMPORTS = ["pytest", "xdist", "pytest_benchmark", "hypothesis", "pandas", "peers.worker", "quorvanecore._kitprobe",
           "quorvanecore.socketlink", "quorvanecore.movejobs", "quorvanecore.basesettings"]

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="without root, this run itself is a user's without root"),
    pytest.mark.skipif(bool(other_user.no_user_switch()), reason=str(other_user.no_user_switch())),
]


def private_clone(home, ids):
    """The suite's files in `home`/qv, the user's own, as a clone made at umask 077 leaves them."""
    clone = os.path.join(home, "qv")
    shutil.copytree(TESTS, os.path.join(clone, "tests"), ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.join(os.path.dirname(TESTS), "pyproject.toml"), clone)
    for top, dirs, names in os.walk(clone):
        for path in [top] + [os.path.join(top, n) for n in names]:
            os.chown(path, *ids)
            mode = stat.S_IMODE(os.stat(path).st_mode)
            os.chmod(path, 0o700 if os.path.isdir(path) or mode & 0o100 else 0o600)
    return clone


def test_the_user_dependent_files_pass_for_a_user_without_root_at_umask_077():
    made = other_user.python_for(IMPORTS)
    if isinstance(made, str):
        pytest.skip(made)
    python, env = made
    home = other_user.open_folder("qv-user-home-")
    if home is None:
        pytest.skip(f"no folder here that the user {other_user.USER} may reach")
    try:
        ids = other_user.user_ids()
        os.chown(home, *ids)
        os.chmod(home, 0o700)
        clone = private_clone(home, ids)
        # The clone's own tests, not this run's.
        path = [p for p in env["PYTHONPATH"].split(os.pathsep) if os.path.realpath(p) != os.path.realpath(TESTS)]
        run_env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
        run_env.update(env, PYTHONPATH=os.pathsep.join(path), **other_user.in_home(home))
        out = subprocess.run(other_user.as_user() + [python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "4",
                                                     *FILES],
                             cwd=clone, env=run_env, capture_output=True, text=True, umask=0o077,
                             timeout=patient(1800))
        assert out.returncode == 0, out.stdout[-6000:] + out.stderr[-3000:]
        assert " passed" in out.stdout.splitlines()[-1]
    finally:
        shutil.rmtree(home, ignore_errors=True)
