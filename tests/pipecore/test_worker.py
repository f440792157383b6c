"""Cloud Worker mode against the worker service stand-in, through the real
API manager: state refresh, the wait loop, frames, kill, load and save with
.conn files, steps on the worker, AI models."""
import base64
import io
import json
import logging

import pandas as pd
import pytest

from peers.threads import fake_sleep, record_sleeps
from peers import worker as worker_peer
from peers.worker import WorkerService, pipeline, reply, sheet
from quorvanecore.steps import Step, StepParam as P, StepType as T

CSV = "x,y\n3,a\n1,b\n2,c\n"
SOURCE = {"conn_type": "NODE_FILE", "file_path": "/home/ubuntu/a.csv"}
TARGET = {"conn_type": "NODE_FILE", "file_path": "/home/ubuntu/out.csv"}


@pytest.fixture
def service(fresh_home, monkeypatch):
    from quorvanecore.socketframes import SysCmd

    with WorkerService() as svc:
        monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", svc.base)
        svc.processes[0].put_file(SOURCE["file_path"], CSV.encode())
        yield svc


@pytest.fixture
def node_dict(service):
    import quorvanecore.nimbusmodel as nm

    node = nm.LocalTestCloudNode(instance_id="i-local", dns_address="127.0.0.1", state=nm.NodeState["RUNNING"])
    node.uuid = "u-local"
    return nm.ActiveNodeConfig(node=node, auth=nm.LocalCloudAuth()).to_dict()


@pytest.fixture
def api(service):
    import quorvanecore.callhub as ch
    import quorvanecore.nimbushost as nh

    manager = ch.APIManager()
    manager.cloud_manager = nh.CloudManager()
    return manager


@pytest.fixture
def connected(pc, node_dict, api):
    """A Cloud Worker mode facade connected to the stand-in's node."""
    p = pc.DataPipelineInternal()
    p.connect_to_existing_node(node_dict)
    p.sheetkeeper.callhub = api
    return p


@pytest.fixture
def loaded(connected, service):
    connected.load(conn_conf_json=json.dumps(SOURCE))
    return connected


def worker(p, service):
    """The stand-in process that serves the facade's worksheet."""
    return service.processes[p.sheetkeeper.socketlink.worker_id]


@pytest.fixture
def no_sleep(pc, monkeypatch):
    return record_sleeps(monkeypatch)


@pytest.fixture
def clock(monkeypatch):
    """time.monotonic as a number the test moves."""
    import time

    now = [1000.0]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    return now


def rename(a, b):
    return Step(T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: a, P.TO_COLUMN_NAME: b})


# -------------------------------------------------------------- connect and load

def test_connect_binds_a_manager_of_the_node(connected, node_dict):
    assert connected.active_node_config_dict is node_dict
    assert connected.sheetkeeper.node.instance_id == "i-local"
    assert connected.sheetkeeper.socketlink is None  # nothing contacted yet


def test_load_on_a_new_worker_process(loaded, service):
    assert service.created == [loaded.sheetkeeper.socketlink.worker_id]
    (request,) = sheet(worker(loaded, service))["loads"]
    assert request["conn_conf"]["file_path"] == SOURCE["file_path"] and request["eng_conf"] == "PANDAS"
    pd.testing.assert_frame_equal(loaded.sheetkeeper.sheetbook.df, pd.read_csv(io.StringIO(CSV)))


def test_load_with_another_engine(connected, service):
    connected.load(conn_conf_json=json.dumps(SOURCE), engine="DASK")
    assert sheet(worker(connected, service))["loads"][0]["eng_conf"] == "DASK"


def test_failed_load(connected):
    with pytest.raises(SystemError) as e:
        connected.load(conn_conf_json=json.dumps({"conn_type": "NODE_FILE", "file_path": "/nowhere.csv"}))
    assert str(e.value).startswith("Couldn't load data. Error: ")
    assert "File not found: /nowhere.csv" in str(e.value)


@pytest.mark.parametrize("method,text", [
    ("load", "load() requires a Cloud Worker and no Cloud Worker defined. To load dataframes locally use "
             "__init__() e.g. DataPipeline(df=your_df_here)"),
    ("save", "save() requires a Cloud Worker and no Cloud Worker defined."),
])
def test_load_and_save_need_a_worker(pc, method, text):
    with pytest.raises(ConnectionError) as e:
        getattr(pc.DataPipelineInternal(), method)(conn_conf_json="{}")
    assert str(e.value) == text


@pytest.mark.parametrize("kwargs,text", [
    ({}, "conn_conf_file or conn_conf_json must be provided"),
    ({"conn_conf_file": "a.conn", "conn_conf_json": "{}"},
     "Only conn_conf_file OR conn_conf_json must be provided, and not both"),
])
@pytest.mark.parametrize("method", ["load", "save"])
def test_load_and_save_arguments(connected, method, kwargs, text):
    with pytest.raises(AssertionError) as e:
        getattr(connected, method)(**kwargs)
    assert str(e.value) == text


def test_save_in_local_mode_fails_for_want_of_a_client(pipe):
    with pytest.raises(AssertionError, match="If no socketlink is provided"):
        pipe.save(conn_conf_json=json.dumps(TARGET))


# -------------------------------------------------------------- steps on the worker

def test_steps_go_to_the_worker_and_are_recorded_locally(loaded, service, entries):
    loaded.rename_column("x", "z")
    loaded.run_step(rename("y", "w"), record_step=False)
    steps = sheet(worker(loaded, service))["steps"]
    assert [s["step_params"] for s in steps] == [
        {"FROM_COLUMN_NAME": "x", "TO_COLUMN_NAME": "z"}, {"FROM_COLUMN_NAME": "y", "TO_COLUMN_NAME": "w"}]
    assert [s.get_friendly_name() for s in loaded.sheetkeeper.sheetbook.step_list][-1] == "Rename column x to z"
    assert entries(loaded)[-1] == ("SUCCESSFUL", "Rename column y to w", "SYS_LOG")


def test_failed_worker_step_is_not_recorded(loaded, monkeypatch, entries):
    from quorvanecore.basetypes import OPResult

    before = list(loaded.sheetkeeper.sheetbook.step_list)
    monkeypatch.setattr(loaded.sheetkeeper, "run_step_list_on_node",
                        lambda step_list: OPResult(error=True, msg="step failed", details="on the worker"))
    with pytest.raises(SystemError) as e:
        loaded.rename_column("x", "z")
    assert str(e.value) == "Error occurred while running step: step failed\non the worker"
    assert loaded.sheetkeeper.sheetbook.step_list == before
    assert entries(loaded)[-1][1] != "Rename column x to z"


def _stat_reply(call):
    """The reply of another request, with a success footer."""
    return reply("GetSystemStat", system_stat={"CPU_CORES": 4}, node_version="1.0")


@pytest.mark.parametrize(
    "asked, act",
    [
        ("RunSteps", lambda p, tmp_path: p.rename_column("x", "z")),
        ("ExportData", lambda p, tmp_path: p.save(conn_conf_json=json.dumps(TARGET))),
        ("GetDF", lambda p, tmp_path: p.save_sheetbook(str(tmp_path / "w.qvn"), "ALL")),
        ("Load", lambda p, tmp_path: p.load(conn_conf_json=json.dumps(SOURCE))),
        ("GetSheetbookState", lambda p, tmp_path: p.wait_until_sheetbook_is_free()),
    ],
)
def test_reply_of_another_request_is_no_answer(loaded, service, monkeypatch, tmp_path, asked, act):
    keeper = loaded.sheetkeeper
    frame = keeper.sheetbook.df
    monkeypatch.setitem(worker_peer.HANDLERS, asked, _stat_reply)
    with pytest.raises(SystemError, match="Received the reply of a GetSystemStat request instead of " + asked):
        act(loaded, tmp_path)
    assert keeper.sheetbook.df is frame and not (tmp_path / "w.qvn").exists()
    # No step is recorded that the worker never ran.
    assert "Rename column x to z" not in [s.get_friendly_name() for s in keeper.sheetbook.step_list]
    assert sheet(worker(loaded, service))["steps"] == []


def test_custom_code_reaches_the_worker_encoded(loaded, service):
    def twice(df):
        return df

    loaded.run_custom_code(twice)
    step = sheet(worker(loaded, service))["steps"][-1]
    assert step["step_type"] == "RUN_CODE" and step["step_params"]["CODE_BLOCK_IS_ENCODED"] is True
    assert base64.b64decode(step["step_params"]["CODE_BLOCK"]).decode().lstrip().startswith("def twice(df):")


def test_model_calls_in_local_mode_name_the_missing_worker(pc):
    p = pc.DataPipelineInternal(pd.DataFrame({"a": [1]}))
    for call in (lambda: p.build_model(model_conf_json="{}"), lambda: p.find_model("m")):
        with pytest.raises(ConnectionError, match="^No Cloud Worker connected"):
            call()


def test_steps_before_connecting_name_the_missing_worker(pc):
    p = pc.DataPipelineInternal()
    for call in (lambda: p.rename_column("a", "b"), p.show_recorded_steps, lambda: p.get_df_copy(),
                 lambda: p._refresh_node_sheetbook_state(), lambda: p.build_model(model_conf_json="{}"),
                 lambda: p.find_model("m"), p.run_recorded_steps, lambda: p.save_sheetbook("x.qvn")):
        with pytest.raises(ConnectionError, match="^No Cloud Worker connected"):
            call()


# -------------------------------------------------------------- state, wait, frames

def test_state_refresh_replaces_the_local_steps(loaded, service):
    loaded.rename_column("x", "z")
    state = sheet(worker(loaded, service))
    state["steps"] = [rename("a", "b").__dict__ | {"step_type": "RENAME_COLUMN", "step_params": {
        "FROM_COLUMN_NAME": "a", "TO_COLUMN_NAME": "b"}}]
    pipeline(worker(loaded, service))["busy"] = [True]
    assert loaded._refresh_node_sheetbook_state(7) is True
    assert [s.get_friendly_name() for s in loaded.sheetkeeper.sheetbook.step_list] == ["Rename column a to b"]
    state["steps"] = []
    assert loaded._refresh_node_sheetbook_state() is False
    assert loaded.sheetkeeper.sheetbook.step_list == []
    assert pipeline(worker(loaded, service))["state_requests"] == [7, 600]


def test_failed_state_refresh(loaded, service):
    pipeline(worker(loaded, service))["fail"]["GetSheetbookState"] = "no sheet"
    before = list(loaded.sheetkeeper.sheetbook.step_list)
    with pytest.raises(SystemError) as e:
        loaded._refresh_node_sheetbook_state()
    assert str(e.value) == "Could not load state from Cloud Worker. no sheet None"
    assert loaded.sheetkeeper.sheetbook.step_list == before


def test_free_worker_one_request_no_print(loaded, service, no_sleep, capsys):
    loaded.wait_until_sheetbook_is_free()
    assert pipeline(worker(loaded, service))["state_requests"] == [3]
    assert no_sleep == [] and capsys.readouterr().out == ""


def test_busy_for_two_passes(loaded, service, no_sleep, capsys, clock):
    pipeline(worker(loaded, service))["busy"] = [True, True]
    loaded.wait_until_sheetbook_is_free()
    assert capsys.readouterr().out == ("Cloud Worker is busy executing steps. Waiting.. \n"
                                       "Cloud Worker is still busy executing steps. Waiting.. \n")
    assert pipeline(worker(loaded, service))["state_requests"] == [3, 60, 60]
    assert no_sleep == [3, 3]


@pytest.mark.parametrize("timeout_min,passes", [(0, 1), (0.5, 3)])
def test_wait_times_out(loaded, service, no_sleep, clock, timeout_min, passes, capsys, monkeypatch):
    pipeline(worker(loaded, service))["busy"] = [True] * 10

    def tick(seconds):
        no_sleep.append(seconds)
        clock[0] += 10.5  # 10.5 s per pass: over 30 s at the third

    fake_sleep(monkeypatch, tick)
    with pytest.raises(TimeoutError) as e:
        loaded.wait_until_sheetbook_is_free(timeout_min)
    assert str(e.value) == "Timed out waiting for Cloud Worker to be free. Please fix or change using timeout_min="
    assert len(no_sleep) == passes and capsys.readouterr().out.count("\n") == passes


def test_wait_pauses_through_the_modules_sleep_when_replaced(pc, loaded, service, monkeypatch, clock):
    mine = []
    monkeypatch.setattr(pc, "sleep", mine.append)
    pipeline(worker(loaded, service))["busy"] = [True]
    loaded.wait_until_sheetbook_is_free()
    assert mine == [3]


def test_wall_clock_jump_does_not_end_the_wait(loaded, service, no_sleep, monkeypatch, clock):
    import datetime as dt

    class Jumping(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return dt.datetime(2100, 1, 1)

    monkeypatch.setattr(dt, "datetime", Jumping)
    pipeline(worker(loaded, service))["busy"] = [True, True]
    loaded.wait_until_sheetbook_is_free(1)
    assert len(no_sleep) == 2


def test_get_df_copy_waits_then_fetches(loaded, service, no_sleep):
    state = pipeline(worker(loaded, service))
    state["busy"] = [True]
    state["frame"] = "x,z\n1,2\n"
    got = loaded.get_df_copy(5)
    pd.testing.assert_frame_equal(got, pd.DataFrame({"x": [1], "z": [2]}))
    assert state["state_requests"] == [3, 60] and no_sleep == [3]
    assert loaded.sheetkeeper.sheetbook.df is not got


def test_failed_frame_fetch(loaded, service):
    pipeline(worker(loaded, service))["fail"]["GetDF"] = "no frame"
    with pytest.raises(SystemError) as e:
        loaded.get_df_copy()
    assert str(e.value) == "Could not load dataframe from Cloud Worker. \nno frame worker details"


def test_save_sheetbook_fetches_the_workers_frame(loaded, service, tmp_path):
    pipeline(worker(loaded, service))["frame"] = "x,z\n5,6\n"
    loaded.save_sheetbook(str(tmp_path / "w.qvn"), "ALL")
    pd.testing.assert_frame_equal(loaded.sheetkeeper.sheetbook.df, pd.DataFrame({"x": [5], "z": [6]}))
    import zipfile

    with zipfile.ZipFile(tmp_path / "w.qvn") as z:
        assert z.read("present_data.csv").decode().splitlines() == ["x,z", "5,6"]


def test_save_sheetbook_without_sampling_keeps_the_loaded_frame(loaded, service, tmp_path):
    frame = loaded.sheetkeeper.sheetbook.df
    loaded.save_sheetbook(str(tmp_path / "w.qvn"), None)
    assert loaded.sheetkeeper.sheetbook.df is frame
    assert pipeline(worker(loaded, service))["state_requests"] == []


# -------------------------------------------------------------- save through the worker, .conn files

def test_save_waits_exports_and_waits(loaded, service, no_sleep):
    state = pipeline(worker(loaded, service))
    state["busy"] = [True, False, True]
    loaded.save(conn_conf_json=json.dumps(TARGET))
    (export,) = state["exports"]
    assert export["conn_conf"]["file_path"] == TARGET["file_path"]
    assert export["source_conn_conf"] is None and export["eng_conf"] is None and export["step_dict_list"] is None
    assert bytes(service.disk[TARGET["file_path"]].data).decode() == CSV
    assert state["state_requests"] == [3, 60, 3, 60]


def test_failed_export(loaded, service):
    pipeline(worker(loaded, service))["fail"]["ExportData"] = "disk full"
    with pytest.raises(SystemError) as e:
        loaded.save(conn_conf_json=json.dumps(TARGET))
    assert str(e.value) == "Couldn't save data. Error: disk full\nDetails: worker details"
    assert pipeline(worker(loaded, service))["state_requests"] == [3]


def test_save_busy_beyond_the_time_out_sends_no_export(loaded, service, no_sleep):
    pipeline(worker(loaded, service))["busy"] = [True]
    with pytest.raises(TimeoutError):
        loaded.save(conn_conf_json=json.dumps(TARGET), timeout_min=0)
    assert pipeline(worker(loaded, service))["exports"] == []


def test_conn_file_in_the_working_folder(connected, service, tmp_path, monkeypatch):
    (tmp_path / "src.conn").write_text(json.dumps(SOURCE))
    monkeypatch.chdir(tmp_path)
    connected.load(conn_conf_file="src.conn")
    assert len(connected.sheetkeeper.sheetbook.df) == 3


def load_through_a_wrapper(p, name):
    """What the user-facing pipeline does: forwards the script's call."""
    p.load(conn_conf_file=name)


def test_conn_file_beside_the_calling_script(pc, connected, service, tmp_path, monkeypatch):
    script = tmp_path / "scripts" / "job.py"
    script.parent.mkdir()
    (script.parent / "src.conn").write_text(json.dumps(SOURCE))
    script.write_text("def run(load, p):\n    load(p, 'src.conn')\n")
    namespace = {}
    exec(compile(script.read_text(), str(script), "exec"), namespace)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    namespace["run"](load_through_a_wrapper, connected)
    assert len(connected.sheetkeeper.sheetbook.df) == 3


def test_working_folder_wins_over_the_script_folder(pc, tmp_path, monkeypatch):
    here = tmp_path / "here"
    here.mkdir()
    (here / "a.conn").write_text("from the working folder")
    monkeypatch.chdir(here)
    script = tmp_path / "job.py"
    (tmp_path / "a.conn").write_text("beside the script")
    script.write_text("def run(read):\n    return read('a.conn')\n")
    namespace = {}
    exec(compile(script.read_text(), str(script), "exec"), namespace)
    wrap = lambda name: pc.DataPipelineInternal._read_conn_conf_json(name)  # noqa: E731
    assert namespace["run"](wrap) == "from the working folder"
    (here / "a.conn").unlink()
    assert namespace["run"](wrap) == "beside the script"


def test_the_innermost_caller_is_not_searched(pc, tmp_path, monkeypatch):
    """The search starts one frame out: a script that calls the facade itself
    at its top level is not searched beside itself; called through a function
    of its own (as the user-facing pipeline forwards calls) it is."""
    (tmp_path / "a.conn").write_text("found")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    read = pc.DataPipelineInternal._read_conn_conf_json
    script = tmp_path / "job.py"
    script.write_text("read('a.conn')\n")
    with pytest.raises(FileNotFoundError):
        exec(compile(script.read_text(), str(script), "exec"), {"read": read})
    script.write_text("def run():\n    return read('a.conn')\nfound = run()\n")
    namespace = {"read": read}
    exec(compile(script.read_text(), str(script), "exec"), namespace)
    assert namespace["found"] == "found"


def test_conn_names_never_resolve_beside_library_code(pc, tmp_path, monkeypatch):
    import os
    import sysconfig

    import quorvanecore

    monkeypatch.chdir(tmp_path)
    # a name that exists beside the interpreter's own library modules and the package
    for folder, name in ((sysconfig.get_paths()["stdlib"], "os.py"),
                         (os.path.dirname(quorvanecore.__file__), "__init__.py")):
        assert os.path.exists(os.path.join(folder, name))
        library_caller = compile("read(name)", os.path.join(folder, "caller.py"), "eval")
        with pytest.raises(FileNotFoundError):
            eval(library_caller, {"read": pc.DataPipelineInternal._read_conn_conf_json, "name": name})


def test_conn_file_not_found_message(pc, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as e:
        pc.DataPipelineInternal._read_conn_conf_json("gone.conn")
    assert str(e.value) == ("load(conn_conf_file=gone.conn could not be located. Please provide file path using "
                            "conn_conf_file=\nYou can also provide the json contents of .conn file using "
                            "load(conn_conf_json=")


# -------------------------------------------------------------- kill

def test_kill_worker_ends_the_process(loaded, service, log):
    worker_id = loaded.sheetkeeper.socketlink.worker_id
    loaded.kill_worker()
    assert ("KillWorker", worker_id, [worker_id], None) in service.kills
    assert "Killed worker process.." in log.lines(logging.INFO)
    assert loaded.sheetkeeper.socketlink is not None


def test_failed_kill_is_logged(loaded, service, log):
    service.fail["KillWorker"] = "refused"
    loaded.kill_worker()
    assert any(line.startswith("Could not kill worker process! refused") for line in log.lines(logging.WARNING))


def test_kill_raising_is_logged_with_traceback(loaded, log, monkeypatch):
    def broken(**kw):
        raise RuntimeError("boom")

    monkeypatch.setattr(loaded.sheetkeeper.callhub, "kill_worker", broken)
    loaded.kill_worker()
    (record,) = [r for r in log.records if r.levelno == logging.WARNING]
    assert record.getMessage() == "Could not kill worker process!" and record.exc_info[1].args == ("boom",)


def test_kill_without_a_worker_process(pc, pipe, connected, log):
    for p in (pipe, pc.DataPipelineInternal(), connected):
        p.kill_worker()
    assert log.lines(logging.WARNING) == ["Could not kill worker process! Have missing params for pipecore"] * 3


# -------------------------------------------------------------- AI models

MODEL = {"name": "churn", "model_type": "auto", "problem_type": "classification", "features": ["x"], "label": "y",
         "model_dir": "/home/ubuntu/models/churn"}


def test_model_build_polls_until_completed(loaded, service, no_sleep, capsys):
    state = pipeline(worker(loaded, service))
    state["model_replies"] = [{"state": "Running"}, {"state": "Running"}, "error:busy", {"state": "Completed",
                              "score": 0, "excel_score": 0.75, "errors": "bad fold", "excel_errors": ""}]
    got = loaded.build_model(model_conf_json=json.dumps(MODEL))
    assert got.state == "Completed" and got is loaded.create_model_response.model_config
    assert [r["status_check"] for r in state["models"]] == [False, True, True, True]
    assert no_sleep == [20, 20, 20]
    out = capsys.readouterr()
    assert out.out == "Starting to build AI model\nAI model build completed\nModel score:  0\nExcel model score:  0.75\n"
    assert out.err == "Error occurred while building full-fledged model:\nbad fold\n"


def test_model_already_completed_needs_no_progress_request(loaded, service, no_sleep):
    loaded.build_model(model_conf_json=json.dumps(MODEL))
    assert len(pipeline(worker(loaded, service))["models"]) == 1 and no_sleep == []


def test_model_build_refused(loaded, service):
    pipeline(worker(loaded, service))["model_replies"] = ["error:no data"]
    with pytest.raises(SystemError) as e:
        loaded.build_model(model_conf_json=json.dumps(MODEL))
    assert str(e.value) == "Could not build model.\nno data"
    assert loaded.create_model_response.op_result.error


def test_fourth_failed_progress_reply_ends_the_build(loaded, service, no_sleep):
    pipeline(worker(loaded, service))["model_replies"] = [{"state": "Running"}] + ["error:lost"] * 4
    with pytest.raises(SystemError, match="^Could not build model.\nlost$"):
        loaded.build_model(model_conf_json=json.dumps(MODEL))
    assert len(no_sleep) == 4


def test_model_build_times_out_on_elapsed_whole_minutes(loaded, service, monkeypatch, clock):
    pipeline(worker(loaded, service))["model_replies"] = [{"state": "Running"}] * 10

    def tick(seconds):
        clock[0] += 45

    fake_sleep(monkeypatch, tick)
    with pytest.raises(TimeoutError) as e:
        loaded.build_model(model_conf_json=json.dumps(MODEL), timeout_min=1)
    assert str(e.value).startswith("AI Model building did not finish in 2 minutes. Please do one or more")
    assert str(e.value).endswith("- Check training data to make sure it contains relevant and sufficient data\n")


def test_model_build_arguments(loaded, capsys):
    with pytest.raises(AttributeError) as e:
        loaded.build_model(model_conf_json="")
    assert str(e.value) == "if model_conf_json parameter is not provided, model_conf_file parameter must be provided"
    assert capsys.readouterr().out == "Starting to build AI model\n"


def test_model_build_from_a_file(loaded, service, tmp_path, monkeypatch):
    (tmp_path / "m.json").write_text(json.dumps(MODEL))
    monkeypatch.chdir(tmp_path)
    loaded.build_model(model_conf_file="m.json")
    assert pipeline(worker(loaded, service))["models"][0]["model_config"]["name"] == "churn"


def test_register_model(loaded, service, capsys):
    with pytest.raises(SystemError, match="^Cannot register model. There is no previously built AI model$"):
        loaded.register_model()
    loaded.build_model(model_conf_json=json.dumps(MODEL))
    capsys.readouterr()
    loaded.register_model()
    assert pipeline(worker(loaded, service))["registered"] == [MODEL["model_dir"]]
    assert capsys.readouterr().out == ("Registering last built AI model\n(Using mlflow database which was configured "
                                       "during model build)\nAI model registered successfully\n")
    pipeline(worker(loaded, service))["fail"]["RegisterModel"] = "no registry"
    loaded.register_model()
    assert capsys.readouterr().err == "Could not register AI model.\nno registry\nDetails: worker details\n"


@pytest.mark.parametrize("reply,text", [
    ("error:x", "Cannot register model. The latest AI model build was not successful"),
    ({"state": "Completed", "errors": "bad"}, "Cannot register model. The latest AI model build had errors"),
])
def test_register_refused(loaded, service, reply, text):
    pipeline(worker(loaded, service))["model_replies"] = [reply]
    try:
        loaded.build_model(model_conf_json=json.dumps(MODEL))
    except SystemError:
        pass
    with pytest.raises(SystemError) as e:
        loaded.register_model()
    assert str(e.value) == text
    assert pipeline(worker(loaded, service))["registered"] == []


def test_find_model(pc, loaded, service, monkeypatch):
    monkeypatch.setattr(type(pc.basesettings_glbl), "mlflow__db_conn_str", property(lambda self: "sqlite:///m.db"))
    found = loaded.find_model("name = 'churn' é")
    assert isinstance(found, pc.ModelSearchResults) and found.models == [{"name": "name = 'churn' é", "version": 1}]
    (request,) = pipeline(worker(loaded, service))["searches"]
    assert request["mlflow_tracking_uri"] == "sqlite:///m.db" and request["max_results"] == 100
    assert request["filter_string_b64"] == base64.b64encode("name = 'churn' é".encode()).decode()
    pipeline(worker(loaded, service))["fail"]["SearchModels"] = "down"
    assert loaded.find_model("") is None
