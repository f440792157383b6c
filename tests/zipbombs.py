"""Hostile worksheet files built by hand in milliseconds: deflate streams that
inflate to gigabytes, and members whose headers lie about their sizes."""
import base64
import struct
import zlib

MIB = 1024 * 1024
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


def write_zip(path, members):
    """members: (name, raw bytes, method, declared size, crc[, local header size]).
    The local header may declare another size than the central directory; raw
    None makes the member overlap the one before it (same data, same offset)."""
    out, central = bytearray(), bytearray()
    offset, last = 0, b""
    for name, raw, method, size, crc, *local in members:
        local_size = local[0] if local else size
        if raw is None:
            central += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, method, 0, 0x21, crc, len(last), size,
                                   len(name), 0, 0, 0, 0, 0, offset) + name.encode()
            continue
        offset, last = len(out), raw
        out += struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0, method, 0, 0x21, crc, len(raw), local_size,
                           len(name), 0) + name.encode() + raw
        central += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, method, 0, 0x21, crc, len(raw), size,
                               len(name), 0, 0, 0, 0, 0, offset) + name.encode()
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
