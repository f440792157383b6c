"""Permission cases. The suite runs as root, which passes every read test, so
each case lists from a child interpreter that gives up root first."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import other_user
from patience import patient

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="dropping to another uid needs root")

NOBODY = 65534

LISTER = """
    import json, os, sys
    import quorvanecore.diskindex as di

    tree = di.LocalFileMetaTree(max_level=int(sys.argv[3]))
    # "drop": every uid unprivileged. "euid": only the effective uid, as in a
    # setuid program, so the read test (real uid) passes where examining the
    # entry (effective uid) is refused.
    if sys.argv[1] == "drop":
        os.setresgid({uid}, {uid}, {uid})
        os.setresuid({uid}, {uid}, {uid})
    else:
        os.setegid({uid})
        os.seteuid({uid})

    def shape(records):
        return [[r.name, r.is_folder, shape(r.children) if r.children_loaded.name == "LOADED" else None]
                for r in records]

    print(json.dumps(shape(tree.get_tree(sys.argv[2]))))
""".format(uid=NOBODY)


@pytest.fixture
def shared_dir():
    """A folder the unprivileged uid can reach (pytest's own are owner-only)."""
    path = other_user.open_folder("diskindex-")
    if path is None:
        pytest.skip("no folder here that every user may reach")
    yield path
    shutil.rmtree(path)


@pytest.fixture
def list_as(tmp_path):
    """list_as(how, prefix): the shape get_tree gives in a child after it dropped root."""

    def run(how, prefix, max_level=1):
        script = tmp_path / "lister.py"
        script.write_text(textwrap.dedent(LISTER))
        proc = subprocess.run([sys.executable, str(script), how, prefix, str(max_level)], capture_output=True,
                              text=True, timeout=patient(60), env=dict(os.environ, HOME=str(tmp_path)))
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout)

    return run


def put(path, mode, data=b""):
    if data is None:
        os.mkdir(path)
    else:
        with open(path, "wb") as f:
            f.write(data)
    os.chmod(path, mode)
    return path


def test_entries_without_read_permission_are_not_listed(shared_dir, list_as):
    j = os.path.join
    put(j(shared_dir, "a.txt"), 0o644)
    put(j(shared_dir, "b_secret.txt"), 0o600)
    put(j(shared_dir, "c_locked"), 0o700, None)
    put(j(shared_dir, "d_open"), 0o755, None)
    put(j(shared_dir, "d_open", "e.txt"), 0o644)
    put(j(shared_dir, "d_open", "f_secret"), 0o600)
    put(j(shared_dir, "g_search_only"), 0o711, None)
    put(j(shared_dir, "h.txt"), 0o644)
    assert list_as("drop", shared_dir) == [
        ["a.txt", False, None],
        ["d_open", True, [["e.txt", False, None]]],
        ["h.txt", False, None],
    ]


@pytest.mark.parametrize("name, mode", [("locked", 0o700), ("search_only", 0o711)])
def test_unreadable_prefix_gives_an_empty_list(shared_dir, list_as, name, mode):
    folder = put(os.path.join(shared_dir, name), mode, None)
    put(os.path.join(folder, "f"), 0o644)
    assert list_as("drop", folder) == []


def test_entry_refused_while_examined_is_skipped_and_the_listing_goes_on(shared_dir, list_as):
    j = os.path.join
    # Links into a folder the effective uid cannot search: the read test
    # passes, the folder test is refused.
    sealed = put(j(shared_dir, "sealed"), 0o700, None)
    put(j(sealed, "inner"), 0o755, None)
    top = put(j(shared_dir, "top"), 0o755, None)
    put(j(top, "a.txt"), 0o644)
    os.symlink(j(sealed, "inner"), j(top, "b_link"))
    put(j(top, "c.txt"), 0o644)
    put(j(top, "d_dir"), 0o755, None)
    put(j(top, "d_dir", "x.txt"), 0o644)
    os.symlink(j(sealed, "inner"), j(top, "d_dir", "y_link"))
    put(j(top, "d_dir", "z.txt"), 0o644)
    # A folder whose entries cannot be read: listed, expanded to nothing.
    put(j(top, "e_unlistable"), 0o700, None)
    put(j(top, "e_unlistable", "hidden_by_mode"), 0o644)
    put(j(top, "f.txt"), 0o644)
    assert list_as("euid", top) == [
        ["a.txt", False, None],
        ["c.txt", False, None],
        ["d_dir", True, [["x.txt", False, None], ["z.txt", False, None]]],
        ["e_unlistable", True, []],
        ["f.txt", False, None],
    ]
