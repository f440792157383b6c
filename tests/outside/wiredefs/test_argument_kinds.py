"""The wire-definitions stand-in names the argument it refuses; a text
subclass is read as the JSON text it holds."""
import json

import pytest

from hostile_calls import Text

from quorvanecore.wiredefs import ModelConfFactory, ObjectStorageMeta


@pytest.mark.parametrize("conf", [None, 5, b"{}", ["name"], "[1]"])
def test_model_configuration_of_the_wrong_kind_is_named(conf):
    with pytest.raises(TypeError, match=r"^Argument 'conf': cannot read a model configuration from "):
        ModelConfFactory.create_or_get(conf)


@pytest.mark.parametrize("d", [None, 5, b"{}", ["key"], "[1]"])
def test_listing_node_of_the_wrong_kind_is_named(d):
    with pytest.raises(TypeError, match=r"^Argument 'd': cannot read a storage listing node from "):
        ObjectStorageMeta.from_dict(d)


def test_text_subclasses_are_read_as_their_text():
    assert ModelConfFactory.create_or_get(Text(json.dumps({"name": "churn"}))).name == "churn"
    assert ObjectStorageMeta.from_dict(Text(json.dumps({"key": "d/a.csv"}))).key == "d/a.csv"
