"""Hostile worksheet files built by hand in milliseconds: deflate streams that
inflate to gigabytes, members whose headers lie about their sizes, and a
socket where a worksheet file is expected."""
import base64
import os
import socket
import struct
import zipfile
import zlib

MIB = 1024 * 1024
# Python's zipfile refuses to read a member whose declared compressed size
# runs into the next one ("Overlapped entries", from 3.13; later security
# releases of older lines have the same check).
OVERLAP_REFUSED = "_end_offset" in zipfile.ZipInfo.__slots__
ROW = b"0,0\n"


def meta_member(doc_text="{}"):
    return base64.b64encode(base64.b64encode(doc_text.encode("utf-8")))


def csv_bomb(mib):
    """A raw deflate stream of "a,b\\n" and `mib` MiB of "0,0" rows. A full
    flush makes each MiB block stand alone, so one block is repeated."""
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = comp.compress(b"a,b\n") + comp.flush(zlib.Z_FULL_FLUSH)
    block = comp.compress(ROW * (MIB // len(ROW))) + comp.flush(zlib.Z_FULL_FLUSH)
    return head + block * mib + comp.flush(zlib.Z_FINISH)


def zip64_sizes(size, packed):
    """The two 32-bit size fields and the zip64 extra field holding the sizes
    that do not fit them (the uncompressed size first)."""
    big = [v for v in (size, packed) if v >= 0xFFFFFFFF]
    extra = struct.pack(f"<HH{len(big)}Q", 1, 8 * len(big), *big) if big else b""
    return min(size, 0xFFFFFFFF), min(packed, 0xFFFFFFFF), extra


def write_zip(path, members):
    """members: (name, raw bytes, method, declared size, crc[, local header size[, compressed size]]).
    The local header may declare another size than the central directory, and
    the compressed size another than the raw data's; sizes of 4 GiB and more
    go in zip64 extra fields. Raw None makes the member overlap the one before
    it (same data, same offset)."""
    out, central = bytearray(), bytearray()
    offset, last = 0, b""
    for name, raw, method, size, crc, *rest in members:
        local_size, packed = (rest + [None, None])[:2]
        if raw is None:
            size32, packed32, extra = zip64_sizes(size, len(last) if packed is None else packed)
            central += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, method, 0, 0x21, crc, packed32, size32,
                                   len(name), len(extra), 0, 0, 0, 0, offset) + name.encode() + extra
            continue
        offset, last = len(out), raw
        packed = len(raw) if packed is None else packed
        local32, local_packed32, local_extra = zip64_sizes(size if local_size is None else local_size, packed)
        out += struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0, method, 0, 0x21, crc, local_packed32, local32,
                           len(name), len(local_extra)) + name.encode() + local_extra + raw
        size32, packed32, extra = zip64_sizes(size, packed)
        central += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, method, 0, 0x21, crc, packed32, size32,
                               len(name), len(extra), 0, 0, 0, 0, offset) + name.encode() + extra
    count = len(members)
    with open(path, "wb") as f:
        f.write(bytes(out) + bytes(central) +
                struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, count, count, len(central), len(out), 0))


def stored(name, data):
    return (name, data, 0, len(data), zlib.crc32(data))


def worksheet_with(path, *data_members):
    """A worksheet file with a version, empty metadata and the given members."""
    write_zip(path, [stored("core_version", b"23.5.1"), stored("meta_data", meta_member()), *data_members])


def bomb_member(name, mib, declared=None, local=None):
    """A data member inflating to `mib` MiB; it declares that (or `declared`)."""
    raw = csv_bomb(mib)
    size = len(b"a,b\n") + mib * MIB if declared is None else declared
    member = (name, raw, 8, size, 0)
    return member + ((local,) if local is not None else ())


def past_deflate(name, mib=1, local=None):
    """A data member declaring one byte more than deflate can inflate from its
    compressed size (1032 bytes a byte: a 258-byte match costs two bits)."""
    return bomb_member(name, mib, declared=len(csv_bomb(mib)) * 1032 + 1, local=local)


def padded_member(name, declared, packed):
    """A data member of `packed` bytes declaring `declared`: a deflate stream of
    1 MiB of rows, then zeros that the reader never inflates."""
    raw = csv_bomb(1)
    return (name, raw + b"\0" * (packed - len(raw)), 8, declared, 0)


def duplicated(path, name):
    """A worksheet file holding the member `name` twice, each a valid copy."""
    members = {"core_version": b"23.5.1", "meta_data": meta_member(), "original_data.csv": b"a\n1\n",
               "present_data.csv": b"b\n2\n"}
    entries = [stored(n, data) for n, data in members.items()]
    write_zip(path, entries + [stored(name, members[name])])


def declaring(name, data, size=None, packed=None):
    """A deflated member holding `data` whose central directory declares
    `size` bytes (default: the truth) and `packed` compressed bytes."""
    comp = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw = comp.compress(data) + comp.flush()
    return (name, raw, 8, len(data) if size is None else size, zlib.crc32(data), None, packed)


def unix_socket(path):
    """A Unix socket bound at `path`; the name is bound relative to its folder,
    since a socket address holds at most 107 bytes."""
    folder, name = os.path.split(os.path.abspath(path))
    here = os.open(".", os.O_RDONLY)
    try:
        os.chdir(folder)
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(name)
    finally:
        os.fchdir(here)
        os.close(here)


def central_entry(data, name):
    """Where `name`'s central directory entry starts in the archive's bytes."""
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        name_length = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + name_length] == name.encode():
            return at
        at = data.find(b"PK\x01\x02", at + 1)
    raise LookupError(name)


def set_comment_length(path, name, length):
    """Sets the comment length of `name`'s central directory entry in place,
    without a comment behind it: the entries after it vanish into it."""
    data = bytearray(open(path, "rb").read())
    struct.pack_into("<H", data, central_entry(data, name) + 32, length)
    open(path, "wb").write(bytes(data))


def rename_in_directory(path, name, new_name):
    """Gives `name`'s central directory entry another name of the same length;
    its local header keeps the old one."""
    data = bytearray(open(path, "rb").read())
    at = central_entry(data, name) + 46
    data[at:at + len(new_name)] = new_name.encode()
    open(path, "wb").write(bytes(data))


def many_entries(path, count):
    """An archive of `count` one-byte stored members "f0", "f1", ... whose end
    record counts them modulo 65,536, without a zip64 end record."""
    out, central = bytearray(), bytearray()
    crc = zlib.crc32(b"x")
    for i in range(count):
        name = b"f%d" % i
        central += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, 0, 0, 0x21, crc, 1, 1, len(name), 0, 0, 0,
                               0, 0, len(out)) + name
        out += struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0, 0, 0, 0x21, crc, 1, 1, len(name), 0) + name + b"x"
    with open(path, "wb") as f:
        f.write(bytes(out) + bytes(central) + struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, count % 65536,
                                                          count % 65536, len(central), len(out), 0))


def set_entry_count(path, count):
    """Sets both entry counts of the end record (an archive without comment)."""
    data = bytearray(open(path, "rb").read())
    struct.pack_into("<HH", data, len(data) - 22 + 8, count, count)
    open(path, "wb").write(bytes(data))


def with_zip64_end(path):
    """Moves an archive's counts, sizes and offsets into a zip64 end record
    and its locator, as writers do past 65,535 entries or 4 GiB."""
    data = open(path, "rb").read()
    end = len(data) - 22
    _, _, _, count, _, cd_size, cd_offset, _ = struct.unpack("<4s4H2LH", data[end:])
    end64 = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
    locator = struct.pack("<4sLQL", b"PK\x06\x07", 0, end, 1)
    tail = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    open(path, "wb").write(data[:end] + end64 + locator + tail)
