import json
import os
import sqlite3
import stat

import pandas as pd
import pytest

from tabshaper_help import frame_equal, to_dask
from quorvanecore.steps import Step, StepType
from quorvanecore.tabshaper import TabshaperC
from quorvanecore.wirebase import InMemoryConnConf, LocalFileConnConf, S3ConnConf


def save_step(conf):
    return Step(StepType.SAVE, {"CONN_CONF": conf}, False)


@pytest.mark.parametrize("lazy", [False, True])
def test_save_local_file_replaces(ts, tmp_path, lazy):
    tmp_path = tmp_path / "files"
    tmp_path.mkdir()
    target = tmp_path / "out.csv"
    target.write_text("old,content\n1,2\n3,4\n5,6\n")
    df = pd.DataFrame({"name": ["Zoë", "b"], "v": [1, 2]}, index=[7, 8])
    given = to_dask(df) if lazy else df
    assert ts.run_step(given, save_step(LocalFileConnConf(file_path=str(target)))) is given
    back = pd.read_csv(target, encoding="utf-8")
    pd.testing.assert_frame_equal(back, df.reset_index(drop=True))
    assert target.read_bytes().startswith("name,v\nZo\u00eb".encode("utf-8"))
    assert os.listdir(tmp_path) == ["out.csv"]


@pytest.mark.parametrize("lazy", [False, True])
def test_save_under_tilde_goes_to_the_home_folder(ts, tmp_path, fresh_home, monkeypatch, lazy):
    """A saved worksheet keeps paths under the home folder as "~/...": its
    save steps replay into the home folder, not a folder named "~"."""
    monkeypatch.chdir(tmp_path)
    df = pd.DataFrame({"v": [1, 2]})
    ts.run_step(to_dask(df) if lazy else df, save_step(LocalFileConnConf(file_path="~/out.csv")))
    pd.testing.assert_frame_equal(pd.read_csv(fresh_home / "out.csv"), df)
    assert not (tmp_path / "~").exists()


@pytest.mark.parametrize("lazy", [False, True])
def test_save_touches_no_fixed_temporary_name(ts, tmp_path, lazy):
    """A link at "<target>.temp" is not written through; a user's own file
    of that name stays; the saved file is a new regular file."""
    tmp_path = tmp_path / "files"
    tmp_path.mkdir()
    victim, target = tmp_path / "victim.txt", tmp_path / "out.csv"
    victim.write_text("victim")
    os.symlink(victim, tmp_path / "out.csv.temp")
    (tmp_path / "out.csv.tmp").write_text("mine")
    df = pd.DataFrame({"v": [1, 2]})
    ts.run_step(to_dask(df) if lazy else df, save_step(LocalFileConnConf(file_path=str(target))))
    assert victim.read_text() == "victim" and (tmp_path / "out.csv.tmp").read_text() == "mine"
    assert os.readlink(tmp_path / "out.csv.temp") == str(victim)
    assert target.is_file() and not target.is_symlink()
    pd.testing.assert_frame_equal(pd.read_csv(target), df)
    assert sorted(os.listdir(tmp_path)) == ["out.csv", "out.csv.temp", "out.csv.tmp", "victim.txt"]


def test_save_failure_keeps_old_file(ts, tmp_path):
    tmp_path = tmp_path / "files"
    tmp_path.mkdir()
    target = tmp_path / "out.csv"
    target.write_text("old\n")

    class Broken(pd.DataFrame):
        def to_csv(self, file, **kw):
            file.write(b"half")
            raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        TabshaperC._step_save(Broken({"a": [1]}), save_step(LocalFileConnConf(file_path=str(target))))
    assert target.read_text() == "old\n"
    assert os.listdir(tmp_path) == ["out.csv"]


def test_save_in_memory_keeps_copy(ts):
    conf = InMemoryConnConf(df=None)
    df = pd.DataFrame({"a": [1, 2]})
    ts.run_step(df, save_step(conf))
    df.loc[0, "a"] = 99
    assert list(conf.df["a"]) == [1, 2]


def test_save_elsewhere_refused(ts, tmp_path):
    with pytest.raises(SystemError) as e:
        ts.run_step(pd.DataFrame({"a": [1]}), save_step(S3ConnConf(s3_bucket="b")))
    assert str(e.value) == "Saving to S3 can only happen on Cloud Worker"


def test_save_from_conf_file(ts, tmp_path):
    target = tmp_path / "f.csv"
    conf_file = tmp_path / "conf.json"
    conf_file.write_text(json.dumps({"conn_type": "DISKITEM", "file_path": str(target)}))
    ts.run_step(pd.DataFrame({"a": [1]}), Step(StepType.SAVE, {"CONN_CONF_FILE": str(conf_file)}, False))
    assert target.read_text() == "a\n1\n"


def save_to(ts, frame, target):
    ts.run_step(frame, save_step(LocalFileConnConf(file_path=str(target) if not isinstance(target, str) else target)))


@pytest.mark.parametrize("old_mode", [0o600, 0o640])
@pytest.mark.parametrize("lazy", [False, True])
def test_save_keeps_the_files_permission_bits(ts, tmp_path, lazy, old_mode):
    folder = tmp_path / "files"
    folder.mkdir()
    target = folder / "out.csv"
    target.write_text("old\n")
    os.chmod(target, old_mode)
    df = pd.DataFrame({"v": [1, 2, 3]})
    save_to(ts, to_dask(df) if lazy else df, target)
    assert stat.S_IMODE(target.stat().st_mode) == old_mode
    pd.testing.assert_frame_equal(pd.read_csv(target), df)


@pytest.mark.parametrize("lazy", [False, True])
def test_save_leaves_a_users_files_of_any_name(ts, tmp_path, lazy):
    folder = tmp_path / "files"
    folder.mkdir()
    names = [".out.csv.abcd1234.tmp", ".out.csv.zz_9zz_9.tmp", "out.csv.temp"]
    for name in names:
        (folder / name).write_text("mine")
    df = pd.DataFrame({"v": [1, 2]})
    save_to(ts, to_dask(df) if lazy else df, folder / "out.csv")
    assert all((folder / n).read_text() == "mine" for n in names)
    assert sorted(os.listdir(folder)) == sorted(names + ["out.csv"])


@pytest.mark.parametrize("lazy", [False, True])
def test_save_to_a_long_name_and_a_name_that_is_not_utf8(ts, tmp_path, lazy):
    folder = tmp_path / "files"
    folder.mkdir()
    long_name = "s" * (os.pathconf(folder, "PC_NAME_MAX") - 4) + ".csv"
    odd = os.fsdecode(os.path.join(os.fsencode(folder), b"\xff.csv"))
    df = pd.DataFrame({"v": [1, 2]})
    for target in (str(folder / long_name), odd):
        save_to(ts, to_dask(df) if lazy else df, target)
        pd.testing.assert_frame_equal(pd.read_csv(target), df)
    assert sorted(os.listdir(os.fsencode(folder))) == sorted([long_name.encode(), b"\xff.csv"])


@pytest.mark.parametrize("lazy", [False, True])
def test_save_syncs_the_file_then_moves_it_then_syncs_the_folder(ts, tmp_path, lazy, sync_events):
    folder = tmp_path / "files"
    folder.mkdir()
    df = pd.DataFrame({"v": [1, 2]})
    save_to(ts, to_dask(df) if lazy else df, folder / "out.csv")
    new = (folder / "out.csv").stat().st_ino
    assert sync_events == [("fsync-file", new), ("replace", new), ("fsync-folder", folder.stat().st_ino)]


def test_dask_save_writes_through_its_own_file_not_by_name(ts, tmp_path, monkeypatch):
    """Nothing in the folder is opened by name while the partitions are written,
    and the file is what pandas writes for the whole frame."""
    import builtins
    import io

    folder = tmp_path / "files"
    folder.mkdir()
    df = pd.DataFrame({"k": range(25), "t": [f"r{i}, \"q\"" for i in range(25)], "f": [i / 7 for i in range(25)]})
    opened = []
    real_open = builtins.open

    def spy_open(file, *a, **k):
        opened.append(file)
        return real_open(file, *a, **k)

    monkeypatch.setattr(builtins, "open", spy_open)
    monkeypatch.setattr(io, "open", spy_open)
    target = folder / "out.csv"
    save_to(ts, to_dask(df, parts=4), target)
    monkeypatch.undo()
    by_name = [p for p in opened if isinstance(p, (str, bytes, os.PathLike))
               and os.path.basename(os.fsdecode(p)).startswith(".out.csv")]
    assert by_name == []
    assert target.read_bytes() == df.to_csv(index=False).encode("utf-8")


# -------------------------------------------------------------- join

LEFT = pd.DataFrame({"id": [1, 2, 3, 4], "v": ["a", "b", "c", "d"]})
RIGHT = pd.DataFrame({"key": [2, 3, 3, 5], "v": ["x", "y", "z", "w"], "n": [10, 20, 30, 40]})

SQL = {
    "inner": "SELECT l.id, l.v, r.key, r.v, r.n FROM l JOIN r ON l.id = r.key",
    "left": "SELECT l.id, l.v, r.key, r.v, r.n FROM l LEFT JOIN r ON l.id = r.key",
    "cross": "SELECT l.id, l.v, r.key, r.v, r.n FROM l CROSS JOIN r",
}


def join_step(technique, summary=False, right=RIGHT):
    return Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=right), "LEFT_KEY_COLUMN_NAME": "id",
                                "RIGHT_KEY_COLUMN_NAME": "key", "JOIN_TECHNIQUE": technique,
                                "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": summary}, False)


def sql_rows(technique):
    with sqlite3.connect(":memory:") as db:
        LEFT.to_sql("l", db, index=False)
        RIGHT.to_sql("r", db, index=False)
        return sorted(tuple(None if v is None else v for v in row) for row in db.execute(SQL[technique]))


def rows_of(frame):
    frame = frame.compute() if hasattr(frame, "compute") else frame
    out = []
    for row in frame[["id", "v", "key", "v_r", "n"]].itertuples(index=False):
        out.append(tuple(None if pd.isna(v) else (int(v) if isinstance(v, float) else v) for v in row))
    return sorted(out)


@pytest.mark.parametrize("technique", ["Inner", "LEFT", "cross"])
@pytest.mark.parametrize("lazy", [False, True])
def test_join(ts, technique, lazy, capsys):
    given = to_dask(LEFT) if lazy else LEFT
    step = join_step(technique)
    if lazy:
        step.step_params["CONN_CONF"] = InMemoryConnConf(df=to_dask(RIGHT))
    out = ts.run_step(given, step)
    how = technique.lower()
    want = (LEFT.merge(RIGHT, how="cross", suffixes=("", "_r")) if how == "cross"
            else LEFT.merge(RIGHT, how=how, left_on="id", right_on="key", suffixes=("", "_r")))
    got = out.compute() if lazy else out
    assert list(got.columns) == list(want.columns)
    if lazy:
        got = got.sort_values(list(got.columns), ignore_index=True)
        want = want.sort_values(list(want.columns), ignore_index=True)
    pd.testing.assert_frame_equal(got, want, check_dtype=not lazy)
    assert rows_of(out) == sql_rows(how)
    printed = capsys.readouterr().out
    assert printed == ("Cross join is experimental and might not work.\n" if lazy and how == "cross" else "")


@pytest.mark.parametrize("lazy", [False, True])
def test_join_summary_column(ts, lazy):
    given = to_dask(LEFT) if lazy else LEFT
    out = ts.run_step(given, join_step("left", summary=True, right=to_dask(RIGHT) if lazy else RIGHT))
    got = out.compute() if lazy else out
    assert "_join_summary" in got.columns and "_merge" not in got.columns
    assert sorted(got["_join_summary"].astype(str)) == ["both", "both", "both", "left_only", "left_only"]
    plain = ts.run_step(LEFT, join_step("left"))
    assert "_join_summary" not in plain.columns and "_merge" not in plain.columns
    cross = ts.run_step(given, join_step("cross", summary=True, right=to_dask(RIGHT) if lazy else RIGHT))
    cross = cross.compute() if lazy else cross
    assert len(cross) == 16 and set(cross["_join_summary"].astype(str)) == {"both"}
    assert not any(c.startswith("__qv") for c in cross.columns)


@pytest.mark.parametrize(
    "technique, lazy",
    [(t, lazy) for t in ["full", "Semi", "", None] for lazy in (False, True)] + [("leftsemi", False)],
)
def test_join_refuses_a_technique_no_engine_joins_by_alike(ts, technique, lazy):
    given = to_dask(LEFT) if lazy else LEFT
    step = join_step(technique)
    step.step_params["RIGHT_KEY_COLUMN_NAME"] = "nope"
    with pytest.raises(ValueError) as e:
        ts.run_step(given, step)
    assert str(e.value) == f"join_technique {technique!r} is not a join kind: pass Left, Right, Inner, Outer or Cross"


def test_dask_keeps_its_own_semi_join(ts):
    out = ts.run_step(to_dask(LEFT), join_step("LeftSemi", right=to_dask(RIGHT))).compute()
    want = LEFT[LEFT["id"].isin(RIGHT["key"])]
    assert sorted(out["id"]) == sorted(want["id"])


def test_join_needs_in_memory(ts):
    step = join_step("left")
    step.step_params["CONN_CONF"] = LocalFileConnConf(file_path="/x.csv")
    del step.step_params["LEFT_KEY_COLUMN_NAME"]
    with pytest.raises(AssertionError) as e:
        ts.run_step(LEFT, step)
    assert str(e.value) == "Local quorvanecore can only join in memory. Use Node for other connections"


def test_join_gpu_prints_for_dask_kind(ts, gpu, capsys):
    cudf, dask_cudf = gpu
    ts.run_step(cudf.DataFrame(LEFT), join_step("cross", right=cudf.DataFrame(RIGHT)))
    assert capsys.readouterr().out == ""
    out = ts.run_step(dask_cudf.DataFrame(LEFT), join_step("cross", right=dask_cudf.DataFrame(RIGHT)))
    assert capsys.readouterr().out == "Cross join is experimental and might not work.\n"
    assert len(out) == 16


MISSING_RIGHT = ("The join's right-hand frame is missing: a frame held in memory is not saved with a worksheet, so a "
                 "reopened worksheet's join has none. Give it again as the step's connection, "
                 "InMemoryConnConf(df=frame) (the step's CONN_CONF parameter), and run the step again")


@pytest.mark.parametrize("engine", ["pandas", "dask", pytest.param("spark", marks=pytest.mark.spark)])
def test_a_reopened_join_says_its_right_hand_frame_was_not_saved(request, tmp_path, engine):
    """The frame is saved as an empty text: each engine's merge refused it
    in its own words ("Can only merge Series or DataFrame objects, a <class
    'str'> was passed", "'str' object has no attribute '_internal'")."""
    import quorvanecore.pipecore as pc
    from quorvanecore.steps import StepParam

    left = pd.DataFrame({"k": [1, 2, 3], "v": ["a", "b", "c"]})
    right = pd.DataFrame({"k": [3, 1], "w": [30.0, 10.0]})
    pipe = pc.DataPipelineInternal(df=left.copy())
    pipe.rename_column("v", "name")
    pipe.join("k", "k", conn_conf_json=InMemoryConnConf(df=right))
    path = tmp_path / "w.qvn"
    pipe.save_sheetbook(str(path))
    reopened = pc.WorksheetManager()
    assert reopened.load_sheetbook(LocalFileConnConf(file_path=str(path))).success
    steps = reopened.sheetbook.step_list
    assert steps[1].get_conn_conf().df == ""

    if engine == "pandas":
        start, given = left.copy(), right
    elif engine == "dask":
        start, given = to_dask(left.copy()), right
    else:
        ps = request.getfixturevalue("ps")
        start, given = ps.from_pandas(left), ps.from_pandas(right)
    again = pc.DataPipelineInternal(df=start)
    again.sheetkeeper.sheetbook.step_list = steps
    with pytest.raises(SystemError) as refused:
        again.run_recorded_steps()
    assert str(refused.value).startswith(f"Error occurred while running step: {steps[1].get_friendly_name()} "
                                         f"failed ({MISSING_RIGHT})\n")
    # The steps before it stay applied.
    assert list(again.sheetkeeper.sheetbook.df.columns) == ["k", "name"]
    with pytest.raises(ValueError, match=r"^The join's right-hand frame is missing"):
        TabshaperC._step_join(left, steps[1])

    # Given as the words say, the replay joins.
    again = pc.DataPipelineInternal(df=start)
    steps[1].step_params[StepParam.CONN_CONF] = InMemoryConnConf(df=given)
    again.sheetkeeper.sheetbook.step_list = steps
    again.run_recorded_steps()
    got = again.get_df_copy()
    got = got.to_pandas() if engine == "spark" else got.compute() if engine == "dask" else got
    want = left.rename(columns={"v": "name"}).merge(right, how="left", on="k")
    pd.testing.assert_frame_equal(got.sort_values("k", ignore_index=True), want, check_dtype=engine != "spark")


def test_a_join_whose_connection_holds_no_frame_says_so(ts):
    step = Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(), "LEFT_KEY_COLUMN_NAME": "k",
                                "RIGHT_KEY_COLUMN_NAME": "k", "JOIN_TECHNIQUE": "Left", "JOIN_SUFFIX_FOR_OVERLAP": "_r",
                                "JOIN_SUMMARY_COLUMN": False}, False)
    with pytest.raises(ValueError) as refused:
        ts.run_step(pd.DataFrame({"k": [1]}), step)
    assert str(refused.value) == MISSING_RIGHT


def _join_of(conf):
    return Step(StepType.JOIN, {"CONN_CONF": conf, "LEFT_KEY_COLUMN_NAME": "k", "RIGHT_KEY_COLUMN_NAME": "k",
                                "JOIN_TECHNIQUE": "Left", "JOIN_SUFFIX_FOR_OVERLAP": "_r",
                                "JOIN_SUMMARY_COLUMN": False}, False)


@pytest.mark.parametrize("lazy", [False, True])
@pytest.mark.parametrize("given", ["right.csv", "k,w\n1,2\n"])
def test_a_join_given_text_for_its_frame_names_the_text(ts, lazy, given):
    """A text that is not what a save writes (a path, CSV text) was given by
    the user in this session: the refusal names it, and does not tell of a
    reopened worksheet that lost its frame."""
    left = pd.DataFrame({"k": [1, 2]})
    with pytest.raises(ValueError) as refused:
        ts.run_step(to_dask(left) if lazy else left, _join_of(InMemoryConnConf(df=given)))
    assert repr(given) in str(refused.value)
    assert "reopened" not in str(refused.value)


@pytest.mark.parametrize("lazy", [False, True])
def test_a_join_whose_connection_is_an_empty_text_says_what_is_missing(ts, lazy):
    """A join step whose connection itself is an empty text is refused in
    words naming the connection, not a JSON parser's "Expecting value:
    line 1 column 1 (char 0)"."""
    left = pd.DataFrame({"k": [1, 2]})
    with pytest.raises(ValueError) as refused:
        ts.run_step(to_dask(left) if lazy else left, _join_of(""))
    assert "Expecting value" not in str(refused.value)
    assert "conn" in str(refused.value).lower() or "frame" in str(refused.value).lower()
