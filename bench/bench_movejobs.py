"""Copy of a folder tree on this machine: `LocalToLocalFileTransferHandler`
(listing both sides, then copying with content, permission bits and the
source's times, each file written beside its target and moved over it)
against the same work in Python: `shutil.copy2` to a temporary name, then
`os.replace`. Plain `shutil.copy2` over the old copy (not safe against a
failed copy) is shown for reference. Every copy is checked to equal the
source (bytes and modification times) before timing; the target is a ratio
of at most 1.2 against the same-work peer.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_movejobs.py [files] [kilobytes]
"""
import os
import shutil
import sys
import tempfile
import timeit

# Importing the package creates its configuration folder: keep it out of the real home.
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench_movejobs_")

from quorvanecore.movejobs import LocalToLocalFileTransferHandler  # noqa: E402

FILES = int(sys.argv[1]) if len(sys.argv) > 1 else 300
KB = int(sys.argv[2]) if len(sys.argv) > 2 else 256
TARGET = 1.2


def make_tree(root):
    for i in range(FILES):
        path = os.path.join(root, "part%02d" % (i % 10), "f%04d.bin" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(KB * 1024))
        os.utime(path, (1_600_000_000 + i + 0.25, 1_600_000_000 + i + 0.25))


def handler_copy(src, out):
    handler = LocalToLocalFileTransferHandler([src], out, None, src, False)
    handler.load_source_file_status()
    handler.load_target_file_status()
    handler.transfer()


def copy2_copy(src, out, beside=False):
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            source = os.path.join(folder, name)
            target = os.path.join(out, os.path.relpath(source, src))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if not beside:
                shutil.copy2(source, target)
                continue
            temp = os.path.join(os.path.dirname(target), "." + name + ".part")
            shutil.copy2(source, temp)
            os.replace(temp, target)


def copy2_replace(src, out):
    copy2_copy(src, out, beside=True)


def snapshot(root):
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = (f.read(), os.stat(path).st_mtime_ns)
    return out


def main():
    work = tempfile.mkdtemp(prefix="bench_movejobs_tree_")
    src = os.path.join(work, "src")
    make_tree(src)
    expected = snapshot(src)
    runs = {"handler": handler_copy, "copy2+replace": copy2_replace, "shutil.copy2": copy2_copy}
    for name, fn in runs.items():
        out = os.path.join(work, name)
        fn(src, out)
        assert snapshot(out) == expected, name
    times = {}
    for name, fn in runs.items():
        out = os.path.join(work, name)
        times[name] = min(timeit.repeat(lambda: fn(src, out), number=1, repeat=5))
    shutil.rmtree(work)
    ratio = times["handler"] / times["copy2+replace"]
    print("%d files of %d KiB: handler %.3f s, copy2+replace %.3f s, ratio %.2f (target <= %.1f); "
          "plain shutil.copy2 %.3f s" % (FILES, KB, times["handler"], times["copy2+replace"], ratio, TARGET,
                                         times["shutil.copy2"]))
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
