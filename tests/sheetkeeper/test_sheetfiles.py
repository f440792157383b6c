import base64
import csv
import inspect
import io
import json
import os
import pathlib
import shutil
import subprocess
import zipfile
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
import zipbombs

from sheetkeeper_help import qv
from patience import patient

DATA = pd.DataFrame({"id": range(6), "name": list("abcdef"), "v": [0.5 * i for i in range(6)]})


def meta_json(path):
    with zipfile.ZipFile(path) as zf:
        return base64.b64decode(base64.b64decode(zf.read("meta_data"))).decode("utf-8")


def rewrite_members(path, **changes):
    """Rewrites a worksheet file with some members replaced ("." written "_")."""
    with zipfile.ZipFile(path) as zf:
        members = {n: zf.read(n) for n in zf.namelist()}
    members.update({k.replace("_csv", ".csv"): v for k, v in changes.items()})
    with zipfile.ZipFile(path, "w") as zf:
        for n, data in members.items():
            zf.writestr(n, data)


@pytest.fixture
def loaded(sk, fresh_home, make_step):
    """A manager loaded from ~/data/sales.csv, one step run, a comment."""
    (fresh_home / "data").mkdir()
    DATA.to_csv(fresh_home / "data" / "sales.csv", index=False)
    m = sk.WorksheetManager()
    assert m.load(qv.LocalFileConnConf(file_path="~/data/sales.csv")).success
    assert m.run_step_list([make_step("DELETE_COLUMNS", COLUMN_LIST=["v"])])[0].success
    m.add_comment("checked")
    return m


def test_save_and_load_back(sk, loaded, fresh_home, tmp_path):
    path = tmp_path / "out" / "w.qvn"
    r = loaded.save_sheetbook(qv.LocalFileConnConf(file_path=str(path)))
    assert (r.success, r.msg) == (True, "Completed saving Worksheet")
    if shutil.which("unzip") is None:
        pytest.skip("the unzip tool is not installed")
    listing = subprocess.run(["unzip", "-l", str(path)], capture_output=True, text=True, check=True).stdout
    for member in ("core_version", "meta_data", "original_data.csv", "present_data.csv"):
        assert member in listing
    text = meta_json(path)
    assert text.startswith("{\n  \"")  # indented by 2
    meta = json.loads(text)
    assert meta["step_list"][0]["step_params"]["CONN_CONF"]["file_path"] == "~/data/sales.csv"
    # in memory too
    assert loaded.sheetbook.step_list[0].step_params[qv.StepParam.CONN_CONF].file_path == "~/data/sales.csv"
    assert loaded.sheetbook.activity_log_list[-1].activity_text == "Saving to " + qv.LocalFileConnConf(
        file_path=str(path)).friendly_desc

    back = sk.WorksheetManager()
    assert back.load_sheetbook(qv.LocalFileConnConf(file_path=str(path))).success
    ws = back.sheetbook
    assert ws is not loaded.sheetbook and ws.sheetbook_uuid == loaded.sheetbook.sheetbook_uuid
    assert [s.get_friendly_name() for s in ws.step_list] == [s.get_friendly_name() for s in loaded.sheetbook.step_list]
    assert [(e.activity_text, e.activity_type) for e in ws.activity_log_list] == [
        (e.activity_text, e.activity_type) for e in loaded.sheetbook.activity_log_list]
    assert [(v.col_name, v.view_index) for v in ws.col_view_stat_list] == [("id", 0), ("name", 1)]
    pd.testing.assert_frame_equal(ws.df, DATA[["id", "name"]])
    pd.testing.assert_frame_equal(ws.original_df, DATA)
    assert ws.keep_original_df is True


@pytest.mark.parametrize("count", [np.int64(2), np.uint64(2), np.float16(2), Decimal("2"), Fraction(4, 2)],
                         ids=["np.int64", "np.uint64", "np.float16", "Decimal", "Fraction"])
def test_counts_and_view_states_of_any_number_kind_save_and_load_back(sk, loaded, tmp_path, count):
    from quorvanecore.sheetbook import ColViewStat, SamplingSettings

    loaded.sheetbook.sampling_settings = SamplingSettings(total_rows=count * 10000, total_size_in_bytes=count)
    loaded.sheetbook.sampling_settings.change_with_sample_size_app(count, False)
    loaded.sheetbook.col_view_stat_list[1] = ColViewStat(np.str_("name"), count - 1, np.True_, False, count * 60,
                                                         count)
    path = tmp_path / "w.qvn"
    r = loaded.save_sheetbook(qv.LocalFileConnConf(file_path=str(path)))
    assert (r.success, r.msg) == (True, "Completed saving Worksheet")
    back = sk.WorksheetManager()
    assert back.load_sheetbook(qv.LocalFileConnConf(file_path=str(path))).success
    kept, read = loaded.sheetbook.sampling_settings, back.sheetbook.sampling_settings
    assert read == kept and vars(read) == vars(kept) and read.sample_size_app == 2
    assert [vars(v) for v in back.sheetbook.col_view_stat_list] == [vars(v) for v in loaded.sheetbook.col_view_stat_list]
    assert vars(back.sheetbook.col_view_stat_list[1]) == {
        "col_name": "name", "view_index": 1, "is_hidden": True, "is_selected": False, "width": 120, "select_order": 2}


@pytest.mark.parametrize("sample_size, rows", [(None, 6), (0, 6), (-3, 6), (2, 2)])
def test_row_limit_on_load(sk, loaded, tmp_path, sample_size, rows):
    path = str(tmp_path / "w.qvn")
    loaded.save_sheetbook_to_local_path(path)
    m = sk.WorksheetManager()
    assert m.load_sheetbook(qv.LocalFileConnConf(file_path=path, sampling_method="BOTTOM", sample_size=sample_size)).success
    assert len(m.sheetbook.df) == rows and len(m.sheetbook.original_df) == rows
    assert list(m.sheetbook.df["id"]) == list(range(rows))


def test_without_data(sk, loaded, tmp_path):
    path = str(tmp_path / "w.qvn")
    loaded.save_sheetbook_to_local_path(path, include_data=False)
    with zipfile.ZipFile(path) as zf:
        assert sorted(zf.namelist()) == ["core_version", "meta_data"]
    m = sk.WorksheetManager()
    assert m.load_sheetbook(qv.LocalFileConnConf(file_path=path)).success
    assert m.sheetbook.df is None and m.sheetbook.original_df.empty and m.sheetbook.keep_original_df is False


def test_empty_sample_gives_no_part(sk, loaded, tmp_path):
    path = str(tmp_path / "w.qvn")
    loaded.save_sheetbook_to_local_path(path, "TOP", 0)
    with zipfile.ZipFile(path) as zf:
        assert "present_data.csv" not in zf.namelist() and "original_data.csv" not in zf.namelist()


def test_sampling_of_parts(sk, loaded, tmp_path):
    path = str(tmp_path / "w.qvn")
    loaded.save_sheetbook_to_local_path(path, "BOTTOM", 2)
    with zipfile.ZipFile(path) as zf:
        present = pd.read_csv(zf.open("present_data.csv"))
    assert list(present["id"]) == [4, 5]


@pytest.mark.parametrize("kind", ["LOAD", "SAVE"])
def test_home_rewrite(sk, fresh_home, make_step, kind):
    m = sk.WorksheetManager()
    conn = qv.LocalFileConnConf(file_path=f"{fresh_home}/data/sales.csv")
    extra = {"CONN_CONF": conn} if kind == "LOAD" else {"CONN_CONF": conn}
    step = make_step(kind, **extra)
    join_conn = qv.LocalFileConnConf(file_path=f"{fresh_home}/j.csv")
    others = [
        make_step("LOAD", CONN_CONF=qv.LocalFileConnConf(file_path=f"{fresh_home}a/x.csv")),  # not below home
        make_step("LOAD", CONN_CONF=qv.LocalFileConnConf(file_path=f"/elsewhere{fresh_home}/x.csv")),
        make_step("LOAD", CONN_CONF=qv.LocalFileConnConf(file_path=str(fresh_home).upper() + "/x.csv")),
        make_step("LOAD", CONN_CONF=qv.InMemoryConnConf(df=DATA)),
    ]
    m.sheetbook.step_list = [step] + others
    m._replace_home_dir()
    assert step.step_params[qv.StepParam.CONN_CONF].file_path == "~/data/sales.csv"
    assert [o.step_params[qv.StepParam.CONN_CONF].__dict__.get("file_path") for o in others] == [
        f"{fresh_home}a/x.csv", f"/elsewhere{fresh_home}/x.csv", str(fresh_home).upper() + "/x.csv", None]
    assert join_conn.file_path == f"{fresh_home}/j.csv"


def test_home_itself_becomes_tilde(sk, fresh_home, make_step):
    m = sk.WorksheetManager()
    conn = qv.LocalFileConnConf(file_path=str(fresh_home))
    m.sheetbook.step_list = [make_step("LOAD", CONN_CONF=conn)]
    m._replace_home_dir()
    assert m.sheetbook.step_list[0].step_params[qv.StepParam.CONN_CONF].file_path == "~"


def test_save_under_tilde_goes_to_the_home_folder(sk, loaded, fresh_home, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    r = loaded.save_sheetbook(qv.LocalFileConnConf(file_path="~/books/w.qvn"))
    assert (r.success, r.msg) == (True, "Completed saving Worksheet")
    assert zipfile.is_zipfile(fresh_home / "books" / "w.qvn")
    assert not (tmp_path / "~").exists()
    back = sk.WorksheetManager()
    assert back.load_sheetbook(qv.LocalFileConnConf(file_path=str(fresh_home / "books" / "w.qvn"))).success
    pd.testing.assert_frame_equal(back.sheetbook.df, loaded.sheetbook.df)


def test_unsupported_destination(sk, loaded, entries):
    from quorvanecore.wirebase import S3ConnConf

    before = len(entries(loaded))
    with pytest.raises(NotImplementedError, match="Saving worksheets to cloud locations is not supported yet"):
        loaded.save_sheetbook(S3ConnConf())
    assert len(entries(loaded)) == before


def test_failed_local_write(sk, loaded, tmp_path, log, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    dest = qv.LocalFileConnConf(file_path=str(blocker / "w.qvn"))
    r = loaded.save_sheetbook(dest)
    assert r.error and r.msg.startswith("Could not save Worksheet")
    assert loaded.sheetbook.activity_log_list[-1].activity_text == "Saving to " + dest.friendly_desc
    assert [x for x in log.errors() if x.getMessage() == "Could not save Worksheet"][0].exc_info


def test_failed_load_keeps_previous_worksheet(sk, loaded, tmp_path):
    path = str(tmp_path / "w.qvn")
    loaded.save_sheetbook_to_local_path(path)
    rewrite_members(path, present_data_csv=b'a,b\n"unclosed,1\n')
    m = sk.WorksheetManager()
    previous = m.sheetbook
    r = m.load_sheetbook(qv.LocalFileConnConf(file_path=path))
    assert r.error and m.sheetbook is previous
    assert r.msg.startswith("Could not load Worksheet\nWorksheet saved by app version: " + sk.CoreDef.CORE_VERSION)
    assert "please consider upgrading" not in r.msg


def test_failed_load_names_an_other_version(sk, loaded, tmp_path):
    path = str(tmp_path / "w.qvn")
    loaded.save_sheetbook_to_local_path(path)
    rewrite_members(path, core_version=b"0.0.1", present_data_csv=b"")
    r = sk.WorksheetManager().load_sheetbook(qv.LocalFileConnConf(file_path=path))
    assert r.msg.startswith("Could not load Worksheet\nWorksheet saved by app version: 0.0.1, please consider "
                            "upgrading your app to the latest version.")


HOSTILE = {
    "past_deflate": (lambda p: zipbombs.worksheet_with(p, zipbombs.past_deflate("original_data.csv", 64),
                                                      zipbombs.past_deflate("present_data.csv", 64)),
                     "SystemError occurred: Worksheet file member original_data.csv is too large to open"),
    "one_3_5_gib": (lambda p: zipbombs.worksheet_with(p, zipbombs.bomb_member("present_data.csv", 1,
                                                                              declared=3584 * zipbombs.MIB + 4)),
                    "SystemError occurred: Worksheet file member present_data.csv is too large to open"),
    "lying_size": (lambda p: zipbombs.worksheet_with(p, zipbombs.bomb_member("present_data.csv", 1024,
                                                                             declared=1000, local=2 ** 31)),
                   "BadZipFile occurred: Bad CRC-32 for file 'present_data.csv'"),
    "dev_zero": (lambda p: os.symlink("/dev/zero", p), "BadZipFile occurred: Not a regular file: "),
    "fifo": (os.mkfifo, "BadZipFile occurred: Not a regular file: "),
    "socket": (zipbombs.unix_socket, "BadZipFile occurred: Not a regular file: "),
    "zip64": (lambda p: zipbombs.worksheet_with(p, zipbombs.declaring("present_data.csv", b"a\n1\n", 2 ** 64 - 1)),
              "SystemError occurred: Worksheet file member present_data.csv is too large to open: "
              "18446744073709551615 bytes (at most 4294967296)"),
    # 8 MB whose two data members inflate, as they declare, to 3.9 GiB each
    # of rows (1,018:1, within deflate's bound).
    "two_3_9_gib": (lambda p: zipbombs.worksheet_with(p, zipbombs.bomb_member("original_data.csv", 3994),
                                                      zipbombs.bomb_member("present_data.csv", 3994)),
                    "SystemError occurred: Worksheet file member original_data.csv is too large to open: it declares "
                    "4188012548 bytes from "),
    "one_true_3_5_gib": (lambda p: zipbombs.worksheet_with(p, zipbombs.bomb_member("present_data.csv", 3584)),
                         "SystemError occurred: Worksheet file member present_data.csv is too large to open: it "
                         "declares 3758096388 bytes from "),
}


LOAD_HOSTILE = """
import json, sys
import pandas as pd
from quorvanecore.sheetkeeper import WorksheetManager
from quorvanecore.wirebase import LocalFileConnConf
m = WorksheetManager()
m.load_df(df=pd.DataFrame({"kept": [1, 2]}))
previous = m.sheetbook
r = m.load_sheetbook(LocalFileConnConf(file_path=sys.argv[1]))
print(json.dumps([r.error, r.msg, m.sheetbook is previous, list(m.sheetbook.df.columns)]))
"""


@pytest.mark.parametrize("kind", HOSTILE)
def test_hostile_file_fails_in_bounded_memory(tmp_path, run_py, kind):
    make, error = HOSTILE[kind]
    path = str(tmp_path / "hostile.qvn")
    make(path)
    # The load runs in a child of a small interpreter: a peak size carries
    # over exec from whatever process forked, so it is read as the child's.
    # Its address space is bounded too (one BLAS thread, whose buffers grow
    # with the machine's cores), so that a reader that inflates a bomb fails
    # there instead of taking the machine's memory.
    out = run_py(f"""
        import json, os, resource, subprocess, sys
        resource.setrlimit(resource.RLIMIT_AS, (3 * 2 ** 30, resource.RLIM_INFINITY))
        done = subprocess.run([sys.executable, "-c", {LOAD_HOSTILE!r}, {path!r}], capture_output=True, text=True,
                              timeout={patient(120)}, env=dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1"))
        assert done.returncode == 0, done.stderr
        print(json.dumps([json.loads(done.stdout), resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024]))
    """).stdout
    (failed, msg, kept, columns), peak = json.loads(out)
    assert failed and kept and columns == ["kept"]
    assert msg.startswith("Could not load Worksheet\n") and error in msg
    assert peak < 300 * 2 ** 20


@pytest.mark.parametrize("entry", ["original_data.csv", "meta_data"])
def test_file_with_hidden_entries_fails_to_load_and_keeps_worksheet(sk, loaded, tmp_path, entry):
    """A comment length set in one central directory entry swallows the
    entries after it: the load fails instead of giving a worksheet without
    its data."""
    path = tmp_path / "w.qvn"
    assert loaded.save_sheetbook_to_local_path(str(path)).success
    zipbombs.set_comment_length(str(path), entry, 0xFFFF)
    before = loaded.sheetbook
    r = loaded.load_sheetbook(qv.LocalFileConnConf(file_path=str(path)))
    assert r.error and r.msg.startswith("Could not load Worksheet")
    assert "Damaged ZIP archive: the entries of its central directory do not fill" in r.msg
    assert loaded.sheetbook is before and list(before.df.columns) == ["id", "name"]

def without_member(path, name, renamed):
    """Rewrites a worksheet file without `name`, or with it under another name."""
    with zipfile.ZipFile(path) as zf:
        members = {n: zf.read(n) for n in zf.namelist()}
    data = members.pop(name)
    if renamed:
        members[name + ".old"] = data
    with zipfile.ZipFile(path, "w") as zf:
        for n, member in members.items():
            zf.writestr(n, member)


def with_member_twice(path, name):
    with zipfile.ZipFile(path) as zf:
        data = zf.read(name)
    with pytest.warns(UserWarning, match="Duplicate name"), zipfile.ZipFile(path, "a") as zf:
        zf.writestr(name, data)


@pytest.mark.parametrize("damage, message", [
    (lambda p: without_member(p, "present_data.csv", False), "Worksheet file has no member present_data.csv, which its "
                                                             "metadata (csv_column_types) lists: the file lost that data"),
    (lambda p: without_member(p, "original_data.csv", True), "Worksheet file has no member original_data.csv"),
    (lambda p: with_member_twice(p, "present_data.csv"), "Worksheet file holds 2 members named present_data.csv, of "
                                                         "which only one could be read"),
    (lambda p: with_member_twice(p, "meta_data"), "Worksheet file holds 2 members named meta_data"),
], ids=["present_removed", "original_renamed", "present_twice", "meta_data_twice"])
def test_a_file_that_lost_or_doubled_a_member_fails_to_load(sk, loaded, tmp_path, damage, message):
    path = str(tmp_path / "w.qvn")
    assert loaded.save_sheetbook_to_local_path(path).success
    damage(path)
    before = loaded.sheetbook
    r = loaded.load_sheetbook(qv.LocalFileConnConf(file_path=path))
    assert r.error and r.msg.startswith("Could not load Worksheet") and message in r.msg
    assert loaded.sheetbook is before


SAVE_MEMORY = """
import gc, json, resource, sys
import pandas as pd
from quorvanecore.sheetkeeper import WorksheetManager

def held():
    return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()

m = WorksheetManager()
m.load_df(df=pd.DataFrame({"text": ["x" * 98] * 2_000_000}))
m.sheetbook.original_df = None
gc.collect()
start = held()
r = m.save_sheetbook_to_local_path(sys.argv[1], "ALL", None)
print(json.dumps([r.success, r.msg, start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024]))
"""


def save_memory(run_py, snippet, path, *args):
    """Runs a save `snippet` (path, args) in a fresh interpreter of at most
    3 GiB of address space: the size of the CSV text saved and how far the
    save's peak went beyond it."""
    out = run_py(f"""
        import json, os, resource, subprocess, sys
        resource.setrlimit(resource.RLIMIT_AS, (3 * 2 ** 30, resource.RLIM_INFINITY))
        done = subprocess.run([sys.executable, "-c", {snippet!r}, {path!r}, *{list(map(str, args))!r}],
                              capture_output=True, text=True, timeout={patient(600)},
                              env=dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1"))
        assert done.returncode == 0, done.stderr
        print(done.stdout)
    """, timeout=700).stdout
    success, msg, start, peak = json.loads(out)
    assert success, msg
    with zipfile.ZipFile(path) as zf:
        text = zf.getinfo("present_data.csv").file_size
    return text, peak - start - text


def test_a_save_holds_little_beyond_its_csv_text(tmp_path, run_py):
    """The CSV text (200 MB) is held once, as the UTF-8 the file stores, and
    streamed into the file: no copy of it, nor the archive, in memory. What
    remains (about a fifth here) is pandas' writing of the CSV in parts."""
    text, beyond = save_memory(run_py, SAVE_MEMORY, str(tmp_path / "w.qvn"))
    assert text == 2_000_000 * len('"' + "x" * 98 + '"\r\n') + len('"text"\r\n')
    assert beyond < text // 4, beyond / text


SAVE_UNDER_LIMIT = """
import json, resource
import pandas as pd
from quorvanecore.sheetkeeper import WorksheetManager

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

path, rows, width, margin = ARGS
warm = WorksheetManager()
warm.load_df(df=pd.DataFrame({"n": range(3), "text": ["x"] * 3}))
assert warm.save_sheetbook_to_local_path(path + ".warm", "ALL", None).success  # every import done
m = WorksheetManager()
m.load_df(df=pd.DataFrame({"n": range(rows), "text": ["x" * width] * rows}))
m.sheetbook.original_df = None
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + margin, hard))
r = m.save_sheetbook_to_local_path(path, "ALL", None)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps([r.success, r.msg]))
"""


def save_under_limit(run_py, path, rows, width, margin):
    """Saves a frame of `rows` rows (a number and a text of `width`) to `path`
    in a fresh interpreter allowed `margin` bytes of address space more than
    it holds: (success, message)."""
    out = run_py(f"ARGS = {[str(path), rows, width, margin]!r}\n" + SAVE_UNDER_LIMIT,
                 env=dict(OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1"), timeout=300).stdout
    return json.loads(out)


def test_a_save_fits_an_address_space_limit_below_its_text_store(sk, tmp_path, run_py):
    """100,000 cells (600 KB of text) with 32 MiB to spare: the text store's
    64 MiB block cannot be had, and the text grows as it is written."""
    path = tmp_path / "w.qvn"
    success, msg = save_under_limit(run_py, path, 50_000, 4, 32 << 20)
    assert success, msg
    want = pd.DataFrame({"n": range(50_000), "text": ["xxxx"] * 50_000})
    with zipfile.ZipFile(path) as zf:
        pd.testing.assert_frame_equal(pd.read_csv(io.BytesIO(zf.read("present_data.csv"))), want)
    m = sk.WorksheetManager()
    assert m.load_sheetbook(qv.LocalFileConnConf(file_path=str(path))).success
    pd.testing.assert_frame_equal(m.sheetbook.df, want)


def test_a_save_short_of_memory_says_what_it_could_not_get(tmp_path, run_py):
    """80 MB of text with 24 MiB to spare: the save fails, saying which text
    it was writing, and the old file stays."""
    path = tmp_path / "w.qvn"
    path.write_bytes(b"old")
    success, msg = save_under_limit(run_py, path, 400_000, 200, 24 << 20)
    assert not success and path.read_bytes() == b"old"
    head, _, cause = msg.partition("MemoryError occurred: ")
    assert head == "Could not save Worksheet\n\n"
    assert cause.startswith("could not get the memory to write rows ") and "present_data.csv" in cause, msg


def test_an_archive_writer_short_of_memory_names_the_file(sk, loaded, tmp_path, monkeypatch):
    class Archive:
        @staticmethod
        def save_sheetbook_file(**parts):
            raise MemoryError()

    monkeypatch.setattr(sk, "SheetbookFile", Archive)
    path = str(tmp_path / "w.qvn")
    r = loaded.save_sheetbook_to_local_path(path)
    assert r.error and r.msg == f"Could not save Worksheet\n\nMemoryError occurred: could not get the memory to " \
                                f"write the worksheet file {path}"


@pytest.mark.parametrize("kind, fields", [("LocalFileConnConf", dict(file_path="/nowhere/w.qvn")),
                                          ("InMemoryConnConf", dict(df=DATA))])
def test_load_failures_before_reading(sk, kind, fields, log):
    source = getattr(qv, kind)(**fields)
    r = sk.WorksheetManager().load_sheetbook(source)
    assert r.error and r.msg.splitlines()[0] == "Could not load Worksheet"
    assert "saved by app version" not in r.msg
    if kind == "InMemoryConnConf":
        assert "Loading Quorvane AI worksheet from " in r.msg and "is not supported yet" in r.msg


# ------------------------------------------------------------ worker paths

@pytest.fixture
def sync_dirs(sk, tmp_path, monkeypatch):
    up, down = tmp_path / "sync" / "upload", tmp_path / "sync" / "download"
    monkeypatch.setattr(sk.CoreDef, "SYNC_UPLOAD_FOLDER_IN_LOCAL", str(up))
    monkeypatch.setattr(sk.CoreDef, "SYNC_DOWNLOAD_FOLDER_IN_LOCAL", str(down))
    return up, down


def node_named(name):
    from quorvanecore.nimbusmodel import LocalTestCloudNode

    node = LocalTestCloudNode()
    node.name = name
    return node


class FakeTransfers:
    """Stands in for the file transfer manager factory; records the calls
    and reports `statuses` as the handler's target list. Its transfer reports
    one chunk of the file, as a download that wrote it does."""

    def __init__(self, statuses):
        self.statuses, self.calls = statuses, []

    def _manager(self, kind, **kw):
        self.calls.append((kind, kw))
        outer = self

        class Manager:
            handler = None
            on_file_package_transferred = None
            file_transfer_def = type("D", (), {"source_path_list": [kw["file_path"]]})()

            def get_ready(self):
                self.handler = type("H", (), {"target_file_status_list": outer.statuses(kw)})()

            def transfer(self):
                if self.on_file_package_transferred is not None:
                    self.on_file_package_transferred(kw["file_path"], 1)

        return Manager()

    def create_upload_to_node_file_transfer_manager(self, **kw):
        return self._manager("upload", **kw)

    def create_download_from_node_file_transfer_manager(self, **kw):
        return self._manager("download", **kw)


@pytest.fixture
def transfers(monkeypatch):
    import sys
    import types

    fake = FakeTransfers(lambda kw: [])
    module = types.ModuleType("quorvanecore.moveplanner")
    module.FileTransferManagerFactory = fake
    monkeypatch.setitem(sys.modules, "quorvanecore.moveplanner", module)
    return fake


@pytest.mark.parametrize("worker_path, local_rel", [
    ("/home/ubuntu/work/a.qvn", "w1/work/a.qvn"),
    ("/data/x/home/ubuntu/a.qvn", "w1/data/x/home/ubuntu/a.qvn"),  # only a leading home prefix goes
    ("/home/ubuntu/home/ubuntu/a.qvn", "w1/home/ubuntu/a.qvn"),
    ("rel/a.qvn", "w1/rel/a.qvn"),
])
def test_worker_save_places_local_copy(sk, loaded, sync_dirs, transfers, worker_path, local_rel):
    from quorvanecore.wiredefs import FileStatus

    up, _ = sync_dirs
    transfers.statuses = lambda kw: [FileStatus(file_path=worker_path, file_size=-1, file_epoch=-1.0)]
    loaded.node = node_named("w1")
    r = loaded.save_sheetbook(qv.NodeFileConnConf(file_path=worker_path))
    assert (r.success, r.msg) == (True, "Worksheet successfully saved to location : " + worker_path)
    local = up / local_rel
    assert local.is_file()
    [(kind, kw)] = transfers.calls
    assert kind == "upload" and kw == dict(file_path=str(local), target_dir_path=os.path.dirname(worker_path),
                                           node=loaded.node)


def test_worker_save_empty_status_list(sk, loaded, sync_dirs, transfers):
    loaded.node = node_named("w1")
    r = loaded.save_sheetbook(qv.NodeFileConnConf(file_path="/home/ubuntu/a.qvn"))
    assert r.error and r.msg.startswith("Save to location : /home/ubuntu/a.qvn failed.")
    assert "Unable to upload file : " in r.msg and " to node : w1" in r.msg
    assert (sync_dirs[0] / "w1" / "a.qvn").is_file()


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "a\\b", "a\x00b"])
def test_unsafe_worker_names_refused(sk, loaded, sync_dirs, transfers, name):
    loaded.node = node_named(name)
    with pytest.raises(ValueError):
        loaded.save_sheetbook(qv.NodeFileConnConf(file_path="/home/ubuntu/a.qvn"))
    r = loaded.load_sheetbook(qv.NodeFileConnConf(file_path="/home/ubuntu/a.qvn"))
    assert r.error and "ValueError" in r.msg
    assert transfers.calls == [] and not sync_dirs[0].exists()


@pytest.mark.parametrize("worker_path", ["/home/ubuntu/../../etc/a.qvn", "../a.qvn", "/x/../../a.qvn"])
def test_climbing_worker_paths_refused(sk, loaded, sync_dirs, transfers, worker_path):
    loaded.node = node_named("w1")
    with pytest.raises(ValueError):
        loaded.save_sheetbook(qv.NodeFileConnConf(file_path=worker_path))
    r = loaded.load_sheetbook(qv.NodeFileConnConf(file_path=worker_path))
    assert r.error and "ValueError" in r.msg and transfers.calls == []


def test_worker_save_without_node(sk, loaded, sync_dirs, transfers, entries):
    before = len(entries(loaded))
    with pytest.raises(AttributeError):
        loaded.save_sheetbook(qv.NodeFileConnConf(file_path="/home/ubuntu/a.qvn"))
    assert len(entries(loaded)) == before


def test_worker_load_downloads_into_sync_folder(sk, loaded, sync_dirs, transfers):
    _, down = sync_dirs
    saved = str(down / "w1" / "work" / "a.qvn")
    os.makedirs(os.path.dirname(saved))
    loaded.save_sheetbook_to_local_path(saved)
    from quorvanecore.wiredefs import FileStatus

    transfers.statuses = lambda kw: [FileStatus(file_path=os.path.join(kw["target_dir_path"], "a.qvn"),
                                                file_size=1, file_epoch=1.0)]
    m = sk.WorksheetManager(node=node_named("w1"))
    m.socketlink = "already"
    assert m.load_sheetbook(qv.NodeFileConnConf(file_path="/home/ubuntu/work/a.qvn")).success
    [(kind, kw)] = transfers.calls
    assert kind == "download" and kw["file_path"] == "/home/ubuntu/work/a.qvn"
    assert kw["target_dir_path"] == str(down / "w1" / "work")
    pd.testing.assert_frame_equal(m.sheetbook.df, DATA[["id", "name"]])


def test_worker_load_empty_status_list(sk, sync_dirs, transfers):
    m = sk.WorksheetManager(node=node_named("w1"))
    r = m.load_sheetbook(qv.NodeFileConnConf(file_path="/home/ubuntu/a.qvn"))
    assert r.error and "Unable to download file(s) : ['/home/ubuntu/a.qvn'] from node" in r.msg


# ------------------------------------------------------------ data fidelity

def awkward_frame(rows=100_000):
    """Floats whose shortest text the default parser reads one ulp off, the
    extremes of each type, texts a CSV reader would take for something else,
    and missing values."""
    rng = np.random.default_rng(7)
    floats = rng.random(rows) * 10.0 ** rng.integers(-8, 9, rows)
    special = [524120.30000000005, 0.1 + 0.2, -0.0, np.inf, -np.inf, np.nan, 5e-324, 1.7976931348623157e308,
               2.2250738585072014e-308, 1 / 3]
    floats[:len(special)] = special
    ints = rng.integers(-2 ** 63, 2 ** 63 - 1, rows, dtype=np.int64, endpoint=True)
    ints[:2] = [-2 ** 63, 2 ** 63 - 1]
    words = np.array(['a,b', 'say "hi"', "two\nlines", "cr\r\nlf", " padded ", "NA", "null", "nan", "None", "007",
                      "1e5", "True", "-", "Zürich – 東京", "#N/A", "1,5", "=1+1"], dtype=object)
    texts = words[rng.integers(0, len(words), rows)]
    texts[rng.random(rows) < 0.1] = None
    when = pd.Series(pd.to_datetime("2000-01-01") + pd.to_timedelta(rng.integers(0, 10 ** 18, rows), unit="ns"))
    when = when.mask(rng.random(rows) < 0.1)
    return pd.DataFrame({
        "float": floats,
        "float_missing": np.where(rng.random(rows) < 0.1, np.nan, floats[::-1]),
        "float32": floats.clip(-3e38, 3e38).astype(np.float32),
        "int": ints,
        "uint8": rng.integers(0, 256, rows).astype(np.uint8),
        "bool": rng.random(rows) < 0.5,
        "text": texts,
        "digits": rng.integers(0, 1000, rows).astype(str),
        "when": when,
        "when_tz": pd.date_range("2024-03-31 00:30", periods=rows, freq="37min", tz="Europe/Berlin"),
        "nullable": pd.array(np.where(rng.random(rows) < 0.1, None, ints // 2), dtype="Int64"),
        "missing": [None] * rows,
    })


def test_save_and_load_keep_every_value(sk, tmp_path):
    frame = awkward_frame()
    m = sk.WorksheetManager()
    m.load_df(df=frame)
    path = str(tmp_path / "w.qvn")
    assert m.save_sheetbook(qv.LocalFileConnConf(file_path=path, sampling_method="ALL", sample_size=None)).success
    back = sk.WorksheetManager()
    assert back.load_sheetbook(qv.LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(back.sheetbook.df, frame, check_exact=True)
    pd.testing.assert_frame_equal(back.sheetbook.original_df, frame, check_exact=True)
    limited = sk.WorksheetManager()
    assert limited.load_sheetbook(qv.LocalFileConnConf(file_path=path, sample_size=5)).success
    pd.testing.assert_frame_equal(limited.sheetbook.df, frame.head(5), check_exact=True)


def test_repeated_and_numeric_column_names_keep_their_text(sk, tmp_path):
    frame = pd.DataFrame([[1, "x", 2.5], [2, "y", None]], columns=["a", "a", "1"])
    m = sk.WorksheetManager()
    m.load_df(df=frame)
    path = str(tmp_path / "w.qvn")
    assert m.save_sheetbook_to_local_path(path).success
    back = sk.WorksheetManager()
    assert back.load_sheetbook(qv.LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(back.sheetbook.df, frame)


def test_files_of_earlier_versions_still_load(sk, tmp_path):
    """Without column types in the metadata the types are inferred as before;
    floats still come back exactly."""
    frame = pd.DataFrame({"f": [524120.30000000005, 0.1 + 0.2], "d": pd.to_datetime(["2024-01-01 10:00", None]),
                          "t": ["007", "x"]})
    m = sk.WorksheetManager()
    m.load_df(df=frame)
    path = str(tmp_path / "old.qvn")
    assert m.save_sheetbook_to_local_path(path).success
    meta = json.loads(meta_json(path))
    assert meta.pop("csv_column_types") == {"original_data.csv": ["float64", "datetime64[ns]", "str"],
                                            "present_data.csv": ["float64", "datetime64[ns]", "str"]}
    rewrite_members(path, meta_data=base64.b64encode(base64.b64encode(json.dumps(meta).encode())))
    back = sk.WorksheetManager()
    assert back.load_sheetbook(qv.LocalFileConnConf(file_path=path)).success
    expected = pd.read_csv(io.StringIO(frame.to_csv(index=False)), float_precision="round_trip")
    pd.testing.assert_frame_equal(back.sheetbook.df, expected, check_exact=True)
    assert list(back.sheetbook.df["f"]) == [524120.30000000005, 0.1 + 0.2]


# ------------------------------------------------------------ exact reopening

DATA_DIR = pathlib.Path(__file__).parent / "data"


def save_frame(sk, frame, path, original=None):
    """Saves a worksheet holding `frame` (and `original`) whole; the result."""
    m = sk.WorksheetManager()
    m.load_df(df=frame)
    if original is not None:
        m.sheetbook.original_df, m.sheetbook.keep_original_df = original, True
    return m.save_sheetbook(qv.LocalFileConnConf(file_path=str(path), sampling_method="ALL", sample_size=None))


def reopen(sk, path):
    m = sk.WorksheetManager()
    r = m.load_sheetbook(qv.LocalFileConnConf(file_path=str(path)))
    assert r.success, r.msg
    return m.sheetbook


def round_trip(sk, frame, tmp_path):
    path = tmp_path / "w.qvn"
    r = save_frame(sk, frame, path)
    assert (r.success, r.msg) == (True, "Completed saving Worksheet")
    return reopen(sk, path).df


def float_bits(values):
    """Each float's bit pattern, missing values as None (nullable arrays)."""
    arr = pd.array(values)
    missing = np.asarray(pd.isna(arr)) if isinstance(arr.dtype, pd.api.extensions.ExtensionDtype) else None
    raw = np.asarray(arr.to_numpy(dtype=arr.dtype.numpy_dtype if missing is not None else arr.dtype, na_value=0)
                     if missing is not None else arr)
    bits = raw.view(np.uint32 if raw.dtype == np.float32 else np.uint64).tolist()
    return [None if missing is not None and m else b for b, m in zip(bits, missing if missing is not None
                                                                     else [False] * len(bits))]


def assert_same_frame(back, frame):
    """Equal frames, with the names as the same objects' texts, floats bit for
    bit and zoned date-times at the same instants with each row's offset."""
    assert back is not None
    assert [(type(c), c) for c in back.columns] == [(type(c), c) for c in frame.columns]
    pd.testing.assert_frame_equal(back, frame, check_exact=True)
    for i in range(frame.shape[1]):
        want, got = frame.iloc[:, i], back.iloc[:, i]
        if want.dtype.kind == "f":
            assert float_bits(got) == float_bits(want), frame.columns[i]
        if isinstance(want.dtype, pd.DatetimeTZDtype):
            assert got.dt.tz_localize(None).equals(want.dt.tz_localize(None)), frame.columns[i]
            assert [t.utcoffset() for t in got.dropna()] == [t.utcoffset() for t in want.dropna()]


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"a": ["a\rb", "a\rb"]}),
    pd.DataFrame({"a": ["a\rb", "x\r", "\r", "\r\n", "\n\r"], "n": range(5)}),
    pd.DataFrame({"a": ["a\x00b", "\x00", "\x00\x00", None]}),
    pd.DataFrame({"a": ["a\x00b", "\x00"], "t": ["x\uE000", "\uE000"]}),  # the first private-use character too
    pd.DataFrame({"a": ["  ", "\t", " \t ", "x"]}),
    pd.DataFrame({"a": ["  ", "\t"], "b": ["\t", "  "]}),
    pd.DataFrame({"a": ["\ufeffx", "y"]}),
], ids=["cr_one_column", "cr_with_numbers", "nul", "nul_beside_private_use", "blank_one_column",
        "blank_two_columns", "bom"])
def test_awkward_texts_reopen(sk, tmp_path, frame):
    assert_same_frame(round_trip(sk, frame, tmp_path), frame)


@pytest.mark.parametrize("name", [" ", "\t", "a\rb", "\r", "\n", "\x00", "x\x00y", "\ufeffa", "", '"', ","])
@pytest.mark.parametrize("width", [1, 2])
def test_awkward_column_names_reopen(sk, tmp_path, name, width):
    frame = pd.DataFrame({name: ["x", "y"], **({"other": [1.5, 2.5]} if width == 2 else {})})
    assert_same_frame(round_trip(sk, frame, tmp_path), frame)


def zones():
    import datetime

    import dateutil.tz
    import pytz
    import zoneinfo

    return {
        "dateutil_gettz": dateutil.tz.gettz("Europe/Berlin"),
        "dateutil_tzutc": dateutil.tz.tzutc(),
        "dateutil_tzoffset": dateutil.tz.tzoffset(None, 3600),
        "dateutil_named_offset": dateutil.tz.tzoffset("BRST", -10800),
        "dateutil_local": dateutil.tz.tzlocal(),
        "pytz_fixed": pytz.FixedOffset(-90),
        "pytz_named": pytz.timezone("America/New_York"),
        "pytz_utc": pytz.utc,
        "zoneinfo": zoneinfo.ZoneInfo("Europe/Berlin"),
        "zoneinfo_utc": zoneinfo.ZoneInfo("UTC"),
        "timezone": datetime.timezone(datetime.timedelta(hours=5, minutes=30)),
        "timezone_named": datetime.timezone(datetime.timedelta(hours=-3), "X"),
        "timezone_utc": datetime.timezone.utc,
    }


# Instants on both sides of both changes of summer time, and a missing one.
INSTANTS = pd.to_datetime(["2024-03-31 00:59:59", "2024-03-31 01:00:00", "2024-10-27 00:30:00", "2024-10-27 01:30:00",
                           None, "1901-12-14 00:00:00", "2262-04-11 00:00:00"], utc=True)


@pytest.mark.parametrize("zone", list(zones()))
def test_zoned_date_times_reopen(sk, tmp_path, zone):
    tz = zones()[zone]
    frame = pd.DataFrame({"when": INSTANTS.tz_convert(tz), "n": range(len(INSTANTS))})
    back = round_trip(sk, frame, tmp_path)
    assert_same_frame(back, frame)
    assert back["when"].dtype == frame["when"].dtype


class OwnZone(__import__("datetime").tzinfo):
    """A zone of the user's own: nothing can name it in a file."""

    def utcoffset(self, dt):
        return __import__("datetime").timedelta(hours=2)

    def dst(self, dt):
        return __import__("datetime").timedelta(0)


@pytest.mark.parametrize("zone", ["own", "dateutil_rule"])
def test_zone_that_cannot_be_kept_is_refused_and_old_file_kept(sk, tmp_path, zone):
    """A zone of the user's own class, or a dateutil rule zone (which pandas
    cannot convert with): the save fails naming the column, the old file
    stays as it was and nothing is left beside it."""
    import dateutil.tz

    tz = OwnZone() if zone == "own" else dateutil.tz.tzstr("EST5EDT")
    folder = tmp_path / "out"
    folder.mkdir()
    path = folder / "w.qvn"
    assert save_frame(sk, DATA, path).success
    before = path.read_bytes()
    frame = pd.DataFrame({"ok": [1], "odd zone": pd.to_datetime(["2024-01-01"], utc=True).tz_convert(tz)})
    r = save_frame(sk, frame, path)
    assert r.error and r.msg.startswith("Could not save Worksheet")
    assert "Column 'odd zone' holds date-times in the time zone " in r.msg and "cannot name" in r.msg
    assert path.read_bytes() == before
    assert [p.name for p in folder.iterdir()] == ["w.qvn"]


@pytest.mark.parametrize("zone", ["zoneinfo", "dateutil_gettz"])
def test_offsets_of_seconds_are_kept(sk, tmp_path, zone):
    """Local mean time (Berlin +00:53:28 before 1893): pandas writes such an
    offset cut to minutes, so the instant would move by 28 seconds."""
    frame = pd.DataFrame({"when": pd.to_datetime(["1852-01-12 00:59:21.637213588", "1852-01-12 00:59:21",
                                                  "2024-06-01 12:00"], utc=True, format="ISO8601").tz_convert(
        zones()[zone])})
    assert [t.utcoffset().total_seconds() for t in frame["when"]] == [3208, 3208, 7200]
    assert_same_frame(round_trip(sk, frame, tmp_path), frame)


@pytest.mark.parametrize("name", ["Australia/Sydney", "Pacific/Auckland", "Europe/Dublin"])
def test_zoned_texts_that_read_back_as_other_instants_are_written_in_utc(sk, tmp_path, name):
    """Past the last change a dateutil zone file lists, pandas writes the
    local time of one offset beside the other ("2040-07-01 23:00:00+10:00"
    for 12:00 UTC in Sydney). Such a column is written in UTC; a column whose
    texts read back keeps pandas' own texts."""
    import dateutil.tz

    when = pd.to_datetime(["2040-07-01 12:00", "2050-01-15 12:00", None, "2024-06-01 12:00"], utc=True)
    frame = pd.DataFrame({"when": when.tz_convert(dateutil.tz.gettz(name)), "berlin": when.tz_convert("Europe/Berlin")})
    path = tmp_path / "w.qvn"
    assert save_frame(sk, frame, path).success
    assert_same_frame(reopen(sk, path).df, frame)
    with zipfile.ZipFile(path) as zf:
        member = pd.read_csv(zf.open("present_data.csv"), dtype=str, keep_default_na=False)
    assert list(member["when"]) == ["2040-07-01 12:00:00+00:00", "2050-01-15 12:00:00+00:00", "",
                                    "2024-06-01 12:00:00+00:00"]
    assert list(member["berlin"]) == [t if t != "NaT" else "" for t in frame["berlin"].astype(str)]


@pytest.mark.parametrize("at_name", [False, True])
def test_nul_without_a_stand_in_is_refused_and_old_file_kept(sk, tmp_path, at_name):
    """NUL is read back through a private-use character the part does not
    hold; a part holding every one could not be reopened."""
    private = "".join(map(chr, [*range(0xE000, 0xF900), *range(0xF0000, 0xFFFFE)]))
    frame = pd.DataFrame({"ok": [1, 2], "every": [private, "x"]})
    frame.insert(1, "nul\x00" if at_name else "nul", ["a", "b"] if at_name else ["a\x00b", "c"])
    folder = tmp_path / "out"
    folder.mkdir()
    path = folder / "w.qvn"
    assert save_frame(sk, DATA, path).success
    before = path.read_bytes()
    r = save_frame(sk, frame, path)
    assert r.error and r.msg.startswith("Could not save Worksheet")
    assert f"Column {frame.columns[1]!r} holds NUL characters and original_data.csv holds every private-use " \
           "character" in r.msg
    assert path.read_bytes() == before
    assert [p.name for p in folder.iterdir()] == ["w.qvn"]


@pytest.mark.parametrize("when, hours, side, end", [
    ("1677-09-21 03:00", -23.99, "before the earliest", "1677-09-21 00:12:43.145224193"),
    ("2262-04-11 20:00", 23.99, "after the latest", "2262-04-11 23:47:16.854775807")])
def test_local_time_beyond_pandas_range_is_refused_naming_column(sk, tmp_path, when, hours, side, end):
    import datetime

    zone = datetime.timezone(datetime.timedelta(minutes=round(hours * 60)))
    frame = pd.DataFrame({"n": [1, 2], "far": pd.to_datetime(["2000-01-01 00:00", when], utc=True).tz_convert(zone)})
    path = tmp_path / "w.qvn"
    assert save_frame(sk, DATA, path).success
    before = path.read_bytes()
    r = save_frame(sk, frame, path)
    assert r.error and r.msg.startswith("Could not save Worksheet")
    assert (f"Column 'far' holds the date-time {when}:00+00:00, whose local time in the time zone {zone!r} falls "
            f"{side} date-time pandas can hold, {end}") in r.msg
    assert path.read_bytes() == before

@pytest.mark.parametrize("dtype", ["Float64", "Float32", "float64", "float32"])
def test_floats_reopen_bit_for_bit(sk, tmp_path, dtype):
    values = [0.1 + 0.2, 524120.30000000005, 5e-324, 2.2250738585072014e-308, -0.0, 1 / 3, 1.7976931348623157e308,
              123456789.12345679, None]
    if dtype.lower() == "float32":
        values = [None if v is None else float(np.float32(v)) for v in values]
    frame = pd.DataFrame({"f": pd.array(values, dtype=dtype)})
    back = round_trip(sk, frame, tmp_path)
    assert_same_frame(back, frame)
    assert float_bits(back["f"]) == float_bits(frame["f"])


REOPEN_INTEGERS = """
import json, sys
from quorvanecore.sheetkeeper import WorksheetManager
from quorvanecore.wirebase import LocalFileConnConf
m = WorksheetManager()
assert m.load_sheetbook(LocalFileConnConf(file_path=sys.argv[1])).success
col = m.sheetbook.df["sq"]
print(json.dumps({"dtype": str(col.dtype), "values": [None if v is None else [type(v).__name__, str(v)] for v in col],
                  "doubled": [None if v is None else str(v * 2) for v in col]}))
"""


def test_python_integers_reopen_as_numbers_in_a_new_process(sk, tmp_path, run_py):
    """An object column of Python integers (a formula past 64 bits) comes
    back as the same integers, missing values as None, not as texts."""
    values = [9, 2 ** 64, None, 25, -(2 ** 70) - 1]
    path = tmp_path / "w.qvn"
    frame = pd.DataFrame({"sq": pd.Series(values, dtype=object), "n": [1, 2, 3, 4, 5]})
    assert save_frame(sk, frame, path).success
    out = json.loads(run_py(f"import sys; sys.argv[1:] = [{str(path)!r}]\n" + REOPEN_INTEGERS).stdout)
    assert out["dtype"] == "object"
    assert out["values"] == [None if v is None else ["int", str(v)] for v in values]
    assert out["doubled"] == [None if v is None else str(v * 2) for v in values]


def integer_kinds():
    """A column of every integer kind a frame may hold, each with its type's
    ends and (where the kind has one) a gap."""
    columns = {}
    for name in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"):
        info = np.iinfo(name)
        ends = [int(info.min), int(info.max), 2 ** 53 + 1 if info.bits == 64 else 7]
        columns[name] = pd.Series(np.array(ends, dtype=name))
        if info.bits > 8:
            # The other byte order than the machine's, as FITS files give.
            swapped = np.dtype(name).newbyteorder("S")
            columns[swapped.str] = pd.Series(np.array(ends, dtype=swapped))
        nullable = name.capitalize().replace("Ui", "UI")
        columns[nullable] = pd.Series([ends[0], None, ends[2]], dtype=nullable)
        columns[f"{name}[pyarrow]"] = pd.Series([ends[1], None, ends[2]], dtype=f"{name}[pyarrow]")
    columns["object:int"] = pd.Series([2 ** 64 + 3, None, -(2 ** 70)], dtype=object)
    return pd.DataFrame(columns)


def kinds_and_values(frame):
    """Each column's type and its values: the kind and digits of each, None
    for a missing one."""
    out = {}
    for name in frame.columns:
        col = frame[name]
        na = getattr(col.dtype, "na_value", None)
        out[name] = [str(col.dtype), [None if v is None or (na is not None and v is na)
                                      else [type(v).__name__, str(v)] for v in col.tolist()]]
    return out


# The child prints what it reopened as kinds_and_values gives it.
REOPEN_KINDS = """
import json, sys
from quorvanecore.sheetkeeper import WorksheetManager
from quorvanecore.wirebase import LocalFileConnConf
m = WorksheetManager()
assert m.load_sheetbook(LocalFileConnConf(file_path=sys.argv[1])).success
""" + inspect.getsource(kinds_and_values) + """
print(json.dumps(kinds_and_values(m.sheetbook.df)))
"""


def test_every_integer_kind_reopens_in_a_new_process_with_its_values_and_type(sk, tmp_path, run_py):
    """numpy's integers of either byte order, pandas' nullable ones with a
    gap, pyarrow's with a gap and Python's past 64 bits: each column comes
    back as saved. pyarrow's came back as floats rounded past 2**53 (as text,
    its gap '', past 2**63)."""
    frame = integer_kinds()
    path = tmp_path / "w.qvn"
    assert save_frame(sk, frame, path, original=frame).success
    out = json.loads(run_py(f"import sys; sys.argv[1:] = [{str(path)!r}]\n" + REOPEN_KINDS).stdout)
    assert out == kinds_and_values(frame)
    assert_same_frame(reopen(sk, path).original_df, frame)


NO_ROWS = pd.DataFrame({
    "int": pd.Series([], dtype="int64"), "text": pd.Series([], dtype=object), "float": pd.Series([], dtype="float64"),
    "bool": pd.Series([], dtype=bool), "when": pd.Series([], dtype="datetime64[ns]"),
    "zoned": pd.Series([], dtype="datetime64[ns, Europe/Berlin]"), "nullable": pd.Series([], dtype="Int64"),
    "masked": pd.Series([], dtype="Float64"), " ": pd.Series([], dtype=object)})


@pytest.mark.parametrize("columns", [list(NO_ROWS.columns), ["int"], [" "]])
def test_frames_without_rows_keep_their_columns(sk, tmp_path, columns):
    frame = NO_ROWS[columns]
    path = tmp_path / "w.qvn"
    assert save_frame(sk, frame, path, original=frame).success
    ws = reopen(sk, path)
    assert_same_frame(ws.df, frame)
    assert_same_frame(ws.original_df, frame)
    assert ws.keep_original_df is True


def test_rows_without_columns_are_refused_and_old_file_kept(sk, tmp_path):
    path = tmp_path / "w.qvn"
    assert save_frame(sk, DATA, path).success
    before = path.read_bytes()
    r = save_frame(sk, pd.DataFrame(index=range(3)), path)
    assert r.error and r.msg.startswith("Could not save Worksheet")
    assert "_data.csv: 3 rows without columns cannot be saved" in r.msg
    assert path.read_bytes() == before


def test_frame_without_rows_or_columns_has_no_part(sk, tmp_path):
    path = tmp_path / "w.qvn"
    assert save_frame(sk, pd.DataFrame(), path).success
    with zipfile.ZipFile(path) as zf:
        assert "present_data.csv" not in zf.namelist()


def test_member_is_plain_csv(sk, tmp_path):
    """Other readers get the same cells: Python's csv module every text, and
    pandas (which ends a field at NUL) the frame without NUL."""
    import csv

    frame = pd.DataFrame({"t": ["a\rb", "  ", "x\r\ny", 'q"', "\x00z", "é,東"], "n": [1, 2, 3, 4, 5, 6]})
    path = tmp_path / "w.qvn"
    assert save_frame(sk, frame, path).success
    with zipfile.ZipFile(path) as zf:
        member = zf.read("present_data.csv").decode("utf-8")
    rows = list(csv.reader(io.StringIO(member, newline="")))
    assert rows == [["t", "n"]] + [[t, str(n)] for t, n in zip(frame["t"], frame["n"])]
    read = pd.read_csv(io.StringIO(member, newline=""), keep_default_na=False)
    pd.testing.assert_frame_equal(read.drop(index=4), frame.drop(index=4))


def test_one_column_is_quoted_whole(sk, tmp_path):
    frame = pd.DataFrame({" ": ["  ", "1.5"]})
    path = tmp_path / "w.qvn"
    assert save_frame(sk, frame, path).success
    with zipfile.ZipFile(path) as zf:
        assert zf.read("present_data.csv") == b'" "\r\n"  "\r\n"1.5"\r\n'


def test_file_of_earlier_version_loads_as_it_did(sk):
    """Written by 23.5.1 before these changes (LF line ends, zones by name):
    read back as that version read it."""
    import pytz

    ws = reopen(sk, DATA_DIR / "saved_by_23_5_1.qvn")
    expected = pd.DataFrame({
        "id": [1, 2, 3], "name": ["a,b", 'say "hi"', "two\nlines"], "f": [0.1 + 0.2, np.nan, -0.0],
        "ok": [True, False, True], "when": pd.to_datetime(["2024-01-01 10:00", None, "2024-03-31 02:30"]),
        "berlin": pd.to_datetime(["2024-03-30 23:30", "2024-03-31 01:30", "2024-10-27 00:30"], utc=True).tz_convert(
            pytz.timezone("Europe/Berlin")),
        "n": pd.array([1, None, 3], dtype="Int64"), "code": ["007", "NA", None]})
    assert_same_frame(ws.df, expected)
    assert_same_frame(ws.original_df, expected)


def test_file_of_earlier_version_without_types_loads_as_it_did(sk, tmp_path):
    path = tmp_path / "old.qvn"
    shutil.copy(DATA_DIR / "saved_by_23_5_1.qvn", path)
    meta = json.loads(meta_json(path))
    del meta["csv_column_types"]
    rewrite_members(path, meta_data=base64.b64encode(base64.b64encode(json.dumps(meta).encode())))
    with zipfile.ZipFile(path) as zf:
        member = zf.read("present_data.csv")
    expected = pd.read_csv(io.BytesIO(member), encoding="utf-8", float_precision="round_trip")
    assert_same_frame(reopen(sk, path).df, expected)
    assert list(expected["when"])[0] == "2024-01-01 10:00:00"  # dates stay texts, as before


def test_zones_that_earlier_versions_could_not_reopen(sk):
    """23.5.1 saved these zones by their text form and then failed to load
    the file; the dates come back in their own zones."""
    import dateutil.tz
    import pytz

    when = pd.to_datetime(["2024-03-31 00:30", "2024-10-27 12:00"])
    expected = pd.DataFrame({
        "gettz": when.tz_localize(dateutil.tz.gettz("Europe/Berlin")),
        "tzutc": when.tz_localize(dateutil.tz.tzutc()),
        "tzoffset": when.tz_localize(dateutil.tz.tzoffset(None, 3600)),
        "named_offset": when.tz_localize(dateutil.tz.tzoffset("BRST", -10800)),
        "fixed": when.tz_localize(pytz.FixedOffset(-90))})
    assert_same_frame(reopen(sk, DATA_DIR / "dateutil_zones_by_23_5_1.qvn").df, expected)


@pytest.mark.parametrize("record", [["dateutil", "/etc/passwd"], ["dateutil", "../../etc/passwd"],
                                    ["dateutil", "C:x"], ["nonsense", 1], ["offset", "3600", None], "utc", [],
                                    ["zoneinfo", "/etc/passwd"], ["zoneinfo", "../../etc/passwd"]])
def test_foreign_zone_records_are_refused(sk, tmp_path, record):
    import dateutil.tz

    path = tmp_path / "w.qvn"
    frame = pd.DataFrame({"when": pd.to_datetime(["2024-01-01"]).tz_localize(dateutil.tz.tzoffset(None, 60))})
    assert save_frame(sk, frame, path).success
    meta = json.loads(meta_json(path))
    assert meta["csv_column_zones"]["present_data.csv"] == [["dateutil-offset", None, 60]]
    meta["csv_column_zones"]["present_data.csv"] = [record]
    rewrite_members(path, meta_data=base64.b64encode(base64.b64encode(json.dumps(meta).encode())))
    m = sk.WorksheetManager()
    r = m.load_sheetbook(qv.LocalFileConnConf(file_path=str(path)))
    assert r.error and r.msg.startswith("Could not load Worksheet")
    assert ("Unknown time zone" in r.msg) == (record[:1] != ["zoneinfo"])


def test_a_column_type_whose_zone_names_a_path_is_refused(sk, run_py, tmp_path):
    """pandas reads a "dateutil/" zone of a type text by opening the file it
    names: a type text naming a path is refused, as the zone record is."""
    import dateutil.tz

    zone_file = tmp_path / "zone"
    shutil.copyfile(dateutil.tz.gettz("Europe/Paris")._filename, zone_file)
    path = tmp_path / "w.qvn"
    frame = pd.DataFrame({"when": pd.to_datetime(["2024-01-01"]).tz_localize("UTC")})
    assert save_frame(sk, frame, path).success
    meta = json.loads(meta_json(path))
    assert meta["csv_column_types"]["present_data.csv"] == ["datetime64[ns, UTC]"]
    meta["csv_column_types"]["present_data.csv"] = [f"datetime64[ns, dateutil/{zone_file}]"]
    rewrite_members(path, meta_data=base64.b64encode(base64.b64encode(json.dumps(meta).encode())))
    out = run_py(f"""
        from quorvanecore.sheetkeeper import WorksheetManager
        from quorvanecore.wirebase import LocalFileConnConf
        r = WorksheetManager().load_sheetbook(LocalFileConnConf(file_path={str(path)!r}))
        print(r.error, r.msg.startswith("Could not load Worksheet"), "Unknown time zone" in r.msg)
    """, timeout=60).stdout
    assert out.split("\n")[0] == "True True True"


# ------------------------------------------------------------ random differential

ALPHABET = ["a", "Z", "0", "7", " ", "\t", "\r", "\n", "\r\n", "\x00", '"', "'", ",", ";", "#", "=", "\\", "é", "東",
            "\ufeff", "\u2028", "\x85", "\uE000", "NA", "nan", "None", "True", "-", "1e5", ".", "+"]


def random_text(rng, shortest=1):
    # Indices, not rng.choice: numpy's fixed-width texts drop a trailing NUL.
    return "".join(ALPHABET[i] for i in rng.integers(0, len(ALPHABET), rng.integers(shortest, 5)))


def random_column(rng, rows):
    kind = rng.integers(0, 9)
    if kind == 0:
        return [None if rng.random() < 0.15 else random_text(rng) for _ in range(rows)]
    if kind == 1:
        return (rng.random(rows) * 10.0 ** rng.integers(-300, 300, rows)).astype("float64") * rng.choice([1, -1], rows)
    if kind == 2:
        bits = rng.integers(0, 2 ** 63, rows, dtype=np.uint64) | (rng.integers(0, 2, rows, dtype=np.uint64) << 63)
        floats = bits.view(np.float64)
        return pd.array(np.where(np.isnan(floats) | (rng.random(rows) < 0.15), None, floats), dtype="Float64")
    if kind == 3:
        return pd.array([None if rng.random() < 0.15 else int(v) for v in rng.integers(-2 ** 63, 2 ** 63 - 1, rows)],
                        dtype="Int64")
    if kind == 4:
        return rng.random(rows) < 0.5
    if kind == 5:
        return rng.integers(-2 ** 63, 2 ** 63 - 1, rows)
    stamps = pd.Series(pd.to_datetime(rng.integers(-2 ** 62, 2 ** 62, rows), unit="ns"))
    stamps = stamps.mask(rng.random(rows) < 0.15)
    if kind == 6:
        return stamps
    return stamps.dt.tz_localize("UTC").dt.tz_convert(list(zones().values())[rng.integers(0, len(zones()))])


def random_frame(rng):
    rows, width = int(rng.integers(0, 6)), int(rng.integers(1, 4))
    return pd.DataFrame({i: random_column(rng, rows) for i in range(width)}).set_axis(
        [random_text(rng, 0) for _ in range(width)], axis=1)


def test_random_frames_reopen_exactly(sk, tmp_path):
    """Frames of awkward texts, names, floats and zones: each save that
    reports success reopens equal (there is no zone here it may refuse)."""
    rng = np.random.default_rng(41)
    for n in range(300):
        frame = random_frame(rng)
        path = tmp_path / f"{n}.qvn"
        r = save_frame(sk, frame, path)
        assert r.success, (n, r.msg)
        try:
            assert_same_frame(reopen(sk, path).df, frame)
        except AssertionError as e:
            raise AssertionError(f"frame {n}: {frame.to_dict('list')!r}") from e


TWO_LEVELS = pd.DataFrame([[1, "x"], [2, "y"]], columns=pd.MultiIndex.from_tuples([("a", "n"), ("a", "t")]))


@pytest.mark.parametrize("frame", ["df", "original_df"])
def test_labels_of_several_levels_are_refused_and_old_file_kept(sk, tmp_path, frame):
    """A data part has one header row of names: labels of two levels came
    back as an extra row of data or not at all."""
    folder = tmp_path / "out"
    folder.mkdir()
    path = folder / "w.qvn"
    assert save_frame(sk, DATA, path).success
    before = path.read_bytes()
    m = sk.WorksheetManager()
    m.load_df(df=DATA)
    setattr(m.sheetbook, frame, TWO_LEVELS)
    r = m.save_sheetbook(qv.LocalFileConnConf(file_path=str(path), sampling_method="ALL"))
    assert r.error and r.msg.startswith("Could not save Worksheet")
    assert ("ValueError occurred: Column labels of 2 levels cannot be saved in a worksheet file: its data parts have "
            "one header row of names; join the levels into one first") in r.msg
    assert path.read_bytes() == before
    assert [p.name for p in folder.iterdir()] == ["w.qvn"]
    # Without data parts there is nothing to refuse.
    assert m.save_sheetbook(qv.LocalFileConnConf(file_path=str(path)), include_data=False).success


@pytest.mark.parametrize("name, changed", [("present_data.csv", "Present_data.csv"),
                                           ("original_data.csv", "Original_data.csv")])
def test_a_name_changed_in_the_central_directory_fails_the_load(sk, loaded, tmp_path, name, changed):
    """The local header still holds the right name: the load fails instead of
    giving a worksheet without that data."""
    path = tmp_path / "w.qvn"
    assert loaded.save_sheetbook_to_local_path(str(path)).success
    zipbombs.rename_in_directory(str(path), name, changed)
    before = loaded.sheetbook
    r = loaded.load_sheetbook(qv.LocalFileConnConf(file_path=str(path)))
    assert r.error and r.msg.startswith("Could not load Worksheet\n")
    assert (f"BadZipFile occurred: Damaged ZIP archive: the name of entry {3 if name[0] == 'o' else 4} in its central "
            f"directory, '{changed}', differs from its local header's, '{name}'") in r.msg
    assert loaded.sheetbook is before and list(before.df.columns) == ["id", "name"]


def test_a_save_to_a_folder_path_leaves_nothing(sk, loaded, tmp_path):
    folder = tmp_path / "w"
    folder.mkdir()
    r = loaded.save_sheetbook(qv.LocalFileConnConf(file_path=str(folder / "new") + "/"))
    assert r.error and r.msg.startswith("Could not save Worksheet")
    assert "IsADirectoryError" in r.msg
    assert list(folder.iterdir()) == []


@pytest.mark.parametrize("length", [131_073, 1_000_000])
@pytest.mark.parametrize("width", [1, 2])
def test_names_past_the_csv_modules_field_limit_reopen(sk, tmp_path, length, width):
    # What a header read with the wrong separator gives as one name.
    name = ("Datum;Artikel;Menge;" * (length // 20 + 1))[:length]
    frame = pd.DataFrame({name: ["01.03.2024;Käse;2", "x"], **({"other": [1.5, 2.5]} if width == 2 else {})})
    assert len(frame.columns[0]) == length
    assert_same_frame(round_trip(sk, frame, tmp_path), frame)


@pytest.mark.parametrize("renamed", [False, True])
@pytest.mark.parametrize("name", ["original_data.csv", "present_data.csv"])
def test_a_lost_member_refusal_names_the_version_that_saved_the_file(sk, loaded, tmp_path, name, renamed):
    path = str(tmp_path / "w.qvn")
    assert loaded.save_sheetbook_to_local_path(path).success
    without_member(path, name, renamed)
    rewrite_members(path, core_version=b"23.4.0")
    before = loaded.sheetbook
    r = loaded.load_sheetbook(qv.LocalFileConnConf(file_path=path))
    assert r.error and loaded.sheetbook is before
    assert r.msg.startswith("Could not load Worksheet\nWorksheet saved by app version: 23.4.0, please consider "
                            "upgrading your app to the latest version.")
    assert f"Worksheet file has no member {name}, which its metadata (csv_column_types) lists" in r.msg


def test_a_worksheet_saved_under_tilde_loads_from_there(sk, loaded, fresh_home, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert loaded.save_sheetbook(qv.LocalFileConnConf(file_path="~/p1.qvn")).success
    assert os.listdir(tmp_path) == ["home"]
    for load in (lambda m, c: m.load(c), lambda m, c: m.load_sheetbook(c)):
        back = sk.WorksheetManager()
        r = load(back, qv.LocalFileConnConf(file_path="~/p1.qvn", is_qvn_file=True))
        assert r.success, r.msg
        pd.testing.assert_frame_equal(back.sheetbook.df, loaded.sheetbook.df)
        assert back.sheetbook.sheetbook_uuid == loaded.sheetbook.sheetbook_uuid


def dates_across_changes():
    """Two columns, so pandas' to_csv formats 50,000 rows at a time: zoned
    date-times whose rows 49,999/50,000 and 99,999/100,000 straddle Berlin's
    changes to and from summer time (the second at an hour read twice), and
    naive ones shown as dates only in the first 50,000 rows, to the second
    and to the nanosecond further on."""
    def around(change, before, after, step):
        at = pd.Timestamp(change, tz="UTC")
        return [*pd.date_range(end=at - pd.Timedelta(step), periods=before, freq=step),
                *pd.date_range(at, periods=after, freq=step)]
    utc = pd.DatetimeIndex(around("2024-03-31 01:00", 49_999 + 1, 25_000, "1min")
                           + around("2024-10-27 01:00", 25_000, 60_003, "250ms"))
    zoned = pd.Series(utc).dt.tz_convert("Europe/Berlin").copy()
    naive = pd.Series(pd.to_datetime("1990-01-01") + pd.to_timedelta(np.arange(len(zoned)) % 20_000, unit="D"))
    naive.iloc[50_000:] += pd.Timedelta(seconds=1)
    naive.iloc[160_000:] += pd.Timedelta(1)
    zoned.iloc[[7, 50_002, 133_333]] = pd.NaT
    naive.iloc[[0, 99_999, 150_000]] = pd.NaT
    return pd.DataFrame({"zoned": zoned, "naive": naive})


def test_a_saved_part_is_pandas_own_text_across_slices(sk, tmp_path):
    frame = dates_across_changes()
    berlin = frame["zoned"].iloc[49_999:50_002].dt.strftime("%H:%M%z").tolist()
    assert berlin == ["01:59+0100", "03:00+0200", "03:01+0200"]
    path = tmp_path / "w.qvn"
    assert save_frame(sk, frame, path).success
    with zipfile.ZipFile(path) as zf:
        saved = zf.read("present_data.csv")
    assert saved == frame.to_csv(index=False, lineterminator="\r\n").encode()
    assert b",2017-05-18\r\n" in saved and b"+02:00,2017-05-19 00:00:01\r\n" in saved
    assert_same_frame(reopen(sk, path).df, frame)


@pytest.mark.parametrize("at", [99_999, 100_000, 150_000])
def test_a_zoned_text_that_reads_back_wrong_late_in_the_column_puts_all_of_it_in_utc(sk, tmp_path, at):
    # Past its last listed change a dateutil zone writes Sydney's texts with
    # the wrong offset: the rows already written go into UTC too.
    import dateutil.tz

    utc = pd.Series(pd.date_range("2024-01-01", periods=150_001, freq="1min", tz="UTC"))
    utc[at] = pd.Timestamp("2040-07-01 12:00", tz="UTC")
    frame = pd.DataFrame({"when": utc.dt.tz_convert(dateutil.tz.gettz("Australia/Sydney"))})
    path = tmp_path / "w.qvn"
    assert save_frame(sk, frame, path).success
    with zipfile.ZipFile(path) as zf:
        saved = zf.read("present_data.csv")
    want = pd.DataFrame({"when": utc}).to_csv(index=False, lineterminator="\r\n", quoting=csv.QUOTE_ALL)
    assert saved == want.encode()
    assert_same_frame(reopen(sk, path).df, frame)


@pytest.mark.parametrize("at", [1, 100_000, 150_001])
def test_local_time_beyond_pandas_range_late_in_the_column_is_refused_naming_it(sk, tmp_path, at):
    import datetime

    zone = datetime.timezone(datetime.timedelta(hours=23))
    utc = pd.Series(pd.date_range("2000-01-01", periods=150_002, freq="1min", tz="UTC"))
    utc[at] = pd.Timestamp("2262-04-11 20:00", tz="UTC")
    utc[at + 1 if at < 150_001 else 0] = pd.Timestamp("2262-04-11 21:00", tz="UTC")
    frame = pd.DataFrame({"n": 1, "far": utc.dt.tz_convert(zone)})
    path = tmp_path / "w.qvn"
    assert save_frame(sk, DATA, path).success
    before = path.read_bytes()
    r = save_frame(sk, frame, path)
    assert r.error and r.msg.startswith("Could not save Worksheet")
    first = "21:00" if at == 150_001 else "20:00"
    assert f"Column 'far' holds the date-time 2262-04-11 {first}:00+00:00, whose local time" in r.msg
    assert path.read_bytes() == before


# ------------------------------------------- naive date-times a slice at a time

NAT = np.iinfo(np.int64).min
PER_SECOND = {"s": 1, "ms": 10 ** 3, "us": 10 ** 6, "ns": 10 ** 9}


def naive(unit, counts):
    """A naive date-time column of `unit` from counts since the epoch (NAT missing)."""
    return pd.Series(np.asarray(counts, dtype=np.int64).view(f"M8[{unit}]"))


def chunk_forms(unit, rows=60_000):
    """Four columns, so pandas' to_csv formats 25,000 rows at a time, and a
    save 2,500: each column's finest part turns up in one row only, the last
    of a chunk, so in the last slice written of it. Dates run on both sides
    of 1970, where a fraction of a second counts back from the next second."""
    second, rng = PER_SECOND[unit], np.random.default_rng(5)
    midnights = (np.arange(rows, dtype=np.int64) % 3_000 - 1_500) * 86_400 * second
    time_late = midnights.copy()
    time_late[24_999] += 13 * 3_600 * second + 1  # a time, and the unit's finest part, in the first chunk only
    time_late[-1] -= 1  # and in the third, on its last row
    finest_late = midnights + 59 * second
    finest_late[49_999] -= 1
    finest_late[[3, 30_000]] = NAT
    spread = rng.integers(-2_000 * 86_400 * second, 2_000 * 86_400 * second, rows)
    spread[rng.random(rows) < 0.05] = NAT
    return pd.DataFrame({"time_late": naive(unit, time_late), "finest_late": naive(unit, finest_late),
                         "missing": naive(unit, np.full(rows, NAT)), "spread": naive(unit, spread)})


def saved_part(sk, frame, path):
    r = save_frame(sk, frame, path)
    assert r.success, r.msg
    with zipfile.ZipFile(path) as zf:
        return zf.read("present_data.csv")


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_naive_date_times_are_pandas_own_text_when_a_chunk_changes_form_in_its_last_slice(sk, tmp_path, unit):
    frame = chunk_forms(unit)
    path = tmp_path / "w.qvn"
    saved = saved_part(sk, frame, path)
    assert saved == frame.to_csv(index=False, lineterminator="\r\n").encode()
    last = {"s": "13:00:01", "ms": "13:00:00.001", "us": "13:00:00.000001", "ns": "13:00:00.000000001"}[unit]
    assert f"\r\n1968-08-18 {last}," in saved.decode()  # row 24,999
    if unit == "ns":
        assert_same_frame(reopen(sk, path).df, frame)


@pytest.mark.parametrize("counts, shown", [
    ([NAT] * 3, b'""'),
    ([0, NAT, -86_400 * 10 ** 9], b'"1969-12-31"'),
    ([0] * 99_999 + [10 ** 9 * 3_600], b'"1970-01-01 00:00:00"'),
    ([0] * 99_999 + [-1], b'"1969-12-31 23:59:59.999999999"'),
    ([86_400 * 10 ** 9] * 100_000 + [1_500_000], b'"1970-01-01 00:00:00.001500"'),
], ids=["missing only", "midnights", "time in last row", "nanosecond in last row", "next chunk finer"])
def test_one_naive_column_is_pandas_own_text(sk, tmp_path, counts, shown):
    frame = pd.DataFrame({"when": naive("ns", counts)})
    path = tmp_path / "w.qvn"
    saved = saved_part(sk, frame, path)
    assert saved == frame.to_csv(index=False, lineterminator="\r\n", quoting=csv.QUOTE_ALL).encode()
    assert shown + b"\r\n" in saved
    assert_same_frame(reopen(sk, path).df, frame)


def test_years_not_of_four_digits_are_pandas_own_text(sk, tmp_path):
    year = 365 * 86_400
    frame = pd.DataFrame({"old": naive("s", [-1_500 * year, 0, NAT]), "far": naive("s", [8_100 * year + 1, 0, 5]),
                          "n": [1, 2, 3]})
    saved = saved_part(sk, frame, tmp_path / "w.qvn")
    assert saved == frame.to_csv(index=False, lineterminator="\r\n").encode()
    assert b"\r\n470-12-30,10064-08-15 00:00:01," in saved


DATES_MEMORY = """
import gc, json, resource, sys
import pandas as pd
from quorvanecore.sheetkeeper import WorksheetManager

def held():
    return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()

when = pd.date_range("2020-01-01", periods=int(sys.argv[3]), freq="37min", tz="Europe/Berlin")
m = WorksheetManager()
m.load_df(df=pd.DataFrame({"when": when if sys.argv[2] == "zoned" else when.tz_localize(None)}))
del when
m.sheetbook.original_df = None
gc.collect()
start = held()
r = m.save_sheetbook_to_local_path(sys.argv[1], "ALL", None)
print(json.dumps([r.success, r.msg, start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024]))
"""


@pytest.mark.parametrize("kind, rows", [("naive", 2_000_000), ("zoned", 2_000_000)])
def test_a_save_of_date_times_holds_little_beyond_its_csv_text(tmp_path, run_py, kind, rows):
    """Date-times are formatted a slice of rows at a time, and the text's
    store grows without leaving copies of itself behind."""
    text, beyond = save_memory(run_py, DATES_MEMORY, str(tmp_path / "w.qvn"), kind, rows)
    assert beyond < text // 5, beyond / text


def zone_named(kind, name):
    import datetime
    import zoneinfo

    import pytz

    if kind == "fixed":
        return datetime.timezone(datetime.timedelta(minutes=int(name)))
    return pytz.timezone(name) if kind == "pytz" else zoneinfo.ZoneInfo(name)


@pytest.mark.parametrize("kind, name", [
    ("pytz", "Europe/Berlin"), ("pytz", "America/St_Johns"), ("pytz", "Asia/Kathmandu"), ("pytz", "UTC"),
    ("zoneinfo", "Australia/Lord_Howe"), ("zoneinfo", "America/Santiago"), ("zoneinfo", "Pacific/Chatham"),
    ("fixed", "-210"), ("fixed", "825"),
])
def test_zoned_date_times_are_pandas_own_text(sk, tmp_path, kind, name):
    """Instants from 1936 (past the offsets of seconds these zones had) to
    2099, two thirds of them with micro- or nanoseconds, and every 20
    minutes of 2023 and 2024, through each change of offset and the hour
    read twice; some missing. Of two columns, they cross many slices."""
    rng = np.random.default_rng(11)
    rows = 30_000
    counts = rng.integers(pd.Timestamp("1936-01-01").value, pd.Timestamp("2099-01-01").value, rows)
    counts[::3] -= counts[::3] % 10 ** 9
    counts[1::3] -= counts[1::3] % 1_000
    changes = pd.date_range("2023-01-01", "2024-12-31", freq="20min", tz="UTC")
    utc = pd.Series(pd.to_datetime(counts, utc=True).append(changes).sort_values())
    utc[rng.random(len(utc)) < 0.02] = pd.NaT
    frame = pd.DataFrame({"when": utc.dt.tz_convert(zone_named(kind, name)), "n": np.arange(len(utc))})
    path = tmp_path / "w.qvn"
    saved = saved_part(sk, frame, path)
    assert saved == frame.to_csv(index=False, lineterminator="\r\n").encode()
    assert_same_frame(reopen(sk, path).df, frame)


@pytest.mark.parametrize("content", [b"a,b\n1,2\n", b"", "naïve;1\n".encode("utf-16")])
def test_a_file_that_is_no_worksheet_file_is_refused_as_such(sk, tmp_path, content):
    import quorvanecore.pipecore as pc

    path = tmp_path / "sales.csv"
    path.write_bytes(content)
    m = sk.WorksheetManager()
    result = m.load_sheetbook(pc.LocalFileConnConf(file_path=str(path)))
    assert not result.success
    assert f"Could not load Worksheet: {path} is not a worksheet file (.qvn)" in result.msgs
    assert "Traceback" not in result.msgs and "BadZipFile" not in result.msgs


def test_a_damaged_worksheet_file_is_not_told_as_a_file_of_another_kind(sk, tmp_path):
    import quorvanecore.pipecore as pc

    pipe = pc.DataPipelineInternal(pd.DataFrame({"a": [1, 2, 3]}))
    whole = tmp_path / "whole.qvn"
    pipe.save_sheetbook(str(whole), sampling_method="ALL")
    path = tmp_path / "sales.qvn"
    path.write_bytes(whole.read_bytes()[:-10])  # cut short, as by a full disk
    result = sk.WorksheetManager().load_sheetbook(pc.LocalFileConnConf(file_path=str(path)))
    assert not result.success
    assert "is not a worksheet file" not in result.msgs, result.msgs


def test_a_spreadsheet_file_is_refused_as_no_worksheet_file(sk, tmp_path):
    # docs/how-to.md: "A file that is no worksheet file (a CSV file, a spreadsheet) is refused with ..."
    import quorvanecore.pipecore as pc

    path = tmp_path / "sales.xlsx"
    pd.DataFrame({"a": [1, 2]}).to_excel(path, index=False)
    result = sk.WorksheetManager().load_sheetbook(pc.LocalFileConnConf(file_path=str(path)))
    assert not result.success
    assert f"Could not load Worksheet: {path} is not a worksheet file (.qvn)" in result.msgs, result.msgs
