"""Copy on this machine."""
import os
import stat

import pytest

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
    with pytest.raises(IsADirectoryError) as info:
        handler.transfer()
    assert info.value.filename == str(tree / "in" / "a.csv")
    assert old.read_bytes() == b"good old copy"
    assert [p.name for p in (out / "in").iterdir()] == ["a.csv"]


def test_missing_source_fails_after_making_the_folder(mj, tmp_path, run):
    out = tmp_path / "out"
    handler = mj.LocalToLocalFileTransferHandler([str(tmp_path / "gone" / "a.csv")], str(out), None, str(tmp_path),
                                                 False)
    with pytest.raises(FileNotFoundError):
        run(handler)
    assert list((out / "gone").iterdir()) == []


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
