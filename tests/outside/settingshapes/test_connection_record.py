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


def test_record_dictionary_form_round_trip():
    from quorvanecore.wirebase import S3ConnConf

    conf = S3ConnConf(aws_region="eu-west-3", aws_access_key_id="A", aws_secret_access_key="s", s3_bucket="b")
    record = DefinedConnectionConfiguration("u", conf, "a/b", "AWS", "us-east-1", True)
    d = record.to_dict()
    assert list(d) == FIELDS
    assert d["conn_conf"] == {**vars(conf), "conn_type": "S3"} and type(d["conn_conf"]["conn_type"]) is str
    back = DefinedConnectionConfiguration.from_dict(d)
    assert type(back) is DefinedConnectionConfiguration and vars(back) == d
    assert back.to_dict() == d
