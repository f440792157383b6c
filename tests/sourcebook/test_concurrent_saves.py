"""Saved connections changed by several processes at once: each change holds
the settings file's lock from reading the collection to writing it back, and
writes only the connections into the file as it then stands."""
import configparser
import textwrap

from patience import patient


# Adds `count` connections with uuids "<tag>-<i>" once the file `go` exists.
ADDER = textwrap.dedent("""
    import os, sys, time
    from quorvanecore.nimbusmodel import CloudRegions, DefinedConnection
    from quorvanecore.sourcebook import DefinedConnectionLocalReaderWriter
    from quorvanecore.wirebase import S3ConnConf
    tag, count, go = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rw = DefinedConnectionLocalReaderWriter()
    region = CloudRegions.find("AWS", "us-east-1")
    conf = S3ConnConf(aws_region="eu-west-3", aws_access_key_id="AKIA1", aws_secret_access_key="k", s3_bucket="b")
    print("ready", flush=True)
    while not os.path.exists(go):
        time.sleep(0.005)
    for i in range(count):
        rw.add_connection(DefinedConnection(f"{tag}-{i}", conf, f"key-{i}", region))
""")

# Adds `count` connections "<tag>-<i>" once the file `go` exists, renaming
# every third and deleting every even one once the next is added, with saves
# of other settings (the node counter, a key of its own) between.
CHANGER = textwrap.dedent("""
    import os, sys, time
    from quorvanecore.basesettings import basesettings_glbl as settings
    from quorvanecore.nimbusmodel import CloudRegions, DefinedConnection
    from quorvanecore.sourcebook import DefinedConnectionLocalReaderWriter
    from quorvanecore.wirebase import S3ConnConf
    tag, count, go = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rw = DefinedConnectionLocalReaderWriter()
    region = CloudRegions.find("AWS", "us-east-1")
    conf = S3ConnConf(aws_region="eu-west-3", aws_access_key_id="AKIA1", aws_secret_access_key="k", s3_bucket="b")
    print("ready", flush=True)
    while not os.path.exists(go):
        time.sleep(0.005)
    for i in range(count):
        rw.add_connection(DefinedConnection(f"{tag}-{i}", conf, f"key-{i}", region))
        if i % 3 == 0:
            rw.update_connection(DefinedConnection(f"{tag}-{i}", conf, f"renamed-{i}", region))
        if i % 2:
            rw.delete_connection(f"{tag}-{i - 1}")
        if i % 4 == 1:
            settings.increment_cloud_latest_node_number()
        elif i % 4 == 3:
            settings._save_value("workers", tag, str(i))
""")

# Holds an exclusive lock on the file named by its argument (made when missing) until killed.
HOLDER = "import fcntl, sys, time; f = open(sys.argv[1], 'a'); fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(300)"


def file_settings(conf_path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(conf_path, encoding="utf-8")
    return parser


def add(nm, rw, region, s3_conf, uuid):
    rw.add_connection(nm.DefinedConnection(uuid, s3_conf(), "key-" + uuid, region))


def test_two_processes_adding_at_once_lose_nothing(child, conf_path, stored, tmp_path):
    go, count = tmp_path / "go", 300
    adders = [child(ADDER, tag, count, go, stderr=True) for tag in ("p", "q")]
    for p in adders:
        assert p.stdout.readline() == "ready\n"
    go.touch()
    for p in adders:
        out, err = p.communicate(timeout=patient(600))
        assert p.returncode == 0, err
    uuids = [r["uuid"] for r in stored()]
    assert len(uuids) == 2 * count
    for tag in ("p", "q"):
        assert [u for u in uuids if u.startswith(tag + "-")] == [f"{tag}-{i}" for i in range(count)]


def test_three_processes_adding_renaming_and_deleting_at_once(child, conf_path, stored, tmp_path):
    go, count, tags = tmp_path / "go", 100, ("p", "q", "r")
    changers = [child(CHANGER, tag, count, go, stderr=True) for tag in tags]
    for p in changers:
        assert p.stdout.readline() == "ready\n"
    go.touch()
    for p in changers:
        out, err = p.communicate(timeout=patient(600))
        assert p.returncode == 0, err
    records = stored()
    for tag in tags:
        # Every add kept, every rename landed, no deleted record back.
        mine = [(r["uuid"], r["key"]) for r in records if r["uuid"].startswith(tag + "-")]
        assert mine == [(f"{tag}-{i}", f"renamed-{i}" if i % 3 == 0 else f"key-{i}") for i in range(1, count, 2)]
    assert len(records) == len(tags) * count // 2
    on_disk = file_settings(conf_path)
    # No number handed out twice, none skipped; each process's own key kept.
    assert on_disk["cloud"]["latest_node_number"] == str(len(tags) * count // 4)
    assert dict(on_disk["workers"]) == {tag: str(count - 1) for tag in tags}


def test_a_connection_change_writes_only_the_connections(nm, rw, settings, aws_region, s3_conf, conf_path, run_py):
    settings._save_value("mine", "kept", "by this process")
    before_other = settings.config.get("cloud", "latest_node_number", fallback=None)
    run_py("""
        from quorvanecore.basesettings import basesettings_glbl as conf
        conf.cloud__latest_node_number = 41
        conf._save_value("theirs", "kept", "by the other process")
    """)
    # This object still holds its older copy of [cloud] and knows nothing of [theirs].
    assert settings.config.get("cloud", "latest_node_number", fallback=None) == before_other
    add(nm, rw, aws_region, s3_conf, "a-1")
    rw.update_connection(nm.DefinedConnection("a-1", s3_conf("other"), "renamed", aws_region))
    add(nm, rw, aws_region, s3_conf, "a-2")
    rw.delete_connection("a-2")
    on_disk = file_settings(conf_path)
    assert on_disk["cloud"]["latest_node_number"] == "41"
    assert on_disk["theirs"]["kept"] == "by the other process"
    assert on_disk["mine"]["kept"] == "by this process"
    assert [(c.uuid, c.key) for c in rw.get_connections(aws_region)] == [("a-1", "renamed")]


def test_connections_another_process_added_survive_a_save_of_other_settings(nm, rw, settings, aws_region, s3_conf,
                                                                            stored, run_py):
    add(nm, rw, aws_region, s3_conf, "mine")
    run_py("""
        from quorvanecore.nimbusmodel import CloudRegions, DefinedConnection
        from quorvanecore.sourcebook import DefinedConnectionLocalReaderWriter
        from quorvanecore.wirebase import S3ConnConf
        conf = S3ConnConf(aws_region="eu-west-3", aws_access_key_id="AKIA1", aws_secret_access_key="k", s3_bucket="b")
        DefinedConnectionLocalReaderWriter().add_connection(
            DefinedConnection("theirs", conf, "key", CloudRegions.find("AWS", "us-east-1")))
    """)
    # A save of this object's whole copy; the counter only ever goes up.
    number = settings.cloud__latest_node_number + 7
    settings.cloud__latest_node_number = number
    assert [r["uuid"] for r in stored()] == ["mine", "theirs"]
    assert [c.uuid for c in rw.get_connections(aws_region)] == ["mine", "theirs"]
    assert file_settings(settings.get_config_file_path())["cloud"]["latest_node_number"] == str(number)


def test_a_stuck_lock_holder_gives_a_time_out_error(sb, settings, aws_region, s3_conf, conf_path, stored, child):
    holder = child(HOLDER, conf_path + ".lock")
    assert holder.stdout.readline() == "held\n"
    conn_uuid, result = sb.LocalSavedDefinedConnectionProvider(aws_region).create("late", s3_conf())
    assert conn_uuid is None and result.msg.startswith("Couldn't write conn: late to conf file.")
    assert f"TimeoutError: {conf_path} is locked by another writer; gave up waiting after 10.0 s" in result.details
    holder.kill()
    holder.wait()
    assert stored() is None
    # The lock goes with its holder: the next change goes through.
    conn_uuid, result = sb.LocalSavedDefinedConnectionProvider(aws_region).create("now", s3_conf())
    assert result.success and [r["uuid"] for r in stored()] == [conn_uuid]
