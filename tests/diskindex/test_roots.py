import os
import pathlib

import pytest

from diskindex.conftest import names, shape


@pytest.fixture
def windows(di, monkeypatch):
    monkeypatch.setattr(di.OSHelper, "is_windows", staticmethod(lambda: True))


@pytest.fixture
def drives(monkeypatch):
    """drives("C", "D"): those drive roots exist; everything else as before."""
    real = os.path.exists

    def set_drives(*letters):
        roots = {letter + ":\\" for letter in letters}
        monkeypatch.setattr(os.path, "exists", lambda p: p in roots or (not str(p).endswith(":\\") and real(p)))

    return set_drives


@pytest.fixture
def attributes(monkeypatch):
    """attributes({path: value}): GetFileAttributesW of kernel32 answers those
    values (others: FILE_ATTRIBUTE_NORMAL); the calls are recorded."""

    class Kernel32:
        def __init__(self, table):
            self.table, self.calls = table, []

        def GetFileAttributesW(self, path):
            self.calls.append(path)
            return self.table.get(path, 0x80)

    def install(table):
        import ctypes

        kernel = Kernel32(table)
        monkeypatch.setattr(ctypes, "windll", type("WinDLL", (), {"kernel32": kernel})(), raising=False)
        return kernel

    return install


def is_home_record(record, home):
    return (record.key, record.name, record.prefix, record.is_folder, record.level) == (home, home, home, True, 0)


def test_no_prefix_and_empty_prefix_agree(tree):
    assert [r.to_dict() for r in tree.get_tree()] == [r.to_dict() for r in tree.get_tree("")]


def test_unix_roots_home_record_then_volumes(di, tree, fresh_home, make_tree, monkeypatch):
    make_tree({"inside_home": b""}, fresh_home)
    volumes = make_tree({"Disk2": {"f": b""}, "disk1": {}, ".hidden": {}})
    asked = []
    real = di.LocalFileMetaTree._get_tree_internal

    def internal(self, path, level=0):
        asked.append((path, level))
        return real(self, volumes if path == pathlib.Path("/Volumes") else path, level)

    monkeypatch.setattr(di.LocalFileMetaTree, "_get_tree_internal", internal)
    home, *rest = tree.get_tree()
    assert asked == [(pathlib.Path("/Volumes"), 0)]
    assert is_home_record(home, str(fresh_home))
    assert home.children == [] and home.children_loaded.name == "NOT_LOADED"
    assert shape(rest) == [("disk1", True, 0, []), ("Disk2", True, 0, [("f", False, 1, None)])]


@pytest.mark.skipif(os.path.exists("/Volumes"), reason="this machine has /Volumes")
def test_without_volumes_only_the_home_record(tree, fresh_home):
    (home,) = tree.get_tree()
    assert is_home_record(home, str(fresh_home))


def test_worker_lists_its_home_folder_only(di, tree, monkeypatch):
    monkeypatch.setattr(di.CoreDef, "IS_NIMBUSHOST", True)
    asked = []
    real = di.LocalFileMetaTree._get_tree_internal
    monkeypatch.setattr(di.LocalFileMetaTree, "_get_tree_internal",
                        lambda self, path, level=0: asked.append((path, level)) or real(self, path, level))
    got = [r.to_dict() for r in tree.get_tree()]
    assert asked == [(pathlib.Path("/home/ubuntu"), 0)]
    assert got == [r.to_dict() for r in tree.get_tree("/home/ubuntu")]


def test_worker_root_wins_over_windows(di, tree, windows, monkeypatch):
    monkeypatch.setattr(di.CoreDef, "IS_NIMBUSHOST", True)
    monkeypatch.setattr(di.LocalFileMetaTree, "_get_windows_root_tree", lambda self: pytest.fail("drives listed"))
    monkeypatch.setattr(di.LocalFileMetaTree, "_get_home_folder_tree", lambda self: pytest.fail("home listed"))
    tree.get_tree()


def test_windows_roots_home_then_existing_drives(tree, windows, drives, fresh_home):
    drives("D", "C")
    home, c, d = tree.get_tree()
    assert is_home_record(home, str(fresh_home))
    for record, text in ((c, "C:\\"), (d, "D:\\")):
        assert (record.key, record.name, record.prefix, record.is_folder, record.level) == (text, text, "", True, 0)
        assert record.children == [] and record.children_loaded.name == "NOT_LOADED"


def test_windows_without_drives_gives_the_home_record(tree, windows, drives, fresh_home):
    drives()
    assert names(tree.get_tree()) == [str(fresh_home)]


def test_windows_hidden_attribute_hides_entries(tree, windows, attributes, make_tree):
    root = make_tree({"shown": b"", "secret": b"", "odd": {"x": b""}, ".dot": b"", "plain": {}})
    kernel = attributes({os.path.join(root, "secret"): 0x22, os.path.join(root, "odd"): -1,
                         os.path.join(root, "plain"): 0x10})
    assert names(tree.get_tree(root)) == ["odd", "plain", "shown"]
    # Dot names are left out before the attribute is asked for.
    assert os.path.join(root, ".dot") not in kernel.calls


@pytest.mark.parametrize("value, hidden", [
    (0x2, True), (0x22, True), (0x20, False), (0x80, False), (-1, False), (0xFFFFFFFF, False), (0x7FFFFFFF, True),
    (-2, True),
])
def test_has_hidden_attribute_reads_a_signed_32_bit_value(di, attributes, value, hidden):
    attributes({"C:\\f": value})
    assert di.LocalFileMetaTree.has_hidden_attribute("C:\\f") is hidden


def test_has_hidden_attribute_without_the_windows_call_is_false(di, monkeypatch):
    import ctypes

    monkeypatch.delattr(ctypes, "windll", raising=False)
    assert di.LocalFileMetaTree.has_hidden_attribute(__file__) is False


def test_has_hidden_attribute_passes_other_errors_on(di, monkeypatch):
    import ctypes

    class Kernel32:
        def GetFileAttributesW(self, path):
            raise OSError("call failed")

    monkeypatch.setattr(ctypes, "windll", type("WinDLL", (), {"kernel32": Kernel32()})(), raising=False)
    with pytest.raises(OSError, match="call failed"):
        di.LocalFileMetaTree.has_hidden_attribute("C:\\f")


@pytest.mark.parametrize("path, windows_attr, hidden", [
    (".x", None, True), ("dir/.x", None, True), ("x", None, False), ("x", 0x2, True), ("x", 0x0, False),
])
def test_is_hidden(di, monkeypatch, attributes, path, windows_attr, hidden):
    if windows_attr is not None:
        monkeypatch.setattr(di.OSHelper, "is_windows", staticmethod(lambda: True))
        attributes({str(pathlib.Path(path)): windows_attr})
    assert di.LocalFileMetaTree._is_hidden(pathlib.Path(path)) is hidden
