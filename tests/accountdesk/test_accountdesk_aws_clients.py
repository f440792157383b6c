import pytest


def client_setup(client):
    """(region, proxies, verify, access key) a client was made with."""
    creds = client._request_signer._credentials
    return (client.meta.region_name, client.meta.config.proxies, client._endpoint.http_session._verify,
            creds.access_key if creds else None)


@pytest.fixture
def profile_files(aws_env):
    (aws_env / "aws_credentials").write_text(
        "[qv]\naws_access_key_id = AKIAPROFILE\naws_secret_access_key = profile-secret\n")
    (aws_env / "aws_config").write_text("[profile qv]\nregion = eu-west-1\n")


@pytest.fixture
def proxy_conf(monkeypatch, fresh_home):
    """A configuration of the test's own in place of the process-wide one."""
    import quorvanecore.basesettings as bs

    def make(host=None, port=None, disable_ssl=False):
        conf = bs.CoreConf()
        if port:
            conf.network__proxy_port = port
        if host:
            conf.network__proxy_host = host
        conf.network__proxy_disable_ssl = disable_ssl
        monkeypatch.setattr(bs, "basesettings_glbl", conf)
        return conf

    return make


def test_clients_from_keys(ad, region, keys, mocked):
    m = ad.AWSIAMManager(region, keys)
    assert list(vars(m)) == ["region", "auth", "logger", "basesettings", "iam_client", "sts_client"]
    assert m.iam_client.meta.service_model.service_name == "iam"
    assert m.sts_client.meta.service_model.service_name == "sts"
    # IAM is a global service: botocore names its region so.
    assert client_setup(m.iam_client) == ("aws-global", None, True, "AKIAKEYS")
    assert client_setup(m.sts_client) == ("us-east-1", None, True, "AKIAKEYS")
    assert m.logger.name == "AWSIAMManager"


def test_clients_from_profile(ad, nm, region, profile_files, mocked):
    # The profile wins over keys given beside it.
    auth = nm.AWSCloudAuth(aws_access_key_id="AKIAKEYS", aws_secret_access_key="s", aws_profile="qv")
    m = ad.AWSIAMManager(region, auth)
    assert client_setup(m.iam_client)[3] == client_setup(m.sts_client)[3] == "AKIAPROFILE"
    # The region comes from the region object, not the profile.
    assert m.sts_client.meta.region_name == "us-east-1"
    user, result = m.who_am_i()
    assert result.success and user.account_id == "123456789012"


def test_empty_profile_means_keys(ad, nm, region, profile_files, mocked):
    auth = nm.AWSCloudAuth(aws_access_key_id="AKIAKEYS", aws_secret_access_key="s", aws_session_token="tok",
                           aws_profile="")
    m = ad.AWSIAMManager(region, auth)
    assert m.sts_client._request_signer._credentials.token == "tok"
    assert client_setup(m.sts_client)[3] == "AKIAKEYS"


def test_no_proxy_ignores_ssl_flag(ad, region, keys, mocked, proxy_conf):
    proxy_conf(disable_ssl=True)
    m = ad.AWSIAMManager(region, keys)
    assert client_setup(m.iam_client)[1:3] == (None, True)


@pytest.mark.parametrize("disable_ssl, verify", [(True, False), (False, True)])
@pytest.mark.parametrize("profile", [None, "qv"])
def test_clients_through_proxy(ad, nm, region, profile_files, mocked, proxy_conf, disable_ssl, verify, profile):
    proxy_conf(host="10.0.0.1", port="3128", disable_ssl=disable_ssl)
    auth = nm.AWSCloudAuth(aws_access_key_id="AKIAKEYS", aws_secret_access_key="s", aws_profile=profile)
    m = ad.AWSIAMManager(region, auth)
    expected = {"http": "http://10.0.0.1:3128", "https": "http://10.0.0.1:3128"}
    key = "AKIAPROFILE" if profile else "AKIAKEYS"
    for client in (m.iam_client, m.sts_client):
        assert client_setup(client)[1:] == (expected, verify, key)


def test_proxy_without_port_gives_empty_proxies(ad, region, keys, mocked, proxy_conf):
    proxy_conf(host="proxy.example")
    m = ad.AWSIAMManager(region, keys)
    assert client_setup(m.sts_client)[1:3] == ({"http": None, "https": None}, True)


@pytest.mark.parametrize("pair, message", [
    (("a",), "not enough values to unpack (expected 2, got 1)"),
    (("a", "b", "c"), "too many values to unpack (expected 2)"),
])
def test_proxy_pair_must_have_two_items(ad, region, keys, mocked, proxy_conf, monkeypatch, pair, message):
    conf = proxy_conf(host="10.0.0.1", port="3128")
    monkeypatch.setattr(type(conf), "get_proxy_conf_tuple", lambda self: pair)
    with pytest.raises(ValueError) as err:
        ad.AWSIAMManager(region, keys)
    assert str(err.value) == message


def test_other_credentials_refused(ad, nm, region, mocked, monkeypatch):
    made = []
    monkeypatch.setattr(ad.AWSIAMManager, "_create_session", lambda self: made.append(1))
    with pytest.raises(AssertionError) as err:
        ad.AWSIAMManager(region, nm.LocalCloudAuth())
    assert err.value.args == () and made == []


def test_every_manager_opens_its_own_sessions(ad, region, keys, mocked, monkeypatch):
    opened = []
    original = ad.AWSIAMManager._create_session

    def counting(self):
        opened.append(self)
        return original(self)

    monkeypatch.setattr(ad.AWSIAMManager, "_create_session", counting)
    first, second = ad.AWSIAMManager(region, keys), ad.AWSIAMManager(region, keys)
    assert opened == [first, first, second, second]
    assert len({id(c) for c in (first.iam_client, first.sts_client, second.iam_client, second.sts_client)}) == 4
