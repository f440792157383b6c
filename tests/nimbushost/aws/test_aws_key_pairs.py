import pytest


def test_create(aws, ec2, sent, log):
    key, result = aws.create_key_pair("k1", "bob")
    assert result.success and key.startswith("-----BEGIN")
    assert sent == [("CreateKeyPair", {"KeyName": "k1", "TagSpecifications": [
        {"ResourceType": "key-pair", "Tags": [{"Key": "quorvane_username", "Value": "bob"}]}]})]
    [pair] = ec2.describe_key_pairs(KeyNames=["k1"])["KeyPairs"]
    # The tag names the caller's user, not the manager's.
    assert pair["Tags"] == [{"Key": "quorvane_username", "Value": "bob"}]
    assert log.records == []


def test_name_in_use(aws, log):
    aws.create_key_pair("k1", "u1")
    key, result = aws.create_key_pair("k1", "u1")
    assert key is None and not result.success
    assert "k1" in result.msg and "already exists" in result.msg and result.error_code is None
    [error] = log.errors()
    assert error.getMessage() == "Exception occurred when tyring to create key_pair_name: k1 username: u1"
    assert error.exc_info[0].__name__ == "ClientError"


def test_no_right_to_create(aws, answer, nh, log):
    answer("CreateKeyPair", {"Error": {"Code": "UnauthorizedOperation", "Message": "You are not authorized"}})
    key, result = aws.create_key_pair("k1", "u1")
    assert key is None
    assert (result.msg, result.error_code) == ("You are not authorized", nh.OPResultErrorCode.UNAUTHORIZED_OPERATION)
    assert [r.getMessage() for r in log.errors()] == [
        "Exception occurred when tyring to create key_pair_name: k1 username: u1"]


def test_key_material_never_logged(aws, log):
    key, _ = aws.create_key_pair("k1", "u1")
    aws.create_key_pair("k1", "u1")
    body = key.splitlines()[1]
    assert all(body not in str(r.msg) and (r.exc_text or "").find(body) < 0 for r in log.records)


def test_missing_key_material_raises(aws, answer, log):
    answer("CreateKeyPair", {"KeyName": "k1"}, status=200)
    with pytest.raises(KeyError):
        aws.create_key_pair("k1", "u1")
    assert log.records == []


def test_delete(aws, ec2, sent, log):
    aws.create_key_pair("k1", "u1")
    sent.clear()
    assert aws.delete_key_pair("k1") is None
    assert sent == [("DeleteKeyPair", {"KeyName": "k1"})]
    assert ec2.describe_key_pairs()["KeyPairs"] == []
    assert log.records == []


def test_delete_refused_raises(aws, answer):
    import botocore.exceptions

    answer("DeleteKeyPair", {"Error": {"Code": "UnauthorizedOperation", "Message": "no"}})
    with pytest.raises(botocore.exceptions.ClientError):
        aws.delete_key_pair("k1")


@pytest.mark.parametrize("call", [lambda m: m.create_key_pair(1, "u"), lambda m: m.create_key_pair("k", b"u"),
                                  lambda m: m.delete_key_pair(["k"])])
def test_names_must_be_text(aws, sent, call):
    with pytest.raises(TypeError):
        call(aws)
    assert sent == []
