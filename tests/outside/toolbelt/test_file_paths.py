"""Extension texts and tests of the utility stand-in."""
import os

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
