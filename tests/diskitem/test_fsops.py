"""Small file system operations: paths, archives, folders, names, deletion."""
import io
import logging
import os
import zipfile

import pytest
import zipbombs

from quorvanecore.diskitem import LocalFile, SheetbookFile


def test_full_path_prefers_the_folder(tmp_path, monkeypatch, write):
    write("cwd/m.bin", "cwd")
    under = write("models/m.bin", "folder")
    monkeypatch.chdir(tmp_path / "cwd")
    assert LocalFile.get_full_path("m.bin", str(tmp_path / "models")) == under
    assert LocalFile.get_full_path("m.bin", str(tmp_path / "elsewhere")) == "m.bin"
    assert LocalFile.get_full_path(under, "/unrelated") == under
    with pytest.raises(FileNotFoundError, match="^File x.bin not found in dir some/dir$"):
        LocalFile.get_full_path("x.bin", "some/dir")
    with pytest.raises(TypeError, match="parent_dir"):
        LocalFile.get_full_path("m.bin", 3)


def test_extract_zip(tmp_path):
    path = str(tmp_path / "b.qvn")
    SheetbookFile.save_sheetbook_file(path, "{}", io.StringIO("o\n"), io.StringIO("p\n"))
    got = LocalFile.extract_zip(path, ["original_data.csv"])
    assert list(got) == ["core_version", "meta_data", "present_data.csv"] and got["present_data.csv"] == b"p\n"
    with zipfile.ZipFile(path) as zf:
        want = {n: zf.read(n) for n in zf.namelist()}
    assert LocalFile.extract_zip(path) == want == LocalFile.extract_zip(path, [])
    with open(path, "rb") as stream:
        assert LocalFile.extract_zip(stream) == want
    assert list(LocalFile.extract_zip(path, {"meta_data", "core_version"})) == ["original_data.csv", "present_data.csv"]



def test_extract_zip_refuses_hidden_entries(tmp_path):
    path = str(tmp_path / "b.zip")
    with zipfile.ZipFile(path, "w") as zf:
        for name in "abc":
            zf.writestr(name, name)
    zipbombs.set_comment_length(path, "a", 0xFFFF)
    with pytest.raises(zipfile.BadZipFile, match="^Damaged ZIP archive: .*entry 1 does not fit"):
        LocalFile.extract_zip(path)

def test_extract_zip_folder_entry(tmp_path):
    path = tmp_path / "d.zip"
    with zipfile.ZipFile(path, "w") as zf:
        zf.mkdir("dir")
        zf.writestr("dir/f.txt", "x")
    assert LocalFile.extract_zip(str(path)) == {"dir/": b"", "dir/f.txt": b"x"}


def test_create_folder(tmp_path, write):
    deep = tmp_path / "a" / "b" / "c"
    LocalFile.create_folder(str(deep))
    assert deep.is_dir()
    f = write("file", "x")
    LocalFile.create_folder(f)
    assert open(f).read() == "x"


@pytest.mark.parametrize("path, hidden", [
    (".env", True), ("/a/b/.git", True), ("/.a/b", False), ("a/b/", False), ("plain", False),
])
def test_is_hidden(path, hidden):
    assert LocalFile._is_hidden(path) is hidden


def test_has_file_extension():
    assert LocalFile._has_file_extension("a/b.csv") is True
    assert LocalFile._has_file_extension("a.d/README") is False


def test_has_file_extension_imports_toolbelt_at_call(monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "quorvanecore.toolbelt", None)
    with pytest.raises(ImportError):
        LocalFile._has_file_extension("a.csv")
    assert LocalFile._is_hidden(".a") is True


def test_delete_keys(lf, tmp_path, write, log):
    empty = tmp_path / "empty"
    empty.mkdir()
    f = write("f.txt", "x")
    lf.delete_keys([str(empty), f])
    assert not empty.exists() and not os.path.exists(f)
    assert log.lines(logging.INFO) == ["Deleted empty folder : " + str(empty), "Deleted file : " + f]


def test_delete_tree(lf, tmp_path, write, log):
    write("t/a/b.txt", "x")
    with pytest.raises(OSError):
        lf.delete_keys([str(tmp_path / "t")])
    assert log.lines(logging.INFO) == []
    lf.delete_keys([str(tmp_path / "t")], delete_sub_keys=True)
    assert not (tmp_path / "t").exists()
    assert log.lines(logging.INFO) == ["Deleted all files and folders under key : " + str(tmp_path / "t")]
    lf._delete_directory(str(tmp_path / "gone"), True)
    assert log.lines(logging.INFO)[-1] == "Deleted all files and folders under key : " + str(tmp_path / "gone")


def test_delete_stops_at_missing_key(lf, tmp_path, write):
    f = write("f.txt", "x")
    g = write("g.txt", "x")
    with pytest.raises(FileNotFoundError):
        lf.delete_keys([f, str(tmp_path / "missing"), g])
    assert not os.path.exists(f) and os.path.exists(g)


@pytest.mark.parametrize("keys", [
    lambda f: f,  # one key given bare used to be walked character by character
    lambda f: f.encode(),
    lambda f: [f, 7],
    lambda f: (f, None),
])
def test_delete_keys_takes_a_list_of_texts_and_checks_all_first(lf, write, log, keys):
    f = write("f.txt", "x")
    with pytest.raises(TypeError, match=r"^Argument 'keys'( item \d+)? has incorrect type"):
        lf.delete_keys(keys(f))
    assert os.path.exists(f) and log.lines(logging.INFO) == []


def test_delete_keys_takes_text_subclasses_and_tuples(lf, write, log):
    import numpy as np

    f, g = write("f.txt", "x"), write("g.txt", "x")
    lf.delete_keys((np.str_(f), g))
    assert not os.path.exists(f) and not os.path.exists(g)
    assert log.lines(logging.INFO) == ["Deleted file : " + f, "Deleted file : " + g]


def test_is_directory(tmp_path, write):
    assert LocalFile._is_directory(str(tmp_path)) is True
    assert LocalFile._is_directory(write("f", "x")) is False
    assert LocalFile._is_directory(str(tmp_path / "none")) is False


@pytest.mark.parametrize("make, error", [
    (lambda p: zipbombs.worksheet_with(p, zipbombs.past_deflate("data.csv")), SystemError),
    (lambda p: zipbombs.worksheet_with(p, zipbombs.bomb_member("data.csv", 1024, declared=1000)), zipfile.BadZipFile),
    (os.mkfifo, zipfile.BadZipFile),
    (zipbombs.unix_socket, zipfile.BadZipFile),
])
def test_extract_zip_inflates_within_bounds(tmp_path, make, error):
    path = str(tmp_path / "hostile.zip")
    make(path)
    with pytest.raises(error):
        LocalFile.extract_zip(path)


@pytest.mark.parametrize("size", [2 ** 63, 2 ** 64 - 1])
def test_extract_zip_refuses_zip64_sizes_past_a_signed_64_bit_number(tmp_path, size):
    path = str(tmp_path / "big.zip")
    zipbombs.worksheet_with(path, zipbombs.declaring("data.csv", b"a\n", size),
                            zipbombs.declaring("kept", b"x", packed=size))
    refusal = rf"^ZIP archive member data.csv is too large to open: {size} bytes \(at most 4294967296\)$"
    with pytest.raises(SystemError, match=refusal):
        LocalFile.extract_zip(path)
    with open(path, "rb") as stream, pytest.raises(SystemError, match=refusal):
        LocalFile.extract_zip(stream)
    # Ignored, the member is never inflated; the other one's compressed size is
    # no limit of ours (a zipfile that checks for overlapping members refuses it).
    if zipbombs.OVERLAP_REFUSED:
        with pytest.raises(zipfile.BadZipFile, match="^Overlapped entries: 'kept'"):
            LocalFile.extract_zip(path, ["data.csv"])
        return
    assert LocalFile.extract_zip(path, ["data.csv"]) == {
        "core_version": b"23.5.1", "meta_data": zipbombs.meta_member(), "kept": b"x"}


def every_method(path):
    """Members of each method zipfile reads; zeros in bzip2 and LZMA pack far
    beyond what deflate can."""
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("stored.txt", "plain", compress_type=zipfile.ZIP_STORED)
        zf.writestr("deflated.txt", "a,b\n" * 1000, compress_type=zipfile.ZIP_DEFLATED)
        zf.writestr("zeros.bz2", b"\0" * (16 * zipbombs.MIB), compress_type=zipfile.ZIP_BZIP2)
        zf.writestr("text.bz2", "ünï\n" * 5000, compress_type=zipfile.ZIP_BZIP2)
        zf.writestr("zeros.xz", b"\0" * (4 * zipbombs.MIB), compress_type=zipfile.ZIP_LZMA)
        zf.writestr("empty.xz", b"", compress_type=zipfile.ZIP_LZMA)
        zf.writestr("empty.bz2", b"", compress_type=zipfile.ZIP_BZIP2)


def test_extract_zip_reads_bzip2_and_lzma_members(tmp_path):
    path = str(tmp_path / "methods.zip")
    every_method(path)
    with zipfile.ZipFile(path) as zf:
        want = {n: zf.read(n) for n in zf.namelist()}
        assert zf.getinfo("zeros.bz2").compress_size * 1032 < zf.getinfo("zeros.bz2").file_size
    assert LocalFile.extract_zip(path) == want
    assert list(LocalFile.extract_zip(path, ["zeros.bz2"])) == [n for n in want if n != "zeros.bz2"]


def lying_member(path, method, declared):
    """A bzip2 or LZMA member of 64 MiB of zeros that declares `declared` bytes."""
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("zeros", b"\0" * (64 * zipbombs.MIB), compress_type=method)
        zf.filelist[0].file_size = declared


@pytest.mark.parametrize("method", [zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA])
def test_extract_zip_inflates_bzip2_and_lzma_up_to_the_declared_size(tmp_path, method):
    """zipfile hands such a decompressor a whole input chunk at once; a few
    bytes of bzip2 are megabytes of output. The member stops at its declared
    size and fails its CRC check, holding no more than a chunk meanwhile."""
    import tracemalloc
    path = str(tmp_path / "lying.zip")
    lying_member(path, method, 1000)
    tracemalloc.start()
    try:
        with pytest.raises(zipfile.BadZipFile, match="^Bad CRC-32 for file 'zeros'$"):
            LocalFile.extract_zip(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 16 * zipbombs.MIB  # an LZMA dictionary is 8 MiB


def test_extract_zip_bzip2_and_lzma_members_share_4_gib(tmp_path):
    path = str(tmp_path / "big.zip")
    data = b"\0" * zipbombs.MIB
    with zipfile.ZipFile(path, "w") as zf:
        for name, method in (("a.bz2", zipfile.ZIP_BZIP2), ("b.xz", zipfile.ZIP_LZMA), ("c.bz2", zipfile.ZIP_BZIP2)):
            zf.writestr(name, data, compress_type=method)
            zf.filelist[-1].file_size = 2 * 1024 ** 3
    with pytest.raises(SystemError, match=r"^ZIP archive is too large to open: its bzip2 and LZMA members declare "
                                          r"6442450944 bytes together \(at most 4294967296\)$"):
        LocalFile.extract_zip(path)


def test_extract_zip_counts_more_than_65535_entries_modulo_65536(tmp_path):
    path = str(tmp_path / "many.zip")
    zipbombs.many_entries(path, 70_004)
    with zipfile.ZipFile(path) as zf:
        want = {n: zf.read(n) for n in zf.namelist()}
    assert len(want) == 70_004
    assert LocalFile.extract_zip(path) == want
    # A count that is not the entries' modulo 65,536 still tells of entries hidden.
    zipbombs.set_entry_count(path, 70_004 % 65536 - 1)
    with pytest.raises(zipfile.BadZipFile, match="lists 70004 entries where its end record counts 4467$"):
        LocalFile.extract_zip(path)


def test_extract_zip_refuses_one_member_listed_twice(tmp_path):
    """Two entries of one name over one deflate stream of about 1006:1 would
    inflate it twice: together they declare more than deflate can give from
    the whole file."""
    path = str(tmp_path / "twice.zip")
    name, raw, method, size, crc = zipbombs.bomb_member("data.csv", 64)
    zipbombs.write_zip(path, [(name, raw, method, size, crc), (name, None, method, size, crc)])
    with pytest.raises(SystemError, match=r"^ZIP archive is too large to open: its members declare \d+ bytes in a "
                                          r"file of \d+ bytes \(at most 1032 times as many\)$"):
        LocalFile.extract_zip(path)
