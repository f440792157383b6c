import getpass
import os

import pytest

LOGGING_LEVELS = "".join(
    f"[{s}]\nlevel = INFO\n"
    for s in ["handler_consoleHandler", "handler_rotatingFileHandler", "logger_root", "logger_quorvane", "logger_quorvaneAudit"]
)


@pytest.mark.parametrize(
    "prop, key, user, expected, message",
    [
        ("cloud__upload_chunk_mb", "upload_chunk_mb", "0", 10, "Must be > 0"),
        ("cloud__upload_chunk_mb", "upload_chunk_mb", "1", 1, None),
        ("cloud__upload_chunk_mb", "upload_chunk_mb", "1000", 1000, None),
        ("cloud__upload_chunk_mb", "upload_chunk_mb", "1001", 10, "Must be <= 1000"),
        ("cloud__download_chunk_mb", "download_chunk_mb", "-5", 10, "Must be > 0"),
        ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "20", 20, None),
        ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "100000", 100000, None),
        ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "19", 100, "Must be >= 20"),
        ("cloud__default_cpu_node_disk_size", "default_cpu_node_disk_size", "100001", 100, "Must be <= 100000"),
        ("cloud__default_gpu_node_disk_size", "default_gpu_node_disk_size", "60", 60, None),
        ("cloud__default_gpu_node_disk_size", "default_gpu_node_disk_size", "59", 200, "Must be >= 60"),
    ],
)
def test_size_rules(make_conf, user_copy, logged, read_back, prop, key, user, expected, message):
    conf = make_conf(user=f"[cloud]\n{key} = {user}\n")
    assert getattr(conf, prop) == expected
    if message:
        assert logged.messages("WARNING") == [f"[cloud] {key} value {user} is not valid. {message}"]
        assert conf.validation_error == message
        assert read_back(user_copy)["cloud"][key] == str(expected)
    else:
        assert logged.messages("WARNING") == [] and conf.validation_error == ""


@pytest.mark.parametrize("prop, floor", [("cloud__default_cpu_node_disk_size", 20), ("cloud__default_gpu_node_disk_size", 60)])
def test_disk_size_floor_applies_to_shipped_value(make_conf, prop, floor):
    key = prop.split("__")[1]
    conf = make_conf(shipped=f"[cloud]\n{key} = 10\n", user=f"[cloud]\n{key} = 200000\n")
    assert getattr(conf, prop) == floor


def test_size_rule_raises_when_asked(make_conf, user_copy):
    conf = make_conf(user="[cloud]\nupload_chunk_mb = 0\n")
    before = user_copy.read_text()
    conf.raise_validation_error = True
    with pytest.raises(ValueError, match=r"^Must be > 0$"):
        conf.cloud__upload_chunk_mb
    assert conf.raise_validation_error is False and user_copy.read_text() == before
    assert conf.cloud__upload_chunk_mb == 10


@pytest.mark.parametrize(
    "prop, fallback",
    [
        ("org_config__refresh_interval_in_minutes", 1440),
        ("org_config__hash_value", None),
        ("org_config__last_check_date", None),
        ("mlflow__db_conn_str", None),
        ("mlflow__artifacts_uri", None),
        ("cloud__always_wait_until_cloud_vendor_ready", False),
        ("cloud__never_wait_until_cloud_vendor_ready", False),
        ("cloud__local_container_enabled", False),
        ("cloud__preview_saas", False),
        ("container__engine", "docker"),
        ("cnt_eng", "docker"),
        ("debug_mode", False),
        ("development_settings__use_development_ami", False),
        ("development_settings__profiler_node_second", 0),
        ("development_settings__log_websocket_traffic_kb", 0.0),
    ],
)
def test_fallbacks_when_neither_copy_has_the_key(make_conf, prop, fallback):
    conf = make_conf(shipped="[other]\n", user="[other]\n")
    value = getattr(conf, prop)
    assert value == fallback and type(value) is type(fallback)


@pytest.mark.parametrize("prop", ["cloud__upload_chunk_mb", "cloud__download_chunk_mb",
                                  "cloud__default_cpu_node_disk_size", "cloud__default_gpu_node_disk_size"])
def test_sizes_have_no_fallback(make_conf, prop):
    conf = make_conf(shipped="[other]\n", user="[other]\n")
    with pytest.raises(KeyError):
        getattr(conf, prop)


def test_value_from_shipped_copy_beats_fallback(make_conf, user_copy, read_back):
    conf = make_conf(shipped="[org_config]\nrefresh_interval = 60\n[mlflow]\ndb_conn_str = sqlite:///x.db\n", user="[cloud]\n")
    assert conf.org_config__refresh_interval_in_minutes == 60
    assert conf.mlflow__db_conn_str == "sqlite:///x.db"
    cp = read_back(user_copy)
    assert cp["org_config"]["refresh_interval"] == "60" and cp["mlflow"]["db_conn_str"] == "sqlite:///x.db"


@pytest.mark.parametrize("text, expected", [("True", True), ("true", True), ("TRUE", True), (" true ", True),
                                            ("False", False), ("1", False), ("yes", False), ("", False)])
def test_truth_values(make_conf, text, expected):
    conf = make_conf(user=f"[cloud]\npreview_saas = {text}\n[development_settings]\nuse_development_ami = {text}\n")
    assert conf.cloud__preview_saas is expected
    assert conf.development_settings__use_development_ami is expected


def test_development_ami_setter(make_conf, user_copy, read_back):
    conf = make_conf(user="[cloud]\n")
    conf.development_settings__use_development_ami = True
    assert read_back(user_copy)["development_settings"]["use_development_ami"] == "True"
    assert conf.development_settings__use_development_ami is True
    conf.development_settings__use_development_ami = False
    assert read_back(user_copy)["development_settings"]["use_development_ami"] == "False"
    assert conf.development_settings__use_development_ami is False


@pytest.mark.parametrize(
    "user, seconds, kb",
    [
        ("[development_settings]\nprofiler_node_second = 30\nlog_websocket_traffic_kb = 1.5\n", 30, 1.5),
        ("[development_settings]\nprofiler_node_second = 12.5\nlog_websocket_traffic_kb = x\n", 0, 0.0),
        ("[cloud]\n", 0, 0.0),
    ],
)
def test_developer_settings_read_user_copy_only(make_conf, user_copy, user, seconds, kb):
    shipped = "[development_settings]\nprofiler_node_second = 99\nlog_websocket_traffic_kb = 9.0\n"
    conf = make_conf(shipped=shipped, user=user)
    before = user_copy.read_text()
    assert conf.development_settings__profiler_node_second == seconds
    assert conf.development_settings__log_websocket_traffic_kb == kb
    assert user_copy.read_text() == before


@pytest.mark.parametrize(
    "prop, value",
    [
        ("org_config__hash_value", "abc"),
        ("mlflow__db_conn_str", "sqlite:///m.db"),
        ("container__engine", "podman"),
        ("cloud__local_container_enabled", True),
        ("org_config__refresh_interval_in_minutes", 30),
    ],
)
def test_setting_the_current_value_writes_nothing(make_conf, count_saves, prop, value):
    conf = make_conf(user="[cloud]\n")
    setattr(conf, prop, value)
    assert getattr(conf, prop) == value
    saves = count_saves(conf)
    setattr(conf, prop, value)
    assert saves == []


@pytest.mark.parametrize(
    "prop, section, key, value, stored",
    [
        ("org_config__hash_value", "org_config", "hash_value", "abc", "abc"),
        ("org_config__refresh_interval_in_minutes", "org_config", "refresh_interval", 30, "30"),
        ("mlflow__artifacts_uri", "mlflow", "artifacts_uri", "s3://b/p", "s3://b/p"),
        ("container__engine", "container", "engine", "podman", "podman"),
        ("cloud__local_container_enabled", "cloud", "local_container_enabled", True, "True"),
    ],
)
def test_setter_creates_missing_section(make_conf, user_copy, read_back, prop, section, key, value, stored):
    conf = make_conf(shipped="[other]\n", user="[other]\n")
    setattr(conf, prop, value)
    assert read_back(user_copy)[section][key] == stored
    assert getattr(conf, prop) == value


def test_last_check_date_always_saves(make_conf, user_copy, read_back, count_saves):
    conf = make_conf(user="[cloud]\n")
    saves = count_saves(conf)
    conf.org_config__last_check_date = 5
    assert read_back(user_copy)["org_config"]["last_check_date"] == "5.0"
    assert conf.org_config__last_check_date == 5.0
    conf.org_config__last_check_date = 5.0
    assert len(saves) == 2
    with pytest.raises(TypeError):
        conf.org_config__last_check_date = "5"


@pytest.mark.parametrize("make", [lambda: __import__("numpy").float32(2.5), lambda: __import__("numpy").int64(3),
                                  lambda: __import__("decimal").Decimal("2.5")])
def test_last_check_date_takes_any_real_number(make_conf, user_copy, read_back, make):
    conf = make_conf(user="[cloud]\n")
    value = make()
    conf.org_config__last_check_date = value
    assert conf.org_config__last_check_date == float(value)
    assert read_back(user_copy)["org_config"]["last_check_date"] == repr(float(value))


def test_engine_has_two_names(make_conf, user_copy, read_back):
    conf = make_conf()
    conf.cnt_eng = "podman"
    assert conf.container__engine == "podman" and read_back(user_copy)["container"]["engine"] == "podman"
    conf.container__engine = "nerdctl"
    assert conf.cnt_eng == "nerdctl"


@pytest.mark.parametrize("prop", ["org_config__hash_value", "mlflow__db_conn_str", "container__engine", "cnt_eng"])
def test_text_setters_refuse_other_types(make_conf, user_copy, prop):
    conf = make_conf()
    before = user_copy.read_text()
    with pytest.raises(TypeError, match=r"Argument 'value' has incorrect type \(expected str, got int\)"):
        setattr(conf, prop, 5)
    assert user_copy.read_text() == before


@pytest.mark.parametrize(
    "prop", ["mlflow__db_conn_str", "container__engine", "network__proxy_host", "network__proxy_pwd"]
)
def test_carriage_return_is_refused_before_any_change(make_conf, user_copy, read_back, prop):
    # Written as is, a lone carriage return reads back as a line break: the
    # next start would find a broken file and move every setting aside.
    conf = make_conf()
    before = user_copy.read_bytes()
    sections = conf.config.sections()
    with pytest.raises(ValueError, match="carriage return"):
        setattr(conf, prop, "x\ry")
    assert user_copy.read_bytes() == before and conf.config.sections() == sections
    conf._save()
    read_back(user_copy)


def test_percent_in_text_setting_reads_back(make_conf, user_copy, read_back):
    conf = make_conf()
    url = "postgresql://user:p%40ss%@db/x"
    conf.mlflow__db_conn_str = url
    assert conf.mlflow__db_conn_str == url
    assert read_back(user_copy)["mlflow"]["db_conn_str"] == url
    assert make_conf().mlflow__db_conn_str == url


@pytest.mark.parametrize("level, expected", [("DEBUG", True), ("debug", True), ("DeBuG", True), ("INFO", False)])
def test_debug_mode_reads_main_logger_level(make_conf, level, expected):
    conf = make_conf(user=LOGGING_LEVELS.replace("[logger_quorvane]\nlevel = INFO", f"[logger_quorvane]\nlevel = {level}"))
    assert conf.debug_mode is expected


@pytest.mark.parametrize("value, level", [(True, "DEBUG"), (False, "INFO"), ("yes", "DEBUG"), ("", "INFO")])
def test_debug_mode_writes_five_levels(make_conf, user_copy, read_back, value, level):
    conf = make_conf(user=LOGGING_LEVELS)
    conf.debug_mode = value
    cp = read_back(user_copy)
    assert [cp[s]["level"] for s in cp.sections()] == [level] * 5
    assert conf.debug_mode is (level == "DEBUG")


def test_debug_mode_setter_needs_the_sections(make_conf):
    conf = make_conf(user="[logger_quorvane]\nlevel = INFO\n")
    with pytest.raises(KeyError):
        conf.debug_mode = True


def test_computed_values(bs, fresh_home):
    conf = bs.CoreConf()
    assert conf.log_path == os.path.join(str(fresh_home), ".quorvane", "logs", "quorvane.log")
    assert conf.current_username == getpass.getuser()
    assert conf.get_conf_file_name() == "core.conf"
    assert os.path.samefile(conf.get_default_config_dir(), os.path.dirname(bs.__file__))


def test_members_in_declared_order(bs):
    names = [n for n in vars(bs.CoreConf) if not n.startswith("__") and n != "_abc_impl"]
    # 45 plus network__aws_image_owners, the owners of the worker images offered
    assert len(names) == 46
    assert names[:4] == ["get_default_config_dir", "get_conf_file_name", "log_path", "cloud__upload_chunk_mb"]
    assert names[-1] == "cloud__preview_saas"
    readonly = [n for n in names if isinstance(vars(bs.CoreConf)[n], property) and vars(bs.CoreConf)[n].fset is None]
    assert len(readonly) == 13
