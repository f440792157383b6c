"""Worker request and response messages: JSON form and reading back."""
import json

import pytest

from quorvanecore import wirebase, wiredefs
from quorvanecore.basetypes import OPResult, OPResultErrorCode


@pytest.mark.parametrize(
    "cls, kwargs, expected",
    [
        (wiredefs.GetFileStatusRequest, {"node_path_list": ["/a", "/b"], "recursive": True},
         {"meta": {"meta_type": "Request", "meta_name": "GetFileStatus"}, "node_path_list": ["/a", "/b"],
          "recursive": True}),
        (wiredefs.GetFileStatusRequest, {},
         {"meta": {"meta_type": "Request", "meta_name": "GetFileStatus"}, "node_path_list": None, "recursive": False}),
        (wiredefs.DownloadFilesRequest, {"node_path_list": ["/x"]},
         {"meta": {"meta_type": "Request", "meta_name": "DownloadFiles"}, "node_path_list": ["/x"], "recursive": False}),
        (wiredefs.UploadFilesRequest, {}, {"meta": {"meta_type": "Request", "meta_name": "UploadFiles"}}),
        (wiredefs.GetSystemStatRequest, {}, {"meta": {"meta_type": "Request", "meta_name": "GetSystemStat"}}),
        (wiredefs.PingRequest, {}, {"meta": {"meta_type": "Request", "meta_name": "Ping"}}),
    ],
)
def test_requests_as_json(cls, kwargs, expected):
    request = cls(**kwargs)
    assert request.name == expected["meta"]["meta_name"]
    assert request.to_json() == json.dumps(expected)  # key order included
    back = cls.from_dict(json.loads(request.to_json()))
    assert type(back) is cls and vars(back) == vars(request)


def test_bases():
    for cls in (wiredefs.GetFileStatusRequest, wiredefs.UploadFilesRequest, wiredefs.DownloadFilesRequest,
                wiredefs.GetSystemStatRequest, wiredefs.PingRequest):
        assert issubclass(cls, wirebase.QVNRequest) and not issubclass(cls, wirebase.QVNResponse)
    for cls in (wiredefs.GetFileStatusResponse, wiredefs.GetSystemStatResponse, wirebase.EmptyResponse):
        assert issubclass(cls, wirebase.QVNResponse)


def test_response_with_file_status_list_round_trip():
    status = [wiredefs.FileStatus("/a", 3, 1.25), wiredefs.FileStatus("/b", -1, -1.0)]
    resp = wiredefs.GetFileStatusResponse(op_result=OPResult(success=True), file_status_list=status)
    doc = json.loads(resp.to_json())
    assert doc["meta"] == {"meta_type": "Response", "meta_name": "GetFileStatus"}
    assert doc["file_status_list"] == [{"file_path": "/a", "file_size": 3, "file_epoch": 1.25},
                                       {"file_path": "/b", "file_size": -1, "file_epoch": -1.0}]
    assert list(doc["op_result"]) == ["worker_uuid", "user_error", "status", "msg", "details", "error_code"]
    back = wiredefs.GetFileStatusResponse.from_dict(doc)
    assert [vars(s) for s in back.file_status_list] == [vars(s) for s in status]
    assert all(type(s) is wiredefs.FileStatus for s in back.file_status_list)
    assert back.op_result.success


def test_op_result_keeps_its_error_code():
    result = OPResult(error=True, msg="m", details="d", error_code=OPResultErrorCode.ACCESS_DENIED)
    doc = json.loads(wiredefs.GetSystemStatResponse(op_result=result, system_stat={}, node_version="1").to_json())
    assert doc["op_result"]["error_code"] == "ACCESS_DENIED"
    back = wiredefs.GetSystemStatResponse.from_json(json.dumps(doc)).op_result
    assert back.error_code is OPResultErrorCode.ACCESS_DENIED and (back.status, back.msg) == ("error", "m")


def test_empty_response():
    resp = wirebase.EmptyResponse(op_result=None)
    assert resp.op_result is None and resp.name == "Empty"
    assert json.loads(resp.to_json()) == {"meta": {"meta_type": "Response", "meta_name": "Empty"}, "op_result": None}


def test_missing_keys_keep_defaults_and_unknown_keys_are_ignored():
    back = wiredefs.GetSystemStatResponse.from_dict({"meta": {}, "node_version": "2", "extra": 1})
    assert vars(back) == {"op_result": None, "system_stat": None, "node_version": "2"}
