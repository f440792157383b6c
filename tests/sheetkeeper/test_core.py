import getpass
import inspect

import pandas as pd
import pytest

from sheetkeeper_help import qv

MEMBERS = [
    "__init__", "has_others_comment_in_activities", "create_worksheet", "add_sys_log_loading_success",
    "add_sys_log_success", "add_sys_log_err", "add_comment", "success", "error", "run_step", "run_step_list",
    "_upload_model_files", "_run_step_list_on_node_pre_processing", "run_step_list_on_node", "has_node_only_step",
    "get_unique_values", "get_unique_values_count", "get_col_stats", "load", "_conn_conf_is_qvn_file",
    "_load_from_node", "_create_socketlink_if_needed", "_load_from_local", "_append_latency_activity_log",
    "reset_col_view_stat_list", "refresh_col_view_stat", "reorder_col_view_index", "reset_steps", "load_df",
    "update_df", "update_steps", "get_steps_dict", "get_steps_from_dict", "export_to_xl", "export_to_csv",
    "export_to_json", "import_from_xl", "export_to_xl_model", "process_dp_commands", "create_profile",
    "_replace_home_dir", "save_sheetbook", "save_sheetbook_to_local_path", "load_sheetbook",
    "get_code_friendly_sheetbook_name", "delete", "_current_username",
]
STATIC = {"create_worksheet", "has_node_only_step", "_conn_conf_is_qvn_file", "process_dp_commands"}
PROPERTIES = {"has_others_comment_in_activities", "_current_username"}


def test_class_members_in_order_and_kinds(sk):
    cls = sk.WorksheetManager
    own = [k for k in cls.__dict__ if k in MEMBERS]
    assert own == MEMBERS
    assert cls.__bases__ == (object,)
    for name in MEMBERS:
        raw = cls.__dict__[name]
        if name in STATIC:
            assert isinstance(raw, staticmethod), name
        elif name in PROPERTIES:
            assert isinstance(raw, property), name
        else:
            assert callable(raw) and not isinstance(raw, (staticmethod, classmethod, property)), name
    assert cls.__module__ == "quorvanecore.sheetkeeper"


@pytest.mark.parametrize("name, params", [
    ("__init__", [("sheetbook", None), ("node", None), ("running_on_node", False), ("sampling_settings", None)]),
    ("load", [("conn_conf", inspect.Parameter.empty), ("node_eng_conf", None), ("encoding", "utf-8"),
              ("estimated_row_count", 0), ("pool", True)]),
    ("export_to_xl", [("export_file_path", inspect.Parameter.empty), ("sampling_method", "ALL"),
                      ("sample_size", 50000), ("for_xl_prep", True)]),
    ("run_step_list", [("step_list", inspect.Parameter.empty), ("dpc", None), ("reset_steps", False),
                       ("record_step", True)]),
    ("save_sheetbook_to_local_path", [("file_path", inspect.Parameter.empty), ("sampling_method", None),
                                      ("sample_size", None), ("include_data", True)]),
])
def test_signatures(sk, name, params):
    sig = inspect.signature(getattr(sk.WorksheetManager, name))
    got = [(p.name, p.default) for p in sig.parameters.values() if p.name != "self"]
    assert got == params


def test_module_binds_the_names_it_uses(sk):
    from quorvanecore import sheetbook, steps, tabshaper, toolbelt, wiredefs

    assert sk.TabshaperC is tabshaper.TabshaperC
    assert sk.Step is steps.Step and sk.Worksheet is sheetbook.Worksheet
    assert sk.QVNTimer is toolbelt.QVNTimer and sk.RunStepsRequest is wiredefs.RunStepsRequest
    assert sk.ProfileSheetbookRequest is wiredefs.ProfileSheetbookRequest


def test_new_manager_defaults(sk):
    from quorvanecore.diskitem import LocalFile
    from quorvanecore.toolbelt import QVNTimer

    m = sk.WorksheetManager()
    assert list(vars(m)) == ["logger", "running_on_node", "sheetbook", "node", "callhub", "socketlink", "diskitem",
                             "timer", "_save_conn_conf", "worker_uuid", "tab_name"]
    assert m.running_on_node is False
    assert m.node is None and m.socketlink is None and m.worker_uuid is None and m.tab_name is None
    assert isinstance(m.sheetbook, sk.Worksheet) and m.sheetbook.df.empty and m.sheetbook.step_list == []
    ss = m.sheetbook.sampling_settings
    assert isinstance(ss, sk.SamplingSettings)
    assert vars(ss) == vars(sk.SamplingSettings.create_empty())
    assert isinstance(m.diskitem, LocalFile) and isinstance(m.timer, QVNTimer)
    assert m.logger.logger.name == "quorvane"


def test_passed_worksheet_is_shared_and_loses_sampling(sk):
    ws = sk.Worksheet()
    ws.sampling_settings = "kept?"
    m = sk.WorksheetManager(sheetbook=ws, running_on_node=True)
    assert m.sheetbook is ws and m.running_on_node is True
    assert vars(ws.sampling_settings) == vars(sk.SamplingSettings.create_empty())
    mine = sk.SamplingSettings.create_empty()
    assert sk.WorksheetManager(ws, None, False, mine).sheetbook.sampling_settings is mine


@pytest.mark.parametrize("op, state, kind", [
    ("add_sys_log_loading_success", "SUCCESSFUL", "SYS_LOG"),
    ("add_sys_log_success", "SUCCESSFUL", "SYS_LOG"),
    ("add_sys_log_err", "ERROR", "SYS_LOG"),
    ("add_comment", "SUCCESSFUL", "COMMENT"),
])
def test_activity_entries(sk, entries, op, state, kind):
    m = sk.WorksheetManager()
    assert getattr(m, op)("some text") is None
    assert entries(m) == [(state, "some text", kind)]
    assert m.sheetbook.activity_log_list[0].activity_username == getpass.getuser()


@pytest.mark.parametrize("builder, msg, details, entry", [
    ("success", "done", None, ("SUCCESSFUL", "done")),
    ("success", None, None, ("SUCCESSFUL", "None")),
    ("success", "done", "", ("SUCCESSFUL", "done")),
    ("success", "done", "more", ("SUCCESSFUL", "done\nDetails: more")),
    ("error", "failed", "trace", ("ERROR", "failed\nDetails: trace")),
    ("error", "failed", None, ("ERROR", "failed")),
])
def test_result_builders(sk, entries, builder, msg, details, entry):
    m = sk.WorksheetManager()
    r = getattr(m, builder)(msg, details)
    assert isinstance(r, sk.OPResult)
    assert r.success is (builder == "success") and r.error is (builder == "error")
    assert r.msg == msg and r.details == details
    assert entries(m) == [(entry[0], entry[1], "SYS_LOG")]


def test_others_comment(sk):
    from quorvanecore.sheetbook import ActivityLog, ActivityState, ActivityType

    m = sk.WorksheetManager()
    assert m.has_others_comment_in_activities is False
    log = m.sheetbook.activity_log_list
    log.append(ActivityLog(ActivityState.SUCCESSFUL, "sys", ActivityType.SYS_LOG, "someone else"))
    m.add_comment("mine")
    assert m.has_others_comment_in_activities is False
    log.append(ActivityLog(ActivityState.SUCCESSFUL, "theirs", ActivityType.COMMENT, "someone else"))
    assert m.has_others_comment_in_activities is True
    m.sheetbook.activity_log_list = None
    assert m.has_others_comment_in_activities is False


@pytest.mark.parametrize("tab_name, expected", [
    ("Sales Data 2023", "sales_data_2023"),
    ("2023 Sales-Q1", "_2023_salesq1"),
    ("Café Über", "caf_ber"),
    ("a.b/c", "abc"),
    ("__x__", "__x__"),
    ("9", "_9"),
    ("---", ""),
    (None, ""),
])
def test_code_friendly_name(sk, tab_name, expected):
    m = sk.WorksheetManager()
    m.tab_name = tab_name
    assert m.get_code_friendly_sheetbook_name() == expected


def test_delete_keeps_steps_and_log(manager, make_step):
    manager.sheetbook.step_list.append(make_step("DELETE_COLUMNS", COLUMN_LIST=["A"]))
    manager.add_comment("hello")
    assert manager.delete() is None
    assert manager.sheetbook.df.empty and manager.sheetbook.original_df.empty
    assert len(manager.sheetbook.step_list) == 1 and len(manager.sheetbook.activity_log_list) == 1
    manager.load_df(df=pd.DataFrame({"x": [1]}))
    assert list(manager.sheetbook.df.columns) == ["x"]


def test_current_username(sk):
    from quorvanecore.basesettings import basesettings_glbl

    assert sk.WorksheetManager()._current_username == basesettings_glbl.current_username


def test_timer_counts_from_start():
    import time

    from quorvanecore.toolbelt import QVNTimer

    t = QVNTimer()
    time.sleep(0.05)
    assert t.seconds_passed >= 0.05
    t.start()
    assert 0 <= t.seconds_passed < 0.05


@pytest.mark.parametrize("change", [
    lambda m: m.update_df(pd.DataFrame({"z": [1]})),
    lambda m: m.load_df(pd.DataFrame({"z": [1]})),
    lambda m: m.load(qv.InMemoryConnConf(df=pd.DataFrame({"z": [1]}))),
], ids=["update_df", "load_df", "load in memory"])
def test_busy_flag_held_elsewhere_times_out(manager, change, held):
    """A second thread holding the worksheet's lock: the flag cannot be read
    within its time-out, and the frame is left alone."""
    held(manager.sheetbook.busy_internal_lock)
    before = manager.sheetbook.df
    with pytest.raises(TimeoutError):
        change(manager)
    assert manager.sheetbook.df is before and len(manager.sheetbook.step_list) == 0
    assert manager.sheetbook.busy_internal is False  # read without the lock, which is still held
