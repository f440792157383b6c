import pytest

CREDENTIALS_FAILED = "An error occurred. Please check your credentials and try again"


@pytest.fixture
def sso_profile(aws_env):
    (aws_env / "aws_config").write_text(
        "[profile sso]\nsso_start_url = https://example.invalid/start\nsso_region = us-east-1\n"
        "sso_account_id = 123456789012\nsso_role_name = Dev\nregion = us-east-1\n")
    return "sso"


def test_sso_without_cached_token(ad, nm, region, sso_profile, mocked, records):
    m = ad.AWSIAMManager(region, nm.AWSCloudAuth(aws_profile=sso_profile))
    user, result = m.who_am_i()
    assert user is None
    assert (result.status, result.msg, result.error_code) == ("error", "UnauthorizedSSOTokenError occurred.", "SSO_ERROR")
    [record] = records.records
    assert (record.levelname, record.getMessage()) == ("ERROR", "UnauthorizedSSOTokenError occurred.")
    assert record.exc_info[0].__name__ in ("SSOTokenLoadError", "UnauthorizedSSOTokenError")


@pytest.mark.parametrize("code, message", [
    ("AccessDenied", "User is not allowed"),
    ("InvalidClientTokenId", "Provided security credentials did not work"),
])
def test_service_refusals(manager, records, code, message):
    from botocore.stub import Stubber

    with Stubber(manager.sts_client) as stub:
        stub.add_client_error("get_caller_identity", service_error_code=code, service_message="User is not allowed",
                              http_status_code=403)
        user, result = manager.who_am_i()
    assert user is None
    assert (result.status, result.msg, result.error_code, result.details) == ("error", message, "ACCESS_DENIED", None)
    assert records.lines("ERROR") == ["Provided security credentials did not work"]
    assert records.records[0].exc_info[0].__name__ == "ClientError"


def test_no_reply(ad, region, keys, aws_env, closed_port, monkeypatch, records):
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", f"http://127.0.0.1:{closed_port}")
    user, result = ad.AWSIAMManager(region, keys).who_am_i()
    assert user is None and result.status == "error" and result.error_code is None
    head = f"{CREDENTIALS_FAILED}\n\nEndpointConnectionError occurred: Could not connect to the endpoint URL: "
    assert result.msg.startswith(head) and f"127.0.0.1:{closed_port}" in result.msg
    assert result.details.startswith("EndpointConnectionError occurred: ")
    assert "Traceback (most recent call last)" in result.details
    assert records.lines("ERROR") == [CREDENTIALS_FAILED]


def test_root_caller_is_no_user(manager):
    from botocore.stub import Stubber

    with Stubber(manager.sts_client) as stub:
        stub.add_response("get_caller_identity", {"UserId": "1", "Account": "123456789012",
                                                  "Arn": "arn:aws:iam::123456789012:root"})
        user, result = manager.who_am_i()
    assert user is None and result.success


@pytest.mark.parametrize("token", ["tok\nen-secret", "session-token-secret\r"])
def test_session_token_stays_out_of_texts(ad, nm, region, aws_env, closed_port, monkeypatch, records, token):
    # A token the HTTP layer refuses is quoted in its error.
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", f"http://127.0.0.1:{closed_port}")
    auth = nm.AWSCloudAuth(aws_access_key_id="AKIA1", aws_secret_access_key="key-secret-value", aws_session_token=token)
    user, result = ad.AWSIAMManager(region, auth).who_am_i()
    assert user is None and result.status == "error"
    assert "***" in result.msg
    texts = [result.msg, result.details, *records.texts()]
    for secret in (token, repr(token)[1:-1], token.strip(), "key-secret-value"):
        assert not any(secret in t for t in texts)


def test_profile_token_stays_out_of_texts(ad, nm, region, aws_env, closed_port, monkeypatch, records):
    # The continuation line puts a line break into the token read from the file.
    (aws_env / "aws_credentials").write_text(
        "[qv]\naws_access_key_id = AKIA1\naws_secret_access_key = profile-secret-value\n"
        "aws_session_token = token-part-one\n  token-part-two\n")
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", f"http://127.0.0.1:{closed_port}")
    user, result = ad.AWSIAMManager(region, nm.AWSCloudAuth(aws_profile="qv")).who_am_i()
    assert user is None and "***" in result.msg
    texts = [result.msg, result.details, *records.texts()]
    assert not any(part in t for t in texts for part in ("token-part-one", "token-part-two", "profile-secret-value"))
