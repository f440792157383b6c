"""The wire-base stand-in names the argument it refuses; a text subclass is
read as the JSON text it holds."""
import json

import pytest

from hostile_calls import Text

from quorvanecore.wirebase import ConnConfFactory, LocalFileConnConf, QVNRequest, QVNResponse


@pytest.mark.parametrize("conf", [None, 5, b"{}", bytearray(b"{}"), ["conn_type"], '["conn_type"]'])
def test_configuration_of_the_wrong_kind_is_named(conf):
    with pytest.raises(TypeError, match=r"^Argument 'conf': cannot read a connection configuration from "):
        ConnConfFactory.create_or_get(conf)


def test_configuration_from_a_text_subclass():
    text = Text(json.dumps({"conn_type": "DISKITEM", "file_path": "/d/a.csv"}))
    conf = ConnConfFactory.create_or_get(text)
    assert type(conf) is LocalFileConnConf and conf.file_path == "/d/a.csv"


@pytest.mark.parametrize("cls", [QVNRequest, QVNResponse])
@pytest.mark.parametrize("d", [None, 5, b"{}", ["meta"], Text("{}")], ids=lambda v: type(v).__name__)
def test_message_from_what_is_no_dict(cls, d):
    with pytest.raises(TypeError, match=rf"^Argument 'd' must be a dict, not {type(d).__name__}$"):
        cls.from_dict(d)


@pytest.mark.parametrize("cls", [QVNRequest, QVNResponse])
@pytest.mark.parametrize("json_str", [None, 5, ["{}"], {"a": 1}])
def test_message_from_json_of_the_wrong_kind(cls, json_str):
    with pytest.raises(TypeError, match=r"^Argument 'json_str' has incorrect type \(expected str, got "):
        cls.from_json(json_str)


@pytest.mark.parametrize("json_str", [Text("{}"), b"{}", bytearray(b"{}")], ids=lambda v: type(v).__name__)
def test_message_from_json_text_subclass_and_bytes(json_str):
    assert type(QVNResponse.from_json(json_str)) is QVNResponse
