import logging
import threading

import pytest

from quorvanecore.boxrunner import ContainerHelper
from quorvanecore.nimbusmodel import LocalTestCloudNode, NodeState
from peers.container_engine import PS_HEADER
from peers.programs import wait_until as wait_for


@pytest.mark.parametrize("listing, expected", [
    ("", False),
    (PS_HEADER, False),
    (PS_HEADER + "\n", False),
    (PS_HEADER + "\nabc  img  x  quorvane\n", True),
    (PS_HEADER + "\nabc  img  x  quorvane", True),
    (PS_HEADER + "\nabc  img  x  quorvane-old\n", False),
    (PS_HEADER + "\nabc  img  x  myquorvane\n", False),
    (PS_HEADER + "\nabc  ghcr.io/quorvaneai/quorvane:1  quorvane  other\n", False),
    (PS_HEADER + "\n\nabc  img  Quorvane\n", False),
    ("abc  img  quorvane\n", False),  # the first line is the header, whatever it says
])
def test_container_name_is_the_last_word(listing, expected):
    assert ContainerHelper._contains_quorvane_container_name(listing) is expected


def test_blank_only_line_fails_the_parse():
    with pytest.raises(IndexError):
        ContainerHelper._contains_quorvane_container_name(PS_HEADER + "\n   \n")


@pytest.mark.parametrize("bad", [3, b"x"])
def test_listing_text_type(bad):
    with pytest.raises(TypeError):
        ContainerHelper._contains_quorvane_container_name(bad)


def test_running_container_after_one_listing(helper, engine):
    engine.add_container("quorvane", running=True)
    node = helper.get_existing_node()
    assert isinstance(node, LocalTestCloudNode)
    assert (node.state, node.instance_id, node.uuid, node.port) == (NodeState.RUNNING, "localhost", "localhost", 50000)
    assert [c["argv"] for c in engine.calls()] == [["ps"]]


def test_stopped_container_after_two_listings(helper, engine):
    engine.add_container("quorvane", running=False).add_container("other", running=True)
    node = helper.get_existing_node()
    assert node.state == NodeState.STOPPED and node.instance_id == "localhost"
    assert [c["argv"] for c in engine.calls()] == [["ps"], ["ps", "-a"]]


def test_no_container(helper, engine):
    engine.add_container("other", running=False)
    assert helper.get_existing_node() is None
    assert helper.container_is_running() is True  # the engine answers, with no container of ours


@pytest.mark.parametrize("installed", [True, False])
def test_engine_down_gives_none_and_debug_lines_only(helper, engine, log, monkeypatch, tmp_path, installed):
    engine.script(["ps"], stderr="Cannot connect to the Docker daemon\n", status=1)
    if not installed:
        monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    assert helper.get_existing_node() is None
    assert helper.container_is_running() is False
    assert [(r.levelno, r.getMessage()) for r in log.records] == [
        (logging.DEBUG, "Error occurred while getting running containers image name."),
        (logging.DEBUG, "Error occurred while getting not running containers image name."),
        (logging.DEBUG, "Error occurred while getting container status."),
    ]
    assert all(r.exc_info for r in log.records)


def test_record_failure_logged_as_error(helper, engine, log, monkeypatch):
    from quorvanecore import boxrunner
    engine.add_container("quorvane")

    def broken(**kw):
        raise ValueError("no region")

    monkeypatch.setattr(boxrunner, "LocalTestCloudNode", broken)
    assert helper.get_existing_node() is None
    assert log.lines(logging.ERROR) == [
        "Exception occurred while getting quorvane container status from container engine."]


@pytest.mark.parametrize("engine_name", ["docker", "podman"])
def test_engine_setting_begins_every_command(helper, engine, conf, engine_name):
    conf.cnt_eng = engine_name
    engine.add_container("quorvane")
    assert helper.has_running_qvn_container() is True
    assert [c["program"] for c in engine.calls()] == [engine_name]


def test_engine_setting_is_one_executable(helper, engine, conf, tmp_path):
    # An engine path with a blank is one program, never split into words.
    folder = tmp_path / "my engines"
    folder.mkdir()
    (folder / "docker").symlink_to(next(p for p in (tmp_path / "engine-bin").iterdir() if p.name == "docker"))
    conf.cnt_eng = str(folder / "docker")
    engine.add_container("quorvane")
    assert helper.has_running_qvn_container() is True
    conf.cnt_eng = "docker ps -a;"
    assert helper.has_running_qvn_container() is False
    assert len(engine.calls()) == 1


@pytest.mark.parametrize("kwargs, verb, running", [
    ({}, "start", True),
    ({"reboot": False}, "start", True),
    ({"reboot": True}, "restart", True),
])
def test_start_on_its_thread(helper, engine, log, kwargs, verb, running):
    engine.add_container("quorvane", running=False)
    assert helper.start_quorvane_container(**kwargs) is None
    assert log.lines(logging.INFO) == ["Started/Restarted quorvane container."]
    assert wait_for(lambda: engine.containers()["quorvane"]["running"] is running)
    assert [c["argv"] for c in engine.calls()] == [[verb, "quorvane"]]


def test_stop_on_its_thread(helper, engine, log):
    engine.add_container("quorvane", running=True)
    assert helper.stop_quorvane_container() is None
    assert log.lines(logging.INFO) == ["Stopped quorvane container."]
    assert wait_for(lambda: engine.containers()["quorvane"]["running"] is False)


def test_start_of_absent_container_still_reports_started(helper, engine, log, monkeypatch):
    failures = []
    monkeypatch.setattr(threading, "excepthook", failures.append)
    assert helper.start_quorvane_container(reboot=True) is None
    assert log.lines(logging.INFO) == ["Started/Restarted quorvane container."]
    # The engine's refusal ends the command's thread and reaches nobody else.
    assert wait_for(lambda: failures)
    assert "No such container: quorvane" in str(failures[0].exc_value)
    assert log.lines(logging.ERROR) == []


@pytest.mark.parametrize("op, message", [
    ("start_quorvane_container", "Error occurred while start/restart quorvane container"),
    ("stop_quorvane_container", "Error occurred while stopping quorvane container"),
])
def test_thread_start_failure_is_logged_and_raised(helper, engine, log, monkeypatch, op, message):
    def refuse(*a, **kw):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading, "Thread", refuse)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        getattr(helper, op)()
    assert log.lines(logging.ERROR) == [message]
    assert log.errors()[0].exc_info[0] is RuntimeError


def test_delete(helper, engine, log):
    engine.add_container("quorvane", running=True)
    result = helper.delete_quorvane_container()
    assert result.success and "quorvane" not in engine.containers()
    # An absent container: nothing printed, status 0, still a success.
    assert helper.delete_quorvane_container().success
    assert log.lines(logging.INFO) == ["Deleted quorvane container."] * 2
    assert [c["argv"] for c in engine.calls()] == [["rm", "-f", "quorvane"]] * 2


def test_refused_delete_that_printed_is_an_error(helper, engine, log):
    engine.script(["rm"], stdout="quorvane\n", stderr="permission denied\n", status=1)
    result = helper.delete_quorvane_container()
    assert not result.success
    assert result.msg == "Error occurred while deleting quorvane container"
    assert "permission denied" not in result.msg
    assert log.lines(logging.ERROR) == ["Error occurred while deleting quorvane container"]
    assert "permission denied" in str(log.errors()[0].exc_info[1])


@pytest.mark.parametrize("name, expected", [
    ("ghcr.io/quorvaneai/quorvane:2.0.1", "2.0.1"),
    ("quorvane", None),
    (None, None),
    ("localhost:5000/quorvane:2.0.1", "5000/quorvane"),
    ("img:", ""),
])
def test_version_from_full_image_name(name, expected):
    assert ContainerHelper._get_version_from_full_image_name(name) == expected
