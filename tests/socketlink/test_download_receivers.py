"""Downloads from the stand-in worker on loopback through both receivers (the
client's `api_download_files` and the transfer handler's), as a user meets
them: what the worker holds lands as it is, or the download fails and the
user's copies stay."""
import os

import pytest

from peers.worker import local_file

NEW_EPOCH = 1_700_000_000.25
OLD_EPOCH = 1_600_000_000.0
RECEIVERS = pytest.mark.parametrize("receiver", ["api_download_files", "transfer"])


def download(receiver, client, folder, paths=("/data",)):
    if receiver == "api_download_files":
        client.api_download_files(list(paths), str(folder), "/data", True)
        return
    from quorvanecore.movejobs import NodeToLocalFileTransferHandler

    handler = NodeToLocalFileTransferHandler(client, list(paths), str(folder), None, "/data")
    assert handler.load_source_file_status().success
    assert handler.load_target_file_status().success
    handler.transfer()


def asked_for(peer):
    """The worker paths of every download request so far."""
    return [r["node_path_list"] for r in peer.requests if r["meta"]["meta_name"] == "DownloadFiles"]


def state(folder):
    """{file or link under folder: (size, mtime) or the link's target}, hidden copies included."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                out[rel] = "-> " + os.readlink(path)
            elif name in files:
                out[rel] = (os.stat(path).st_size, os.stat(path).st_mtime)
    return out


# ------------------------------------------------------------- empty files

@RECEIVERS
@pytest.mark.parametrize("old", [None, b"the user's old copy " * 15, b""], ids=["new", "300 bytes", "empty, older"])
def test_an_empty_worker_file_lands_empty_with_its_time(client, peer, tmp_path, receiver, old):
    dl = tmp_path / "dl"
    if old is not None:
        local_file(dl / "sub" / "empty.bin", old, OLD_EPOCH)
    peer.put_file("/data/sub/empty.bin", b"", NEW_EPOCH)
    peer.put_file("/data/full.bin", b"full", NEW_EPOCH)
    download(receiver, client, dl)
    assert state(dl) == {"sub/empty.bin": (0, NEW_EPOCH), "full.bin": (4, NEW_EPOCH)}
    # Now as listed: the next download asks for nothing.
    asked = len(asked_for(peer))
    download(receiver, client, dl)
    assert len(asked_for(peer)) == asked


@RECEIVERS
def test_an_empty_file_asked_for_by_name_lands(client, peer, tmp_path, receiver):
    dl = tmp_path / "dl"
    local_file(dl / "empty.bin", b"x" * 300, OLD_EPOCH)
    peer.put_file("/data/empty.bin", b"", NEW_EPOCH)
    download(receiver, client, dl, ["/data/empty.bin"])
    assert state(dl) == {"empty.bin": (0, NEW_EPOCH)}


# ------------------------------------------------------------- two worker files, one file here

@RECEIVERS
@pytest.mark.parametrize("sizes", [(5, 5), (5, 7)], ids=["same size", "other sizes"])
def test_two_worker_files_that_are_one_file_here_are_refused(client, peer, tmp_path, receiver, sizes):
    dl = tmp_path / "dl"
    local_file(dl / "g.bin", b"the user's g", OLD_EPOCH)
    os.symlink("g.bin", dl / "f.bin")
    before = state(dl)
    peer.put_file("/data/f.bin", b"f" * sizes[0], NEW_EPOCH)
    peer.put_file("/data/g.bin", b"g" * sizes[1], NEW_EPOCH)
    with pytest.raises(SystemError) as info:
        download(receiver, client, dl)
    message = str(info.value)
    assert message.startswith("Cloud not download files. The worker's /data/f.bin and /data/g.bin are one file here: ")
    assert message.endswith(os.path.join(os.path.realpath(dl), "g.bin"))
    assert state(dl) == before and (dl / "g.bin").read_bytes() == b"the user's g"
    assert asked_for(peer) == []  # refused before anything was asked for


# ------------------------------------------------------------- times and names

FAR = 20_000_000_000.5  # in 2603: ext4 keeps times up to 2446 only


@RECEIVERS
def test_a_time_the_file_system_cuts_is_compared_as_kept(client, peer, tmp_path, receiver):
    probe = tmp_path / "probe"
    probe.write_bytes(b"")
    os.utime(probe, (FAR, FAR))
    if os.stat(probe).st_mtime == FAR:
        pytest.skip("this file system keeps a time in 2603")
    dl = tmp_path / "dl"
    peer.put_file("/data/far.bin", b"far", FAR)
    download(receiver, client, dl)
    assert (dl / "far.bin").read_bytes() == b"far"
    asked = len(asked_for(peer))
    download(receiver, client, dl)
    assert len(asked_for(peer)) == asked  # unchanged, as this file system keeps it


@RECEIVERS
def test_a_name_too_long_is_refused_naming_the_worker_file(client, peer, tmp_path, receiver):
    dl = tmp_path / "dl"
    local_file(dl / "ok.bin", b"the user's copy", OLD_EPOCH)
    before = state(dl)
    long_name = "/data/" + "a" * 256
    peer.put_file(long_name, b"data", NEW_EPOCH)
    with pytest.raises(OSError) as info:
        download(receiver, client, dl)
    assert info.value.filename == long_name and ".tmp" not in str(info.value), info.value
    assert state(dl) == before  # no hidden copy left


@RECEIVERS
def test_many_small_files_land_whole_with_their_times(client, peer, tmp_path, receiver):
    dl = tmp_path / "dl"
    files = {"/data/d%d/f%04d.bin" % (i % 7, i): os.urandom(i % 50) for i in range(600)}
    for i, (path, data) in enumerate(files.items()):
        peer.put_file(path, data, NEW_EPOCH + i)
    download(receiver, client, dl)
    got = state(dl)
    for i, (path, data) in enumerate(files.items()):
        local = dl / path[len("/data/"):]
        assert local.read_bytes() == data and got[path[len("/data/"):]] == (len(data), NEW_EPOCH + i)
    assert len([name for name in got if name.endswith(".bin")]) == len(files)  # nothing beside them


def test_two_worker_files_sent_into_one_file_here_are_refused(client, peer, tmp_path):
    # Without a listing the stream itself shows it: the second name is refused.
    from peers.worker import Out, result_footer

    dl = tmp_path / "dl"
    local_file(dl / "g.bin", b"the user's g", OLD_EPOCH)
    os.symlink("g.bin", dl / "f.bin")
    peer.on("DownloadFiles", lambda call: [Out(b"f", {"NODE_PATH": "/data/f.bin"}), Out(b"g", {"NODE_PATH": "/data/g.bin"}),
                                           Out(None, result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True))])
    with pytest.raises(SystemError, match="^Cloud not download files. The worker's /data/f.bin and /data/g.bin are "
                                          "one file here: "):
        client.api_download_files(["/data/f.bin", "/data/g.bin"], str(dl), "/data", skip_unmodified_files=False)
    assert (dl / "g.bin").read_bytes() == b"the user's g" and sorted(os.listdir(dl)) == ["f.bin", "g.bin"]


@RECEIVERS
def test_a_folder_named_through_a_link_and_dot_dot_is_where_the_system_puts_it(client, peer, tmp_path, receiver):
    # "link/.." climbs from the link's target, not back to where the link is.
    (tmp_path / "far" / "away").mkdir(parents=True)
    os.symlink(tmp_path / "far" / "away", tmp_path / "link")
    peer.put_file("/data/sub/f.bin", b"data", NEW_EPOCH)
    download(receiver, client, os.path.join(str(tmp_path), "link", "..", "dl"))
    assert (tmp_path / "far" / "dl" / "sub" / "f.bin").read_bytes() == b"data"
    assert not (tmp_path / "dl").exists()


# ------------------------------------------------------------- the unchanged test's cost

class CountedPath(str):
    """A local path that counts how often it is compared."""

    compared = 0
    __hash__ = str.__hash__

    def __eq__(self, other):
        CountedPath.compared += 1
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)


@RECEIVERS
def test_unchanged_files_are_found_without_scanning_the_local_listing_per_file(client, peer, tmp_path, receiver,
                                                                              monkeypatch):
    import quorvanecore.movejobs as mj
    import quorvanecore.socketlink as sl
    from quorvanecore.wiredefs import FileStatus

    n = 400
    dl = tmp_path / "dl"
    for i in range(n):
        data = b"file %d" % i
        peer.put_file("/data/f%04d.bin" % i, data, NEW_EPOCH)
        local_file(dl / ("f%04d.bin" % i), data + (b" changed" if i == 7 else b""), NEW_EPOCH)
    real = sl.LocalFile

    class CountingLocalFile:
        @staticmethod
        def get_file_status(path, recursive=False, *args):
            return [FileStatus(CountedPath(s.file_path), s.file_size, s.file_epoch)
                    for s in real.get_file_status(path, recursive, *args)]

    monkeypatch.setattr(sl, "LocalFile", CountingLocalFile)
    monkeypatch.setattr(mj, "LocalFile", CountingLocalFile)
    CountedPath.compared = 0
    download(receiver, client, dl)
    assert asked_for(peer) == [["/data/f0007.bin"]]  # what the comparison gives stays the same
    assert CountedPath.compared <= 3 * n
