"""AWS for tests: moto's `mock_aws` in this process, with fake account keys,
no shared AWS files, no retries and no instance metadata, so no call leaves
the process."""

import contextlib
import os

import pytest


@contextlib.contextmanager
def fake_aws(monkeypatch, folder, region="us-east-1"):
    from moto import mock_aws

    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    monkeypatch.setenv("AWS_DEFAULT_REGION", region)
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(folder / "aws_config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(folder / "aws_credentials"))
    with mock_aws():
        yield


# Fixtures for a test folder's conftest: `from peers.aws import aws_env, ec2`.
@pytest.fixture
def aws_env(monkeypatch, tmp_path):
    with fake_aws(monkeypatch, tmp_path):
        yield


@pytest.fixture
def ec2(aws_env):
    """A plain EC2 client of the fake, to set up and read back."""
    import boto3

    return boto3.client("ec2", region_name="us-east-1")
