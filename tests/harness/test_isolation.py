"""The suite's own guards, run on small suites of their own in fresh pytest
processes: a test process never sees the user's home, a change to it fails
the run, and the order option reorders alike in every process."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

from patience import patient

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNREADABLE = "no section header here\n"


@pytest.fixture
def suite(tmp_path):
    """suite(code, *args): runs `code` as a test file with this suite's
    conftest and peers, the user's home being a folder of its own; returns
    (process, user home)."""
    folder = tmp_path / "suite"
    folder.mkdir()
    (folder / "pytest.ini").write_text("[pytest]\n")
    os.symlink(os.path.join(TESTS, "conftest.py"), folder / "conftest.py")
    os.symlink(os.path.join(TESTS, "peers"), folder / "peers")
    os.symlink(os.path.join(TESTS, "patience.py"), folder / "patience.py")
    user_home = tmp_path / "user"
    (user_home / ".quorvane").mkdir(parents=True)
    # A settings file the package cannot read: read by a test process, it
    # would be backed up and replaced.
    (user_home / ".quorvane" / "core.conf").write_text(UNREADABLE)

    def run(code, *args):
        (folder / "test_inner.py").write_text(textwrap.dedent(code))
        env = dict(os.environ, HOME=str(user_home), QV_USER_HOME=str(user_home), QV_OUT=str(tmp_path / "out"))
        env.pop("PYTEST_XDIST_WORKER", None)
        proc = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", *args], cwd=folder,
                              env=env, capture_output=True, text=True, timeout=patient(300))
        return proc, user_home

    return run


SEEN = """
    import json
    import os

    import quorvanecore.basesettings  # at collection: creates the process's configuration folder

    NAMES = ["HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
             "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "KUBECONFIG", "DOCKER_CONFIG", "DASK_CONFIG"]
    AT_IMPORT = {n: os.environ.get(n) for n in NAMES}

    def test_seen():
        with open(os.environ["QV_OUT"], "a") as out:
            out.write(json.dumps([AT_IMPORT, {n: os.environ.get(n) for n in NAMES},
                                  os.path.exists(os.path.join(AT_IMPORT["HOME"], ".quorvane", "core.conf"))]) + "\\n")
"""


@pytest.mark.parametrize("workers", ["0", "2"])
def test_test_processes_never_see_the_users_home(suite, workers, tmp_path):
    proc, user_home = suite(SEEN, "-n", workers)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    (at_import, in_test, made_there), = [json.loads(line) for line in (tmp_path / "out").read_text().splitlines()]
    for seen in (at_import, in_test):
        assert all(v and not v.startswith(str(user_home)) for v in seen.values()), seen
        home = seen["HOME"]
        assert all(v.startswith(home + os.sep) for k, v in seen.items() if k != "HOME"), seen
    assert at_import["HOME"] != in_test["HOME"]  # each test gets its own beside the process's
    assert made_there
    assert sorted(p.name for p in user_home.rglob("*")) == [".quorvane", "core.conf"]
    assert (user_home / ".quorvane" / "core.conf").read_text() == UNREADABLE


def test_a_change_to_the_users_home_fails_the_run(suite):
    proc, user_home = suite("""
        import os

        def test_leaks():
            home = os.environ["QV_USER_HOME"]
            with open(os.path.join(home, ".quorvane", "core.conf"), "a") as f:
                f.write("[more]\\n")
            open(os.path.join(home, "leak.log"), "w").close()
    """)
    assert "1 passed" in proc.stdout and proc.returncode == pytest.ExitCode.TESTS_FAILED
    assert f"the tests changed the user's home {user_home}:" in proc.stderr
    assert "  added leak.log\n" in proc.stderr and "  changed .quorvane/core.conf\n" in proc.stderr


ORDER = """
    import os

    import pytest

    @pytest.mark.parametrize("n", range(12))
    def test_n(n):
        with open(os.environ["QV_OUT"], "a") as out:
            out.write("%d\\n" % n)
"""


def ran(tmp_path):
    path = tmp_path / "out"
    got = [int(n) for n in path.read_text().split()]
    path.unlink()
    return got


def test_order_option(suite, tmp_path):
    assert suite(ORDER, "-n", "0", "--order", "reverse")[0].returncode == 0
    assert ran(tmp_path) == list(range(11, -1, -1))
    proc = suite(ORDER, "-n", "0", "--order", "random:7", "-v")[0]
    assert proc.returncode == 0 and "test order: --order random:7" in proc.stdout
    first = ran(tmp_path)
    assert sorted(first) == list(range(12)) and first != list(range(12))
    assert suite(ORDER, "-n", "0", "--order", "random:7")[0].returncode == 0
    assert ran(tmp_path) == first
    # Workers all collect the same shuffle, a seed drawn once by the controller.
    proc = suite(ORDER, "-n", "2", "--order", "random")[0]
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert sorted(ran(tmp_path)) == list(range(12))
    proc = suite(ORDER, "--order", "sideways")[0]
    assert proc.returncode == pytest.ExitCode.USAGE_ERROR and "--order takes file, reverse, random" in proc.stderr


@pytest.mark.parametrize("workers", ["0", "2"])
@pytest.mark.parametrize("quiet", [["-q"], ["-qq"], ["--no-header"]], ids=["q", "qq", "no-header"])
def test_a_run_without_header_shows_the_drawn_seed(suite, tmp_path, workers, quiet):
    proc = suite(ORDER, "-n", workers, "--order", "random", *quiet)[0]
    assert proc.returncode == 0, proc.stdout + proc.stderr
    orders = re.findall(r"^test order: --order (random:\d+)$", proc.stdout, re.M)
    assert len(orders) == 1, proc.stdout
    first = ran(tmp_path)
    if workers == "0":  # the shown seed repeats the order (workers interleave what they write)
        assert suite(ORDER, "-n", "0", "--order", orders[0])[0].returncode == 0
        assert ran(tmp_path) == first


LEFTOVERS = """
    import pytest

    import quorvanecore.callhub as ch
    import quorvanecore.nimbushost as nh
    import quorvanecore.nimbusmodel as nm

    REGION = nm.CloudRegions.find("AWS", "us-east-1")

    def test_leaves(own_attr, monkeypatch):
        nh.cloud_manager_glbl._cache_node_manager(REGION, "a node manager of this test")
        nh.cloud_manager_glbl.socketlink_pool.append("a spare worker of this test")
        own_attr(ch.callhub_glbl, "launch_node", lambda **kw: None)

    def test_finds():
        assert nh.cloud_manager_glbl._get_cached_node_manager(REGION) is None
        assert nh.cloud_manager_glbl.socketlink_pool == []
        assert "launch_node" not in vars(ch.callhub_glbl)
"""


def test_cloud_state_of_one_test_is_gone_for_the_next(suite):
    for order in ("file", "reverse"):
        proc = suite(LEFTOVERS, "-n", "0", "--order", order)[0]
        assert proc.returncode == 0 and "2 passed" in proc.stdout, proc.stdout + proc.stderr


@pytest.mark.parametrize("served", [False, True], ids=["idle", "served"])
def test_a_stopped_worker_peer_listens_no_more(served):
    """A stopped stand-in gives its port back at once: a listener left behind
    would take later tests' connects and, over a long run, every port the
    stand-ins scan."""
    import socket

    from peers.worker import WorkerPeer

    with WorkerPeer.on_free_port() as peer:
        port = peer.port
        if served:
            socket.create_connection(("127.0.0.1", port), timeout=patient(5)).close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=patient(5))


FAKE_AWS = """
    import boto3
    import pytest

    from peers.aws import fake_aws, seed_images

    def images(monkeypatch, tmp_path, prefix):
        seed_images(monkeypatch, tmp_path, [(prefix + "000000000000001", "worker", "111122223333", True,
                                             "2023-05-01T00:00:00.000Z")])
        with fake_aws(monkeypatch, tmp_path):
            ec2 = boto3.client("ec2", region_name="us-east-1")
            ec2.create_key_pair(KeyName="left-behind-" + prefix)
            # Auto scaling's state refers to EC2's: resetting it after EC2's
            # made EC2's afresh in some releases, from this test's images.
            boto3.client("autoscaling", region_name="us-east-1").describe_auto_scaling_groups()
            return ([i["ImageId"] for i in ec2.describe_images(Owners=["111122223333"])["Images"]],
                    [k["KeyName"] for k in ec2.describe_key_pairs()["KeyPairs"]])

    @pytest.mark.parametrize("prefix", ["ami-0a", "ami-0b", "ami-0c"])
    def test_sees_its_own(monkeypatch, tmp_path, prefix):
        assert images(monkeypatch, tmp_path, prefix) == ([prefix + "000000000000001"], ["left-behind-" + prefix])
"""


def test_the_aws_fake_of_each_test_starts_clean(suite):
    """Each test's fake AWS holds only what that test put there, though the
    tests before it used the same services in the same process."""
    proc = suite(FAKE_AWS, "-n", "0")[0]
    assert proc.returncode == 0 and "3 passed" in proc.stdout, proc.stdout + proc.stderr


def entries(top, leave=()):
    """Every path under `top` (Python's own `__pycache__` folders and the
    top-level names in `leave` aside)."""
    found = set()
    for folder, dirs, names in os.walk(top):
        dirs[:] = [d for d in dirs if d != "__pycache__" and not (folder == str(top) and d in leave)]
        found |= {os.path.relpath(os.path.join(folder, n), top) for n in dirs + names}
    return found


@pytest.mark.parametrize("where", ["an empty folder", "the home"])
def test_the_test_command_run_from_any_folder_leaves_nothing_there_in_the_clone_or_the_home(tmp_path, where):
    clone = os.path.dirname(TESTS)
    home = tmp_path / "user"
    home.mkdir()
    start = home if where == "the home" else tmp_path / "empty"
    start.mkdir(exist_ok=True)
    before = entries(clone, leave=(".git", "build"))
    env = {k: v for k, v in os.environ.items() if k != "PYTEST_XDIST_WORKER"}
    env["HOME"] = str(home)
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "2",
                           os.path.join(TESTS, "harness", "test_patience.py"),
                           # Hypothesis keeps caches of its own.
                           os.path.join(TESTS, "kit", "values", "test_json_text.py"),
                           "-k", "refused_naming_the_variable or to_the_byte"],
                          cwd=str(start), env=env, capture_output=True, text=True, timeout=patient(300))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert entries(start) == set() and entries(home) == set()
    assert entries(clone, leave=(".git", "build")) == before
