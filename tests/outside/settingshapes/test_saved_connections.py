import base64
import json
import pickle

import pytest


@pytest.fixture
def DCC(fresh_home):
    from quorvanecore.settingshapes import DefinedConnectionConfigurations

    return DefinedConnectionConfigurations


class Record:
    def __init__(self, uuid):
        self.uuid = uuid

    def to_dict(self):
        return {"uuid": self.uuid, "can_write": True}


def test_empty_holder(DCC):
    assert DCC().sourcebook_conf_list == []
    assert DCC(sourcebook_conf_list=[]).sourcebook_conf_list == []


def test_text_is_json_under_base64(DCC):
    holder = DCC(sourcebook_conf_list=[{"uuid": "ü-1", "key": "a/b"}, Record("u2")])
    text = holder.to_base64_str()
    assert json.loads(base64.b64decode(text, validate=True).decode("utf-8")) == {
        "sourcebook_conf_list": [{"uuid": "ü-1", "key": "a/b"}, {"uuid": "u2", "can_write": True}]
    }
    read = DCC.from_base64_str(text).sourcebook_conf_list
    assert [type(r).__name__ for r in read] == ["DefinedConnectionConfiguration"] * 2
    assert [(r.uuid, r.key, r.can_write) for r in read] == [("ü-1", "a/b", None), ("u2", None, True)]


@pytest.mark.parametrize(
    "text, error",
    [
        ("@@not base64@@", ValueError),
        (base64.b64encode(pickle.dumps({"sourcebook_conf_list": []})).decode(), ValueError),
        (base64.b64encode(b'{"sourcebook_conf_list": {}}').decode(), ValueError),
        (base64.b64encode(b"[1, 2]").decode(), ValueError),
        (base64.b64encode(b'{"sourcebook_conf_list": [{"uuid": "u", "extra": 1}]}').decode(), ValueError),
        (base64.b64encode(b'{"sourcebook_conf_list": [[1]]}').decode(), TypeError),
    ],
)
def test_unreadable_text(DCC, text, error):
    with pytest.raises(error):
        DCC.from_base64_str(text)


def test_text_argument_type(DCC):
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str, got bytes\)"):
        DCC.from_base64_str(b"e30=")
