"""Ping, the worker's logs and their cloning."""
import base64
import binascii

import pytest

from peers.worker import CLOSE, Out, reply, result_footer

ADDRESS = "If no socketlink is provided Cloud Worker and worker_id must be provided"


def test_ping_times_the_exchange_and_drops_the_reply_message(api, node, service):
    seconds, result = api.ping(node, 0)
    assert isinstance(seconds, float) and 0 < seconds < 5
    assert result.success and result.msg is None and result.details is None  # the reply said "pong"
    assert service.processes[0].received["Ping"] == 1


def test_ping_uses_the_wall_clock(api, node, service, ch, monkeypatch):
    import datetime as real

    ticks = iter([real.datetime(2026, 1, 1, 10, 0, 0), real.datetime(2026, 1, 1, 10, 0, 1, 250000)])

    class Clock(real.datetime):
        @classmethod
        def now(cls, tz=None):
            return next(ticks)

    monkeypatch.setattr(ch.datetime, "datetime", Clock)
    assert api.ping(node, 0)[0] == 1.25


def test_failed_ping_returns_the_relay_result_itself(api, node, service, monkeypatch, OPResult):
    failed = OPResult(error=True, msg="down")
    monkeypatch.setattr(type(api), "get_op_result", lambda self, *a, **k: failed)
    assert api.ping(node, 0) == (None, failed)


def test_ping_over_an_open_client_keeps_it_open(api, node, service):
    client = api.api_get_socketlink(node, 0)
    client.connect()
    conn = client.webs
    seconds, result = api.ping(socketlink=client, reconnect=False, auto_shutdown=False)
    assert result.success and client.webs is conn and conn.connected
    assert len(service.processes[0].connections) == 1


def test_ping_needs_an_address(api, node, service):
    with pytest.raises(AssertionError, match="^%s$" % ADDRESS):
        api.ping(node=node)
    assert service.processes[0].received == {}


def test_view_logs_defaults_and_decoding(api, node, service):
    service.log, service.audit_log = "línea 1\n", "audit ✓\n"
    log, audit, result = api.view_logs(node=node, worker_id=0)
    assert (log, audit) == ("línea 1\n", "audit ✓\n") and result.success
    assert service.log_requests == [{"view_quorvane_log": True, "view_quorvane_audit_log": True, "log_size_mb": 10}]


@pytest.mark.parametrize("size", [0, -3])
def test_view_logs_passes_the_size_unchanged(api, node, service, size):
    api.view_logs(False, False, size, node, 0)
    assert service.log_requests == [{"view_quorvane_log": False, "view_quorvane_audit_log": False,
                                     "log_size_mb": size}]


def test_view_logs_field_not_sent_reads_none(api, node, service):
    log, audit, result = api.view_logs(view_quorvane_audit_log=False, node=node, worker_id=0)
    assert log == "worker log\n" and audit is None and result.success


def test_view_logs_worker_failure(api, node, service):
    service.fail["ViewLogs"] = "log gone"
    log, audit, result = api.view_logs(node=node, worker_id=0)
    assert (log, audit) == (None, None) and result.error and result.msg == "log gone"


def test_view_logs_failed_exchange(api, node, service):
    service.fail["ViewLogs"] = CLOSE
    log, audit, result = api.view_logs(node=node, worker_id=0)
    assert (log, audit) == (None, None)
    assert result.msg.startswith("Could not run ViewLogs API to get response. Error: ")


@pytest.mark.parametrize("field, error", [("!!not base64", binascii.Error),
                                          (base64.b64encode(b"\xff\xfe").decode(), UnicodeDecodeError)])
def test_view_logs_undecodable_field_raises(api, node, service, field, error):
    service.processes[0].on("ViewLogs", lambda call: reply("ViewLogs", quorvane_log=field,
                                                           quorvane_audit_log=field))
    with pytest.raises(error):
        api.view_logs(node=node, worker_id=0)


def test_clone_logs_outcomes(ch, node, service):
    assert ch.APIManager.clone_logs(node=node, worker_id=0) is None
    service.fail["CloneLogs"] = "cannot clone"
    assert ch.APIManager.clone_logs(None, node, 0) == "cannot clone"
    service.fail["CloneLogs"] = None
    assert ch.APIManager.clone_logs(node=node, worker_id=0) is None
    assert service.processes[0].received["CloneLogs"] == 3


def test_clone_logs_on_a_given_client_and_address_check(ch, node, service):
    other = service.create()
    client = ch.APIManager.api_get_socketlink(node, other)
    assert ch.APIManager.clone_logs(client) is None
    assert service.processes[other].received["CloneLogs"] == 1
    with pytest.raises(AssertionError, match="^%s$" % ADDRESS):
        ch.APIManager.clone_logs(node=node)
