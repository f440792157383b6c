import logging
import socket

import pytest


@pytest.fixture
def nm():
    import quorvanecore.nimbusmodel as module

    return module


@pytest.fixture
def ad():
    import quorvanecore.accountdesk as module

    return module


@pytest.fixture
def aws_env(monkeypatch, tmp_path):
    """Fake account keys, no shared files, no retries, no other endpoint."""
    import os

    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    monkeypatch.setenv("AWS_DEFAULT_REGION", "us-east-1")
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "aws_config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "aws_credentials"))
    return tmp_path


@pytest.fixture
def managed_policies(monkeypatch):
    """The fake service knows the AWS-managed policies the managers attach
    (slow to load, so only where needed; ask for it before `mocked`)."""
    monkeypatch.setenv("MOTO_IAM_LOAD_MANAGED_POLICIES", "true")


@pytest.fixture
def mocked(aws_env):
    from moto import mock_aws

    with mock_aws():
        yield


@pytest.fixture
def region(nm):
    return nm.AWSRegion("us-east-1", "US East (N. Virginia)", "N. Virginia")


@pytest.fixture
def keys(nm):
    return nm.AWSCloudAuth(aws_access_key_id="AKIAKEYS", aws_secret_access_key="keys-secret")


@pytest.fixture
def iam(mocked):
    """A plain client to set up and read back what the managers leave."""
    import boto3

    return boto3.client("iam", region_name="us-east-1")


@pytest.fixture
def manager(ad, region, keys, mocked):
    return ad.AWSIAMManager(region, keys)


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def lines(self, level=None, name=None):
        return [r.getMessage() for r in self.records
                if (level is None or r.levelname == level) and (name is None or r.name == name)]

    def texts(self):
        """Every record as a handler writes it, tracebacks included."""
        fmt = logging.Formatter("%(name)s %(levelname)s %(message)s")
        return [fmt.format(r) for r in self.records]


@pytest.fixture
def records():
    """Records of the two loggers named after the classes."""
    handler = Records()
    loggers = [logging.getLogger(n) for n in ("AWSIAMManager", "UserManager")]
    old = [lg.level for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.DEBUG)
        lg.addHandler(handler)
    yield handler
    for lg, level in zip(loggers, old):
        lg.removeHandler(handler)
        lg.setLevel(level)


@pytest.fixture
def calls(ad, monkeypatch):
    """IAM and STS operations every manager sends, in order, with their parameters."""
    sent = Sent()

    def record(params, model, **_):
        sent.append((model.name, dict(params)))

    for getter in ("_get_iam_client", "_get_sts_client"):
        original = getattr(ad.AWSIAMManager, getter)

        def wrapped(self, _original=original):
            client = _original(self)
            client.meta.events.register("provide-client-params", record)
            return client

        monkeypatch.setattr(ad.AWSIAMManager, getter, wrapped)
    return sent


class Sent(list):
    def names(self):
        return [name for name, _ in self]


@pytest.fixture
def small_pages(ad, monkeypatch):
    """IAM lists in pages of two: every client asks for MaxItems 2, and the
    fake service pages the lists it would otherwise answer whole."""
    from moto.core.responses import ActionResult
    from moto.iam.responses import IamResponse

    def paged(items, response):
        start = int(response._get_param("Marker") or 0)
        size = response._get_int_param("MaxItems", 100)
        page = items[start:start + size]
        more = start + size < len(items)
        result = {"IsTruncated": more}
        if more:
            result["Marker"] = str(start + size)
        return page, result

    def list_groups(self):
        page, result = paged(list(self.backend.list_groups()), self)
        return ActionResult({"Groups": page, **result})

    def list_groups_for_user(self):
        page, result = paged(list(self.backend.get_groups_for_user(self._get_param("UserName"))), self)
        return ActionResult({"Groups": page, **result})

    monkeypatch.setattr(IamResponse, "list_groups", list_groups)
    monkeypatch.setattr(IamResponse, "list_groups_for_user", list_groups_for_user)

    def force_two(params, **_):
        params["MaxItems"] = 2

    original = ad.AWSIAMManager._get_iam_client

    def wrapped(self):
        client = original(self)
        for op in ("ListGroups", "ListGroupsForUser", "ListAttachedGroupPolicies"):
            client.meta.events.register(f"before-parameter-build.iam.{op}", force_two)
        return client

    monkeypatch.setattr(ad.AWSIAMManager, "_get_iam_client", wrapped)


@pytest.fixture
def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


