"""Node launch with the default worker image, and the wait for a new node
(status phase, ping phase against the worker service stand-in)."""
import datetime
import logging
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace as NS

import numpy as np
import pandas as pd
import pytest

from peers.worker import Out, result_footer

PRIVATE_TEXT = ("Could not connect to the Cloud Worker.\nYou are using a custom VPC (Virtual Private Cloud) which "
                "doesn't have external access through a public DNS. Please make sure your computer has connectivity "
                "to this internal-only VPC, most likely through a VPN setup. If you need to disable custom VPC, "
                "please open settings/network dialog of the app, or update core.conf file directly.\n"
                "Private DNS address: %s\n")


@pytest.fixture
def aws_region(nm):
    return nm.CloudRegions.find("AWS", "us-east-1")


@pytest.fixture
def local_region(nm):
    return nm.CloudRegions.find("local", "container")


def image(ident, gpu, day):
    return NS(instance_template_id=ident, is_gpu=gpu, created_date=datetime.datetime(2024, 1, day))


@pytest.fixture
def limits(ch, monkeypatch, no_sleep):
    """Small wait limits; returns the recorded sleeps."""
    for name, value in (("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 4), ("LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 4),
                        ("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS", 3600),
                        ("TIMEOUT_NODE_CONNECTION_SECS", 3600)):
        monkeypatch.setattr(ch.CoreDef, name, value)
    return no_sleep


# ---------------------------------------------------------------- default image


@pytest.mark.parametrize("gpu_cores, chosen", [(0, "cpu-new"), (1, "gpu"), (4, "gpu")])
def test_default_image_newest_of_the_wanted_kind(api, fake, aws_region, gpu_cores, chosen, log):
    fake.templates = [image("cpu-old", False, 1), image("gpu", True, 2), image("cpu-new", False, 3)]
    config = NS(instance_template=None)
    api.try_launch_node(aws_region, "auth", NS(gpu_cores=gpu_cores), config)
    assert config.instance_template.instance_template_id == chosen
    assert fake.calls[0] == ("list_current_instance_templates", (aws_region, "auth", True), {})
    assert "Instance_template_id: %s will be used..." % chosen in log.lines()


def test_equal_dates_keep_listing_order(api, fake, aws_region):
    fake.templates = [image("first", False, 5), image("second", False, 5), image("old", False, 1)]
    assert api._get_default_instance_template(aws_region, None, False).instance_template_id == "first"


def test_development_images_are_not_limited_to_public(api, fake, aws_region, monkeypatch):
    monkeypatch.setattr(api, "basesettings", NS(development_settings__use_development_ami=True))
    fake.templates = [image("x", False, 1)]
    api._get_default_instance_template(aws_region, None, False)
    assert fake.calls[0][1][2] is False


def test_no_fitting_image(api, fake, aws_region, OPResult, log):
    fake.templates = [image("cpu", False, 1)]
    config = NS(instance_template=None)
    with pytest.raises(SystemError, match="^No Default Instance template found. Please select an instance template.$"):
        api.try_launch_node(aws_region, None, NS(gpu_cores=1), config)
    node, result = api.launch_node(aws_region, NS(gpu_cores=1), config)
    assert node is None and result.error
    assert result.msg == ("Could not start new Cloud Worker\n\nSystemError occurred: No Default Instance template "
                          "found. Please select an instance template.")
    assert "launch_node" not in fake.names()
    assert [r.getMessage() for r in log.errors()] == ["Could not start new Cloud Worker"]


def test_kept_image_and_local_regions(api, fake, aws_region, local_region, OPResult):
    fake.launch_result = (NS(instance_id="i-1"), OPResult(success=True))
    given = image("given-cpu", False, 1)
    config = NS(instance_template=given)
    api.launch_node(aws_region, NS(gpu_cores=2), config)
    assert config.instance_template is given and "list_current_instance_templates" not in fake.names()
    local = NS(instance_template=None)
    api.launch_node(local_region, NS(gpu_cores=0), local)
    assert local.instance_template is None
    fake.templates = [image("local-new", False, 2)]
    api.try_launch_node(local_region, None, NS(gpu_cores=0), local)
    assert local.instance_template.instance_template_id == "local-new"


# ---------------------------------------------------------------- launch


def test_launch_without_wait(api, fake, aws_region, OPResult, ch, monkeypatch, log):
    launched = NS(instance_id="i-1")
    fake.launch_result = (launched, OPResult(success=True))
    config = NS(instance_template=image("x", False, 1))
    node, result = api.launch_node(aws_region, "t", config, "auth", "alice", False, True, "params")
    assert node is launched and result.success and result.msg == "Started new Cloud Worker"
    assert fake.calls == [("launch_node", (), {"region": aws_region, "auth": "auth", "instance_type_def": "t",
                                               "instance_config": config, "username": "alice",
                                               "wait_until_cloud_provider_ready": True,
                                               "additional_params": "params"})]
    assert "Starting new cloud worker" in log.lines()


def test_failed_launch_comes_back_unchanged(api, fake, aws_region, OPResult, monkeypatch):
    failed = OPResult(error=True, msg="no capacity")
    fake.launch_result = (NS(instance_id="i-1"), failed)
    monkeypatch.setattr(type(api), "wait_until_node_to_be_ready", lambda *a, **k: pytest.fail("waited"))
    assert api.launch_node(aws_region, "t", NS(instance_template=1), wait_until_ready=True) == (None, failed)
    assert fake.names() == ["launch_node"]


def test_developer_hook_after_launch_before_wait(api, fake, aws_region, OPResult, ch, monkeypatch):
    order = []
    monkeypatch.setattr(ch.CoreDef, "DEBUG", True)
    monkeypatch.setattr(ch.CurrentNodeDeployUtil, "update_current_node",
                        staticmethod(lambda r, i: order.append(("hook", r, i))))
    monkeypatch.setattr(type(api), "wait_until_node_to_be_ready", lambda self, **k: order.append("wait") or True)
    fake.launch_result = (NS(instance_id="i-1"), OPResult(success=True))
    fake.cached["i-1"] = NS(instance_id="i-1", ready=True)
    api.launch_node(aws_region, "t", NS(instance_template=1), wait_until_ready=True)
    assert order == [("hook", "us-east-1", "i-1"), "wait"]


@pytest.mark.parametrize("ready, listed, success", [(True, True, True), (False, True, False), (True, False, False),
                                                    (False, False, False)])
def test_launch_with_wait(api, fake, aws_region, OPResult, monkeypatch, ready, listed, success):
    waits = []
    monkeypatch.setattr(type(api), "wait_until_node_to_be_ready", lambda self, **k: waits.append(k) or ready)
    fake.launch_result = (NS(instance_id="i-1"), OPResult(success=True))
    refreshed = NS(instance_id="i-1", ready=ready)
    if listed:
        fake.cached["i-1"] = refreshed
    node, result = api.launch_node(aws_region, "t", NS(instance_template=1), "auth", "bob", True, True)
    assert waits == [{"region": aws_region, "auth": "auth", "instance_id": "i-1", "username": "bob",
                      "wait_until_cloud_provider_ready": True}]
    assert fake.names()[1:] == ["refresh_node_list", "find_node_by_instance_id"]
    assert fake.calls[1][2] == {"region": aws_region, "auth": "auth", "username": "bob"}
    assert node is (refreshed if listed else None)
    if success:
        assert result.success and result.msg == "Started new Cloud Worker"
    else:
        assert result.error and result.msg == "Could not start new Cloud Worker"
        assert result.details == "Cloud Worker i-1 was launched but did not answer."


# ---------------------------------------------------------------- wait


def test_wait_running_at_once_and_answering(api, fake, aws_region, make_node, limits, log):
    node = make_node("i-1")
    fake.nodes = [make_node("i-0"), node, make_node("i-1", state="STOPPED")]
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", "auth", "bob", wait_until_cloud_provider_ready=True,
                                           initial_wait_secs=50) is True
    assert limits == []  # no initial wait, no status sleep
    assert fake.calls[0] == ("refresh_node_list", (), {"region": aws_region, "auth": "auth", "username": "bob"})
    assert fake.calls[-1] == ("refresh_node_list", (aws_region, "auth"), {"username": "bob"})
    lines = log.lines(logging.DEBUG)
    assert "New Cloud Worker is Running" in lines and "Pinging new node. Ping request #1" in lines
    assert any(line.startswith("Pinged new node. Ping time: ") for line in lines)
    assert node.ready is True


@pytest.mark.parametrize("initial, slept", [(None, [30]), (0, []), (-2, []), (7, [7])])
def test_initial_wait(api, fake, aws_region, make_node, limits, log, initial, slept):
    fake.nodes = [make_node("i-1")]
    api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=initial)
    assert limits == slept
    if slept:
        assert "Waiting %d secs for new Cloud Worker to be running" % slept[0] in log.lines()


@pytest.mark.parametrize("initial", [True, np.True_, np.int64(7), np.float64(7.0), Decimal("7"), Fraction(15, 2)],
                         ids=["True", "np.True_", "np.int64", "np.float64", "Decimal", "Fraction"])
def test_initial_wait_takes_any_number(api, fake, aws_region, make_node, limits, initial):
    fake.nodes = [make_node("i-1")]
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=initial) is True
    assert limits == [initial]


@pytest.mark.parametrize("initial", ["30", b"30", [30], pd.NA])
def test_initial_wait_is_checked_only_where_it_is_compared(api, fake, aws_region, make_node, limits, initial):
    fake.nodes = [make_node("i-1")]
    with pytest.raises(TypeError, match="^Argument 'initial_wait_secs' has incorrect type \\(expected int, got "):
        api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=initial)
    assert fake.calls == [] and limits == []
    # The cloud provider's own wait skips the initial one: its length is not even compared.
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=initial,
                                           wait_until_cloud_provider_ready=True) is True
    assert limits == []


@pytest.mark.parametrize("state, goes_on", [("CAPACITY_NOT_AVAILABLE", True), ("PENDING", True), ("STARTING", True),
                                            ("UNKNOWN", False), ("STOPPED", False), ("TERMINATED", False),
                                            ("FAILED", False), ("SHUTTING_DOWN", False), ("STOPPING", False)])
def test_status_phase_states(api, fake, aws_region, make_node, limits, log, state, goes_on):
    fake.nodes = [make_node("i-1", state=state)]
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0) is False
    line = ("Cloud Worker not starting, running, pending or capacity provisioning. User probably "
            "terminated/stopped before it became available")
    if goes_on:
        assert fake.refreshes == 4 and limits == [3, 3, 3, 3] and line not in log.lines()
    else:
        assert fake.refreshes == 1 and line in log.lines()


def test_becomes_running_later(api, fake, aws_region, make_node, limits):
    fake.nodes = [make_node("i-1", state="PENDING")]
    fake.on_refresh = lambda n: n == 3 and fake.nodes.__setitem__(0, make_node("i-1"))
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0) is True
    assert limits == [3, 3]


def test_waiting_lines_and_time_out(api, fake, aws_region, ch, monkeypatch, limits, log):
    monkeypatch.setattr(ch.CoreDef, "START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS", 0)
    monkeypatch.setattr(ch.CoreDef, "TIMEOUT_NODE_CONNECTION_SECS", 10 ** 9)
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0) is False
    waiting = [line for line in log.lines() if line.startswith("Waiting for ")]
    assert len(waiting) == 4 and all(line.endswith(" seconds for the Cloud Worker to start.. ") for line in waiting)
    float(waiting[0][len("Waiting for "):-len(" seconds for the Cloud Worker to start.. ")])
    monkeypatch.setattr(ch.CoreDef, "TIMEOUT_NODE_CONNECTION_SECS", 0)
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0) is False
    (record,) = log.errors()
    assert record.getMessage() == "Could not reach node."
    assert record.exc_info[0] is TimeoutError
    assert str(record.exc_info[1]) == "Waited for too long for the Cloud Worker to start. Timing out"


def test_failed_pings_without_private_dns(api, fake, aws_region, make_node, service, limits, log):
    service.processes[0].on("Ping", lambda call: Out(None, result_footer("error", "not yet")))
    fake.nodes = [make_node("i-1")]
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0) is False
    assert service.processes[0].received["Ping"] == 4 and limits == [3, 3, 3, 3]
    assert fake.refreshes == 2  # the status check and the re-list after the third ping
    assert log.errors() == []


def test_gone_at_the_re_list(api, fake, aws_region, make_node, service, limits, log):
    service.processes[0].on("Ping", lambda call: Out(None, result_footer("error", "not yet")))
    fake.nodes = [make_node("i-1")]
    fake.on_refresh = lambda n: n == 2 and fake.nodes.clear()
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0) is False
    assert service.processes[0].received["Ping"] == 3
    assert ("Cloud Worker not running. user probably terminated/stopped before it became available"
            in log.lines())


def test_ping_that_throws_counts_as_failed(api, fake, aws_region, make_node, service, limits, monkeypatch, OPResult):
    calls = []

    def ping(self, **kwargs):
        calls.append(kwargs["socketlink"])
        if len(calls) < 2:
            raise ValueError("odd")
        return 0.5, OPResult(success=True)

    monkeypatch.setattr(type(api), "ping", ping)
    fake.nodes = [make_node("i-1")]
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0) is True
    assert len(calls) == 2 and calls[0] is not calls[1] and calls[0].client_timeout_sec == 2
    assert calls[0].worker_id == 0


def test_private_dns_never_answering_raises(api, fake, aws_region, make_node, limits):
    node = make_node("i-1")
    node.dns_address = "ip-10-0-0-1.ec2.internal.invalid"
    fake.nodes = [node]
    with pytest.raises(ConnectionError) as err:
        api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0)
    assert str(err.value) == PRIVATE_TEXT % "ip-10-0-0-1.ec2.internal.invalid"


def test_private_dns_and_a_failing_refresh(api, fake, aws_region, make_node, limits, log):
    node = make_node("i-1")
    node.dns_address = "host.internal.invalid"
    fake.nodes = [node]

    def refresh(n):
        if n == 2:
            raise KeyError("lock")

    fake.on_refresh = refresh
    with pytest.raises(KeyError):
        api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0)
    node.dns_address = "host.example.invalid"
    fake.refreshes = 0
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0) is False
    assert [r.getMessage() for r in log.errors()] == ["Could not reach node."]


def test_private_dns_that_answers(api, fake, aws_region, make_node, limits, monkeypatch, ch, OPResult):
    node = make_node("i-1")
    node.dns_address = "ip-10-0-0-1.ec2.internal"
    fake.nodes = [node]
    monkeypatch.setattr(type(api), "ping", lambda self, **k: (0.25, OPResult(success=True)))
    assert api.wait_until_node_to_be_ready(aws_region, "i-1", initial_wait_secs=0) is True


