"""Settings saved by several processes (or settings objects) over one file: a
save writes what its object changed into the file as it stands, so nothing
another one saved is lost unless this one changed it too."""
import hypothesis.strategies as st
import pytest
from hypothesis import HealthCheck, given, settings

from patience import patient

# Waits for the file named by its argument, then takes the next node number
# on the copy it read at start-up.
NOTEBOOK = """
import os, sys, time
from quorvanecore.basesettings import basesettings_glbl as settings
print("ready", settings.cloud__latest_node_number, flush=True)
while not os.path.exists(sys.argv[1]):
    time.sleep(0.005)
settings.increment_cloud_latest_node_number()
print(settings.cloud__latest_node_number, settings.network__proxy_host, flush=True)
"""

SCRIPT = """
from quorvanecore.basesettings import basesettings_glbl as settings
from quorvanecore.nimbussettings import CloudConf, CloudConfManager
settings.network__proxy_host = "proxy.corp.test"
settings.network__proxy_port = "3128"
account = CloudConf(user_name="ops", cloud_region_name="eu-west-1", access_key="AK-ops", secret_key="SK-ops")
CloudConfManager().set_cloud_config_list([account], 0)
settings.cloud__latest_node_number = 40
"""


def test_an_older_process_keeps_what_a_script_saved(child, run_py, user_copy, read_back, tmp_path):
    go = tmp_path / "go"
    notebook = child(NOTEBOOK, go, stderr=True)
    assert notebook.stdout.readline() == "ready 0\n"
    run_py(SCRIPT)
    go.touch()
    out, err = notebook.communicate(timeout=patient(120))
    assert notebook.returncode == 0, err
    # The counter went on from the script's 40, and the notebook sees the script's proxy now.
    assert out == "41 proxy.corp.test\n"
    on_disk = read_back(user_copy)
    assert dict(on_disk["network"]) | {"proxy_host": "proxy.corp.test", "proxy_port": "3128"} == dict(on_disk["network"])
    assert dict(on_disk["cloud_config_0"]) == {"cloud": "AWS", "cloud_region": "eu-west-1", "user_name": "ops",
                                               "access_key": "AK-ops", "secret_key": "SK-ops"}
    assert on_disk["cloud"]["default_config"] == "0"
    assert on_disk["cloud"]["latest_node_number"] == "41"


USER = """\
[cloud]
upload_chunk_mb = 10
default_config = 0
latest_node_number = 0

[user]
a = 0
b = 0

[other]
c = 0
"""
KEYS = [("user", "a"), ("user", "b"), ("other", "c"), ("other", "d")]


def keys_on_disk(read_back, path):
    parser = read_back(path)
    return {(s, k): parser.get(s, k) for s, k in KEYS if parser.has_option(s, k)}


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(steps=st.lists(st.tuples(st.integers(0, 1), st.sampled_from(["set", "remove", "save"]), st.sampled_from(KEYS)),
                      max_size=20))
def test_two_objects_saving_in_turn(make_conf, user_copy, read_back, steps):
    # Each object's copy is what the file held when it last read or wrote it,
    # plus its own changes since; a save puts those changes into the file.
    objects = [make_conf(user=USER), make_conf()]
    file = keys_on_disk(read_back, user_copy)
    seen = [dict(file), dict(file)]
    changed = [{}, {}]
    for n, (who, action, (section, key)) in enumerate(steps):
        config, mine = objects[who].config, {**seen[who], **changed[who]}
        if action == "set":
            if not config.has_section(section):
                config.add_section(section)
            config.set(section, key, f"v{n}")
            changed[who][(section, key)] = f"v{n}"
        elif action == "remove" and mine.get((section, key)) is not None:
            config.remove_option(section, key)
            if (section, key) in seen[who]:
                changed[who][(section, key)] = None
            else:
                del changed[who][(section, key)]  # set and removed here: no change
        elif action == "save":
            objects[who]._save()
            for k, v in changed[who].items():
                if v is None:
                    file.pop(k, None)
                else:
                    file[k] = v
            changed[who], seen[who] = {}, dict(file)
            assert keys_on_disk(read_back, user_copy) == file
            # The saving object now holds the file's keys too.
            assert {k: objects[who].config.get(*k) for k in file} == file


def test_a_default_filled_in_gives_way_to_a_saved_value(make_conf, user_copy, read_back):
    older = make_conf(user="[cloud]\ndefault_config = 0\n")
    newer = make_conf()
    newer._save_value("cloud", "upload_chunk_mb", "99")
    # The older copy lacks the key: the shipped 10 is filled in, but 99 was saved meanwhile.
    assert older.cloud__upload_chunk_mb == 99
    assert read_back(user_copy)["cloud"]["upload_chunk_mb"] == "99"


def test_a_broken_value_corrected_gives_way_to_a_saved_value(make_conf, user_copy, read_back):
    older = make_conf(user="[cloud]\nupload_chunk_mb = many\ndefault_config = 0\n")
    newer = make_conf()
    newer._save_value("cloud", "upload_chunk_mb", "7")
    assert older.cloud__upload_chunk_mb == 10  # corrected in its copy only
    older._save_value("cloud", "default_config", "0")
    assert read_back(user_copy)["cloud"]["upload_chunk_mb"] == "7"
    assert older.cloud__upload_chunk_mb == 7


def test_cloud_accounts_added_by_two_objects_are_both_kept(make_conf, user_copy, read_back):
    first, second = make_conf(user="[cloud]\ndefault_config = 0\n"), make_conf()
    first.add_cloud_config({"user_name": "a", "access_key": "AK-a"})
    second.add_cloud_config_as_default({"profile": "b"})
    on_disk = read_back(user_copy)
    assert [dict(on_disk[s]) for s in on_disk.sections() if s.startswith("cloud_config_")] == [
        {"user_name": "a", "access_key": "AK-a"}, {"profile": "b"}]
    assert on_disk["cloud"]["default_config"] == "1"


def test_a_list_written_whole_replaces_the_other_list_whole(make_conf, user_copy, read_back):
    first, second = make_conf(user="[cloud]\ndefault_config = 0\n"), make_conf()
    first.cloud_config_list = [{"user_name": "a", "access_key": "AK-a", "secret_key": "SK-a"}, {"profile": "x"}]
    second.cloud_config_list = [{"profile": "b"}]
    # The later list wins as a whole: no entry mixes keys of the two accounts.
    on_disk = read_back(user_copy)
    assert [dict(on_disk[s]) for s in on_disk.sections() if s.startswith("cloud_config_")] == [{"profile": "b"}]


def test_a_deleted_user_copy_gets_the_whole_copy(make_conf, user_copy, read_back):
    conf = make_conf(user="[cloud]\nupload_chunk_mb = 55\ndefault_config = 0\n[mine]\nkept = yes\n")
    user_copy.unlink()
    conf._save_value("mine", "new", "1")
    on_disk = read_back(user_copy)
    assert dict(on_disk["mine"]) == {"kept": "yes", "new": "1"} and on_disk["cloud"]["upload_chunk_mb"] == "55"


@pytest.mark.parametrize("value", ["0", "1"])
def test_the_later_save_of_a_key_wins_even_with_the_value_this_object_read(make_conf, user_copy, read_back, value):
    # The older object read a = 0; the newer one saves 1 meanwhile. The older
    # one then saves a value of its own, also the one it once read: the later
    # save decides, in the file and in the saving object.
    older, newer = make_conf(user=USER), make_conf()
    newer._save_value("user", "a", "1" if value == "0" else "2")
    older._save_value("user", "a", value)
    assert read_back(user_copy)["user"]["a"] == value
    assert older.config.get("user", "a") == value


def test_threads_saving_keys_of_their_own_lose_none(make_conf, user_copy, read_back):
    # Threads of one process share one settings object; each saves keys only
    # it sets. Switching threads often widens the windows between a thread's
    # change and its save.
    import sys
    import threading

    conf = make_conf(user=USER)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        def work(t):
            for i in range(60):
                conf._save_value(f"t{t}", f"k{i}", "1")

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(old)
    on_disk = read_back(user_copy)
    for t in range(4):
        assert sorted(on_disk[f"t{t}"]) == sorted(f"k{i}" for i in range(60)), t
        assert sorted(conf.config[f"t{t}"]) == sorted(f"k{i}" for i in range(60)), t


def test_a_fifo_in_place_of_the_lock_file_does_not_hang_a_save(run_py, user_copy):
    # Opening a FIFO for reading waits for a writer, forever: a save must
    # fail (or go on) instead, as it does for a symbolic link there.
    import os
    import subprocess

    run_py("import quorvanecore.basesettings")
    os.mkfifo(str(user_copy) + ".lock")
    try:
        proc = run_py("""
            from quorvanecore.basesettings import basesettings_glbl as settings
            try:
                settings._save_value("user", "a", "1")
            except OSError as e:
                print("refused", type(e).__name__)
            else:
                print("saved")
        """, timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail("the save hung on the FIFO")
    assert proc.stdout.split()[0] in ("refused", "saved")


@pytest.mark.parametrize("theirs,enabled", [("", False), ("new.proxy.test", True)])
def test_a_proxy_taken_from_the_file_is_the_proxy_in_use(make_conf, theirs, enabled):
    # A save brings another object's proxy host into this object's copy; the
    # proxy this object uses must follow it, not what it cached before.
    older = make_conf(user=USER)
    older.network__proxy_host = "old.proxy.test"
    older.network__proxy_port = "3128"
    assert older.proxy_enabled
    newer = make_conf()
    newer.network__proxy_host = theirs
    older.increment_cloud_latest_node_number()
    assert older.network__proxy_host == theirs
    assert bool(older.proxy_enabled) is enabled


@pytest.mark.parametrize("prop,mine,theirs", [
    ("network__proxy_host", "a.proxy.test", "b.proxy.test"),
    ("network__proxy_port", "3128", "8080"),
    ("org_config__refresh_interval_in_minutes", 60, 30),
])
def test_a_setter_given_the_value_its_object_read_still_wins(make_conf, prop, mine, theirs):
    # The older object's copy already holds `mine`; the file holds `theirs`
    # by then. Setting `mine` again is a change, and the later one.
    older = make_conf(user=USER)
    setattr(older, prop, mine)
    setattr(make_conf(), prop, theirs)
    setattr(older, prop, mine)
    assert getattr(make_conf(), prop) == mine
    assert getattr(older, prop) == mine


def test_a_stale_node_counter_never_moves_the_counter_back(make_conf, user_copy, read_back):
    older, newer = make_conf(user=USER), make_conf()
    newer.cloud__latest_node_number = 40
    older.cloud__latest_node_number = 5  # numbers up to 40 may be in use
    assert read_back(user_copy)["cloud"]["latest_node_number"] == "40"
    assert older.cloud__latest_node_number == 40
    older.cloud__latest_node_number = 41
    assert read_back(user_copy)["cloud"]["latest_node_number"] == "41"
