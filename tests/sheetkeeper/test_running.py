import re

import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest


def to_pandas(df):
    return df.compute() if hasattr(df, "compute") else df


# step -> the same work in plain pandas
CASES = [
    (("RENAME_COLUMN", dict(FROM_COLUMN_NAME="A", TO_COLUMN_NAME="Z")), lambda df: df.rename(columns={"A": "Z"})),
    (("DELETE_COLUMNS", dict(COLUMN_LIST=["B"])), lambda df: df.drop(columns=["B"])),
    (("SORT", dict(COLUMN_LIST=["A"], ASCENDING_LIST=[False])), lambda df: df.sort_values("A", ascending=False)),
    (("RUN_FILTER", dict(FILTER_EXPRESSION="col[A] > 1")), lambda df: df[df["A"] > 1]),
]


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("case", CASES, ids=[c[0][0] for c in CASES])
def test_run_step_matches_pandas(sk, frame, make_step, entries, engine, case):
    (kind, params), reference = case
    m = sk.WorksheetManager()
    m.load_df(df=frame if engine == "pandas" else dd.from_pandas(frame, npartitions=2))
    step = make_step(kind, **params)
    r = m.run_step(step)
    assert r.success and r.details is None
    assert re.fullmatch(re.escape(step.get_friendly_name()) + r" completed in [0-9.e-]+ seconds", r.msg)
    got = to_pandas(m.sheetbook.df)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), reference(frame).reset_index(drop=True))
    assert m.sheetbook.step_list == [step] and m.sheetbook.step_list[0] is step
    assert entries(m) == [("SUCCESSFUL", r.msg, "SYS_LOG")]


@pytest.mark.parametrize("parts", [1, 3])
@pytest.mark.parametrize("kind,params", [
    ("SORT", dict(COLUMN_LIST=["nope"], ASCENDING_LIST=[True])),
    ("SORT", dict(COLUMN_LIST=["A", "nope"])),
    ("GROUP_BY", dict(COLUMN_LIST=["B"], GROUP_BY_AGG_DICT={"nope": ["sum"], "A": ["sum"], "gone": ["max"]})),
    ("DELETE_COLUMNS", dict(COLUMN_LIST=["B", "nope"])),
])
def test_step_naming_a_missing_column_is_refused_on_dask(sk, frame, make_step, parts, kind, params):
    step = make_step(kind, **params)
    on_pandas = sk.WorksheetManager()
    on_pandas.load_df(df=frame)
    want = on_pandas.run_step(step)
    assert want.error and on_pandas.sheetbook.step_list == []
    m = sk.WorksheetManager()
    m.load_df(df=dd.from_pandas(frame, npartitions=parts))
    before = m.sheetbook.df
    r = m.run_step(step)
    assert r.error and r.msg == want.msg
    assert m.sheetbook.df is before and m.sheetbook.step_list == []
    pd.testing.assert_frame_equal(m.sheetbook.df.compute(), frame)


# Labels of several kinds, one held twice, many of them: the frame the step
# is first tried on holds the same labels, so the refusal is pandas' own.
@pytest.mark.parametrize("kind,params", [
    ("DELETE_COLUMNS", dict(COLUMN_LIST=["c1", 7, "nope"])),
    ("DELETE_COLUMNS", dict(COLUMN_LIST=[f"c{i}" for i in range(0, 3000, 2)] + [3.5])),
    ("CHANGE_COLUMN_TYPE", dict(COLUMN_NAME="nope", COLUMN_TYPE="Text")),
])
def test_a_wide_dask_frame_refuses_a_missing_column_as_pandas_does(sk, make_step, kind, params):
    labels = [f"c{i}" for i in range(3000)] + [7, 2.5, "c5"]
    wide = pd.DataFrame(np.arange(2 * len(labels)).reshape(2, -1), columns=labels)
    step = make_step(kind, **params)
    on_pandas = sk.WorksheetManager()
    on_pandas.load_df(df=wide)
    want = on_pandas.run_step(step)
    assert want.error
    m = sk.WorksheetManager()
    m.load_df(df=dd.from_pandas(wide, npartitions=2))
    before = m.sheetbook.df
    r = m.run_step(step)
    assert r.error and r.msg == want.msg
    assert m.sheetbook.df is before and m.sheetbook.step_list == []


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("kind,params", [
    ("CHANGE_COLUMN_TYPE", dict(COLUMN_NAME="nope", COLUMN_TYPE="Text")),
    ("SORT", dict(COLUMN_LIST=["nope"], ASCENDING_LIST=[True])),
    ("SPLIT_COLUMN", dict(COLUMN_NAME="nope", SPLIT_USING=",")),
    ("RUN_FORMULA", dict(NEW_COLUMN_NAME="x", FORMULA_EXPRESSION="col[nope] * 2")),
    ("RUN_FORMULA", dict(NEW_COLUMN_NAME="x", FORMULA_EXPRESSION="MAX(col[A], col[nope])")),
])
def test_a_missing_column_is_named_on_the_first_line(sk, frame, make_step, engine, kind, params):
    m = sk.WorksheetManager()
    m.load_df(df=frame if engine == "pandas" else dd.from_pandas(frame, npartitions=2))
    step = make_step(kind, **params)
    r = m.run_step(step)
    assert r.error and m.sheetbook.step_list == []
    assert r.msg == step.get_friendly_name() + " failed (column 'nope' is missing; the columns are 'A', 'B', 'C')"
    assert "KeyError" in r.details  # the traceback still tells where


def test_a_wide_frame_names_the_first_columns_and_the_count(sk, make_step):
    m = sk.WorksheetManager()
    m.load_df(df=pd.DataFrame({f"c{i}": [i] for i in range(30)}))
    r = m.run_step(make_step("SORT", COLUMN_LIST=["nope"], ASCENDING_LIST=[True]))
    first = ", ".join(repr(f"c{i}") for i in range(20))
    assert r.msg.endswith(f"failed (column 'nope' is missing; the columns are {first}, ... (30 columns in all))")


# A KeyError whose text is a sentence of pandas' own, not a column name.
@pytest.mark.parametrize("kind,params,same_in_pandas", [
    ("DELETE_COLUMNS", dict(COLUMN_LIST=["nope"]), lambda df: df.drop(columns=["nope"])),
    ("GROUP_BY", dict(COLUMN_LIST=["B"], GROUP_BY_AGG_DICT={"nope": ["sum"]}),
     lambda df: df.groupby(["B"]).agg({"nope": ["sum"]})),
    ("TIME_SAMPLE", dict(TIME_SAMPLE_DATE_COL="nope", TIME_SAMPLE_SUMMARY_COL="A", TIME_SAMPLE_AGG_METHOD="sum",
                         TIME_SAMPLE_FREQUENCY="D"), lambda df: df[["nope", "A"]]),
    ("TIME_SAMPLE", dict(TIME_SAMPLE_DATE_COL="A", TIME_SAMPLE_SUMMARY_COL="nope", TIME_SAMPLE_AGG_METHOD="sum",
                         TIME_SAMPLE_FREQUENCY="D"), lambda df: df[["A", "nope"]]),
])
def test_a_key_error_that_is_no_column_name_keeps_pandas_sentence(sk, frame, make_step, kind, params,
                                                                  same_in_pandas):
    with pytest.raises(KeyError) as want:
        same_in_pandas(frame)
    m = sk.WorksheetManager()
    m.load_df(df=frame)
    step = make_step(kind, **params)
    r = m.run_step(step)
    assert r.error and m.sheetbook.step_list == []
    assert r.msg == f"{step.get_friendly_name()} failed ({want.value})"


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("left,right,says", [
    ("A", "zz", "column 'zz' is missing from the right frame; its columns are 'kk', 'v'"),
    ("zz", "kk", "column 'zz' is missing; the columns are 'A', 'B', 'C'"),
])
def test_a_join_key_names_the_columns_of_the_frame_that_lacks_it(sk, frame, make_step, engine, left, right, says):
    from quorvanecore.wirebase import InMemoryConnConf

    m = sk.WorksheetManager()
    m.load_df(df=frame if engine == "pandas" else dd.from_pandas(frame, npartitions=2))
    other = pd.DataFrame({"kk": [1, 3], "v": [2.0, 4.0]})
    step = make_step("JOIN", CONN_CONF=InMemoryConnConf(df=other if engine == "pandas" else dd.from_pandas(other, 1)),
                     LEFT_KEY_COLUMN_NAME=left, RIGHT_KEY_COLUMN_NAME=right, JOIN_TECHNIQUE="Left",
                     JOIN_SUFFIX_FOR_OVERLAP="_right", JOIN_SUMMARY_COLUMN=False)
    r = m.run_step(step)
    assert r.error and m.sheetbook.step_list == []
    assert r.msg == f"{step.get_friendly_name()} failed ({says})"


def test_a_key_error_of_custom_code_keeps_its_own_text(sk, frame, make_step):
    m = sk.WorksheetManager()
    m.load_df(df=frame)
    r = m.run_step(make_step("RUN_CODE", CODE_BLOCK="def f(df):\n    return {}['nope']\n",
                             CODE_BLOCK_IS_ENCODED=False))
    assert r.error and r.msg.endswith(" failed ('nope')")


@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_group_by_takes_the_characters_of_an_aggregation_text_as_names(sk, frame, make_step, engine):
    """A text in place of a list of names: the library aggregates by the
    text, its characters name the columns, and the names do not fit."""
    m = sk.WorksheetManager()
    m.load_df(df=frame if engine == "pandas" else dd.from_pandas(frame, npartitions=2))
    before = m.sheetbook.df
    step = make_step("GROUP_BY", COLUMN_LIST=["B"], GROUP_BY_AGG_DICT={"A": "sum", "C": ["max", "mean"]})
    r = m.run_step(step)
    grouped = frame.groupby(["B"]).agg({"A": "sum", "C": ["max", "mean"]})
    with pytest.raises(ValueError) as e:
        grouped.columns = ["A_s", "A_u", "A_m", "C_max", "C_mean"]
    assert r.error and r.msg == f"{step.get_friendly_name()} failed ({e.value})"
    assert m.sheetbook.step_list == [] and m.sheetbook.df is before


def test_run_step_without_recording(manager, make_step):
    manager.run_step(make_step("DELETE_COLUMNS", COLUMN_LIST=["B"]), record_step=False)
    assert list(manager.sheetbook.df.columns) == ["A", "C"] and manager.sheetbook.step_list == []


def test_given_executor_is_used(sk, manager, make_step):
    calls = []

    class Recorder:
        def run_step(self, df, step):
            calls.append(step)
            return df.head(1)

    manager.run_step(make_step("SORT", COLUMN_LIST=["A"]), dpc=Recorder())
    assert len(calls) == 1 and len(manager.sheetbook.df) == 1


def test_node_only_step_refused(sk, manager, frame, make_step, entries):
    step = make_step("NODE_RUN_SQL", CODE_BLOCK="select 1", TABLE_NAME="t")
    before = manager.sheetbook.df
    r = manager.run_step(step)
    assert r.error
    assert r.msg == (step.get_friendly_name() + " failed (Cloud Worker steps need to be run in the child class "
                     "at the Cloud Worker)")
    assert "AssertionError: Cloud Worker steps need" in r.details
    assert manager.sheetbook.df is before and manager.sheetbook.step_list == []
    assert entries(manager) == [("ERROR", r.msg + "\nDetails: " + r.details, "SYS_LOG")]


def test_failed_step_leaves_the_frame_whole(sk, make_step):
    """A custom code step that changes its frame before failing: neither the
    worksheet's frame nor the caller's own frame is changed."""
    import base64

    code = "def f(df):\n    df['A'] = 0\n    df.drop(columns=['B'], inplace=True)\n    raise ValueError('late')\n"
    mine = pd.DataFrame({"A": [1, 2], "B": [3, 4]})
    keep = mine.copy()
    m = sk.WorksheetManager()
    m.sheetbook.df = mine
    r = m.run_step(make_step("RUN_CODE", CODE_BLOCK=base64.b64encode(code.encode()).decode(),
                             CODE_BLOCK_IS_ENCODED=True))
    assert r.error and "late" in r.msg
    assert m.sheetbook.df is mine
    pd.testing.assert_frame_equal(mine, keep)


# step -> what the executor is handed: the worksheet's frame itself, a
# shallow copy (new frame object over the same arrays) or a whole copy
HANDED = [
    (("RENAME_COLUMN", dict(FROM_COLUMN_NAME="A", TO_COLUMN_NAME="Z")), "same"),
    (("DELETE_COLUMNS", dict(COLUMN_LIST=["B"])), "same"),
    (("RUN_FILTER", dict(FILTER_EXPRESSION="col[A] > 1")), "same"),
    (("SORT", dict(COLUMN_LIST=["A"])), "same"),
    (("SPLIT_COLUMN", dict(COLUMN_NAME="B", SPLIT_USING="-")), "same"),
    (("GROUP_BY", dict(COLUMN_LIST=["B"], GROUP_BY_AGG_DICT={"A": ["sum"]})), "same"),
    (("ONE_HOT", dict(COLUMN_NAME="B", COLUMN_PREFIX="b")), "same"),
    (("CHANGE_COLUMN_TYPE", dict(COLUMN_NAME="A", COLUMN_TYPE="Decimal")), "shallow"),
    (("RUN_FORMULA", dict(NEW_COLUMN_NAME="D", FORMULA_EXPRESSION="col[A] * 2")), "shallow"),
    (("CATEGORICAL_MAP", dict(COLUMN_NAME="B", COLUMN_SUFFIX="n")), "shallow"),
    (("HANDLE_MISSING", dict(HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["C"])), "shallow"),
    (("UPDATE_VALUES", dict(COLUMN_NAME="B", OLD_VALUE="x", NEW_VALUE="q")), "shallow"),
    (("RUN_CODE", dict(CODE_BLOCK="def f(df):\n    return df\n", CODE_BLOCK_IS_ENCODED=False)), "whole"),
]


def handed_frames(sk, monkeypatch):
    frames = []
    real = sk.TabshaperC.run_step

    def spy(self, df, step):
        # the frame, and its columns as handed, before the step changes any
        frames.append((df, df.copy(deep=False)))
        return real(self, df, step)

    monkeypatch.setattr(sk.TabshaperC, "run_step", spy)
    return frames


def shares_every_column(a, b):
    return all(np.shares_memory(a[c].to_numpy(), b[c].to_numpy()) for c in b.columns)


def shares_no_column(a, b):
    return not any(np.shares_memory(a[c].to_numpy(), b[c].to_numpy()) for c in b.columns)


@pytest.mark.parametrize("case", HANDED, ids=[c[0][0] for c in HANDED])
def test_executor_gets_no_more_copy_than_the_step_needs(sk, manager, make_step, monkeypatch, case):
    """Steps that build a new frame read the worksheet's frame as it is;
    steps that assign columns get a new frame over the same arrays; custom
    code, which may write anywhere, gets its own arrays."""
    (kind, params), handed = case
    frames = handed_frames(sk, monkeypatch)
    before = manager.sheetbook.df
    assert manager.run_step(make_step(kind, **params)).success
    ((got, as_handed),) = frames
    assert (got is before) == (handed == "same")
    if handed == "shallow":
        assert shares_every_column(as_handed, before)
    if handed == "whole":
        assert shares_no_column(as_handed, before)


def test_column_step_keeps_the_other_columns_arrays(sk, manager, make_step):
    """A column-assigning step copies no column it leaves alone."""
    before = manager.sheetbook.df
    kept = before.copy()
    assert manager.run_step(make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="A", COLUMN_TYPE="Text")).success
    after = manager.sheetbook.df
    assert after is not before and after["A"].tolist() == ["3", "1", "2", "5"]
    assert all(np.shares_memory(after[c].to_numpy(), before[c].to_numpy()) for c in ("B", "C"))
    pd.testing.assert_frame_equal(before, kept)


def test_many_column_steps_keep_the_frame_whole(sk, manager, make_step):
    """Column steps over shallow copies never leave a frame pandas calls
    fragmented: no PerformanceWarning however many columns are added, and
    the values are those of plain pandas."""
    import warnings

    want = manager.sheetbook.df.copy()
    steps = [make_step("RUN_FORMULA", NEW_COLUMN_NAME=f"c{i}", FORMULA_EXPRESSION=f"col[A] * {i}") for i in range(150)]
    steps += [make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME=f"c{i}", COLUMN_TYPE="Text") for i in range(0, 150, 2)]
    with warnings.catch_warnings():
        warnings.simplefilter("error", pd.errors.PerformanceWarning)
        for step in steps:
            assert manager.run_step(step, record_step=False).success
    added = {f"c{i}": (want["A"] * i).astype(str) if i % 2 == 0 else want["A"] * i for i in range(150)}
    want = pd.concat([want, pd.DataFrame(added)], axis=1)
    pd.testing.assert_frame_equal(manager.sheetbook.df, want)


def test_other_executor_and_engine_get_a_copy(sk, frame, make_step, monkeypatch):
    """An executor whose steps are not ours, and a frame of another engine,
    get the frame's own copy as before."""
    seen = []

    class Writer:
        def run_step(self, df, step):
            seen.append(df)
            df.iloc[0, 0] = 99
            raise RuntimeError("late")

    m = sk.WorksheetManager()
    m.load_df(df=frame)
    kept = frame.copy()
    assert m.run_step(make_step("SORT", COLUMN_LIST=["A"]), dpc=Writer()).error
    assert m.sheetbook.df is frame and not np.shares_memory(seen[0]["A"].to_numpy(), frame["A"].to_numpy())
    pd.testing.assert_frame_equal(frame, kept)
    lazy = dd.from_pandas(frame, npartitions=2)
    m.load_df(df=lazy)
    frames = handed_frames(sk, monkeypatch)
    assert m.run_step(make_step("SORT", COLUMN_LIST=["A"])).success
    assert frames[0][0] is not lazy


def test_failed_join_leaves_the_frame(sk, manager, make_step, monkeypatch):
    """A join that fails after its merge: the worksheet's frame stays."""
    from quorvanecore.wirebase import InMemoryConnConf

    right = pd.DataFrame({"B": ["x", "y"], "R": [1, 2]})
    real = pd.DataFrame.merge

    def late(self, *args, **kwargs):
        real(self, *args, **kwargs)
        raise RuntimeError("after the merge")

    monkeypatch.setattr(pd.DataFrame, "merge", late)
    before = manager.sheetbook.df
    kept, held = before.copy(), {c: before[c].to_numpy() for c in before.columns}
    step = make_step("JOIN", CONN_CONF=InMemoryConnConf(df=right), LEFT_KEY_COLUMN_NAME="B",
                     RIGHT_KEY_COLUMN_NAME="B", JOIN_TECHNIQUE="left", JOIN_SUFFIX_FOR_OVERLAP="_r",
                     JOIN_SUMMARY_COLUMN=False)
    r = manager.run_step(step)
    assert r.error and "after the merge" in r.msg
    assert manager.sheetbook.df is before and manager.sheetbook.step_list == []
    pd.testing.assert_frame_equal(before, kept)
    assert all(np.shares_memory(before[c].to_numpy(), v) for c, v in held.items())


def test_run_step_list_middle_failure(sk, manager, make_step, monkeypatch):
    refreshes = []
    real = sk.WorksheetManager.refresh_col_view_stat
    monkeypatch.setattr(sk.WorksheetManager, "refresh_col_view_stat", lambda self: (refreshes.append(1), real(self)))
    steps = [make_step("RENAME_COLUMN", FROM_COLUMN_NAME="A", TO_COLUMN_NAME="Z"),
             make_step("NODE_RUN_SQL", CODE_BLOCK="x", TABLE_NAME="t"),
             make_step("DELETE_COLUMNS", COLUMN_LIST=["B"])]
    results = manager.run_step_list(steps)
    assert [r.success for r in results] == [True, False, True]
    assert list(manager.sheetbook.df.columns) == ["Z", "C"]
    assert manager.sheetbook.step_list == [steps[0], steps[2]]
    assert len(refreshes) == 3
    assert [v.col_name for v in manager.sheetbook.col_view_stat_list] == ["Z", "C"]


def test_run_step_list_empty_with_reset(sk, manager, make_step, monkeypatch):
    manager.sheetbook.step_list.append(make_step("SORT", COLUMN_LIST=["A"]))
    refreshes = []
    monkeypatch.setattr(sk.WorksheetManager, "refresh_col_view_stat", lambda self: refreshes.append(1))
    assert manager.run_step_list([], reset_steps=True) == []
    assert manager.sheetbook.step_list == [] and refreshes == []


def test_run_step_list_refresh_failure_closes_list(sk, manager, make_step, monkeypatch, log, entries):
    def broken(self):
        raise RuntimeError("view broke")

    monkeypatch.setattr(sk.WorksheetManager, "refresh_col_view_stat", broken)
    steps = [make_step("SORT", COLUMN_LIST=["A"]), make_step("SORT", COLUMN_LIST=["B"])]
    results = manager.run_step_list(steps)
    assert len(results) == 2 and results[0].success
    last = results[1]
    assert last.error and last.msg == "Could not run steps"
    assert last.details.startswith("RuntimeError: view broke\n") and "in broken" in last.details
    assert len(entries(manager)) == 1  # the closing result is not in the activity log
    errors = [r for r in log.errors() if r.getMessage() == "Could not run steps"]
    assert len(errors) == 1 and errors[0].exc_info


def test_run_step_list_passes_one_executor(sk, manager, make_step, monkeypatch):
    seen = []
    monkeypatch.setattr(sk.WorksheetManager, "run_step",
                        lambda self, step, dpc=None, record_step=True: seen.append((step, dpc, record_step)) or
                        sk.OPResult(success=True))
    marker = object()
    steps = [make_step("SORT", COLUMN_LIST=["A"])] * 2
    manager.run_step_list(steps, dpc=marker, record_step=False)
    assert seen == [(steps[0], marker, False)] * 2


def test_has_node_only_step(sk, make_step):
    assert sk.WorksheetManager.has_node_only_step([make_step("SORT", COLUMN_LIST=["A"])]) is False
    assert sk.WorksheetManager.has_node_only_step([make_step("NODE_RUN_SQL", CODE_BLOCK="x", TABLE_NAME="t")]) is True


class RecordingHub:
    """Records what the manager hands to the API manager."""

    def __init__(self):
        self.calls = []

    def upload_files(self, **kw):
        self.calls.append(("upload_files", kw))

    def get_op_result(self, **kw):
        self.calls.append(("get_op_result", kw))
        return "worker result"


def test_run_on_node_sends_dicts_in_order(sk, manager, make_step):
    hub = RecordingHub()
    manager.callhub = hub
    manager.socketlink = "link"
    steps = [make_step("SORT", COLUMN_LIST=["A"]),
             make_step("NODE_PREDICT", MODEL_CONF_FILE="x", NEW_COLUMN_NAME="p", COLUMN_LIST=["A"])]
    assert manager.run_step_list_on_node(steps, reset_steps=True) == "worker result"
    [(name, kw)] = hub.calls
    assert name == "get_op_result" and kw["socketlink"] == "link"
    req = kw["request"]
    assert req.reset_steps is True
    assert [d is s.__dict__ for d, s in zip(req.step_dict_list, steps)] == [True, True]
    assert manager.sheetbook.step_list == [] and manager.sheetbook.activity_log_list == []


def test_run_on_node_uploads_model_files(sk, manager, make_step, monkeypatch):
    hub = RecordingHub()
    manager.callhub = hub
    monkeypatch.setattr(sk, "ModelConfParser", lambda model_conf_path: type(
        "P", (), {"get_model_artifact_list": lambda self: [model_conf_path, "/m/model.pkl"]})())
    steps = [make_step("NODE_PREDICT", NODE_MODEL_CONF_PATH="/m/a.conf", NEW_COLUMN_NAME="p", COLUMN_LIST=["A"])] * 2
    manager.run_step_list_on_node(steps)
    uploads = [kw for name, kw in hub.calls if name == "upload_files"]
    assert uploads == [dict(client_path_list=["/m/a.conf", "/m/model.pkl"], node_path="~/model_cache",
                            client_path_to_cut=None, recursive=False, skip_unmodified_files=True,
                            socketlink=None)] * 2
