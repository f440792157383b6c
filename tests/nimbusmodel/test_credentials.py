import sys

import botocore.exceptions
import pytest

from quorvanecore.toolbelt import SSOError

AWS_KEYS = ["aws_access_key_id", "aws_secret_access_key", "aws_session_token", "aws_profile"]


@pytest.fixture
def aws_files(tmp_path, monkeypatch):
    """Offline AWS configuration: a key profile, an SSO profile without a cached token,
    and a profile that has no credentials at all."""
    for var in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                "AWS_DEFAULT_PROFILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_WEB_IDENTITY_TOKEN_FILE"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    config = tmp_path / "aws_config"
    config.write_text(
        "[profile dev]\nregion = us-east-1\n\n"
        "[profile sso]\nsso_start_url = https://sso.invalid/start\nsso_region = us-east-1\n"
        "sso_account_id = 123456789012\nsso_role_name = Role\n\n"
        "[profile empty]\nregion = us-east-1\n"
    )
    creds = tmp_path / "aws_credentials"
    creds.write_text("[dev]\naws_access_key_id = AKIDEV\naws_secret_access_key = SECRETDEV\n"
                     "aws_session_token = TOKENDEV\n")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(config))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(creds))
    return config, creds


def test_abstract_base(nm):
    with pytest.raises(TypeError):
        nm.CloudAuth()
    assert nm.CloudAuth.__abstractmethods__ == frozenset({"to_dict", "get_ready", "is_ready"})
    with pytest.raises(NotImplementedError) as err:
        nm.CloudAuth.to_dict(object())
    assert err.value.args == ()
    assert nm.CloudAuth.get_ready(object()) is None
    assert nm.CloudAuth.is_ready.fget(object()) is None


def test_local_auth(nm):
    auth = nm.LocalCloudAuth()
    assert vars(auth) == {"cloud": "local"}
    assert auth.to_dict() == {"cloud": "local"}
    assert auth.is_ready is True and auth.get_ready() is None
    assert str(auth) == "Local Cloud Auth - none needed"


def test_aws_auth_from_keys(nm):
    auth = nm.AWSCloudAuth("AKID", "SECRET")
    assert list(vars(auth)) == ["cloud", "aws_profile", "_aws_access_key_id", "_aws_secret_access_key",
                                "_aws_session_token"]
    assert auth.is_ready is True
    assert auth.get_ready() is None
    d = auth.to_dict()
    assert list(d) == ["cloud", *AWS_KEYS]
    assert d == {"cloud": "AWS", "aws_access_key_id": "AKID", "aws_secret_access_key": "SECRET",
                 "aws_session_token": None, "aws_profile": None}
    back = nm.CloudAuthFactory.from_dict(d)
    assert type(back) is nm.AWSCloudAuth and back.to_dict() == d


def test_keys_without_profile_never_load_the_sdk(nm, run_py):
    run_py("""
        import sys
        from quorvanecore.nimbusmodel import AWSCloudAuth
        auth = AWSCloudAuth(aws_access_key_id="AKID")
        assert auth.is_ready is False
        assert auth.aws_secret_access_key is None
        auth.get_ready(); auth.to_dict(); str(auth)
        assert "boto3" not in sys.modules and "botocore" not in sys.modules
    """)


def test_empty_aws_auth(nm):
    auth = nm.AWSCloudAuth()
    assert auth.cloud == "AWS" and auth.is_ready is False
    assert [getattr(auth, k) for k in AWS_KEYS] == [None] * 4
    assert auth.to_dict() == {"cloud": "AWS", **{k: None for k in AWS_KEYS}}


def test_text_form_masks_secrets(nm):
    auth = nm.AWSCloudAuth("AKID", "SECRETKEY", "SESSIONTOKEN", "dev")
    text = str(auth)
    assert "SECRETKEY" not in text and "SESSIONTOKEN" not in text and "SECRETKEY" not in repr(auth)
    assert text.startswith("aws_access_key_id: AKID - aws_secret_access_key: ")
    assert text.endswith(" - aws_profile: dev")
    assert " - aws_session_token : " in text
    assert str(nm.AWSCloudAuth("AKID", "S")).endswith(" - aws_session_token : None - aws_profile: None")


def test_profile_fills_keys_on_first_need(nm, aws_files):
    auth = nm.AWSCloudAuth(aws_profile="dev")
    assert auth.is_ready is False
    assert auth.aws_session_token is None
    assert auth.aws_access_key_id == "AKIDEV"
    assert auth.is_ready is True
    assert auth.aws_secret_access_key == "SECRETDEV" and auth.aws_session_token == "TOKENDEV"
    assert auth.to_dict() == {"cloud": "AWS", "aws_access_key_id": "AKIDEV", "aws_secret_access_key": "SECRETDEV",
                              "aws_session_token": "TOKENDEV", "aws_profile": "dev"}


def test_to_dict_and_text_fill_from_profile(nm, aws_files):
    assert nm.AWSCloudAuth(aws_profile="dev").to_dict()["aws_secret_access_key"] == "SECRETDEV"
    assert str(nm.AWSCloudAuth(aws_profile="dev")).startswith("aws_access_key_id: AKIDEV - ")


def test_get_ready_refreshes_given_keys(nm, aws_files):
    auth = nm.AWSCloudAuth("OLD", "OLDSECRET", None, "dev")
    assert auth.aws_access_key_id == "OLD"
    auth.get_ready()
    assert (auth.aws_access_key_id, auth.aws_secret_access_key) == ("AKIDEV", "SECRETDEV")


def test_sso_profile_without_token(nm, aws_files):
    auth = nm.AWSCloudAuth(aws_profile="sso")
    with pytest.raises(SSOError) as err:
        auth.get_ready()
    cause = err.value.args[0]
    assert isinstance(cause, botocore.exceptions.SSOTokenLoadError)
    assert err.value.__context__ is cause
    assert auth.is_ready is False


def test_unauthorized_sso_token(nm, aws_files, monkeypatch):
    import boto3

    class Session:
        def __init__(self, profile_name):
            self.profile_name = profile_name

        def get_credentials(self):
            raise botocore.exceptions.UnauthorizedSSOTokenError()

    monkeypatch.setattr(boto3, "Session", Session)
    with pytest.raises(SSOError) as err:
        nm.AWSCloudAuth(aws_profile="sso").aws_access_key_id
    assert isinstance(err.value.args[0], botocore.exceptions.UnauthorizedSSOTokenError)


def test_other_sdk_errors_pass(nm, aws_files):
    with pytest.raises(botocore.exceptions.ProfileNotFound):
        nm.AWSCloudAuth(aws_profile="missing").get_ready()
    with pytest.raises(AssertionError):
        nm.AWSCloudAuth(aws_profile="empty").get_ready()


@pytest.mark.parametrize("d, kind", [
    ({"cloud": "local"}, "LocalCloudAuth"),
    ({"cloud": "LOCAL", "aws_profile": "ignored"}, "LocalCloudAuth"),
    ({"cloud": "aws", "aws_access_key_id": "A", "aws_secret_access_key": "S", "aws_session_token": "T",
      "aws_profile": "p"}, "AWSCloudAuth"),
])
def test_factory(nm, d, kind):
    auth = nm.CloudAuthFactory.from_dict(d)
    assert type(auth) is getattr(nm, kind)
    if kind == "AWSCloudAuth":
        assert (auth._aws_access_key_id, auth._aws_secret_access_key, auth.aws_session_token, auth.aws_profile) == \
            ("A", "S", "T", "p")
    else:
        assert auth.is_ready is True


@pytest.mark.parametrize("d, error, text", [
    ({"cloud": "k8s"}, SystemError, "Unknown cloud k8s"),
    ({"cloud": "Gcp"}, SystemError, "Unknown cloud Gcp"),
    ({}, KeyError, "'cloud'"),
    ({"cloud": "AWS", "aws_access_key_id": "A", "aws_secret_access_key": "S"}, KeyError, "'aws_session_token'"),
    (None, TypeError, None),
    ([], TypeError, "Argument 'd' has incorrect type (expected dict, got list)"),
])
def test_factory_failures(nm, d, error, text):
    with pytest.raises(error) as err:
        nm.CloudAuthFactory.from_dict(d)
    if text:
        assert str(err.value) == text
