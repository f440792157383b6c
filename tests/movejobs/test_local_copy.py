"""Copy on this machine."""
import hashlib
import os
import pathlib
import stat
import tempfile

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

from busy_files import MIB, OneFileOs, SizeZero, changed, gone, past_64_mib_at_size_zero, sparse, unreadable
from odd_files import in_a_thread, odd_entries, pipes, refusal
from other_user import pretend_user


@pytest.mark.parametrize(
    "source, target_dir, cut, expected",
    [
        ("/data/in/a.csv", "/out", "/data/", "/out/in/a.csv"),
        ("/data/in/a.csv", "/out", "/data", "/out/in/a.csv"),
        ("/data/in/a.csv", "/out", None, "/out/data/in/a.csv"),
        ("/data/in/a.csv", "/out/", "", "/out/data/in/a.csv"),
        ("/x/data/y/data/z.csv", "/out", "data/", "/out/x/y/data/z.csv"),  # the first occurrence only
        ("\\x\\a.csv", "/out", None, "/out/x\\a.csv"),  # one backslash dropped, none converted
        ("//a.csv", "/out", None, "/a.csv"),  # one "/" only
    ],
)
def test_copy_rule(mj, source, target_dir, cut, expected):
    assert mj.LocalToLocalFileTransferHandler._generate_path_for_target(source, target_dir, cut) == expected


@pytest.mark.parametrize("bad", [1, b"x"])
def test_copy_rule_takes_texts(mj, bad):
    with pytest.raises(TypeError):
        mj.LocalToLocalFileTransferHandler._generate_path_for_target(bad, "/out")
    with pytest.raises(TypeError):
        mj.LocalToLocalFileTransferHandler._generate_path_for_target("/a", bad)


@pytest.mark.parametrize("cut", ["/data/", "/data"])
def test_listing_follows_the_copy_rule(mj, cut):
    handler = mj.LocalToLocalFileTransferHandler(["/data/in/a.csv"], "/out", None, cut)
    assert handler.target_path_list == ["/out/in/a.csv"]
    assert list(vars(handler)) == [
        "logger", "basesettings", "source_path_list", "target_dir_path", "on_file_package_transferred",
        "source_path_to_cut", "skip_unmodified_files", "source_file_status_list", "target_file_status_list",
        "target_path_list"]


@pytest.fixture
def tree(tmp_path, write):
    src = tmp_path / "data"
    write(src / "in" / "a.csv", b"a" * 1000, 1_600_000_000.123456)
    write(src / "in" / "deep" / "b.csv", b"bb", 1_600_000_100.5)
    os.chmod(src / "in" / "a.csv", 0o640)
    return src


@pytest.mark.parametrize("cut_suffix", ["/", ""])
def test_copy_end_to_end_then_nothing(mj, tree, tmp_path, progress, run, log, cut_suffix):
    out = tmp_path / "out"
    handler = mj.LocalToLocalFileTransferHandler([str(tree / "in")], str(out), progress, str(tree) + cut_suffix)
    run(handler)
    copy = out / "in" / "a.csv"
    assert os.stat(copy).st_atime_ns == os.stat(copy).st_mtime_ns
    assert copy.read_bytes() == b"a" * 1000
    assert (out / "in" / "deep" / "b.csv").read_bytes() == b"bb"
    assert stat.S_IMODE(os.stat(copy).st_mode) == 0o640
    assert os.stat(copy).st_mtime_ns == os.stat(tree / "in" / "a.csv").st_mtime_ns
    assert sorted(progress.calls) == [(str(tree / "in" / "a.csv"), 1000), (str(tree / "in" / "deep" / "b.csv"), 2)]
    assert "Saved file %s" % copy in log.lines()
    # The unchanged run copies nothing.
    progress.calls.clear()
    run(mj.LocalToLocalFileTransferHandler([str(tree / "in")], str(out), progress, str(tree) + cut_suffix))
    assert progress.calls == []
    assert "File not changed, will not be copied. %s" % (tree / "in" / "a.csv") in log.lines()
    assert sorted(p.name for p in (out / "in").iterdir()) == ["a.csv", "deep"]


def test_without_skip_everything_is_copied(mj, tree, tmp_path, progress, run):
    out = str(tmp_path / "out")
    run(mj.LocalToLocalFileTransferHandler([str(tree)], out, None, str(tree)))
    run(mj.LocalToLocalFileTransferHandler([str(tree)], out, progress, str(tree), False))
    assert len(progress.calls) == 2


def test_copy_times_come_from_the_disk_not_the_listing(mj, tree, tmp_path, run):
    out = tmp_path / "out"
    handler = mj.LocalToLocalFileTransferHandler([str(tree / "in" / "a.csv")], str(out), None, str(tree))
    handler.load_source_file_status()
    handler.load_target_file_status()
    handler.source_file_status_list[0].file_epoch = 5.0
    handler.transfer()
    assert os.stat(out / "in" / "a.csv").st_mtime == pytest.approx(1_600_000_000.123456)


def test_failed_copy_keeps_the_old_copy(mj, tree, tmp_path, write, run):
    out = tmp_path / "out"
    old = write(out / "in" / "a.csv", b"good old copy")
    handler = mj.LocalToLocalFileTransferHandler([str(tree / "in")], str(out), None, str(tree), False)
    handler.load_source_file_status()
    handler.load_target_file_status()
    (tree / "in" / "a.csv").unlink()
    (tree / "in" / "a.csv").mkdir()  # listed as a file, unreadable as one now
    with pytest.raises(ValueError) as info:
        handler.transfer()
    assert str(info.value) == "Refusing to copy %r (a folder): not a regular file" % str(tree / "in" / "a.csv")
    assert old.read_bytes() == b"good old copy"
    assert [p.name for p in (out / "in").iterdir()] == ["a.csv"]


@pytest.mark.parametrize("skip", [True, False], ids=["skip unchanged", "copy all"])
@pytest.mark.parametrize("case", ["mistyped", "a link to nothing in a folder"])
def test_a_missing_source_is_refused_before_anything_is_copied(mj, tmp_path, write, run, skip, case):
    out = tmp_path / "out"
    write(tmp_path / "in" / "a.csv", b"a")
    if case == "mistyped":
        paths, missing = [str(tmp_path / "in" / "a.csv"), str(tmp_path / "in" / "b.csv")], str(tmp_path / "in" / "b.csv")
        words = "No such file or directory"
    else:
        os.symlink(tmp_path / "gone.csv", tmp_path / "in" / ".#b.csv")
        paths, missing = [str(tmp_path / "in")], str(tmp_path / "in" / ".#b.csv")
        words = "A link to nothing (remove it, or name the files one by one)"
    handler = mj.LocalToLocalFileTransferHandler(paths, str(out), None, str(tmp_path), skip)
    with pytest.raises(FileNotFoundError) as info:
        run(handler)
    assert info.value.filename == missing and str(info.value) == "[Errno 2] %s: %r" % (words, missing)
    assert not out.exists()  # not even the file before it, nor a folder


@pytest.mark.parametrize("kinds", [["named pipe"], ["socket"], ["link to a device"],
                                   ["named pipe", "socket", "link to a device"]],
                         ids=["pipe", "socket", "device", "all three"])
def test_pipes_sockets_and_devices_are_never_opened(mj, tmp_path, write, run, kinds):
    src, out = tmp_path / "src", tmp_path / "out"
    write(src / "a.csv", b"a")
    with odd_entries(src, kinds) as odd:
        handler = mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(src))
        error = in_a_thread(lambda: run(handler), pipes(odd))
    assert isinstance(error, ValueError) and str(error) == refusal("copy", odd), error
    assert not out.exists()


@pytest.mark.parametrize("name", ["n" * 232 + ".csv", "n" * 251 + ".csv", "\u6570" * 85, "\u6570" * 84 + "a.c"],
                         ids=["236 bytes", "255 bytes", "85 CJK characters", "CJK then ASCII"])
def test_a_name_up_to_the_limit_copies(mj, tmp_path, write, run, name):
    assert len(os.fsencode(name)) <= 255
    src = write(tmp_path / "in" / name, b"data", 1_600_000_000.5)
    out = tmp_path / "out"
    write(out / name, b"old copy")
    run(mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(tmp_path / "in")))
    assert (out / name).read_bytes() == b"data" and os.stat(out / name).st_mtime == 1_600_000_000.5
    assert os.listdir(out) == [name]


class ChangingOs:
    """The module's `os`, whose fstat changes the source right after the
    calls numbered in `calls` (0-based): the copy reads it between two
    looks at it, deterministically."""

    def __init__(self, source, calls, change):
        self.source, self.calls, self.change, self.made = source, calls, change, 0
        self.held = [source.read_bytes()]  # every content the source had

    def __getattr__(self, name):
        return getattr(os, name)

    def fstat(self, fd):
        st = os.fstat(fd)
        n, self.made = self.made, self.made + 1
        if n in self.calls:
            self.held.append(self.change(self.source.read_bytes(), n))
            self.source.write_bytes(self.held[-1])
            os.utime(self.source, (1_600_000_100 + n, 1_600_000_100 + n))  # a time of its own
        return st


COPY_CHANGES = {
    "truncated": lambda data, n: data[:len(data) // 3],
    "copytruncated": lambda data, n: b"new line %d\n" % n,
    "grown": lambda data, n: data + b"more",
    "rewritten": lambda data, n: bytes((b + 1 + n) % 256 for b in data),
}


@pytest.mark.parametrize("kind", list(COPY_CHANGES))
def test_a_source_that_changed_while_copied_is_copied_again(mj, tmp_path, write, run, monkeypatch, kind):
    src = write(tmp_path / "in" / "app.log", os.urandom(3 * 1024 * 1024), 1_600_000_000.0)
    out = tmp_path / "out"
    changing = ChangingOs(src, {0}, COPY_CHANGES[kind])
    monkeypatch.setattr(mj, "os", changing)
    run(mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(tmp_path / "in")))
    assert changing.made >= 4  # looked at before and after each of two reads
    assert (out / "app.log").read_bytes() == src.read_bytes()
    assert os.stat(out / "app.log").st_mtime_ns == os.stat(src).st_mtime_ns


def test_a_source_that_keeps_changing_is_refused_naming_it(mj, tmp_path, write, run, monkeypatch):
    src = write(tmp_path / "in" / "app.log", b"x" * 1000, 1_600_000_000.0)
    out = tmp_path / "out"
    old = write(out / "app.log", b"good old copy")
    monkeypatch.setattr(mj, "os", ChangingOs(src, set(range(0, 100, 2)), COPY_CHANGES["grown"]))
    with pytest.raises(SystemError) as info:
        run(mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(tmp_path / "in")))
    assert str(info.value) == not_copied_whole(copy_changing(src))
    assert old.read_bytes() == b"good old copy" and os.listdir(out) == ["app.log"]


# Drawn moments of change. Whatever they are, a copy that returns is the
# source as it was at one moment (it held still through the last read), and
# one that fails names the source and leaves the old copy.
@settings(max_examples=40, derandomize=True, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(size=st.integers(0, 70_000), calls=st.sets(st.integers(0, 7), max_size=5),
       kind=st.sampled_from(list(COPY_CHANGES)))
@example(size=0, calls={0}, kind="grown")  # an empty file that grows
@example(size=10, calls={1, 3, 5}, kind="truncated")  # after each read: refused
@example(size=100, calls={0, 1}, kind="copytruncated")  # changed again while looked at after
def test_a_local_copy_is_whole_or_refused(mj, tmp_path, write, monkeypatch, size, calls, kind):
    work = pathlib.Path(tempfile.mkdtemp(dir=tmp_path))
    src = write(work / "in" / "app.log", os.urandom(size), 1_600_000_000.0)
    out = work / "out"
    old = write(out / "app.log", b"good old copy")
    handler = mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(work / "in"), False)
    handler.load_source_file_status()
    handler.load_target_file_status()
    changing = ChangingOs(src, calls, COPY_CHANGES[kind])
    with monkeypatch.context() as m:
        m.setattr(mj, "os", changing)
        try:
            handler.transfer()
        except SystemError as e:
            assert str(e) == not_copied_whole(copy_changing(src))
            assert old.read_bytes() == b"good old copy"
        else:
            assert old.read_bytes() in changing.held
    assert os.listdir(out) == ["app.log"]


@pytest.mark.parametrize("source, cut", [("/data/../../etc/x", "/data"), ("//etc/x", None),
                                         ("/data/in/../../../x", "/data/in")])
def test_copy_targets_outside_the_folder_are_refused(mj, tmp_path, source, cut):
    out = tmp_path / "out"
    handler = mj.LocalToLocalFileTransferHandler([], str(out), None, cut)
    handler.source_file_status_list = [mj.FileStatus(str(tmp_path / "ok.csv"), 1, 1.0), mj.FileStatus(source, 1, 1.0)]
    handler.target_file_status_list = []
    with pytest.raises(ValueError, match="Refusing to write " + source.replace(".", "\\.")):
        handler.transfer()
    assert not out.exists()  # not even the good file before it


def test_home_folder_paths_expand_once(mj, fresh_home, tmp_path, write, run):
    write(fresh_home / "data" / "a.csv", b"home")
    out = tmp_path / "out"
    handler = mj.LocalToLocalFileTransferHandler(["~/data/a.csv"], str(out), None, "~/data")
    assert handler.source_path_list == [str(fresh_home / "data" / "a.csv")]
    assert handler.source_path_to_cut == str(fresh_home / "data")
    assert handler.target_path_list == [str(out / "a.csv")]
    run(handler)
    assert (out / "a.csv").read_bytes() == b"home"


def test_a_target_folder_under_a_home_is_that_home_not_a_folder_named_tilde(mj, fresh_home, tmp_path, write, run,
                                                                           monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "in" / "a.csv", b"a")
    ann = tmp_path / "ann-home"
    ann.mkdir()
    pretend_user(monkeypatch, "ann", ann)
    for folder, home in (("~/out", fresh_home), ("~ann/out", ann)):
        handler = mj.LocalToLocalFileTransferHandler(["in/a.csv"], folder, None, "in")
        assert handler.target_dir_path == str(home / "out")
        run(handler)
        assert (home / "out" / "a.csv").read_bytes() == b"a"
    assert sorted(os.listdir(tmp_path)) == ["ann-home", "home", "in"]


@pytest.mark.parametrize(
    "target, copied",
    [((3, 0.00005), False), ((3, 0.0001), True), ((4, 0.0), True), (None, True)],
)
def test_unchanged_test(mj, tmp_path, write, progress, target, copied):
    src = write(tmp_path / "s" / "a.csv", b"abc")
    out = tmp_path / "out"
    handler = mj.LocalToLocalFileTransferHandler([str(src)], str(out), progress, str(tmp_path / "s"))
    handler.source_file_status_list = [mj.FileStatus(str(src), 3, 0.0)]
    handler.target_file_status_list = [] if target is None else [mj.FileStatus(str(out / "a.csv"), *target)]
    handler.transfer()
    assert bool(progress.calls) is copied


@pytest.mark.parametrize("source", ["/proc/version", "/proc/self/mounts"])
def test_copy_of_a_file_listed_as_empty_that_holds_bytes(mj, tmp_path, run, source):
    """/proc files show size 0 but hold bytes: copied, not "changed while it
    was copied"."""
    out = tmp_path / "out"
    run(mj.LocalToLocalFileTransferHandler([source], str(out), None, "/proc"))
    copied = (out / source[len("/proc/"):]).read_bytes()
    assert copied and (copied == open(source, "rb").read() or source.startswith("/proc/self/"))



# ------------------------------------------------------------- files past 64 MiB

def digest(path):
    with open(path, "rb") as f:
        return os.fstat(f.fileno()).st_size, hashlib.file_digest(f, "sha256").hexdigest()


@pytest.mark.parametrize("size", [64 * MIB + 1, 65 * MIB + 3])
def test_a_file_past_64_mib_is_copied_whole(mj, tmp_path, write, run, size):
    src = tmp_path / "in" / "big.bin"
    sparse(src, size)
    out = tmp_path / "out"
    write(out / "big.bin", b"old copy")
    run(mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(tmp_path / "in")))
    assert digest(out / "big.bin") == digest(src)
    assert os.stat(out / "big.bin").st_mtime_ns == os.stat(src).st_mtime_ns
    assert os.listdir(out) == ["big.bin"]


# ------------------------------------------------------------- a folder with files that are not copied whole

def not_copied_whole(*words):
    return ("Could not copy files. Not copied whole (the other files are whole in the target folder): " +
            "; ".join(words))


def copy_changing(path):
    return changed(path, "copied")


def copy_keeps_changing(path, handler, mj, m):
    def grow(st):
        with open(path, "ab") as f:
            f.write(b"more\n")
        os.utime(path, (1_600_000_100 + st.st_size, 1_600_000_100 + st.st_size))  # a time of its own
        return st

    m.setattr(mj, "os", OneFileOs(path, grow))
    return copy_changing(path)


def copy_gone_before_the_check(path, handler, mj, m):
    path.unlink()
    return gone(path)


def copy_gone_while_others_are_copied(path, handler, mj, m):
    handler.on_file_package_transferred = lambda source, size: path.exists() and path.unlink()
    return gone(path)


def put_in_its_place(path, make):
    if path.is_file():
        path.unlink()
        make(path)


def copy_a_folder_in_its_place_while_others_are_copied(path, handler, mj, m):
    handler.on_file_package_transferred = lambda source, size: put_in_its_place(path, os.mkdir)
    return gone(path)


def copy_a_pipe_in_its_place_while_others_are_copied(path, handler, mj, m):
    handler.on_file_package_transferred = lambda source, size: put_in_its_place(path, os.mkfifo)
    return gone(path)


def copy_cannot_be_read(path, handler, mj, m):
    return unreadable(path)


def copy_size_zero_past_64_mib(path, handler, mj, m):
    sparse(path, 64 * MIB + 1)
    m.setattr(mj, "os", OneFileOs(path, SizeZero))
    return past_64_mib_at_size_zero(path)


COPY_NOT_WHOLE = {f.__name__[len("copy_"):].replace("_", " "): f for f in (
    copy_keeps_changing, copy_gone_before_the_check, copy_gone_while_others_are_copied,
    copy_a_folder_in_its_place_while_others_are_copied, copy_a_pipe_in_its_place_while_others_are_copied,
    copy_cannot_be_read, copy_size_zero_past_64_mib)}


@pytest.mark.parametrize("kind", list(COPY_NOT_WHOLE))
def test_a_folder_copy_goes_on_past_a_file_not_copied_whole_and_names_it(mj, tmp_path, write, monkeypatch, kind):
    src, out = tmp_path / "app", tmp_path / "out"
    others = [write(src / "a.csv", os.urandom(3 * MIB + 7), 1_600_000_000.5),
              write(src / "sub" / "z.db", os.urandom(2 * MIB), 1_600_000_005.5)]
    odd = write(src / "m.log", b"line\n" * 1000, 1_600_000_000.5)
    old = write(out / "m.log", b"good old copy")
    handler = mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(src), False)
    assert handler.load_source_file_status().success and handler.load_target_file_status().success
    with monkeypatch.context() as m:
        words = COPY_NOT_WHOLE[kind](odd, handler, mj, m)
        with pytest.raises(SystemError) as info:
            handler.transfer()
    assert str(info.value) == not_copied_whole(words)
    # Every other file whole, the one named keeps its old copy, no temporary stays.
    assert [digest(out / p.relative_to(src)) for p in others] == [digest(p) for p in others]
    assert old.read_bytes() == b"good old copy"
    assert sorted(os.listdir(out)) == ["a.csv", "m.log", "sub"] and os.listdir(out / "sub") == ["z.db"]


def test_every_file_not_copied_whole_is_named_once_in_listing_order(mj, tmp_path, write, monkeypatch):
    src, out = tmp_path / "app", tmp_path / "out"
    a = write(src / "a.csv", b"a" * 1000)
    busy, journal, mem = (write(src / name, b"x" * 100) for name in ("b.log", "c.db-journal", "d.bin"))
    z = write(src / "z.csv", b"z" * 1000)
    handler = mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(src), False)
    handler.load_source_file_status()
    handler.load_target_file_status()
    words = [copy_keeps_changing(busy, handler, mj, monkeypatch), copy_gone_while_others_are_copied(
        journal, handler, mj, monkeypatch), copy_cannot_be_read(mem, handler, mj, monkeypatch)]
    with pytest.raises(SystemError) as info:
        handler.transfer()
    assert str(info.value) == not_copied_whole(*words)
    assert sorted(os.listdir(out)) == ["a.csv", "z.csv"]
    assert (out / "a.csv").read_bytes() == a.read_bytes() and (out / "z.csv").read_bytes() == z.read_bytes()


@pytest.mark.parametrize("skip", [True, False], ids=["skip unchanged", "copy all"])
def test_a_file_named_one_by_one_and_gone_since_the_listing_is_refused_before_anything_is_copied(
        mj, tmp_path, write, skip):
    a, named = write(tmp_path / "in" / "a.csv", b"a"), write(tmp_path / "in" / "b.csv", b"b")
    out = tmp_path / "out"
    handler = mj.LocalToLocalFileTransferHandler([str(a), str(named)], str(out), None, str(tmp_path / "in"), skip)
    handler.load_source_file_status()
    handler.load_target_file_status()
    named.unlink()
    with pytest.raises(FileNotFoundError) as info:
        handler.transfer()
    assert info.value.filename == str(named)
    assert not out.exists()


class Interrupted(Exception):
    pass


def test_a_signal_whose_handler_raises_ends_a_large_copy_at_once_keeping_the_old_file(mj, tmp_path):
    """Ctrl+C during the native copy of one large file: the handler's error
    comes from the copy (not once every byte is written), the copy beside the
    target goes, and the user's old file stays."""
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    src, out = tmp_path / "src", tmp_path / "out"
    src.mkdir()
    out.mkdir()
    big = src / "big.bin"
    with open(big, "wb") as f:  # sparse: no disk taken, and far more than the copy reads before the signal
        f.truncate(1024 * MIB)
    (out / "big.bin").write_bytes(b"the user's old file")
    handler = mj.LocalToLocalFileTransferHandler([str(big)], str(out), None, str(src), False)
    handler.load_source_file_status()
    handler.load_target_file_status()
    seen = threading.Event()

    def signal_once_copying():
        # The copy beside the target shows that the copy runs.
        while not seen.is_set():
            if any(name.endswith(".part") for name in os.listdir(out)):
                seen.set()
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                return

    def raising(signum, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGINT, raising)
    watcher = threading.Thread(target=signal_once_copying, daemon=True)
    try:
        watcher.start()
        with pytest.raises(Interrupted):
            handler.transfer()
    finally:
        seen.set()
        watcher.join()
        signal.signal(signal.SIGINT, old)
    assert sorted(os.listdir(out)) == ["big.bin"]
    assert (out / "big.bin").read_bytes() == b"the user's old file"


def test_thousands_of_files_not_copied_whole_are_counted_and_odd_names_quoted(mj, tmp_path):
    """Files gone since the listing: the words name the first ones, each
    quoted whatever its bytes (a "; ", a line break, a name that is not
    UTF-8), count the rest, and the error holds the whole list."""
    src, out = tmp_path / "src", tmp_path / "out"
    src.mkdir()
    out.mkdir()
    odd = [b"a; b\nc.bin", b"\xff\xfe.bin"]
    names = [os.fsencode("f%04d.bin" % i) for i in range(2000)] + odd
    for name in names + [b"kept.bin"]:
        with open(os.path.join(os.fsencode(src), name), "wb") as f:
            f.write(b"x")
    handler = mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(src), False)
    handler.load_source_file_status()
    handler.load_target_file_status()
    listed = [s.file_path for s in handler.source_file_status_list]
    for name in names:
        os.unlink(os.path.join(os.fsencode(src), name))
    with pytest.raises(SystemError) as info:
        handler.transfer()
    words = str(info.value)
    gone = [p for p in listed if not p.endswith("kept.bin")]
    assert sorted(info.value.not_whole) == sorted(gone)
    assert len(words) < 2000 and words.endswith("; and %d more files, all in the error's not_whole" % (len(gone) - 10))
    words.encode("utf-8")  # no lone surrogate in the text
    first = info.value.not_whole[:10]
    assert all(repr(p) in words for p in first)
    # Each name quoted: the odd ones, when named, stay inside their quotes.
    for p in listed:
        if "\n" in p or "\udcff" in p:
            assert (repr(p) in words) == (p in first) and p not in words
    assert (out / "kept.bin").read_bytes() == b"x"


def test_a_target_file_where_a_folder_goes_is_named_and_the_other_files_go_on(mj, tmp_path):
    src, out = tmp_path / "src", tmp_path / "out"
    (src / "a").mkdir(parents=True)
    (src / "a" / "x.bin").write_bytes(b"x")
    (src / "b.bin").write_bytes(b"b")
    out.mkdir()
    (out / "a").write_bytes(b"a file of the user's")
    handler = mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(src), False)
    handler.load_source_file_status()
    handler.load_target_file_status()
    with pytest.raises(SystemError) as info:
        handler.transfer()
    assert str(info.value) == (
        "Could not copy files. Not copied whole (the other files are whole in the target folder): "
        "%r is a file where the folder of %r goes (move it away, or leave %r out)"
        % (str(out / "a"), str(out / "a" / "x.bin"), str(src / "a" / "x.bin")))
    assert info.value.not_whole == [str(src / "a" / "x.bin")]
    assert (out / "b.bin").read_bytes() == b"b" and (out / "a").read_bytes() == b"a file of the user's"
    assert sorted(os.listdir(out)) == ["a", "b.bin"]


def test_a_target_folder_where_a_file_goes_is_named_and_the_other_files_go_on(mj, tmp_path):
    """The mirror of a file where a folder goes: the target folder holds a
    folder where the source has a file. That file is named, the user's
    folder stays as it was, and the files after it are copied."""
    src, out = tmp_path / "src", tmp_path / "out"
    src.mkdir()
    for name in ("a.bin", "b.bin", "c.bin"):
        (src / name).write_bytes(name.encode())
    (out / "b.bin" / "inner").mkdir(parents=True)
    (out / "b.bin" / "inner" / "kept").write_bytes(b"the user's")
    handler = mj.LocalToLocalFileTransferHandler([str(src)], str(out), None, str(src), False)
    handler.load_source_file_status()
    handler.load_target_file_status()
    with pytest.raises(SystemError) as info:
        handler.transfer()
    assert repr(str(out / "b.bin")) in str(info.value)
    assert info.value.not_whole == [str(src / "b.bin")]
    assert (out / "a.bin").read_bytes() == b"a.bin" and (out / "c.bin").read_bytes() == b"c.bin"
    assert (out / "b.bin" / "inner" / "kept").read_bytes() == b"the user's"
    assert sorted(os.listdir(out)) == ["a.bin", "b.bin", "c.bin"]
