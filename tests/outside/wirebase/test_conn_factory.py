"""A configuration class per connection kind, by ConnConfClassFactory."""
import json

import pytest

from quorvanecore import wirebase
from quorvanecore.basetypes import QVNConn

TABLE = {QVNConn.DISKITEM: wirebase.LocalFileConnConf, QVNConn.NODE_FILE: wirebase.NodeFileConnConf,
         QVNConn.S3: wirebase.S3ConnConf, QVNConn.IN_MEMORY: wirebase.InMemoryConnConf}


@pytest.mark.parametrize("kind", list(QVNConn))
def test_every_kind_has_a_class(kind):
    cls = wirebase.ConnConfClassFactory.get_conn_conf_class(kind)
    assert issubclass(cls, wirebase.ConnConf) and cls.__module__ == "quorvanecore.wirebase"
    assert cls is wirebase.ConnConfClassFactory.get_conn_conf_class(kind.value)
    if kind in TABLE:
        assert cls is TABLE[kind]
    bare = cls(uuid="u-1", bypass_validation=True)
    assert bare.conn_type is kind and bare.uuid == "u-1"


def test_plain_kind_holds_fields_by_name():
    cls = wirebase.ConnConfClassFactory.get_conn_conf_class(QVNConn.CUSTOM_DB)
    assert cls.__name__ == "CustomDbConnConf" and getattr(wirebase, "CustomDbConnConf") is cls
    conf = cls(host="db", port=5432)
    assert vars(conf) == {"conn_type": QVNConn.CUSTOM_DB, "host": "db", "port": 5432}
    conf.uuid = "set later"
    assert conf.uuid == "set later"


def test_stored_form_comes_back():
    conf = wirebase.S3ConnConf(aws_region="eu-west-3", s3_bucket="b", uuid="c-1")
    stored = json.loads(json.dumps(vars(conf)))
    back = wirebase.ConnConfClassFactory.get_conn_conf_class(QVNConn.S3)(**stored)
    assert vars(back) == vars(conf)


def test_uuid_only_when_given():
    assert "uuid" not in vars(wirebase.S3ConnConf())


@pytest.mark.parametrize("cls_kind", [QVNConn.S3, QVNConn.MYSQL])
def test_stored_kind_must_match_unless_bypassed(cls_kind):
    cls = wirebase.ConnConfClassFactory.get_conn_conf_class(cls_kind)
    with pytest.raises(ValueError, match="is not a"):
        cls(conn_type="DISKITEM")
    assert cls(conn_type="DISKITEM", bypass_validation=True).conn_type is cls_kind


def test_unknown_kind_is_refused():
    with pytest.raises(ValueError):
        wirebase.ConnConfClassFactory.get_conn_conf_class("NOPE")
