"""Workers and connections saved in core.conf, for AWS and the local container region."""
import re
import threading

import pytest

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


@pytest.fixture(params=["aws", "container"])
def region(request, aws_region, container_region):
    return aws_region if request.param == "aws" else container_region


@pytest.fixture
def provider(sb, settings, region):
    return sb.LocalSavedDefinedConnectionProvider(region)


@pytest.fixture
def fleet(workers, make_node, region):
    """A running, a terminated and a stopped worker, in that order."""
    nodes = [make_node(region, "i-run", "RUNNING", ready=True), make_node(region, "i-gone", "TERMINATED"),
             make_node(region, "i-stop", "STOPPED")]
    workers(region, nodes)
    return nodes


def test_fields_in_order(sb, provider, region, settings):
    from quorvanecore.basesettings import log_manager_glbl
    from quorvanecore.nimbushost import cloud_manager_glbl

    assert list(vars(provider)) == ["region", "cloud_manager", "conn_reader_writer", "logger"]
    assert provider.region is region and provider.cloud_manager is cloud_manager_glbl
    assert type(provider.conn_reader_writer) is sb.DefinedConnectionLocalReaderWriter
    assert provider.conn_reader_writer.basesettings is settings
    assert provider.logger.logger is log_manager_glbl.get_logger().logger


def test_list_workers_then_saved(provider, fleet, s3_conf):
    first, _ = provider.create("b", s3_conf(), "x")
    second, _ = provider.create("a", s3_conf())
    listed = provider.get_conn_list()
    assert [(c.uuid, c.key, c.editable, c.node_instance_id) for c in listed] == [
        ("u-i-run", "n-i-run Files", False, "i-run"), ("u-i-stop", "n-i-stop - Stopped", False, "i-stop"),
        (first, "x/b", True, None), (second, "a", True, None)]


def test_other_regions_saved_connections_are_left_out(sb, provider, region, aws_region, container_region, s3_conf,
                                                      workers):
    workers(region, [])
    other = container_region if region is aws_region else aws_region
    sb.LocalSavedDefinedConnectionProvider(other).create("elsewhere", s3_conf())
    mine, _ = provider.create("here", s3_conf())
    assert [c.uuid for c in provider.get_conn_list()] == [mine]


@pytest.mark.parametrize("tree_path, key", [("/db/prod/", "db/prod/sales"), ("db//prod", "db//prod/sales"),
                                            (None, "sales"), ("", "/sales"), ("/", "/sales"), ("//", "/sales")])
def test_create_forms_the_key(provider, s3_conf, stored, tree_path, key):
    conn_uuid, result = provider.create("sales", s3_conf(), tree_path)
    assert result.success and result.msg is None
    assert [(r["uuid"], r["key"], r["can_write"]) for r in stored()] == [(conn_uuid, key, True)]


def test_same_name_twice_gives_two_records(provider, s3_conf, stored, monkeypatch):
    import uuid

    drawn = []
    real = uuid.uuid4
    monkeypatch.setattr(uuid, "uuid4", lambda: drawn.append(real()) or drawn[-1])
    one, _ = provider.create(name="n", conn_conf=s3_conf(), tree_path=None, can_write=False)
    two, _ = provider.create("n", s3_conf())
    assert one != two and all(UUID4.fullmatch(u) for u in (one, two))
    assert [one, two] == [str(u) for u in drawn]
    assert [(r["uuid"], r["can_write"]) for r in stored()] == [(one, False), (two, True)]


def test_create_failures_are_error_results(provider, s3_conf, stored, region):
    from quorvanecore.wirebase import NodeFileConnConf

    conn_uuid, result = provider.create("w", NodeFileConnConf())
    assert conn_uuid is None and not result.success
    assert result.msg.startswith("Couldn't write conn: w to conf file.\n\nAssertionError occurred: ")
    assert "Worker Node Connections must have node_instance_id" in result.details
    conn_uuid, result = provider.create(None, s3_conf(), 5)
    assert conn_uuid is None and result.msg.startswith("Couldn't write conn: None to conf file.\n\nAttributeError")
    assert stored() is None


def test_create_while_the_write_lock_is_held(provider, settings, s3_conf, stored, held, monkeypatch):
    held(settings.write_lock)
    conn_uuid, result = provider.create("late", s3_conf())
    assert conn_uuid is None
    assert result.msg == "Couldn't write conn: late to conf file.\n\nTimeoutError occurred: "
    assert "TimeoutError" in result.details and stored() is None


def test_update_keeps_position(provider, s3_conf, stored):
    ids = [provider.create(n, s3_conf())[0] for n in ("a", "b", "c")]
    result = provider.update(ids[1], "B", s3_conf("new"), "/t/", can_write=False)
    assert result.success
    assert [(r["uuid"], r["key"], r["can_write"], r["conn_conf"]["s3_bucket"]) for r in stored()] == [
        (ids[0], "a", True, "sales"), (ids[1], "t/B", False, "new"), (ids[2], "c", True, "sales")]


def test_update_of_unknown_uuid_fails_and_changes_nothing(provider, s3_conf, stored):
    provider.create("a", s3_conf())
    before = stored()
    result = provider.update("nowhere", "x", s3_conf())
    assert not result.success
    assert result.msg == ("Couldn't update conn: x \n\nLookupError occurred: "
                          "Connection with uuid: nowhere not found")
    assert stored() == before


def test_delete_and_get(provider, fleet, s3_conf, stored):
    kept, _ = provider.create("kept", s3_conf())
    gone, _ = provider.create("gone", s3_conf())
    assert provider.delete_conn(gone).success
    assert [r["uuid"] for r in stored()] == [kept]
    for unknown in ("nowhere", "u-i-run"):
        assert provider.delete_conn(unknown).success
    assert [r["uuid"] for r in stored()] == [kept]
    conn, result = provider.get_conn(kept)
    assert result.success and (conn.uuid, conn.key, conn.editable) == (kept, "kept", True)
    conn, result = provider.get_conn("u-i-run")
    assert result.success and conn.node_instance_id == "i-run"


@pytest.mark.parametrize("conn_uuid, text", [("u-i-gone", "u-i-gone"), ("nowhere", "nowhere"), (None, "None")])
def test_get_of_missing_connection(provider, fleet, conn_uuid, text):
    conn, result = provider.get_conn(conn_uuid)
    assert conn is None and not result.success
    assert (result.msg, result.details) == (f"Connection with uuid: {text} not found", None)


def test_delete_failure_is_an_error_result(provider, settings, held):
    held(settings.write_lock)
    result = provider.delete_conn(None)
    assert result.msg == "Couldn't delete conn with uuid: None \n\nTimeoutError occurred: "


@pytest.mark.parametrize("call, arg", [(lambda p: p.create(1, None), "name"),
                                       (lambda p: p.update(1, "n", None), "conn_uuid"),
                                       (lambda p: p.update("u", b"n", None), "name"),
                                       (lambda p: p.update("u", ["n"], None), "name"),
                                       (lambda p: p.get_conn(1), "conn_uuid"),
                                       (lambda p: p.get_conn({}), "conn_uuid"),
                                       (lambda p: p.delete_conn(1), "conn_uuid")])
def test_text_arguments_are_checked(provider, stored, call, arg):
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type"):
        call(provider)
    assert stored() is None


def test_text_subclass_name_is_saved_as_its_text(provider, fleet, stored, s3_conf):
    import numpy as np

    conn_uuid, result = provider.create(np.str_("sales"), s3_conf(), tree_path="db")
    assert result.success and [r["key"] for r in stored()] == ["db/sales"]
    found, _ = provider.get_conn(np.str_(conn_uuid))
    assert found.uuid == conn_uuid


def test_node_list_time_out_reaches_the_caller(provider, region, workers, held):
    manager = workers(region, [])
    lock = next(v for v in vars(manager).values() if type(v) is type(threading.Lock()))
    held(lock)
    with pytest.raises(TimeoutError):
        provider.get_conn_list()


def test_nothing_is_logged(provider, fleet, s3_conf, log):
    conn_uuid, _ = provider.create("n", s3_conf(secret="TOPSECRET"))
    provider.update(conn_uuid, "m", s3_conf(secret="TOPSECRET"))
    provider.get_conn_list()
    provider.get_conn(conn_uuid)
    provider.delete_conn(conn_uuid)
    assert log.records == []
