"""Downloads from the stand-in worker on loopback through both receivers (the
client's `api_download_files` and the transfer handler's), as a user meets
them: what the worker holds lands as it is, or the download fails and the
user's copies stay."""
import errno
import os
import posixpath
import random
import shutil
import signal
import time

import pytest

from peers.worker import local_file
from patience import patient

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
    # Listed alike, the two names are refused as one file here.
    from peers.worker import Out, result_footer

    dl = tmp_path / "dl"
    peer.put_file("/data/f.bin", b"f", NEW_EPOCH)
    peer.put_file("/data/g.bin", b"g", NEW_EPOCH)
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


# ------------------------------------------------------------- a target that cannot be replaced

@RECEIVERS
@pytest.mark.parametrize("bad,order", [
    (["a_bad"], "bad first"), (["a_bad"], "bad last"), (["a050"], "by name"), (["a_bad", "a_bad2"], "by name"),
])
def test_a_target_that_cannot_be_replaced_keeps_no_other_file_from_its_place(client, peer, tmp_path, receiver, bad,
                                                                           order):
    from peers.worker import Out, result_footer

    dl = tmp_path / "dl"
    names = ["a%03d" % i for i in range(100)] + ["b%03d" % i for i in range(100)] + ["a_bad", "a_bad2"]
    for name in names:
        local_file(dl / name, b"old " + name.encode(), OLD_EPOCH)
        peer.put_file("/data/" + name, b"the worker's " + name.encode(), NEW_EPOCH)
    for name in bad:  # the user's folder where the worker has a file
        (dl / name).unlink()
        (dl / name).mkdir()
        (dl / name / "keep").write_bytes(b"the user's")
    sent = sorted(names, key=lambda n: (n not in bad) if order == "bad first" else (n in bad) if order == "bad last"
                  else n)
    peer.on("DownloadFiles", lambda call: [Out(b"the worker's " + n.encode(), {"NODE_PATH": "/data/" + n,
                                                                               "FILE_MODIFIED_EPOCH": NEW_EPOCH})
                                           for n in sent if "/data/" + n in call.get("node_path_list")]
            + [Out(None, result_footer("success", STOP_MULTI_PART_NODE_TO_APP=True))])
    with pytest.raises(OSError) as info:
        download(receiver, client, dl)
    assert info.value.filename == "/data/" + [n for n in sent if n in bad][0]  # the first that could not be placed
    for name in names:
        if name in bad:
            assert (dl / name / "keep").read_bytes() == b"the user's"
        else:
            assert (dl / name).read_bytes() == b"the worker's " + name.encode(), name
    assert sorted(state(dl)) == sorted([n for n in names if n not in bad] + [n + "/keep" for n in bad])  # no copy left


# ------------------------------------------------------------- what errors say

@RECEIVERS
def test_a_link_loop_in_the_folder_is_called_a_loop(client, peer, tmp_path, receiver):
    dl = tmp_path / "dl"
    dl.mkdir()
    os.symlink("loop", dl / "loop")
    peer.put_file("/data/loop/x.bin", b"data", NEW_EPOCH)
    with pytest.raises(OSError) as info:
        download(receiver, client, dl)
    assert info.value.errno == errno.ELOOP and "File exists" not in str(info.value), info.value
    assert info.value.filename == "/data/loop/x.bin"


WRITE_LIMITED = """
import os, resource, sys
sys.path.insert(0, {tests!r})
from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client
import quorvanecore.socketlink as sl
from quorvanecore.movejobs import NodeToLocalFileTransferHandler

peer = WorkerPeer.on_free_port(LOCAL_FIRST_PORT).__enter__()
peer.chunk_size = 4096
peer.put_file("/data/small.bin", b"s" * 100, 1_700_000_000.0)
peer.put_file("/data/big.bin", b"b" * 100_000, 1_700_000_000.0)
folder, receiver = sys.argv[1], sys.argv[2]
client = local_client(sl, peer.port)
resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, resource.RLIM_INFINITY))  # writes past it fail: EFBIG
try:
    if receiver == "api_download_files":
        client.api_download_files(["/data"], folder, "/data", True)
    else:
        h = NodeToLocalFileTransferHandler(client, ["/data"], folder, None, "/data")
        assert h.load_source_file_status().success and h.load_target_file_status().success
        h.transfer()
except OSError as e:
    print(e.errno, e.filename)
"""


@RECEIVERS
def test_a_write_error_names_the_worker_file(run_py, tmp_path, receiver):
    dl = tmp_path / "dl"
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = run_py(WRITE_LIMITED.format(tests=tests).replace("sys.argv[1], sys.argv[2]", repr((str(dl), receiver))))
    assert out.stdout.split() == [str(errno.EFBIG), "/data/big.bin"], out.stdout + out.stderr
    assert (dl / "small.bin").read_bytes() == b"s" * 100 and not (dl / "big.bin").exists()


# ------------------------------------------------------------- killed downloads, many files, few descriptors
# A child interpreter runs the download against a stand-in worker of its own,
# and is killed midway or runs under a small descriptor limit. A kill leaves
# every file the user's old copy or the worker's whole one, and nothing that a
# listing, an upload or the next download takes for a user's file.

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# argv: receiver, folder, files, parts held back after (or -1), chunk size, interleave (0/1)
CHILD = """
import os, sys, threading, time
sys.path.insert(0, {tests!r})
{prelude}
from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client
import quorvanecore.socketlink as sl
from quorvanecore.movejobs import NodeToLocalFileTransferHandler

receiver, folder, files, hold, chunk, interleave = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
peer = WorkerPeer.on_free_port(LOCAL_FIRST_PORT).__enter__()
peer.chunk_size = chunk
peer.interleave = bool(interleave)
if hold >= 0:
    peer.hold_after = hold
    go = folder + ".go"  # the held stream goes on once this file is there


    def release():
        while not os.path.exists(go):
            time.sleep(0.02)
        peer.release.set()


    threading.Thread(target=release, daemon=True).start()
for i in range(files):
    peer.put_file("/data/f%05d.bin" % i, b"new %05d " % i * 4, {new_epoch} + i)
client = local_client(sl, peer.port, timeout={wait})
seen = [0]


def counted(real):
    def receive(data, result, footer):
        real(data, result, footer)
        seen[0] += 1
        if seen[0] == hold:
            print("held", flush=True)
    return receive


print("ready", flush=True)
try:
    if receiver == "api_download_files":
        client._api_download_files_request_handler = counted(client._api_download_files_request_handler)
        client.api_download_files(["/data"], folder, "/data", True)
    else:
        h = NodeToLocalFileTransferHandler(client, ["/data"], folder, None, "/data")
        h._api_download_files_request_handler = counted(h._api_download_files_request_handler)
        assert h.load_source_file_status().success and h.load_target_file_status().success
        h.transfer()
    print("done", flush=True)
except Exception as e:
    print("error", type(e).__name__, e, flush=True)
"""

NAMED_COPIES = "del os.O_TMPFILE" if hasattr(os, "O_TMPFILE") else ""
needs_unnamed = pytest.mark.skipif(not hasattr(os, "O_TMPFILE"), reason="no unnamed files on this platform")


def old_copies(folder, files):
    for i in range(files):
        path = folder / ("f%05d.bin" % i)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"the user's old copy %05d" % i)
        os.utime(path, (OLD_EPOCH, OLD_EPOCH))


def targets_whole(folder, files):
    """Each target is the user's old copy or the worker's whole file; returns how many are new."""
    new = 0
    for i in range(files):
        data = (folder / ("f%05d.bin" % i)).read_bytes()
        if data == b"new %05d " % i * 4:
            new += 1
        else:
            assert data == b"the user's old copy %05d" % i, i
    return new


def listed(folder):
    from quorvanecore.diskitem import LocalFile

    return sorted(os.path.relpath(s.file_path, folder) for s in LocalFile.get_file_status(str(folder), True))


def names(files):
    return ["f%05d.bin" % i for i in range(files)]


def start(child, receiver, folder, files, hold=-1, chunk=1 << 20, interleave=0, prelude=""):
    code = CHILD.format(tests=TESTS, prelude=prelude, new_epoch=NEW_EPOCH, wait=patient(120))
    p = child(code, receiver, folder, files, hold, chunk, interleave)
    assert p.stdout.readline().strip() == "ready"
    return p


def killed_while_held(child, receiver, folder, files, prelude=""):
    """Old copies of `files` in `folder`, and a download of new ones killed after 250 parts."""
    old_copies(folder, files)
    p = start(child, receiver, folder, files, hold=250, prelude=prelude)
    assert p.stdout.readline().strip() == "held"
    p.send_signal(signal.SIGKILL)
    p.wait()


def next_download_leaves_nothing(client, peer, folder, receiver, files):
    for i in range(files):
        peer.put_file("/data/f%05d.bin" % i, b"new %05d " % i * 4, NEW_EPOCH + i)
    download(receiver, client, folder)
    assert targets_whole(folder, files) == files
    assert sorted(state(folder)) == names(files)  # hidden copies and folders included


@RECEIVERS
@pytest.mark.parametrize("prelude", ["", NAMED_COPIES], ids=["unnamed copies", "named copies"])
def test_a_download_killed_while_whole_files_wait_leaves_nothing_taken_for_the_users(child, client, peer, tmp_path,
                                                                                   receiver, prelude):
    if prelude and not hasattr(os, "O_TMPFILE"):
        pytest.skip("copies are named on this platform anyway")
    files, folder = 300, tmp_path / "dl"
    killed_while_held(child, receiver, folder, files, prelude)
    targets_whole(folder, files)
    assert listed(folder) == names(files)  # what an upload or a local copy would send
    if not prelude:
        # Copies have no name while they wait: only the targets are there.
        assert sorted(n for n, v in state(folder).items() if isinstance(v, tuple)) == names(files)
    next_download_leaves_nothing(client, peer, folder, receiver, files)


@RECEIVERS
def test_a_download_that_finds_nothing_to_fetch_removes_what_a_killed_one_left(child, client, peer, tmp_path,
                                                                                 receiver):
    files, folder = 300, tmp_path / "dl"
    killed_while_held(child, receiver, folder, files, NAMED_COPIES)
    for i in range(files):  # every file here now as the worker has it
        peer.put_file("/data/f%05d.bin" % i, b"new %05d " % i * 4, NEW_EPOCH + i)
        (folder / ("f%05d.bin" % i)).write_bytes(b"new %05d " % i * 4)
        os.utime(folder / ("f%05d.bin" % i), (NEW_EPOCH + i,) * 2)
    download(receiver, client, folder)
    assert asked_for(peer) == []
    assert sorted(state(folder)) == names(files)


@RECEIVERS
@pytest.mark.parametrize("prelude", ["", NAMED_COPIES], ids=["unnamed copies", "named copies"])
def test_a_download_never_removes_the_copies_of_one_still_running(child, client, peer, tmp_path, receiver, prelude,
                                                                  monkeypatch):
    files, folder = 300, tmp_path / "dl"
    old_copies(folder, files)
    p = start(child, receiver, folder, files, hold=250, prelude=prelude)
    assert p.stdout.readline().strip() == "held"
    # Meanwhile another download into the same folder, with its copies named too.
    if prelude:
        monkeypatch.delattr(os, "O_TMPFILE")
    peer.put_file("/data/other.bin", b"another file", NEW_EPOCH)
    download(receiver, client, folder, ["/data/other.bin"])
    assert (folder / "other.bin").read_bytes() == b"another file"
    (tmp_path / "dl.go").write_bytes(b"")
    assert p.stdout.readline().strip() == "done"
    p.wait()
    assert targets_whole(folder, files) == files
    assert sorted(state(folder)) == sorted(names(files) + ["other.bin"])


@needs_unnamed
@RECEIVERS
def test_downloads_killed_at_any_moment_leave_at_most_the_copies_being_placed(child, client, peer, tmp_path, receiver):
    files, folder = 3000, tmp_path / "dl"
    old_copies(folder, files)
    rng = random.Random(7)
    for _ in range(4):
        p = start(child, receiver, folder, files, chunk=64)
        time.sleep(rng.uniform(0.0, 1.5))  # somewhere between the first parts and the last moves
        p.send_signal(signal.SIGKILL)
        p.wait()
        targets_whole(folder, files)
        assert listed(folder) == names(files)
        left = [n for n, v in state(folder).items() if isinstance(v, tuple) and n not in names(files)]
        assert len(left) <= 1, left  # only a copy caught between its name and its move
        assert all(n.startswith(".") and "/" in n for n in left), left  # in a hidden folder, never beside
        for i in range(files):  # the worker's times are the user's again for the next round
            os.utime(folder / ("f%05d.bin" % i), (OLD_EPOCH, OLD_EPOCH))
    next_download_leaves_nothing(client, peer, folder, receiver, files)


@RECEIVERS
@pytest.mark.parametrize("limit, files", [(1024, 5000), (24, 1000)], ids=["the usual limit", "a low limit"])
def test_interleaved_chunks_of_many_files_fit_under_the_descriptor_limit(child, tmp_path, receiver, limit, files):
    if not shutil.which("prlimit"):
        pytest.skip("no prlimit here")
    folder = tmp_path / "dl"
    code = CHILD.format(tests=TESTS, prelude="", new_epoch=NEW_EPOCH, wait=patient(120))
    # Parts of 16 bytes: every file comes in three, the first of each, then the second, then the third.
    p = child("import os, sys; os.execvp('prlimit', ['prlimit', '--nofile=%d', sys.executable, '-c', sys.argv[1],"
              " *sys.argv[2:]])" % limit, code, receiver, folder, files, -1, 16, 1)
    assert p.stdout.readline().strip() == "ready"
    assert p.stdout.readline().strip() == "done"
    p.wait()
    assert targets_whole(folder, files) == files
    got = state(folder)
    assert sorted(got) == names(files)
    assert all(got["f%05d.bin" % i] == (40, NEW_EPOCH + i) for i in range(files))


@RECEIVERS
@pytest.mark.parametrize("prelude", ["", NAMED_COPIES], ids=["unnamed copies", "named copies"])
def test_interleaved_parts_of_more_files_than_are_kept_open_land_whole(client, peer, tmp_path, receiver, prelude,
                                                                       monkeypatch):
    if prelude:
        monkeypatch.delattr(os, "O_TMPFILE")
    files, folder = 400, tmp_path / "dl"
    old_copies(folder, files)
    peer.chunk_size = 16
    peer.interleave = True
    for i in range(files):
        peer.put_file("/data/f%05d.bin" % i, b"new %05d " % i * 4, NEW_EPOCH + i)
    download(receiver, client, folder)
    assert targets_whole(folder, files) == files
    got = state(folder)
    assert sorted(got) == names(files) and all(got["f%05d.bin" % i] == (40, NEW_EPOCH + i) for i in range(files))


@RECEIVERS
def test_a_folder_that_cannot_be_written_keeps_no_other_file_from_its_place(client, peer, tmp_path, receiver):
    import subprocess

    dl = tmp_path / "dl"
    local_file(dl / "locked" / "x.bin", b"the user's x", OLD_EPOCH)
    for name in ("a.bin", "locked/x.bin", "z.bin"):
        peer.put_file("/data/" + name, b"the worker's " + name.encode(), NEW_EPOCH)
    if not shutil.which("chattr") or subprocess.run(["chattr", "+i", str(dl / "locked")]).returncode != 0:
        pytest.skip("no immutable folders here")
    try:
        with pytest.raises(OSError) as info:
            download(receiver, client, dl)
    finally:
        subprocess.run(["chattr", "-i", str(dl / "locked")], check=True)
    assert info.value.filename == "/data/locked/x.bin"
    assert (dl / "locked" / "x.bin").read_bytes() == b"the user's x"
    assert (dl / "a.bin").read_bytes() == b"the worker's a.bin" and (dl / "z.bin").read_bytes() == b"the worker's z.bin"
    assert sorted(state(dl)) == ["a.bin", "locked/x.bin", "z.bin"]


@RECEIVERS
def test_a_download_removes_only_the_copies_left_in_its_stage_folders(client, peer, tmp_path, receiver):
    dl = tmp_path / "dl"
    stage = dl / "sub" / ".quorvanecore-download"
    # Files of the user's that look like copies by their names alone.
    local_file(stage / "0123456789abcdef.part", b"the user's own file")
    local_file(stage / "notes.txt", b"no copy of ours")
    peer.put_file("/data/sub/f.bin", b"data", NEW_EPOCH)
    assert listed(dl) == []  # never listed, so never uploaded nor copied
    download(receiver, client, dl)
    assert sorted(state(dl)) == ["sub/.quorvanecore-download/0123456789abcdef.part",
                                 "sub/.quorvanecore-download/notes.txt", "sub/f.bin"]
    assert (stage / "0123456789abcdef.part").read_bytes() == b"the user's own file"


# ------------------------------------------------------------- downloads sharing a folder, and its stage

def download_cut(receiver, client, folder, path, cut):
    if receiver == "api_download_files":
        client.api_download_files([path], str(folder), cut, True)
        return
    from quorvanecore.movejobs import NodeToLocalFileTransferHandler

    handler = NodeToLocalFileTransferHandler(client, [path], str(folder), None, cut)
    assert handler.load_source_file_status().success
    assert handler.load_target_file_status().success
    handler.transfer()


@RECEIVERS
@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
def test_clients_of_one_process_downloading_into_one_folder_all_succeed(sl, peer, tmp_path, receiver, named,
                                                                         monkeypatch):
    import threading
    import traceback

    from peers.worker import local_client

    if named and hasattr(os, "O_TMPFILE"):
        monkeypatch.delattr(os, "O_TMPFILE")
    threads, files, rounds, dl = 8, 2, 100, tmp_path / "dl"
    peer.chunk_size = 16
    peer.interleave = True
    for t in range(threads):
        for i in range(files):
            peer.put_file("/data/t%d/f%d_%02d.bin" % (t, t, i), b"new %d %02d " % (t, i) * 4, NEW_EPOCH + i)
    dl.mkdir()
    errors = []

    def run(t):
        client = local_client(sl, peer.port, timeout=patient(60))
        for _ in range(rounds):
            try:
                download_cut(receiver, client, dl, "/data/t%d" % t, "/data/t%d" % t)
            except Exception as e:  # noqa: BLE001  (every failure is the test's finding)
                errors.append(traceback.format_exc())
            for i in range(files):  # changed again for the next round
                os.utime(dl / ("f%d_%02d.bin" % (t, i)), (OLD_EPOCH, OLD_EPOCH))

    workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == [], "\n".join(errors)
    assert sorted(state(dl)) == sorted("f%d_%02d.bin" % (t, i) for t in range(threads) for i in range(files))
    for t in range(threads):
        for i in range(files):
            assert (dl / ("f%d_%02d.bin" % (t, i))).read_bytes() == b"new %d %02d " % (t, i) * 4


def held_download(receiver, client, folder, after):
    """A download in a thread whose receiver has taken `after` parts when the returned event is set."""
    import threading

    from quorvanecore.movejobs import NodeToLocalFileTransferHandler

    reached, outcome = threading.Event(), []

    def counted(real):
        seen = [0]

        def receive(data, result, footer):
            real(data, result, footer)
            seen[0] += 1
            if seen[0] == after:
                reached.set()
        return receive

    def run():
        try:
            if receiver == "api_download_files":
                client._api_download_files_request_handler = counted(client._api_download_files_request_handler)
                client.api_download_files(["/data"], str(folder), "/data", True)
            else:
                h = NodeToLocalFileTransferHandler(client, ["/data"], str(folder), None, "/data")
                h._api_download_files_request_handler = counted(h._api_download_files_request_handler)
                assert h.load_source_file_status().success and h.load_target_file_status().success
                h.transfer()
            outcome.append(None)
        except Exception as e:  # noqa: BLE001  (handed to the test)
            outcome.append(e)
        finally:
            reached.set()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, reached, outcome


def other_file_system(tmp_path):
    """A folder on another file system than tmp_path, or a skip."""
    import tempfile

    for root in ("/dev/shm", "/run", "/var/tmp"):
        if os.path.isdir(root) and os.access(root, os.W_OK) and os.stat(root).st_dev != os.stat(tmp_path).st_dev:
            return tempfile.mkdtemp(dir=root)
    pytest.skip("no second file system to point a link at")


@RECEIVERS
@pytest.mark.parametrize("how, named", [("moved away", False), ("moved away", True), ("removed", False)])
def test_a_stage_folder_replaced_by_a_link_mid_download_is_never_written_through(client, peer, tmp_path, receiver,
                                                                                 how, named, monkeypatch):
    if named and hasattr(os, "O_TMPFILE"):
        monkeypatch.delattr(os, "O_TMPFILE")
    elif not named and not hasattr(os, "O_TMPFILE"):
        pytest.skip("no unnamed files on this platform")
    files, folder = 300, tmp_path / "dl"
    old_copies(folder, files)
    watcher = other_file_system(tmp_path)
    try:
        for i in range(files):
            peer.put_file("/data/f%05d.bin" % i, b"new %05d " % i * 4, NEW_EPOCH + i)
        peer.hold_after = 150
        thread, reached, outcome = held_download(receiver, client, folder, 150)
        assert reached.wait(patient(60))
        stage = folder / ".quorvanecore-download"
        if how == "removed":
            os.rmdir(stage)  # empty: its copies have no names
        else:
            os.rename(stage, tmp_path / "moved")
        os.symlink(watcher, stage)
        peer.release.set()
        thread.join()
        assert os.listdir(watcher) == []
        if how == "removed":
            assert isinstance(outcome[0], OSError) and outcome[0].filename == str(stage)
            targets_whole(folder, files)
        else:
            assert outcome == [None]
            assert targets_whole(folder, files) == files
            assert os.listdir(tmp_path / "moved") == []
    finally:
        shutil.rmtree(watcher)


LISTED_OUTSIDE = {
    "through a link": ("lnk/x.bin", "lies outside"),
    "the stage folder's name": (".quorvanecore-download", "holds the copies"),
    "inside a folder of the stage's name": ("sub/.quorvanecore-download/x.bin", "holds the copies"),
}


@RECEIVERS
@pytest.mark.parametrize("case", list(LISTED_OUTSIDE))
def test_a_refused_listed_name_stops_the_download_before_anything_is_replaced(client, peer, tmp_path, receiver, case):
    name, words = LISTED_OUTSIDE[case]
    dl, elsewhere = tmp_path / "dl", tmp_path / "elsewhere"
    elsewhere.mkdir()
    for i in range(60):
        local_file(dl / ("f%02d.bin" % i), b"the user's %02d" % i, OLD_EPOCH)
        peer.put_file("/data/f%02d.bin" % i, b"the worker's %02d" % i, NEW_EPOCH)
    os.symlink(elsewhere, dl / "lnk")
    peer.put_file("/data/" + name, b"the worker's odd file", NEW_EPOCH)
    before = state(dl)
    with pytest.raises(ValueError, match=words) as info:
        download(receiver, client, dl)
    assert "/data/" + name in str(info.value)
    assert asked_for(peer) == []
    assert state(dl) == before and os.listdir(elsewhere) == []


@RECEIVERS
@pytest.mark.parametrize("in_the_way", ["file", "link to a folder", "dangling link", "another owner's folder"])
def test_a_stage_folder_that_cannot_be_used_is_named(client, peer, tmp_path, receiver, in_the_way):
    dl, stage = tmp_path / "dl", tmp_path / "dl" / ".quorvanecore-download"
    local_file(dl / "a.bin", b"the user's a", OLD_EPOCH)
    if in_the_way == "file":
        stage.write_bytes(b"the user's own file")
    elif in_the_way == "another owner's folder":
        if os.geteuid() != 0:
            pytest.skip("only root can make a folder of another owner's")
        stage.mkdir()
        os.chown(stage, 65534, 65534)
    else:
        (tmp_path / "there").mkdir()
        os.symlink(tmp_path / ("there" if in_the_way == "link to a folder" else "nowhere"), stage)
    peer.put_file("/data/a.bin", b"the worker's a", NEW_EPOCH)
    with pytest.raises(OSError) as info:
        download(receiver, client, dl)
    assert info.value.filename == str(stage)
    assert (dl / "a.bin").read_bytes() == b"the user's a"
    if in_the_way.startswith(("link", "dangling")):
        assert os.listdir(tmp_path / "there") == []


@RECEIVERS
@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
def test_a_download_that_ends_leaves_the_stage_of_one_still_running_in_place(client, make_client, peer, tmp_path,
                                                                             receiver, named, monkeypatch):
    if named and hasattr(os, "O_TMPFILE"):
        monkeypatch.delattr(os, "O_TMPFILE")
    files, folder = 300, tmp_path / "dl"
    old_copies(folder, files)
    for i in range(files):
        peer.put_file("/data/f%05d.bin" % i, b"new %05d " % i * 4, NEW_EPOCH + i)
    peer.put_file("/other/o.bin", b"another file", NEW_EPOCH)
    peer.hold_after = 150
    thread, reached, outcome = held_download(receiver, client, folder, 150)
    try:
        assert reached.wait(patient(60))
        stage = folder / ".quorvanecore-download"
        held = os.lstat(stage)
        peer.hold_after = None  # the other download's stream is not held
        download_cut(receiver, make_client(peer), folder, "/other", "/other")
        assert (folder / "o.bin").read_bytes() == b"another file"
        now = os.lstat(stage)
        assert (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino)
    finally:
        peer.release.set()
        thread.join()
    assert outcome == [None]
    assert targets_whole(folder, files) == files
    assert sorted(state(folder)) == sorted(names(files) + ["o.bin"])


# ------------------------------------------------------------- every folder held by a descriptor
# A download holds each folder it writes into by a descriptor, from the target
# folder (as resolved at the start) down, one level at a time and never through
# a link. A folder, or one above it, swapped mid-download for a link or for
# another folder gets nothing written through what stands there now: the
# files land in the folder the download holds, wherever it went, or the
# download fails naming that folder.

def stage_folders(folder):
    """Every stage folder under `folder`, empty ones included."""
    return [os.path.relpath(os.path.join(root, d), folder) for root, dirs, _ in os.walk(folder)
            for d in dirs if d == ".quorvanecore-download"]


def copies_kind(named, monkeypatch):
    if named and hasattr(os, "O_TMPFILE"):
        monkeypatch.delattr(os, "O_TMPFILE")
    elif not named and not hasattr(os, "O_TMPFILE"):
        pytest.skip("no unnamed files on this platform")


# case -> (the files' folder below the target folder, the folder swapped, below tmp_path; the target is p/dl)
SWAPPED = {
    "the folder": ("", "p/dl"),
    "a subfolder": ("sub", "p/dl/sub"),
    "a parent": ("", "p"),
    "a subfolder's parent": ("a/b", "p/dl/a"),
}


@RECEIVERS
@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
@pytest.mark.parametrize("how", ["a link", "another folder"])
@pytest.mark.parametrize("case", list(SWAPPED))
def test_a_folder_swapped_mid_download_gets_nothing_written_through_it(client, peer, tmp_path, receiver, named, how,
                                                                       case, monkeypatch):
    import resource

    copies_kind(named, monkeypatch)
    inner, swapped = SWAPPED[case]
    files, dl, swapped = 300, tmp_path / "p" / "dl", tmp_path / swapped
    where = dl / inner
    rest = where.relative_to(swapped)  # the files' folder below the one swapped
    old_copies(where, files)
    for i in range(files):
        peer.put_file(posixpath.join("/data", inner, "f%05d.bin" % i), b"new %05d " % i * 4, NEW_EPOCH + i)
    # What is put in the swapped folder's place: the same folders, with files of the targets' names.
    elsewhere = tmp_path / "elsewhere"
    for i in range(files):
        local_file(elsewhere / rest / ("f%05d.bin" % i), b"elsewhere %05d" % i, OLD_EPOCH)
    before = state(elsewhere)
    peer.hold_after = 150
    thread, reached, outcome = held_download(receiver, client, dl, 150)
    moved = swapped.with_name(swapped.name + ".moved")
    try:
        assert reached.wait(patient(60))
        os.rename(swapped, moved)
        if how == "a link":
            os.symlink(elsewhere, swapped)
            there = elsewhere
        else:
            os.rename(elsewhere, swapped)
            there = swapped
    finally:
        peer.release.set()
        thread.join()
    assert state(there) == before  # nothing written through what stands there now
    held = moved / rest
    if outcome != [None] and resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 4 * 1024:
        # Under a small descriptor limit the folder may have to be opened again: the download then fails naming it.
        assert isinstance(outcome[0], SystemError), outcome
        assert os.path.join(os.path.realpath(swapped.parent), swapped.name) in str(outcome[0]), outcome
        targets_whole(held, files)
    else:
        assert outcome == [None]
        assert targets_whole(held, files) == files  # in the folder the download holds, wherever it went
    assert sorted(state(moved)) == sorted(str(rest / n) for n in names(files))
    assert stage_folders(moved) == [] and stage_folders(there) == []  # the stage went with the download


# argv: receiver, folder, parts held back after; the files: sub/f*, other/g*, then sub/h*
REOPEN_CHILD = """
import os, sys, threading, time
sys.path.insert(0, {tests!r})
{prelude}
from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client
import quorvanecore.socketlink as sl
from quorvanecore.movejobs import NodeToLocalFileTransferHandler

receiver, folder, hold = sys.argv[1], sys.argv[2], int(sys.argv[3])
peer = WorkerPeer.on_free_port(LOCAL_FIRST_PORT).__enter__()
peer.hold_after = hold
go = folder + ".go"


def release():
    while not os.path.exists(go):
        time.sleep(0.02)
    peer.release.set()


threading.Thread(target=release, daemon=True).start()
for first in ("sub/f", "other/g", "sub/h"):
    for i in range(100):
        peer.put_file("/data/%s%03d.bin" % (first, i), b"new %s%03d" % (first.encode(), i), {new_epoch} + i)
client = local_client(sl, peer.port, timeout={wait})
seen = [0]


def counted(real):
    def receive(data, result, footer):
        real(data, result, footer)
        seen[0] += 1
        if seen[0] == hold:
            print("held", flush=True)
    return receive


try:
    if receiver == "api_download_files":
        client._api_download_files_request_handler = counted(client._api_download_files_request_handler)
        client.api_download_files(["/data"], folder, "/data", True)
    else:
        h = NodeToLocalFileTransferHandler(client, ["/data"], folder, None, "/data")
        h._api_download_files_request_handler = counted(h._api_download_files_request_handler)
        assert h.load_source_file_status().success and h.load_target_file_status().success
        h.transfer()
    print("done", flush=True)
except Exception as e:
    print("error", type(e).__name__, e, flush=True)
"""


@RECEIVERS
@pytest.mark.parametrize("prelude", ["", NAMED_COPIES], ids=["unnamed copies", "named copies"])
@pytest.mark.parametrize("how", ["a link", "another folder", "nothing"])
def test_a_folder_let_go_and_found_swapped_when_opened_again_fails_the_download_naming_it(child, tmp_path, receiver,
                                                                                        prelude, how):
    if not shutil.which("prlimit"):
        pytest.skip("no prlimit here")
    dl, elsewhere = tmp_path / "dl", tmp_path / "elsewhere"
    for i in range(100):
        local_file(elsewhere / ("h%03d.bin" % i), b"elsewhere %03d" % i, OLD_EPOCH)
    before = state(elsewhere)
    code = REOPEN_CHILD.format(tests=TESTS, prelude=prelude, new_epoch=NEW_EPOCH, wait=patient(120))
    # Few descriptors: sub's copies are in place, and sub let go, long before its h files come.
    p = child("import os, sys; os.execvp('prlimit', ['prlimit', '--nofile=64', sys.executable, '-c', sys.argv[1],"
              " *sys.argv[2:]])", code, receiver, dl, 200)
    assert p.stdout.readline().strip() == "held"
    os.rename(dl / "sub", tmp_path / "sub.moved")
    if how == "a link":
        os.symlink(elsewhere, dl / "sub")
    elif how == "another folder":
        os.rename(elsewhere, dl / "sub")
    (tmp_path / "dl.go").write_bytes(b"")
    last = p.stdout.readline().strip()
    p.wait()
    assert last == ("error SystemError Cloud not download files. The folder %s was moved or replaced while the "
                    "download wrote to it" % os.path.join(os.path.realpath(dl), "sub")), last
    if how != "nothing":
        assert state(dl / "sub" if how == "another folder" else elsewhere) == before
    moved = state(tmp_path / "sub.moved")
    # Every f file whole in the folder moved away, and nothing else there (copies are named in the target
    # folder's stage folder).
    assert sorted(moved) == ["f%03d.bin" % i for i in range(100)]
    assert all((tmp_path / "sub.moved" / n).read_bytes() == b"new sub/f" + n[1:4].encode() for n in moved)
    assert stage_folders(tmp_path / "sub.moved") == []


# ------------------------------------------------------------- entries that map onto a folder

FOLDER_ENTRIES = {
    "the folder itself": (["/data/"], "^Refusing to write /data/: it maps onto the folder .* itself$"),
    "a folder, listed first": (["/data/sub", "/data/sub/x.bin"],
                               "^Refusing to write /data/sub: it maps onto a folder here, the one that holds the "
                               "worker's /data/sub/x.bin$"),
    "a folder, listed last": (["/data/sub/x.bin", "/data/sub"],
                              "^Refusing to write /data/sub: it maps onto a folder here, the one that holds the "
                              "worker's /data/sub/x.bin$"),
    "a folder further up": (["/data/a/b/c.bin", "/data/a"],
                            "^Refusing to write /data/a: it maps onto a folder here, the one that holds the "
                            "worker's /data/a/b/c.bin$"),
}


@RECEIVERS
@pytest.mark.parametrize("case", list(FOLDER_ENTRIES))
def test_an_entry_that_maps_onto_a_folder_is_refused_before_anything_is_asked_for(client, peer, tmp_path, receiver,
                                                                                  case):
    entries, words = FOLDER_ENTRIES[case]
    dl = tmp_path / "dl"
    for i in range(5):
        local_file(dl / ("f%d.bin" % i), b"the user's %d" % i, OLD_EPOCH)
        peer.put_file("/data/f%d.bin" % i, b"the worker's %d" % i, NEW_EPOCH)
    for path in entries:
        peer.put_file(path, b"odd", NEW_EPOCH)
    before = state(dl)
    with pytest.raises(ValueError, match=words):
        download(receiver, client, dl)
    assert asked_for(peer) == []
    assert state(dl) == before


# ------------------------------------------------------------- a stage folder the copies cannot use

@RECEIVERS
@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
@pytest.mark.parametrize("how", ["another file system", "read-only"])
def test_a_copy_the_stage_folder_refuses_names_the_stage_folder(client, peer, tmp_path, receiver, named, how,
                                                               monkeypatch):
    import subprocess

    copies_kind(named, monkeypatch)
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting needs root")
    dl, stage = tmp_path / "dl", tmp_path / "dl" / ".quorvanecore-download"
    local_file(dl / "a.bin", b"the user's a", OLD_EPOCH)
    stage.mkdir()
    options = "size=1m" + (",ro" if how == "read-only" else "")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(stage)], capture_output=True).returncode:
        pytest.skip("cannot mount here")
    try:
        peer.put_file("/data/a.bin", b"the worker's a", NEW_EPOCH)
        with pytest.raises(OSError) as info:
            download(receiver, client, dl)
    finally:
        subprocess.run(["umount", "-l", str(stage)], check=True)
    assert info.value.errno == (errno.EXDEV if how == "another file system" else errno.EROFS), info.value
    assert info.value.filename == str(stage), info.value
    assert state(dl) == {"a.bin": (len(b"the user's a"), OLD_EPOCH)}


@RECEIVERS
@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
def test_a_folder_on_another_file_system_names_its_copies_in_a_stage_folder_of_its_own(client, peer, tmp_path,
                                                                                      receiver, named, monkeypatch):
    import subprocess

    copies_kind(named, monkeypatch)
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting needs root")
    dl = tmp_path / "dl"
    (dl / "mnt").mkdir(parents=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(dl / "mnt")],
                      capture_output=True).returncode:
        pytest.skip("cannot mount here")
    try:
        local_file(dl / "mnt" / "b.bin", b"the user's b", OLD_EPOCH)
        for name in ("a.bin", "mnt/b.bin", "mnt/sub/c.bin"):
            peer.put_file("/data/" + name, b"the worker's " + name.encode(), NEW_EPOCH)
        download(receiver, client, dl)
        got = state(dl)
        assert stage_folders(dl) == []
    finally:
        subprocess.run(["umount", "-l", str(dl / "mnt")], check=True)
    assert got == {name: (len(b"the worker's " + name.encode()), NEW_EPOCH)
                   for name in ("a.bin", "mnt/b.bin", "mnt/sub/c.bin")}


# ------------------------------------------------------------- what a killed named copy leaves

@RECEIVERS
@pytest.mark.parametrize("fetch", [True, False], ids=["files to fetch", "nothing to fetch"])
def test_a_named_copy_killed_before_its_naming_is_removed_by_the_next_download(client, peer, tmp_path, receiver,
                                                                               fetch):
    dl = tmp_path / "dl"
    stage = dl / "sub" / ".quorvanecore-download"
    peer.put_file("/data/sub/f.bin", b"data", NEW_EPOCH)
    if not fetch:
        local_file(dl / "sub" / "f.bin", b"data", NEW_EPOCH)
    stage.mkdir(parents=True)

    def put(name, data=b"", mode=0):
        (stage / name).write_bytes(data)
        os.chmod(stage / name, mode)

    put("0123456789abcdef.new")  # what a kill leaves between making a named copy and naming it
    kept = ["fedcba9876543210.new", "00112233445566aa.new", "0123456789ABCDEF.new", "0123456789abcde.new",
            "linked.txt", "aabbccddeeff0011.new"]
    put(kept[0], mode=0o644)  # a file of that name with permissions: the user's
    put(kept[1], b"x")  # one with bytes in it
    put(kept[2])  # another spelling
    put(kept[3])  # another length
    put(kept[5])
    os.link(stage / kept[5], stage / kept[4])  # one with another name
    download(receiver, client, dl)
    assert sorted(os.listdir(stage)) == sorted(kept)
    assert (dl / "sub" / "f.bin").read_bytes() == b"data"


@RECEIVERS
def test_named_copies_land_with_the_permissions_of_a_new_file(client, peer, tmp_path, receiver, monkeypatch):
    import stat

    copies_kind(True, monkeypatch)
    mask = os.umask(0o022)
    os.umask(mask)
    peer.put_file("/data/new.bin", b"data", NEW_EPOCH)
    download(receiver, client, tmp_path / "dl")
    assert stat.S_IMODE(os.stat(tmp_path / "dl" / "new.bin").st_mode) == 0o666 & ~mask


# argv: the folder, the receiver, the kind of copy, {name: mode}. The user's
# old copies, then a download over them, as the user running it.
DOWNLOAD_AS_WRITER = """
import json, os, sys
folder, receiver, kind, modes = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
if kind == "named" and hasattr(os, "O_TMPFILE"):
    del os.O_TMPFILE
from peers.worker import LOCAL_FIRST_PORT, WorkerPeer, local_client
import quorvanecore.socketlink as sl
from quorvanecore.movejobs import NodeToLocalFileTransferHandler
os.umask(0o022)
for name, mode in modes.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"the user's old copy")
    os.chmod(os.path.join(folder, name), mode)
with WorkerPeer.on_free_port(LOCAL_FIRST_PORT) as peer:
    for name in modes:
        peer.put_file("/data/" + name, b"the worker's " + name.encode(), 1_700_000_000.25)
    client = local_client(sl, peer.port, timeout=float(sys.argv[5]))
    if receiver == "api_download_files":
        client.api_download_files(["/data"], folder, "/data", True)
    else:
        handler = NodeToLocalFileTransferHandler(client, ["/data"], folder, None, "/data")
        assert handler.load_source_file_status().success and handler.load_target_file_status().success
        handler.transfer()
"""


@RECEIVERS
@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
def test_a_download_by_a_user_without_root_keeps_the_set_id_bits(without_root, receiver, named):
    if not named and not hasattr(os, "O_TMPFILE"):
        pytest.skip("no unnamed files on this platform")
    import json
    import stat

    writer = without_root("peers.worker", "quorvanecore.socketlink", "quorvanecore.movejobs")
    modes = {"setuid.bin": 0o4750, "setgid.bin": 0o2750, "both.bin": 0o6755, "plain.bin": 0o640}
    out = writer.run(DOWNLOAD_AS_WRITER, writer.folder, receiver, "named" if named else "unnamed", json.dumps(modes),
                     patient(60))
    assert out.returncode == 0, out.stdout + out.stderr
    got = {p.name: (p.read_bytes(), stat.S_IMODE(os.stat(p).st_mode)) for p in writer.folder.iterdir()}
    assert got == {name: (b"the worker's " + name.encode(), mode) for name, mode in modes.items()}


# ------------------------------------------------------------- no stage left behind

def leftover_named_copy(stage):
    """What a download killed between making a named copy and naming it leaves."""
    stage.mkdir(parents=True, exist_ok=True)
    (stage / "0123456789abcdef.new").write_bytes(b"")
    os.chmod(stage / "0123456789abcdef.new", 0)


@RECEIVERS
@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
def test_a_download_whose_files_all_lie_in_subfolders_leaves_no_stage_folder(client, peer, tmp_path, receiver, named,
                                                                              monkeypatch):
    copies_kind(named, monkeypatch)
    dl = tmp_path / "dl"
    local_file(dl / "a" / "f.bin", b"the user's f", OLD_EPOCH)
    for round in range(3):
        for name in ("a/f.bin", "a/b/g.bin", "c/h.bin"):
            peer.put_file("/data/" + name, b"the worker's %s, round %d" % (name.encode(), round), NEW_EPOCH + round)
        download(receiver, client, dl)
        assert stage_folders(dl) == [], round
        assert sorted(state(dl)) == ["a/b/g.bin", "a/f.bin", "c/h.bin"]
        assert (dl / "c" / "h.bin").read_bytes() == b"the worker's c/h.bin, round %d" % round


@RECEIVERS
@pytest.mark.parametrize("fetch", [True, False], ids=["files to fetch", "nothing to fetch"])
def test_what_a_killed_download_left_in_the_target_folders_stage_goes_with_the_stage(client, peer, tmp_path, receiver,
                                                                                    fetch):
    # Its files all lie in subfolders: the target folder's stage still served them.
    dl = tmp_path / "dl"
    peer.put_file("/data/sub/f.bin", b"data", NEW_EPOCH)
    if not fetch:
        local_file(dl / "sub" / "f.bin", b"data", NEW_EPOCH)
    leftover_named_copy(dl / ".quorvanecore-download")
    (dl / "sub" / ".quorvanecore-download").mkdir(parents=True)  # an empty one an older version left
    download(receiver, client, dl)
    assert (len(asked_for(peer)) == 1) == fetch
    assert stage_folders(dl) == []
    assert sorted(state(dl)) == ["sub/f.bin"] and (dl / "sub" / "f.bin").read_bytes() == b"data"


# ------------------------------------------------------------- files the worker sends without listing them

# case -> (the unlisted file, sent before the listed ones, the refusal's words)
UNLISTED = {
    "through a listed file, after it": ("/data/a.bin/x", False,
                                        "^Refusing to write /data/a.bin/x: the worker listed /data/a.bin as a file, "
                                        "which it would make a folder$"),
    "through a listed file, before it": ("/data/a.bin/x", True,
                                         "^Refusing to write /data/a.bin/x: the worker listed /data/a.bin as a file"),
    "deep through a listed file, before it": ("/data/a.bin/y/z.bin", True,
                                              "^Refusing to write /data/a.bin/y/z.bin: the worker listed /data/a.bin "
                                              "as a file"),
    "onto a listed file's folder, before it": ("/data/sub", True,
                                               "^Refusing to write /data/sub: it maps onto a folder here, the one "
                                               "that holds the worker's /data/sub/x.bin$"),
    "onto a listed file's folder, after it": ("/data/sub", False,
                                              "^Refusing to write /data/sub: it maps onto a folder here, the one "
                                              "that holds the worker's /data/sub/x.bin$"),
}


@pytest.mark.parametrize("receiver", ["api_download_files", "transfer", "transfer, every file"])
@pytest.mark.parametrize("case", list(UNLISTED))
def test_an_unlisted_file_never_takes_a_listed_files_place(client, peer, tmp_path, receiver, case):
    from quorvanecore.movejobs import NodeToLocalFileTransferHandler

    stray, first, words = UNLISTED[case]
    error = ValueError
    if receiver != "transfer, every file" and "folder" in case:
        # Only the changed files were asked for: a file beside them is refused as such.
        error, words = SystemError, "^Cloud not download files. The worker sent %s, which was neither asked " % stray
    dl = tmp_path / "dl"
    local_file(dl / "z.bin", b"the user's z", OLD_EPOCH)
    listed_files = {"a.bin": b"the worker's a", "sub/x.bin": b"the worker's x", "z.bin": b"the worker's z"}
    for name, data in listed_files.items():
        peer.put_file("/data/" + name, data, NEW_EPOCH)
    peer.send_unlisted(stray, b"an unlisted file", first)
    with pytest.raises(error, match=words):
        if receiver == "transfer, every file":  # the folder asked for as a whole, with the listing
            h = NodeToLocalFileTransferHandler(client, ["/data"], str(dl), None, "/data", skip_unmodified_files=False)
            assert h.load_source_file_status().success and h.load_target_file_status().success
            h.transfer()
        else:
            download(receiver, client, dl)
    got = state(dl)
    # Nothing made for the unlisted file: each name holds a listed file, whole, or nothing yet.
    assert set(got) <= set(listed_files), got
    assert not (dl / "a.bin").is_dir() and not (dl / "sub").is_file()
    for name in got:
        assert (dl / name).read_bytes() in (listed_files[name], b"the user's z"), name
    assert stage_folders(dl) == []


# ------------------------------------------------------------- a held folder removed

@RECEIVERS
@pytest.mark.parametrize("named", [False, True], ids=["unnamed copies", "named copies"])
@pytest.mark.parametrize("how", ["removed", "removed and made anew"])
def test_a_held_subfolder_removed_mid_download_fails_naming_it(client, peer, tmp_path, receiver, named, how,
                                                              monkeypatch):
    copies_kind(named, monkeypatch)
    files, dl = 300, tmp_path / "dl"
    sub = dl / "sub"
    old_copies(sub, files)
    for i in range(files):
        peer.put_file("/data/sub/f%05d.bin" % i, b"new %05d " % i * 4, NEW_EPOCH + i)
    peer.hold_after = 150
    thread, reached, outcome = held_download(receiver, client, dl, 150)
    try:
        assert reached.wait(patient(60))
        shutil.rmtree(sub)
        if how == "removed and made anew":
            sub.mkdir()
    finally:
        peer.release.set()
        thread.join()
    assert len(outcome) == 1 and isinstance(outcome[0], SystemError), outcome
    assert str(outcome[0]) == ("Cloud not download files. The folder %s was moved or replaced while the download "
                               "wrote to it" % os.path.join(os.path.realpath(dl), "sub"))
    assert sorted(state(dl)) == []  # nothing written where the folder stood, nor left in a stage
    assert stage_folders(dl) == []
