"""File status records of the wire-definitions stand-in."""
import pytest

from quorvanecore.wiredefs import FileStatus


def test_fields_by_position_and_name_keep_order():
    s = FileStatus("/a/b.csv", 12, 1.5)
    assert (s.file_path, s.file_size, s.file_epoch) == ("/a/b.csv", 12, 1.5)
    assert vars(s) == {"file_path": "/a/b.csv", "file_size": 12, "file_epoch": 1.5}
    assert list(vars(FileStatus(file_epoch=-1.0, file_size=-1, file_path="x"))) == [
        "file_path", "file_size", "file_epoch"]


def test_unknown_field_is_refused():
    with pytest.raises(TypeError):
        FileStatus("x", 1, 1.0, 2)
