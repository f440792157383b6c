"""Replacing a file through a new one beside it, through the test-only module `_kitprobe`.

The old file stays whole until the new one is complete and synced; the move is
synced through the folder; the new file keeps what the user set on the old one
(permissions, owner, group); nothing else in the folder is ever touched.
"""
import errno
import os
import pathlib
import shutil
import signal
import stat

import pytest

import other_user
from quorvanecore._kitprobe import Probe


def writing(data):
    return lambda f: f.write(data)


def failing(f):
    f.write(b"half")
    raise RuntimeError("writer broke")


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "out"
    d.mkdir()
    return d


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


needs_root = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs a process that may chown")


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture(params=["unnamed", "named"])
def copy_kind(request, monkeypatch):
    """Where the file system has no unnamed files, the new file is named from the start."""
    if request.param == "named":
        monkeypatch.delattr(os, "O_TMPFILE", raising=False)
    elif not hasattr(os, "O_TMPFILE"):
        pytest.skip("no unnamed files on this platform")
    return request.param


@pytest.mark.parametrize("old_mode", [0o600, 0o640, 0o604, 0o444, 0o755, 0o2750])
def test_replacing_keeps_the_permission_bits(folder, umask_022, copy_kind, old_mode):
    target = folder / "report.csv"
    target.write_bytes(b"old")
    os.chmod(target, old_mode)
    Probe.replace_with(str(target), writing(b"new"), 0o666)
    assert target.read_bytes() == b"new"
    assert mode_of(target) == old_mode


# argv: the file, the kind of copy, the old file's mode in octal ("-": the
# file is there already). Writes the old file, then replaces it.
REPLACE_AS_WRITER = """
import os, sys
path, kind, mode = sys.argv[1:4]
if kind == "named" and hasattr(os, "O_TMPFILE"):
    del os.O_TMPFILE
from quorvanecore._kitprobe import Probe
os.umask(0o022)
if mode != "-":
    with open(path, "wb") as f:
        f.write(b"old")
    os.chmod(path, int(mode, 8))
Probe.replace_with(path, lambda f: f.write(b"new"), 0o666)
"""


def kind_here(kind):
    if kind == "unnamed" and not hasattr(os, "O_TMPFILE"):
        pytest.skip("no unnamed files on this platform")


# The kernel clears the set-id bits of a file that a process without root
# writes to: the new file gets them after its data.
@pytest.mark.parametrize("kind", ["unnamed", "named"])
@pytest.mark.parametrize("old_mode", [0o2750, 0o4750, 0o6755, 0o2770, 0o4711])
def test_a_writer_without_root_keeps_the_set_id_bits(without_root, kind, old_mode):
    kind_here(kind)
    writer = without_root("quorvanecore._kitprobe")
    target = writer.folder / "tool"
    out = writer.run(REPLACE_AS_WRITER, target, kind, "%o" % old_mode)
    assert out.returncode == 0, out.stderr
    assert target.read_bytes() == b"new" and mode_of(target) == old_mode
    assert os.listdir(writer.folder) == ["tool"]


# (owner, group) of the old file: the writer's or root's; a set-id bit passes
# only with the owner or group it runs the file as.
@needs_root
@pytest.mark.parametrize("kind", ["unnamed", "named"])
@pytest.mark.parametrize("owner, group, old_mode, new_mode", [
    ("root", "writer", 0o4755, 0o0755), ("writer", "root", 0o2770, 0o0770), ("writer", "root", 0o6755, 0o4755),
    ("root", "root", 0o6750, 0o0750), ("root", "writer", 0o2750, 0o2750)])
def test_a_set_id_bit_drops_where_its_owner_or_group_cannot_pass(without_root, kind, owner, group, old_mode,
                                                                 new_mode):
    kind_here(kind)
    writer = without_root("quorvanecore._kitprobe")
    target = writer.folder / "tool"
    target.write_bytes(b"old")
    ids = other_user.user_ids()
    os.chown(target, ids[0] if owner == "writer" else 0, ids[1] if group == "writer" else 0)
    os.chmod(target, old_mode)
    out = writer.run(REPLACE_AS_WRITER, target, kind, "-")
    assert out.returncode == 0, out.stderr
    st = os.stat(target)
    assert target.read_bytes() == b"new" and (st.st_uid, st.st_gid, mode_of(target)) == (*ids, new_mode)


@pytest.mark.parametrize("old_mode", [0o644, 0o640, 0o400, 0o700])
def test_a_private_file_keeps_its_own_mode_whatever_it_replaces(folder, umask_022, copy_kind, old_mode):
    target = folder / "secret.conf"
    target.write_bytes(b"old")
    os.chmod(target, old_mode)
    Probe.replace_with(str(target), writing(b"new"), 0o600)
    assert target.read_bytes() == b"new" and mode_of(target) == 0o600


@pytest.mark.parametrize("mode,umask", [(0o666, 0o022), (0o666, 0o077), (0o666, 0o002), (0o600, 0o000),
                                        (0o600, 0o022)])
def test_a_new_file_gets_the_mode_asked_less_the_umask(folder, copy_kind, mode, umask):
    target = folder / "new.csv"
    old = os.umask(umask)
    try:
        Probe.replace_with(str(target), writing(b"x"), mode)
    finally:
        os.umask(old)
    assert mode_of(target) == mode & ~umask


def test_a_link_at_the_target_is_replaced_by_a_file_with_the_linked_files_bits(folder, umask_022, copy_kind):
    victim = folder / "private.txt"
    victim.write_bytes(b"private")
    os.chmod(victim, 0o600)
    os.symlink(victim, folder / "link.csv")
    Probe.replace_with(str(folder / "link.csv"), writing(b"new"), 0o666)
    assert victim.read_bytes() == b"private"
    assert not (folder / "link.csv").is_symlink() and mode_of(folder / "link.csv") == 0o600



@needs_root
def test_replacing_keeps_owner_and_group_where_the_process_may_set_them(folder, copy_kind):
    target = folder / "theirs.csv"
    target.write_bytes(b"old")
    os.chown(target, 12345, 23456)
    os.chmod(target, 0o4750)  # set-id bits survive the change of owner
    Probe.replace_with(str(target), writing(b"new"), 0o666)
    st = os.stat(target)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (12345, 23456, 0o4750)


@needs_root
def test_an_owner_the_process_may_not_give_is_left_and_the_save_still_works(copy_kind):
    """Another user's file in a shared folder: the new file is the writer's own,
    with the old file's permission bits."""
    shared = other_user.open_folder()  # reachable by another user, unlike the test's own folder
    if shared is None:
        pytest.skip("no folder here that every user may reach")
    try:
        check_foreign_owner(pathlib.Path(shared))
    finally:
        shutil.rmtree(shared)


def check_foreign_owner(folder):
    os.chmod(folder, 0o777)
    target = folder / "theirs.csv"
    target.write_bytes(b"old")
    os.chown(target, 12345, 23456)
    os.chmod(target, 0o664)
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports through its exit code
        code = 1
        try:
            os.setgid(65534)
            os.setuid(65534)
            Probe.replace_with(str(target), writing(b"new"), 0o666)
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    st = os.stat(target)
    assert target.read_bytes() == b"new"
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (65534, 65534, 0o664)
    assert os.listdir(folder) == ["theirs.csv"]


USERS_FILES = [".report.csv.abcd1234.tmp", ".report.csv.zzzzzzzz.tmp", ".report.csv.a_b_c_d_.tmp",
               "report.csv.tmp", "report.csv.temp", ".report.csv.tmp", ".report.csv.0123456789abcdef.tmp"]


def test_a_users_files_survive_whatever_their_names(folder, copy_kind):
    for i, name in enumerate(USERS_FILES):
        (folder / name).write_text(f"mine {i}")
    target = folder / "report.csv"
    for data in (b"one", b"two"):
        Probe.replace_with(str(target), writing(data), 0o666)
    assert target.read_bytes() == b"two"
    for i, name in enumerate(USERS_FILES):
        assert (folder / name).read_text() == f"mine {i}"
    assert sorted(os.listdir(folder)) == sorted(USERS_FILES + ["report.csv"])


def name_max(folder):
    return os.pathconf(folder, "PC_NAME_MAX")


@pytest.mark.parametrize("kind", ["ascii", "two-byte"])
@pytest.mark.parametrize("short_by", [0, 1, 13, 14, 15, 60])
def test_every_name_the_file_system_takes_can_be_written(folder, copy_kind, kind, short_by):
    size = name_max(folder) - short_by
    name = "r" * size if kind == "ascii" else "r" * (size % 2) + "\u00e9" * (size // 2)
    assert len(os.fsencode(name)) == size
    target = folder / name
    target.write_bytes(b"old")  # open() takes it
    Probe.replace_with(str(target), writing(b"new"), 0o666)
    Probe.replace_with(str(folder / ("n" + name[1:])), writing(b"fresh"), 0o666)
    assert target.read_bytes() == b"new"
    assert sorted(os.listdir(folder)) == sorted([name, "n" + name[1:]])


@pytest.mark.parametrize("odd", [0, 1, 2])
def test_a_long_names_copy_is_cut_between_characters(folder, monkeypatch, odd):
    """Named from the start, the copy of a long UTF-8 name is still UTF-8 (and
    so a name every file system takes)."""
    monkeypatch.delattr(os, "O_TMPFILE", raising=False)
    name = "r" * odd + "\u20ac" * ((name_max(folder) - odd) // 3)  # three bytes each
    seen = []

    def write(f):
        seen.extend(n for n in os.listdir(os.fsencode(folder)) if n.endswith(b".tmp"))
        f.write(b"x")

    Probe.replace_with(str(folder / name), write, 0o666)
    (copy,) = seen
    assert len(copy) <= name_max(folder)
    copy.decode("utf-8")  # strict
    assert os.listdir(folder) == [name]


def test_a_long_name_whose_write_fails_leaves_nothing_behind(folder, copy_kind):
    target = folder / ("x" * name_max(folder))
    target.write_bytes(b"old")
    with pytest.raises(RuntimeError, match="writer broke"):
        Probe.replace_with(str(target), failing, 0o666)
    assert target.read_bytes() == b"old"
    assert os.listdir(folder) == [target.name]


@pytest.mark.parametrize("raw", [b"\xff.csv", b"caf\xe9 report.csv", b"\xed\xa0\x80.json"])
@pytest.mark.parametrize("as_bytes", [False, True])
def test_any_name_the_os_takes_str_or_bytes(folder, copy_kind, raw, as_bytes):
    path = os.path.join(os.fsencode(folder), raw)
    given = path if as_bytes else os.fsdecode(path)
    Probe.replace_with(given, writing(b"data"), 0o666)
    Probe.replace_with(given, writing(b"again"), 0o666)
    assert os.listdir(os.fsencode(folder)) == [raw]
    with open(path, "rb") as f:
        assert f.read() == b"again"


def test_a_relative_name_is_written_in_the_current_folder(folder, copy_kind, monkeypatch):
    monkeypatch.chdir(folder)
    Probe.replace_with("plain.csv", writing(b"here"), 0o666)
    assert (folder / "plain.csv").read_bytes() == b"here" and os.listdir(folder) == ["plain.csv"]


def test_the_file_is_synced_before_the_move_and_the_folder_after(folder, copy_kind, sync_events):
    target = folder / "synced.csv"
    Probe.replace_with(str(target), writing(b"data"), 0o666)
    new_ino, folder_ino = os.stat(target).st_ino, os.stat(folder).st_ino
    assert sync_events == [("fsync-file", new_ino), ("replace", new_ino), ("fsync-folder", folder_ino)]


@pytest.mark.parametrize("err", [errno.EINVAL, errno.EOPNOTSUPP])
def test_a_folder_that_cannot_be_synced_there_is_no_failure(folder, copy_kind, monkeypatch, err):
    real_fsync = os.fsync

    def fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise OSError(err, os.strerror(err))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    Probe.replace_with(str(folder / "a.csv"), writing(b"data"), 0o666)
    assert (folder / "a.csv").read_bytes() == b"data"


def test_a_folder_the_writer_may_not_read_is_not_synced_and_there_is_no_failure(folder, copy_kind, monkeypatch):
    real_open = os.open

    def no_reading_folders(path, flags, *a, **k):
        unnamed = hasattr(os, "O_TMPFILE") and flags & os.O_TMPFILE == os.O_TMPFILE
        if flags & os.O_DIRECTORY and not unnamed:
            raise PermissionError(errno.EACCES, "Permission denied", path)
        return real_open(path, flags, *a, **k)

    monkeypatch.setattr(os, "open", no_reading_folders)
    Probe.replace_with(str(folder / "a.csv"), writing(b"data"), 0o666)
    assert (folder / "a.csv").read_bytes() == b"data"


def test_a_failing_folder_sync_is_reported(folder, copy_kind, monkeypatch):
    """The rename may not survive a power loss: the caller hears of it."""
    real_fsync = os.fsync

    def fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise OSError(errno.EIO, "Input/output error")
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    with pytest.raises(OSError) as e:
        Probe.replace_with(str(folder / "a.csv"), writing(b"data"), 0o666)
    assert e.value.errno == errno.EIO


def test_a_failure_while_taking_over_the_bits_leaves_the_old_file_and_nothing_else(folder, copy_kind, monkeypatch):
    def fchmod(fd, mode):
        raise OSError(errno.EROFS, "Read-only file system")

    target = folder / "a.csv"
    target.write_bytes(b"old")
    monkeypatch.setattr(os, "fchmod", fchmod)
    with pytest.raises(OSError) as e:
        Probe.replace_with(str(target), writing(b"new"), 0o666)
    assert e.value.errno == errno.EROFS
    assert target.read_bytes() == b"old" and os.listdir(folder) == ["a.csv"]


def test_a_failing_file_sync_leaves_the_old_file_and_nothing_else(folder, copy_kind, monkeypatch):
    def fsync(fd):
        raise OSError(errno.EIO, "Input/output error")

    target = folder / "a.csv"
    target.write_bytes(b"old")
    monkeypatch.setattr(os, "fsync", fsync)
    with pytest.raises(OSError):
        Probe.replace_with(str(target), writing(b"new"), 0o666)
    assert target.read_bytes() == b"old" and os.listdir(folder) == ["a.csv"]


# Stops in the middle of writing until killed.
PAUSED = """
import os, sys, time
{prelude}
from quorvanecore._kitprobe import Probe
def write(f):
    f.write(b"partial " * 1000)
    f.flush()
    print("writing", flush=True)
    time.sleep(600)
Probe.replace_with(sys.argv[1], write, 0o600)
"""


def test_a_writer_killed_mid_write_leaves_nothing_and_the_old_file_whole(folder, child):
    if not hasattr(os, "O_TMPFILE"):
        pytest.skip("no unnamed files on this platform")
    target = folder / "report.csv"
    target.write_bytes(b"old")
    for _ in range(3):
        p = child(PAUSED.format(prelude=""), target)
        assert p.stdout.readline().strip() == "writing"
        p.send_signal(signal.SIGKILL)
        p.wait()
    assert os.listdir(folder) == ["report.csv"] and target.read_bytes() == b"old"


def test_without_unnamed_files_a_killed_writers_copy_stays_and_no_save_removes_it(folder, child):
    """No file is ever removed by its name's pattern: a copy cannot prove it is ours."""
    target = folder / "report.csv"
    target.write_bytes(b"old")
    p = child(PAUSED.format(prelude="del os.O_TMPFILE" if hasattr(os, "O_TMPFILE") else ""), target)
    assert p.stdout.readline().strip() == "writing"
    p.send_signal(signal.SIGKILL)
    p.wait()
    left = sorted(set(os.listdir(folder)) - {"report.csv"})
    assert len(left) == 1 and left[0].startswith(".report.csv.") and left[0].endswith(".tmp")
    umask = os.umask(0)
    os.umask(umask)
    assert mode_of(folder / left[0]) == 0o600 & ~umask  # private from the start

    Probe.replace_with(str(target), writing(b"new"), 0o666)
    assert sorted(os.listdir(folder)) == sorted(left + ["report.csv"]) and target.read_bytes() == b"new"
