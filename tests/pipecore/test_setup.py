"""Cloud Worker set-up: the local service check, launching on moto's EC2
through the API manager with the worker stand-in answering the readiness
ping, connecting and terminating with the temporary key pair."""
import json
import os

import pytest

from peers.aws import aws_env, ec2, seed_images  # noqa: F401  (moto's EC2 in this process)
from peers.threads import fake_sleep
from peers.worker import WorkerPeer, WorkerService, refused  # noqa: F401  (refused: a fixture)

PARAMS = {"region_name": "us-east-1", "instance_type": "t3.micro", "disk_size": "20", "user_name": "alice",
          "access_key_id": "testing", "secret_access_key": "testing"}


def params(**changes):
    out = dict(PARAMS)
    for k, v in changes.items():
        if v is KeyError:
            out.pop(k)
        else:
            out[k] = v
    return out


@pytest.fixture
def untouched(pc, monkeypatch, own_attr):
    """Fails the test when anything past the parameter checks is made."""

    def refuse(*a, **kw):
        raise AssertionError("made something")

    for name in ("SSLSessionManager", "KeyPairManager", "InstanceFilesManager", "CloudInstanceConfig"):
        monkeypatch.setattr(pc, name, refuse)
    own_attr(pc.callhub_glbl, "launch_node", refuse)


# -------------------------------------------------------------- parameter errors, in order

@pytest.mark.parametrize("changes,error,text", [
    (dict(region_name=KeyError), KeyError, "'region_name'"),
    (dict(user_name=KeyError), KeyError, "'user_name'"),
    (dict(disk_size="abc"), ValueError, "invalid literal for int() with base 10: 'abc'"),
    (dict(access_key_id="", region_name="nowhere"), AssertionError, "access_key_id / secret_access_key not provided"),
    (dict(secret_access_key=None), AssertionError, "access_key_id / secret_access_key not provided"),
    (dict(cloud="local"), AssertionError, "Only AWS cloud is supported"),
    (dict(cloud="aws"), OSError, "Cloud : aws is not supported"),
    (dict(region_name="nowhere", instance_type="nothing"), AttributeError,
     "Region Name : nowhere could not recognised"),
    (dict(instance_type="nothing"), AttributeError, "Instance Type Name : nothing could not recognised"),
])
def test_parameter_errors_come_first_in_order(pc, untouched, changes, error, text):
    with pytest.raises(error) as e:
        pc.DataPipelineInternal.launch_node(params(**changes))
    assert str(e.value) == text


def test_private_look_ups(pc):
    cls = pc.DataPipelineInternal
    assert cls._DataPipelineInternal__get_region("AWS", "eu-west-1").name == "eu-west-1"
    assert cls._DataPipelineInternal__get_instance_type("AWS", "g4dn.xlarge").gpu_cores == 1
    auth = cls._DataPipelineInternal__create_auth("AWS", "k", "s")
    assert isinstance(auth, pc.AWSCloudAuth) and auth.aws_access_key_id == "k"
    with pytest.raises(OSError, match="^Cloud : None is not supported$"):
        cls._DataPipelineInternal__create_auth(None, "k", "s")
    with pytest.raises(AttributeError, match="^Region Name : None could not recognised$"):
        cls._DataPipelineInternal__get_region("AWS", None)


# -------------------------------------------------------------- the local worker service

@pytest.fixture
def no_sleep(monkeypatch):
    fake_sleep(monkeypatch, lambda s: None)


def test_local_service_inactive_with_nothing_listening(pc, monkeypatch, no_sleep, refused):
    from quorvanecore.socketframes import SysCmd

    monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", refused)
    assert pc.DataPipelineInternal.is_local_quorvane_svc_active() is False


@pytest.fixture
def local_service(fresh_home, monkeypatch):
    from quorvanecore.socketframes import SysCmd

    with WorkerService() as svc:
        monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", svc.base)
        yield svc


def test_local_service_active(pc, local_service):
    assert pc.DataPipelineInternal.is_local_quorvane_svc_active() is True
    assert local_service.processes[0].received["Ping"] == 1


@pytest.fixture
def launches(pc, monkeypatch):
    made = []
    monkeypatch.setattr(pc.DataPipelineInternal, "launch_node",
                        staticmethod(lambda task_params: made.append(task_params) or pc.ActiveNodeConfig(
                            node=pc.LocalTestCloudNode(), auth=pc.LocalCloudAuth())))
    return made


@pytest.mark.parametrize("flag", [True, "true", "TRUE"])
def test_setup_uses_a_live_local_service(pc, local_service, launches, flag):
    got = pc.DataPipelineInternal.setup_node(params(try_local_svc=flag))
    assert list(got) == ["node", "auth"] and got["auth"] == {"cloud": "local"}
    assert pc.ActiveNodeConfig.from_dict(got).node.is_local_container
    assert launches == []


@pytest.mark.parametrize("flag", ["yes", False, None])
def test_setup_launches_otherwise(pc, local_service, launches, flag):
    pc.DataPipelineInternal.setup_node(params(try_local_svc=flag))
    assert len(launches) == 1 and local_service.processes[0].received["Ping"] == 0


def test_setup_launches_when_the_local_service_is_down(pc, launches, monkeypatch, no_sleep, refused):
    from quorvanecore.socketframes import SysCmd

    monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", refused)
    pc.DataPipelineInternal.setup_node(params(try_local_svc=True))
    assert len(launches) == 1


def test_setup_without_the_local_service_says_what_a_launch_needs(pc, monkeypatch):
    monkeypatch.setattr(pc.DataPipelineInternal, "is_local_quorvane_svc_active", staticmethod(lambda: False))
    with pytest.raises(KeyError) as err:
        pc.DataPipelineInternal.setup_node({"try_local_svc": True})
    assert err.value.args[0].startswith("'region_name' is missing: the local Cloud Worker service did not answer")
    assert "Start the local service" in err.value.args[0]


def test_terminating_the_local_service_is_skipped(pc, own_attr, capsys):
    def refuse(**kw):
        raise AssertionError("reached the cloud")

    own_attr(pc.callhub_glbl, "terminate_node", refuse)
    conf = pc.ActiveNodeConfig(node=pc.LocalTestCloudNode(), auth=pc.LocalCloudAuth()).to_dict()
    pc.DataPipelineInternal.terminate_node(conf)
    assert capsys.readouterr().out == "Skipping to terminate local Quorvane AI Cloud Worker service\n"


def test_terminate_active_node_needs_a_connection(pc):
    with pytest.raises(AttributeError) as e:
        pc.DataPipelineInternal().terminate_active_node()
    assert str(e.value) == "No active Cloud Worker configuration defined. Are you using a Cloud Worker?"


# -------------------------------------------------------------- launch on moto's EC2

CPU_IMAGE = "QUORVANE_AI_CPU_v_1.2.0_min_app_v_23.5.0_rec_app_v_23.5.1 release"
GPU_IMAGE = "QUORVANE_AI_GPU_v_1.3.0_min_app_v_23.5.0_rec_app_v_23.5.1 release"


@pytest.fixture
def worker_images(tmp_path, monkeypatch):
    """moto's EC2 lists one public CPU and one public GPU worker image."""
    seed_images(monkeypatch, tmp_path, [
        ("ami-0a000000000000001", CPU_IMAGE, "111122223333", True, "2024-01-01T00:00:00.000Z"),
        ("ami-0a000000000000002", GPU_IMAGE, "111122223333", True, "2024-01-01T00:00:00.000Z")])


@pytest.fixture
def cloud(pc, aws_env, worker_images, no_sleep, monkeypatch, own_attr):
    """The process-wide API manager on moto's EC2 with a cloud manager of
    this test; every worker address leads to the stand-in on loopback, which
    answers the readiness ping."""
    import quorvanecore.callhub as ch
    import quorvanecore.nimbushost as nh
    import quorvanecore.nimbusmodel as nm
    import quorvanecore.nimbussettings as ns
    import quorvanecore.socketlink as sl
    from quorvanecore.socketframes import SysCmd

    with WorkerPeer() as peer:
        monkeypatch.setattr(SysCmd, "INTERNAL_PORT_RANGE_BEGIN", peer.port)

        def on_loopback(node, *args, **kwargs):
            return sl.WebSocketClient(nm.LocalTestCloudNode(dns_address="127.0.0.1"), *args, **kwargs)

        monkeypatch.setattr(ch, "WebSocketClient", on_loopback)
        monkeypatch.setattr(nh, "WebSocketClient", on_loopback)
        cloud_manager = nh.CloudManager()
        monkeypatch.setattr(ch.callhub_glbl, "cloud_manager", cloud_manager)
        # The user's default cloud configuration, as the app keeps it: the
        # cloud manager's node managers and the user-name fallback read it.
        confs = ns.CloudConfManager()
        # The settings object is process-wide: later tests must not see this account.
        kept = confs.get_cloud_config_list(), confs.basesettings.cloud__default_config_index
        confs.set_cloud_config_list(
            [ns.CloudConf(user_name="alice", cloud_region_name="us-east-1", access_key="testing",
                          secret_key="testing")], 0)
        calls = []
        real = ch.callhub_glbl.launch_node

        def spy(**kwargs):
            calls.append(kwargs)
            return real(**kwargs)

        own_attr(ch.callhub_glbl, "launch_node", spy)
        peer.launches = calls
        yield peer
        confs.set_cloud_config_list(*kept)


def instances(ec2):
    return {i["InstanceId"]: i for r in ec2.describe_instances()["Reservations"] for i in r["Instances"]}


def key_pairs(ec2):
    return [k["KeyName"] for k in ec2.describe_key_pairs()["KeyPairs"]]


@pytest.mark.parametrize("instance_type,gpu,image", [("t3.micro", False, "ami-0a000000000000001"),
                                                      ("g4dn.xlarge", True, "ami-0a000000000000002")])
def test_setup_launch_connect_terminate(pc, cloud, ec2, fresh_home, instance_type, gpu, image):
    from quorvanecore.basesettings import basesettings_glbl

    conf = pc.DataPipelineInternal.setup_node(params(instance_type=instance_type, try_local_svc=False))
    assert list(conf) == ["node", "auth"]
    assert conf["auth"]["aws_access_key_id"] == "testing" and conf["auth"]["aws_secret_access_key"] == "testing"
    assert cloud.received["Ping"] >= 1  # the readiness ping reached the stand-in

    (call,) = cloud.launches
    assert call["wait_until_ready"] is True and call["wait_until_cloud_provider_ready"] is gpu
    assert call["username"] == "alice" and call["instance_type_def"].instance_type == instance_type
    config = call["instance_config"]
    settings = config.launch_instance_settings
    assert list(settings) == ["srv.crt", "srv.key", "app_ca.crt", "hostprefs_text"]
    assert settings["srv.crt"].startswith("-----BEGIN CERTIFICATE-----")
    assert "PRIVATE KEY-----" in settings["srv.key"]
    assert settings["app_ca.crt"].startswith("-----BEGIN CERTIFICATE-----")
    assert (config.disk_size, config.name) == (20, "Automation Cloud Worker for Quorvane AI")

    node = pc.ActiveNodeConfig.from_dict(conf).node
    assert node.uuid == config.uuid
    launched = instances(ec2)[node.instance_id]
    assert launched["ImageId"] == image and launched["InstanceType"] == instance_type
    assert launched["KeyName"] == node.key_pair_name == config.key_pair_name
    assert node.key_pair_name.startswith("temp_quorvane") and node.key_pair_name in key_pairs(ec2)
    key_dir = basesettings_glbl.get_key_pairs_dir()
    assert any(node.key_pair_name in f for f in os.listdir(key_dir))
    folder = os.path.join(basesettings_glbl.get_instances_dir(), config.uuid)
    assert sorted(os.listdir(folder)) == ["app_user.pem", "srv_aws.pem", "srv_rootCA.pem"]

    p = pc.DataPipelineInternal()
    p.connect_to_existing_node(conf)
    assert p.sheetkeeper.node.instance_id == node.instance_id and p.active_node_config_dict is conf
    p.terminate_active_node()
    assert instances(ec2)[node.instance_id]["State"]["Name"] in ("shutting-down", "terminated")
    assert node.key_pair_name not in key_pairs(ec2)
    assert not any(node.key_pair_name in f for f in os.listdir(key_dir))
    assert p.active_node_config_dict is conf  # termination does not unbind


def test_instance_name_and_user_name_fallback(pc, cloud, ec2):
    conf = pc.DataPipelineInternal.launch_node(params(user_name="", instance_name="mine", disk_size=8))
    assert isinstance(conf, pc.ActiveNodeConfig)
    (call,) = cloud.launches
    assert call["username"] == "alice" and call["instance_config"].name == "mine"
    assert call["instance_config"].disk_size == 8
    pc.DataPipelineInternal.terminate_node(conf.to_dict())


def test_failed_launch(pc, cloud, own_attr):
    from quorvanecore.basetypes import OPResult

    own_attr(pc.callhub_glbl, "launch_node",
             lambda **kw: (None, OPResult(error=True, msg="Could not start new Cloud Worker", details=None)))
    with pytest.raises(SystemError) as e:
        pc.DataPipelineInternal.launch_node(params())
    assert str(e.value) == "Couldn't start cloud worker. Error : Could not start new Cloud Worker None"


def test_failed_termination_raises_and_keeps_the_key_pair(pc, cloud, ec2):
    conf = pc.DataPipelineInternal.setup_node(params())
    gone = json.loads(json.dumps(conf))
    gone["node"]["instance_id"] = "i-0123456789abcdef0"
    with pytest.raises(SystemError) as e:
        pc.DataPipelineInternal.terminate_node(gone)
    assert str(e.value).startswith("Couldn't terminate cloud worker. Error : ")
    name = conf["node"]["key_pair_name"]
    assert name in key_pairs(ec2)
    pc.DataPipelineInternal.terminate_node(conf)
    assert name not in key_pairs(ec2)


def test_a_kept_key_pair_stays(pc, cloud, ec2):
    conf = pc.DataPipelineInternal.setup_node(params())
    ec2.create_key_pair(KeyName="team-key")
    kept = json.loads(json.dumps(conf))
    kept["node"]["key_pair_name"] = "team-key"
    pc.DataPipelineInternal.terminate_node(kept)
    assert "team-key" in key_pairs(ec2)


@pytest.mark.parametrize("call,arg", [
    (lambda pc, v: pc.DataPipelineInternal.setup_node(v), "task_params"),
    (lambda pc, v: pc.DataPipelineInternal.launch_node(v), "task_params"),
    (lambda pc, v: pc.DataPipelineInternal.terminate_node(v), "active_node_config_dict"),
    (lambda pc, v: pc.DataPipelineInternal().connect_to_existing_node(v), "active_node_config_dict"),
])
@pytest.mark.parametrize("value", [None, '{"node": {}, "auth": {}}', [("node", {})]])
def test_worker_dictionaries_refuse_other_kinds(pc, call, arg, value):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type \\(expected dict"):
        call(pc, value)
