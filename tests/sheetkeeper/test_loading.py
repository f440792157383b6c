import logging
import re

import pandas as pd
import pytest

from sheetkeeper_help import qv

SAMPLE = pd.DataFrame({"id": [1, 2, 3, 4], "name": ["a", "b", "c", "d"], "v": [0.5, 1.5, 2.5, 3.5]})


def completed(step_name):
    return re.escape(step_name) + r" completed in [0-9.e-]+ seconds"


@pytest.mark.parametrize("name, write", [
    ("data.csv", lambda df, p: df.to_csv(p, index=False)),
    ("chunk.part", lambda df, p: df.to_csv(p, index=False)),
    ("book.xlsx", lambda df, p: df.to_excel(p, index=False)),
    ("rows.json", lambda df, p: df.to_json(p)),
])
def test_local_files(sk, fresh_home, entries, name, write):
    (fresh_home / "d").mkdir()
    write(SAMPLE, fresh_home / "d" / name)
    m = sk.WorksheetManager()
    conn = qv.LocalFileConnConf(file_path="~/d/" + name)
    r = m.load(conn)
    assert r.success, r.msgs
    pd.testing.assert_frame_equal(m.sheetbook.df.reset_index(drop=True), SAMPLE)
    pd.testing.assert_frame_equal(m.sheetbook.original_df.reset_index(drop=True), SAMPLE)
    assert conn.file_path == f"{fresh_home}/d/{name}"
    [step] = m.sheetbook.step_list
    assert step.step_type.value == "LOAD" and list(step.step_params.values()) == [conn]
    assert re.fullmatch(completed("Loading Local Files: " + conn.file_path), r.msg)
    assert entries(m) == [("SUCCESSFUL", r.msg, "SYS_LOG")]


def test_csv_sampling_and_arguments_reach_the_reader(sk, fresh_home, monkeypatch):
    seen = {}

    class Reader:
        def load_csv(self, **kw):
            seen.update(kw)
            return SAMPLE

    m = sk.WorksheetManager()
    m.diskitem = Reader()
    conn = qv.LocalFileConnConf(file_path="/x/a.csv", sampling_method="top", sample_size=2)
    m.load(conn, encoding=None, estimated_row_count=7)
    assert seen == dict(file_path="/x/a.csv", encoding=None, sampling="top", samples=2, estimated_row_count=7)


def test_real_sampling_top(sk, fresh_home):
    SAMPLE.to_csv(fresh_home / "s.csv", index=False)
    m = sk.WorksheetManager()
    assert m.load(qv.LocalFileConnConf(file_path=str(fresh_home / "s.csv"), sampling_method="TOP", sample_size=2)).success
    pd.testing.assert_frame_equal(m.sheetbook.df.reset_index(drop=True), SAMPLE.head(2))


@pytest.mark.parametrize("given, expected", [
    ("~/d/a~1.csv", "{home}/d/a~1.csv"),   # only the leading "~" is the home folder
    ("/data/~x/a.csv", "/data/~x/a.csv"),
])
def test_tilde_expansion(sk, fresh_home, given, expected):
    (fresh_home / "d").mkdir()
    SAMPLE.to_csv(fresh_home / "d" / "a~1.csv", index=False)
    conn = qv.LocalFileConnConf(file_path=given)
    sk.WorksheetManager().load(conn)
    assert conn.file_path == expected.format(home=fresh_home)


def test_suffix_tests_are_case_sensitive(sk, fresh_home, entries):
    SAMPLE.to_csv(fresh_home / "UP.CSV", index=False)
    m = sk.WorksheetManager()
    conn = qv.LocalFileConnConf(file_path=str(fresh_home / "UP.CSV"))
    r = m.load(conn)
    assert r.error and r.msg.startswith("Error while loading file")
    assert "NotImplementedError" in r.msg and "File type not supported yet." in r.msg
    assert m.sheetbook.step_list == []
    assert entries(m) == [("ERROR", "Loading Local Files: " + conn.file_path + ". " + r.msg, "SYS_LOG")]


def test_missing_local_file(sk, fresh_home, log, monkeypatch):
    m = sk.WorksheetManager()
    r = m.load(qv.LocalFileConnConf(file_path=str(fresh_home / "none.csv")))
    assert r.error and r.msg.startswith("Error while loading file")
    assert not [x for x in log.errors() if x.getMessage() == "Error while loading file"]
    monkeypatch.setattr(sk.CoreDef, "DEBUG", True)
    m.load(qv.LocalFileConnConf(file_path=str(fresh_home / "none.csv")))
    assert [x for x in log.errors() if x.getMessage() == "Error while loading file"][0].exc_info


@pytest.mark.parametrize("encoding", [None, "utf-8"])
@pytest.mark.parametrize("sampling", ["ALL", "TOP", "BOTTOM", "RANDOM"])
def test_empty_csv_names_the_empty_file(sk, fresh_home, log, encoding, sampling):
    path = fresh_home / "empty.csv"
    path.write_bytes(b"")
    r = sk.WorksheetManager().load(qv.LocalFileConnConf(file_path=str(path), sampling_method=sampling),
                                   encoding=encoding)
    assert r.error and r.msg == ("Error while loading file\n\nEmptyDataError occurred: No columns to parse from "
                                 f"file: the file is empty.\n\nFile path: {path}")
    assert log.errors() == []


@pytest.mark.parametrize("sampling", ["ALL", "TOP", "BOTTOM", "RANDOM"])
def test_csv_the_default_encoding_cannot_read_is_refused_alike(sk, fresh_home, sampling):
    path = fresh_home / "latin.csv"
    pd.DataFrame({"name": ["café", "naïve", "été"] * 20, "n": range(60)}).to_csv(path, index=False, encoding="cp1252")
    m = sk.WorksheetManager()
    m.load_df(df=SAMPLE)
    r = m.load(qv.LocalFileConnConf(file_path=str(path), sampling_method=sampling, sample_size=5))
    assert r.error and r.msg.startswith("Error while loading file\n\nUnicodeDecodeError occurred: 'utf-8' codec ")
    assert "pass encoding=None to detect its encoding" in r.msg
    pd.testing.assert_frame_equal(m.sheetbook.df, SAMPLE)
    assert m.sheetbook.step_list == []
    r = m.load(qv.LocalFileConnConf(file_path=str(path), sampling_method=sampling, sample_size=5), encoding=None)
    assert r.success, r.msg
    assert set(m.sheetbook.df["name"]) <= {"café", "naïve", "été"}


def test_local_loader_refuses_other_connections(sk, make_step):
    step = make_step("LOAD", CONN_CONF=qv.InMemoryConnConf(df=SAMPLE))
    r = sk.WorksheetManager()._load_from_local(step, "utf-8", 0)
    assert r.error and "AssertionError" in r.msg


def test_in_memory(sk, entries):
    m = sk.WorksheetManager()
    conn = qv.InMemoryConnConf(df=SAMPLE)
    r = m.load(conn)
    assert r.success and m.sheetbook.df is SAMPLE
    assert re.fullmatch(completed(m.sheetbook.step_list[0].get_friendly_name()), r.msg)
    with pytest.raises(AssertionError, match="Dataframe to load = None"):
        m.load(qv.InMemoryConnConf(df=None))
    assert len(m.sheetbook.step_list) == 1


def test_engine_configuration_makes_a_second_parameter(sk):
    from quorvanecore.steps import StepParam
    from quorvanecore.wirebase import DaskEngConf

    m = sk.WorksheetManager()
    eng = DaskEngConf()
    m.load(qv.InMemoryConnConf(df=SAMPLE), node_eng_conf=eng)
    params = m.sheetbook.step_list[0].step_params
    assert list(params) == [StepParam.CONN_CONF, StepParam.NODE_ENG_CONF] and params[StepParam.NODE_ENG_CONF] is eng


@pytest.mark.parametrize("path, is_qvn", [("/home/ubuntu/a.csv", False), ("/home/ubuntu/a.qvn", True)])
def test_worker_connection_without_node(sk, path, is_qvn, entries, monkeypatch):
    conn = qv.NodeFileConnConf(file_path=path, is_qvn_file=is_qvn)
    m = sk.WorksheetManager()
    starts = []
    monkeypatch.setattr(m.timer, "start", lambda: starts.append(1), raising=False)
    with pytest.raises(SystemError) as ei:
        m.load(conn)
    assert str(ei.value) == "Need a Cloud Worker for connection: " + conn.friendly_desc
    assert starts == [] and entries(m) == []


@pytest.mark.parametrize("kind, fields, expected", [
    ("LocalFileConnConf", dict(file_path="a.qvn", is_qvn_file=True), True),
    ("LocalFileConnConf", dict(file_path="a.csv"), False),
    ("NodeFileConnConf", dict(file_path="a.qvn", is_qvn_file=True), True),
    ("InMemoryConnConf", dict(df=SAMPLE), False),
])
def test_conn_conf_is_qvn_file(sk, kind, fields, expected):
    assert sk.WorksheetManager._conn_conf_is_qvn_file(getattr(qv, kind)(**fields)) is expected


def test_worksheet_file_load_records_no_step(sk, fresh_home, entries):
    src = sk.WorksheetManager()
    src.load(qv.InMemoryConnConf(df=SAMPLE))
    path = str(fresh_home / "w.qvn")
    assert src.save_sheetbook_to_local_path(path).success
    m = sk.WorksheetManager()
    r = m.load(qv.LocalFileConnConf(file_path=path, is_qvn_file=True))
    assert r.success and re.fullmatch(r"Worksheet load completed in [0-9.e-]+ seconds", r.msg)
    assert len(m.sheetbook.step_list) == 1  # the file's own LOAD step
    assert entries(m)[-1] == ("SUCCESSFUL", r.msg, "SYS_LOG")
    bad = sk.WorksheetManager()
    r = bad.load(qv.LocalFileConnConf(file_path=str(fresh_home / "none.qvn"), is_qvn_file=True))
    assert r.error and entries(bad) == [("ERROR", r.msg, "SYS_LOG")]


class FakeHub:
    """An API manager that answers from a script and records calls."""

    def __init__(self, frame=None, result=None, ping=-1.0):
        self.frame, self.result, self.ping = frame, result, ping
        self.calls = []

    def create_worker(self, node, pool=True):
        self.calls.append(("create_worker", pool))
        link = type("Link", (), {})()
        link.ping_last_result_sec = self.ping
        link.node = node
        return link, 1, qv.OPResult(success=True)

    def get_df(self, request, socketlink):
        self.calls.append(("get_df", request))
        return self.frame, self.result


@pytest.fixture
def node():
    from quorvanecore.nimbusmodel import LocalTestCloudNode

    return LocalTestCloudNode()


def test_remote_frame_with_failed_result_is_not_loaded(sk, node, entries, log):
    m = sk.WorksheetManager(node=node)
    m.callhub = FakeHub(frame=SAMPLE, result=qv.OPResult(error=True, msg="boom"))
    before = m.sheetbook.df
    conn = qv.NodeFileConnConf(file_path="/home/ubuntu/a.csv")
    r = m.load(conn)
    assert r.error and r.msg == "Load had an issue. Message: boom"
    assert m.sheetbook.df is before and m.sheetbook.step_list == []
    assert entries(m) == [("ERROR", "Loading " + conn.friendly_long_desc + ". " + r.msg, "SYS_LOG")]
    assert "Load had an issue. Message: boom" in log.lines(logging.DEBUG)


def test_remote_load_success_and_reuse(sk, node, entries):
    m = sk.WorksheetManager(node=node)
    ok = qv.OPResult(success=True)
    ok.worker_uuid = "w-1"
    hub = m.callhub = FakeHub(frame=SAMPLE, result=ok, ping=0.031)
    conn = qv.NodeFileConnConf(file_path="/home/ubuntu/a.csv")
    assert m.load(conn, pool=False).success
    assert m.sheetbook.df is SAMPLE and m.worker_uuid == "w-1"
    req = hub.calls[1][1]
    assert (req.conn_conf, req.eng_conf, req.sheetbook_uuid) == (conn, None, m.sheetbook.sheetbook_uuid)
    hub.result = qv.OPResult(success=True)
    assert m.load(conn).success and m.worker_uuid == "w-1"
    assert [c[0] for c in hub.calls] == ["create_worker", "get_df", "get_df"] and hub.calls[0][1] is False
    texts = [t for _, t, _ in entries(m)]
    assert sum(t.startswith("Created a dedicated Cloud Worker") for t in texts) == 1


@pytest.mark.parametrize("ping, ms, word", [
    (0.030, 30, "very fast"), (0.0301, 30, "very fast"), (0.031, 31, "fast"), (0.05, 50, "fast"),
    (0.1, 100, "medium"), (0.3, 300, "slow"), (0.301, 301, "very slow"),
])
def test_latency_entry(sk, node, entries, ping, ms, word):
    m = sk.WorksheetManager(node=node)
    link = FakeHub(ping=ping).create_worker(node)[0]
    m._append_latency_activity_log(link)
    [(state, text, _)] = entries(m)
    assert re.fullmatch(
        r"Created a dedicated Cloud Worker for this data tab in [0-9.e-]+ seconds\.\nDNS: "
        + re.escape(f"{node.dns_address} Instance id: {node.instance_id}\nTested network connection quality, "
                    f"API latency is {ms} milliseconds ({word})."), text)


@pytest.mark.parametrize("ping", [0, -1.0])
def test_no_latency_entry_without_ping(sk, node, entries, ping):
    m = sk.WorksheetManager(node=node)
    m._append_latency_activity_log(FakeHub(ping=ping).create_worker(node)[0])
    assert entries(m) == []


def test_worker_creation_failure(sk, node, entries):
    class NoWorker(FakeHub):
        def create_worker(self, node, pool=True):
            return None, None, qv.OPResult(error=True, msg="none left")

    m = sk.WorksheetManager(node=node)
    m.callhub = NoWorker()
    r = m.load(qv.NodeFileConnConf(file_path="/home/ubuntu/a.csv"))
    assert r.msg == "Could not get new process from Cloud Worker. Message :  none left"
    assert m.socketlink is None and m.callhub.calls == []


def test_remote_exception_becomes_result(sk, node):
    class Broken(FakeHub):
        def get_df(self, request, socketlink):
            raise ConnectionError("lost")

    m = sk.WorksheetManager(node=node)
    m.callhub = Broken()
    r = m.load(qv.NodeFileConnConf(file_path="/home/ubuntu/a.csv"))
    assert r.error and r.msg.startswith("Error while loading from Cloud Worker.") and "lost" in r.msg


@pytest.mark.parametrize("name", ["w.qvn", "W.QVN"])
def test_worksheet_file_without_the_flag_says_how_it_loads(sk, fresh_home, entries, name):
    src = sk.WorksheetManager()
    src.load(qv.InMemoryConnConf(df=SAMPLE))
    path = str(fresh_home / name)
    assert src.save_sheetbook_to_local_path(path).success
    m = sk.WorksheetManager()
    r = m.load(qv.LocalFileConnConf(file_path=path))
    assert r.error and r.msg.startswith("Error while loading file")
    assert "File type not supported yet. " + path in r.msg
    # The way it loads is said once, as the error's note, after the traceback.
    assert r.details.count("is_qvn_file=True") == 1 and "load_sheetbook" in r.details
    assert m.sheetbook.step_list == [] and m.sheetbook.df.empty
    assert m.load(qv.LocalFileConnConf(file_path=path, is_qvn_file=True)).success


EU_EXPORT = "Datum;Artikel;Menge;Preis;Summe\n01.03.2024;Käse;2;3,50;7,00\n02.03.2024;Brot;1;2,10;2,10\n"


@pytest.mark.parametrize("sampling", [None, "TOP", "BOTTOM", "RANDOM"])
def test_a_file_whose_fields_pandas_would_take_as_row_labels_is_refused(sk, fresh_home, entries, sampling):
    path = fresh_home / "eu.csv"
    path.write_text(EU_EXPORT, encoding="utf-8")
    # pandas' own reading keeps the dates and articles only as row labels.
    assert pd.read_csv(path).index.nlevels == 2
    m = sk.WorksheetManager()
    m.load_df(df=SAMPLE)
    before, steps = m.sheetbook.df, list(m.sheetbook.step_list)
    conn = qv.LocalFileConnConf(file_path=str(path), sampling_method=sampling, sample_size=10)
    r = m.load(conn, encoding=None)
    assert r.error and r.msg.startswith("Error while loading file")
    assert "Line 2 of the file has 3 fields where its header has 1:" in r.msg
    assert ("pass the frame in: load(InMemoryConnConf(df=frame)).\n\nFile path: " + str(path)) in r.msg
    assert m.sheetbook.df is before and m.sheetbook.step_list == steps
    state, text, _ = entries(m)[-1]
    assert state == "ERROR" and text.startswith("Loading Local Files: " + conn.file_path) and text.endswith(r.msg)
    # The way the message gives loads every field.
    frame = pd.read_csv(path, sep=";", decimal=",")
    assert m.load(qv.InMemoryConnConf(df=frame)).success
    pd.testing.assert_frame_equal(m.sheetbook.df, frame)
    assert list(frame.columns) == ["Datum", "Artikel", "Menge", "Preis", "Summe"]
    assert frame["Summe"].tolist() == [7.0, 2.1]


@pytest.mark.parametrize("files", [["a.csv", "sub/b.csv"], []], ids=["csv files", "empty"])
def test_a_folder_keeps_the_refusal_and_says_how_its_csv_files_load(sk, fresh_home, entries, files):
    folder = fresh_home / "parts"
    (folder / "sub").mkdir(parents=True)
    for name in files:
        SAMPLE.to_csv(folder / name, index=False)
    m = sk.WorksheetManager()
    r = m.load(qv.LocalFileConnConf(file_path=str(folder)))
    assert r.error and r.msg.startswith("Error while loading file")
    assert ("NotImplementedError occurred: File type not supported yet. " + str(folder) + "\n") in r.msg + "\n"
    # The way it loads is said once, as the error's note, after the traceback.
    assert r.details.endswith("\na folder: only a path ending in '.csv' or '.part' is read as CSV; read the CSV files "
                              "under it into one frame with diskitem.load_csv(file_path=...) of the worksheet manager "
                              "(a pipeline's pipe.sheetkeeper.diskitem), then load it with "
                              "InMemoryConnConf(df=frame)\n")
    assert (r.msg + " " + r.details).count("a folder: only") == 1
    assert m.sheetbook.step_list == [] and m.sheetbook.df.empty
    if files:
        # The way the note gives loads the folder's rows.
        frame = m.diskitem.load_csv(file_path=str(folder))
        assert m.load(qv.InMemoryConnConf(df=frame)).success
        assert len(m.sheetbook.df) == 2 * len(SAMPLE)


def test_an_excel_file_of_two_sheets_loads_its_first_sheet(sk, fresh_home):
    path = fresh_home / "two.xlsx"
    with pd.ExcelWriter(path) as book:
        SAMPLE.to_excel(book, sheet_name="first", index=False)
        SAMPLE.head(1).assign(extra=1).to_excel(book, sheet_name="second", index=False)
    m = sk.WorksheetManager()
    assert m.load(qv.LocalFileConnConf(file_path=str(path))).success
    pd.testing.assert_frame_equal(m.sheetbook.df, SAMPLE)


# A folder read as CSV (its name ends in ".csv") takes the connection's
# sampling as one file does: "TOP" or "BOTTOM" without a sample size, as
# LocalFileConnConf leaves it, loads as a file's does (it failed comparing an
# int with None).
@pytest.mark.parametrize("sampling", ["TOP", "BOTTOM"])
def test_folder_read_as_csv_takes_top_and_bottom_without_a_size(sk, fresh_home, sampling):
    folder = fresh_home / "parts.csv"
    folder.mkdir()
    SAMPLE.iloc[:2].to_csv(folder / "a.csv", index=False)
    SAMPLE.iloc[2:].to_csv(folder / "b.csv", index=False)
    m = sk.WorksheetManager()
    r = m.load(qv.LocalFileConnConf(file_path=str(folder), sampling_method=sampling))
    assert r.success, r.msgs
    pd.testing.assert_frame_equal(m.sheetbook.df.reset_index(drop=True), SAMPLE)


# A folder named with a closing "/" is the same folder: "parts.csv/" loads
# as "parts.csv" does, and is not told that only a path ending in ".csv" is
# read as CSV.
def test_folder_read_as_csv_with_a_closing_slash(sk, fresh_home):
    folder = fresh_home / "parts.csv"
    folder.mkdir()
    SAMPLE.to_csv(folder / "a.csv", index=False)
    m = sk.WorksheetManager()
    r = m.load(qv.LocalFileConnConf(file_path=str(folder) + "/"))
    assert r.success, r.msgs
    pd.testing.assert_frame_equal(m.sheetbook.df.reset_index(drop=True), SAMPLE)
