"""The transfer handler base: abstract operations, progress, path mapping."""
import pytest


def test_base_is_abstract(mj):
    with pytest.raises(TypeError):
        mj.FileTransferHandler([], "/d")
    assert mj.FileTransferHandler.__abstractmethods__ == frozenset(
        {"convert_source_paths_to_target_paths", "load_source_file_status", "load_target_file_status", "transfer"})
    assert mj.FileTransferHandler.__bases__ == (mj.ABC,)


@pytest.mark.parametrize(
    "node_path, client_path, cut, expected",
    [
        ("/data/run/a.csv", "/home/u/dl", "/data/", "/home/u/dl/run/a.csv"),
        ("/data/run/a.csv", "/home/u/dl", None, "/home/u/dl/data/run/a.csv"),
        ("/x/data/y", "/c", "data/", "/c/x/y"),
        ("/data/a.csv", "/c/", "nowhere", "/c/data/a.csv"),
        ("/data/a.csv", "/c", "", "/c/data/a.csv"),
        ("/a.csv", "", None, "a.csv"),
    ],
)
def test_local_path_mapping(mj, node_path, client_path, cut, expected):
    assert mj.FileTransferHandler._generate_path_for_local(node_path, client_path, cut) == expected


def test_local_path_mapping_on_windows(mj, monkeypatch):
    monkeypatch.setattr(mj.OSHelper, "is_windows", staticmethod(lambda: True))
    assert mj.FileTransferHandler._generate_path_for_local("/data/run/a.csv", "C:\\dl") == "C:\\dl\\data\\run\\a.csv"


def test_progress_without_callback_does_nothing(mj):
    handler = mj.LocalToLocalFileTransferHandler([], "/d")
    assert handler._send_file_transfer_info("/a", 5) is None


def test_progress_callback_errors_reach_the_caller(mj):
    def broken(path, n):
        raise OSError("callback")

    handler = mj.LocalToLocalFileTransferHandler([], "/d", broken)
    with pytest.raises(OSError, match="callback"):
        handler._send_file_transfer_info("/a", 5)


def test_a_handler_of_one_own_kind(mj):
    class Plain(mj.FileTransferHandler):
        def convert_source_paths_to_target_paths(self):
            return [p.upper() for p in self.source_path_list]

        def load_source_file_status(self):
            return None

        def load_target_file_status(self):
            return None

        def transfer(self):
            return None

    handler = Plain(["a"], target_dir_path="/d", skip_unmodified_files=False)
    assert handler.target_path_list == ["A"] and handler.skip_unmodified_files is False
    with pytest.raises(TypeError):
        Plain(["a"], 3)
