import pytest

from hostile_calls import Text


@pytest.fixture
def CloudConf(ns):
    return ns.CloudConf


def test_nothing_to_authenticate_with(CloudConf):
    with pytest.raises(EnvironmentError) as err:
        CloudConf()
    assert type(err.value) is OSError
    assert str(err.value) == "AWS local profile or QVN profile is not valid"


def test_fields_in_order(CloudConf):
    c = CloudConf("AWS", "dev", "123", "alice", "AK", "SK", "us-east-1", "role", "mfa")
    assert list(vars(c)) == ["cloud", "profile", "account_id", "user_name", "access_key", "secret_key",
                             "instance_profile_name", "mfa_device", "cloud_auth", "cloud_region_name", "cloud_region"]
    assert (c.cloud, c.profile, c.account_id, c.user_name, c.access_key, c.secret_key, c.cloud_region_name,
            c.instance_profile_name, c.mfa_device) == ("AWS", "dev", "123", "alice", "AK", "SK", "us-east-1", "role", "mfa")


def test_profile_credentials_are_loaded_only_on_demand(ns, CloudConf):
    c = CloudConf(profile="dev")
    assert c.cloud == "AWS" and c.cloud_region is None and c.cloud_region_name is None
    assert type(c.cloud_auth) is ns.AWSCloudAuth and c.cloud_auth.aws_profile == "dev"
    assert c.is_ready is False
    c.cloud_auth.get_ready()
    assert c.is_ready is True
    assert c.cloud_auth.to_dict()["aws_secret_access_key"] == "dev/Secret+Key"


@pytest.mark.parametrize("kwargs,ready_keys", [
    ({"access_key": "AK", "secret_key": "SK"}, ("AK", "SK")),
    ({"profile": "", "access_key": "AK", "secret_key": "SK"}, ("AK", "SK")),
    ({"access_key": "", "secret_key": ""}, ("", "")),
])
def test_key_pair_is_ready_at_once(CloudConf, kwargs, ready_keys):
    c = CloudConf(**kwargs)
    assert c.is_ready is True
    d = c.cloud_auth.to_dict()
    assert (d["aws_access_key_id"], d["aws_secret_access_key"]) == ready_keys
    assert d["aws_profile"] is None


@pytest.mark.parametrize("kwargs", [{"access_key": "AK"}, {"secret_key": "SK"}, {"profile": ""},
                                    {"profile": None, "access_key": None, "secret_key": "SK"}])
def test_incomplete_credentials_are_refused(CloudConf, kwargs):
    with pytest.raises(OSError, match="^AWS local profile or QVN profile is not valid$"):
        CloudConf(**kwargs)


def test_a_profile_wins_over_a_key_pair(CloudConf):
    c = CloudConf(profile="ops", access_key="AK", secret_key="SK")
    assert c.cloud_auth.aws_profile == "ops" and not c.is_ready
    assert c.to_conf_dict()["access_key"] == "AK"
    c.cloud_auth.get_ready()
    assert c.cloud_auth.to_dict()["aws_access_key_id"] == "AKIAOPSEXAMPLE"


def test_empty_keys_do_not_survive_the_dictionary_form(CloudConf):
    d = CloudConf(access_key="", secret_key="").to_conf_dict()
    assert d == {"cloud": "AWS"}
    with pytest.raises(OSError):
        CloudConf.from_conf_dict(d)


def test_dictionary_form_keys_and_order(CloudConf):
    assert list(CloudConf(profile="dev", cloud_region_name="eu-west-1").to_conf_dict().items()) == [
        ("cloud", "AWS"), ("cloud_region", "eu-west-1"), ("profile", "dev")]
    full = CloudConf("AWS", "dev", "123", "alice", "AK", "SK", "us-east-1", "role", "mfa").to_conf_dict()
    assert list(full) == ["cloud", "cloud_region", "profile", "account_id", "user_name", "access_key", "secret_key",
                          "instance_profile_name", "mfa_device"]


def test_reading_the_dictionary_form(CloudConf):
    assert CloudConf.from_conf_dict(None) is None
    c = CloudConf.from_conf_dict({"profile": "dev", "unknown": "ignored"})
    assert c.cloud is None and c.cloud_region is None and c.profile == "dev"
    c = CloudConf.from_conf_dict({"cloud": "AWS", "cloud_region": "eu-west-1", "access_key": "AK", "secret_key": "SK"})
    assert (c.cloud_region.cloud, c.cloud_region.name) == ("AWS", "eu-west-1") and c.is_ready


def test_region_without_a_cloud_is_refused_clearly(CloudConf):
    with pytest.raises(ValueError, match="^Cloud region 'us-east-1' is given without a cloud$"):
        CloudConf.from_conf_dict({"cloud_region": "us-east-1", "profile": "dev"})
    with pytest.raises(ValueError):
        CloudConf(cloud=None, profile="dev", cloud_region_name="us-east-1")


@pytest.mark.parametrize("call,text", [
    (lambda C: C(cloud=b"AWS", profile="dev"), "Argument 'cloud' has incorrect type (expected str, got bytes)"),
    (lambda C: C.from_conf_dict([("profile", "dev")]),
     "Argument 'config_dict' has incorrect type (expected dict, got list)"),
])
def test_declared_argument_types(CloudConf, call, text):
    with pytest.raises(TypeError) as err:
        call(CloudConf)
    assert str(err.value) == text


def test_other_arguments_are_not_checked(CloudConf):
    c = CloudConf(profile="dev", account_id=123456, mfa_device=["x"])
    assert c.account_id == 123456


def test_regions(ns, CloudConf):
    upper = CloudConf(profile="dev", cloud_region_name="US-EAST-1")
    lower = CloudConf(profile="dev", cloud_region_name="us-east-1")
    assert upper.cloud_region == lower.cloud_region == ns.CloudRegions.find("AWS", "us-east-1")
    with pytest.raises(SystemError, match="^Cold not find AWS xx-nowhere-1$"):
        CloudConf(profile="dev", cloud_region_name="xx-nowhere-1")
    # Changes of the name apply when the region is set again.
    lower.cloud_region_name = "eu-west-1"
    assert lower.cloud_region.name == "us-east-1"
    lower.set_nimbussettings_cloud_region()
    assert lower.cloud_region.name == "eu-west-1"
    lower.cloud_region_name = None
    lower.set_nimbussettings_cloud_region()
    assert lower.cloud_region.name == "eu-west-1"  # no name: left as it was


def test_identity(CloudConf):
    base = dict(cloud="AWS", profile="dev", account_id="1", user_name="alice", cloud_region_name="us-east-1")
    a = CloudConf(**base, access_key="AK1", secret_key="S1", mfa_device="m1", instance_profile_name="r1")
    b = CloudConf(**base, access_key="AK2", secret_key="S2", mfa_device="m2")
    c = CloudConf(**{**base, "user_name": "bob"})
    assert a == b and a.unique_id == b.unique_id and hash(a) == hash(b)
    assert a != c and a.unique_id != c.unique_id
    assert a.unique_id == str(hash(a)) == str(a.__hash__())
    assert hash(a) == hash(("AWS", "us-east-1", "dev", "1", "alice"))
    assert a._CloudConf__key() == ("AWS", "us-east-1", "dev", "1", "alice")
    assert len({a, b, c}) == 2
    with pytest.raises(AttributeError, match="^'other' must be type of CloudConf$"):
        a == "x"


def test_round_trip_through_the_dictionary_form(CloudConf):
    full = CloudConf("AWS", "dev", "1", "alice", "AK", "SK", "us-east-1", "role", "mfa")
    assert CloudConf.from_conf_dict(full.to_conf_dict()) == full
    sparse = CloudConf(profile="dev", account_id="")
    back = CloudConf.from_conf_dict(sparse.to_conf_dict())
    assert back.account_id is None and back.unique_id != sparse.unique_id


def test_text_forms_hide_the_secret_key(CloudConf):
    c = CloudConf(access_key="AKIAVISIBLE", secret_key="wJalr/very+secret", user_name="alice")
    for text in (str(c), repr(c), f"{c}", str([c])):
        assert "wJalr/very+secret" not in text
        assert "secret_key='********'" in text and "user_name='alice'" in text
    assert c.secret_key == "wJalr/very+secret"  # the field itself stays as given
    assert "secret_key=None" in repr(CloudConf(profile="dev"))


@pytest.mark.parametrize("region", [5, b"us-east-1", ["us-east-1"], {"us-east-1": 1}])
def test_region_name_of_the_wrong_kind_is_named(CloudConf, region):
    with pytest.raises(TypeError, match=r"^Argument 'cloud_region_name' has incorrect type \(expected str, got "):
        CloudConf(access_key="AK", secret_key="SK", cloud_region_name=region)


def test_region_name_text_subclass_finds_its_region(ns, CloudConf):
    c = CloudConf(access_key="AK", secret_key="SK", cloud_region_name=Text("eu-west-1"))
    assert c.cloud_region == ns.CloudRegions.find("AWS", "eu-west-1")
