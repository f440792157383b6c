"""A saved connection read from what is neither a dict nor its JSON text is
refused naming the argument; a text subclass is read as its text."""
import json

import pytest

from hostile_calls import Text

from quorvanecore.settingshapes import DefinedConnectionConfiguration


@pytest.mark.parametrize("d", [None, 5, b"{}", bytearray(b"{}"), ["uuid"], "[1]"])
def test_saved_connection_of_the_wrong_kind_is_named(d):
    with pytest.raises(TypeError, match=r"^Argument 'd': cannot read a saved connection from "):
        DefinedConnectionConfiguration.from_dict(d)


def test_saved_connection_from_a_text_subclass():
    record = DefinedConnectionConfiguration.from_dict(Text(json.dumps({"uuid": "u", "key": "a/b"})))
    assert record.uuid == "u" and record.key == "a/b"
