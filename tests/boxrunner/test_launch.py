import logging
import os
import socket

import pytest

from quorvanecore.boxrunner import ContainerHelper
from quorvanecore.nimbusmodel import LocalTestCloudNode, NodeState
from quorvanecore.toolbelt import OSHelper

REPO = ContainerHelper.QVN_CONTAINER_IMAGE_NAME
FIXED = ["-p127.0.0.1:9000:9000", "-p127.0.0.1:5500:5500", "-p127.0.0.1:8585:8585"]
WORKERS = [f"-p127.0.0.1:{p}:{p}" for p in range(50000, 50020)]


# ---------------------------------------------------------------- image versions

@pytest.mark.parametrize("images, expected", [
    ([("2.0.1", "aaa"), ("latest", "aaa")], ["2.0.1"]),
    ([("2.0.1", "aaa"), ("latest", "bbb")], ["2.0.1", "latest"]),
    ([("<none>", "ccc"), ("2.0.0", "ddd"), ("2.0.2", "ddd")], ["2.0.0", "2.0.2"]),
    ([("dev", "eee"), ("dev2", "eee")], []),
    ([], []),
])
def test_image_versions(helper, engine, images, expected):
    for tag, image_id in images:
        engine.add_image(REPO, tag, image_id)
    engine.add_image(REPO + "-gpu", "9.9.9", "fff")
    assert helper.list_qvn_container_image_versions() == expected
    assert engine.calls()[0]["argv"] == ["images", REPO]


def test_lines_counted_by_prefix(helper, engine):
    engine.script(["images"], stdout="\n".join([
        "REPOSITORY   TAG   IMAGE ID", f"{REPO}-gpu   9.9.9   fff", f"  {REPO}   1.0.0   aaa", f"{REPO}   dev   aaa",
        f"{REPO}   dev2   bbb", ""]))
    assert helper.list_qvn_container_image_versions() == ["9.9.9", "dev", "dev2"]


@pytest.mark.parametrize("output, expected", [
    ("REPOSITORY TAG IMAGE ID\n", []),
    ("REPOSITORY TAG IMAGE ID", None),
    ("", None),
])
def test_image_listing_shapes(helper, engine, output, expected):
    engine.script(["images"], stdout=output)
    assert helper.list_qvn_container_image_versions() == expected


def test_short_listing_line_gives_none_and_debug(helper, engine, log):
    engine.script(["images"], stdout=f"REPOSITORY TAG\n{REPO} 2.0.1\n")
    assert helper.list_qvn_container_image_versions() is None
    assert log.lines(logging.DEBUG) == [
        "Error occurred while getting quorvane container images. image_name : " + REPO]


# ---------------------------------------------------------------- port probe

def test_port_probe_against_real_listener():
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        assert ContainerHelper._port_already_used(port) is True
    assert ContainerHelper._port_already_used(port) is False
    assert ContainerHelper._port_already_used(70000) is False  # an error while connecting counts as free


# ---------------------------------------------------------------- launch

@pytest.fixture
def ports(monkeypatch):
    """Which worker ports count as taken (the real ones may be held by other tests)."""
    taken = set()
    monkeypatch.setattr(ContainerHelper, "_port_already_used", staticmethod(lambda port: port in taken))
    return taken


@pytest.fixture
def working_dir(fresh_home):
    (fresh_home / "quorvane").mkdir()
    return fresh_home / "quorvane"


def run_args(engine):
    return [c["argv"] for c in engine.calls() if c["argv"][:1] == ["run"]]


def expected_run(env=("--env", "MAX_QUORVANE_WORKERS=20"), mount=True, platform=(), version="2.0.1", home=None):
    args = ["run", *FIXED, *WORKERS, "-d", *env, "--name", "quorvane", *platform]
    if mount:
        shared = os.path.join(home, "quorvane", "container_shared")
        args += ["--mount", f"type=bind,source={shared},destination=/home/ubuntu/container_shared"]
    return args + [f"{REPO}:{version}"]


def test_launch(helper, engine, ports, working_dir, fresh_home, monkeypatch):
    monkeypatch.setattr(OSHelper, "is_mac", staticmethod(lambda: False))
    node, result = helper.run_qvn_container_image("2.0.1")
    assert isinstance(node, LocalTestCloudNode) and result.success
    assert (node.state, node.instance_id, node.port) == (NodeState.STARTING, "localhost", 50000)
    assert run_args(engine) == [expected_run(home=str(fresh_home))]
    assert (working_dir / "container_shared").is_dir()
    assert engine.containers()["quorvane"]["running"]


def test_launch_options_debug_proxy_mac(helper, engine, ports, working_dir, fresh_home, conf, monkeypatch):
    monkeypatch.setattr(OSHelper, "is_mac", staticmethod(lambda: True))
    monkeypatch.setattr(type(conf), "debug_mode", property(lambda self: True))
    http, https = "http://alice:s3cret@proxy:3128", "http://alice:s3cret@proxy:3129"
    monkeypatch.setattr(type(conf), "get_proxy_conf_tuple", lambda self: (http, https))
    node, result = helper.run_qvn_container_image("2.0.1")
    assert result.success
    env = ("--env", "MAX_QUORVANE_WORKERS=20", "--env", "DEBUG_MODE=True", "--env", "HTTP_PROXY", "--env", "HTTPS_PROXY")
    assert run_args(engine) == [expected_run(env=env, platform=("--platform", "linux/amd64"), home=str(fresh_home))]
    call = engine.calls()[0]
    assert (call["env"]["HTTP_PROXY"], call["env"]["HTTPS_PROXY"]) == (http, https)
    assert "s3cret" not in " ".join(call["argv"])


@pytest.mark.parametrize("pair", [(None, None), ("", None), (None, "http://p:1")])
def test_absent_proxy_values_add_no_option(helper, engine, ports, working_dir, conf, monkeypatch, pair):
    monkeypatch.setattr(type(conf), "get_proxy_conf_tuple", lambda self: pair)
    helper.run_qvn_container_image("2.0.1")
    (args,) = run_args(engine)
    names = [args[i + 1].split("=")[0] for i, a in enumerate(args) if a == "--env"]
    assert names == ["MAX_QUORVANE_WORKERS"] + (["HTTPS_PROXY"] if pair[1] else [])


def test_retry_without_mount(helper, engine, ports, working_dir, fresh_home, log, monkeypatch):
    monkeypatch.setattr(OSHelper, "is_mac", staticmethod(lambda: False))
    engine.fail_mounts()
    node, result = helper.run_qvn_container_image("2.0.1")
    assert result.success and node.state == NodeState.STARTING
    first, second = run_args(engine)
    assert first == expected_run(home=str(fresh_home))
    assert second == expected_run(home=str(fresh_home), mount=False)
    assert log.lines(logging.WARNING) == ["Could not run image, will try without mounting drive"]


def test_both_attempts_fail(helper, engine, ports, working_dir, log):
    engine.add_container("quorvane", running=False)  # the name is taken
    node, result = helper.run_qvn_container_image("2.0.1")
    message = f"Error occurred while running container image : {REPO}:2.0.1."
    assert node is None and not result.success and result.msg == message
    assert "is already in use" in result.details and result.details.startswith("The below docker error")
    assert len(run_args(engine)) == 2
    assert log.lines(logging.ERROR) == [message]


def test_mount_with_odd_folder_is_one_argument(helper, engine, ports, monkeypatch, tmp_path):
    home = tmp_path / "it's, a home"
    (home / "quorvane").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    helper.run_qvn_container_image("2.0.1")
    (args,) = run_args(engine)
    mount = args[args.index("--mount") + 1]
    import csv
    fields = next(csv.reader([mount]))
    assert fields == ["type=bind", f"source={home}/quorvane/container_shared",
                      "destination=/home/ubuntu/container_shared"]


def test_busy_worker_ports_fail_before_the_engine(helper, engine, ports, working_dir, log):
    ports.update({50000, 50003})
    node, result = helper.run_qvn_container_image("2.0.1")
    assert node is None and result.msg == f"Error occurred while running container image : {REPO}:2.0.1."
    assert "50000, 50003" in result.details
    assert engine.calls() == []


@pytest.mark.parametrize("version", ["2.0.1; rm -rf ~", "-v", "", ".hidden", "a" * 129, "2.0.1\n", "x y"])
def test_version_outside_tag_grammar_runs_nothing(helper, engine, ports, working_dir, version):
    node, result = helper.run_qvn_container_image(version)
    assert node is None and result.msg == f"Error occurred while running container image : {REPO}:{version}."
    assert engine.calls() == []


def test_none_version_launches_none_tag(helper, engine, ports, working_dir):
    node, result = helper.run_qvn_container_image(None)
    assert result.success and run_args(engine)[0][-1] == f"{REPO}:None"


def test_new_home_gets_the_shared_folder_with_its_parents(helper, engine, ports, fresh_home):
    assert not (fresh_home / "quorvane").exists()
    node, result = helper.run_qvn_container_image("2.0.1")
    assert result.success and node.state == NodeState.STARTING
    assert (fresh_home / "quorvane" / "container_shared").is_dir()
    (args,) = run_args(engine)
    assert f"source={fresh_home}/quorvane/container_shared" in args[args.index("--mount") + 1]


def test_shared_folder_that_cannot_be_made_runs_nothing(helper, engine, ports, fresh_home):
    (fresh_home / "quorvane").write_text("a file where the working folder belongs")
    node, result = helper.run_qvn_container_image("2.0.1")
    assert node is None and not result.success
    assert "Not a directory" in result.details
    assert engine.calls() == []


def test_version_type_checked(helper, engine):
    with pytest.raises(TypeError):
        helper.run_qvn_container_image(201)
    assert engine.calls() == []
