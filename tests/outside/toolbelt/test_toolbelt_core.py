import datetime as dt
import sys

import pytest

from quorvanecore.toolbelt import DateUtil, ObjectMetaTextUtil, OSHelper


@pytest.mark.parametrize("value, expected", [
    ("2020-01-02 03:04:05", dt.datetime(2020, 1, 2, 3, 4, 5)),
    (dt.datetime(2021, 5, 6), dt.datetime(2021, 5, 6)),
    (0, dt.datetime.fromtimestamp(0)),
    (1600000000.5, dt.datetime.fromtimestamp(1600000000.5)),
    ("not a date", None),
    (None, None),
    (True, None),
    ([], None),
])
def test_date_parse(value, expected):
    assert DateUtil.parse(value) == expected


@pytest.mark.parametrize("key, expected", [
    ("a/b/c.txt", ("a/b/", "c.txt")),
    ("c.txt", ("", "c.txt")),
    ("a/", ("a/", "")),
    ("\u00e9t\u00e9/\u00fc.txt", ("\u00e9t\u00e9/", "\u00fc.txt")),
    # Keys read from the file system may carry surrogate-escaped bytes.
    ("a/\udcff/b\udc80", ("a/\udcff/", "b\udc80")),
    ("\ud800", ("", "\ud800")),
])
def test_split_to_prefix_and_name(key, expected):
    got = ObjectMetaTextUtil.split_to_prefix_and_name(key)
    assert got == expected == (key[:key.rfind("/") + 1], key[key.rfind("/") + 1:])
    assert [type(part) for part in got] == [str, str]


@pytest.mark.parametrize("key", [None, 5, b"a/b"])
def test_split_to_prefix_and_name_refuses_non_text(key):
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        ObjectMetaTextUtil.split_to_prefix_and_name(key)


def test_is_windows_follows_platform(monkeypatch):
    assert OSHelper.is_windows() is (sys.platform == "win32")
    for platform, expected in [("win32", True), ("linux", False), (None, False), (b"win32", False)]:
        monkeypatch.setattr(sys, "platform", platform)
        assert OSHelper.is_windows() is expected


def test_hidden_folder_runs_attrib_as_argument_list(monkeypatch, tmp_path):
    calls = []
    import subprocess
    monkeypatch.setattr(subprocess, "run", lambda cmd, **kw: calls.append((cmd, kw)))
    odd = str(tmp_path / "a & del x")
    OSHelper.make_windows_file_hidden(odd)
    assert calls == [(["attrib", "+h", odd], {"check": False})]


@pytest.mark.parametrize("path", [None, 5, bytearray(b"x"), ["x"]])
def test_hidden_folder_refuses_what_is_no_path_naming_it(monkeypatch, path):
    import subprocess

    calls = []
    monkeypatch.setattr(subprocess, "run", lambda cmd, **kw: calls.append(cmd))
    with pytest.raises(TypeError, match="^Argument 'path' has incorrect type"):
        OSHelper.make_windows_file_hidden(path)
    assert calls == []
