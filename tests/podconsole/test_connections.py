"""Saved connections on the console."""
import json

import pytest

CONNS = "/console/api/conn/connection/"


@pytest.fixture
def s3_conf():
    from quorvanecore.wirebase import S3ConnConf

    return S3ConnConf(aws_region="eu-west-3", aws_access_key_id="AKIA1", aws_secret_access_key="k", s3_bucket="sales")


def form_of(request):
    return dict(request["form"])


def test_create_sends_the_form_and_returns_the_uuid(pc, client, console, s3_conf):
    uuid, result = client.create_connection("sales", s3_conf, "team/data")
    assert result.success and uuid == console.connections[0]["uuid"]
    req, = console.console_requests()
    assert (req["method"], req["path"]) == ("POST", CONNS)
    assert [k for k, _ in req["form"]] == ["name", "connection_type", "connection_configuration", "can_write",
                                           "tree_path"]
    form = form_of(req)
    assert (form["name"], form["connection_type"], form["can_write"], form["tree_path"]) == \
        ("sales", "S3", "True", "team/data")
    assert json.loads(form["connection_configuration"]) == json.loads(json.dumps(vars(s3_conf)))


def test_create_without_tree_path_and_not_writable(client, console, s3_conf):
    client.create_connection(name="sales", conn_conf=s3_conf, tree_path=None, can_write=False)
    form = form_of(console.console_requests()[0])
    assert "tree_path" not in form and form["can_write"] == "False"


def test_create_answer_without_uuid_gives_none(client, console, s3_conf):
    console.reply("POST", CONNS, 201, {"id": 4})
    uuid, result = client.create_connection("sales", s3_conf, None)
    assert uuid is None and result.success


def test_round_trip_through_the_console(pc, client, console, s3_conf, region):
    uuid, _ = client.create_connection("sales", s3_conf, "team/data/")
    conn, result = client.get_connection_by_uuid(uuid)
    assert result.success
    assert (conn.uuid, conn.key, conn.can_write, conn.editable, conn.region) == \
        (uuid, "team/data/sales", True, True, region)
    assert type(conn.conn_conf) is type(s3_conf)
    assert conn.conn_conf.uuid == uuid and conn.conn_conf.s3_bucket == "sales"
    listed, result = client.get_connections()
    assert result.success and [c.uuid for c in listed] == [uuid]


def test_update_sends_no_kind(client, console, s3_conf):
    uuid, _ = client.create_connection("sales", s3_conf, None)
    s3_conf.s3_bucket = "archive"
    assert client.update_connection(uuid, "sales2", s3_conf, "new/path", can_write=False).success
    req = console.console_requests()[-1]
    assert (req["method"], req["path"]) == ("PUT", CONNS + uuid + "/")
    assert [k for k, _ in req["form"]] == ["name", "connection_configuration", "can_write", "tree_path"]
    stored = console.connections[0]
    assert (stored["name"], stored["conn_conf"]["s3_bucket"], stored["can_write"], stored["tree_path"]) == \
        ("sales2", "archive", False, "new/path")


@pytest.mark.parametrize("conn_uuid", [None, ""])
def test_update_needs_a_uuid(client, console, s3_conf, conn_uuid):
    with pytest.raises(AssertionError, match="conn_uuid must be provided to update"):
        client.update_connection(conn_uuid, "n", s3_conf, None)
    assert console.console_requests() == []


def test_delete_then_fetch_fails(pc, client, console, s3_conf):
    uuid, _ = client.create_connection("sales", s3_conf, None)
    assert client.delete_connection(uuid).success
    assert console.console_requests()[-1]["method"] == "DELETE"
    conn, result = client.get_connection_by_uuid(uuid)
    assert conn is None and result.msg.startswith("Could not get defined connection.")
    assert client.delete_connection(uuid).msg.startswith("Could not delete connection.")


@pytest.mark.parametrize("call", [
    lambda c: c.get_connection_by_uuid("a/../../workernode/workernode"),
    lambda c: c.delete_connection("x?y=1"),
])
def test_connection_uuid_is_one_segment(client, console, call):
    call(client)
    path = console.console_requests()[-1]["path"]
    assert path.startswith(CONNS) and path.count("/") == CONNS.count("/") + 1 and "?" not in path


@pytest.mark.parametrize("status, code", [(401, "UNAUTHORIZED_OPERATION"), (500, "UNKNOWN")])
def test_failed_listing_and_fetch(pc, client, console, status, code):
    console.reply("GET", CONNS, status, {"msg": "no"})
    items, result = client.get_connections()
    assert items == [] and result.error_code == pc.OPResultErrorCode[code]
    assert result.msg == "Could not get defined connections.\nno"


def test_text_arguments_are_checked(client, s3_conf):
    with pytest.raises(TypeError, match="name"):
        client.create_connection(1, s3_conf, None)
    for call in (lambda: client.update_connection(1, "n", s3_conf, None),
                 lambda: client.get_connection_by_uuid(1), lambda: client.delete_connection(1)):
        with pytest.raises(TypeError, match="conn_uuid"):
            call()


# ------------------------------------------------------------------ record conversion

@pytest.fixture
def convert(pc, region):
    return lambda record: pc.K8sResponseConverter.convert_conn_dict_to_defined_connection(record, region)


def record(**extra):
    base = {"uuid": "c-1", "name": "c", "connection_type": "MYSQL"}
    base.update(extra)
    return base


@pytest.mark.parametrize("extra, key", [
    ({"tree_path": "a/b"}, "a/b/c"), ({"tree_path": "a/b/"}, "a/b/c"), ({}, "c"), ({"tree_path": None}, "c"),
    ({"tree_path": ""}, "c"), ({"tree_path": 0}, "c"), ({"tree_path": 12}, "12/c"),
])
def test_key_from_tree_path(convert, extra, key):
    assert convert(record(**extra)).key == key


@pytest.mark.parametrize("extra, can_write, editable", [
    ({}, False, False), ({"can_write": True, "owner_email": "me@quorvane.test"}, True, True),
    ({"owner_email": "Me@quorvane.test"}, False, False), ({"owner_email": None}, False, False),
])
def test_flags(convert, extra, can_write, editable):
    conn = convert(record(**extra))
    assert (conn.can_write, conn.editable, conn.ready, conn.node_instance_id) == (can_write, editable, True, None)


def test_conf_by_fields_or_uuid_alone(pc, convert):
    from quorvanecore.wirebase import ConnConf

    with_fields = convert(record(conn_conf={"host": "db", "port": 3306})).conn_conf
    bare = convert(record()).conn_conf
    assert isinstance(with_fields, ConnConf) and type(with_fields) is type(bare)
    assert with_fields.conn_type == pc.QVNConn.MYSQL and (with_fields.host, with_fields.port) == ("db", 3306)
    assert with_fields.uuid == "c-1" and vars(bare) == {"conn_type": pc.QVNConn.MYSQL, "uuid": "c-1"}
    assert pc.K8sResponseConverter._get_conn_conf_class(pc.QVNConn.MYSQL) is type(bare)


@pytest.mark.parametrize("bad, error, text", [
    ({"uuid": "u", "connection_type": "S3"}, KeyError, "name"),
    ({"name": "n", "connection_type": "S3"}, KeyError, "uuid"),
    ({"uuid": "u", "name": "n"}, KeyError, "connection_type"),
    (record(connection_type="s3"), ValueError, "s3 is not a valid Connection"),
    (record(conn_conf=None), TypeError, "must be a mapping"),
    (record(connection_type="NODE_FILE"), AssertionError, "Worker Node Connections must have node_instance_id"),
    (record(connection_type="S3", conn_conf={"bucket_name": "x"}), TypeError, "bucket_name"),
])
def test_bad_records_raise(convert, bad, error, text):
    with pytest.raises(error, match=text):
        convert(bad)


def test_first_bad_record_ends_the_listing(client, console):
    console.connections = [record(), record(connection_type="bogus")]
    with pytest.raises(ValueError, match="bogus is not a valid Connection"):
        client.get_connections()


def test_conversion_refuses_non_dict(pc, region):
    with pytest.raises(TypeError, match="conn_dict"):
        pc.K8sResponseConverter.convert_conn_dict_to_defined_connection([], region)
