import logging
import sys
import threading

import pytest

from quorvanecore.toolbelt import OSHelper
from patience import patient

GENERIC = ("An error occurred while running container code. Please try restarting your computer or "
           "re-installing container engine")


def below(word, command, err):
    return (f"The below {word} error occurred while running container command '{command}'.\n"
            "If the problem persists, please try restarting your computer.\n\n" + err)


@pytest.mark.parametrize("command, word", [
    (["docker", "ps"], "docker"),
    (["podman", "ps"], "podman"),
    (["podman", "ps", "--filter", "name=docker"], "docker"),
])
def test_refused_command_with_error_text(helper, engine, command, word):
    engine.script(command[1:], stdout="half a table\n", stderr="Cannot connect to the daemon\n", status=1)
    with pytest.raises(RuntimeError) as err:
        helper._run_command(command)
    assert str(err.value) == below(word, " ".join(command), "Cannot connect to the daemon\n")


def test_engine_word_of_other_engines(helper, tmp_path):
    tool = tmp_path / "nerd"
    tool.write_text(f"#!{sys.executable}\nimport sys\nsys.stderr.write('no daemon')\nsys.exit(3)\n")
    tool.chmod(0o755)
    with pytest.raises(RuntimeError) as err:
        helper._run_command([str(tool), "ps"])
    assert str(err.value) == below("container engine", f"{tool} ps", "no daemon")


def test_refused_without_error_text_gives_generic_message(helper, engine):
    engine.script(["ps"], status=2)
    with pytest.raises(RuntimeError, match="^" + GENERIC + "$"):
        helper._run_command(["docker", "ps"])


def test_exit_status_decides_not_output(helper, engine, log):
    # Status 0 with nothing printed is a success (rm -f of an absent container).
    assert helper._run_command(["docker", "rm", "-f", "quorvane"]) == ""
    engine.script(["images"], stdout="a\nb\n", stderr="notice: old client\n")
    assert helper._run_command(["docker", "images"]) == "a\nb\n"
    assert log.lines(logging.WARNING) == [
        "Container command docker images geenrated some error code: notice: old client\n"]


def test_missing_engine_answers_as_a_shell_would(helper, log, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError) as err:
        helper._run_command(["docker", "ps"])
    assert str(err.value).startswith(below("docker", "docker ps", "[Errno 2] No such file or directory"))
    assert log.records == []


@pytest.fixture
def mac_without_engine(monkeypatch, tmp_path):
    """macOS with no engine on PATH; `retry_as(fn)` decides what "/usr/local/bin/<engine>" does
    (whatever this machine holds there stays out of the tests). Returns the programs asked for."""
    import subprocess
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(OSHelper, "is_mac", staticmethod(lambda: True))
    real_run, seen = subprocess.run, []

    def retry_as(fn):
        def run(argv, **kw):
            seen.append(argv[0])
            return fn(real_run, argv, **kw) if argv[0].startswith("/usr/local/bin/") else real_run(argv, **kw)
        monkeypatch.setattr(subprocess, "run", run)
        return seen

    return retry_as


def test_mac_retries_missing_engine_under_usr_local_bin(helper, log, mac_without_engine):
    seen = mac_without_engine(lambda run, argv, **kw: run([sys.executable, "-c", "print('CONTAINER ID   NAMES')"], **kw))
    assert helper._run_command(["docker", "ps"]) == "CONTAINER ID   NAMES\n"
    assert seen == ["docker", "/usr/local/bin/docker"]
    assert log.records == []


def test_mac_retry_not_found_either(helper, log, mac_without_engine, tmp_path):
    seen = mac_without_engine(lambda run, argv, **kw: run([str(tmp_path / "absent"), *argv[1:]], **kw))
    with pytest.raises(RuntimeError, match="^The below docker error"):
        helper._run_command(["docker", "ps"])
    assert seen == ["docker", "/usr/local/bin/docker"]
    assert log.records == []


def test_mac_retry_that_cannot_start_propagates(helper, log, mac_without_engine):
    def refuse(run, argv, **kw):
        raise PermissionError(13, "Permission denied")

    mac_without_engine(refuse)
    with pytest.raises(PermissionError):
        helper._run_command(["docker", "ps"])
    (warn,) = log.records
    assert warn.getMessage() == "Container error occurred running docker ps" and warn.exc_info[0] is PermissionError


def test_start_failure_is_warned_then_generic(helper, log, tmp_path):
    folder = tmp_path / "not-a-program"
    folder.mkdir()
    with pytest.raises(RuntimeError, match="^" + GENERIC + "$"):
        helper._run_command([str(folder), "ps"])
    (warn,) = log.records
    assert warn.getMessage() == f"Container error occurred running {folder} ps" and warn.exc_info[0] is PermissionError


def test_no_retry_when_engine_answers_or_off_mac(helper, engine, monkeypatch):
    monkeypatch.setattr(OSHelper, "is_mac", staticmethod(lambda: True))
    engine.script(["ps"], status=1)
    with pytest.raises(RuntimeError):
        helper._run_command(["docker", "ps"])
    assert [c["program"] for c in engine.calls()] == ["docker"]


def test_invalid_utf8_output_raises_decoding_error(helper, engine):
    engine.script(["ps"], stdout=b"\xff\xfe table\n")
    with pytest.raises(UnicodeDecodeError):
        helper._run_command(["docker", "ps"])


def test_text_command_runs_without_a_shell(helper, engine, tmp_path):
    marker = tmp_path / "touched"
    with pytest.raises(RuntimeError, match="unknown command"):
        helper._run_command(f"docker ps; touch '{marker}'")
    assert not marker.exists()
    assert engine.calls()[0]["argv"] == ["ps;", "touch", str(marker)]


@pytest.mark.parametrize("command", [5, b"docker ps", ["docker", 5], ("docker", None)])
def test_command_type_refused_before_running(helper, engine, command):
    with pytest.raises(TypeError):
        helper._run_command(command)
    with pytest.raises(TypeError):
        helper._run_command_async(command)
    assert engine.calls() == []


def test_none_command_is_a_failed_start(helper, log):
    with pytest.raises(RuntimeError, match="^" + GENERIC + "$"):
        helper._run_command(None)
    assert log.lines(logging.WARNING) == ["Container error occurred running None"]


def test_async_returns_before_the_command_ends(helper, engine, monkeypatch):
    failures = []
    monkeypatch.setattr(threading, "excepthook", failures.append)
    engine.script(["stop"], stderr="No such container\n", status=1, delay=3)
    before = set(threading.enumerate())
    assert helper._run_command_async(["docker", "stop", "quorvane"]) is None
    (thread,) = set(threading.enumerate()) - before
    assert thread.is_alive() and not thread.daemon  # still waiting for the engine
    thread.join(patient(30))
    assert engine.calls()[0]["argv"] == ["stop", "quorvane"]
    # The failure ends the thread only, reported by the thread's top level.
    (failure,) = failures
    assert failure.exc_type is RuntimeError and "No such container" in str(failure.exc_value)


def test_proxy_settings(helper, conf):
    assert helper._get_proxy_settings() == (None, True)
    conf.network__proxy_host = "proxy.internal"
    conf.network__proxy_port = "3128"
    conf.network__proxy_disable_ssl = True
    proxies, verify = helper._get_proxy_settings()
    http, https = conf.get_proxy_conf_tuple()
    assert proxies == {"http": http, "https": https} and http and verify is False


def test_helper_fields_and_class(helper):
    from quorvanecore import boxrunner
    from quorvanecore.basesettings import log_manager_glbl

    fresh = boxrunner.ContainerHelper()
    assert list(vars(fresh)) == ["logger", "basesettings"]
    assert fresh.basesettings is boxrunner.basesettings_glbl
    assert fresh.logger.logger is log_manager_glbl.get_logger().logger
    assert boxrunner.ContainerHelper.QVN_CONTAINER_IMAGE_NAME.endswith("/quorvaneai/quorvane")
    ops = [k for k, v in vars(boxrunner.ContainerHelper).items() if callable(v) or isinstance(v, staticmethod)]
    assert ops == [
        "__init__", "get_existing_node", "_get_version_from_full_image_name", "_get_local_node",
        "container_is_running", "list_qvn_container_image_versions", "_port_already_used",
        "run_qvn_container_image", "has_running_qvn_container", "has_not_running_qvn_container",
        "_contains_quorvane_container_name", "start_quorvane_container", "stop_quorvane_container",
        "delete_quorvane_container", "_run_command", "_run_command_async", "_get_proxy_settings",
        "_parse_k8s_template", "get_all_images_tags", "get_all_images_tags_ghub", "get_image_tags",
        "_save_pull_cmd", "_run_pull_cmd", "pull_image"]
