"""Workers and connections kept by a Kubernetes cluster's console service."""
import pytest

CONNS = "/console/api/conn/connection/"


@pytest.fixture
def provider(sb, k8s_region, settings):
    return sb.K8sDefinedConnectionProvider(k8s_region)


@pytest.fixture
def fleet(workers, make_node, k8s_region):
    """Workers A (not ready), B (ready), C (not ready), D (terminated, ready), in that order."""
    nodes = [make_node(k8s_region, "a"), make_node(k8s_region, "b", ready=True), make_node(k8s_region, "c"),
             make_node(k8s_region, "d", "TERMINATED", ready=True)]
    workers(k8s_region, nodes)
    return nodes


def test_construction_sends_nothing(sb, provider, k8s_region, console):
    from quorvanecore.podconsole import K8sConsoleClient

    assert list(vars(provider)) == ["region", "cloud_manager", "conn_reader_writer", "logger", "_client"]
    assert type(provider._client) is K8sConsoleClient and provider._client.region is k8s_region
    assert console.requests == []


def test_only_a_k8s_region(sb, aws_region):
    with pytest.raises(AssertionError) as err:
        sb.K8sDefinedConnectionProvider(aws_region)
    assert str(err.value) == ""


def test_list_ready_workers_first_then_console(provider, fleet, console, s3_conf):
    x, _ = provider.create("x", s3_conf(), "team/")
    y, _ = provider.create("y", s3_conf())
    listed = provider.get_conn_list()
    assert [c.uuid for c in listed] == ["u-b", "u-d", "u-a", "u-c", x, y]
    assert [c.key for c in listed[:4]] == ["n-b Files", "n-d Files", "n-a - Running", "n-c - Running"]
    assert [c.key for c in listed[4:]] == ["team/x", "y"]


@pytest.mark.parametrize("status", [500, 401, 404])
def test_console_error_leaves_the_workers(provider, fleet, console, log, status):
    console.reply("GET", CONNS, status, {"msg": "down", "details": "x"})
    assert [c.uuid for c in provider.get_conn_list()] == ["u-b", "u-d", "u-a", "u-c"]
    # Only the console client's own error line; the provider adds nothing.
    assert [r.getMessage().splitlines()[0] for r in log.records] == [
        "Error response from api. msg: Could not get defined connections."]


def test_create_update_get_delete_through_the_console(provider, console, s3_conf, stored):
    conn_uuid, result = provider.create("sales", s3_conf(), "/db/prod/", can_write=False)
    assert result.success and conn_uuid == console.connections[0]["uuid"]
    assert (console.connections[0]["tree_path"], console.connections[0]["can_write"]) == ("/db/prod/", False)
    assert provider.update(conn_uuid, "sales2", s3_conf("new"), None).success
    assert (console.connections[0]["name"], console.connections[0]["conn_conf"]["s3_bucket"]) == ("sales2", "new")
    conn, result = provider.get_conn(conn_uuid)
    assert result.success and (conn.uuid, conn.key, conn.editable) == (conn_uuid, "/db/prod/sales2", True)
    assert provider.delete_conn(conn_uuid).success
    assert console.connections == [] and stored() is None
    forms = [(r["method"], r["path"], dict(r["form"])) for r in console.console_requests()]
    assert [f[:2] for f in forms] == [("POST", CONNS), ("PUT", CONNS + conn_uuid + "/"),
                                      ("GET", CONNS + conn_uuid + "/"), ("DELETE", CONNS + conn_uuid + "/")]


@pytest.mark.parametrize("call, msg", [
    (lambda p, s3: p.create("n", s3), "Could not create connection"),
    (lambda p, s3: p.update("u-1", "n", s3), "Could not update connection"),
    (lambda p, s3: p.get_conn("u-1"), "Could not get defined connection."),
    (lambda p, s3: p.delete_conn("u-1"), "Could not delete connection."),
])
def test_console_error_results_pass_through(provider, console, s3_conf, call, msg):
    for method in ("POST", "PUT", "GET", "DELETE"):
        for path in (CONNS, CONNS + "u-1/"):
            console.reply(method, path, 500, {"msg": "broken", "details": "d"})
    out = call(provider, s3_conf())
    result = out[-1] if isinstance(out, tuple) else out
    assert not result.success and result.msg.startswith(msg)
    if isinstance(out, tuple):
        assert out[0] is None


def test_client_failures_reach_the_caller(provider, console, fleet):
    console.stop()
    with pytest.raises(Exception):
        provider.get_conn_list()


@pytest.mark.parametrize("call", [lambda p: p.create(1, None), lambda p: p.update(1, "n", None),
                                  lambda p: p.get_conn(1), lambda p: p.delete_conn(1)])
def test_text_arguments_are_checked_first(provider, console, call):
    with pytest.raises(TypeError):
        call(provider)
    assert console.requests == []


def test_node_list_time_out_reaches_the_caller(provider, k8s_region, workers, console, held):
    import threading

    manager = workers(k8s_region, [])
    held(next(v for v in vars(manager).values() if type(v) is type(threading.Lock())))
    with pytest.raises(TimeoutError):
        provider.get_conn_list()
    assert console.console_requests() == []
