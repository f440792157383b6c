"""Worksheet files: members, double base64 metadata, versions and failures."""
import base64
import io
import json
import os
import random
import resource
import shutil
import stat
import string
import subprocess
import sys
import zipfile
import zlib

import pytest
import zipbombs
from patience import patient
from hypothesis import HealthCheck, given, settings, strategies as st

from quorvanecore.diskitem import SheetbookFile

PROFILES = {
    "default": dict(max_examples=100, derandomize=True),
    "long": dict(max_examples=2000, derandomize=False),
}
SETTINGS = settings(**PROFILES[os.environ.get("QV_HYPOTHESIS_PROFILE", "default")], deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
DOC = {"name": "Sales", "note": "Zürich – 東京 ✓", "cols": [1, 2]}


def save(path, original="a,b\n1,2\n", present="a\n1\n", doc=DOC):
    SheetbookFile.save_sheetbook_file(
        path=path, sheetbook_data_json=json.dumps(doc, ensure_ascii=False),
        original_df_str_io=None if original is None else io.StringIO(original),
        present_df_str_io=None if present is None else io.StringIO(present))


def make_zip(path, members):
    with zipfile.ZipFile(path, "w") as zf:
        for name, data in members.items():
            zf.writestr(name, data)


def meta_of(doc_text):
    return base64.b64encode(base64.b64encode(doc_text.encode("utf-8"))).decode()


def test_written_archive_read_by_zipfile(tmp_path):
    path = str(tmp_path / "book.qvn")
    save(path)
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
        assert [i.filename for i in infos] == ["core_version", "meta_data", "original_data.csv", "present_data.csv"]
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in infos)
        assert zf.read("core_version") == b"23.5.1"
        inner = base64.b64decode(base64.b64decode(zf.read("meta_data")))
        assert json.loads(inner.decode("utf-8")) == DOC
        assert zf.read("original_data.csv") == b"a,b\n1,2\n"
        assert zf.read("present_data.csv") == b"a\n1\n"
        assert zf.comment == b""


# The metadata's two encodings are made 9 bytes at a time in blocks of
# 36,864: lengths around each remainder and block edge.
@pytest.mark.parametrize("size", [0, 1, 2, 3, 4, 8, 9, 10, 11, 17, 36863, 36864, 36865, 36872, 36873, 73728, 73737])
@pytest.mark.parametrize("char", ["a", "\u00fc", "\u6771", "\U0001F600"])
def test_meta_data_is_base64_twice_of_the_text(tmp_path, size, char):
    path = str(tmp_path / "book.qvn")
    text = (char * size).encode("utf-8")[:size].decode("utf-8", "ignore")
    SheetbookFile.save_sheetbook_file(path=path, sheetbook_data_json=text, original_df_str_io=None,
                                      present_df_str_io=None)
    with zipfile.ZipFile(path) as zf:
        assert zf.getinfo("meta_data").compress_type == zipfile.ZIP_DEFLATED
        assert zf.read("meta_data") == base64.b64encode(base64.b64encode(text.encode("utf-8")))


@SETTINGS
@given(text=st.text(max_size=200) | st.binary(min_size=36800, max_size=37000).map(lambda b: b.decode("latin-1")))
def test_meta_data_is_base64_twice_of_any_text(tmp_path_factory, text):
    path = str(tmp_path_factory.mktemp("book") / "book.qvn")
    text = text.encode("utf-8", "replace").decode("utf-8")  # lone surrogates have no UTF-8
    SheetbookFile.save_sheetbook_file(path=path, sheetbook_data_json=text, original_df_str_io=None,
                                      present_df_str_io=None)
    with zipfile.ZipFile(path) as zf:
        assert zf.read("meta_data") == base64.b64encode(base64.b64encode(text.encode("utf-8")))


# A large metadata member is deflated in parts of 256 KiB by several
# threads at once, each part primed with the 32 KiB before it.
PART = 256 * 1024


def text_for_meta_size(size):
    """ASCII text whose metadata (base64 twice) is `size` long, `size` a multiple of 16."""
    assert size % 16 == 0
    return "x" * (size // 16 * 9)


def texts(size, kind, seed=0):
    n = len(text_for_meta_size(size))
    rng = random.Random(seed)
    if kind == "repeating":  # long matches reach back over each part's edge
        return ("Zürich, 東京; " * (n // 10 + 1))[:n]
    if kind == "random":
        return "".join(rng.choice(string.printable) for _ in range(n))
    return "".join(rng.choice("ab") * rng.randint(1, 300) for _ in range(n // 150 + 1))[:n]


def check_meta(path, text):
    want = base64.b64encode(base64.b64encode(text.encode("utf-8")))
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo("meta_data")
        assert info.compress_type == zipfile.ZIP_DEFLATED and info.external_attr >> 16 == 0o600
        assert zf.read("meta_data") == want  # inflated and its CRC checked
        assert zf.testzip() is None
    if shutil.which("unzip"):  # another reader of the archive
        got = subprocess.run(["unzip", "-p", path, "meta_data"], capture_output=True, check=True).stdout
        assert got == want


def save_meta(path, text):
    SheetbookFile.save_sheetbook_file(path=path, sheetbook_data_json=text, original_df_str_io=None,
                                      present_df_str_io=None)


@pytest.mark.parametrize("size", [PART - 16, PART, PART + 16, 2 * PART - 16, 2 * PART, 2 * PART + 16,
                                  3 * PART + 48, 19 * PART + 32])
@pytest.mark.parametrize("kind", ["repeating", "random", "runs"])
def test_a_large_meta_data_member_deflated_in_parts_reads_back(tmp_path, size, kind):
    path = str(tmp_path / "book.qvn")
    text = texts(size, kind)
    save_meta(path, text)
    check_meta(path, text)


@SETTINGS
@given(size=st.integers(PART // 16, 5 * PART // 16).map(lambda k: 16 * k), kind=st.sampled_from(
    ["repeating", "random", "runs"]), seed=st.integers(0, 2**32 - 1))
def test_meta_data_of_any_large_size_reads_back(tmp_path_factory, size, kind, seed):
    path = str(tmp_path_factory.mktemp("book") / "book.qvn")
    text = texts(size, kind, seed)
    save_meta(path, text)
    check_meta(path, text)


CHILD = """
import os, sys
os.sched_setaffinity(0, {int(sys.argv[2])})
from quorvanecore.diskitem import SheetbookFile
SheetbookFile.save_sheetbook_file(path=sys.argv[1], sheetbook_data_json="Zürich " * 400000,
                                  original_df_str_io=None, present_df_str_io=None)
"""


def test_one_core_given_deflates_the_member_whole(tmp_path):
    """Given one core, the member is deflated as zipfile deflates it, in one
    stream; the file reads back the same as one deflated in parts."""
    paths = [str(tmp_path / f"{i}.qvn") for i in range(2)]
    core = sorted(os.sched_getaffinity(0))[0]
    subprocess.run([sys.executable, "-c", CHILD, paths[0], str(core)], check=True)
    text = "Zürich " * 400000
    save_meta(paths[1], text)
    for path in paths:
        check_meta(path, text)
    with zipfile.ZipFile(paths[0]) as zf:
        info = zf.getinfo("meta_data")
        with open(paths[0], "rb") as f:
            f.seek(info.header_offset + 26)
            skip = int.from_bytes(f.read(2), "little") + int.from_bytes(f.read(2), "little")
            f.seek(skip, 1)
            raw = f.read(info.compress_size)
    meta = base64.b64encode(base64.b64encode(text.encode("utf-8")))
    whole = zlib.compressobj(1, zlib.DEFLATED, -15)
    assert raw == whole.compress(meta) + whole.flush()


ADDRESS_LIMITED = """
import os, resource, sys
from quorvanecore.diskitem import SheetbookFile
def size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
limit = size() + int(sys.argv[2]) * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
SheetbookFile.save_sheetbook_file(path=sys.argv[1], sheetbook_data_json="Zurich, Tokyo; " * 400000,
                                  original_df_str_io=None, present_df_str_io=None)
"""


# Under a limit of address space a thread may find no room for its stack or
# thread-local data (the C library then ends the process): the member is
# deflated whole; with too little even for that, the save fails with
# MemoryError, leaving nothing.
@pytest.mark.parametrize("spare_mib", [30, 50, 70, 120])
def test_a_large_save_under_an_address_space_limit_completes_or_fails_cleanly(tmp_path, spare_mib):
    folder = tmp_path / "books"
    folder.mkdir()
    path = str(folder / "book.qvn")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", ADDRESS_LIMITED, path, str(spare_mib)], env=env,
                          capture_output=True, text=True, timeout=patient(300))
    if done.returncode != 0:
        assert done.returncode == 1 and done.stderr.rstrip().splitlines()[-1].startswith("MemoryError"), \
            done.stderr[-2000:]
        assert os.listdir(folder) == []
        return
    check_meta(path, "Zurich, Tokyo; " * 400000)


# A user at their limit of processes (a container's pids limit): no thread
# starts, or only some. The count is per user, so each case runs as a user of
# its own that nothing else runs as.
@pytest.mark.parametrize("threads_allowed", [0, 1, 3])
def test_a_large_save_where_threads_cannot_start_completes(threads_allowed):
    import other_user

    if os.geteuid() != 0:
        pytest.skip("needs root, to run as a user of its own under a process limit")
    shared = other_user.open_folder()
    if shared is None:
        pytest.skip("no folder here that every user may reach")
    try:
        os.chmod(shared, 0o777)
        path = os.path.join(shared, "book.qvn")
        text = "Zurich, Tokyo; " * 400000
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child reports through its exit code
            code = 1
            try:
                uid = 54320 + threads_allowed
                os.setgid(uid)
                os.setuid(uid)
                resource.setrlimit(resource.RLIMIT_NPROC, (1 + threads_allowed, 1 + threads_allowed))
                save_meta(path, text)
                code = 0
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        check_meta(path, text)
        assert os.listdir(shared) == ["book.qvn"]
    finally:
        shutil.rmtree(shared)


def test_round_trip_and_rewound_streams(tmp_path):
    path = str(tmp_path / "book.qvn")
    original = io.StringIO("a,b\n1,2\n")
    original.read()  # at its end: still saved whole
    SheetbookFile.save_sheetbook_file(path=path, sheetbook_data_json=json.dumps(DOC), original_df_str_io=original,
                                      present_df_str_io=None)
    book = SheetbookFile.read_sheetbook_file(path)
    assert book.saving_core_version == "23.5.1"
    assert book.sheetbook_data_dict == DOC
    assert book.original_data_bytes_io.read() == b"a,b\n1,2\n" and book.original_data_size == 8
    assert book.present_data_bytes_io is None and book.present_data_size == 0


@pytest.mark.parametrize("text", ['"a\rb"\r\n', '"\x00"\r\nx\x00y\r\n', '" "\r\n"  "\r\n', "\ufeffa,\u2028\n\x85\n",
                                  "z\u00fc\u6771\n\n"])
def test_data_text_is_stored_as_given(tmp_path, text):
    """The CSV text goes in as UTF-8, byte for byte: line ends, NUL and
    white space are the caller's."""
    path = str(tmp_path / "book.qvn")
    save(path, original=text, present=text)
    book = SheetbookFile.read_sheetbook_file(path)
    for data in (book.original_data_bytes_io, book.present_data_bytes_io):
        assert data.read() == text.encode("utf-8")
    with zipfile.ZipFile(path) as zf:
        assert zf.read("present_data.csv").decode("utf-8") == text


def test_fresh_record_fields():
    assert vars(SheetbookFile()) == {
        "saving_core_version": None, "sheetbook_data_dict": None, "original_data_bytes_io": None,
        "original_data_size": 0, "present_data_bytes_io": None, "present_data_size": 0}


def test_without_data_has_two_members(tmp_path):
    path = str(tmp_path / "empty.qvn")
    save(path, original=None, present=None)
    assert zipfile.ZipFile(path).namelist() == ["core_version", "meta_data"]
    book = SheetbookFile.read_sheetbook_file(path)
    assert (book.original_data_bytes_io, book.original_data_size) == (None, 0)
    assert (book.present_data_bytes_io, book.present_data_size) == (None, 0)


def test_preview_skips_original(tmp_path):
    path = str(tmp_path / "book.qvn")
    save(path)
    book = SheetbookFile.read_sheetbook_file(path, preview_only=True)
    assert book.original_data_bytes_io.read() == b"" and book.original_data_size == 0
    assert book.present_data_bytes_io.read() == b"a\n1\n" and book.present_data_size == 4
    save(path, original=None)
    assert SheetbookFile.read_sheetbook_file(path, True).original_data_bytes_io.read() == b""


def test_empty_present_member_is_empty_buffer(tmp_path):
    path = str(tmp_path / "book.qvn")
    save(path, present="")
    book = SheetbookFile.read_sheetbook_file(path)
    assert book.present_data_bytes_io is not None and book.present_data_bytes_io.read() == b""
    assert book.present_data_size == 0


def test_replaces_file_creates_folders_and_touches_nothing_else(tmp_path):
    """Files of fixed temporary names may be the user's own: they stay."""
    path = str(tmp_path / "a" / "b" / "book.qvn")
    save(path, present="x\n1\n")
    for name in (".temp", ".tmp"):
        with open(path + name, "wb") as f:
            f.write(b"mine")
    save(path, present="x\n2\n")
    assert open(path + ".temp", "rb").read() == open(path + ".tmp", "rb").read() == b"mine"
    assert SheetbookFile.read_sheetbook_file(path).present_data_bytes_io.read() == b"x\n2\n"
    assert sorted(os.listdir(tmp_path / "a" / "b")) == ["book.qvn", "book.qvn.temp", "book.qvn.tmp"]


def test_bare_name_saves_in_current_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    save("bare.qvn")
    assert SheetbookFile.read_sheetbook_file("bare.qvn").sheetbook_data_dict == DOC


def test_failed_move_keeps_old_file(tmp_path, monkeypatch):
    folder = tmp_path / "w"
    path = str(folder / "book.qvn")
    save(path, present="old\n1\n")
    before = open(path, "rb").read()

    def refuse(src, dst):
        raise OSError("disk full")
    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(OSError, match="disk full"):
        save(path, present="new\n2\n")
    monkeypatch.undo()
    assert open(path, "rb").read() == before
    assert os.listdir(folder) == ["book.qvn"]


@pytest.mark.parametrize("old_mode", [0o600, 0o640])
def test_a_save_keeps_the_files_permission_bits(tmp_path, old_mode):
    path = tmp_path / "book.qvn"
    save(str(path), present="x\n1\n")
    os.chmod(path, old_mode)
    save(str(path), present="x\n2\n")
    assert stat.S_IMODE(path.stat().st_mode) == old_mode
    assert SheetbookFile.read_sheetbook_file(str(path)).present_data_bytes_io.read() == b"x\n2\n"


def test_a_users_files_named_like_temporaries_survive(tmp_path):
    tmp_path = tmp_path / "w"
    tmp_path.mkdir()
    names = [".book.qvn.abcd1234.tmp", ".book.qvn.zz_9zz_9.tmp"]
    for name in names:
        (tmp_path / name).write_bytes(b"mine")
    save(str(tmp_path / "book.qvn"))
    save(str(tmp_path / "book.qvn"))
    assert all((tmp_path / n).read_bytes() == b"mine" for n in names)
    assert sorted(os.listdir(tmp_path)) == sorted(names + ["book.qvn"])


def test_long_and_non_utf8_names_are_saved(tmp_path):
    tmp_path = tmp_path / "w"
    tmp_path.mkdir()
    long_name = "b" * (os.pathconf(tmp_path, "PC_NAME_MAX") - 4) + ".qvn"
    odd = os.fsdecode(os.path.join(os.fsencode(tmp_path), b"\xff.qvn"))
    for path in (str(tmp_path / long_name), odd):
        save(path, present="x\n1\n")
        assert SheetbookFile.read_sheetbook_file(path).present_data_bytes_io.read() == b"x\n1\n"
    assert sorted(os.listdir(os.fsencode(tmp_path))) == sorted([long_name.encode(), b"\xff.qvn"])


@pytest.mark.parametrize("arg", ["path", "sheetbook_data_json"])
def test_save_refuses_non_text(tmp_path, arg):
    kwargs = {"path": str(tmp_path / "x.qvn"), "sheetbook_data_json": "{}", arg: 3}
    with pytest.raises(TypeError, match=f"'{arg}'"):
        SheetbookFile.save_sheetbook_file(**kwargs)
    with pytest.raises(TypeError, match="'path'"):
        SheetbookFile.read_sheetbook_file(b"x.qvn")


@pytest.mark.parametrize("members, message", [
    ({"core_version": "23.5.1"}, "Could not find worksheet meta_data. File was saved with version:23.5.1"),
    ({}, "Could not find worksheet meta_data. File was saved with version:None"),
    ({"core_version": "23.5.1", "meta_data": ""},
     "Could not find worksheet meta data. File was saved with version:23.5.1"),
    ({"core_version": "23.10.0", "meta_data": "abc"},
     "File was saved with a newer version 23.10.0 and you have 23.5.1\n\n"
     "Please upgrade Quorvane AI app and try opening the file again."),
    ({"core_version": "23.4.9", "meta_data": "abc"},
     "Could not load worksheet meta data. File was saved with version:23.4.9\n\n"
     "Please consider upgrading or re-installing Quorvane AI app."),
    ({"meta_data": "abc"},
     "Could not load worksheet meta data. File was saved with version:None\n\n"
     "Please consider upgrading or re-installing Quorvane AI app."),
    ({"core_version": "not a version", "meta_data": "abc"},
     "Could not load worksheet meta data. File was saved with version:not a version\n\n"
     "Please consider upgrading or re-installing Quorvane AI app."),
])
def test_read_failures(tmp_path, members, message):
    path = str(tmp_path / "bad.qvn")
    make_zip(path, members)
    with pytest.raises(SystemError) as info:
        SheetbookFile.read_sheetbook_file(path)
    assert str(info.value) == message


def test_missing_version_reads_and_line_breaks_are_skipped(tmp_path):
    path = str(tmp_path / "ok.qvn")
    meta = meta_of(json.dumps(DOC))
    make_zip(path, {"meta_data": meta[:10] + "\n" + meta[10:], "extra.bin": b"ignored"})
    book = SheetbookFile.read_sheetbook_file(path)
    assert book.saving_core_version is None and book.sheetbook_data_dict == DOC


@pytest.mark.parametrize("members, error", [
    ({"meta_data": b"\xff\xfe"}, UnicodeDecodeError),
    ({"meta_data": meta_of("not json")}, json.JSONDecodeError),
])
def test_other_failures_pass_unchanged(tmp_path, members, error):
    path = str(tmp_path / "bad.qvn")
    make_zip(path, members)
    with pytest.raises(error):
        SheetbookFile.read_sheetbook_file(path)


def test_not_a_zip_and_missing_file(tmp_path):
    path = tmp_path / "plain.qvn"
    path.write_text("hello")
    with pytest.raises(zipfile.BadZipFile):
        SheetbookFile.read_sheetbook_file(str(path))
    with pytest.raises(FileNotFoundError):
        SheetbookFile.read_sheetbook_file(str(tmp_path / "none.qvn"))


def huge_declared(path, name):
    """An archive whose member `name` declares 5 GiB (ZIP64) but holds a few bytes."""
    zf = zipfile.ZipFile(path, "w")
    zf.writestr("core_version", "23.5.1")
    zf.writestr("meta_data", meta_of("{}"))
    with zf.open(name, "w", force_zip64=True) as out:
        out.write(b"a\n1\n")
    zf.filelist[-1].file_size = 5 * 1024 ** 3
    zf.close()


@pytest.mark.parametrize("name", ["present_data.csv", "original_data.csv"])
def test_member_above_4_gib_is_refused_before_reading(tmp_path, name):
    path = str(tmp_path / "bomb.qvn")
    huge_declared(path, name)
    assert zipfile.ZipFile(path).getinfo(name).file_size == 5 * 1024 ** 3
    with pytest.raises(SystemError, match=f"{name} is too large"):
        SheetbookFile.read_sheetbook_file(path)


def test_preview_does_not_touch_a_huge_original(tmp_path):
    path = str(tmp_path / "bomb.qvn")
    huge_declared(path, "original_data.csv")
    book = SheetbookFile.read_sheetbook_file(path, preview_only=True)
    assert book.original_data_size == 0 and book.sheetbook_data_dict == {}


def test_unexpected_members_are_never_inflated(tmp_path):
    path = str(tmp_path / "extra.qvn")
    huge_declared(path, "payload.bin")
    assert SheetbookFile.read_sheetbook_file(path).sheetbook_data_dict == {}


def test_a_member_is_inflated_whole_across_chunks(tmp_path):
    """A frame of one repeated row (about 1000:1, within deflate's bound)
    reads whole, in several bounded chunks."""
    path = str(tmp_path / "dense.qvn")
    raw = zipbombs.csv_bomb(8)
    data = b"a,b\n" + zipbombs.ROW * (8 * zipbombs.MIB // 4)
    zipbombs.worksheet_with(path, ("present_data.csv", raw, 8, len(data), zlib.crc32(data)))
    book = SheetbookFile.read_sheetbook_file(path)
    assert book.present_data_size == len(data) and book.present_data_bytes_io.getvalue() == data


def bz2_member(path, method=zipfile.ZIP_BZIP2):
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("core_version", "23.5.1")
        zf.writestr("meta_data", meta_of("{}"))
        zf.writestr("present_data.csv", "a\n1\n", compress_type=method)


def overlapping_pair(path):
    """Two 2 GiB members over one stream padded to 1/600 of that: each passes
    alone, together they declare 1200 times the file's size."""
    name, raw, method, size, crc = zipbombs.bomb_member("present_data.csv", 2048)
    data = raw + b"\0" * (size // 600 - len(raw))
    zipbombs.worksheet_with(path, ("present_data.csv", data, method, size, crc),
                            ("original_data.csv", None, method, size, crc))


HOSTILE = {
    # Two members each declaring a byte more than deflate can give.
    "past_deflate": (lambda p: zipbombs.worksheet_with(p, zipbombs.past_deflate("original_data.csv", 8),
                                                      zipbombs.past_deflate("present_data.csv", 8)),
                     SystemError, r"member (original|present)_data.csv is too large to open: it declares \d+ "
                                  r"bytes from \d+ compressed bytes \(at most 1032 times as many\)"),
    # 3.5 GiB declared from 1 MiB of deflate; the local header claims 1,000 bytes.
    "one_3_5_gib": (lambda p: zipbombs.worksheet_with(p, zipbombs.bomb_member("present_data.csv", 1,
                                                                              declared=3584 * zipbombs.MIB + 4,
                                                                              local=1000)),
                    SystemError, "present_data.csv is too large to open: it declares 3758096388 bytes"),
    # Declares 1,000 bytes, inflates to 1 GiB: stops after 1,000 bytes.
    "lying_size": (lambda p: zipbombs.worksheet_with(p, zipbombs.bomb_member("present_data.csv", 1024,
                                                                             declared=1000)),
                   zipfile.BadZipFile, "Bad CRC-32 for file 'present_data.csv'"),
    # Every entry's name is checked against its local header, so the entry
    # lying over another member is refused even where it is not read.
    "overlapping": (overlapping_pair, zipfile.BadZipFile,
                    r"^Damaged ZIP archive: the name of entry 4 in its central directory, 'original_data.csv', "
                    r"differs from its local header's, 'present_data.csv'$"),
    "bzip2": (bz2_member, SystemError, r"present_data.csv uses a compression method worksheet files never use \(12\)"),
    "lzma": (lambda p: bz2_member(p, zipfile.ZIP_LZMA), SystemError,
             r"present_data.csv uses a compression method worksheet files never use \(14\)"),
    # Zip64 sizes past what a signed 64-bit number holds, named as declared.
    "zip64_2_63": (lambda p: zipbombs.worksheet_with(p, zipbombs.declaring("present_data.csv", b"a\n1\n", 2 ** 63)),
                   SystemError, r"^Worksheet file member present_data.csv is too large to open: 9223372036854775808 "
                                r"bytes \(at most 4294967296\)$"),
    "zip64_2_64": (lambda p: zipbombs.worksheet_with(p, zipbombs.declaring("present_data.csv", b"a\n1\n",
                                                                           2 ** 64 - 1)),
                   SystemError, r"^Worksheet file member present_data.csv is too large to open: 18446744073709551615 "
                                r"bytes \(at most 4294967296\)$"),
    "dev_zero": (lambda p: os.symlink("/dev/zero", p), zipfile.BadZipFile, "Not a regular file: "),
    "dev_null": (lambda p: os.symlink("/dev/null", p), zipfile.BadZipFile, "Not a regular file: "),
    "socket": (zipbombs.unix_socket, zipfile.BadZipFile, "Not a regular file: "),
    "fifo": (os.mkfifo, zipfile.BadZipFile, "Not a regular file: "),
    "folder": (os.mkdir, zipfile.BadZipFile, "Not a regular file: "),
}


@pytest.mark.parametrize("kind, preview", [(k, p) for k in HOSTILE for p in (False, True)])
def test_hostile_files_are_refused(tmp_path, kind, preview):
    make, error, message = HOSTILE[kind]
    path = str(tmp_path / "hostile.qvn")
    make(path)
    with pytest.raises(error, match=message):
        SheetbookFile.read_sheetbook_file(path, preview)



# One changed length in the central directory hides the entries after it from
# zipfile, which then lists fewer members than the end record counts.
@pytest.mark.parametrize("damage, message", [
    (lambda p: zipbombs.set_comment_length(p, "original_data.csv", 0xFFFF),
     r"^Damaged ZIP archive: the entries of its central directory do not fill the \d+ bytes its end record gives "
     r"it \(entry 3 does not fit\)$"),
    (lambda p: zipbombs.set_comment_length(p, "meta_data", 0xFF00), r"\(entry 2 does not fit\)$"),
    (lambda p: zipbombs.set_entry_count(p, 5),
     "^Damaged ZIP archive: its central directory lists 4 entries where its end record counts 5$"),
    (lambda p: zipbombs.set_entry_count(p, 3), "lists 4 entries where its end record counts 3$"),
], ids=["hides_present", "hides_data", "end_counts_more", "end_counts_fewer"])
@pytest.mark.parametrize("preview", [False, True])
def test_central_directory_that_disagrees_with_end_record_is_refused(tmp_path, damage, message, preview):
    path = str(tmp_path / "w.qvn")
    save(path)
    damage(path)
    with pytest.raises(zipfile.BadZipFile, match=message):
        SheetbookFile.read_sheetbook_file(path, preview)


def with_member_comments(path):
    with zipfile.ZipFile(path) as zf:
        members = [(info, zf.read(info)) for info in zf.infolist()]
    with zipfile.ZipFile(path, "w") as zf:
        for info, data in members:
            info.comment = b"note on " + info.filename.encode()
            zf.writestr(info, data)


def with_archive_comment(path):
    with zipfile.ZipFile(path, "a") as zf:
        zf.comment = b"made by hand"


# The end record found behind a comment or through a zip64 locator, and
# entries with comments of their own, are walked as the reader walks them.
@pytest.mark.parametrize("form", [zipbombs.with_zip64_end, with_member_comments, with_archive_comment])
def test_hidden_entries_are_found_in_every_form_of_archive(tmp_path, form):
    path = str(tmp_path / "w.qvn")
    save(path)
    form(path)
    book = SheetbookFile.read_sheetbook_file(path)
    assert book.present_data_bytes_io.getvalue() == b"a\n1\n" and book.sheetbook_data_dict == DOC
    zipbombs.set_comment_length(path, "original_data.csv", 0xFFFF)
    with pytest.raises(zipfile.BadZipFile, match=r"\(entry 3 does not fit\)$"):
        SheetbookFile.read_sheetbook_file(path)

# Only what is read is limited: a member left unread may declare any size, and
# the compressed size a member declares may be anything the format holds.
@pytest.mark.parametrize("preview", [False, True])
def test_sizes_beyond_64_bits_signed_of_members_not_inflated(tmp_path, preview):
    path = str(tmp_path / "w.qvn")
    zipbombs.worksheet_with(path, zipbombs.declaring("present_data.csv", b"a\n1\n", packed=2 ** 64 - 1),
                            zipbombs.declaring("original_data.csv", b"b\n2\n", 2 ** 63 if preview else None),
                            zipbombs.declaring("notes", b"", 2 ** 64 - 1))
    if zipbombs.OVERLAP_REFUSED:
        with pytest.raises(zipfile.BadZipFile, match="^Overlapped entries: 'present_data.csv'"):
            SheetbookFile.read_sheetbook_file(path, preview)
        return
    book = SheetbookFile.read_sheetbook_file(path, preview)
    assert book.present_data_bytes_io.getvalue() == b"a\n1\n" and book.present_data_size == 4
    assert book.original_data_bytes_io.getvalue() == (b"" if preview else b"b\n2\n")
    assert book.sheetbook_data_dict == {}


def test_the_densest_data_the_writer_packs_reopens(tmp_path):
    """Rows of a zero and a missing value, deflated at the writer's level,
    pack about 1030:1, near deflate's bound of 1032:1: past 256 MiB such a
    file is opened all the same (it was refused at 900:1)."""
    path = str(tmp_path / "zeros.qvn")
    block = b"0,\r\n" * (zipbombs.MIB // 4)
    crc = zlib.crc32(b"a,b\r\n")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("core_version", "23.5.1")
        zf.writestr("meta_data", meta_of("{}"))
        with zf.open("present_data.csv", "w") as out:
            out.write(b"a,b\r\n")
            for _ in range(257):
                out.write(block)
                crc = zlib.crc32(block, crc)
    info = zipfile.ZipFile(path).getinfo("present_data.csv")
    assert info.file_size > 256 * zipbombs.MIB and info.file_size > 1020 * os.path.getsize(path)
    book = SheetbookFile.read_sheetbook_file(path)
    assert book.present_data_size == info.file_size
    assert zlib.crc32(book.present_data_bytes_io.getbuffer()) == crc


@pytest.mark.parametrize("name, changed", [("present_data.csv", "Present_data.csv"),
                                           ("original_data.csv", "original_data.csX"),
                                           ("meta_data", "meta_dat_"), ("core_version", "core_versioN")])
@pytest.mark.parametrize("preview", [False, True])
def test_a_name_changed_in_the_central_directory_is_refused(tmp_path, name, changed, preview):
    """The reader asks for members by name: a renamed entry would go missing
    unseen, and the worksheet would open without its data."""
    path = str(tmp_path / "w.qvn")
    save(path)
    zipbombs.rename_in_directory(path, name, changed)
    entry = ["core_version", "meta_data", "original_data.csv", "present_data.csv"].index(name) + 1
    with pytest.raises(zipfile.BadZipFile, match=(
            rf"^Damaged ZIP archive: the name of entry {entry} in its central directory, '{changed}', differs from "
            rf"its local header's, '{name}'$")):
        SheetbookFile.read_sheetbook_file(path, preview)


def test_names_written_as_utf8_are_compared_as_such(tmp_path):
    path = str(tmp_path / "w.qvn")
    make_zip(path, {"core_version": "23.5.1", "meta_data": meta_of("{}"), "notes é.txt": b"x"})
    assert SheetbookFile.read_sheetbook_file(path).sheetbook_data_dict == {}


@pytest.mark.parametrize("end", [os.sep, os.sep + ".", os.sep + ".."])
@pytest.mark.parametrize("folder_exists", [False, True])
def test_a_path_naming_a_folder_is_refused_leaving_nothing(tmp_path, folder_exists, end):
    parent = tmp_path / "w"
    parent.mkdir()
    target = parent / "out"
    if folder_exists:
        target.mkdir()
    with pytest.raises(IsADirectoryError):
        save(str(target) + end)
    assert os.listdir(parent) == (["out"] if folder_exists else [])
    assert not folder_exists or os.listdir(target) == []


@pytest.mark.parametrize("extra, error, message", [
    (0, zipfile.BadZipFile, "^Bad CRC-32 for file 'present_data.csv'$"),
    (1, SystemError, r"^Worksheet file member present_data.csv is too large to open: it declares \d+ bytes from \d+ "
                     r"compressed bytes \(at most 1032 times as many\)$")])
def test_a_member_may_declare_up_to_1032_times_its_compressed_size(tmp_path, extra, error, message):
    """At the bound the member is inflated (its data, shorter than declared,
    then fails the CRC check); one byte more is refused unopened."""
    path = str(tmp_path / "w.qvn")
    name, raw, method, _, crc = zipbombs.bomb_member("present_data.csv", 8)
    zipbombs.worksheet_with(path, (name, raw, method, len(raw) * 1032 + extra, crc))
    with pytest.raises(error, match=message):
        SheetbookFile.read_sheetbook_file(path)


DENSE = 512 * zipbombs.MIB


def at_least(size, ratio):
    """The fewest compressed bytes from which `size` bytes are allowed."""
    return -(-size // ratio)


# Up to 512 MiB a member may declare deflate's 1032 bytes per compressed byte,
# past that 100. A member within the rule is inflated (1 MiB of rows, then a
# CRC that fails); the others are refused unopened.
@pytest.mark.parametrize("declared, packed, refusal", [
    (DENSE - 100, at_least(DENSE - 100, 1032), None),
    (DENSE - 100, at_least(DENSE - 100, 1032) - 1, r"\(at most 1032 times as many\)$"),
    (DENSE + 1, at_least(DENSE + 1, 100), None),
    (DENSE + 1, at_least(DENSE + 1, 100) - 1, r"\(at most 100 times as many above 536870912 bytes\)$"),
    (4 * 1024 ** 3, 16 * zipbombs.MIB, r"\(at most 100 times as many above 536870912 bytes\)$"),
], ids=["dense_at_bound", "dense_past_bound", "large_at_bound", "large_past_bound", "4_gib_from_16_mib"])
@pytest.mark.parametrize("preview", [False, True])
def test_the_ratio_a_member_may_declare_drops_past_512_mib(tmp_path, declared, packed, refusal, preview):
    path = str(tmp_path / "w.qvn")
    zipbombs.worksheet_with(path, zipbombs.padded_member("present_data.csv", declared, packed))
    if refusal is None:
        with pytest.raises(zipfile.BadZipFile, match="^Bad CRC-32 for file 'present_data.csv'$"):
            SheetbookFile.read_sheetbook_file(path, preview)
        return
    with pytest.raises(SystemError, match=rf"^Worksheet file member present_data.csv is too large to open: it declares "
                                          rf"{declared} bytes from {packed} compressed bytes {refusal}"):
        SheetbookFile.read_sheetbook_file(path, preview)


def test_members_declaring_together_past_512_mib_keep_to_100_times_the_file(tmp_path):
    """Each 300 MiB member is within deflate's bound alone; together they
    declare 600 MiB from a file of under 1 MiB."""
    path = str(tmp_path / "w.qvn")
    each = at_least(300 * zipbombs.MIB, 1032) + 100
    zipbombs.worksheet_with(path, zipbombs.padded_member("original_data.csv", 300 * zipbombs.MIB, each),
                            zipbombs.padded_member("present_data.csv", 300 * zipbombs.MIB, each))
    with pytest.raises(SystemError, match=r"^Worksheet file is too large to open: its members declare 6291456\d\d "
                                          r"bytes in a file of \d+ bytes \(at most 100 times as many above "
                                          r"536870912 bytes\)$"):
        SheetbookFile.read_sheetbook_file(path)
    # The preview leaves the original out, and reads the rest.
    with pytest.raises(zipfile.BadZipFile, match="^Bad CRC-32 for file 'present_data.csv'$"):
        SheetbookFile.read_sheetbook_file(path, preview_only=True)


class HugeText(io.StringIO):
    """Stands in for a text of 4 GiB and one character without holding it:
    it reports that size, and reading it fails."""

    SIZE = 4 * 1024 ** 3 + 1

    def seek(self, offset, whence=io.SEEK_SET):
        return self.SIZE if whence == io.SEEK_END else 0

    def tell(self):
        return 0

    def read(self, size=-1):
        raise AssertionError("the text was read")

    getvalue = read


class RowsText(io.TextIOBase):
    """`size` characters of "0,\\r\\n" rows, made a part at a time as they are
    read: a text of any size in little memory. Reading it whole fails."""

    ROW = "0,\r\n"

    def __init__(self, size):
        self.size, self.at = size, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        self.at = self.size if whence == io.SEEK_END else offset
        return self.at

    def tell(self):
        return self.at

    def read(self, size=-1):
        if size is None or size < 0:
            raise AssertionError("the text was read whole")
        n = max(0, min(size, self.size - self.at))
        start = self.at % len(self.ROW)
        self.at += n
        return (self.ROW * (n // len(self.ROW) + 2))[start:start + n]


def save_streams(path, **streams):
    SheetbookFile.save_sheetbook_file(path=path, sheetbook_data_json=json.dumps(DOC), **streams)


@pytest.mark.parametrize("stream", ["original_df_str_io", "present_df_str_io"])
def test_a_member_above_4_gib_is_refused_before_anything_is_written(tmp_path, stream):
    folder = tmp_path / "w"
    folder.mkdir()
    path = str(folder / "w.qvn")
    save(path)
    before = open(path, "rb").read()
    name = stream.replace("_df_str_io", "_data.csv")
    with pytest.raises(ValueError, match=rf"^Worksheet file member {name} is too large to save: 4294967297 bytes "
                                         rf"\(at most 4294967296\)$"):
        save_streams(str(folder / "new" / "w.qvn"), **{stream: HugeText()})
    with pytest.raises(ValueError, match=rf"^Worksheet file member {name} is too large to save"):
        save_streams(path, **{stream: HugeText()})
    assert open(path, "rb").read() == before and os.listdir(folder) == ["w.qvn"]


def test_a_save_past_the_ratio_rule_is_refused_and_the_old_file_kept(tmp_path):
    """513 MiB of rows pack near deflate's bound: a reader would refuse the
    file, so the save is refused before it replaces the old one."""
    folder = tmp_path / "w"
    folder.mkdir()
    path = str(folder / "w.qvn")
    save(path)
    before = open(path, "rb").read()
    size = DENSE + zipbombs.MIB
    with pytest.raises(ValueError, match=rf"^Worksheet file member present_data.csv is too large to save: it declares "
                                         rf"{size} bytes from \d+ compressed bytes \(at most 100 times as many "
                                         rf"above 536870912 bytes\)$"):
        save_streams(path, present_df_str_io=RowsText(size))
    assert open(path, "rb").read() == before and os.listdir(folder) == ["w.qvn"]


def utf8_wrapper(text, encoding="utf-8"):
    stream = io.TextIOWrapper(io.BytesIO(), encoding=encoding, newline="")
    stream.write(text)
    return stream


class PlainText(io.TextIOBase):
    """A readable text stream of no kind the writer knows."""

    def __init__(self, text):
        self.inner = io.StringIO(text, newline="")

    def readable(self):
        return True

    def seekable(self):
        return True

    def read(self, size=-1):
        return self.inner.read(size)

    def seek(self, offset, whence=io.SEEK_SET):
        return self.inner.seek(offset, whence)

    def tell(self):
        return self.inner.tell()


# Members are streamed in chunks of 1 Mi characters: the text spans several.
STREAM_TEXT = "a,b\r\n" + "é東😀,\"x\r\ny\"\r\r\n" * 200_000


@pytest.mark.parametrize("make", [
    lambda t: io.StringIO(t, newline=""), utf8_wrapper, lambda t: utf8_wrapper(t, "utf-16"), PlainText,
], ids=["StringIO", "utf8_over_BytesIO", "utf16_over_BytesIO", "other_text_stream"])
def test_every_kind_of_text_stream_is_saved_whole_and_left_at_its_end(tmp_path, make):
    path = str(tmp_path / "w.qvn")
    original, present = make(STREAM_TEXT), make("a\n1\n")
    original.seek(0)
    present.seek(0)
    present.read(2)
    save_streams(path, original_df_str_io=original, present_df_str_io=present)
    with zipfile.ZipFile(path) as zf:
        assert zf.read("original_data.csv") == STREAM_TEXT.encode("utf-8")
        assert zf.read("present_data.csv") == b"a\n1\n"
        for info in zf.infolist():
            assert (info.compress_type, info.extra, info.external_attr) == (zipfile.ZIP_DEFLATED, b"", 0o600 << 16)
    assert original.read() == "" and present.read() == ""
    book = SheetbookFile.read_sheetbook_file(path)
    assert book.original_data_bytes_io.getvalue() == STREAM_TEXT.encode("utf-8")


# A worksheet file lists, in its metadata's column types, the data members it
# was written with: one that is gone was lost, and its data with it.
@pytest.mark.parametrize("lost", ["original_data.csv", "present_data.csv"])
@pytest.mark.parametrize("how", ["removed", "renamed"])
@pytest.mark.parametrize("preview", [False, True])
def test_a_data_member_the_metadata_lists_cannot_be_missing(tmp_path, lost, how, preview):
    path = str(tmp_path / "w.qvn")
    save(path, doc={"csv_column_types": {"original_data.csv": ["int64", "int64"], "present_data.csv": ["int64"]}})
    with zipfile.ZipFile(path) as zf:
        members = {n: zf.read(n) for n in zf.namelist()}
    data = members.pop(lost)
    if how == "renamed":
        members[lost.replace(".csv", ".bak")] = data
    make_zip(path, members)
    with pytest.raises(SystemError, match=rf"^Worksheet file has no member {lost}, which its metadata "
                                          rf"\(csv_column_types\) lists: the file lost that data$"):
        SheetbookFile.read_sheetbook_file(path, preview)


@pytest.mark.parametrize("types", [None, {}, {"present_data.csv": ["int64"]}, "not a mapping"])
def test_members_saved_without_data_are_not_missing(tmp_path, types):
    path = str(tmp_path / "w.qvn")
    doc = {"name": "Sales"} if types is None else {"csv_column_types": types}
    save(path, original=None, present="a\n1\n" if isinstance(types, dict) and types else None, doc=doc)
    book = SheetbookFile.read_sheetbook_file(path)
    assert book.sheetbook_data_dict == doc and book.original_data_bytes_io is None


@pytest.mark.parametrize("name", ["core_version", "meta_data", "original_data.csv", "present_data.csv"])
@pytest.mark.parametrize("preview", [False, True])
def test_two_members_of_one_name_are_refused(tmp_path, name, preview):
    path = str(tmp_path / "w.qvn")
    zipbombs.duplicated(path, name)
    assert zipfile.ZipFile(path).namelist().count(name) == 2
    with pytest.raises(SystemError, match=rf"^Worksheet file holds 2 members named {name}, of which only one could "
                                          rf"be read$"):
        SheetbookFile.read_sheetbook_file(path, preview)


def test_two_members_of_another_name_are_ignored(tmp_path):
    path = str(tmp_path / "w.qvn")
    zipbombs.write_zip(path, [zipbombs.stored("core_version", b"23.5.1"), zipbombs.stored("meta_data",
                                                                                          zipbombs.meta_member()),
                              zipbombs.stored("notes", b"x"), zipbombs.stored("notes", b"y")])
    assert SheetbookFile.read_sheetbook_file(path).sheetbook_data_dict == {}


SAVE_PAST_FILE_SIZE_LIMIT = """
import gc, io, os, resource, signal
from quorvanecore.diskitem import SheetbookFile

# Writes past 256 KiB fail as on a full disk (EFBIG instead of ENOSPC).
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, resource.RLIM_INFINITY))
text = io.StringIO(os.urandom(2 ** 20).hex())
try:
    SheetbookFile.save_sheetbook_file(path={path!r}, sheetbook_data_json="{{}}", present_df_str_io=text)
except OSError as e:
    print("refused", e.errno)
gc.collect()
print("collected")
"""


def test_a_save_that_fails_writing_closes_its_archive_quietly(tmp_path, run_py):
    (tmp_path / "out").mkdir()
    path = tmp_path / "out" / "w.qvn"
    path.write_bytes(b"old")
    done = run_py(SAVE_PAST_FILE_SIZE_LIMIT.format(path=str(path)))
    assert done.stdout.split("\n") == ["refused 27", "collected", ""]
    assert done.stderr == ""
    assert os.listdir(tmp_path / "out") == ["w.qvn"] and path.read_bytes() == b"old"
