import inspect
import re

import pytest

from sheetkeeper_help import qv

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


class Reply:
    def __init__(self, op_result, **fields):
        self.op_result = op_result
        self.__dict__.update(fields)


class Hub:
    """Records the API manager calls of the workbook requests."""

    def __init__(self, reply=None):
        self.reply, self.calls = reply, []

    def upload_files(self, **kw):
        self.calls.append(("upload_files", kw))

    def get_response(self, **kw):
        self.calls.append(("get_response", kw))
        return self.reply

    def get_op_result(self, **kw):
        self.calls.append(("get_op_result", kw))
        return self.reply


@pytest.fixture
def wired(sk):
    m = sk.WorksheetManager()
    m.callhub = Hub()
    m.socketlink = "link"
    return m


def test_import_missing_file(sk, wired):
    with pytest.raises(FileNotFoundError) as ei:
        wired.import_from_xl("/nowhere/Sales.xlsx")
    assert str(ei.value) == "Excel file /nowhere/Sales.xlsx not found"
    assert wired.callhub.calls == []


def test_import_without_worker(sk, tmp_path):
    book = tmp_path / "Sales.xlsx"
    book.write_bytes(b"x")
    m = sk.WorksheetManager()
    m.callhub = Hub()
    with pytest.raises(AssertionError, match=r"^No Cloud Worker connected\. Load the worksheet through a Cloud Worker"):
        m.import_from_xl(str(book))
    assert m.callhub.calls == []


@pytest.mark.parametrize("path, folder", [("C:\\Data\\Sales.xlsx", "C:\\Data"), ("C:/Data/Sales.xlsx", "C:/Data")])
def test_import_uploads_and_asks(sk, wired, monkeypatch, path, folder):
    import os

    monkeypatch.setattr(os.path, "exists", lambda p: p == path)
    wired.callhub.reply = Reply(qv.OPResult(success=True), dp_content="Filter(x)", dp_err_warning="w")
    content, warning, result = wired.import_from_xl(path)
    assert (content, warning, result.success) == ("Filter(x)", "w", True)
    (up, up_kw), (ask, ask_kw) = wired.callhub.calls
    assert up == "upload_files" and up_kw == dict(client_path_list=[path], client_path_to_cut=folder,
                                                  node_path="~/excel_cache", socketlink="link")
    assert ask == "get_response" and ask_kw["socketlink"] == "link"
    assert type(ask_kw["request"]).__name__ == "XLImportRequest" and ask_kw["request"].file_name == "Sales.xlsx"


def test_import_failure_reply(sk, wired, tmp_path):
    book = tmp_path / "Sales.xlsx"
    book.write_bytes(b"x")
    bad = qv.OPResult(error=True, msg="no")
    wired.callhub.reply = Reply(bad, dp_content="ignored", dp_err_warning="ignored")
    assert wired.import_from_xl(str(book)) == (None, None, bad)


@pytest.mark.parametrize("xl_path, stem", [
    ("D:/out/Churn.xlsx", "Churn"),
    ("D:\\out\\Churn.xlsx.xlsx", "Churn"),
    ("/out/My Book", "My Book"),
])
def test_model_workbook_request(sk, wired, tmp_path, monkeypatch, xl_path, stem):
    conf = tmp_path / "m.conf"
    conf.write_text("{}")
    uploads = []
    monkeypatch.setattr(sk.WorksheetManager, "_upload_model_files", lambda self, p: uploads.append(p))
    wired.callhub.reply = Reply(qv.OPResult(success=True), xl_path="/home/ubuntu/x.xlsx")
    path, result = wired.export_to_xl_model(str(conf), xl_path, 25)
    assert path == "/home/ubuntu/x.xlsx" and result.success and uploads == [str(conf)]
    [(_, kw)] = wired.callhub.calls
    req = kw["request"]
    assert req.model_conf_path == str(conf) and req.num_rows == 25
    assert re.fullmatch(re.escape(stem) + "_" + UUID + r"\.xlsx", req.xl_name)
    second = wired.export_to_xl_model(str(conf), xl_path, 25)
    assert wired.callhub.calls[1][1]["request"].xl_name != req.xl_name and second[0] == path


def test_model_workbook_failure_and_missing_conf(sk, wired, tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError, match="^Model conf file /no/m.conf not found$"):
        wired.export_to_xl_model("/no/m.conf", "a.xlsx", 1)
    conf = tmp_path / "m.conf"
    conf.write_text("{}")
    monkeypatch.setattr(sk.WorksheetManager, "_upload_model_files", lambda self, p: None)
    bad = qv.OPResult(error=True, msg="x")
    wired.callhub.reply = Reply(bad, xl_path="ignored")
    assert wired.export_to_xl_model(str(conf), "a.xlsx", 1) == (None, bad)


def test_profile_request(sk, wired):
    wired.callhub.reply = "result"
    assert wired.create_profile("other link", "p-1", "My profile", True) == "result"
    [(name, kw)] = wired.callhub.calls
    assert name == "get_op_result" and kw["socketlink"] == "other link"
    req = kw["request"]
    assert type(req) is sk.ProfileSheetbookRequest
    assert (req.profile_uuid, req.title, req.compare_to_original) == ("p-1", "My profile", True)
    with pytest.raises(AssertionError):
        wired.create_profile(None, "p", "t")
    assert len(wired.callhub.calls) == 1


def _help(sk, name):
    return " ".join(inspect.getdoc(getattr(sk.WorksheetManager, name)).split())


def test_local_mode_model_workbook_and_profile_say_why_and_their_help_says_so(sk, tmp_path):
    local = sk.WorksheetManager()
    conf = tmp_path / "m.conf"
    conf.write_text("[model]\nmodel_file = m.pkl\n")
    (tmp_path / "m.pkl").write_bytes(b"\x80")
    with pytest.raises(AssertionError) as model:
        local.export_to_xl_model(str(conf), "a.xlsx", 1)
    assert str(model.value).endswith("No Cloud Worker connected. A model's Excel workbook is made by the Cloud "
                                     "Worker, which local mode does not have: load the worksheet through a Cloud "
                                     "Worker first")
    with pytest.raises(AssertionError) as profile:
        local.create_profile(None, "p", "t")
    assert str(profile.value).startswith("No Cloud Worker connected (socketlink is None). A data profile report is "
                                         "made by the Cloud Worker, which local mode does not have")
    assert 'local mode) AssertionError "No Cloud Worker connected. ..."' in _help(sk, "export_to_xl_model")
    assert 'Local mode has no Cloud Worker: a socketlink of None raises AssertionError "No Cloud Worker connected' \
        in _help(sk, "create_profile")
