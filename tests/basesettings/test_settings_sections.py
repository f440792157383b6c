import base64
import json

import pytest

ACCOUNTS = "[cloud]\ndefault_config = {index}\n[cloud_config_0]\nname = first\n[other]\nx = 1\n[cloud_config_2]\nname = third\n"


def test_no_accounts_and_clearing(make_conf, user_copy, read_back, count_saves):
    conf = make_conf(user="[cloud]\n")
    assert conf.cloud_config_list == []
    conf = make_conf(user=ACCOUNTS.format(index=0))
    saves = count_saves(conf)
    conf.cloud_config_list = []
    assert read_back(user_copy).sections() == ["cloud", "other"] and len(saves) == 1


@pytest.mark.parametrize("index, expected", [(0, {"name": "first"}), (1, None), (2, {"name": "third"}), (-1, None)])
def test_default_account_by_section_number(make_conf, index, expected):
    conf = make_conf(user=ACCOUNTS.format(index=index) + "[cloud_config_-1]\nname = minus\n")
    assert conf.cloud_default_config == expected


def test_accounts_renumbered_on_write(make_conf, user_copy, read_back):
    conf = make_conf(user=ACCOUNTS.format(index=0) + "[cloud_config_word]\nname = w\n")
    accounts = conf.cloud_config_list
    assert accounts == [{"name": "first"}, {"name": "third"}, {"name": "w"}]
    conf.cloud_config_list = accounts
    cp = read_back(user_copy)
    assert cp.sections() == ["cloud", "other", "cloud_config_0", "cloud_config_1", "cloud_config_2"]
    assert [cp[f"cloud_config_{i}"]["name"] for i in range(3)] == ["first", "third", "w"]


def test_add_account_as_default(make_conf, user_copy, read_back):
    conf = make_conf(user="[cloud]\ndefault_config = 0\n")
    conf.add_cloud_config_as_default({"name": "a", "pwd": "50%off"})
    assert conf.cloud__default_config_index == 0
    conf.add_cloud_config_as_default({"name": "b"})
    cp = read_back(user_copy)
    assert cp["cloud"]["default_config"] == "1"
    assert conf.cloud_default_config == {"name": "b"}
    assert conf.cloud_config_list[0] == {"name": "a", "pwd": "50%off"}


@pytest.mark.parametrize("method", ["add_cloud_config", "add_cloud_config_as_default"])
def test_add_account_refuses_non_dict(make_conf, user_copy, method):
    conf = make_conf()
    before = user_copy.read_text()
    with pytest.raises(TypeError, match=r"Argument 'nimbussettings_dict' has incorrect type \(expected dict, got list\)"):
        getattr(conf, method)([("name", "x")])
    assert user_copy.read_text() == before


def test_adding_none_loses_no_account(make_conf, user_copy, read_back):
    conf = make_conf(user=ACCOUNTS.format(index=0))
    with pytest.raises(TypeError):
        conf.add_cloud_config(None)
    assert conf.cloud_config_list == [{"name": "first"}, {"name": "third"}]


def test_default_index_text_falls_back_to_shipped(make_conf, user_copy, read_back, logged):
    conf = make_conf(user="[cloud]\ndefault_config = 3\n")
    conf.cloud__default_config_index = "abc"
    assert conf.cloud__default_config_index == 0
    assert read_back(user_copy)["cloud"]["default_config"] == "0"
    assert any(m.startswith("Configuration error occurred while reading [cloud] default_config = abc")
               for m in logged.messages("WARNING"))


def test_default_index_same_value_saves_nothing(make_conf, count_saves):
    conf = make_conf(user="[cloud]\ndefault_config = 2\n")
    saves = count_saves(conf)
    conf.cloud__default_config_index = 2
    assert saves == []
    conf.cloud__default_config_index = 1
    assert len(saves) == 1 and conf.cloud__default_config_index == 1


def test_cluster_configs_round_trip(make_conf, user_copy, read_back):
    from quorvanecore.wirepods import K8sConfig

    conf = make_conf(user="[k8s_config_5]\nhost_url = https://old\n")
    clusters = [
        K8sConfig(host_url="https://k1.example", email="a@example.com", password="p%w", ssl=True, cluster_name="one"),
        K8sConfig(host_url="https://k2.example", region_name="eu", ssl=False),
    ]
    conf.k8s_config_list = clusters
    cp = read_back(user_copy)
    assert [s for s in cp.sections() if s.startswith("k8s_config_")] == ["k8s_config_0", "k8s_config_1"]
    assert cp["k8s_config_0"]["password"] == "p%w" and cp["k8s_config_0"]["ssl"] == "True"
    again = make_conf().k8s_config_list
    assert [type(c) for c in again] == [K8sConfig, K8sConfig]
    assert [c.to_dict() for c in again] == [c.to_dict() for c in clusters]


@pytest.mark.parametrize("user", ["[cloud]\n", "[connections]\n", "[connections]\ndata =\n"])
def test_no_saved_connections(make_conf, logged, user):
    conf = make_conf(user=user)
    confs = conf.sourcebook_confs
    assert confs.sourcebook_conf_list == []
    assert logged.messages() == []


@pytest.mark.parametrize("data", ["not base64 at all!", base64.b64encode(b"\xff\xfe").decode(),
                                  base64.b64encode(b'{"other": 1}').decode()])
def test_unreadable_saved_connections(make_conf, logged, data):
    conf = make_conf(user=f"[connections]\ndata = {data}\n")
    assert conf.sourcebook_confs.sourcebook_conf_list == []
    (record,) = [r for r in logged.records if r.getMessage() == "Could not read connections"]
    assert record.levelname == "DEBUG" and record.exc_info is not None


def test_saved_connections_round_trip(make_conf, user_copy, read_back):
    from quorvanecore.settingshapes import DefinedConnectionConfigurations

    conf = make_conf(user="[cloud]\n")
    records = [{"uuid": "u1", "conn_conf": {"conn_type": "S3"}, "key": "a/b", "cloud": "AWS",
                "region_name": "us-east-1", "can_write": True}]
    conf.sourcebook_confs = DefinedConnectionConfigurations(sourcebook_conf_list=records)
    stored = read_back(user_copy)["connections"]["data"]
    assert json.loads(base64.b64decode(stored)) == {"sourcebook_conf_list": records}
    assert [r.to_dict() for r in make_conf().sourcebook_confs.sourcebook_conf_list] == records


def test_node_counter(make_conf, user_copy, read_back, count_saves):
    conf = make_conf(user="[cloud]\nlatest_node_number = 4\n")
    saves = count_saves(conf)
    conf.cloud__latest_node_number = 4
    assert saves == []
    with pytest.raises(AssertionError):
        conf.cloud__latest_node_number = "7"
    conf.cloud__latest_node_number = 7
    assert read_back(user_copy)["cloud"]["latest_node_number"] == "7" and len(saves) == 1
    conf.increment_cloud_latest_node_number()
    assert conf.cloud__latest_node_number == 8


@pytest.mark.parametrize("user", ["[cloud]\n", "[other]\n", "[cloud]\nlatest_node_number = x\n"])
def test_node_counter_starts_afresh(make_conf, user_copy, read_back, user):
    conf = make_conf(shipped="[other]\n", user=user)
    conf.increment_cloud_latest_node_number()
    assert conf.cloud__latest_node_number == 1
    assert read_back(user_copy)["cloud"]["latest_node_number"] == "1"
