import logging

import pytest


@pytest.fixture
def configure(monkeypatch):
    """Configured cloud accounts, written to core.conf and read back by a new cloud manager."""
    import quorvanecore.basesettings as bs
    import quorvanecore.nimbussettings as ns

    monkeypatch.setattr(ns, "basesettings_glbl", bs.CoreConf())

    def configure(*users, region="us-east-1"):
        confs = [ns.CloudConf(user_name=u, cloud_region_name=region, access_key="AK-" + u, secret_key="SK-" + u)
                 for u in users]
        ns.CloudConfManager().set_cloud_config_list(confs, 0 if confs else -1)

    return configure


def k8s_region(nm, name, host="https://console.example", email="ann@example.com"):
    from quorvanecore.wirepods import K8sConfig

    return nm.K8sRegion(K8sConfig(host_url=host, email=email), name=name)


def test_construction(nh, cloud):
    from quorvanecore.basesettings import basesettings_glbl
    from quorvanecore.nimbussettings import CloudConfManager

    assert list(vars(cloud)) == ["basesettings", "nimbussettings_manager", "_node_manager_hashset",
                                 "_node_manager_hashset_lock", "socketlink_pool", "socketlink_pool_lock", "logger",
                                 "is_cloud_vendor_ready"]
    assert cloud.basesettings is basesettings_glbl
    assert type(cloud.nimbussettings_manager) is CloudConfManager
    assert cloud._node_manager_hashset == {} and cloud.socketlink_pool == []
    assert cloud.logger is logging.getLogger("CloudManager")
    assert cloud.is_cloud_vendor_ready is False
    assert type(cloud._node_manager_hashset_lock) is type(nh.threading.Lock())
    assert cloud._node_manager_hashset_lock is not cloud.socketlink_pool_lock
    assert type(cloud).__bases__ == (object,)


def test_same_region_same_manager_first_credentials_win(nh, nm, cloud, aws_region, aws_auth):
    first = cloud._get_node_manager(aws_region, aws_auth, "alice")
    again = cloud._get_node_manager(nm.CloudRegions.find("AWS", "us-east-1"), nm.AWSCloudAuth("x", "y"), "bob")
    assert again is first and cloud.get_node_manager(aws_region) is first
    assert (first.auth, first.username) == (aws_auth, "alice")
    assert type(first) is nh.AWSNodeManager
    assert list(cloud._node_manager_hashset) == [aws_region.hash_key]


@pytest.mark.parametrize("passed_auth, passed_user, configured, expected", [
    (False, None, True, "configured"),       # nothing passed: the configured account
    (True, None, True, "configured"),        # auth alone: the configured account replaces it
    (False, "carl", True, "configured"),     # user alone: both replaced too
    (True, "carl", True, "passed"),          # both passed: used, accounts not consulted
    (True, None, False, "passed-auth"),      # nothing configured: what was passed stays
])
def test_aws_credentials(nh, nm, configure, aws_region, passed_auth, passed_user, configured, expected):
    configure("dora") if configured else configure()
    cloud = nh.CloudManager()
    auth = nm.AWSCloudAuth("AK-passed", "SK-passed") if passed_auth else None
    if expected == "passed-auth":
        with pytest.raises(AssertionError):  # no user name: the AWS manager refuses
            cloud._get_node_manager(aws_region, auth, passed_user)
        assert cloud._node_manager_hashset == {}
        return
    manager = cloud._get_node_manager(aws_region, auth, passed_user)
    if expected == "configured":
        assert manager.username == "dora"
        assert manager.auth.aws_access_key_id == "AK-dora"
    else:
        assert manager.auth is auth and manager.username == "carl"


def test_configured_account_of_another_region_is_not_used(nh, nm, configure, aws_region):
    configure("dora", region="eu-west-1")
    cloud = nh.CloudManager()
    with pytest.raises(AssertionError):
        cloud.get_node_manager(aws_region)
    assert cloud._node_manager_hashset == {}
    configure("erin")  # the next call tries again
    cloud = nh.CloudManager()
    assert cloud.get_node_manager(aws_region).username == "erin"


@pytest.mark.parametrize("cloud_text", ["gcp", "aws", "Local", None])
def test_unsupported_cloud(nm, cloud, cloud_text):
    region = nm.CloudRegion(cloud_text, "x", "long", "short")
    with pytest.raises(NotImplementedError) as err:
        cloud.get_node_manager(region)
    assert str(err.value) == f"Cloud Region {cloud_text} is not supported"
    assert cloud._node_manager_hashset == {}


def test_k8s_cloud_needs_a_k8s_region(nm, cloud):
    with pytest.raises(AssertionError) as err:
        cloud.get_node_manager(nm.CloudRegion("k8s", "x", "long", "short"))
    assert err.value.args == ()
    assert cloud._node_manager_hashset == {}


def test_k8s_regions_share_a_manager_by_console_and_user(nh, nm, cloud):
    a = cloud.get_node_manager(k8s_region(nm, "one"))
    assert type(a) is nh.K8sNodeManager
    assert cloud.get_node_manager(k8s_region(nm, "two")) is a
    assert cloud.get_node_manager(k8s_region(nm, "one", email="bob@example.com")) is not a
    assert len(cloud._node_manager_hashset) == 2


def test_local_regions_get_managers_of_their_own(nh, nm, cloud):
    container = cloud.get_node_manager(nm.LocalContainerRegion())
    files = cloud.get_node_manager(nm.LocalRegion())
    assert type(container) is type(files) is nh.LocalContainerNodeManager
    assert container is not files
    assert cloud.get_node_manager(nm.LocalContainerRegion()) is container


def test_missing_region(cloud):
    assert cloud._get_cached_node_manager(None) is None
    with pytest.raises(AttributeError):
        cloud.get_node_manager(None)
    assert cloud._node_manager_hashset == {}


def test_cache_replaces_under_the_hash_key(nm, cloud):
    region = k8s_region(nm, "one")
    cloud._cache_node_manager(region, "first")
    cloud._cache_node_manager(k8s_region(nm, "two"), "second")
    assert cloud._node_manager_hashset == {region.hash_key: "second"}
    assert cloud.get_node_manager(region) == "second"


def test_registry_lock_held_elsewhere(nm, cloud, held):
    held(cloud._node_manager_hashset_lock)
    for call in (lambda: cloud.get_node_manager(k8s_region(nm, "one")),
                 lambda: cloud._cache_node_manager(k8s_region(nm, "one"), object())):
        with pytest.raises(TimeoutError) as err:
            call()
        assert err.value.args == ()
    assert cloud._node_manager_hashset == {}


class RecordingLock:
    def __init__(self):
        self.calls = []

    def acquire(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return True

    def release(self):
        pass


def test_registry_lock_waits_three_seconds(nm, cloud):
    cloud._node_manager_hashset_lock = lock = RecordingLock()
    cloud.get_node_manager(k8s_region(nm, "one"))
    assert lock.calls and all(c == ((), {"timeout": 3}) for c in lock.calls)


def test_private_manager_shares_nothing_with_the_global(nh, nm):
    region = k8s_region(nm, "one")
    shared = nh.cloud_manager_glbl.get_node_manager(region)
    private = nh.CloudManager()
    assert private._get_cached_node_manager(region) is None
    assert private.get_node_manager(region) is not shared
    assert private.nimbussettings_manager is not nh.cloud_manager_glbl.nimbussettings_manager
    assert private.socketlink_pool is not nh.cloud_manager_glbl.socketlink_pool
