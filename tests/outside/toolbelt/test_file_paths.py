"""Extension texts and tests of the utility stand-in."""
import os
import pathlib

import pytest

from quorvanecore.toolbelt import FilePathUtil, ObjectMetaTextUtil


@pytest.mark.parametrize("path", [
    "data.csv", "dir/data.CSV", "a.b/c.tar.gz", "book.qvn", ".hidden", "dir/.hidden", "noext", "dir.d/noext",
    "trail.", "", "/abs/x.part",
])
def test_extension_follows_the_platform_split(path):
    ext = ObjectMetaTextUtil.get_extension(path)
    assert ext == os.path.splitext(path)[1]
    assert FilePathUtil.has_extension(path) is bool(ext)


def test_extension_needs_text():
    with pytest.raises(TypeError, match="'file_path'"):
        ObjectMetaTextUtil.get_extension(None)


@pytest.mark.parametrize("path, expected", [(pathlib.PurePosixPath("a/b.csv"), True), (b"a/b.csv", True),
                                            (b"a/.hidden", False)])
def test_extension_test_takes_path_objects_and_bytes(path, expected):
    assert FilePathUtil.has_extension(path) is expected


@pytest.mark.parametrize("path", [None, 3, bytearray(b"a.csv"), ["a.csv"], {"a.csv": 1}])
def test_extension_test_refuses_others_naming_the_path(path):
    with pytest.raises(TypeError, match="^Argument 'path' has incorrect type"):
        FilePathUtil.has_extension(path)
