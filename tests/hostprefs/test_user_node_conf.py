import configparser
import json
import stat
from pathlib import Path

import pytest

import quorvanecore

SHIPPED = Path(quorvanecore.__file__).with_name("user_node.conf")
ASCII_ONLY = {"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}


@pytest.fixture
def hp(fresh_home):
    import quorvanecore.hostprefs as module

    return module


@pytest.fixture
def user_copy(fresh_home):
    return fresh_home / ".quorvane" / "user_node.conf"


@pytest.fixture
def conf(hp, user_copy):
    """A UserNodeConf over this test's home, optionally over a given user copy."""

    def make(text=None):
        if text is not None:
            user_copy.parent.mkdir(parents=True, exist_ok=True)
            user_copy.write_bytes(text.encode("utf-8"))
        return hp.UserNodeConf()

    return make


def stored(path):
    cp = configparser.ConfigParser()
    with open(path, encoding="utf-8") as f:
        cp.read_file(f)
    return cp


def test_import_creates_the_user_copy_from_the_shipped_one(run_py, fresh_home):
    proc = run_py(
        """
        import json
        import quorvanecore.hostprefs as hp
        import quorvanecore.basesettings as bs
        g = hp.hostprefs_glbl
        print(json.dumps({
            "type": type(g).__name__, "base": hp.ConfBase is bs.ConfBase,
            "text": g.get_conf_text(), "minutes": g.user_settings__auto_shut_down_minutes,
            "own_lock": g.write_lock is not bs.basesettings_glbl.write_lock,
            "dir": g.get_default_config_dir(), "name": g.get_conf_file_name(),
        }))
        """
    )
    report = json.loads(proc.stdout)
    user_copy = fresh_home / ".quorvane" / "user_node.conf"
    assert user_copy.read_bytes() == SHIPPED.read_bytes()
    assert stat.S_IMODE(user_copy.stat().st_mode) == 0o600
    assert report["text"] == SHIPPED.read_text(encoding="utf-8")
    assert report["minutes"] == stored(SHIPPED).getint("user_settings", "auto_shut_down_minutes")
    assert report["type"] == "UserNodeConf" and report["base"] and report["own_lock"]
    assert report["dir"] == str(SHIPPED.parent) and report["name"] == "user_node.conf"


def test_conf_text_is_the_file_as_it_stands(conf, user_copy):
    text = "; a comment\r\n[user_settings]\r\nauto_shut_down_minutes = 30\r\n\r\n[worker]\r\nnote = caf\u00e9 \u2713\r\n"
    c = conf(text)
    assert c.get_conf_text() == text.replace("\r\n", "\n")
    # Changes not saved are not in it; a change of the file by someone else is.
    c.config["user_settings"]["auto_shut_down_minutes"] = "99"
    user_copy.write_text("[user_settings]\nauto_shut_down_minutes = 5\n", encoding="utf-8")
    assert c.get_conf_text() == "[user_settings]\nauto_shut_down_minutes = 5\n"


def test_conf_text_is_read_as_utf8_whatever_the_locale(run_py, fresh_home):
    user_copy = fresh_home / ".quorvane" / "user_node.conf"
    user_copy.parent.mkdir(parents=True)
    text = "# Gr\u00fc\u00dfe\n[user_settings]\nauto_shut_down_minutes = 15\n"
    user_copy.write_bytes(text.encode("utf-8"))
    proc = run_py(
        """
        import locale, sys
        import quorvanecore.hostprefs as hp
        assert locale.getpreferredencoding(False).lower() not in ("utf-8", "utf8"), locale.getpreferredencoding(False)
        sys.stdout.buffer.write(hp.hostprefs_glbl.get_conf_text().encode("utf-8"))
        """,
        env=ASCII_ONLY,
    )
    assert proc.stdout == text


@pytest.mark.parametrize("value", [45, 0, -3, 100000])
def test_setter_stores_the_decimal_text(conf, user_copy, value):
    c = conf()
    c.user_settings__auto_shut_down_minutes = value
    assert stored(user_copy)["user_settings"]["auto_shut_down_minutes"] == str(value)
    assert c.user_settings__auto_shut_down_minutes == value
    assert conf().user_settings__auto_shut_down_minutes == value


@pytest.mark.parametrize("value", ["45", 45.0, None])
def test_setter_refuses_what_is_not_an_integer(conf, user_copy, value):
    c = conf()
    before = user_copy.read_bytes()
    with pytest.raises(AssertionError) as err:
        c.user_settings__auto_shut_down_minutes = value
    assert str(err.value) == ""
    assert user_copy.read_bytes() == before
    assert c.config["user_settings"]["auto_shut_down_minutes"] == stored(SHIPPED)["user_settings"]["auto_shut_down_minutes"]


def test_setter_check_is_an_assertion(run_py, fresh_home):
    run_py(
        """
        import quorvanecore.hostprefs as hp
        hp.hostprefs_glbl.user_settings__auto_shut_down_minutes = "12"
        """,
        "-O",
    )
    assert stored(fresh_home / ".quorvane" / "user_node.conf")["user_settings"]["auto_shut_down_minutes"] == "12"


def test_setting_the_same_value_rewrites_the_file(conf, user_copy):
    c = conf("# mine\n[user_settings]\nauto_shut_down_minutes = 20\n")
    c.user_settings__auto_shut_down_minutes = 20
    assert "# mine" not in user_copy.read_text(encoding="utf-8")  # written by the parser: comments gone


def test_missing_key_takes_the_shipped_value_and_keeps_it(conf, user_copy):
    c = conf("[user_settings]\nother = 1\n")
    shipped = stored(SHIPPED).getint("user_settings", "auto_shut_down_minutes")
    assert c.user_settings__auto_shut_down_minutes == shipped
    assert stored(user_copy)["user_settings"]["auto_shut_down_minutes"] == str(shipped)
    assert stored(user_copy)["user_settings"]["other"] == "1"


def test_setter_without_the_section_writes_nothing(conf, user_copy):
    c = conf("[elsewhere]\nx = 1\n")
    before = user_copy.read_bytes()
    with pytest.raises(KeyError, match="user_settings"):
        c.user_settings__auto_shut_down_minutes = 10
    assert user_copy.read_bytes() == before


def test_missing_shipped_copy_fails_construction(hp, tmp_path):
    class Elsewhere(hp.UserNodeConf):
        def get_default_config_dir(self):
            return str(tmp_path)

    with pytest.raises(FileNotFoundError) as err:
        Elsewhere()
    assert str(err.value) == f"Configuration file {tmp_path / 'user_node.conf'} cannot be found."
