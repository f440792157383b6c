"""Settings given a value of the wrong kind refuse it, naming the argument,
and change nothing; a text subclass is stored as the text it holds."""
import logging

import pytest

from hostile_calls import Text


@pytest.mark.parametrize("prop", ["container__engine", "cnt_eng"])
def test_engine_refuses_none(make_conf, user_copy, prop):
    conf = make_conf(user="[container]\nengine = podman\n")
    before = user_copy.read_text()
    with pytest.raises(TypeError, match=r"^Argument 'value' has incorrect type \(expected str, got NoneType\)$"):
        setattr(conf, prop, None)
    assert user_copy.read_text() == before and conf.cnt_eng == "podman"


@pytest.mark.parametrize("prop, section, key, stored", [
    ("cloud__default_config_index", "cloud", "default_config", "2"),
    ("development_settings__use_development_ami", "development_settings", "use_development_ami", "True"),
    ("org_config__refresh_interval_in_minutes", "org_config", "refresh_interval", "30"),
    ("network__proxy_disable_ssl", "network", "proxy_disable_ssl", "true"),
])
def test_text_subclass_is_stored_as_its_text(make_conf, user_copy, read_back, prop, section, key, stored):
    conf = make_conf(user="[cloud]\ndefault_config = 0\n")
    setattr(conf, prop, Text(stored))
    assert read_back(user_copy)[section][key] == stored


@pytest.mark.parametrize("value", [None, 5, {"host_url": "https://k"}, "k8s"])
def test_cluster_list_refuses_what_is_no_list(make_conf, user_copy, value):
    conf = make_conf(user="[k8s_config_0]\nhost_url = https://old\n")
    before = user_copy.read_text()
    with pytest.raises(TypeError, match=r"^Argument 'value' has incorrect type \(expected list, got "):
        conf.k8s_config_list = value
    assert user_copy.read_text() == before


def test_cluster_list_takes_a_tuple(make_conf, user_copy, read_back):
    from quorvanecore.wirepods import K8sConfig

    conf = make_conf(user="[cloud]\n")
    conf.k8s_config_list = (K8sConfig(host_url="https://k1.example"),)
    assert read_back(user_copy)["k8s_config_0"]["host_url"] == "https://k1.example"


@pytest.mark.parametrize("entry", ["a", 1, None])
def test_account_list_entry_that_is_no_dict_is_named(make_conf, user_copy, entry):
    conf = make_conf(user="[cloud]\n[cloud_config_0]\nname = first\n")
    before = user_copy.read_text()
    with pytest.raises(TypeError, match=r"^Argument 'value': entry 1 for the sections 'cloud_config_' is not a dictionary"):
        conf.cloud_config_list = [{"name": "x"}, entry]
    assert user_copy.read_text() == before


@pytest.mark.parametrize("method", ["add_cloud_config", "add_cloud_config_as_default"])
def test_adding_none_names_the_argument(make_conf, user_copy, method):
    conf = make_conf(user="[cloud]\ndefault_config = 0\n[cloud_config_0]\nname = first\n")
    before = user_copy.read_text()
    with pytest.raises(TypeError, match=r"^Argument 'nimbussettings_dict' has incorrect type \(expected dict, got NoneType\)$"):
        getattr(conf, method)(None)
    assert user_copy.read_text() == before


@pytest.mark.parametrize("name", [5, b"quorvane", ["quorvane"], {"quorvane": 1}])
def test_logger_name_of_the_wrong_kind(bs, name):
    with pytest.raises(TypeError, match=r"^Argument 'log_name' has incorrect type \(expected str, got "):
        bs.log_manager_glbl.get_logger(name)


def test_logger_name_text_subclass_and_none(bs):
    adapter = bs.log_manager_glbl.get_logger(Text("quorvane"))
    assert adapter.logger is logging.getLogger("quorvane")
    assert bs.log_manager_glbl.get_logger(None).logger is logging.getLogger()
