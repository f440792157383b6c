import atexit
import logging
import os
import pathlib
import pwd
import random
import shutil
import signal
import site
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

# A run started in a shell's background ignores SIGINT, and every child
# would inherit that: the tests that end a child by Ctrl-C need Python's own
# handling there (a handled signal is reset to its default at exec).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Loopback stand-ins of remote peers are shared by the tests as `peers.<name>`.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import patience  # noqa: E402
from patience import patient  # noqa: E402

# Where the package and the libraries it drives read user settings from,
# besides HOME itself: each is pointed inside the home a test process uses.
SETTINGS_IN_HOME = {
    "XDG_CONFIG_HOME": ".config",
    "XDG_DATA_HOME": ".local/share",
    "XDG_STATE_HOME": ".local/state",
    "XDG_CACHE_HOME": ".cache",
    "XDG_RUNTIME_DIR": ".run",
    "AWS_CONFIG_FILE": ".aws/config",
    "AWS_SHARED_CREDENTIALS_FILE": ".aws/credentials",
    "KUBECONFIG": ".kube/config",
    "DOCKER_CONFIG": ".docker",
    "DASK_CONFIG": ".config/dask",
    # Dask's disk shuffles and worker scratch space: otherwise one folder per
    # shuffle in the system's temporary folder until the process ends.
    "DASK_TEMPORARY_DIRECTORY": ".cache/dask-temp",
}


def point_settings_at(home, setenv):
    setenv("HOME", str(home))
    for name, relative in SETTINGS_IN_HOME.items():
        setenv(name, os.path.join(home, relative))
    # Runtime folders must be the user's own and private.
    os.makedirs(os.path.join(home, SETTINGS_IN_HOME["XDG_RUNTIME_DIR"]), mode=0o700, exist_ok=True)
    os.makedirs(os.path.join(home, SETTINGS_IN_HOME["DASK_TEMPORARY_DIRECTORY"]), exist_ok=True)


def _set(name, value):
    os.environ[name] = value


def _process_home():
    """Points this process (and what it starts) at a home of its own, before
    any test module imports the package: importing it reads and writes the
    user's configuration folder and log."""
    home = tempfile.mkdtemp(prefix="qv-test-home-")
    atexit.register(shutil.rmtree, home, True)
    # Child interpreters (xdist workers among them) still find packages
    # installed for the user.
    os.environ.setdefault("PYTHONUSERBASE", site.getuserbase())
    # The user's cloud identity and profile never reach a test.
    for name in [n for n in os.environ if n.startswith("AWS_")]:
        del os.environ[name]
    point_settings_at(home, _set)
    return home


# The home the user ran the tests with. An xdist worker inherits the
# controller's private home instead, and checks nothing.
IS_WORKER = "PYTEST_XDIST_WORKER" in os.environ
USER_HOME = None if IS_WORKER else (os.environ.get("HOME") or pwd.getpwuid(os.getuid()).pw_dir)
PROCESS_HOME = _process_home()

# Hypothesis keeps its caches in the working folder unless told otherwise,
# even with no example database: here they go with the process's home.
try:
    from hypothesis.configuration import set_hypothesis_home_dir
except ImportError:  # a run without hypothesis has no property tests
    pass
else:
    set_hypothesis_home_dir(os.path.join(PROCESS_HOME, ".hypothesis"))


@pytest.fixture(autouse=True)
def fresh_home(tmp_path, monkeypatch):
    """Every test gets an empty home: importing the package creates files there."""
    home = tmp_path / "home"
    home.mkdir()
    point_settings_at(home, monkeypatch.setenv)
    monkeypatch.delenv("DEBUG_MODE", raising=False)
    return home


# ------------------------------------------------- the user's home stays as it was

# Folders of the user's home that the package or its libraries keep settings,
# keys or caches in: every file under them is compared by size and time. Of
# the home itself and these shared folders only the names are compared, as
# the user's other programs keep changing their own files there.
WATCHED_DEEP = (".quorvane", "quorvane/container_shared", ".aws", ".kube", ".docker", ".ssh", ".config/dask", ".ivy2",
                ".java", ".config/libreoffice")
WATCHED_NAMES = ("", ".config", ".cache", ".local", ".local/share", ".local/state")


def home_snapshot(home):
    """{path under home: (kind, size, mtime_ns)}; sizes and times only below
    the deep-watched folders."""
    seen = {}
    for folder in WATCHED_NAMES:
        try:
            with os.scandir(os.path.join(home, folder)) as entries:
                for e in entries:
                    seen[os.path.join(folder, e.name)] = ("dir" if e.is_dir(follow_symlinks=False) else "file", None, None)
        except OSError:
            pass
    for folder in WATCHED_DEEP:
        top = os.path.join(home, folder)
        for root, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(root, name)
                try:
                    st = os.lstat(path)
                except OSError:
                    continue
                kind = "dir" if name in dirs else "file"
                seen[os.path.relpath(path, home)] = (kind, None, None) if kind == "dir" else (kind, st.st_size, st.st_mtime_ns)
    return seen


def home_changes(before, after):
    added = sorted(set(after) - set(before))
    removed = sorted(set(before) - set(after))
    changed = sorted(p for p in set(before) & set(after) if before[p] != after[p])
    return [("added", p) for p in added] + [("removed", p) for p in removed] + [("changed", p) for p in changed]


_user_home_before = None if USER_HOME is None else home_snapshot(USER_HOME)


# ------------------------------------------------------------- test order

def pytest_addoption(parser):
    parser.addoption(
        "--order", default="file", metavar="file|reverse|random[:SEED]",
        help="order the tests run in: as collected, reversed, or shuffled (modules, then the tests of each "
             "module) by SEED, a new one printed in the header when not given")


def chosen_order(config):
    order = config.getoption("--order")
    if order == "random":
        return "random:%d" % random.SystemRandom().randrange(10 ** 6)
    if order not in ("file", "reverse") and not (order.startswith("random:") and order[7:].isdigit()):
        raise pytest.UsageError("--order takes file, reverse, random or random:SEED, not %r" % order)
    return order


# pytest-benchmark's own default: a folder made in the working folder at every start.
BENCHMARK_STORAGE = "file://./.benchmarks"


def pytest_configure(config):
    # Workers take the controller's order, so that they all collect alike.
    workerinput = getattr(config, "workerinput", None)
    config.test_order = workerinput["test_order"] if workerinput else chosen_order(config)
    # The suite benchmarks nothing: the run leaves no storage in the folder it was started from.
    if getattr(config.option, "benchmark_storage", None) == BENCHMARK_STORAGE:
        config.option.benchmark_storage = "file://" + os.path.join(PROCESS_HOME, ".benchmarks")


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_auto_num_workers(config):
    """`-n auto`: one worker per core the run may use (a `taskset`, a CPU
    quota), as the guards against a hang count them; xdist's own count is
    the machine's. PYTEST_XDIST_AUTO_NUM_WORKERS still decides where it
    holds a number."""
    try:
        int(os.environ["PYTEST_XDIST_AUTO_NUM_WORKERS"])
        return None
    except (KeyError, ValueError):
        # Unset, or no number: xdist would count the machine's cores then.
        return patience.cores()


def pytest_unconfigure(config):
    # An xdist worker's interpreter may end without running atexit.
    shutil.rmtree(PROCESS_HOME, ignore_errors=True)


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    node.workerinput["test_order"] = node.config.test_order


def pytest_report_header(config):
    if config.test_order != "file":
        return "test order: --order " + config.test_order


def pytest_terminal_summary(terminalreporter, config):
    # -q and --no-header hide the header: the order is then repeated at the
    # end, so a failing order can always be run again.
    if config.test_order != "file" and (terminalreporter.verbosity < 0 or config.option.no_header):
        terminalreporter.write_line("test order: --order " + config.test_order)


def ordered(items, order):
    if order == "reverse":
        return items[::-1]
    if order.startswith("random:"):
        shuffle = random.Random(int(order[7:])).shuffle
        modules = {}
        for item in items:
            modules.setdefault(item.nodeid.split("::")[0], []).append(item)
        groups = list(modules.values())
        shuffle(groups)
        for group in groups:
            shuffle(group)
        return [item for group in groups for item in group]
    return items


@pytest.fixture(scope="session", autouse=True)
def aws_models_decoded_once():
    """botocore decodes its JSON service models afresh for each session, and
    the library makes a session per call: the tests share one decoded copy
    of each file, as the clients of one botocore session share them."""
    try:
        from botocore import loaders
    except ImportError:
        yield
        return
    real = loaders.JSONFileLoader.load_file
    decoded = {}

    def load_file(self, file_path):
        if file_path not in decoded:
            decoded[file_path] = real(self, file_path)
        return decoded[file_path]

    loaders.JSONFileLoader.load_file = load_file
    yield
    loaders.JSONFileLoader.load_file = real


# Seconds a test's own threads get to end after it: a client of a stopped
# worker process gives up after three refusals a second apart; a hung
# exchange would show waits far beyond.
THREAD_GRACE_SEC = 5.0


def _names(threads):
    return ", ".join(t.name for t in threads)


@pytest.fixture(autouse=True)
def no_stray_threads():
    """A non-daemon thread still running after a test keeps the interpreter
    from exiting: the test fails unless it ends within a short grace."""
    from peers.threads import join_started_since

    before = set(threading.enumerate())
    yield
    left = join_started_since(before, THREAD_GRACE_SEC)
    if left:
        pytest.fail("non-daemon threads still running after the test: " + _names(left), pytrace=False)


@pytest.fixture(autouse=True)
def clean_cloud_manager():
    """The process-wide cloud manager keeps a node manager per region (its
    account, its cloud's state) and spare worker connections for the life of
    the process: what a test left there is dropped, so the next test's cloud
    starts clean whichever tests ran before it in the process."""
    yield
    nh = sys.modules.get("quorvanecore.nimbushost")
    if nh is None:
        return
    manager = nh.cloud_manager_glbl
    with manager._node_manager_hashset_lock:
        manager._node_manager_hashset.clear()
    with manager.socketlink_pool_lock:
        del manager.socketlink_pool[:]


@pytest.fixture
def own_attr(monkeypatch):
    """own_attr(obj, name, value): `obj.name` is `value` during the test and
    `obj` has no attribute of its own afterwards, with every pytest in range:
    pytest 8's monkeypatch.setattr leaves the class's bound method behind in
    the object's own attributes on undo (a leftover on the process-wide
    objects); pytest 9 no longer does."""
    return lambda obj, name, value: monkeypatch.setitem(vars(obj), name, value)


def java_major():
    """Major version of the Java that Spark would start (JAVA_HOME first, as
    Spark looks), or None without one."""
    import re

    home = os.environ.get("JAVA_HOME")
    java = os.path.join(home, "bin", "java") if home else shutil.which("java")
    if not java or not os.access(java, os.X_OK):
        return None
    try:
        out = subprocess.run([java, "-version"], capture_output=True, text=True, timeout=patient(60)).stderr
    except (OSError, subprocess.SubprocessError):
        return None
    found = re.search(r'version "(\d+)(?:\.(\d+))?', out)
    if not found:
        return None
    major = int(found.group(1))
    return int(found.group(2) or 0) if major == 1 else major


@pytest.fixture(scope="session")
def java_version():
    """The major version of the Java that Spark would start, or None: for
    tests that start Spark in a child process."""
    return java_major()


@pytest.fixture(scope="session")
def spark():
    pytest.importorskip("pyspark")
    major = java_major()
    if major is None:
        pytest.skip("Spark needs Java 17: no java found (JAVA_HOME or PATH)")
    if major < 17:
        pytest.skip(f"Spark needs Java 17: found Java {major}")
    from pyspark.sql import SparkSession

    # Spark's Python workers run the interpreter the tests run in, which has
    # the packages their functions need.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    session = (SparkSession.builder.master("local[2]").appName("qv-tests")
               .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2")
               .config("spark.driver.host", "127.0.0.1").getOrCreate())
    yield session
    session.stop()
    # py4j closes its connections from finalizers at interpreter exit, after
    # pytest has closed the streams the logging handlers write to.
    logging.getLogger("py4j").setLevel(logging.ERROR)


@pytest.fixture(scope="module")
def ps(spark):
    """The pandas API on Spark, over the `spark` session."""
    os.environ.setdefault("PYARROW_IGNORE_TIMEZONE", "1")
    import pyspark.pandas as ps

    return ps


# Fixtures holding something one per machine, or costly to start once per
# xdist worker: their tests share one worker (`--dist loadgroup`).
GROUP_OF_FIXTURE = {
    "ssh_folder": "loopback-fixed-ports",  # sshd on 127.0.0.2:22 and 127.0.0.3:22, user "ubuntu"
    "spark": "spark",  # one local Spark (a JVM) per process
    "cluster": "dask-cluster",  # one LocalCluster with two worker processes, a module
}
# Fixtures living for one module: each module's tests share one worker, the
# modules spread over the workers.
GROUP_BY_MODULE = {"cluster"}


def pytest_collection_modifyitems(config, items):
    items[:] = ordered(items, config.test_order)
    for item in items:
        for fixture, group in GROUP_OF_FIXTURE.items():
            if fixture in item.fixturenames:
                name = f"{group}:{item.path.stem}" if fixture in GROUP_BY_MODULE else group
                item.add_marker(pytest.mark.xdist_group(name))


_session_threads = set()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # Test processes send their reports as UTF-8: captured output holding a
    # lone surrogate (a path logged as it is) is escaped so the report can
    # travel instead of ending the whole run.
    report = (yield).get_result()
    report.sections = [(name, utf8_safe(text)) for name, text in report.sections]
    if report.longrepr is not None:
        text = str(report.longrepr)
        if utf8_safe(text) != text:
            report.longrepr = utf8_safe(text)


def utf8_safe(text):
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def pytest_sessionstart(session):
    _session_threads.update(threading.enumerate())


def pytest_sessionfinish(session, exitstatus):
    """Threads left by session fixtures must not hold the exit either."""
    from peers.threads import join_started_since

    left = join_started_since(_session_threads, THREAD_GRACE_SEC)
    if left:
        sys.stderr.write("non-daemon threads still running at the end of the session: " + _names(left) + "\n")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    if _user_home_before is not None:
        changes = home_changes(_user_home_before, home_snapshot(USER_HOME))
        if changes:
            sys.stderr.write("the tests changed the user's home %s:\n" % USER_HOME
                             + "".join("  %s %s\n" % c for c in changes))
            session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture
def run_py(fresh_home):
    """Runs a snippet in a fresh interpreter (import-time behaviour)."""

    def run(code, *flags, env=None, check=True, timeout=120):
        full_env = dict(os.environ)
        full_env["HOME"] = str(fresh_home)
        if env:
            full_env.update(env)
        proc = subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            capture_output=True, text=True, env=full_env, timeout=patient(timeout),
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run


@pytest.fixture
def child(fresh_home):
    """Starts snippets in fresh interpreters that run alongside the test (stdout
    piped, `stderr=True` pipes stderr too); what is still running is killed at
    the end."""
    started = []

    def start(code, *args, stderr=False):
        p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE if stderr else None, text=True,
                             env=dict(os.environ, HOME=str(fresh_home)))
        started.append(p)
        return p

    yield start
    for p in started:
        if p.poll() is None:
            p.kill()
        p.communicate()


class WithoutRoot:
    """Runs snippets in fresh interpreters as a user without root, who owns
    `folder` (a folder that user may reach) and a home of its own."""

    def __init__(self, folder, command, env):
        self.folder, self._command, self._env = folder, command, env

    def run(self, code, *args):
        return subprocess.run([*self._command, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                              text=True, env=self._env, cwd=str(self.folder), timeout=patient(120))


@pytest.fixture
def without_root(tmp_path, fresh_home):
    """without_root(*modules): a WithoutRoot whose snippets import `modules`,
    run as this user where the tests run without root, else as another user
    (other_user.USER) from copies that user may read; skips where neither
    can be."""
    import other_user

    made = []

    def make(*modules):
        if os.geteuid() != 0:
            folder = tmp_path / "writer"
            folder.mkdir()
            env = dict(os.environ, HOME=str(fresh_home), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
            return WithoutRoot(folder, [sys.executable], env)
        why = other_user.no_user_switch()
        if why:
            pytest.skip(why)
        python = other_user.python_for(list(modules))
        if isinstance(python, str):
            pytest.skip(python)
        folder, home = other_user.open_folder(), other_user.open_folder()
        made.extend(f for f in (folder, home) if f)
        if folder is None or home is None:
            pytest.skip(f"no folder here that the user {other_user.USER} may reach")
        for f in (folder, home):
            os.chown(f, *other_user.user_ids())
        env = dict(os.environ, **python[1], **other_user.in_home(home))
        return WithoutRoot(pathlib.Path(folder), other_user.as_user() + [python[0]], env)

    yield make
    for f in made:
        shutil.rmtree(f, ignore_errors=True)


class LogRecords(logging.Handler):
    """Keeps every record the main logger emits."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def lines(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]

    def errors(self):
        return [r for r in self.records if r.levelno == logging.ERROR]


@pytest.fixture
def records_of():
    """records_of(name): records of the logger `name`, at every level, kept
    until the test ends."""
    attached = []

    def attach(name):
        logger = logging.getLogger(name)
        handler = LogRecords()
        attached.append((logger, handler, logger.level))
        logger.setLevel(logging.DEBUG)
        logger.addHandler(handler)
        return handler

    yield attach
    for logger, handler, level in reversed(attached):
        logger.removeHandler(handler)
        logger.setLevel(level)


@pytest.fixture
def log(records_of):
    """Records of the "quorvane" logger, at every level."""
    return records_of("quorvane")


@pytest.fixture
def held():
    """Holds a lock on another thread until the test ends."""

    releases = []

    def hold(lock):
        taken, done = threading.Event(), threading.Event()

        def run():
            with lock:
                taken.set()
                done.wait(patient(30))

        t = threading.Thread(target=run)
        t.start()
        taken.wait(patient(5))
        releases.append((done, t))
        return lock

    yield hold
    for done, t in releases:
        done.set()
        t.join()


@pytest.fixture
def sync_events(monkeypatch):
    """[(event, inode)] of every os.fsync ("fsync-file" or "fsync-folder") and
    os.replace ("replace", the moved file's inode), in order; both still act."""
    import stat

    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        st = os.fstat(fd)
        events.append(("fsync-folder" if stat.S_ISDIR(st.st_mode) else "fsync-file", st.st_ino))
        real_fsync(fd)

    def replace(src, dst, **kw):
        real_replace(src, dst, **kw)
        events.append(("replace", os.stat(dst).st_ino))

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    return events
