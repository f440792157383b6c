"""The worksheet: fields, stored form, securing, busy flag, frames and texts."""
import copy
import datetime
import html
import json
import logging
import threading
import uuid

import dask.dataframe as dd
import pandas as pd
import pytest

from quorvanecore.sheetbook import (ActivityLog, ActivityState, ActivityType, ColViewStat, SamplingSettings,
                                    Worksheet)
from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.wirebase import ConnConfFactory, LocalFileConnConf, S3ConnConf
from patience import patient

FIELDS = ["sheetbook_uuid", "activity_log_list", "df", "original_df", "keep_original_df", "step_list",
          "col_view_stat_list", "export_data_step", "build_model_step", "busy_internal", "busy_internal_lock",
          "sampling_settings"]


def s3_conf():
    return S3ConnConf(aws_region="eu-west-1", aws_access_key_id="AKIAEXAMPLE",
                      aws_secret_access_key="top-secret", s3_bucket="bucket")


def load(conf):
    return Step(StepType.LOAD, {StepParam.CONN_CONF: conf})


def load_file(path):
    return Step(StepType.LOAD, {StepParam.CONN_CONF_FILE: path})


def run_code(code):
    return Step(StepType.RUN_CODE, {StepParam.CODE_BLOCK: code, StepParam.CODE_BLOCK_IS_ENCODED: False})


def formula(udfs=None):
    params = {StepParam.NEW_COLUMN_NAME: "n", StepParam.FORMULA_EXPRESSION: "1"}
    if udfs is not None:
        params[StepParam.UDF_DEF_CODE_LIST] = udfs
    return Step(StepType.RUN_FORMULA, params)


def dumps(ws):
    return json.dumps(ws.get_trimmed_sheetbook_for_json(), indent=2, default=Worksheet.json_converter)


# ---------------------------------------------------------------- construction

def test_new_worksheet():
    ws = Worksheet()
    assert list(vars(ws)) == FIELDS
    assert len(ws.sheetbook_uuid) == 36 and str(uuid.UUID(ws.sheetbook_uuid)) == ws.sheetbook_uuid
    assert uuid.UUID(ws.sheetbook_uuid).version == 4
    assert isinstance(ws.df, pd.DataFrame) and ws.df.empty and ws.original_df.empty
    assert ws.df is not ws.original_df
    assert ws.activity_log_list == [] and ws.step_list == [] and ws.col_view_stat_list == []
    assert ws.export_data_step is None and ws.build_model_step is None and ws.sampling_settings is None
    assert ws.keep_original_df is True and ws.busy is False and ws.row_count == 0
    assert Worksheet().sheetbook_uuid != ws.sheetbook_uuid


def test_constructor_ignores_extra_arguments_and_keeps_flag():
    ws = Worksheet(False, "x", 3, other=1)
    assert ws.keep_original_df is False and not hasattr(ws, "other")
    before = ws.original_df
    ws.load_df(pd.DataFrame({"a": [1]}))
    assert ws.original_df is before


# ---------------------------------------------------------------- steps

@pytest.mark.parametrize("kinds, is_load", [
    ([], False),
    (["code", "load"], False),
    (["load"], True),
    (["load", "code", "code"], True),
])
def test_load_step_and_the_steps_after_it(kinds, is_load):
    ws = Worksheet()
    ws.step_list.extend(load(LocalFileConnConf("/d/a.csv")) if k == "load" else run_code(k) for k in kinds)
    after = ws.steps_without_load_step
    if is_load:
        assert ws.load_step is ws.step_list[0]
        assert after == ws.step_list[1:] and after is not ws.step_list
    else:
        assert ws.load_step is None and after is ws.step_list


def test_load_step_conn_conf():
    ws = Worksheet()
    assert ws.load_step_conn_conf is None
    ws.step_list.append(load_file("/d/conf.json"))
    assert ws.load_step_conn_conf is None
    ws.step_list[0] = load({"conn_type": "DISKITEM", "file_path": "/d/a.csv"})
    conf = ws.load_step_conn_conf
    assert isinstance(conf, LocalFileConnConf) and conf.file_path == "/d/a.csv"


# ---------------------------------------------------------------- frames

def test_load_df_copies_and_appends_the_step_last():
    ws = Worksheet()
    ws.step_list.append(run_code("x = 1"))
    frame = pd.DataFrame({"a": [1, 2, 3]})
    step = load(LocalFileConnConf("/d/a.csv"))
    ws.load_df(frame, step)
    assert ws.df is frame and ws.row_count == 3
    assert ws.step_list[-1] is step and ws.load_step is None
    frame.loc[0, "a"] = 99
    assert ws.original_df["a"].tolist() == [1, 2, 3]


def test_load_df_refuses_none():
    ws = Worksheet()
    before = (ws.df, ws.original_df)
    with pytest.raises(AssertionError, match="^Dataframe to load = None$"):
        ws.load_df(None, load(LocalFileConnConf("/d/a.csv")))
    assert (ws.df, ws.original_df) == before and ws.step_list == []


def test_frames_come_from_the_formula_class_frame_module(monkeypatch):
    from quorvanecore.basetypes import QVNEng
    from quorvanecore.tabshaper2 import TabshaperC2
    asked = []

    def get_pdx(engine):
        asked.append(engine)
        return pd

    monkeypatch.setattr(TabshaperC2, "get_pdx", staticmethod(get_pdx))
    ws = Worksheet()
    ws.delete()
    assert asked == [QVNEng.PANDAS] * 4
    assert isinstance(ws.df, pd.DataFrame) and ws.df.empty


def test_delete_keeps_everything_but_the_frames():
    ws = Worksheet()
    ws.load_df(pd.DataFrame({"a": [1]}), load(LocalFileConnConf("/d/a.csv")))
    ws.delete()
    assert ws.df.empty and ws.original_df.empty and len(ws.step_list) == 1


def test_update_col_view_stat_list_for_new_columns():
    ws = Worksheet()
    ws.col_view_stat_list.extend([ColViewStat("a", 0, False, False), ColViewStat("b", 1, False, False),
                                  ColViewStat("gone", 2, True, False)])
    ws.df = pd.DataFrame([[1, 2, 3, 4, 5]], columns=["b", "c", "a", "d", "c"])
    ws.update_col_view_stat_list_for_new_columns()
    assert [(v.col_name, v.view_index) for v in ws.col_view_stat_list] == [
        ("a", 0), ("b", 1), ("gone", 2), ("c", 3), ("d", 4)]
    assert (ws.col_view_stat_list[3].width, ws.col_view_stat_list[3].is_hidden) == (-1, False)


def test_frame_questions_need_a_frame():
    ws = Worksheet.create_from_dict(json.loads(dumps(Worksheet())))
    with pytest.raises(AttributeError):
        ws.row_count
    with pytest.raises((AttributeError, TypeError)):
        ws.update_col_view_stat_list_for_new_columns()


# ---------------------------------------------------------------- stored form

GOLDEN = """{
  "sheetbook_uuid": "6f1c2a3e-8d4b-4c5a-9e7f-0a1b2c3d4e5f",
  "activity_log_list": [
    {
      "log_time": 1688385909.25,
      "activity_state": "SUCCESSFUL",
      "activity_text": "Loaded",
      "activity_type": "SYS_LOG",
      "activity_username": "ann"
    }
  ],
  "df": null,
  "original_df": null,
  "keep_original_df": true,
  "step_list": [
    {
      "step_type": "LOAD",
      "step_params": {
        "CONN_CONF": {
          "conn_type": "S3",
          "aws_region": "eu-west-1",
          "aws_access_key_id": "AKIAEXAMPLE",
          "aws_secret_access_key": null,
          "s3_bucket": "bucket"
        }
      },
      "run_on_node": null
    },
    {
      "step_type": "RUN_CODE",
      "step_params": {
        "CODE_BLOCK": "df = df",
        "CODE_BLOCK_IS_ENCODED": false
      },
      "run_on_node": null
    }
  ],
  "col_view_stat_list": [
    {
      "col_name": "a",
      "view_index": 0,
      "is_hidden": false,
      "is_selected": false,
      "width": -1,
      "select_order": -1
    }
  ],
  "export_data_step": null,
  "build_model_step": null,
  "busy_internal": null,
  "busy_internal_lock": null,
  "sampling_settings": {
    "sampling_technique": "Top",
    "engine": "PANDAS",
    "total_rows": 100000,
    "total_size_in_bytes": null,
    "sample_size_app": 5000,
    "sample_size_node": 5000,
    "sample_size_app_percentage": 5,
    "run_steps_only_on_cloud": false
  }
}"""


def golden_worksheet():
    ws = Worksheet(False)
    ws.sheetbook_uuid = "6f1c2a3e-8d4b-4c5a-9e7f-0a1b2c3d4e5f"
    entry = ActivityLog(ActivityState.SUCCESSFUL, "Loaded", ActivityType.SYS_LOG, "ann")
    entry.log_time = datetime.datetime.fromtimestamp(1688385909.25)
    ws.activity_log_list.append(entry)
    ws.load_df(pd.DataFrame({"a": [1]}), load(s3_conf()))
    ws.step_list.append(run_code("df = df"))
    ws.update_col_view_stat_list_for_new_columns()
    ws.sampling_settings = SamplingSettings(100000, engine="PANDAS")
    return ws


def test_golden_json():
    assert dumps(golden_worksheet()) == GOLDEN


def test_trimmed_copy_shares_records_and_secures_the_live_load_step():
    ws = golden_worksheet()
    live_step = ws.step_list[0]
    trimmed = ws.get_trimmed_sheetbook_for_json()
    for field in ("step_list", "activity_log_list", "col_view_stat_list", "sampling_settings"):
        assert getattr(trimmed, field) is getattr(ws, field)
    assert trimmed.sheetbook_uuid == ws.sheetbook_uuid and trimmed.keep_original_df is True
    assert (trimmed.df, trimmed.original_df, trimmed.busy_internal, trimmed.busy_internal_lock) == (
        None, None, None, None)
    secured = live_step.step_params[StepParam.CONN_CONF]
    assert isinstance(secured, S3ConnConf) and secured.aws_secret_access_key is None
    assert ws.step_list[0] is live_step and ws.busy is False and isinstance(ws.df, pd.DataFrame)


def test_trimmed_copy_without_load_step_leaves_steps_alone():
    ws = Worksheet()
    code = run_code("x = 1")
    ws.step_list.append(code)
    before = dict(code.step_params)
    ws.get_trimmed_sheetbook_for_json()
    assert ws.step_list == [code] and code.step_params == before


@pytest.mark.parametrize("stored", [
    lambda: s3_conf(),
    lambda: json.loads(json.dumps(vars(s3_conf()))),
    lambda: json.dumps(vars(s3_conf())),
], ids=["object", "dict", "json-text"])
def test_every_connection_configuration_is_secured(stored):
    ws = Worksheet()
    ws.step_list.append(run_code("x = 1"))
    ws.load_df(pd.DataFrame({"a": [1]}), load(stored()))          # appended last: not the load step
    ws.export_data_step = Step(StepType.SAVE, {StepParam.CONN_CONF: stored()})
    ws.build_model_step = Step(StepType.SAVE, {StepParam.CONN_CONF: stored()})
    text = dumps(ws)
    assert "top-secret" not in text
    for step in (ws.step_list[-1], ws.export_data_step, ws.build_model_step):
        conf = step.step_params[StepParam.CONN_CONF]
        assert isinstance(conf, S3ConnConf) and conf.aws_secret_access_key is None
        assert conf.aws_access_key_id == "AKIAEXAMPLE"


def test_load_step_naming_a_configuration_file_is_saved_as_it_is():
    ws = Worksheet()
    ws.step_list.append(load_file("/d/conf.json"))
    stored = json.loads(dumps(ws))
    assert stored["step_list"][0]["step_params"] == {"CONN_CONF_FILE": "/d/conf.json"}


def test_securing_failure_changes_no_step():
    ws = Worksheet()
    ws.step_list.append(load(s3_conf()))
    bad = Step(StepType.SAVE, {StepParam.CONN_CONF: {"conn_type": "FTP"}})
    ws.export_data_step = bad
    with pytest.raises(ValueError, match="FTP"):
        ws.get_trimmed_sheetbook_for_json()
    assert ws.step_list[0].step_params[StepParam.CONN_CONF].aws_secret_access_key == "top-secret"
    assert bad.step_params[StepParam.CONN_CONF] == {"conn_type": "FTP"}


def test_round_trip_through_json_and_create_from_dict(reports):
    ws = golden_worksheet()
    ws.export_data_step = Step(StepType.SAVE, {StepParam.CONN_CONF: LocalFileConnConf("/d/out.csv")})
    ws.activity_log_list.append(ActivityLog(ActivityState.ERROR, "bad <x>", ActivityType.COMMENT, "bob"))
    stored = json.loads(dumps(ws))
    back = Worksheet.create_from_dict(copy.deepcopy(stored))
    assert not reports["warning"] and not reports["error"]
    assert back.sheetbook_uuid == ws.sheetbook_uuid
    assert back.keep_original_df is True and back.busy is False
    assert back.df is None and back.original_df is None
    assert back.sampling_settings == ws.sampling_settings
    assert [vars(v) for v in back.col_view_stat_list] == [vars(v) for v in ws.col_view_stat_list]
    assert [(e.log_time, e.activity_state, e.activity_text, e.activity_type, e.activity_username)
            for e in back.activity_log_list] == [
        (e.log_time, e.activity_state, e.activity_text, e.activity_type, e.activity_username)
        for e in ws.activity_log_list]
    assert [s.step_type for s in back.step_list] == [StepType.LOAD, StepType.RUN_CODE]
    assert back.build_model_step is None and back.export_data_step.step_type == StepType.SAVE
    # Written again, the read-back worksheet gives the same stored form.
    assert json.loads(dumps(back)) == stored
    assert ConnConfFactory.create_or_get(back.step_list[0].step_params["CONN_CONF"]).s3_bucket == "bucket"


def test_create_from_dict_refuses_non_dict():
    with pytest.raises(TypeError, match="sheetbook_dict"):
        Worksheet.create_from_dict('{"sheetbook_uuid": "x"}')


def test_create_from_dict_none_gives_seven_warnings(reports):
    ws = Worksheet.create_from_dict(None)
    assert len(reports["warning"]) == 7
    assert ws.df is None and ws.step_list == [] and ws.keep_original_df is True


def test_missing_view_list_and_null_settings(reports):
    stored = json.loads(dumps(golden_worksheet()))
    del stored["col_view_stat_list"]
    stored["sampling_settings"] = None
    back = Worksheet.create_from_dict(stored)
    assert back.col_view_stat_list == [] and back.sampling_settings is None
    assert len(reports["warning"]) == 1 and "col_view_stat_list" in reports["warning"][0]


def test_one_unreadable_step_empties_the_step_list_only(reports):
    stored = json.loads(dumps(golden_worksheet()))
    stored["step_list"].append({"step_type": "LOAD", "step_params": {}, "run_on_node": False})
    back = Worksheet.create_from_dict(stored)
    assert back.step_list == []
    assert back.sheetbook_uuid == stored["sheetbook_uuid"] and len(back.col_view_stat_list) == 1
    assert back.sampling_settings is not None
    assert any("step_list" in e for e in reports["error"])


@pytest.mark.parametrize("value, expected", [
    (datetime.datetime.fromtimestamp(1688385909.25), 1688385909.25),
    (pd.DataFrame({"a": [1]}), ""),
    (dd.from_pandas(pd.DataFrame({"a": [1]}), npartitions=1), ""),
    (threading.Lock(), ""),
    (threading.Thread(target=print), ""),
    (logging.getLogger("quorvane"), ""),
])
def test_json_converter(value, expected):
    assert Worksheet.json_converter(value) == expected


def test_json_converter_gives_attribute_dictionary_or_fails():
    step = run_code("x")
    assert Worksheet.json_converter(step) is vars(step)
    with pytest.raises(AttributeError):
        Worksheet.json_converter(3 + 4j)
    with pytest.raises(AttributeError):
        json.dumps({"v": {1, 2}}, default=Worksheet.json_converter)


# ---------------------------------------------------------------- busy flag

class RecordingLock:
    """Wraps the worksheet's lock: records the time-out asked for, waits briefly."""

    def __init__(self, lock):
        self.lock, self.timeouts = lock, []

    def acquire(self, blocking=True, timeout=-1):
        self.timeouts.append(timeout)
        return self.lock.acquire(timeout=min(timeout, 0.05))

    def release(self):
        self.lock.release()


def test_busy_flag_round_trip():
    ws = Worksheet()
    ws.busy = True
    assert ws.busy is True and ws.busy_internal is True
    ws.busy = "yes"                                  # stored unchanged
    assert ws.busy == "yes"
    assert not ws.busy_internal_lock.locked()


def test_busy_times_out_while_another_thread_holds_the_lock():
    ws = Worksheet()
    real = ws.busy_internal_lock
    held, done = threading.Event(), threading.Event()

    def holder():
        with real:
            held.set()
            done.wait(patient(10))

    t = threading.Thread(target=holder)
    t.start()
    try:
        assert held.wait(patient(5))
        ws.busy_internal_lock = RecordingLock(real)
        with pytest.raises(TimeoutError) as info:
            ws.busy
        assert info.value.args == ()
        with pytest.raises(TimeoutError):
            ws.busy = True
        assert ws.busy_internal is False
        assert ws.busy_internal_lock.timeouts == [3, 3]
    finally:
        done.set()
        t.join()
    assert ws.busy is False and not real.locked()


# ---------------------------------------------------------------- texts

def test_get_all_custom_code_to_review():
    ws = Worksheet()
    ws.step_list.extend([run_code("x"), formula(["f", "x"]), run_code("f"), formula(), run_code("y")])
    assert ws.get_all_custom_code_to_review() == "x\n\nf\n\ny\n\n"
    assert Worksheet().get_all_custom_code_to_review() == ""


def entry(state, text, when=datetime.datetime(2023, 7, 3, 14, 5, 9)):
    e = ActivityLog(state, text)
    e.log_time = when
    return e


@pytest.mark.parametrize("entries, markdown, expected", [
    ([], False, ""),
    ([entry(ActivityState.SUCCESSFUL, "Loaded")], False, "2023-07-03 02:05:09 : Loaded\n\n"),
    ([entry(ActivityState.SUCCESSFUL, "Loaded")], True, "*2023-07-03 02:05:09* : Loaded\n\n"),
    ([entry(ActivityState.ERROR, "a < b")], False, "2023-07-03 02:05:09 : ERROR: a < b\n\n"),
    ([entry(ActivityState.ERROR, "a < 'b'")], True,
     "*<span style='color:red'>2023-07-03 02:05:09</span>* : <span style='color:red'>ERROR:</span>\n"
     "a &lt; &#x27;b&#x27;\n\n"),
    ([entry(ActivityState.ERROR, None)], False, "2023-07-03 02:05:09 : ERROR: None\n\n"),
    ([entry(ActivityState.WARNING, None, datetime.datetime(2023, 7, 3, 0, 5, 9)),
      entry(ActivityState.IN_PROGRESS, "<b>&</b>")], False,
     "2023-07-03 12:05:09 : None\n\n2023-07-03 02:05:09 : <b>&</b>\n\n"),
])
def test_get_activity_text(entries, markdown, expected):
    ws = Worksheet()
    ws.activity_log_list.extend(entries)
    assert ws.get_activity_text(markdown) == expected
    assert ws.get_activity_text(use_markdown=markdown) == expected


def test_markdown_escapes_every_entry():
    ws = Worksheet()
    comment = '<img src=x onerror="alert(1)"> & more'
    ws.activity_log_list.append(entry(ActivityState.SUCCESSFUL, comment))
    assert ws.get_activity_text(True) == "*2023-07-03 02:05:09* : " + html.escape(comment) + "\n\n"
    assert "<img" not in ws.get_activity_text(True)


def test_texts_with_lone_surrogates_are_rendered():
    # A file name decoded with surrogateescape can end up in an entry or a code block.
    name = "report-\udce9.csv"
    ws = Worksheet()
    ws.activity_log_list.extend([entry(ActivityState.ERROR, "cannot read " + name), entry(ActivityState.SUCCESSFUL, name)])
    ws.step_list.append(run_code("open(%r)" % name))
    assert ws.get_activity_text() == ("2023-07-03 02:05:09 : ERROR: cannot read " + name + "\n\n"
                                      "2023-07-03 02:05:09 : " + name + "\n\n")
    assert ws.get_activity_text(True).endswith("* : " + html.escape(name) + "\n\n")
    assert ws.get_all_custom_code_to_review() == "open(%r)\n\n" % name
