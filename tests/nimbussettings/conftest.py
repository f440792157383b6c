import configparser

import pytest

AWS_CREDENTIALS = """\
[dev]
aws_access_key_id = AKIADEVEXAMPLE
aws_secret_access_key = dev/Secret+Key
aws_session_token = dev-token

[ops]
aws_access_key_id = AKIAOPSEXAMPLE
aws_secret_access_key = ops-secret
"""

AWS_CONFIG = """\
[profile sso]
sso_session = corp
sso_account_id = 123456789012
sso_role_name = Developer
region = us-east-1

[sso-session corp]
sso_start_url = https://example.awsapps.com/start
sso_region = us-east-1
"""


@pytest.fixture(autouse=True)
def aws_files(fresh_home, monkeypatch):
    """Temporary AWS files in the test's home; nothing reaches the network."""
    for name in ("AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                 "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    folder = fresh_home / ".aws"
    folder.mkdir()
    (folder / "credentials").write_text(AWS_CREDENTIALS)
    (folder / "config").write_text(AWS_CONFIG)
    return folder


@pytest.fixture
def ns(fresh_home):
    import quorvanecore.nimbussettings as module

    return module


@pytest.fixture
def settings(ns, monkeypatch):
    """A fresh process-wide settings object over this test's home."""
    import quorvanecore.basesettings as bs

    conf = bs.CoreConf()
    monkeypatch.setattr(ns, "basesettings_glbl", conf)
    return conf


@pytest.fixture
def stored(fresh_home):
    """core.conf as the interpreter's own parser reads it back."""

    def read():
        cp = configparser.ConfigParser(interpolation=None)
        with open(fresh_home / ".quorvane" / "core.conf", encoding="utf-8") as f:
            cp.read_file(f)
        return cp

    return read
