"""EC2 node managers against moto's EC2 in this process."""

import pytest

# `aws_env` (moto's EC2 in this process) and `ec2` (a plain client to set up
# and read back) come from peers.aws through the folder above.


def on_sessions(nh, monkeypatch, event, handler):
    """Registers the handler on every session the managers open; their
    clients inherit it."""
    original = nh.AWSNodeManager._create_session

    def create(auth):
        session = original(auth)
        session.events.register(event, handler)
        return session

    monkeypatch.setattr(nh.AWSNodeManager, "_create_session", staticmethod(create))


class Sent(list):
    """(operation, parameters) of every request, as botocore receives them."""

    def names(self):
        return [name for name, _ in self]

    def of(self, name):
        return [params for op, params in self if op == name]


@pytest.fixture
def sent(nh, monkeypatch):
    import copy

    calls = Sent()

    def record(params, model, **_):
        calls.append((model.name, copy.deepcopy(params)))

    on_sessions(nh, monkeypatch, "provide-client-params.ec2", record)
    return calls


@pytest.fixture
def answer(nh, monkeypatch):
    """answer(operation, parsed, status=400): EC2 answers that operation (e.g.
    "RunInstances") with the given parsed answer, and nothing is sent."""
    import botocore.awsrequest

    answers = {}

    def reply(model, **_):
        if model.name in answers:
            parsed, status = answers[model.name]
            return botocore.awsrequest.AWSResponse("https://ec2.invalid", status, {}, None), parsed
        return None

    on_sessions(nh, monkeypatch, "before-call.ec2", reply)

    def add(operation, parsed, status=400):
        answers[operation] = (parsed, status)

    return add


@pytest.fixture
def conf(nh, monkeypatch):
    """A configuration of the test's own in place of the process-wide one."""
    import quorvanecore.basesettings as bs

    conf = bs.CoreConf()
    monkeypatch.setattr(nh, "basesettings_glbl", conf)
    return conf


@pytest.fixture
def keys(nm):
    return nm.AWSCloudAuth(aws_access_key_id="AKIAKEYS", aws_secret_access_key="keys-secret")


@pytest.fixture
def aws(nh, region, keys, conf, aws_env, sent):
    """The manager of the test region for user "alice"; its requests land in `sent`."""
    return nh.AWSNodeManager(region, keys, "alice")
