"""Transfers take local paths as users write them: "~" and "~user", a
missing source, "..", named pipes, sockets and devices, a file given twice or
under two spellings; a download stopped by a fault here names the place here.
Each upload case runs through `api_upload_files` and the upload transfer
handler, each download case through `api_download_files` and the download
transfer handler, against the worker stand-in."""
import errno
import hashlib
import itertools
import os
import pathlib
import posixpath
import shutil
import subprocess
import tempfile
import tracemalloc

import pytest
from hypothesis import HealthCheck, assume, example, given, settings, strategies as st

from busy_files import OneFileOs, SizeZero, changed, gone, past_64_mib_at_size_zero, sparse, unreadable
from odd_files import in_a_thread, odd_entries, pipes, refusal
from other_user import pretend_user
from peers.worker import Out, result_footer, wait_for
from peers.worker import local_file as write

EPOCH = 1_700_000_000.25
STOP = {"STOP_MULTI_PART_APP_TO_NODE": True}
MIB = 1024 * 1024


def by_client(client, paths, node_dir, cut=None, skip=True):
    client.api_upload_files(paths, node_dir, cut, True, skip)
    client.api_stop_multipart_app_to_node()


def by_handler(client, paths, node_dir, cut=None, skip=True):
    import quorvanecore.movejobs as mj

    handler = mj.LocalToNodeFileTransferHandler(client, paths, node_dir, None, cut, skip)
    assert handler.load_source_file_status().success
    handler.load_target_file_status()
    handler.transfer()


def download_by_client(client, paths, folder, cut=None, skip=True):
    client.api_download_files(paths, folder, cut, True, skip)


def download_by_handler(client, paths, folder, cut=None, skip=True):
    import quorvanecore.movejobs as mj

    handler = mj.NodeToLocalFileTransferHandler(client, paths, folder, None, cut, skip)
    assert handler.load_source_file_status().success
    assert handler.load_target_file_status().success
    handler.transfer()


@pytest.fixture(params=["api_upload_files", "handler"])
def upload(request):
    return by_client if request.param == "api_upload_files" else by_handler


@pytest.fixture(params=["api_download_files", "handler"])
def download(request):
    return download_by_client if request.param == "api_download_files" else download_by_handler


def on_worker(peer):
    """The worker's files once every upload stream opened has closed."""
    assert wait_for(lambda: sum(m.footer == STOP for m in peer.messages) >= peer.received["UploadFiles"])
    return {p: bytes(f.data) for p, f in peer.disk.items()}


def nothing_sent(peer):
    return peer.received["UploadFiles"] == 0 and peer.upload_parts == [] and peer.disk == {}


@pytest.fixture
def ann(tmp_path, monkeypatch):
    """A user "ann" whose home is a folder of the test's own."""
    home = tmp_path / "ann-home"
    home.mkdir()
    return pretend_user(monkeypatch, "ann", home)


# ------------------------------------------------------------- "~" and "~user"

@pytest.mark.parametrize("spelling", ["~", "~/", "~ann", "~ann/"])
def test_an_upload_reads_paths_under_a_home(upload, client, peer, fresh_home, ann, spelling):
    home = ann if spelling.startswith("~ann") else fresh_home
    write(home / "data" / "sales.csv", b"city,qty\n", EPOCH)
    write(home / "data" / "more" / "b.csv", b"b\n", EPOCH)
    head = spelling.rstrip("/")
    upload(client, [head + "/data/sales.csv", head + "/data/more"], "/in", cut=spelling)
    assert on_worker(peer) == {"/in/data/sales.csv": b"city,qty\n", "/in/data/more/b.csv": b"b\n"}


@pytest.mark.parametrize("spelling", ["~", "~ann"])
def test_a_download_writes_under_a_home_not_a_folder_named_tilde(download, client, peer, fresh_home, ann, tmp_path,
                                                                  monkeypatch, spelling):
    home = ann if spelling == "~ann" else fresh_home
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    peer.put_file("/data/sales.csv", b"city,qty\n", EPOCH)
    download(client, ["/data/sales.csv"], spelling + "/back", cut="/data")
    assert (home / "back" / "sales.csv").read_bytes() == b"city,qty\n"
    assert os.listdir(work) == []


def test_an_unknown_user_stays_a_name(upload, client, peer, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "~nobody-here" / "a.csv", b"a\n", EPOCH)
    upload(client, ["~nobody-here/a.csv"], "/in")
    assert on_worker(peer) == {"/in/~nobody-here/a.csv": b"a\n"}


# ------------------------------------------------------------- a missing source

@pytest.mark.parametrize("skip", [True, False], ids=["skip unchanged", "send all"])
@pytest.mark.parametrize("case", ["mistyped", "dangling link in a folder", "a loop of links in a folder"])
def test_a_missing_source_is_refused_before_anything_is_sent(upload, client, peer, tmp_path, monkeypatch, skip,
                                                             case):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "src" / "a.csv", b"a\n", EPOCH)
    if case == "mistyped":
        paths, missing, err = ["src/a.csv", "sales.csv"], "sales.csv", errno.ENOENT
        words = "No such file or directory"
    elif case == "dangling link in a folder":
        os.symlink(tmp_path / "gone.csv", tmp_path / "src" / ".#b.csv")  # an editor's lock link
        paths, missing, err = ["src"], os.path.join("src", ".#b.csv"), errno.ENOENT
        words = "A link to nothing (remove it, or name the files one by one)"
    else:
        os.symlink("b.csv", tmp_path / "src" / "b.csv")
        paths, missing, err = ["src"], os.path.join("src", "b.csv"), errno.ELOOP
        words = "A loop of links (remove it, or name the files one by one)"
    with pytest.raises(OSError) as info:
        upload(client, paths, "/in", skip=skip)
    assert info.value.filename == missing and info.value.errno == err
    assert str(info.value) == "[Errno %d] %s: %r" % (err, words, missing)
    assert isinstance(info.value, FileNotFoundError) == (err == errno.ENOENT)
    assert nothing_sent(peer)


# ------------------------------------------------------------- a worker path that does not exist

@pytest.mark.parametrize("skip", [True, False], ids=["skip unchanged", "fetch all"])
@pytest.mark.parametrize("paths, missing", [
    (["/data/slaes.csv"], "/data/slaes.csv"),
    (["/data/sales.csv", "/data/slaes.csv"], "/data/slaes.csv"),
    (["/data/gone", "/data/sales.csv", "/data/slaes.csv"], "/data/gone, /data/slaes.csv"),
    (["/data/slaes.csv", "/data/sales.csv", "/data/slaes.csv"], "/data/slaes.csv"),
], ids=["mistyped", "one of two", "two of three", "named once though asked twice"])
def test_a_worker_path_that_does_not_exist_is_refused_before_anything_is_written(download, client, peer, tmp_path,
                                                                                 skip, paths, missing):
    peer.put_file("/data/sales.csv", b"city,qty\n", EPOCH)
    back = tmp_path / "back"
    with pytest.raises(SystemError) as info:
        download(client, paths, str(back), cut="/data", skip=skip)
    assert str(info.value) == "Cloud not download files. No such file or folder on the worker: " + missing
    assert peer.received["DownloadFiles"] == 0 and not back.exists()
    # The same paths, spelled right, arrive.
    download(client, ["/data/sales.csv"], str(back), cut="/data", skip=skip)
    assert (back / "sales.csv").read_bytes() == b"city,qty\n"


# ------------------------------------------------------------- ".."

# (files to make, under the working folder "work/sub"; the paths given; the
# worker folder; the cut; the local file named; its worker path).
DOT_DOT = {
    "a parent folder": (["../sales.csv"], ["../sales.csv"], "/data/up", None, "../sales.csv",
                        "/data/up/../sales.csv"),
    "colons": (["t/x:..:..:etc:evil"], ["t"], "/in", None, "t/x:..:..:etc:evil", "/in/t/x/../../etc/evil"),
    "through a folder": (["a/b.csv"], ["a/../a/b.csv"], "/in", None, "a/../a/b.csv", "/in/a/../a/b.csv"),
    "left by the cut": (["../x/a.csv"], ["../x/a.csv"], "/in", "x", "../x/a.csv", "/in/../a.csv"),
}


@pytest.mark.parametrize("case", list(DOT_DOT))
def test_a_worker_path_with_dot_dot_is_refused_before_anything_is_sent(upload, client, peer, tmp_path, monkeypatch,
                                                                       case):
    files, paths, node_dir, cut, named, target = DOT_DOT[case]
    work = tmp_path / "work" / "sub"
    work.mkdir(parents=True)
    monkeypatch.chdir(work)
    for i, name in enumerate(files):
        write(work / name, b"file %d" % i, EPOCH)
    with pytest.raises(ValueError) as info:
        upload(client, paths, node_dir, cut=cut, skip=False)
    assert str(info.value) == "Refusing to upload %r to %r: a worker path may not hold \"..\"" % (named, target)
    assert nothing_sent(peer)


def test_a_relative_path_is_read_from_the_working_folder(upload, client, peer, tmp_path, monkeypatch):
    work = tmp_path / "work"
    write(work / "sub" / "a.csv", b"here\n", EPOCH)
    write(tmp_path / "sub" / "a.csv", b"not here\n", EPOCH)
    monkeypatch.chdir(work)
    upload(client, ["sub/a.csv"], "/in")
    assert on_worker(peer) == {"/in/sub/a.csv": b"here\n"}


# ------------------------------------------------------------- pipes, sockets, devices

@pytest.mark.parametrize("skip", [True, False], ids=["skip unchanged", "send all"])
@pytest.mark.parametrize("kinds", [["named pipe"], ["socket"], ["link to a device"],
                                   ["named pipe", "socket", "link to a device"]],
                         ids=["pipe", "socket", "device", "all three"])
def test_a_folder_with_pipes_sockets_or_devices_is_refused_up_front_naming_them(upload, client, peer, tmp_path, skip,
                                                                                kinds):
    src = tmp_path / "src"
    write(src / "a.csv", b"a\n", EPOCH)
    write(src / "z.csv", b"z\n", EPOCH)
    with odd_entries(src, kinds) as odd:
        error = in_a_thread(lambda: upload(client, [str(src)], "/in", cut=str(src), skip=skip), pipes(odd))
    assert isinstance(error, ValueError) and str(error) == refusal("upload", odd), error
    assert nothing_sent(peer)


def test_a_pipe_put_in_a_files_place_after_the_check_is_not_waited_on(client, peer, tmp_path, monkeypatch):
    """The open itself never waits: a FIFO that takes a listed file's place
    between the check and the read is named as gone."""
    src = write(tmp_path / "a.csv", b"a\n", EPOCH)
    real = client._send_file_in_chunks

    def swap_then_send(path, node_path, epoch=None):
        os.unlink(path)
        os.mkfifo(path)
        return real(path, node_path, epoch)

    monkeypatch.setattr(client, "_send_file_in_chunks", swap_then_send)
    error = in_a_thread(lambda: client.api_upload_files([str(src)], "/in", str(tmp_path), False, False), [str(src)])
    assert isinstance(error, SystemError) and str(error) == not_sent_whole(gone(src)), error


# ------------------------------------------------------------- a file that changes while it is sent

CHANGES = {
    "truncated": lambda data, n: data[:len(data) // 3],
    "grown": lambda data, n: data + b"%d" % n,
    "rewritten": lambda data, n: bytes((b + 1 + n) % 256 for b in data),
    "emptied": lambda data, n: b"",
}


def change_after_sends(client, path, sends, kind):
    """Changes `path` right after each send numbered in `sends` (0-based,
    over all the client sends): between two reads of the sender, never
    racing it. Returns the number of sends made so far, as a callable."""
    send = client.api_send_multipart_app_to_node
    count = itertools.count()
    made = []

    def send_then_change(data, footer=None, compress=True):
        send(data, footer, compress)
        n = next(count)
        made.append(n)
        if n in sends:
            path.write_bytes(CHANGES[kind](path.read_bytes(), n))
            # A time of its own: told apart even within one tick of the clock.
            os.utime(path, (EPOCH + 1 + n, EPOCH + 1 + n))

    client.api_send_multipart_app_to_node = send_then_change
    return lambda: len(made)


def stops(peer):
    return sum(m.footer == STOP for m in peer.messages)


def upload_changing(upload, client, peer, path, sends, kind):
    """Uploads `path` (to "/in/<folder>/<name>") while it changes after the given
    sends; the error raised or None, and what the worker holds after."""
    before = stops(peer)
    sent = change_after_sends(client, path, sends, kind)
    # Under a folder of its own on the worker: parts of an earlier failed upload may still arrive.
    target = "/in/%s/%s" % (path.parent.name, path.name)
    try:
        upload(client, [str(path)], "/in", cut=str(path.parent.parent), skip=False)
    except SystemError as e:
        assert not client.multi_part_app_to_node  # the stream was ended
        return e, sent()
    finally:
        del client.api_send_multipart_app_to_node
    assert wait_for(lambda: stops(peer) > before)
    entry = peer.disk.get(target)
    return None, (None if entry is None else bytes(entry.data))


@pytest.fixture
def chunk_1mb(sl):
    conf = sl.basesettings_glbl.config
    before = conf.get("cloud", "upload_chunk_mb", fallback=None)
    conf["cloud"]["upload_chunk_mb"] = "1"
    yield 1024 * 1024
    if before is None:
        conf.remove_option("cloud", "upload_chunk_mb")
    else:
        conf["cloud"]["upload_chunk_mb"] = before


@pytest.mark.parametrize("kind", list(CHANGES))
def test_a_file_that_changed_while_it_was_sent_is_sent_again_whole(upload, client, peer, tmp_path, chunk_1mb, kind):
    src = write(tmp_path / "log.txt", os.urandom(3 * chunk_1mb + 5), EPOCH)
    error, got = upload_changing(upload, client, peer, src, {0}, kind)
    assert error is None
    assert got == src.read_bytes() and got != b"" or kind == "emptied" and got == b""


def test_a_file_that_keeps_changing_fails_the_upload_naming_it(upload, client, peer, tmp_path, chunk_1mb):
    src = write(tmp_path / "log.txt", os.urandom(2 * chunk_1mb), EPOCH)
    error, sent = upload_changing(upload, client, peer, src, set(range(100)), "grown")
    assert str(error) == not_sent_whole(changing(src))
    assert sent >= 3 * 2  # each try read it from its start


# Drawn uploads of a file that changes after some of the sends. Whatever the
# moments, an upload that returns leaves the worker the file as it is now
# (it held still through the last read), and one that fails names the file.
@settings(max_examples=30, derandomize=True, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(size=st.integers(0, 3 * 1024 * 1024 + 3), sends=st.sets(st.integers(0, 9), max_size=6),
       kind=st.sampled_from(list(CHANGES)))
@example(size=10, sends={0}, kind="emptied")  # the worker's first try is replaced by an empty part
@example(size=0, sends=set(), kind="grown")  # an empty file sends nothing
@example(size=2 * 1024 * 1024, sends={1, 3}, kind="truncated")  # the last part of each try
@example(size=1024 * 1024 + 1, sends={0, 2, 4}, kind="rewritten")  # every try: fails
def test_an_upload_leaves_the_worker_a_whole_copy_or_fails_naming_the_file(upload, client, peer, tmp_path, chunk_1mb,
                                                                          size, sends, kind):
    src = write(pathlib.Path(tempfile.mkdtemp(dir=tmp_path)) / "log.txt", os.urandom(size), EPOCH)
    error, got = upload_changing(upload, client, peer, src, sends, kind)
    if error is not None:
        assert str(error) == not_sent_whole(changing(src))
        return
    now = src.read_bytes()
    assert got == now or got is None and now == b""


# ------------------------------------------------------------- files past 64 MiB

def settled(peer):
    """Waits until every upload stream opened has closed."""
    assert wait_for(lambda: sum(m.footer == STOP for m in peer.messages) >= peer.received["UploadFiles"])


def held(peer):
    """The worker's files as (size, SHA-256), whether it keeps bytes or digests."""
    settled(peer)
    return {p: (len(f.data), f.data.hexdigest() if hasattr(f.data, "hexdigest") else
                hashlib.sha256(bytes(f.data)).hexdigest()) for p, f in peer.disk.items()}


def local(*paths):
    return tuple((os.path.getsize(p), hashlib.sha256(p.read_bytes()).hexdigest()) for p in paths)


def test_a_file_past_64_mib_is_sent_whole_in_bounded_memory(upload, client, peer, tmp_path, chunk_1mb):
    size = 64 * MIB + 1  # one byte past what a file whose size reads 0 is read to
    peer.keep_bytes = False
    src = tmp_path / "src" / "big.bin"
    digest = sparse(src, size, EPOCH)
    tracemalloc.start()
    try:
        upload(client, [str(src)], "/in", cut=str(tmp_path), skip=False)
        settled(peer)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert held(peer) == {"/in/src/big.bin": (size, digest)}
    # Client and stand-in together hold a few parts at a time, never the file.
    assert peak < 32 * MIB, peak
    # Unchanged now: the next upload sends nothing of it.
    parts = peer.received["UploadFiles"]
    upload(client, [str(src)], "/in", cut=str(tmp_path))
    assert held(peer) == {"/in/src/big.bin": (size, digest)} and peer.received["UploadFiles"] == parts + 1


# ------------------------------------------------------------- a folder with files that are not sent whole

def not_sent_whole(*words):
    return "Could not upload files. Not sent whole (the other files are whole on the worker): " + "; ".join(words)


def changing(path):
    return changed(path, "sent")


def after_sends(client, monkeypatch, then):
    """Calls then(footer) right after each part the client sends."""
    send = client.api_send_multipart_app_to_node

    def send_then(data, footer=None, compress=True):
        send(data, footer, compress)
        then(footer)

    monkeypatch.setattr(client, "api_send_multipart_app_to_node", send_then, raising=False)


def keeps_changing(path, client, sl, monkeypatch):
    times = itertools.count(1)

    def change(footer):
        if footer["NODE_PATH"].endswith("/" + path.name):
            with open(path, "ab") as f:
                f.write(b"more\n")
            n = next(times)
            os.utime(path, (EPOCH + n, EPOCH + n))

    after_sends(client, monkeypatch, change)
    return changing(path)


def gone_before_the_check(path, client, sl, monkeypatch):
    real = sl.LocalFile.get_file_status

    def listing_then_gone(*args, **kwargs):
        found = real(*args, **kwargs)
        if path.exists():
            path.unlink()
        return found

    monkeypatch.setattr(sl.LocalFile, "get_file_status", staticmethod(listing_then_gone))
    return gone(path)


def gone_while_others_are_sent(path, client, sl, monkeypatch):
    after_sends(client, monkeypatch, lambda footer: path.exists() and path.unlink())
    return gone(path)


def put_in_its_place(path, make):
    if path.is_file():
        path.unlink()
        make(path)


def a_folder_in_its_place_while_others_are_sent(path, client, sl, monkeypatch):
    after_sends(client, monkeypatch, lambda footer: put_in_its_place(path, os.mkdir))
    return gone(path)


def a_pipe_in_its_place_while_others_are_sent(path, client, sl, monkeypatch):
    after_sends(client, monkeypatch, lambda footer: put_in_its_place(path, os.mkfifo))
    return gone(path)


def cannot_be_read(path, client, sl, monkeypatch):
    return unreadable(path)


def size_zero_past_64_mib(path, client, sl, monkeypatch):
    import quorvanecore.movejobs as mj

    sparse(path, 64 * MIB + 1, EPOCH)
    monkeypatch.setattr(sl, "os", OneFileOs(path, SizeZero))
    monkeypatch.setattr(mj, "os", OneFileOs(path, SizeZero))
    return past_64_mib_at_size_zero(path)


NOT_WHOLE = {f.__name__.replace("_", " "): f for f in (keeps_changing, gone_before_the_check,
                                                         gone_while_others_are_sent,
                                                         a_folder_in_its_place_while_others_are_sent,
                                                         a_pipe_in_its_place_while_others_are_sent, cannot_be_read,
                                                         size_zero_past_64_mib)}


def a_folder(tmp_path):
    src = tmp_path / "app"
    others = [write(src / "a.csv", os.urandom(3 * MIB + 7), EPOCH),
              write(src / "sub" / "z.db", os.urandom(2 * MIB), EPOCH + 5)]
    return src, others


@pytest.mark.parametrize("kind", list(NOT_WHOLE))
def test_a_folder_upload_goes_on_past_a_file_not_sent_whole_and_names_it(upload, sl, client, peer, tmp_path,
                                                                          chunk_1mb, monkeypatch, kind):
    peer.keep_bytes = False
    src, others = a_folder(tmp_path)
    odd = write(src / "m.log", b"line\n" * 1000, EPOCH)
    with monkeypatch.context() as m:
        words = NOT_WHOLE[kind](odd, client, sl, m)
        with pytest.raises(SystemError) as info:
            upload(client, [str(src)], "/in", cut=str(tmp_path), skip=False)
    assert str(info.value) == not_sent_whole(words)
    got = held(peer)  # the stream was ended: the worker keeps every other file
    assert (got["/in/app/a.csv"], got["/in/app/sub/z.db"]) == local(*others)
    assert set(got) <= {"/in/app/a.csv", "/in/app/m.log", "/in/app/sub/z.db"}
    # The client is ready: the next upload starts at once (a hang would meet the reply time-out).
    again = write(tmp_path / "b.csv", b"b\n", EPOCH)
    upload(client, [str(again)], "/next", cut=str(tmp_path), skip=False)
    assert held(peer)["/next/b.csv"] == local(again)[0]


def test_every_file_not_sent_whole_is_named_once_in_listing_order(upload, sl, client, peer, tmp_path, chunk_1mb,
                                                                  monkeypatch):
    src, others = a_folder(tmp_path)
    busy = write(src / "b.log", b"line\n" * 1000, EPOCH)
    journal = write(src / "c.db-journal", b"j" * 100, EPOCH)
    mem = write(src / "d.bin", b"d", EPOCH)
    words = [keeps_changing(busy, client, sl, monkeypatch), cannot_be_read(mem, client, sl, monkeypatch)]
    keep_changing = client.api_send_multipart_app_to_node

    def also_remove_the_journal(data, footer=None, compress=True):
        keep_changing(data, footer, compress)
        if footer["NODE_PATH"].endswith("/a.csv") and journal.exists():
            journal.unlink()

    monkeypatch.setattr(client, "api_send_multipart_app_to_node", also_remove_the_journal)
    with pytest.raises(SystemError) as info:
        upload(client, [str(src)], "/in", cut=str(tmp_path), skip=False)
    assert str(info.value) == not_sent_whole(words[0], gone(journal), words[1])
    got = held(peer)
    assert (got["/in/app/a.csv"], got["/in/app/sub/z.db"]) == local(*others)
    assert "/in/app/c.db-journal" not in got and "/in/app/d.bin" not in got


@pytest.mark.parametrize("skip", [True, False], ids=["skip unchanged", "send all"])
def test_a_file_named_one_by_one_and_gone_since_the_listing_is_refused_before_anything_is_sent(
        upload, sl, client, peer, tmp_path, monkeypatch, skip):
    a = write(tmp_path / "a.csv", b"a\n", EPOCH)
    named = write(tmp_path / "b.csv", b"b\n", EPOCH)
    gone_before_the_check(named, client, sl, monkeypatch)
    with pytest.raises(FileNotFoundError) as info:
        upload(client, [str(a), str(named)], "/in", skip=skip)
    assert info.value.filename == str(named)
    assert nothing_sent(peer)


# ------------------------------------------------------------- after a refused or failed upload

def refuse_once(peer):
    def refuse(call):
        del peer.handlers["UploadFiles"]
        return Out(None, result_footer("error", "The worker's disk is full"))

    peer.on("UploadFiles", refuse)


def test_a_refused_upload_ends_its_stream_and_the_next_one_starts_at_once(upload, client, peer, tmp_path):
    src = write(tmp_path / "a.csv", b"a\n", EPOCH)
    refuse_once(peer)
    with pytest.raises(AssertionError):
        upload(client, [str(src)], "/in", cut=str(tmp_path), skip=False)
    assert not client.multi_part_app_to_node and not (client.webs and client.webs.connected)
    upload(client, [str(src)], "/in", cut=str(tmp_path), skip=False)
    assert wait_for(lambda: sum(m.footer == STOP for m in peer.messages) == 1)  # the refused one had none
    assert {p: bytes(f.data) for p, f in peer.disk.items()} == {"/in/a.csv": b"a\n"}


# ------------------------------------------------------------- duplicates and odd names

# (files to make; the paths given, relative to the working folder; the worker's files after).
TWICE = {
    "given twice": (["f.csv"], ["f.csv", "f.csv"], {"/in/f.csv": b"0"}),
    "two spellings": (["f.csv"], ["f.csv", "./f.csv"], {"/in/f.csv": b"0"}),
    "a dot spelling alone": (["f.csv"], ["./f.csv"], {"/in/f.csv": b"0"}),
    "a folder and its file": (["d/f.csv"], ["./d", "d/f.csv", "d//f.csv"], {"/in/d/f.csv": b"0"}),
    "dots inside": (["d/e/f.csv"], ["d/./e/f.csv", "./d/e/./f.csv"], {"/in/d/e/f.csv": b"0"}),
}


@pytest.mark.parametrize("skip", [True, False], ids=["skip unchanged", "send all"])
@pytest.mark.parametrize("case", list(TWICE))
def test_a_file_given_twice_or_spelled_two_ways_is_sent_once_to_its_plain_path(upload, client, peer, tmp_path,
                                                                                monkeypatch, case, skip):
    files, paths, expected = TWICE[case]
    monkeypatch.chdir(tmp_path)
    for i, name in enumerate(files):
        write(tmp_path / name, b"%d" % i, EPOCH)
    upload(client, paths, "/in", skip=skip)
    assert on_worker(peer) == expected
    assert [m.footer["NODE_PATH"] for m in peer.upload_parts] == list(expected)


def test_a_file_spelled_two_ways_is_unchanged_the_second_time(upload, client, peer, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "d" / "f.csv", b"0", EPOCH)
    upload(client, ["./d"], "/in")
    on_worker(peer)
    before = len(peer.upload_parts)
    upload(client, ["./d"], "/in")
    assert on_worker(peer) == {"/in/d/f.csv": b"0"} and len(peer.upload_parts) == before


@pytest.mark.parametrize("name, target", [("notes:", "/in/notes/"), (":", "/in/"), ("a\\", "/in/a/")])
def test_a_local_name_whose_worker_path_ends_in_a_slash_is_refused(upload, client, peer, tmp_path, monkeypatch, name,
                                                                    target):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / name, b"x", EPOCH)
    with pytest.raises(ValueError) as info:
        upload(client, [name], "/in", skip=False)
    assert str(info.value) == "Refusing to upload %r to %r: a file's worker path may not end in \"/\"" % (name,
                                                                                                        target)
    assert nothing_sent(peer)


# Drawn spellings of files under the working folder: segments of names that
# the worker path rule changes, ".", "..", "" (a doubled "/"), and ":".
SEGMENTS = st.sampled_from(["f", "g", "d", ".", "..", "", "x:", ":..", "e:f"])
SPELLINGS = st.lists(st.lists(SEGMENTS, min_size=1, max_size=4).map("/".join), min_size=1, max_size=4)


@settings(max_examples=40, derandomize=True, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(spellings=SPELLINGS)
@example(spellings=["f", "./f"])
@example(spellings=["d/..", "f"])
@example(spellings=["x:"])
@example(spellings=[":..", "f"])
@example(spellings=["d//f", "d/./f"])
def test_an_upload_sends_each_file_once_inside_the_folder_or_refuses_before_sending(upload, client, peer, tmp_path,
                                                                                  spellings):
    work = pathlib.Path(tempfile.mkdtemp(dir=tmp_path)) / "w" / "w"
    # Every plain name is a file, "d" a folder holding them, so most spellings name something.
    for folder in (work, work / "d", work.parent):
        for name in ("f", "g", "x:", ":..", "e:f"):
            write(folder / name, ("%s/%s" % (folder, name)).encode(), EPOCH)
        (folder / "d").mkdir(exist_ok=True)
    write(work / "d" / "f", b"d/f", EPOCH)
    paths = [str(work) + "/" + s for s in spellings]  # a spelling starting with "/" stays under the folder
    assume(all(os.path.exists(p) for p in paths))
    peer.disk.clear()
    parts, requests = len(peer.upload_parts), peer.received["UploadFiles"]
    try:
        upload(client, paths, "/in", cut=str(work), skip=False)
    except ValueError as e:
        assert str(e).startswith("Refusing to upload "), e
        assert peer.disk == {} and len(peer.upload_parts) == parts and peer.received["UploadFiles"] == requests
        return
    got = on_worker(peer)
    sent = [m.footer["NODE_PATH"] for m in peer.upload_parts[parts:] if "FILE_CHUNK" not in m.footer]
    for path in sent:
        assert path.startswith("/in/") and ".." not in path.split("/") and posixpath.normpath(path) == path, path
    assert len(sent) == len(set(sent))
    # A file sent under a plain name is the local file of that name.
    for path, data in got.items():
        local = work / path[len("/in/"):]
        if ":" not in data.decode():
            assert data == local.read_bytes(), path


# ------------------------------------------------------------- errors name the place here

def readonly_mount(folder):
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting needs root")
    folder.mkdir(parents=True)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,ro", "tmpfs", str(folder)],
                      capture_output=True).returncode:
        pytest.skip("cannot mount here")


@pytest.mark.parametrize("case", ["a file in a folder's place", "a read-only folder"])
def test_a_download_stopped_here_names_the_local_place_beside_the_workers_file(download, client, peer, tmp_path,
                                                                                case):
    dl = tmp_path / "dl"
    peer.put_file("/data/B/sub/b1.bin", b"b1", EPOCH)
    if case == "a file in a folder's place":
        write(dl / "B", b"the user's file", EPOCH)
        at_fault, err = dl / "B", errno.ENOTDIR
    else:
        readonly_mount(dl / "B")
        at_fault, err = dl / "B" / "sub", errno.EROFS
    try:
        with pytest.raises(OSError) as info:
            download(client, ["/data/B"], str(dl), cut="/data")
    finally:
        if case == "a read-only folder":
            subprocess.run(["umount", "-l", str(dl / "B")], check=True)
    e = info.value
    assert e.errno == err and e.filename == "/data/B/sub/b1.bin", e
    assert str(e) == "[Errno %d] %s at %r on this machine, writing the worker's file: '/data/B/sub/b1.bin'" % (
        err, os.strerror(err), str(at_fault))


def test_a_part_written_straight_in_place_names_the_file_in_the_way(sl, client, tmp_path):
    """Outside a running download the receiver writes in place; a file where
    a folder is needed is named, two levels up."""
    write(tmp_path / "dl" / "a", b"the user's file", EPOCH)
    client._local_dir_to_download_files = str(tmp_path / "dl")
    with pytest.raises(NotADirectoryError) as info:
        client._api_download_files_request_handler(b"x", None, {"NODE_PATH": "/a/b/c.bin"})
    assert info.value.filename == "/a/b/c.bin"
    assert " at %r on this machine" % str(tmp_path / "dl" / "a") in str(info.value)
