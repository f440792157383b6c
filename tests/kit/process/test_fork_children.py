"""A child made by fork while other threads of its parent are inside the
package's calls (a formula, a save, a settings write, one that fails, a saved
connection's change, a manager's lock) works: no lock stays held there by a thread the
child does not have. Each parent runs as a process of its own with a time-out,
and kills a child that does not end in time, so a hang fails the test."""
import os
import subprocess
import sys
import textwrap

import pytest

from patience import patient

TESTS = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def child_env():
    """The environment of a child that imports this build of the package and the tests' peers."""
    import quorvanecore

    package = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    return dict(os.environ, PYTHONPATH=os.pathsep.join([package, TESTS]))


def run_child(cwd, seconds, script, *args):
    """Runs `script` with `args` in a child of this build, within `seconds` stretched for the machine."""
    return subprocess.run([sys.executable, "-c", script, *args], cwd=cwd, env=child_env(), capture_output=True,
                          text=True, timeout=patient(seconds))

# argv: the kind of call a thread of the parent is inside when it forks.
PARENT = textwrap.dedent("""
    import ast, os, signal, sys, threading, time, traceback, uuid, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    import pandas as pd
    from quorvanecore._kitprobe import Probe
    from quorvanecore.basesettings import basesettings_glbl
    from quorvanecore.nimbusmodel import CloudRegions, DefinedConnection
    from quorvanecore.pipecore import DataPipelineInternal
    from quorvanecore.sourcebook import DefinedConnectionLocalReaderWriter
    from quorvanecore.wirebase import S3ConnConf

    kind, wait = sys.argv[1], float(sys.argv[2])
    if hasattr(os, "O_TMPFILE"):
        del os.O_TMPFILE  # saves go through named copies
    parent = os.getpid()
    inside, released = threading.Event(), threading.Event()

    def hold():
        # In the parent: says this thread is inside its call, and stays there
        # until the children are made.
        if os.getpid() == parent and not released.is_set():
            inside.set()
            released.wait()

    frame = pd.DataFrame({"qty": range(6), "price": [2.5] * 6})
    region = CloudRegions.find("AWS", "us-east-1")
    conf = S3ConnConf(aws_region="eu-west-3", aws_access_key_id="AKIA1", aws_secret_access_key="k", s3_bucket="b")
    manager_lock = threading.Lock()

    def formula():
        p = DataPipelineInternal(frame.copy())
        p.run_formula("revenue", "col[qty] * col[price]")
        assert float(p.get_df_copy()["revenue"].sum()) == 37.5

    def save():
        DataPipelineInternal(frame.copy()).save_sheetbook(os.path.abspath("book%d.qvn" % os.getpid()), "ALL", None)

    def settings_write():
        basesettings_glbl._save()

    def connection_write():
        DefinedConnectionLocalReaderWriter().add_connection(
            DefinedConnection(str(uuid.uuid4()), conf, "key", region))

    def manager():
        assert Probe.locked(manager_lock, 5.0) == "held"

    CALLS = {"formula": formula, "save": save, "settings_write": settings_write,
             "connection_write": connection_write, "manager": manager}

    # Each kind held inside its critical part by a hook of its own.
    real_parse = ast.parse
    def held_parse(*args, **kwargs):
        hold()
        return real_parse(*args, **kwargs)
    ast.parse = held_parse
    real_write = basesettings_glbl.config.write
    def held_write(*args, **kwargs):
        hold()
        if kind == "failed_settings_write" and os.getpid() == parent:
            # Given up with the file as it was: its lock goes, the file stays.
            raise OSError(28, "No space left on device")
        return real_write(*args, **kwargs)
    basesettings_glbl.config.write = held_write
    real_conf = DefinedConnection.to_sourcebook_conf
    def held_conf(self):
        hold()
        return real_conf(self)
    DefinedConnection.to_sourcebook_conf = held_conf

    def in_thread():
        if kind == "save":  # saves one after another, forks falling anywhere
            while not released.is_set():
                save()
                inside.set()
        elif kind == "manager":
            Probe.holding(manager_lock, hold)
        elif kind == "failed_settings_write":
            try:
                settings_write()
            except OSError:
                pass
        else:
            CALLS[kind]()

    def child():
        code = 0
        for name, call in CALLS.items():
            try:
                call()
            except BaseException:
                print("child %d, %s:" % (os.getpid(), name), file=sys.stderr)
                traceback.print_exc()
                code = 1
        sys.stderr.flush()
        os._exit(code)

    worker = threading.Thread(target=in_thread, daemon=True)
    worker.start()
    assert inside.wait(60), "the thread never got inside its call"
    pids = []
    for _ in range(6):
        time.sleep(0.01 if kind == "save" else 0)
        pid = os.fork()
        if pid == 0:
            child()
        pids.append(pid)
    # The forking thread inside a lock of its own: the child keeps it, and
    # gives it back as the parent would.
    own_lock = threading.Lock()
    pid = Probe.holding(own_lock, os.fork)
    if pid == 0:
        try:
            assert not own_lock.locked()
            manager()
            os._exit(0)
        except BaseException:
            traceback.print_exc()
            os._exit(1)
    pids.append(pid)
    released.set()
    worker.join(60)
    deadline = time.monotonic() + wait
    failed = []
    for pid in pids:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                if os.waitstatus_to_exitcode(status) != 0:
                    failed.append("child %d: exit %d" % (pid, os.waitstatus_to_exitcode(status)))
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                failed.append("child %d: hung" % pid)
                break
            time.sleep(0.02)
    print("; ".join(failed) or "all ended", flush=True)
""")


@pytest.mark.parametrize("kind", ["formula", "save", "settings_write", "failed_settings_write", "connection_write",
                                  "manager"])
def test_a_child_forked_while_a_thread_is_inside_a_call_works(kind, tmp_path):
    done = run_child(tmp_path, 120, PARENT, kind, "%.1f" % patient(30))
    assert (done.returncode, done.stdout) == (0, "all ended\n"), done.stderr[-4000:]
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr[-4000:]


# A child forked on a file system without unnamed files ends (argv: how) in
# the middle of a save, leaving its named copy; then the parent saves into
# that folder, or only exits (argv: then).
COPY_LEFT = textwrap.dedent("""
    import os, signal, sys
    from quorvanecore._kitprobe import Probe

    how, then = sys.argv[1:3]
    if hasattr(os, "O_TMPFILE"):
        del os.O_TMPFILE
    folder = os.path.abspath("out")
    os.makedirs(folder)

    def ends(f):
        f.write(b"half")
        f.flush()
        if how == "exit":
            os._exit(0)
        os.kill(os.getpid(), signal.SIGKILL)

    pid = os.fork()
    if pid == 0:
        Probe.replace_with(os.path.join(folder, "book.qvn"), ends)
        os._exit(1)
    os.waitpid(pid, 0)
    print(len([n for n in os.listdir(folder) if n.startswith(".book.qvn.")]), flush=True)
    if then == "save":
        Probe.replace_with(os.path.join(folder, "other.csv"), lambda f: f.write(b"x"))
        print(sorted(os.listdir(folder)), flush=True)
""")


@pytest.mark.parametrize("then", ["save", "exit"])
@pytest.mark.parametrize("how", ["exit", "kill"])
def test_a_named_copy_a_forked_child_left_goes_with_the_next_save_or_the_exit(how, then, tmp_path):
    done = run_child(tmp_path, 60, COPY_LEFT, how, then)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines[0] == "1"  # the child's copy was there
    if then == "save":
        assert lines[1] == "['other.csv']"
    assert os.listdir(tmp_path / "out") == (["other.csv"] if then == "save" else [])


# The forking thread holds a lock in plain Python while another thread waits
# for it through the package; the child says whether the lock is still held
# and releases it, as the forking thread's `with` would end there.
HELD_BY_THE_FORKING_THREAD = """
        lock = threading.{kind}()
        lock.acquire()
        threading.Thread(target=lambda: Probe.locked(lock, 5.0), daemon=True).start()
        time.sleep(0.3)
        pid = os.fork()
        if pid == 0:
            held = lock.{held}()
            try:
                lock.release()
                said = "released"
            except RuntimeError as e:
                said = "RuntimeError: %s" % e
            os.write(1, ("held=%s %s\\n" % (held, said)).encode())
            os._exit(0)
        os.waitpid(pid, 0)
        lock.release()
    """

# Lock records that must stay true: each script forks once and prints what
# the child found; the child's own answer is the last line.
LOCK_RECORDS = {
    # The waiter may as well have taken a plain lock already (its wait over,
    # the GIL not back yet), which nothing tells apart: the child frees it,
    # as documented, and the forking thread's own release there raises.
    "held_by_the_forking_thread": HELD_BY_THE_FORKING_THREAD.format(kind="Lock", held="locked"),
    # An RLock knows its owner: one the forking thread holds stays its own.
    "rlock_held_by_the_forking_thread": HELD_BY_THE_FORKING_THREAD.format(kind="RLock", held="_is_owned"),
    # A thread holding a lock through the package waits for it once more
    # (a call back into the same manager) and times out: it still holds the
    # lock when another thread forks, so the child must find it free.
    "held_after_a_nested_wait_timed_out": """
        lock = threading.Lock()
        inside, go = threading.Event(), threading.Event()
        def inner():
            try:
                Probe.locked(lock, 0.05)
            except TimeoutError:
                pass
            inside.set()
            go.wait()
        threading.Thread(target=lambda: Probe.holding(lock, inner), daemon=True).start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            got = lock.acquire(timeout=2)
            os.write(1, ("held=%s released\\n" % (not got)).encode())
            os._exit(0)
        os.waitpid(pid, 0)
        go.set()
    """,
    # A lock shared between processes (a multiprocessing lock given as a
    # manager's lock) held by a thread of the parent through the package:
    # the child, which never held it, must leave it held for that thread.
    "shared_between_processes": """
        import multiprocessing
        lock = multiprocessing.Lock()
        inside, go = threading.Event(), threading.Event()
        def body():
            inside.set()
            go.wait()
        threading.Thread(target=lambda: Probe.holding(lock, body), daemon=True).start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        taken = lock.acquire(timeout=0.5)
        print("held=%s released" % (not taken), flush=True)
        if taken:
            lock.release()
        go.set()
    """,
}


@pytest.mark.parametrize("case, expected", [
    ("held_by_the_forking_thread", "held=False RuntimeError: release unlocked lock"),
    ("rlock_held_by_the_forking_thread", "held=True released"),
    ("held_after_a_nested_wait_timed_out", "held=False released"),
    ("shared_between_processes", "held=True released"),
])
def test_a_childs_locks_are_as_its_one_thread_left_them(case, expected, tmp_path):
    env = child_env()
    script = "import os, threading, time, warnings\n" \
             "warnings.simplefilter('ignore', DeprecationWarning)\n" \
             "from quorvanecore._kitprobe import Probe\n" + textwrap.dedent(LOCK_RECORDS[case])
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=patient(60))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1:] == [expected], done.stderr[-3000:]


# A child forked on a file system without unnamed files ends in the middle of
# a save; its parent saves again into that folder before it has reaped the
# child (the child is a zombie then, not a live process), then after.
COPY_OF_AN_UNREAPED_CHILD = textwrap.dedent("""
    import os, time
    from quorvanecore._kitprobe import Probe

    if hasattr(os, "O_TMPFILE"):
        del os.O_TMPFILE
    folder = os.path.abspath("out")
    os.makedirs(folder)

    def ends(f):
        f.write(b"half")
        f.flush()
        os._exit(0)

    pid = os.fork()
    if pid == 0:
        Probe.replace_with(os.path.join(folder, "book.qvn"), ends)
        os._exit(1)
    deadline = time.monotonic() + 30
    while not any(n.startswith(".book.qvn.") for n in os.listdir(folder)) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.5)  # the child has ended by now; it is not reaped yet
    Probe.replace_with(os.path.join(folder, "other.csv"), lambda f: f.write(b"x"))
    print(sorted(os.listdir(folder)), flush=True)
    os.waitpid(pid, 0)
""")


def test_a_named_copy_of_a_child_not_yet_reaped_goes_with_the_next_save(tmp_path):
    done = run_child(tmp_path, 60, COPY_OF_AN_UNREAPED_CHILD)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["['other.csv']"]


# A child forked on a file system without unnamed files ends in the middle of
# a save while its parent's threads have 256 saves of their own open: the
# family's record has no room left for the child's copy.
COPY_WHILE_MANY_SAVES = textwrap.dedent("""
    import os, threading, warnings
    from quorvanecore._kitprobe import Probe

    warnings.simplefilter("ignore", DeprecationWarning)
    if hasattr(os, "O_TMPFILE"):
        del os.O_TMPFILE
    folder = os.path.abspath("out")
    os.makedirs(folder)
    pid = os.fork()  # the family's record is made
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    go, ready = threading.Event(), threading.Semaphore(0)

    def paused(f):
        f.write(b"x")
        ready.release()
        go.wait()

    saves = [threading.Thread(target=Probe.replace_with, args=(os.path.join(folder, "t%d" % i), paused))
             for i in range(256)]
    for t in saves:
        t.start()
    for _ in saves:
        ready.acquire()

    def ends(f):
        f.write(b"half")
        f.flush()
        os._exit(0)

    pid = os.fork()
    if pid == 0:
        Probe.replace_with(os.path.join(folder, "book.qvn"), ends)
        os._exit(1)
    os.waitpid(pid, 0)
    go.set()
    for t in saves:
        t.join()
    Probe.replace_with(os.path.join(folder, "other"), lambda f: f.write(b"x"))
    print(sorted(n for n in os.listdir(folder) if n.startswith(".")), flush=True)
""")


def test_a_named_copy_a_child_left_goes_while_many_saves_are_open(tmp_path):
    done = run_child(tmp_path, 120, COPY_WHILE_MANY_SAVES)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["[]"]


# A parent that starts its fork children before it imports the package; a
# child imports it, and ends (os._exit, as a forked child ends) in the middle
# of a save on a file system without unnamed files; then the parent saves
# into that folder and exits.
COPY_OF_A_CHILD_FORKED_BEFORE_THE_IMPORT = textwrap.dedent("""
    import multiprocessing, os

    folder = os.path.abspath("out")
    os.makedirs(folder)

    def work():
        if hasattr(os, "O_TMPFILE"):
            del os.O_TMPFILE
        from quorvanecore._kitprobe import Probe

        def ends(f):
            f.write(b"half")
            f.flush()
            os._exit(0)

        Probe.replace_with(os.path.join(folder, "book.qvn"), ends)

    if __name__ == "__main__":
        p = multiprocessing.get_context("fork").Process(target=work)
        p.start()
        p.join()
        if hasattr(os, "O_TMPFILE"):
            del os.O_TMPFILE
        from quorvanecore._kitprobe import Probe

        Probe.replace_with(os.path.join(folder, "other.csv"), lambda f: f.write(b"x"))
""")


def test_a_named_copy_of_a_child_forked_before_the_import_stays_as_documented(tmp_path):
    # Only processes forked after the package was imported share the record:
    # this child's copy is its own, as in a process of no family.
    env = child_env()
    script = tmp_path / "main.py"
    script.write_text(COPY_OF_A_CHILD_FORKED_BEFORE_THE_IMPORT)
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=patient(60))
    assert done.returncode == 0, done.stderr[-3000:]
    names = sorted(os.listdir(tmp_path / "out"))
    assert len(names) == 2 and names[1] == "other.csv", names
    assert names[0].startswith(".book.qvn.") and names[0].endswith(".tmp"), names
