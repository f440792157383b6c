"""The worker roads of the manager through the API manager, against the
worker service stand-in: remote loads, steps on the worker, workbook and
profile requests."""
import re

import pandas as pd
import pytest

from peers.worker import WorkerService, sheet, wait_for

CSV = b"x,y\n3,a\n1,b\n2,c\n"


@pytest.fixture
def service(fresh_home, monkeypatch):
    from quorvanecore.socketframes import SysCmd

    with WorkerService() as svc:
        monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", svc.base)
        yield svc


@pytest.fixture
def node(service):
    import quorvanecore.nimbusmodel as nm

    n = nm.LocalTestCloudNode(instance_id="i-local", dns_address="127.0.0.1", state=nm.NodeState["RUNNING"])
    n.uuid = "u-local"
    return n


@pytest.fixture
def api(service):
    import quorvanecore.callhub as ch
    import quorvanecore.nimbushost as nh

    manager = ch.APIManager()
    manager.cloud_manager = nh.CloudManager()
    return manager


@pytest.fixture
def remote(sk, node, api):
    """A manager of the node whose API manager has a pool of its own."""
    m = sk.WorksheetManager(node=node)
    m.callhub = api
    return m


def disk(service):
    """The node's files, whichever process wrote them."""
    return {path: bytes(f.data) for path, f in service.disk.items()}


def test_manager_uses_the_process_wide_api_manager(sk, service):
    from quorvanecore.callhub import callhub_glbl

    assert sk.WorksheetManager().callhub is callhub_glbl


def test_remote_load(sk, remote, service, api, monkeypatch, entries):
    from quorvanecore.wirebase import NodeFileConnConf

    service.processes[0].put_file("/home/ubuntu/a.csv", CSV)
    made = api.create_worker

    def with_ping(node, pool=True):
        client, worker_id, result = made(node=node, pool=pool)
        client.ping_last_result_sec = 0.012
        return client, worker_id, result

    monkeypatch.setattr(api, "create_worker", with_ping)
    conn = NodeFileConnConf(file_path="/home/ubuntu/a.csv")
    r = remote.load(conn, pool=False)
    assert r.success, r.msgs
    pd.testing.assert_frame_equal(remote.sheetbook.df, pd.DataFrame({"x": [3, 1, 2], "y": list("abc")}))
    assert remote.socketlink.worker_id == service.created[0]
    [load] = sheet(service.processes[remote.socketlink.worker_id])["loads"]
    assert load["conn_conf"]["file_path"] == "/home/ubuntu/a.csv"
    assert load["sheetbook_uuid"] == remote.sheetbook.sheetbook_uuid and load["eng_conf"] is None
    texts = [t for _, t, _ in entries(remote)]
    assert re.fullmatch(r"Created a dedicated Cloud Worker for this data tab in [0-9.e-]+ seconds\.\nDNS: 127\.0\.0\.1 "
                        r"Instance id: i-local\nTested network connection quality, API latency is 12 milliseconds "
                        r"\(very fast\)\.", texts[0])
    assert re.fullmatch(re.escape("Loading " + conn.friendly_long_desc) + r" completed in [0-9.e-]+ seconds", texts[1])
    assert [s.step_type.value for s in remote.sheetbook.step_list] == ["LOAD"]
    # a second load reuses the worker process
    assert remote.load(conn).success
    assert len(service.created) == 1 and len(entries(remote)) == 3


def test_remote_load_from_the_pool(sk, remote, service):
    """With the pool asked for, a spare process is made in the background for
    the next worksheet; this one still gets a process of its own."""
    from quorvanecore.wirebase import NodeFileConnConf

    service.processes[0].put_file("/home/ubuntu/a.csv", CSV)
    assert remote.load(NodeFileConnConf(file_path="/home/ubuntu/a.csv")).success
    assert remote.socketlink.worker_id in service.created and remote.socketlink.worker_id != 0
    assert wait_for(lambda: len(service.created) == 2)
    assert len(remote.sheetbook.df) == 3


def test_remote_load_failure(sk, remote, service, entries):
    from quorvanecore.wirebase import NodeFileConnConf

    before = remote.sheetbook.df
    r = remote.load(NodeFileConnConf(file_path="/home/ubuntu/none.csv"), pool=False)
    assert r.error and r.msg == "Load had an issue. Message: File not found: /home/ubuntu/none.csv"
    assert remote.sheetbook.df is before and remote.sheetbook.step_list == []
    assert entries(remote)[-1][0] == "ERROR"


def test_worker_creation_refused(sk, remote, service):
    from quorvanecore.wirebase import NodeFileConnConf

    service.fail["CreateWorker"] = "no room"
    r = remote.load(NodeFileConnConf(file_path="/home/ubuntu/a.csv"), pool=False)
    assert r.error and r.msg.startswith("Could not get new process from Cloud Worker. Message :  ")
    assert remote.socketlink is None and service.created == []


def test_steps_on_the_worker(sk, remote, service, make_step, tmp_path):
    from quorvanecore.wirebase import NodeFileConnConf

    service.processes[0].put_file("/home/ubuntu/a.csv", CSV)
    assert remote.load(NodeFileConnConf(file_path="/home/ubuntu/a.csv"), pool=False).success
    model = tmp_path / "model"
    model.mkdir()
    (model / "model.pkl").write_bytes(b"\x80")
    conf = model / "model.conf"
    conf.write_text("[model]\nmodel_file = model.pkl\n")
    steps = [make_step("SORT", COLUMN_LIST=["x"]),
             make_step("NODE_PREDICT", NODE_MODEL_CONF_PATH=str(conf), NEW_COLUMN_NAME="p", COLUMN_LIST=["x"])]
    remote.sheetbook.step_list.append("kept")
    r = remote.run_step_list_on_node(steps)
    assert r.success, (r.msgs, list(disk(service)))
    files = disk(service)
    assert files["~/model_cache" + str(conf)] == conf.read_bytes()
    assert files["~/model_cache" + str(model / "model.pkl")] == b"\x80"
    worker = sheet(service.processes[remote.socketlink.worker_id])
    assert worker["steps"] == [vars(s) | {"step_type": s.step_type.value,
                                         "step_params": {k.value: v for k, v in s.step_params.items()}}
                               for s in steps]
    assert remote.sheetbook.step_list[-1] == "kept" and len(remote.sheetbook.step_list) == 2
    # reset_steps: the worker keeps its LOAD steps only, then the new ones
    worker["steps"].insert(0, {"step_type": "LOAD"})
    assert remote.run_step_list_on_node(steps[:1], reset_steps=True).success
    assert [s["step_type"] for s in worker["steps"]] == ["LOAD", "SORT"]


def test_workbook_import_and_profile(sk, remote, service, tmp_path):
    from quorvanecore.wirebase import NodeFileConnConf

    service.processes[0].put_file("/home/ubuntu/a.csv", CSV)
    assert remote.load(NodeFileConnConf(file_path="/home/ubuntu/a.csv"), pool=False).success
    book = tmp_path / "Sales.xlsx"
    book.write_bytes(b"book")
    content, warning, result = remote.import_from_xl(str(book))
    assert result.success and (content, warning) == sheet(service.processes[remote.socketlink.worker_id])["dp_answer"]
    assert disk(service)["~/excel_cache/Sales.xlsx"] == b"book"
    steps, text = sk.WorksheetManager.process_dp_commands(content)
    assert [s.step_type.value for s in steps] == ["RENAME_COLUMN", "DELETE_COLUMNS"]
    r = remote.create_profile(remote.socketlink, "p-1", "Sales", True)
    assert r.success and r.msg == "Profile ready: Sales"
    [profile] = sheet(service.processes[remote.socketlink.worker_id])["profiles"]
    assert (profile["profile_uuid"], profile["title"], profile["compare_to_original"]) == ("p-1", "Sales", True)


def test_model_workbook(sk, remote, service, tmp_path):
    from quorvanecore.wirebase import NodeFileConnConf

    service.processes[0].put_file("/home/ubuntu/a.csv", CSV)
    assert remote.load(NodeFileConnConf(file_path="/home/ubuntu/a.csv"), pool=False).success
    conf = tmp_path / "churn.conf"
    conf.write_text("[model]\nmodel_file = churn.pkl\n")
    (tmp_path / "churn.pkl").write_bytes(b"\x80")
    path, result = remote.export_to_xl_model(str(conf), "D:/out/Churn.xlsx", 20)
    assert result.success and re.fullmatch(r"~/excel_cache/Churn_[0-9a-f-]{36}\.xlsx", path)
    assert disk(service)[path] == b"workbook of 20 rows"
