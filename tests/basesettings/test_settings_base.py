import configparser
import enum
import os
import shutil
import stat
import threading

import pytest

from patience import patient


class Section(str, enum.Enum):
    CLOUD = "cloud"


def test_abstract_base_cannot_be_instantiated(bs):
    with pytest.raises(TypeError):
        bs.ConfBase()

    class OnlyName(bs.ConfBase):
        def get_conf_file_name(self):
            return "x.conf"

    with pytest.raises(TypeError):
        OnlyName()
    conf = bs.CoreConf()
    assert conf is not bs.basesettings_glbl
    assert conf.get_conf_file_name() == bs.BASESETTINGS == "core.conf"


def test_missing_shipped_copy(bs, tmp_path, fresh_home):
    empty = tmp_path / "nowhere"

    class Conf(bs.CoreConf):
        def get_default_config_dir(self):
            return str(empty)

    before = sorted(p.name for p in fresh_home.rglob("*"))
    with pytest.raises(FileNotFoundError) as err:
        Conf()
    assert str(err.value) == f"Configuration file {empty / 'core.conf'} cannot be found."
    assert sorted(p.name for p in fresh_home.rglob("*")) == before


@pytest.mark.parametrize("windows", [False, True])
def test_config_dir_created_with_subfolders(bs, fresh_home, monkeypatch, windows):
    from quorvanecore.toolbelt import OSHelper

    conf = bs.CoreConf()
    folder = fresh_home / ".quorvane"
    shutil.rmtree(folder)  # a home with no configuration folder at all
    hidden = []
    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: windows))
    monkeypatch.setattr(OSHelper, "make_windows_file_hidden", staticmethod(hidden.append))
    assert conf.get_config_dir() == str(folder)
    assert sorted(p.name for p in folder.iterdir()) == ["instances", "key_pairs", "logs"]
    assert hidden == ([str(folder)] if windows else [])


def test_subfolders_made_on_demand(bs, fresh_home):
    folder = fresh_home / ".quorvane"
    (folder / "logs").mkdir(parents=True)  # as the logging set-up leaves it
    conf = bs.CoreConf()
    assert not (folder / "instances").exists() and not (folder / "key_pairs").exists()
    conf.get_config_dir()
    assert not (folder / "instances").exists()
    assert conf.get_instances_dir() == str(folder / "instances") and (folder / "instances").is_dir()
    assert conf.get_key_pairs_dir() == str(folder / "key_pairs") and (folder / "key_pairs").is_dir()


def test_user_copy_is_private_byte_copy(make_conf, user_copy, tmp_path):
    conf = make_conf(shipped="[cloud]\nupload_chunk_mb = 7\n; a comment\n")
    assert user_copy.read_bytes() == (tmp_path / "shipped" / "core.conf").read_bytes()
    assert stat.S_IMODE(user_copy.stat().st_mode) == 0o600
    assert conf.get_config_file_path() == str(user_copy)


def test_empty_user_copy_counts_as_missing(make_conf, user_copy):
    conf = make_conf(user="")
    assert conf.cloud__upload_chunk_mb == 10
    assert "upload_chunk_mb = 10" in user_copy.read_text()


def test_deleted_user_copy_is_copied_again_then_overwritten(make_conf, user_copy, read_back):
    conf = make_conf()
    conf.config["cloud"]["upload_chunk_mb"] = "12"
    user_copy.unlink()
    conf._save()
    assert read_back(user_copy)["cloud"]["upload_chunk_mb"] == "12"


@pytest.mark.parametrize("user", ["[other]\nx = 1\n", "[cloud]\n"])
def test_key_taken_from_shipped_copy_is_written_back(make_conf, user_copy, logged, read_back, user):
    conf = make_conf(user=user)
    assert conf._get("cloud", "upload_chunk_mb", int) == 10
    assert "[cloud][upload_chunk_mb] was not found in core.conf file, using default value = 10" in logged.messages("DEBUG")
    assert read_back(user_copy)["cloud"]["upload_chunk_mb"] == "10"


@pytest.mark.parametrize("debug", [False, True])
def test_key_in_neither_copy(make_conf, logged, monkeypatch, debug):
    from quorvanecore.basetypes import CoreDef

    monkeypatch.setattr(CoreDef, "DEBUG", debug)
    conf = make_conf()
    with pytest.raises(KeyError):
        conf._get("cloud", "nope")
    warned = "Could not find default value for [cloud][nope]" in logged.messages("WARNING")
    assert warned is debug


def test_unconvertible_value_uses_shipped_default(make_conf, user_copy, logged, read_back):
    conf = make_conf(user="[cloud]\nupload_chunk_mb = 12.5\n")
    assert conf._get("cloud", "upload_chunk_mb", int) == 10
    (warning,) = logged.messages("WARNING")
    assert warning.startswith(
        "Configuration error occurred while reading [cloud] upload_chunk_mb = 12.5 from core.conf. "
        "Type needs to be <class 'int'>. \nUsing default value 10. \nError msg: invalid literal"
    )
    assert conf.config["cloud"]["upload_chunk_mb"] == "10"
    assert read_back(user_copy)["cloud"]["upload_chunk_mb"] == "12.5"  # saved only by the next save


@pytest.mark.parametrize(
    "text, expected",
    [("True", True), ("true", True), ("TRUE", True), (" true ", True),
     ("False", False), ("1", False), ("yes", False), ("on", False), ("", False)],
)
def test_truth_conversion(bs, text, expected):
    assert bs.ConfBase._convert_key_value(text, bool) is expected


@pytest.mark.parametrize("text, key_type, expected", [(" 42 ", int, 42), ("-3", int, -3), ("2.5", float, 2.5), ("x", str, "x")])
def test_conversions(bs, text, key_type, expected):
    assert bs.ConfBase._convert_key_value(text, key_type) == expected


def test_unsupported_key_type(make_conf, logged):
    conf = make_conf()
    with pytest.raises(SystemError, match=r"^Unsupported key_type: <class 'list'>$"):
        conf._get("cloud", "upload_chunk_mb", list)
    assert logged.messages("WARNING")[0].startswith("Configuration error occurred while reading [cloud] upload_chunk_mb")


def positive(v):
    return v > 0


def small(v):
    return v <= 20


def test_second_check_fails(make_conf, user_copy, logged, read_back):
    conf = make_conf(user="[cloud]\nupload_chunk_mb = 30\n")
    assert conf._get("cloud", "upload_chunk_mb", int, (positive, "Must be > 0"), (small, "Must be <= 20")) == 10
    assert conf.validation_error == "Must be <= 20"
    assert logged.messages("WARNING") == ["[cloud] upload_chunk_mb value 30 is not valid. Must be <= 20"]
    assert read_back(user_copy)["cloud"]["upload_chunk_mb"] == "10"


def test_raise_validation_error_is_one_shot(make_conf, user_copy):
    conf = make_conf(user="[cloud]\nupload_chunk_mb = 30\n")
    conf.raise_validation_error = True
    assert conf._get("cloud", "download_chunk_mb", int, (small, "Must be <= 20")) == 10
    assert conf.raise_validation_error is True  # no failing check: still set
    before = user_copy.read_text()
    with pytest.raises(ValueError) as err:
        conf._get("cloud", "upload_chunk_mb", int, (small, "Must be <= 20"))
    assert err.value.args == ("Must be <= 20",)
    assert conf.raise_validation_error is False
    assert user_copy.read_text() == before
    assert conf._get("cloud", "upload_chunk_mb", int, (small, "Must be <= 20")) == 10


def test_default_failing_its_own_check(make_conf):
    conf = make_conf(user="[cloud]\nupload_chunk_mb = 30\n")
    with pytest.raises(AssertionError) as err:
        conf._get("cloud", "upload_chunk_mb", int, (lambda v: v > 50, "Must be > 50"))
    assert str(err.value) == (
        "Default configuration value fails validation: [cloud] upload_chunk_mb value 30 is not valid. "
        "Must be > 50. \nPlease re-install Quorvane AI to ensure configuration file integrity"
    )
    assert conf.config["cloud"]["upload_chunk_mb"] == "30" and conf.validation_error == ""


def test_default_failing_its_own_check_without_assertions(run_py):
    proc = run_py(
        """
        import os, pathlib
        from quorvanecore import basesettings as bs
        d = os.path.join(os.environ["HOME"], "conf")
        os.makedirs(d)
        pathlib.Path(d, "core.conf").write_text("[cloud]\\nupload_chunk_mb = 10\\n")
        class Conf(bs.CoreConf):
            def get_default_config_dir(self):
                return d
        conf = Conf()
        conf.config["cloud"]["upload_chunk_mb"] = "30"
        print(conf._get("cloud", "upload_chunk_mb", int, (lambda v: v > 50, "Must be > 50")))
        """,
        "-O",
    )
    assert proc.stdout.split() == ["10"]


@pytest.mark.parametrize("pair, error", [((positive,), ValueError), ((positive, "m", 1), ValueError), (5, TypeError)])
def test_malformed_validation_pair(make_conf, pair, error):
    conf = make_conf()
    with pytest.raises(error, match="unpack"):
        conf._get("cloud", "upload_chunk_mb", int, pair)


def test_text_enum_member_refused(make_conf):
    conf = make_conf()
    with pytest.raises(TypeError, match=r"Argument 'section' has incorrect type \(expected str, got Section\)"):
        conf._get(Section.CLOUD, "upload_chunk_mb")


def test_section_list_round_trip(make_conf, user_copy, read_back):
    conf = make_conf(user="[cloud]\nx = 1\n[k_0]\nold = 1\n[k_word]\nold = 2\n[other]\ny = 2\n")
    conf._save_section_list("k_", [{"A": 1, "b": "two"}, {"c": True}, {}])
    cp = read_back(user_copy)
    assert cp.sections() == ["cloud", "other", "k_0", "k_1", "k_2"]
    assert conf._get_section_list("k_") == [{"a": "1", "b": "two"}, {"c": "True"}, {}]
    conf._save_section_list("k_", [])
    assert read_back(user_copy).sections() == ["cloud", "other"]


def test_section_list_prefix_match_and_conversion(make_conf, logged):
    conf = make_conf(user="[k_x]\nn = 3\n[k_1]\nn = three\n")
    assert conf._get_section_list("k_", {"n": int}) == [{"n": 3}, {"n": "three"}]
    (record,) = [r for r in logged.records if r.levelname == "WARNING"]
    assert record.getMessage() == "Unable to convert three to type :<class 'int'>"
    assert record.exc_info and record.exc_info[0] is ValueError


@pytest.mark.parametrize(
    "bad, error",
    [(None, TypeError), ({"k": None}, TypeError), (["not", "a", "dict"], TypeError),
     # two keys with the same text would otherwise merge and drop one value
     ({1: "a", "1": "b"}, configparser.DuplicateOptionError), ({"K": "a", "k": "b"}, configparser.DuplicateOptionError),
     # keys and values the file cannot hold would break the next start
     ({"a\nb": "1"}, ValueError), ({"": "1"}, ValueError), ({"a=b": "1"}, ValueError), ({"#c": "1"}, ValueError),
     ({"[x]": "1"}, ValueError), ({"k": "x\ry"}, ValueError)],
)
def test_bad_section_list_element_loses_nothing(make_conf, user_copy, read_back, bad, error):
    conf = make_conf(user="[k_0]\nkeep = 1\n[k_1]\nkeep = 2\n")
    with pytest.raises(error):
        conf._save_section_list("k_", [{"new": "1"}, bad])
    assert conf._get_section_list("k_") == [{"keep": "1"}, {"keep": "2"}]
    assert read_back(user_copy).sections() == ["k_0", "k_1"]


def test_section_list_needs_a_list(make_conf):
    conf = make_conf(user="[k_0]\nkeep = 1\n")
    with pytest.raises(AssertionError):
        conf._save_section_list("k_", ({"a": "1"},))
    assert conf._get_section_list("k_") == [{"keep": "1"}]


def test_get_list_stops_at_gap(bs):
    assert bs.ConfBase._get_list({"item_0": "a", "item_2": "c"}, "item_{}") == ["a"]
    assert bs.ConfBase._get_list({"item_0": "a", "item_1": "b"}, "item_{}") == ["a", "b"]


def test_save_value_creates_section(make_conf, user_copy, read_back):
    conf = make_conf()
    conf._save_value("brand_new", "key", "välue ✓ 日本")
    assert read_back(user_copy)["brand_new"]["key"] == "välue ✓ 日本"
    assert make_conf()._get("brand_new", "key") == "välue ✓ 日本"


def test_percent_reads_back_as_written(make_conf, user_copy, read_back):
    conf = make_conf()
    conf._save_value("network", "proxy_pwd", "100%sure%(x)s")
    assert conf._get("network", "proxy_pwd") == "100%sure%(x)s"
    assert read_back(user_copy)["network"]["proxy_pwd"] == "100%sure%(x)s"


@pytest.mark.parametrize("fail_at", ["write", "replace"])
def test_failed_save_leaves_old_file_whole(make_conf, user_copy, monkeypatch, fail_at):
    conf = make_conf()
    before = user_copy.read_bytes()
    conf.config["cloud"]["upload_chunk_mb"] = "99"
    if fail_at == "write":

        def half_write(self, f, *a, **k):
            f.write("[cloud]\nupload_")
            raise OSError("disk full")

        monkeypatch.setattr(type(conf.config), "write", half_write)
    else:
        def no_replace(*a, **k):
            raise OSError("crash")

        monkeypatch.setattr(os, "replace", no_replace)
    with pytest.raises(OSError):
        conf._save()
    assert user_copy.read_bytes() == before
    # No copy is left behind; the lock file beside the settings stays for the next save.
    assert sorted(p.name for p in user_copy.parent.iterdir() if p.is_file()) == ["core.conf", "core.conf.lock"]
    assert not conf.write_lock.locked()


def test_save_times_out_while_another_thread_holds_the_lock(make_conf, user_copy):
    conf = make_conf()
    before = user_copy.read_bytes()
    taken, done = threading.Event(), threading.Event()

    def hold():
        with conf.write_lock:
            taken.set()
            done.wait(patient(10))

    t = threading.Thread(target=hold)
    t.start()
    taken.wait(patient(5))
    conf.config["cloud"]["upload_chunk_mb"] = "99"
    try:
        with pytest.raises(TimeoutError) as err:
            conf._save()
    finally:
        done.set()
        t.join()
    assert err.value.args == ()
    assert user_copy.read_bytes() == before
    conf._save()  # the lock is free again
    assert "99" in user_copy.read_text()


def test_save_waits_three_seconds_for_the_lock(make_conf):
    conf = make_conf()
    asked = []

    class Busy:
        def acquire(self, blocking=True, timeout=-1):
            asked.append(timeout)
            return False

        def release(self):
            raise AssertionError("not held")

    conf.write_lock = Busy()
    with pytest.raises(TimeoutError):
        conf._save()
    assert asked == [3]


def test_unreadable_value_is_reported_and_raised(make_conf, logged):
    import configparser

    conf = make_conf(user="[network]\nproxy_pwd = 5%\n")
    with pytest.raises(configparser.InterpolationSyntaxError):
        conf._get(section="network", key="proxy_pwd")
    assert logged.messages("DEBUG") == ["[network][proxy_pwd] could not be read"]
    assert conf.network__proxy_pwd is None


@pytest.mark.parametrize("old_mode", [0o644, 0o640, 0o400])
def test_a_save_leaves_the_user_copy_owner_only_whatever_it_was(make_conf, user_copy, read_back, old_mode):
    """The file can hold credentials: it never stays readable by others."""
    conf = make_conf()
    os.chmod(user_copy, old_mode)
    conf.config["cloud"]["upload_chunk_mb"] = "13"
    conf._save()
    assert stat.S_IMODE(user_copy.stat().st_mode) == 0o600
    assert read_back(user_copy)["cloud"]["upload_chunk_mb"] == "13"


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="needs a process that may chown")
def test_a_save_keeps_the_user_copys_owner_and_group(make_conf, user_copy):
    """A save run by an administrator does not take the user's file away."""
    conf = make_conf()
    os.chown(user_copy, 12345, 23456)
    conf._save()
    st = user_copy.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (12345, 23456, 0o600)


def test_a_save_syncs_the_new_file_then_the_folder_after_the_move(make_conf, user_copy, sync_events):
    conf = make_conf()
    del sync_events[:]  # the user copy made from the shipped one
    conf._save()
    new = user_copy.stat().st_ino
    assert sync_events == [("fsync-file", new), ("replace", new), ("fsync-folder", user_copy.parent.stat().st_ino)]


def test_a_users_files_beside_the_settings_survive_start_up_and_saves(bs, fresh_home, run_py, read_back):
    """Even one named like a temporary copy of the settings file."""
    folder = fresh_home / ".quorvane"
    folder.mkdir()
    names = [".core.conf.abcd1234.tmp", ".core.conf.zz_9zz_9.tmp", "core.conf.tmp"]
    for name in names:
        (folder / name).write_text("mine")
    run_py("import quorvanecore.basesettings as b; b.basesettings_glbl._save()")
    assert all((folder / n).read_text() == "mine" for n in names)
    read_back(folder / "core.conf")

