"""AWS for tests: moto's `mock_aws` in this process, with fake account keys,
no shared AWS files, no retries and no instance metadata, so no call leaves
the process."""

import contextlib
import itertools
import os

import pytest


# Account ids no test data uses as an owner (those start with 1 or 4).
_accounts = itertools.count(int(f"9{os.getpid() % 100000:05d}000000"))


def fresh_account():
    """An account id of its own for each fake: moto keeps state per account,
    and a reset at the start of a mock does not always reach every service
    (resetting one service can bring another's state back in some releases),
    so a test never looks at an account an earlier test used."""
    return str(next(_accounts))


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
    monkeypatch.setenv("MOTO_ACCOUNT_ID", fresh_account())
    with mock_aws():
        yield


# Fixtures for a test folder's conftest: `from peers.aws import aws_env, ec2`
# (`s3` and `s3_conf` for object storage).
@pytest.fixture
def aws_env(monkeypatch, tmp_path):
    with fake_aws(monkeypatch, tmp_path):
        yield


@pytest.fixture
def ec2(aws_env):
    """A plain EC2 client of the fake, to set up and read back."""
    import boto3

    return boto3.client("ec2", region_name="us-east-1")


BUCKETS = ("src", "dst")


@pytest.fixture
def s3(aws_env):
    """A plain S3 client of the fake (the worker stand-in's threads reach the
    same fake), with the buckets "src" and "dst"."""
    import boto3

    client = boto3.client("s3", region_name="us-east-1")
    for bucket in BUCKETS:
        client.create_bucket(Bucket=bucket)
    return client


@pytest.fixture
def s3_conf():
    """s3_conf(bucket): the system's S3 connection configuration of a bucket
    of the fake."""
    from quorvanecore.wirebase import S3ConnConf

    def make(bucket):
        return S3ConnConf(aws_region="us-east-1", aws_access_key_id="testing", aws_secret_access_key="testing",
                          s3_bucket=bucket)

    return make


def s3_objects(client, bucket):
    """{key: bytes} of every object in `bucket`."""
    listed = client.list_objects_v2(Bucket=bucket).get("Contents", [])
    return {o["Key"]: client.get_object(Bucket=bucket, Key=o["Key"])["Body"].read() for o in listed}


def seed_images(monkeypatch, folder, images):
    """moto's EC2 lists exactly `images`, (id, name, owner, public, creation
    date) each, in that order."""
    import json

    # Imported before the variable is set, so what moto loads by default stays its own.
    import moto.ec2.models.amis as amis

    path = folder / "amis.json"
    path.write_text(json.dumps([
        {"ami_id": i, "name": n, "description": n, "owner_id": o, "public": p, "creation_date": d,
         "virtualization_type": "hvm", "architecture": "x86_64", "state": "available", "image_type": "machine",
         "hypervisor": "xen", "root_device_name": "/dev/sda1", "root_device_type": "ebs"}
        for i, n, o, p, d in images]))
    monkeypatch.setenv("MOTO_AMIS_PATH", str(path))

    # moto reads the file named there once, at its import, and then changes
    # the records it loaded: each load of the images reads the file afresh.
    class FromFile(list):
        def __iter__(self):
            return iter(json.loads(path.read_text()))

    monkeypatch.setattr(amis, "AMIS", FromFile())
