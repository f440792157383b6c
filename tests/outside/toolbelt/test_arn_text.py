import pytest

from quorvanecore.toolbelt import CoreTextUtil, ObjectMetaTextUtil


@pytest.mark.parametrize("arn, uri", [
    ("arn:aws:s3:::bkt/cfg/org.json", "s3://bkt/cfg/org.json"),
    ("arn:aws:s3:::bkt", "s3://bkt"),
    ("arn:aws-cn:s3:::bkt/a:b/c", "s3://bkt/a:b/c"),
    ("arn:aws:s3:::bkt/\udcff", "s3://bkt/\udcff"),
    (None, None),
])
def test_s3_arn_to_uri(arn, uri):
    assert ObjectMetaTextUtil.convert_s3_arn_to_s3_uri(arn) == uri


@pytest.mark.parametrize("arn", ["s3://bkt/x", "arn:aws:iam::1:user/x", "arn:aws:s3:::", "bkt/key"])
def test_other_texts_are_no_s3_arn(arn):
    with pytest.raises(ValueError, match="Not an S3 ARN"):
        ObjectMetaTextUtil.convert_s3_arn_to_s3_uri(arn)


def test_s3_arn_must_be_text():
    with pytest.raises(TypeError, match="s3_arn"):
        ObjectMetaTextUtil.convert_s3_arn_to_s3_uri(b"arn:aws:s3:::b")


@pytest.mark.parametrize("text, sub", [
    ("arn:aws:iam::1:user/dev/ana", "/"), ("no slash", "/"), ("", "/"), ("aaa", "aa"), ("abc", ""), ("x/\udcff/", "/"),
])
def test_last_index_of(text, sub):
    found = text.rfind(sub)
    assert CoreTextUtil.get_last_index_of(text, sub) == (None if found < 0 else found)


@pytest.mark.parametrize("args", [(1, "/"), ("a/b", 1)])
def test_last_index_of_needs_text(args):
    with pytest.raises(TypeError):
        CoreTextUtil.get_last_index_of(*args)
