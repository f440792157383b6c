import os
import time

import pytest


@pytest.fixture
def di(fresh_home):
    import quorvanecore.diskindex as module

    return module


@pytest.fixture
def tree(di):
    return di.LocalFileMetaTree()


@pytest.fixture
def make_tree(tmp_path):
    """make_tree({"a.txt": b"..", "sub": {...}}): files (bytes) and folders (dicts)
    under a fresh folder; returns that folder's path text."""

    def build(layout, root=None):
        root = root or tmp_path / "t"
        root.mkdir(parents=True, exist_ok=True)
        for name, value in layout.items():
            if isinstance(value, dict):
                build(value, root / name)
            else:
                (root / name).write_bytes(value)
        return str(root)

    return build


@pytest.fixture
def zone(monkeypatch):
    """zone("Etc/GMT-3"): the process runs in that zone until the test ends."""

    def set_zone(name):
        monkeypatch.setenv("TZ", name)
        time.tzset()

    yield set_zone
    monkeypatch.undo()
    time.tzset()


def names(records):
    return [r.name for r in records]


def shape(records):
    """Each record as (name, is_folder, level, children shape or None when not expanded)."""
    out = []
    for r in records:
        loaded = r.children_loaded.name == "LOADED"
        out.append((r.name, r.is_folder, r.level, shape(r.children) if loaded else None))
    return out
