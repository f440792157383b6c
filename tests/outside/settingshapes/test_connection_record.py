import pytest

from quorvanecore.settingshapes import DefinedConnectionConfiguration

FIELDS = ["uuid", "conn_conf", "key", "cloud", "region_name", "can_write"]


def test_record_keeps_its_six_fields():
    values = ["u", {"conn_type": "S3"}, "a/b", "AWS", "us-east-1", False]
    by_keyword = DefinedConnectionConfiguration(**dict(zip(FIELDS, values)))
    assert list(vars(by_keyword)) == FIELDS
    assert [getattr(by_keyword, f) for f in FIELDS] == values
    assert vars(DefinedConnectionConfiguration(*values)) == vars(by_keyword)
    with pytest.raises(TypeError):
        DefinedConnectionConfiguration(nothing=1)
