"""Storage listing nodes and the worker file requests that carry them."""
import datetime
import json

import pytest

from quorvanecore import wirebase, wiredefs

WHEN = datetime.datetime(2024, 1, 2, 3, 4, 5, 500000, tzinfo=datetime.timezone.utc)


def tree():
    folder = wiredefs.ObjectStorageMeta(key="d/", name="d", prefix="", is_folder=True, level=0)
    folder.children = [wiredefs.ObjectStorageMeta(key="d/a.csv", name="a.csv", prefix="d/", is_folder=False, level=1,
                                                  size=3, last_modified=WHEN)]
    folder.children_loaded = wiredefs.StorageMetaChildrenLoadStatus.LOADED
    return folder


def test_node_fields_and_defaults():
    node = wiredefs.ObjectStorageMeta(key="k", name="k", prefix="", level=0)
    assert vars(node) == {"key": "k", "name": "k", "prefix": "", "is_folder": False, "level": 0, "size": None,
                          "last_modified": None, "children": [],
                          "children_loaded": wiredefs.StorageMetaChildrenLoadStatus.NOT_LOADED}
    assert wiredefs.ObjectStorageMeta().children is not node.children  # a list of its own
    assert wiredefs.StorageMetaChildrenLoadStatus("LOADED") is wiredefs.StorageMetaChildrenLoadStatus.LOADED


def test_listing_response_round_trip():
    response = wiredefs.GetObjectStorageMetaResponse(meta_list=[tree()])
    back = wiredefs.GetObjectStorageMetaResponse.from_json(response.to_json())
    folder, = back.meta_list
    assert (folder.key, folder.is_folder, folder.children_loaded) == (
        "d/", True, wiredefs.StorageMetaChildrenLoadStatus.LOADED)
    child, = folder.children
    assert vars(child) == vars(tree().children[0])
    assert json.loads(response.to_json())["meta_list"][0]["children"][0]["last_modified"] == WHEN.isoformat()


@pytest.mark.parametrize(
    "cls, kwargs",
    [
        (wiredefs.GetObjectStorageMetaRequest, {"prefix": "d/"}),
        (wiredefs.UploadFilesToCloudRequest, {}),
        (wiredefs.UploadNodeFilesToCloudRequest, {"source_path_list": ["/a"], "target_dir_path": "up/",
                                                  "source_path_to_cut": None}),
    ],
)
def test_requests_carry_the_bucket_configuration(cls, kwargs):
    conf = wirebase.S3ConnConf(aws_region="eu-west-1", aws_access_key_id="id", aws_secret_access_key="secret",
                               s3_bucket="b")
    request = cls(conn_conf=conf, **kwargs)
    doc = json.loads(request.to_json())
    assert doc["conn_conf"] == {"conn_type": "S3", "aws_region": "eu-west-1", "aws_access_key_id": "id",
                                "aws_secret_access_key": "secret", "s3_bucket": "b"}
    back = cls.from_json(request.to_json())
    assert type(back.conn_conf) is wirebase.S3ConnConf and vars(back.conn_conf) == vars(conf)
    assert {k: getattr(back, k) for k in kwargs} == kwargs


def test_copy_request_fields():
    request = wiredefs.CopyFilesRequest(source_path_list=["/a"], target_dir_path="/b", source_path_to_cut="/")
    assert json.loads(request.to_json()) == {"meta": {"meta_type": "Request", "meta_name": "CopyFiles"},
                                             "source_path_list": ["/a"], "target_dir_path": "/b",
                                             "source_path_to_cut": "/"}
