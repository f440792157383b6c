import re

import dask.dataframe as dd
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
