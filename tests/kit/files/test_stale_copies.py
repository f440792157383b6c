"""Settings files replaced atomically by processes that get killed.

A saving process killed mid-write leaves no copy of the file (credentials
included) behind where the file system has files without a name: the new file
gets its name only once complete. Elsewhere its named copy stays, and no later
start-up or save removes files by their names' pattern.
"""
import configparser
import importlib
import os
import random
import selectors
import signal
import time

import pytest

# (module, process-wide settings object, file name)
SETTINGS_FILES = [
    ("basesettings", "basesettings_glbl", "core.conf"),
    ("hostprefs", "hostprefs_glbl", "user_node.conf"),
]

# Saves once, but stops in the middle of writing (after the content, before
# the move) until the file named by GO appears.
PAUSED_SAVE = """
import os, sys, time
{prelude}
import quorvanecore.{module} as mod
conf = getattr(mod, "{glbl}")
conf.config["extra"] = {{"secret": "{marker}"}}
real_write = conf.config.write
def paused_write(f, *a, **k):
    real_write(f, *a, **k)
    f.flush()
    print("writing", flush=True)
    while not os.path.exists({go!r}):
        time.sleep(0.02)
conf.config.write = paused_write
conf._save()
print("saved", flush=True)
"""

# Saves in a tight loop with a growing section, until killed.
SAVE_LOOP = """
import quorvanecore.{module} as mod
conf = getattr(mod, "{glbl}")
conf.config["extra"] = {{}}
print("ready", flush=True)
i = 0
while True:
    conf.config["extra"]["k%d" % (i % 500)] = "v" * 200
    conf._save()
    i += 1
"""


def copies(folder, name):
    return sorted(p for p in os.listdir(folder) if p.startswith("." + name + ".") and p.endswith(".tmp"))


def parses(path):
    cp = configparser.ConfigParser()
    with open(path, encoding="utf-8") as f:
        cp.read_file(f)
    return cp


# Where the platform has unnamed files, a writer that must name its copy from the start.
NAMED_COPIES = "del os.O_TMPFILE" if hasattr(os, "O_TMPFILE") else ""

needs_unnamed = pytest.mark.skipif(not hasattr(os, "O_TMPFILE"), reason="no unnamed files on this platform")


def kill_paused_saves(child, module, glbl, count, go, prelude=""):
    """`count` processes stopped mid-write, each killed there. They are
    started together, but a save waits for the one in progress: each in turn
    gets the lock the one before it left by dying."""
    procs = [child(PAUSED_SAVE.format(module=module, glbl=glbl, marker="pw-" + str(random.random()), go=str(go),
                                      prelude=prelude)) for _ in range(count)]
    waiting = list(procs)
    while waiting:
        with selectors.DefaultSelector() as sel:
            for p in waiting:
                sel.register(p.stdout, selectors.EVENT_READ, p)
            (key, _), *_ = sel.select()
        p = key.data
        assert p.stdout.readline().strip() == "writing"
        p.send_signal(signal.SIGKILL)
        p.wait()
        waiting.remove(p)


@needs_unnamed
@pytest.mark.parametrize("module,glbl,name", SETTINGS_FILES)
def test_killed_saves_leave_no_copy_behind(child, run_py, fresh_home, tmp_path, module, glbl, name):
    folder = fresh_home / ".quorvane"
    run_py(f"import quorvanecore.{module}")
    before = (folder / name).read_text(encoding="utf-8")
    kill_paused_saves(child, module, glbl, 12, tmp_path / "never")
    assert copies(folder, name) == []
    assert (folder / name).read_text(encoding="utf-8") == before  # the target itself untouched by the kills

    run_py(f"import quorvanecore.{module}")
    assert copies(folder, name) == []
    parses(folder / name)


@pytest.mark.parametrize("module,glbl,name", SETTINGS_FILES)
def test_named_copies_of_killed_saves_are_never_removed_by_later_saves(child, run_py, fresh_home, tmp_path, module,
                                                                       glbl, name):
    """Whose a file of that name is cannot be told: it stays."""
    folder = fresh_home / ".quorvane"
    mod = importlib.import_module(f"quorvanecore.{module}")
    conf = type(getattr(mod, glbl))()  # over this test's home
    kill_paused_saves(child, module, glbl, 5, tmp_path / "never", NAMED_COPIES)
    left = copies(folder, name)
    assert len(left) == 5  # each killed save left its whole copy behind
    assert "[extra]" in (folder / left[0]).read_text(encoding="utf-8")
    conf._save()
    run_py(f"import quorvanecore.{module} as m; m.{glbl}._save()")
    assert copies(folder, name) == left
    parses(folder / name)


@pytest.mark.parametrize("module,glbl,name", SETTINGS_FILES[:1])
def test_random_kills_never_break_the_file_nor_leave_a_partial_copy(child, run_py, fresh_home, module, glbl, name):
    """A copy gets its name only once complete: a kill between naming it and
    moving it leaves a whole settings file, never a partial one."""
    folder = fresh_home / ".quorvane"
    rng = random.Random(18)
    for _ in range(30):
        p = child(SAVE_LOOP.format(module=module, glbl=glbl))
        assert p.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.0, 0.05))
        p.send_signal(signal.SIGKILL)
        p.wait()
        parses(folder / name)  # whole every time
    run_py(f"import quorvanecore.{module}")
    parses(folder / name)
    if hasattr(os, "O_TMPFILE"):
        for left in copies(folder, name):
            assert "extra" in parses(folder / left)  # a whole file


@pytest.mark.parametrize("prelude", ["", NAMED_COPIES])
@pytest.mark.parametrize("module,glbl,name", SETTINGS_FILES)
def test_a_copy_still_being_written_is_left_alone(child, fresh_home, tmp_path, module, glbl, name, prelude):
    folder = fresh_home / ".quorvane"
    go = tmp_path / "go"
    marker = "live-" + str(random.random())
    p = child(PAUSED_SAVE.format(module=module, glbl=glbl, marker=marker, go=str(go), prelude=prelude))
    assert p.stdout.readline().strip() == "writing"
    named = len(copies(folder, name))
    assert named == (1 if prelude or not hasattr(os, "O_TMPFILE") else 0)  # named only once complete

    # Another process starts up meanwhile, and saves once the save in progress
    # is done (it waits for it): the live copy stays.
    other = child(f"import quorvanecore.{module} as m; print('started', flush=True); m.{glbl}._save(); print('saved')")
    assert other.stdout.readline().strip() == "started"
    assert len(copies(folder, name)) == named

    go.touch()
    assert p.stdout.readline().strip() == "saved"
    assert p.wait() == 0
    assert other.stdout.readline().strip() == "saved" and other.wait() == 0
    assert copies(folder, name) == []
    # The other process changed nothing of it: the key saved first stays.
    assert parses(folder / name)["extra"]["secret"] == marker


# Stops while the key copy of an instance's certificate set is being written.
PAUSED_CERTIFICATES = """
import builtins, time
import quorvanecore.hostfiles as hf
real_open = builtins.open
def pausing(file, mode="r", *a, **k):
    f = real_open(file, mode, *a, **k)
    if isinstance(file, int) and mode == "wb":
        print("writing", flush=True)
        while True:
            time.sleep(1)
    return f
builtins.open = pausing
hf.InstanceFilesManager().save_certificates({uid!r}, "ca-text", "user-text", {key!r})
"""


@needs_unnamed
def test_a_killed_certificate_save_leaves_no_copy(child, fresh_home, tmp_path):
    import quorvanecore.hostfiles as hf

    uid = "0b9f0d3e-8c1a-4a8e-9d43-2f2a6f1b7c55"
    key = tmp_path / "key.pem"
    key.write_bytes(b"KEY")
    mgr = hf.InstanceFilesManager()
    folder = mgr.get_instance_dir(uid)
    for _ in range(3):
        p = child(PAUSED_CERTIFICATES.format(uid=uid, key=str(key)))
        assert p.stdout.readline().strip() == "writing"
        p.send_signal(signal.SIGKILL)
        p.wait()
    assert sorted(os.listdir(folder)) == []  # nothing named before the whole set is written

    mgr.save_certificates(uid, "new-ca", "new-user", str(key))
    assert sorted(os.listdir(folder)) == ["app_user.pem", "srv_aws.pem", "srv_rootCA.pem"]
    assert [open(p).read() for p in mgr.get_certificate_full_paths(uid)] == ["new-ca", "new-user", "KEY"]


def test_without_file_locks_saves_still_work_and_nothing_is_swept(child, fresh_home, tmp_path, monkeypatch):
    import errno
    import fcntl

    import quorvanecore.basesettings as bs

    folder = fresh_home / ".quorvane"
    conf = bs.CoreConf()
    kill_paused_saves(child, "basesettings", "basesettings_glbl", 1, tmp_path / "never", NAMED_COPIES)

    def no_locks(fd, op):
        raise OSError(errno.ENOLCK, "No locks available")

    monkeypatch.setattr(fcntl, "flock", no_locks)
    conf.config["extra"] = {"k": "saved"}
    conf._save()
    assert parses(folder / "core.conf")["extra"]["k"] == "saved"
    assert len(copies(folder, "core.conf")) == 1  # whose it is cannot be told: kept
