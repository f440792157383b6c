import json

import pytest


@pytest.mark.parametrize("cls, fields", [
    ("RunStepsRequest", dict(step_dict_list=[{"step_type": "SORT"}], reset_steps=True)),
    ("XLImportRequest", dict(file_name="Sales.xlsx")),
    ("XLModelRequest", dict(model_conf_path="/m/a.conf", xl_name="a_x.xlsx", num_rows=5)),
    ("ProfileSheetbookRequest", dict(profile_uuid="u", title="t", compare_to_original=True)),
])
def test_requests_travel_as_json(cls, fields):
    from quorvanecore import wiredefs

    klass = getattr(wiredefs, cls)
    doc = json.loads(klass(**fields).to_json())
    assert doc["meta"] == {"meta_type": "Request", "meta_name": cls[:-len("Request")]}
    assert {k: doc[k] for k in fields} == fields
    back = klass.from_json(json.dumps(doc))
    assert {k: getattr(back, k) for k in fields} == fields


def test_load_request_carries_connection_and_engine():
    from quorvanecore.basetypes import QVNEng
    from quorvanecore.wirebase import DaskEngConf, LocalFileConnConf
    from quorvanecore.wiredefs import LoadRequest

    req = LoadRequest(conn_conf=LocalFileConnConf(file_path="/d/a.csv"), eng_conf=DaskEngConf(), sheetbook_uuid="s1")
    assert req.name == "Load"
    doc = json.loads(req.to_json())
    assert doc["eng_conf"] == "DASK" and doc["sheetbook_uuid"] == "s1"
    back = LoadRequest.from_json(json.dumps(doc))
    assert back.conn_conf.file_path == "/d/a.csv" and back.eng_conf.eng_type is QVNEng.DASK
    assert json.loads(LoadRequest(conn_conf=None, sheetbook_uuid="s").to_json())["eng_conf"] is None


@pytest.mark.parametrize("cls, fields", [
    ("XLImportResponse", dict(dp_content="Filter(x)", dp_err_warning="w")),
    ("XLModelResponse", dict(xl_path="/home/ubuntu/a.xlsx")),
])
def test_responses_read_back(cls, fields):
    from quorvanecore import wiredefs

    doc = {"meta": {"meta_type": "Response", "meta_name": cls[:-len("Response")]},
           "op_result": {"status": "success", "msg": None, "details": None}, **fields}
    back = getattr(wiredefs, cls).from_dict(doc)
    assert back.op_result.success and {k: getattr(back, k) for k in fields} == fields
