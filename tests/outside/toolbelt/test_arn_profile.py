import pytest

from quorvanecore.toolbelt import ObjectMetaTextUtil


@pytest.mark.parametrize("arn, name", [
    ("arn:aws:iam::123456789012:instance-profile/worker-profile", "worker-profile"),
    ("arn:aws:iam::123456789012:instance-profile/team/ml/worker", "worker"),
    ("arn:aws-cn:iam::123456789012:instance-profile/w_\u00e9", "w_\u00e9"),
    (None, None),
])
def test_profile_name_from_arn(arn, name):
    assert ObjectMetaTextUtil.get_profile_name_from_arn(arn) == name


def test_profile_name_is_what_the_service_named_it():
    # The name a listing reads back is the one a launch gives EC2.
    boto3 = pytest.importorskip("boto3")
    moto = pytest.importorskip("moto")
    with moto.mock_aws():
        iam = boto3.client("iam", region_name="us-east-1", aws_access_key_id="k", aws_secret_access_key="s")
        made = iam.create_instance_profile(InstanceProfileName="qv-worker", Path="/teams/ml/")
        arn = made["InstanceProfile"]["Arn"]
    assert ObjectMetaTextUtil.get_profile_name_from_arn(arn) == "qv-worker"


@pytest.mark.parametrize("arn", [
    "qv-worker", "arn:aws:iam::1:role/qv-worker", "arn:aws:iam::1:instance-profile/", "arn:aws:iam::1",
    "arn:aws:iam::1:instance-profile/x/\udcff/",
])
def test_other_texts_are_no_profile_arn(arn):
    with pytest.raises(ValueError, match="Not an instance profile ARN"):
        ObjectMetaTextUtil.get_profile_name_from_arn(arn)


def test_profile_arn_must_be_text():
    with pytest.raises(TypeError, match="arn"):
        ObjectMetaTextUtil.get_profile_name_from_arn(b"arn:aws:iam::1:instance-profile/x")
