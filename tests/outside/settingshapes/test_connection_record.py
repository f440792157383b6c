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


# A key whose comparison empties the caller's dict while the record is read
# from it: the values read are the ones the dict held, never freed memory.
# In a child of its own, since reading freed memory may end the process.
DICT_CHANGED_WHILE_READ = """
from quorvanecore.settingshapes import DefinedConnectionConfiguration

class Key(str):
    def __eq__(self, other):
        d.clear()
        [str(i) * 40 for i in range(5000)]  # the memory freed is used again
        return str.__eq__(self, other)

    __hash__ = str.__hash__

d = {Key("uuid"): "u" * 50, "conn_conf": {"conn_type": "S3"}, "key": "k" * 50, "cloud": "AWS",
     "region_name": "us-east-1", "can_write": False}
record = DefinedConnectionConfiguration.from_dict(d)
print(repr(record.uuid), flush=True)
"""


def test_a_dict_changed_while_a_record_is_read_from_it_is_read_safely(tmp_path):
    import os
    import subprocess
    import sys

    import quorvanecore

    package = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    done = subprocess.run([sys.executable, "-c", DICT_CHANGED_WHILE_READ], cwd=tmp_path,
                          env=dict(os.environ, PYTHONPATH=package), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == repr("u" * 50)
