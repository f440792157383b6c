"""Construction, running and recording steps, the recorded-step table,
worksheet files, the activity log and the engine look-up in local mode."""
import inspect
import logging
import zipfile

import pandas as pd
import pytest

from quorvanecore.basetypes import OPResult, QVNEng
from quorvanecore.steps import Step, StepParam, StepType


def rename(a, b):
    return Step(StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: a, StepParam.TO_COLUMN_NAME: b})


def failing_step():
    return Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["no such column"]})


def names(p):
    return [s.get_friendly_name() for s in p.sheetkeeper.sheetbook.step_list]


# -------------------------------------------------------------- module and class

def test_module_globals_in_import_order(pc):
    import datetime
    import time
    import typing

    names_ = [k for k in vars(pc) if not k.startswith("__")]
    assert names_[:8] == ["os", "sys", "datetime", "sleep", "List", "Optional", "cast", "pd"]
    assert names_[-3:] == ["Worksheet", "WorksheetManager", "DataPipelineInternal"]
    assert pc.datetime is datetime.datetime and pc.sleep is time.sleep and pc.cast is typing.cast
    assert pc.pd is pd and len(names_) == 48


def test_class_body_holds_the_52_methods_in_order(pc):
    cls = pc.DataPipelineInternal
    members = [k for k in vars(cls) if k not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                                  "__weakref__")]
    assert len(members) == 52
    assert members[:6] == ["__init__", "_DataPipelineInternal__create_auth", "_DataPipelineInternal__get_region",
                           "_DataPipelineInternal__get_instance_type", "_refresh_node_sheetbook_state", "run_step"]
    assert members[-4:] == ["_get_df_from_node", "wait_until_sheetbook_is_free", "get_df_copy", "kill_worker"]
    assert cls.__bases__ == (object,) and cls.__module__ == "quorvanecore.pipecore"
    private = vars(cls)["_DataPipelineInternal__create_auth"]
    assert isinstance(private, staticmethod)
    assert private.__func__.__qualname__ == "DataPipelineInternal.__create_auth"
    for name in ("get_eng", "is_local_quorvane_svc_active", "terminate_node", "launch_node", "setup_node",
                 "_read_conn_conf_json", "_get_custom_function_code"):
        assert isinstance(vars(cls)[name], staticmethod), name


@pytest.mark.parametrize("method,text", [
    ("__init__", "(self, df: Optional[pandas.core.frame.DataFrame] = None, logger=None)"),
    ("save_sheetbook", "(self, file_path: str, sampling_method: Optional[str] = 'TOP', "
                       "sample_size: Optional[int] = 1000) -> None"),
    ("sort_column", "(self, column_list: List[str], ascending: List[bool])"),
    ("handle_missing", "(self, technique: str, column_list: List[str], custom_value: str)"),
    ("delete_recorded_steps", "(self, *args) -> None"),
    ("get_df_copy", "(self, timeout_min=600) -> pandas.core.frame.DataFrame"),
    ("get_registered_udf_code_list", "(self) -> List[str]"),
    ("launch_node", "(task_params: dict) -> quorvanecore.nimbusmodel.ActiveNodeConfig"),
    ("build_model", "(self, model_conf_file: Optional[str] = None, model_conf_json: Optional[str] = None, "
                    "timeout_min=300) -> Optional[quorvanecore.wiredefs.ModelConfig]"),
    ("_load_from_node", "(self, conn_conf: Optional[quorvanecore.wirebase.ConnConf], "
                        "node_eng_conf: Optional[quorvanecore.wirebase.EngConf] = None, "
                        "encoding: Optional[str] = 'utf-8', estimated_row_count=0, pool=True)"),
])
def test_signatures(pc, method, text):
    assert str(inspect.signature(getattr(pc.DataPipelineInternal, method))) == text


# -------------------------------------------------------------- construction

def test_local_mode_holds_the_very_frame(pc, frame):
    p = pc.DataPipelineInternal(df=frame)
    book = p.sheetkeeper.sheetbook
    assert p.using_node is False and book.df is frame and book.step_list == []
    assert book.keep_original_df is False
    assert isinstance(p._DataPipelineInternal__dpc, pc.TabshaperC)
    assert list(vars(p)) == ["logger", "sheetkeeper", "active_node_config_dict", "create_model_response",
                             "_arr_non_gui_udf_code", "using_node", "_DataPipelineInternal__dpc"]
    assert p.active_node_config_dict is None and p.create_model_response is None
    assert p._arr_non_gui_udf_code == []


def test_cloud_worker_mode_starts_empty(pc):
    p = pc.DataPipelineInternal()
    assert p.using_node is True and p.sheetkeeper is None
    assert "_DataPipelineInternal__dpc" not in vars(p)


@pytest.mark.parametrize("given", [None, 0, ""])
def test_a_false_logger_gives_the_main_logger(pc, given):
    p = pc.DataPipelineInternal(logger=given)
    assert p.logger.logger is logging.getLogger("quorvane")


def test_a_given_logger_is_kept(pc):
    mine = logging.getLogger("mine")
    assert pc.DataPipelineInternal(logger=mine).logger is mine


# -------------------------------------------------------------- running steps

def test_run_step_records_and_logs_after_the_manager(pipe, frame, entries):
    step = rename("age", "years")
    pipe.run_step(step)
    assert list(pipe.sheetkeeper.sheetbook.df.columns) == ["name", "years", "city", "score"]
    assert list(frame.columns) == ["name", "age", "city", "score"]  # the script's frame is untouched
    assert pipe.sheetkeeper.sheetbook.step_list == [step]
    log = entries(pipe)
    assert [e[2] for e in log] == ["SYS_LOG", "SYS_LOG"]
    assert log[0][1].startswith("Rename column age to years completed in ")
    assert log[1] == ("SUCCESSFUL", "Rename column age to years", "SYS_LOG")


def test_run_step_without_recording(pipe):
    pipe.run_step(rename("age", "years"), record_step=False)
    assert pipe.sheetkeeper.sheetbook.step_list == []
    assert "years" in pipe.sheetkeeper.sheetbook.df


def test_failed_step_raises_with_message_and_details(pipe, entries):
    with pytest.raises(SystemError) as e:
        pipe.run_step(failing_step())
    text = str(e.value)
    assert text.startswith("Error occurred while running step: Delete column no such column failed (")
    assert "\nTraceback" in text  # the manager's details follow a line feed
    assert pipe.sheetkeeper.sheetbook.step_list == []
    assert [x[0] for x in entries(pipe)] == ["ERROR"]


@pytest.mark.parametrize("details,text", [
    (None, "Error occurred while running step: broken"),
    ("", "Error occurred while running step: broken"),
    ("why", "Error occurred while running step: broken\nwhy"),
])
def test_step_error_text(pipe, monkeypatch, details, text):
    monkeypatch.setattr(pipe.sheetkeeper, "run_step",
                        lambda **kw: OPResult(error=True, msg="broken", details=details))
    with pytest.raises(SystemError) as e:
        pipe.run_step(rename("a", "b"))
    assert str(e.value) == text


# -------------------------------------------------------------- recorded steps

@pytest.fixture
def three(pipe):
    for a, b in (("name", "n1"), ("age", "a1"), ("city", "c1")):
        pipe.run_step(rename(a, b))
    return pipe


@pytest.mark.parametrize("numbers,kept", [
    ((3, 1), ["Rename column age to a1"]),
    ((1, 1), ["Rename column age to a1", "Rename column city to c1"]),
    ((2,), ["Rename column name to n1", "Rename column city to c1"]),
    ((1.0, 3), ["Rename column age to a1"]),
    ((), ["Rename column name to n1", "Rename column age to a1", "Rename column city to c1"]),
])
def test_delete_recorded_steps(three, numbers, kept):
    three.delete_recorded_steps(*numbers)
    assert names(three) == kept


@pytest.mark.parametrize("bad", [4, 0, -1, 2.5, "2", True + 3])
def test_delete_out_of_range_keeps_all(three, bad):
    with pytest.raises(AttributeError) as e:
        three.delete_recorded_steps(1, bad)
    assert str(e.value) == "Step number needs to be between 1 and 3"
    assert len(names(three)) == 3


def test_delete_unconvertible_raises_the_conversion_error(three):
    with pytest.raises(ValueError):
        three.delete_recorded_steps("x")
    with pytest.raises(TypeError):
        three.delete_recorded_steps(None)


def test_delete_with_no_steps_examines_nothing(pipe):
    pipe.delete_recorded_steps(99, "x", None)
    assert names(pipe) == []


def test_delete_takes_positions_only(pipe):
    with pytest.raises(TypeError):
        pipe.delete_recorded_steps(step=1)


def test_show_recorded_steps_numbers_from_one(pipe, capsys):
    pipe.show_recorded_steps()
    assert capsys.readouterr().out == ""
    for i in range(10):
        pipe.run_step(rename("age" if i == 0 else "a%d" % (i - 1), "a%d" % i))
    pipe.show_recorded_steps()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "1) Rename column age to a0" and lines[9] == "10) Rename column a8 to a9"
    assert len(lines) == 10


def test_replay_runs_each_step_once_without_recording(three, frame):
    three.sheetkeeper.sheetbook.df = frame.copy()
    three.run_recorded_steps()
    assert list(three.sheetkeeper.sheetbook.df.columns) == ["n1", "a1", "c1", "score"]
    assert len(names(three)) == 3


def test_replay_stops_at_the_first_failure(three, frame):
    three.sheetkeeper.sheetbook.step_list.insert(2, failing_step())
    three.sheetkeeper.sheetbook.df = frame.copy()
    with pytest.raises(SystemError, match="^Error occurred while running step: "):
        three.run_recorded_steps()
    # the first two stay applied, the fourth never ran
    assert list(three.sheetkeeper.sheetbook.df.columns) == ["n1", "a1", "city", "score"]


def test_replay_of_nothing(pipe, frame):
    pipe.run_recorded_steps()
    assert pipe.sheetkeeper.sheetbook.df is frame


def test_reset_empties_steps_and_log_and_keeps_the_data(three, capsys):
    df = three.sheetkeeper.sheetbook.df
    three.reset_recorded_steps()
    assert names(three) == [] and three.sheetkeeper.sheetbook.activity_log_list == []
    assert three.sheetkeeper.sheetbook.df is df
    three.show_recorded_steps()
    assert capsys.readouterr().out == ""
    three.delete_recorded_steps(5)
    three.run_step(rename("a1", "a2"))
    assert names(three) == ["Rename column a1 to a2"]


def test_reset_log_text_is_that_of_an_empty_log(three, pc):
    three.reset_recorded_steps()
    assert three.get_sheetbook_activity_log() == pc.Worksheet().get_activity_text()
    assert three.get_sheetbook_activity_log(use_markdown=True) == pc.Worksheet().get_activity_text(use_markdown=True)


# -------------------------------------------------------------- worksheet files, log, engine

def test_save_sheetbook_writes_a_sampled_worksheet_file(three, tmp_path, pc):
    path = tmp_path / "sub" / "book.qvn"
    three.save_sheetbook(str(path), sample_size=2)
    with zipfile.ZipFile(path) as z:
        assert {"core_version", "meta_data", "present_data.csv"} <= set(z.namelist())
        present = pd.read_csv(z.open("present_data.csv"))
    assert list(present.columns) == ["n1", "a1", "c1", "score"] and len(present) == 2
    m = pc.WorksheetManager()
    assert m.load_sheetbook(pc.LocalFileConnConf(file_path=str(path))).success
    assert [s.get_friendly_name() for s in m.sheetbook.step_list] == names(three)


def test_save_of_all_rows_loads_back_the_same_frame(pc, tmp_path):
    frame = pd.DataFrame({"x": [524120.30000000005, 0.1 + 0.2, None], "n": [1, 2, 3], "ok": [True, False, True],
                          "t": ["007", 'a "b",\nc', None], "when": pd.to_datetime(["2024-01-01 08:00", None, "1999-12-31 00:00"])})
    path = str(tmp_path / "all.qvn")
    pc.DataPipelineInternal(df=frame).save_sheetbook(path, sampling_method="ALL", sample_size=None)
    m = pc.WorksheetManager()
    assert m.load_sheetbook(pc.LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(m.sheetbook.df, frame, check_exact=True)


def test_save_under_tilde_goes_to_the_home_folder(pc, tmp_path, fresh_home, monkeypatch):
    monkeypatch.chdir(tmp_path)
    frame = pd.DataFrame({"n": [1, 2]})
    pc.DataPipelineInternal(df=frame).save_sheetbook("~/x.qvn", sampling_method="ALL")
    assert not (tmp_path / "~").exists()
    m = pc.WorksheetManager()
    assert m.load_sheetbook(pc.LocalFileConnConf(file_path=str(fresh_home / "x.qvn"))).success
    pd.testing.assert_frame_equal(m.sheetbook.df, frame)


@pytest.mark.parametrize("method, size", [("TOP", -1), ("BOTTOM", -3), ("ALL", -1)])
def test_save_refuses_a_negative_sample_size_before_writing(pipe, tmp_path, method, size):
    (tmp_path / "out").mkdir()
    target = tmp_path / "out" / "book.qvn"
    target.write_bytes(b"earlier contents")
    steps = len(pipe.sheetkeeper.sheetbook.step_list)
    with pytest.raises(ValueError, match=r"Argument 'sample_size' must be a whole number of rows, 0 or more"):
        pipe.save_sheetbook(str(target), method, size)
    assert target.read_bytes() == b"earlier contents" and [p.name for p in target.parent.iterdir()] == ["book.qvn"]
    assert len(pipe.sheetkeeper.sheetbook.step_list) == steps


def test_failed_save_raises_with_the_managers_messages(pipe, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(SystemError) as e:
        pipe.save_sheetbook(str(blocker / "book.qvn"))
    assert str(e.value).startswith("Couldn't save worksheet. Error: Could not save Worksheet")
    assert "\nDetails: " in str(e.value)


@pytest.mark.parametrize("method", ["TOP", "BOTTOM", "RANDOM"])
def test_save_without_a_size_keeps_every_row(pc, tmp_path, method):
    frame = pd.DataFrame({"n": range(7), "t": list("abcdefg")})
    path = str(tmp_path / "all.qvn")
    pc.DataPipelineInternal(df=frame).save_sheetbook(path, sampling_method=method, sample_size=None)
    m = pc.WorksheetManager()
    assert m.load_sheetbook(pc.LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(m.sheetbook.df, frame)


@pytest.mark.parametrize("size", [1000, 2**64])
def test_random_save_of_more_rows_than_the_frame_raises(pipe, frame, tmp_path, size):
    target = tmp_path / "book.qvn"
    target.write_bytes(b"earlier contents")
    with pytest.raises(SystemError, match="^Couldn't save worksheet. Error: Could not save Worksheet") as e:
        pipe.save_sheetbook(str(target), "RANDOM", size)
    assert "Cannot take a larger sample than population when 'replace=False'" in str(e.value)
    assert target.read_bytes() == b"earlier contents"


def test_activity_log_text_is_the_worksheets(three):
    book = three.sheetkeeper.sheetbook
    assert three.get_sheetbook_activity_log() == book.get_activity_text(use_markdown=False)
    assert three.get_sheetbook_activity_log(True) == book.get_activity_text(use_markdown=True)


def test_get_eng(pc, frame):
    import dask.dataframe as dd

    assert pc.DataPipelineInternal.get_eng(frame) is QVNEng.PANDAS
    assert pc.DataPipelineInternal.get_eng(dd.from_pandas(frame, npartitions=1)) is QVNEng.DASK
    with pytest.raises(AttributeError):
        pc.DataPipelineInternal.get_eng([1])


def test_get_df_copy_in_local_mode_is_a_copy(pipe, frame):
    copy = pipe.get_df_copy()
    pd.testing.assert_frame_equal(copy, frame)
    copy.loc[0, "age"] = 99
    assert frame.loc[0, "age"] == 31


def test_wait_in_local_mode_returns_at_once(pipe):
    assert pipe.wait_until_sheetbook_is_free(0) is None
