import threading

import pytest

OPERATIONS = [
    "__init__", "_create_session", "_get_client", "list_instance_templates", "launch_node", "list_instances",
    "start_node", "stop_node", "terminate_node", "create_key_pair", "delete_key_pair", "_get_default_vpc_id",
    "_get_security_group_id", "_create_security_group", "_list_inbound_security_group_rules",
    "_add_inbound_security_group_rules", "list_instance_types", "_check_and_get_security_group_id",
    "_add_not_existing_inbound_rules",
]


CLIENT_LOCK_TIMEOUT = "Could not acquire aws_node_manager_client_lock within 3 seconds"


def client_setup(client):
    """(service, region, retries, proxies, verify, access key) a client was made with."""
    creds = client._request_signer._credentials
    return (client.meta.service_model.service_name, client.meta.region_name, client.meta.config.retries,
            client.meta.config.proxies, client._endpoint.http_session._verify, creds.access_key if creds else None)


def test_class_frame(nh):
    cls = nh.AWSNodeManager
    assert cls.__bases__ == (nh.NodeManager, nh.CloudKeyPairManager)
    assert [k for k in vars(cls) if k in OPERATIONS or not k.startswith("_")] == OPERATIONS
    assert not cls.__abstractmethods__
    assert isinstance(vars(cls)["_create_session"], staticmethod)
    import inspect

    for name in ("launch_node", "start_node", "terminate_node", "create_key_pair", "list_instance_templates"):
        assert inspect.signature(getattr(cls, name)) == inspect.signature(getattr(nh.NodeManager, name, None)
                                                                         or getattr(nh.CloudKeyPairManager, name))


def test_construction(nh, region, keys, conf):
    m = nh.AWSNodeManager(region, keys, "alice")
    assert list(vars(m)) == ["basesettings", "logger", "region", "_NodeManager__node_list",
                             "_NodeManager__node_list_lock", "auth", "username"]
    assert m.auth is keys and m.username == "alice" and m.region is region and m.basesettings is conf
    assert m.get_node_list() == []


@pytest.mark.parametrize("args", ["no auth", "other auth", "no user"])
def test_construction_refused(nh, nm, region, keys, args):
    auth, user = {"no auth": (None, "u"), "other auth": (nm.LocalCloudAuth(), "u"), "no user": (keys, None)}[args]
    with pytest.raises(AssertionError) as err:
        nh.AWSNodeManager(region, auth, user)
    assert str(err.value) == ""


def test_user_name_must_be_text(nh, region):
    # Refused before the credentials are even looked at.
    with pytest.raises(TypeError, match="username"):
        nh.AWSNodeManager(region, None, 7)


def test_client_from_keys(aws):
    client = aws._get_client()
    # botocore counts `max_attempts` 1 as one retry: two attempts in all.
    retries = {"total_max_attempts": 2, "mode": "standard"}
    assert client_setup(client) == ("ec2", "us-east-1", retries, {}, True, "AKIAKEYS")
    # Clients are thread-safe: a manager builds one and keeps it.
    assert aws._get_client() is client


def test_changed_proxy_settings_give_a_new_client(aws, conf):
    before = aws._get_client()
    conf.network__proxy_port = "3128"
    conf.network__proxy_host = "10.0.0.1"
    after = aws._get_client()
    assert after is not before and client_setup(after)[3]["https"] == "http://10.0.0.1:3128"
    assert aws._get_client() is after


@pytest.mark.parametrize("profile, token, expected", [
    ("qv", None, ("AKIAPROFILE", None)),
    ("", "tok", ("AKIAKEYS", "tok")),
    (None, None, ("AKIAKEYS", None)),
])
def test_session(nh, nm, aws_env, tmp_path, profile, token, expected):
    (tmp_path / "aws_credentials").write_text(
        "[qv]\naws_access_key_id = AKIAPROFILE\naws_secret_access_key = profile-secret\n")
    auth = nm.AWSCloudAuth(aws_access_key_id="AKIAKEYS", aws_secret_access_key="s", aws_session_token=token,
                           aws_profile=profile)
    creds = nh.AWSNodeManager._create_session(auth).get_credentials()
    assert (creds.access_key, creds.token) == expected


@pytest.mark.parametrize("disable_ssl, verify", [(True, False), (False, True)])
def test_client_through_proxy(aws, conf, disable_ssl, verify):
    conf.network__proxy_port = "3128"
    conf.network__proxy_host = "10.0.0.1"
    conf.network__proxy_disable_ssl = disable_ssl
    proxies = {"http": "http://10.0.0.1:3128", "https": "http://10.0.0.1:3128"}
    assert client_setup(aws._get_client())[3:5] == (proxies, verify)


def test_no_proxy_ignores_ssl_flag(aws, conf):
    conf.network__proxy_disable_ssl = True
    assert client_setup(aws._get_client())[3:5] == ({}, True)


class CountedSessions:
    def __init__(self, nh, monkeypatch):
        self.made = 0
        original = nh.AWSNodeManager._create_session

        def create(auth):
            self.made += 1
            return original(auth)

        monkeypatch.setattr(nh.AWSNodeManager, "_create_session", staticmethod(create))


def test_lock_held_elsewhere(nh, aws, monkeypatch, held):
    sessions = CountedSessions(nh, monkeypatch)
    held(nh.aws_node_manager_client_lock)
    with pytest.raises(TimeoutError) as err:
        aws._get_client()
    assert str(err.value) == CLIENT_LOCK_TIMEOUT
    assert sessions.made == 0


def test_a_kept_client_needs_no_lock(nh, aws, held):
    client = aws._get_client()
    held(nh.aws_node_manager_client_lock)
    assert aws._get_client() is client


def test_lock_taken_with_three_seconds(nh, aws, monkeypatch):
    asked = []

    class Refusing:
        def acquire(self, blocking=True, timeout=-1):
            asked.append(timeout)
            return False

        def release(self):
            raise AssertionError("released a lock it never took")

    monkeypatch.setattr(nh, "aws_node_manager_client_lock", Refusing())
    # Errors other than EC2's pass the operations unchanged.
    for call in (aws._get_client, aws.list_instances, lambda: aws.create_key_pair("k", "u"),
                 aws.list_instance_templates):
        with pytest.raises(TimeoutError):
            call()
    assert asked == [3, 3, 3, 3]


def test_lock_free_after_failed_session(nh, nm, region, conf, aws_env):
    import botocore.exceptions

    m = nh.AWSNodeManager(region, nm.AWSCloudAuth(aws_profile="no-such-profile"), "alice")
    with pytest.raises(botocore.exceptions.ProfileNotFound):
        m._get_client()
    assert nh.aws_node_manager_client_lock.acquire(blocking=False)
    nh.aws_node_manager_client_lock.release()


def test_lock_is_module_global(nh):
    assert type(nh.aws_node_manager_client_lock) is type(threading.Lock())


def test_instance_types_need_no_request(aws, sent):
    types, result = aws.list_instance_types()
    assert types == [] and result.success
    assert sent == []


def test_checks_follow_optimize_flag(run_py):
    # Under -O the assertions are skipped; the text check of the user name is not an assertion.
    proc = run_py("""
        import quorvanecore.nimbushost as nh
        region = nh.CloudRegions.get_default_aws_region()
        m = nh.AWSNodeManager(region, None, None)
        print(m.auth, m.username)
        try:
            nh.AWSNodeManager(region, None, 5)
        except TypeError as e:
            print("TypeError")
    """, "-O")
    assert proc.stdout.split() == ["None", "None", "TypeError"]
