"""Saved connections in core.conf, read and written whole."""
import logging
import os
import stat

import pytest


def saved(nm, region, uuid, key, conn_conf, can_write=True):
    return nm.DefinedConnection(uuid, conn_conf, key, region, can_write=can_write)


def view(conn):
    return (conn.uuid, conn.key, conn.region, conn.can_write, conn.editable, conn.ready, conn.node_instance_id,
            type(conn.conn_conf).__name__, vars(conn.conn_conf))


def test_add_then_list_round_trip(nm, rw, aws_region, container_region, s3_conf, stored):
    a = saved(nm, aws_region, "a-1", "db/a", s3_conf("one"))
    b = saved(nm, container_region, "b-1", "b", s3_conf("two"), can_write=False)
    c = saved(nm, aws_region, "c-1", "c", s3_conf("three"))
    for conn in (a, b, c):
        rw.add_connection(conn)
    got = rw.get_connections(aws_region)
    assert [view(x) for x in got] == [view(x)[:4] + (True, True, None) + view(x)[7:] for x in (a, c)]
    assert [x.uuid for x in rw.get_connections(container_region)] == ["b-1"]
    assert [(r["uuid"], r["cloud"], r["region_name"], r["can_write"]) for r in stored()] == [
        ("a-1", "AWS", "us-east-1", True), ("b-1", "local", "container", False), ("c-1", "AWS", "us-east-1", True)]
    assert list(stored()[0]) == ["uuid", "conn_conf", "key", "cloud", "region_name", "can_write"]


def test_fresh_interpreter_reads_the_same_records(nm, rw, aws_region, container_region, s3_conf, run_py):
    rw.add_connection(saved(nm, aws_region, "a-1", "db/a", s3_conf("one")))
    rw.add_connection(saved(nm, container_region, "b-1", "b", s3_conf("two")))
    rw.add_connection(saved(nm, aws_region, "c-1", "c", s3_conf("three"), can_write=False))
    out = run_py("""
        from quorvanecore.sourcebook import DefinedConnectionLocalReaderWriter
        from quorvanecore.nimbusmodel import CloudRegions
        rw = DefinedConnectionLocalReaderWriter()
        for cloud, name in (("AWS", "us-east-1"), ("local", "container")):
            for c in rw.get_connections(CloudRegions.find(cloud, name)):
                print(c.uuid, c.key, c.can_write, c.editable, type(c.conn_conf).__name__, c.conn_conf.s3_bucket)
    """).stdout.splitlines()
    assert out == ["a-1 db/a True True S3ConnConf one", "c-1 c False True S3ConnConf three",
                   "b-1 b True True S3ConnConf two"]


def test_region_match_is_exact(nm, rw, settings, s3_conf):
    from quorvanecore.settingshapes import DefinedConnectionConfiguration, DefinedConnectionConfigurations

    records = [DefinedConnectionConfiguration("x", s3_conf().__dict__, "k", "AWS", "US-EAST-1", True),
               DefinedConnectionConfiguration("y", s3_conf().__dict__, "k", "aws", "us-east-1", True)]
    settings.sourcebook_confs = DefinedConnectionConfigurations(sourcebook_conf_list=records)
    assert rw.get_connections(nm.CloudRegions.find("AWS", "us-east-1")) == []


@pytest.mark.parametrize("conn_conf, region_name", [({"conn_type": "NOPE"}, "us-east-1"),
                                                     ({"conn_type": "NODE_FILE"}, "us-east-1")])
def test_unresolvable_record_fails_the_whole_list(nm, rw, aws_region, settings, s3_conf, conn_conf, region_name):
    from quorvanecore.settingshapes import DefinedConnectionConfiguration

    rw.add_connection(saved(nm, aws_region, "a-1", "a", s3_conf()))
    confs = settings.sourcebook_confs
    confs.sourcebook_conf_list.append(DefinedConnectionConfiguration("z", conn_conf, "k", "AWS", region_name, True))
    settings.sourcebook_confs = confs
    with pytest.raises(Exception):
        rw.get_connections(aws_region)
    assert [c.uuid for c in rw.get_connections(nm.CloudRegions.find("local", "container"))] == []


@pytest.mark.parametrize("user_text", ["", "[connections]\n", "[connections]\ndata = \n",
                                       "[connections]\ndata = @@not base64@@\n"])
def test_missing_or_unreadable_collection(nm, rw, settings, conf_path, aws_region, s3_conf, stored, user_text):
    settings.config.read_string(user_text)
    assert rw.get_connections(aws_region) == []
    rw.add_connection(saved(nm, aws_region, "a-1", "a", s3_conf()))
    assert [r["uuid"] for r in stored()] == ["a-1"]


def test_duplicates_first_match_positions(nm, rw, aws_region, s3_conf, stored):
    for uuid, key in (("d", "first"), ("e", "other"), ("d", "second")):
        rw.add_connection(saved(nm, aws_region, uuid, key, s3_conf()))
    rw.update_connection(saved(nm, aws_region, "d", "changed", s3_conf("new")))
    assert [(r["uuid"], r["key"]) for r in stored()] == [("d", "changed"), ("e", "other"), ("d", "second")]
    assert stored()[0]["conn_conf"]["s3_bucket"] == "new"
    rw.delete_connection("d")
    assert [(r["uuid"], r["key"]) for r in stored()] == [("e", "other"), ("d", "second")]
    rw.delete_connection(conn_uuid="d")
    assert [(r["uuid"], r["key"]) for r in stored()] == [("e", "other")]


def test_delete_unknown_or_none_saves_again_unchanged(nm, rw, aws_region, s3_conf, stored, conf_path):
    rw.add_connection(saved(nm, aws_region, None, "no-id", s3_conf()))
    rw.add_connection(saved(nm, aws_region, "t", "text-id", s3_conf()))
    before = stored()
    os.remove(conf_path)
    rw.delete_connection("nowhere")
    assert stored() == before
    rw.delete_connection(None)
    assert [r["key"] for r in stored()] == ["text-id"]


def test_delete_takes_a_text_subclass_as_its_text(nm, rw, aws_region, s3_conf, stored):
    import numpy as np

    rw.add_connection(saved(nm, aws_region, "t", "text-id", s3_conf()))
    rw.delete_connection(np.str_("t"))
    assert stored() == []


def test_delete_refuses_non_text(rw, stored):
    with pytest.raises(TypeError, match="conn_uuid"):
        rw.delete_connection(5)
    assert stored() is None


def test_update_of_unknown_uuid_is_an_error_and_writes_nothing(nm, rw, aws_region, s3_conf, stored, conf_path):
    rw.add_connection(saved(nm, aws_region, "a", "a", s3_conf()))
    before = os.stat(conf_path).st_mtime_ns, stored()
    with pytest.raises(LookupError, match="^Connection with uuid: zz not found$"):
        rw.update_connection(saved(nm, aws_region, "zz", "b", s3_conf()))
    assert (os.stat(conf_path).st_mtime_ns, stored()) == before


@pytest.mark.parametrize("op, text", [("add_connection", "Can not add None connection!"),
                                      ("update_connection", "Can not update None connection!")])
def test_none_connection_warns_and_changes_nothing(rw, log, stored, op, text):
    getattr(rw, op)(None)
    assert [(r.levelname, r.getMessage()) for r in log.records] == [("WARNING", text)]
    assert stored() is None


class Holder:
    """A configuration whose saved collection holds what the test puts there
    (its file only gives the lock)."""

    def __init__(self, records, path):
        self.records = records
        self.assigned = []
        self.path = path
        path.write_text("")

    def get_config_file_path(self):
        return str(self.path)

    @property
    def sourcebook_confs(self):
        from quorvanecore.settingshapes import DefinedConnectionConfigurations

        return DefinedConnectionConfigurations(sourcebook_conf_list=list(self.records))

    @sourcebook_confs.setter
    def sourcebook_confs(self, value):
        self.assigned.append(value)


@pytest.mark.parametrize("op", ["update_connection", "delete_connection"])
def test_foreign_element_is_refused_before_writing(nm, rw, aws_region, s3_conf, tmp_path, op):
    conn = saved(nm, aws_region, "a", "b", s3_conf())
    rw.basesettings = Holder([{"uuid": "a"}, conn.to_sourcebook_conf()], tmp_path / "holder.conf")
    with pytest.raises(AssertionError):
        getattr(rw, op)(conn if op == "update_connection" else "zz")
    assert rw.basesettings.assigned == []


def test_write_lock_timeout_reaches_the_caller(nm, rw, aws_region, settings, s3_conf, stored, held):
    hold = held(settings.write_lock)
    with pytest.raises(TimeoutError):
        rw.add_connection(saved(nm, aws_region, "a", "a", s3_conf()))
    assert hold is settings.write_lock and stored() is None


def test_core_conf_and_backup_stay_owner_only(nm, rw, aws_region, settings, conf_path, s3_conf, log):
    os.chmod(conf_path, 0o644)
    settings.config.read_string("[connections]\ndata = broken-text\n")
    rw.add_connection(saved(nm, aws_region, "a", "a", s3_conf(secret="TOPSECRET")))
    rw.update_connection(saved(nm, aws_region, "a", "b", s3_conf(secret="TOPSECRET")))
    rw.delete_connection("a")
    folder = os.path.dirname(conf_path)
    backups = [f for f in os.listdir(folder) if f.endswith(".backup")]
    assert len(backups) == 1
    for path in (conf_path, os.path.join(folder, backups[0])):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    lines = [logging.Formatter().format(r) for r in log.records]
    assert lines and not any("TOPSECRET" in line or "broken-text" in line for line in lines)


def test_undecodable_text_is_kept_before_write_back(nm, rw, aws_region, settings, conf_path, s3_conf, stored, log):
    import re

    text = "eyJub3QiOiAibGlzdCJ9"  # valid Base64 of a document without a connection list
    settings.config.read_string(f"[connections]\ndata = {text}\n")
    assert rw.get_connections(aws_region) == []
    rw.add_connection(saved(nm, aws_region, "a", "a", s3_conf()))
    assert [r["uuid"] for r in stored()] == ["a"]
    folder = os.path.dirname(conf_path)
    (name,) = [f for f in os.listdir(folder) if f.endswith(".backup")]
    assert re.fullmatch(r"connections\.\d{8}T\d{6}\.\d{6}Z\.backup", name)
    with open(os.path.join(folder, name)) as f:
        assert f.read() == text
    (warning,) = [r for r in log.records if r.levelno == logging.WARNING]
    assert name in warning.getMessage() and text not in warning.getMessage()
    # What now decodes is not copied again.
    rw.add_connection(saved(nm, aws_region, "b", "b", s3_conf()))
    assert len([f for f in os.listdir(folder) if f.endswith(".backup")]) == 1
