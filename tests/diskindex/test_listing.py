import datetime
import os
import pathlib

import numpy as np
import pytest

from diskindex.conftest import names, shape


def test_entries_sorted_by_lower_cased_name_folders_mixed_in(tree, make_tree):
    root = make_tree({"b.txt": b"b", "A": {}, "a.TXT": b"a", "c": {}, "B2": b""})
    assert names(tree.get_tree(root)) == ["A", "a.TXT", "b.txt", "B2", "c"]


def test_names_equal_but_for_case_keep_the_listing_order(tree, make_tree):
    root = make_tree({"ab": b"", "AB": b"", "aB": b"", "Ab": {}, "x": b""})
    # The interpreter's stable sort over the platform's own listing order.
    assert names(tree.get_tree(root)) == sorted(os.listdir(root), key=str.lower)


def test_sort_uses_full_unicode_lower_casing(tree, make_tree):
    root = make_tree({"\u00c9t\u00e9": b"", "zeta": b"", "\u0130x": b"", "eta": b""})
    assert names(tree.get_tree(root)) == sorted(os.listdir(root), key=str.lower)


def test_dot_names_are_hidden_at_every_level(tree, make_tree):
    root = make_tree({".git": {"x": b""}, ".env": b"", "keep": {".inner": b"", "seen": b""}, "f": b""})
    assert shape(tree.get_tree(root)) == [("f", False, 0, None), ("keep", True, 0, [("seen", False, 1, None)])]


@pytest.mark.parametrize("max_level, expected", [
    (-1, [("a", True, 0, None), ("f", False, 0, None)]),
    (0, [("a", True, 0, None), ("f", False, 0, None)]),
    (1, [("a", True, 0, [("b", True, 1, None), ("g", False, 1, None)]), ("f", False, 0, None)]),
    (2, [("a", True, 0, [("b", True, 1, [("c", True, 2, None)]), ("g", False, 1, None)]), ("f", False, 0, None)]),
    (5, [("a", True, 0, [("b", True, 1, [("c", True, 2, [])]), ("g", False, 1, None)]), ("f", False, 0, None)]),
])
def test_max_level_bounds_the_expansion(di, make_tree, max_level, expected):
    root = make_tree({"a": {"b": {"c": {}}, "g": b"g"}, "f": b"f"})
    records = di.LocalFileMetaTree(max_level=max_level).get_tree(root)
    assert shape(records) == expected


def test_unexpanded_folder_keeps_the_record_defaults(di, tree, make_tree):
    root = make_tree({"a": {"b": {"x": b""}}, "empty": {}})
    a, empty = tree.get_tree(root)
    assert empty.children == [] and empty.children_loaded == di.StorageMetaChildrenLoadStatus.LOADED
    (b,) = a.children
    assert b.children == [] and b.children_loaded == di.StorageMetaChildrenLoadStatus.NOT_LOADED
    assert (b.size, b.last_modified) == (None, None)


def test_keys_prefixes_and_levels(tree, make_tree):
    root = make_tree({"data": {"x.csv": b"1,2\n"}, "r.txt": b"r"})
    data, r = tree.get_tree(root)
    assert (data.key, data.prefix, data.is_folder) == (os.path.join(root, "data"), root, True)
    assert (r.key, r.prefix, r.is_folder) == (os.path.join(root, "r.txt"), root, False)
    (x,) = data.children
    assert (x.key, x.prefix, x.level) == (os.path.join(root, "data", "x.csv"), os.path.join(root, "data"), 1)
    # Listing a sub-folder by its key numbers from 0 again.
    (again,) = tree.get_tree(data.key)
    assert (again.key, again.level) == (x.key, 0)


@pytest.mark.parametrize("spelling", ["{root}/", "{root}//", "{root}/.", "{parent}//t", "{parent}/./t/"])
def test_prefix_is_normalised(tree, make_tree, spelling):
    root = make_tree({"d": {"f": b"f"}, "g": b"g"})
    want = [r.to_dict() for r in tree.get_tree(root)]
    got = tree.get_tree(spelling.format(root=root, parent=os.path.dirname(root)))
    assert [r.to_dict() for r in got] == want


def test_relative_prefix_gives_relative_keys_and_no_tilde_expansion(tree, make_tree, fresh_home, tmp_path, monkeypatch):
    make_tree({"in_home": b""}, fresh_home)
    make_tree({"f": b""}, tmp_path / "work" / "~")
    make_tree({"g": b""}, tmp_path / "work" / "rel")
    monkeypatch.chdir(tmp_path / "work")
    assert [r.key for r in tree.get_tree("rel/")] == [os.path.join("rel", "g")]
    # "~" is a folder name like any other here, not the home folder.
    assert [r.key for r in tree.get_tree("~")] == [os.path.join("~", "f")]


def test_sizes_are_the_file_system_sizes(tree, make_tree):
    root = make_tree({"empty": b"", "small": b"x" * 17, "big": os.urandom(3 * 1024 * 1024 + 5)})
    sizes = {r.name: r.size for r in tree.get_tree(root)}
    assert sizes == {n: os.path.getsize(os.path.join(root, n)) for n in os.listdir(root)}


def test_link_to_a_folder_is_a_folder_and_expanded_down_to_max_level(di, make_tree):
    root = make_tree({"real": {"f": b"f"}})
    os.symlink(root, os.path.join(root, "loop"))
    records = di.LocalFileMetaTree(max_level=2).get_tree(root)
    loop = records[0]
    assert (loop.name, loop.is_folder) == ("loop", True)
    # The link back to the listed folder is followed only as deep as max_level allows.
    assert shape(loop.children) == [("loop", True, 1, [("loop", True, 2, None), ("real", True, 2, None)]),
                                    ("real", True, 1, [("f", False, 2, None)])]


def test_dates_follow_the_chosen_zone(di, make_tree, zone):
    zone("Etc/GMT-3")  # three hours ahead of UTC
    root = make_tree({"f": b"f"})
    path = os.path.join(root, "f")
    local_ten = datetime.datetime(2024, 3, 5, 10, 0, 0, 123456).timestamp()
    os.utime(path, (local_ten, local_ten))

    (utc,) = di.LocalFileMetaTree().get_tree(root)
    (local,) = di.LocalFileMetaTree(get_dates_in_utc=False).get_tree(root)
    assert utc.last_modified.replace(tzinfo=None) == datetime.datetime(2024, 3, 5, 7, 0, 0, 123456)
    assert utc.last_modified.utcoffset() == datetime.timedelta(0)
    assert local.last_modified.replace(tzinfo=None) == datetime.datetime(2024, 3, 5, 10, 0, 0, 123456)
    assert local.last_modified.utcoffset() == datetime.timedelta(hours=3)
    assert utc.last_modified == local.last_modified
    assert utc.last_modified.timestamp() == pytest.approx(os.path.getmtime(path), abs=1e-6)


def test_time_zone_attribute(di):
    from dateutil import tz

    assert isinstance(di.LocalFileMetaTree().time_zone, tz.tzutc)
    t = di.LocalFileMetaTree(3, False)
    assert t.max_level == 3
    assert t.time_zone.utcoffset(datetime.datetime(2024, 1, 1)) == tz.gettz().utcoffset(datetime.datetime(2024, 1, 1))
    assert list(vars(t)) == ["logger", "max_level", "time_zone"]


def test_size_and_date_of_an_unreadable_path_are_null(tree, tmp_path):
    missing = str(tmp_path / "nope")
    assert tree._get_size(missing) is None
    assert tree._get_last_modified(missing) is None
    assert tree._get_size(None) is None and tree._get_last_modified(None) is None
    assert tree._get_size("a\0b") is None


@pytest.mark.parametrize("call", [
    lambda t: t._get_size(b"/tmp"),
    lambda t: t._get_last_modified(1),
    lambda t: t._create_file_meta(1, "p", 0, None, None),
    lambda t: t._create_folder_meta("n", b"p", 0),
])
def test_record_helpers_take_only_text(tree, call):
    with pytest.raises(TypeError):
        call(tree)


@pytest.mark.parametrize("prefix", [7, b"/tmp", bytearray(b"/tmp"), ["/tmp"], {"/tmp": 1}])
def test_prefix_of_another_kind_is_refused_naming_it(tree, prefix):
    with pytest.raises(TypeError, match="^Argument 'prefix' has incorrect type"):
        tree.get_tree(prefix)


@pytest.mark.parametrize("spell", [pathlib.Path, np.str_])
def test_prefix_as_a_path_object_or_text_subclass_lists_as_its_text(tree, make_tree, spell):
    root = make_tree({"a.txt": b"a", "sub": {}})
    got = tree.get_tree(spell(root))
    assert [r.to_dict() for r in got] == [r.to_dict() for r in tree.get_tree(root)]
    assert all(type(r.prefix) is str and type(r.key) is str for r in got)


def test_missing_prefix_gives_an_empty_list(tree, tmp_path):
    assert tree.get_tree(str(tmp_path / "missing")) == []


def test_prefix_naming_a_file_fails_with_not_a_folder(tree, make_tree):
    root = make_tree({"f": b"f"})
    path = os.path.join(root, "f")
    with pytest.raises(NotADirectoryError) as info:
        tree.get_tree(path)
    assert info.value.filename == path
    with pytest.raises(NotADirectoryError):
        os.scandir(path)
