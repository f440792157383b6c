"""Messages of worker processes and node services: JSON form, defaults and
reading a reply back."""
import json

import pytest

from quorvanecore import wirebase, wiredefs
from quorvanecore.basetypes import OPResult


@pytest.mark.parametrize("cls, kwargs, fields", [
    (wiredefs.CreateWorkerRequest, {}, {}),
    (wiredefs.KillWorkerRequest, {"worker_id": 3, "worker_uuid": "w-1"}, {"worker_id": 3, "worker_uuid": "w-1"}),
    (wiredefs.KillWorkerRequest, {}, {"worker_id": None, "worker_uuid": None}),
    (wiredefs.KillWorkersRequest, {"worker_id_list": [1, 2]}, {"worker_id_list": [1, 2]}),
    (wiredefs.RestartNodeSvcRequest, {"restart_reason_to_log": "why"}, {"restart_reason_to_log": "why"}),
    (wiredefs.ReplicateNodeRequest, {"source_node_name": "n", "source_node_dns": "d", "source_node_pem_data": "k"},
     {"source_node_name": "n", "source_node_dns": "d", "source_node_pem_data": "k"}),
    (wiredefs.ViewLogsRequest, {},
     {"view_quorvane_log": True, "view_quorvane_audit_log": True, "log_size_mb": 10}),
    (wiredefs.ViewLogsRequest, {"view_quorvane_log": False, "log_size_mb": 2},
     {"view_quorvane_log": False, "view_quorvane_audit_log": True, "log_size_mb": 2}),
    (wiredefs.CloneLogsRequest, {}, {}),
])
def test_requests_as_json(cls, kwargs, fields):
    request = cls(**kwargs)
    assert issubclass(cls, wirebase.QVNRequest)
    name = cls.__name__[:-len("Request")]
    assert request.name == name
    assert request.to_json() == json.dumps(dict({"meta": {"meta_type": "Request", "meta_name": name}}, **fields))
    back = cls.from_dict(json.loads(request.to_json()))
    assert type(back) is cls and vars(back) == vars(request)


@pytest.mark.parametrize("cls, fields", [
    (wiredefs.CreateWorkerResponse, {"worker_id": 4}),
    (wiredefs.ViewLogsResponse, {"quorvane_log": "bG9n", "quorvane_audit_log": None}),
])
def test_responses_read_back(cls, fields):
    assert issubclass(cls, wirebase.QVNResponse)
    response = cls(op_result=OPResult(success=True), **fields)
    back = cls.from_dict(json.loads(response.to_json()))
    assert {k: getattr(back, k) for k in fields} == fields and back.op_result.success
