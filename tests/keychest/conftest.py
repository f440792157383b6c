import pytest

from peers.aws import aws_env, ec2  # noqa: F401  (moto's EC2 for the tests here)


@pytest.fixture
def kc():
    from quorvanecore import keychest

    return keychest


@pytest.fixture
def key_dir(tmp_path):
    folder = tmp_path / "key_pairs"
    folder.mkdir()
    return folder


@pytest.fixture
def region():
    from quorvanecore.nimbusmodel import CloudRegions

    return CloudRegions.find("AWS", "us-east-1")


@pytest.fixture
def auth():
    from quorvanecore.nimbusmodel import AWSCloudAuth

    return AWSCloudAuth("testing", "testing")


@pytest.fixture
def month(kc, monkeypatch):
    """Fixes the local date the key pair names are made from."""
    import datetime as real
    import types

    def set_month(year, month):
        class Fixed(real.datetime):
            @classmethod
            def now(cls, tz=None):
                return real.datetime(year, month, 15, 12, 0, 0)

        monkeypatch.setattr(kc, "datetime", types.SimpleNamespace(datetime=Fixed))

    return set_month
