"""File status listing of files and folders."""
import os

import pytest

from quorvanecore.diskitem import LocalFile
from quorvanecore.wiredefs import FileStatus


def rows(statuses):
    return [(s.file_path, s.file_size, s.file_epoch) for s in statuses]


def expected(*paths):
    return [(p, os.stat(p).st_size, os.stat(p).st_mtime) for p in paths]


@pytest.fixture
def tree(write, tmp_path):
    write("t/.h.csv", "h")
    write("t/.hidden/in.csv", "x")
    write("t/A.csv", "aa")
    write("t/b.csv", "bbb")
    write("t/sub/x.csv", "xxxx")
    return str(tmp_path / "t")


def test_folder_depth_first_sorted(tree):
    j = os.path.join
    got = LocalFile.get_file_status(tree, True)
    assert all(type(s) is FileStatus for s in got)
    assert rows(got) == expected(j(tree, ".h.csv"), j(tree, "A.csv"), j(tree, "b.csv"), j(tree, "sub", "x.csv"))
    assert rows(LocalFile.get_file_status(tree, True, exclude_hidden=True)) == expected(
        j(tree, "A.csv"), j(tree, "b.csv"), j(tree, "sub", "x.csv"))
    assert rows(LocalFile.get_file_status(tree, False)) == expected(
        j(tree, ".h.csv"), j(tree, "A.csv"), j(tree, "b.csv"))


def test_missing_path(tmp_path):
    for name in ("nope", "x.pyc", ".hidden"):
        path = str(tmp_path / name)
        assert rows(LocalFile.get_file_status(path, True)) == [(path, -1, -1.0)]


@pytest.mark.parametrize("name, listed", [
    ("a.DS_Store", False), ("m.pyc", False), ("lib.so", False), ("lib.so.1", True), ("data.csv", True),
])
def test_ignored_endings(write, name, listed):
    path = write(name, "x")
    assert rows(LocalFile.get_file_status(path, True)) == (expected(path) if listed else [])


def test_trailing_separator_and_dots(tree, tmp_path, monkeypatch):
    got = LocalFile.get_file_status(tree + "/", True)
    assert got[1].file_path == os.path.join(tree, "A.csv") and len(got) == 4
    monkeypatch.chdir(tree)
    assert LocalFile.get_file_status(".", True) == []
    assert LocalFile.get_file_status("..", True) == []
    assert LocalFile.get_file_status(os.path.join(tree, ".hidden"), False) == []


def test_empty_folder_and_levels(tmp_path, write):
    (tmp_path / "e").mkdir()
    assert LocalFile.get_file_status(str(tmp_path / "e"), True) == []
    f = write("one.csv", "1")
    assert LocalFile.get_file_status(str(tmp_path / "e"), False, is_top_level=False) == []
    assert rows(LocalFile.get_file_status(f, False, is_top_level=False)) == expected(f)


def test_no_extension_left_out_when_asked(write, tmp_path):
    write("n/README", "x")
    keep = write("n/a.txt", "x")
    assert len(LocalFile.get_file_status(str(tmp_path / "n"), True)) == 2
    assert rows(LocalFile.get_file_status(str(tmp_path / "n"), True, exclude_with_no_extension=True)) == expected(keep)


def test_link_loop_is_not_followed_forever(write, tmp_path):
    f = write("loop/a.csv", "x")
    os.symlink(str(tmp_path / "loop"), str(tmp_path / "loop" / "back"))
    assert rows(LocalFile.get_file_status(str(tmp_path / "loop"), True)) == expected(f)


def test_file_path_type(tmp_path):
    with pytest.raises(TypeError, match="file_path"):
        LocalFile.get_file_status(tmp_path, True)


def test_an_entry_removed_while_its_folder_is_listed_is_listed_as_removed(tree, monkeypatch):
    import shutil
    import types

    import quorvanecore.diskitem as diskitem

    gone = os.path.join(tree, ".hidden")

    def stat(path, *args, **kwargs):
        if path == gone:  # another process removes it between the folder's read and this look
            shutil.rmtree(gone)
        return os.stat(path, *args, **kwargs)

    monkeypatch.setattr(diskitem, "os", types.SimpleNamespace(path=os.path, listdir=os.listdir, stat=stat))
    got = rows(LocalFile.get_file_status(tree, True))
    assert (gone, -1, -1.0) in got
    assert [r for r in got if r[0] != gone] == expected(*(os.path.join(tree, n) for n in (".h.csv", "A.csv", "b.csv",
                                                                                            "sub/x.csv")))
