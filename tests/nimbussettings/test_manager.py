import logging
import stat

import pytest


@pytest.fixture
def manager(ns, settings):
    return ns.CloudConfManager


def conf(ns, user, region="us-east-1", **kwargs):
    kwargs.setdefault("access_key", "AK-" + user)
    kwargs.setdefault("secret_key", "SK-" + user)
    return ns.CloudConf(user_name=user, cloud_region_name=region, **kwargs)


def sections(stored):
    cp = stored()
    return {name: dict(cp[name]) for name in cp.sections() if name.startswith("cloud_config_")}


def test_construction_holds_the_shared_settings(ns, settings, manager, log):
    m = manager()
    assert list(vars(m)) == ["basesettings", "logger"]
    assert m.basesettings is settings and m.logger.logger.name == "quorvane"
    assert m.get_cloud_config_list() == []
    assert m.get_nimbussettings(ns.CloudRegions.find("AWS", "us-east-1")) is None
    assert m.get_default_nimbussettings() is None
    assert log.records == []


def test_stored_sections_read_back_by_configparser(ns, manager, stored, fresh_home):
    m = manager()
    m.set_cloud_config_list([ns.CloudConf(profile="dev", cloud_region_name="eu-west-1"),
                             conf(ns, "alice", account_id="42", mfa_device="arn:mfa", instance_profile_name="role")], 1)
    assert sections(stored) == {
        "cloud_config_0": {"cloud": "AWS", "cloud_region": "eu-west-1", "profile": "dev"},
        "cloud_config_1": {"cloud": "AWS", "cloud_region": "us-east-1", "account_id": "42", "user_name": "alice",
                           "access_key": "AK-alice", "secret_key": "SK-alice", "instance_profile_name": "role",
                           "mfa_device": "arn:mfa"},
    }
    assert stored()["cloud"]["default_config"] == "1"
    assert stat.S_IMODE((fresh_home / ".quorvane" / "core.conf").stat().st_mode) == 0o600
    assert m.get_default_nimbussettings().user_name == "alice"
    assert [c.user_name for c in m.get_cloud_config_list()] == [None, "alice"]


def test_first_configuration_of_a_region_wins(ns, manager):
    m = manager()
    m.set_cloud_config_list([conf(ns, "a", "eu-west-1"), conf(ns, "b"), conf(ns, "c"), conf(ns, "d", None)])
    assert m.get_nimbussettings(ns.CloudRegions.find("aws", "US-EAST-1")).user_name == "b"
    assert m.get_nimbussettings(ns.CloudRegions.find("AWS", "ap-south-1")) is None
    assert m.get_nimbussettings(None).user_name == "d"


def test_default_index_given_or_left(ns, manager, stored, settings):
    m = manager()
    m.set_cloud_config_list([conf(ns, "a"), conf(ns, "b"), conf(ns, "c")], 2)
    m.set_cloud_config_list([conf(ns, "x")])
    assert stored()["cloud"]["default_config"] == "2"  # left as it was, now beyond the end
    assert m.get_default_nimbussettings() is None
    m.set_cloud_config_list([conf(ns, "x"), conf(ns, "y")], 0)
    assert stored()["cloud"]["default_config"] == "0"
    assert m.get_default_nimbussettings().user_name == "x"
    m.set_cloud_config_list([])
    assert sections(stored) == {}


@pytest.mark.parametrize("users,default,delete,left,new_default", [
    ("abc", 1, "b", "ac", 0),      # the default goes: the first remaining one takes over
    ("a", 0, "a", "", -1),         # the only one goes: no default
    ("abc", 2, "a", "bc", 1),      # one before the default goes: the same account stays the default
    ("abc", 0, "c", "ab", 0),      # one after the default goes: nothing moves
    ("abc", -1, "a", "bc", -1),    # no default
    ("ab", 2, "a", "b", 2),        # an index that named nothing still names nothing
])
def test_delete(ns, manager, stored, users, default, delete, left, new_default):
    m = manager()
    m.set_cloud_config_list([conf(ns, u) for u in users], default)
    before_default = m.get_default_nimbussettings()
    assert m.delete_cloud_config(conf(ns, delete)) is True
    assert [s["user_name"] for s in sections(stored).values()] == list(left)
    assert stored()["cloud"]["default_config"] == str(new_default)
    if before_default is not None and before_default.user_name != delete:
        assert m.get_default_nimbussettings() == before_default


def test_delete_finds_a_configuration_by_identity(ns, manager, stored):
    m = manager()
    m.set_cloud_config_list([conf(ns, "a"), conf(ns, "b")], 0)
    assert m.delete_cloud_config(conf(ns, "b", access_key="other", secret_key="other", mfa_device="m")) is True
    assert [s["user_name"] for s in sections(stored).values()] == ["a"]


def test_delete_keeps_an_account_another_process_added(ns, manager, stored, run_py):
    m = manager()
    m.set_cloud_config_list([conf(ns, "a"), conf(ns, "b")], 1)
    run_py("""
        from quorvanecore.basesettings import basesettings_glbl
        basesettings_glbl.add_cloud_config({"cloud": "AWS", "cloud_region": "us-east-1", "user_name": "c",
                                            "access_key": "AK-c", "secret_key": "SK-c"})
    """)
    assert m.delete_cloud_config(conf(ns, "a")) is True
    assert [(s["user_name"], s["secret_key"]) for s in sections(stored).values()] == [("b", "SK-b"), ("c", "SK-c")]
    assert stored()["cloud"]["default_config"] == "0"
    assert [c.user_name for c in m.get_cloud_config_list()] == ["b", "c"]


def test_delete_of_what_is_not_stored_changes_nothing(ns, manager, fresh_home):
    m = manager()
    m.set_cloud_config_list([conf(ns, "a"), conf(ns, "b")], 1)
    path = fresh_home / ".quorvane" / "core.conf"
    before = path.read_bytes()
    assert m.delete_cloud_config(conf(ns, "zed")) is False
    assert path.read_bytes() == before
    with pytest.raises(AttributeError, match="^'other' must be type of CloudConf$"):
        m.delete_cloud_config("a")
    with pytest.raises(AssertionError, match="^You must provide a cloud conf to delete$"):
        m.delete_cloud_config(None)
    assert path.read_bytes() == before
    m.set_cloud_config_list([])
    assert m.delete_cloud_config("a") is False


def test_broken_section_fails_the_list_but_not_the_manager(ns, manager, settings, log):
    settings.cloud_config_list = [{"cloud": "AWS", "cloud_region": "xx-nowhere-1", "profile": "dev"}]
    m = manager()
    assert log.lines(logging.WARNING) == ["Could not get default cloud conf"]
    (record,) = log.records
    assert record.exc_info and "Cold not find AWS xx-nowhere-1" in str(record.exc_info[1])
    assert m.get_default_nimbussettings() is None
    assert log.lines(logging.WARNING) == ["Could not get default cloud conf"] * 2
    with pytest.raises(SystemError):
        m.get_cloud_config_list()
    with pytest.raises(SystemError):
        m.get_nimbussettings(None)


def test_start_up_prepares_the_default_profile(ns, manager, settings, monkeypatch, log):
    prepared = []
    real = ns.AWSCloudAuth.get_ready

    def spy(self):
        real(self)
        prepared.append((self.aws_profile, self.is_ready))

    monkeypatch.setattr(ns.AWSCloudAuth, "get_ready", spy)
    settings.cloud_config_list = [{"cloud": "AWS", "profile": "ops"}, {"cloud": "AWS", "profile": "dev"}]
    settings.cloud__default_config_index = 1
    manager()
    assert prepared == [("dev", True)]
    assert log.records == []


def test_start_up_with_an_sso_profile_only_warns(ns, manager, settings, log):
    settings.cloud_config_list = [{"cloud": "AWS", "profile": "sso"}]
    manager()
    assert log.lines() == ["SSO Login feature is disabled."]
    assert log.records[0].levelno == logging.WARNING and not log.records[0].exc_info


def test_start_up_failure_is_logged(ns, manager, settings, log):
    settings.cloud_config_list = [{"cloud": "AWS", "profile": "nobody"}]
    m = manager()
    (record,) = log.errors()
    assert record.getMessage() == "Could not startup CloudConfManager"
    assert "nobody" in str(record.exc_info[1])
    assert m.get_cloud_config_list()[0].profile == "nobody"


def test_from_profile(ns, manager, log):
    m = manager()
    c = m.from_profile("dev")
    assert c.is_ready and c.cloud == "AWS" and c.cloud_region is None
    assert c.cloud_auth.to_dict()["aws_session_token"] == "dev-token"
    assert m.get_cloud_config_list() == []
    sso = m.from_profile("sso")
    assert not sso.is_ready and log.lines() == ["SSO Login feature is disabled."]
    with pytest.raises(OSError, match="^AWS local profile or QVN profile is not valid$"):
        m.from_profile("")
    with pytest.raises(TypeError, match="^Argument 'profile' has incorrect type"):
        m.from_profile(b"dev")
    with pytest.raises(Exception, match="nobody"):
        m.from_profile("nobody")


def test_secret_key_is_never_logged(ns, manager, settings, log, fresh_home):
    secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
    settings.cloud_config_list = [{"cloud": "AWS", "cloud_region": "xx-nowhere-1", "access_key": "AK",
                                   "secret_key": secret},
                                  {"cloud": "AWS", "access_key": "AK", "secret_key": secret, "user_name": "x"}]
    m = manager()
    m.get_default_nimbussettings()
    settings.cloud__default_config_index = 1
    ns.CloudConfManager()
    formatter = logging.Formatter()
    texts = [formatter.format(r) for r in log.records]
    assert texts and not any(secret in t for t in texts)
    log_file = fresh_home / ".quorvane" / "logs" / "quorvane.log"
    assert not log_file.exists() or secret not in log_file.read_text(errors="replace")


def test_import_names(run_py):
    proc = run_py(
        """
        import quorvanecore.nimbussettings as ns
        import quorvanecore.basesettings as bs, quorvanecore.nimbusmodel as nm, quorvanecore.toolbelt as tb
        assert ns.basesettings_glbl is bs.basesettings_glbl and ns.log_manager_glbl is bs.log_manager_glbl
        assert all(getattr(ns, n) is getattr(nm, n) for n in ("CloudAuth", "CloudRegion", "CloudRegions", "AWSCloudAuth"))
        assert ns.SSOError is tb.SSOError
        assert not any(isinstance(v, ns.CloudConfManager) for v in vars(ns).values())
        """
    )
    assert proc.returncode == 0


@pytest.mark.parametrize("given", [None, 5, "conf", "single"])
def test_configuration_list_of_the_wrong_kind_changes_nothing(ns, manager, stored, given):
    m = manager()
    m.set_cloud_config_list([conf(ns, "a")], 0)
    before = sections(stored)
    if given == "single":
        given = conf(ns, "b")
    with pytest.raises(TypeError, match=r"^Argument 'nimbussettings_list' has incorrect type \(expected list, got "):
        m.set_cloud_config_list(given)
    assert sections(stored) == before


def test_setting_the_list_again_after_another_process_deleted_an_account_stores_it(ns, manager, stored, run_py):
    # The list this process sets is the one it read once; another process
    # deleted an account of it since. The later, explicit set must land.
    m = manager()
    m.set_cloud_config_list([conf(ns, "a")], 0)
    run_py("""
        from quorvanecore.nimbussettings import CloudConfManager
        m = CloudConfManager()
        assert m.delete_cloud_config(m.get_cloud_config_list()[0])
    """)
    m.set_cloud_config_list([conf(ns, "a")], 0)
    assert [s["user_name"] for s in sections(stored).values()] == ["a"]
    assert [c.user_name for c in m.get_cloud_config_list()] == ["a"]
