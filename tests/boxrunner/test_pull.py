import logging
import os
import stat

import pytest

from quorvanecore.toolbelt import OSHelper
from peers import programs
from peers.programs import wait_until


@pytest.fixture
def platform(monkeypatch):
    def set_to(name):
        for test in ("is_windows", "is_mac", "is_linux"):
            monkeypatch.setattr(OSHelper, test, staticmethod(lambda t=test: t == name))
    return set_to


def config_dir(conf):
    return conf.get_config_dir()


def wait_for_file(path):
    return wait_until(lambda: os.path.exists(path) and os.path.getsize(path))


def test_linux_runs_script_in_window(helper, conf, terminal_programs, platform, log):
    platform("is_linux")
    assert helper.pull_image("echo pulled from window") is None
    path = os.path.join(config_dir(conf), "pull_image.command")
    with open(path) as f:
        assert f.read() == "#!/bin/bash\necho pulled from window"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o700
    (call,) = programs.read_calls(terminal_programs)
    assert call["program"] == "gnome-terminal"
    assert call["argv"] == ["--", "bash", "-c", f"{path};exec bash"]
    assert wait_for_file(terminal_programs / "window.out")
    assert (terminal_programs / "window.out").read_text().strip() == "pulled from window"
    assert log.lines(logging.DEBUG) == ["Pulling image using command: echo pulled from window"]


def test_linux_path_with_quotes_and_blanks(helper, conf, terminal_programs, platform, monkeypatch, tmp_path):
    platform("is_linux")
    home = tmp_path / "it's a $HOME; rm -rf x"
    home.mkdir()
    monkeypatch.setattr(type(conf), "get_config_dir", lambda self: str(home))
    helper.pull_image("echo odd home ok")
    assert wait_for_file(terminal_programs / "window.out")
    assert (terminal_programs / "window.out").read_text().strip() == "odd home ok"


def test_failing_pull_still_returns_none(helper, terminal_programs, platform):
    platform("is_linux")
    assert helper.pull_image("exit 7") is None


def test_mac_opens_terminal_with_path(helper, conf, terminal_programs, platform):
    platform("is_mac")
    helper.pull_image("echo mac pull")
    path = os.path.join(config_dir(conf), "pull_image.command")
    (call,) = programs.read_calls(terminal_programs)
    assert (call["program"], call["argv"]) == ("open", ["-a", "Terminal", path])
    assert wait_for_file(terminal_programs / "window.out")
    assert (terminal_programs / "window.out").read_text().strip() == "mac pull"


def test_windows_script_and_start(helper, conf, terminal_programs, platform):
    platform("is_windows")
    helper.pull_image("docker pull img:1")
    path = os.path.join(config_dir(conf), "pull_image.cmd")
    with open(path) as f:
        assert f.read() == "docker pull img:1"
    (call,) = programs.read_calls(terminal_programs)
    assert (call["program"], call["argv"]) == ("cmd", ["/c", "start", "", "cmd", "/k", path])


def test_second_call_replaces_script(helper, conf, terminal_programs, platform):
    platform("is_linux")
    helper._save_pull_cmd("first")
    path = helper._save_pull_cmd("second")
    with open(path) as f:
        assert f.read() == "#!/bin/bash\nsecond"
    assert sorted(os.listdir(config_dir(conf))).count("pull_image.command") == 1
    assert not [n for n in os.listdir(config_dir(conf)) if n.endswith(".tmp")]


def test_unknown_platform(helper, conf, terminal_programs, platform, log):
    platform("none")
    with pytest.raises(SystemError, match="^Don't know how to open ssh terminal for your OS$"):
        helper.pull_image("docker pull x")
    assert os.path.exists(os.path.join(config_dir(conf), "pull_image.command"))
    assert [(r.levelno, r.getMessage()) for r in log.records] == [
        (logging.DEBUG, "Pulling image using command: docker pull x"),
        (logging.ERROR, "Could not start pulling image using command: docker pull x")]
    assert programs.read_calls(terminal_programs) == []


def test_missing_terminal_program_is_not_detected(helper, platform, monkeypatch, tmp_path, capfd):
    platform("is_linux")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert helper.pull_image("docker pull x") is None
    assert "gnome-terminal" in capfd.readouterr().err


def test_unwritable_folder_is_logged_and_raised(helper, conf, platform, monkeypatch, tmp_path, log):
    platform("is_linux")
    monkeypatch.setattr(type(conf), "get_config_dir", lambda self: str(tmp_path / "missing"))
    with pytest.raises(FileNotFoundError):
        helper.pull_image("docker pull x")
    assert log.lines(logging.ERROR) == ["Could not start pulling image using command: docker pull x"]


@pytest.mark.parametrize("bad", [1, ["docker"]])
def test_pull_command_type(helper, bad):
    for op in (helper.pull_image, helper._run_pull_cmd, helper._save_pull_cmd):
        with pytest.raises(TypeError):
            op(bad)


def test_pull_command_is_a_text(helper, platform):
    platform("is_linux")
    with pytest.raises(TypeError, match=r"^Argument 'pull_command' has incorrect type \(expected str, got NoneType\)$"):
        helper.pull_image(None)
