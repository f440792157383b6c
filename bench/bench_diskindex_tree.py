"""A folder tree listed by LocalFileMetaTree against the same work done in
Python with os.scandir (read test, hidden test, sort, folder test, size and
date per entry, records built alike). The records are checked equal first;
the target is our listing at least as fast as the Python walk.

    PYTHONPATH=build/<yours>/dev python3 bench/bench_diskindex_tree.py [folders] [files_per_folder]
"""
import datetime
import os
import sys
import tempfile
import timeit

from dateutil.tz import tzutc

from quorvanecore.diskindex import LocalFileMetaTree
from quorvanecore.wiredefs import ObjectStorageMeta, StorageMetaChildrenLoadStatus

FOLDERS = int(sys.argv[1]) if len(sys.argv) > 1 else 200
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 50
TARGET = 1.0


def python_walk(path, level, max_level, zone):
    out = []
    if not os.access(path, os.R_OK):
        return out
    entries = sorted(os.listdir(path), key=str.lower)
    for name in entries:
        full = os.path.join(path, name)
        if not os.access(full, os.R_OK) or name.startswith("."):
            continue
        if os.path.isdir(full):
            meta = ObjectStorageMeta(key=full, name=name, prefix=path, is_folder=True, level=level)
            if level < max_level:
                meta.children = python_walk(full, level + 1, max_level, zone)
                meta.children_loaded = StorageMetaChildrenLoadStatus.LOADED
        else:
            st = os.stat(full)
            meta = ObjectStorageMeta(key=full, name=name, prefix=path, is_folder=False, level=level, size=st.st_size,
                                     last_modified=datetime.datetime.fromtimestamp(st.st_mtime, zone))
        out.append(meta)
    return out


def dicts(records):
    return [r.to_dict() for r in records]


def main():
    tree = LocalFileMetaTree(max_level=1)
    with tempfile.TemporaryDirectory() as root:
        for i in range(FOLDERS):
            folder = os.path.join(root, f"Folder{i:04d}")
            os.mkdir(folder)
            for j in range(FILES):
                with open(os.path.join(folder, f"file{j:04d}.csv" if j % 7 else f".hidden{j}"), "wb") as f:
                    f.write(b"x" * j)
        assert dicts(tree.get_tree(root)) == dicts(python_walk(root, 0, 1, tzutc()))
        t_ours = min(timeit.repeat(lambda: tree.get_tree(root), number=1, repeat=5))
        t_peer = min(timeit.repeat(lambda: python_walk(root, 0, 1, tzutc()), number=1, repeat=5))
    ratio = t_peer / t_ours
    print(f"{FOLDERS} folders x {FILES} entries: ours {t_ours * 1e3:.1f} ms  python {t_peer * 1e3:.1f} ms  "
          f"{ratio:.2f}x (target {TARGET}x)")
    sys.exit(0 if ratio >= TARGET else 1)


if __name__ == "__main__":
    main()
