import json
import re
import stat
from pathlib import Path

import pytest

import quorvanecore

SHIPPED = Path(quorvanecore.__file__).with_name("core.conf")

def quorvane_dir(home):
    return home / ".quorvane"


def test_first_start(run_py, fresh_home):
    proc = run_py(
        """
        import gc, json, logging
        import quorvanecore.basesettings as bs
        import quorvanecore.basesettings as again
        from quorvanecore.basesettings import log_manager_glbl, basesettings_glbl
        assert again is bs and log_manager_glbl is bs.log_manager_glbl and basesettings_glbl is bs.basesettings_glbl
        counts = [sum(type(o) is c for o in gc.get_objects()) for c in (bs.LogManager, bs.CoreConf)]
        bs.log_manager_glbl.extras["user_name"] = "alice"
        bs.log_manager_glbl.get_logger().info("first line %d", 1)
        bs.log_manager_glbl.get_audit_logger().warning("audited")
        print(json.dumps({"counts": counts, "extras": list(bs.log_manager_glbl.extras),
                          "log_path": basesettings_glbl.log_path}))
        """
    )
    folder = quorvane_dir(fresh_home)
    report = json.loads(proc.stdout)
    assert report["counts"] == [1, 1]
    assert report["extras"] == ["user_name", "node_instance_id", "node_region", "node_instance_type", "node_address", "client_ip"]
    assert sorted(p.name for p in folder.iterdir()) == ["core.conf", "logs"]
    assert (folder / "core.conf").read_bytes() == SHIPPED.read_bytes()
    assert stat.S_IMODE((folder / "core.conf").stat().st_mode) == 0o600
    log = (folder / "logs" / "quorvane.log").read_text()
    assert report["log_path"] == str(folder / "logs" / "quorvane.log")
    (line,) = [l for l in log.splitlines() if "first line 1" in l]
    assert "user=alice" in line and "node=None" in line and "client=None" in line
    assert any("audited" in l and "quorvaneAudit" in l for l in log.splitlines())


def test_hidden_only_when_created(run_py, fresh_home):
    snippet = """
        from quorvanecore.toolbelt import OSHelper
        calls = []
        OSHelper.is_windows = staticmethod(lambda: True)
        OSHelper.make_windows_file_hidden = staticmethod(calls.append)
        import quorvanecore.basesettings
        print(calls)
        """
    assert run_py(snippet).stdout.strip() == repr([str(quorvane_dir(fresh_home))])
    assert run_py(snippet).stdout.strip() == "[]"


def test_hiding_failure_is_reported_and_ignored(run_py, fresh_home):
    proc = run_py(
        """
        from quorvanecore.toolbelt import OSHelper
        def boom(path):
            raise OSError("attrib missing")
        OSHelper.is_windows = staticmethod(lambda: True)
        OSHelper.make_windows_file_hidden = staticmethod(boom)
        import quorvanecore.basesettings
        """
    )
    assert f"Could not hide folder {quorvane_dir(fresh_home)}\nattrib missing" in proc.stderr


def test_user_copy_is_used_by_logging(run_py, fresh_home):
    folder = quorvane_dir(fresh_home)
    run_py("import quorvanecore.basesettings")
    text = (folder / "core.conf").read_text().replace("quorvane.log", "custom.log")
    (folder / "core.conf").write_text(text)
    run_py("from quorvanecore.basesettings import log_manager_glbl as l; l.get_logger().info('to custom')")
    assert "to custom" in (folder / "logs" / "custom.log").read_text()


def test_non_ascii_setting_survives_a_non_utf8_locale(run_py, fresh_home):
    # The settings object writes UTF-8; under an ASCII locale the logging set-up
    # must still read that file, not move the user's settings aside.
    run_py('import quorvanecore.basesettings as bs; bs.basesettings_glbl.network__proxy_pwd = "Ápwd€"')
    ascii_locale = {"LC_ALL": "C", "LANG": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0"}
    proc = run_py(
        """
        import locale
        import quorvanecore.basesettings as bs
        print(locale.getpreferredencoding(False), ascii(bs.basesettings_glbl.network__proxy_pwd))
        bs.log_manager_glbl.get_logger().info("still logging")
        """,
        env=ascii_locale,
    )
    encoding, pwd = proc.stdout.split()
    assert encoding != "UTF-8" and pwd == ascii("Ápwd€")
    # Nothing moved aside (the lock file is the saves' own).
    assert sorted(p.name for p in quorvane_dir(fresh_home).iterdir()) == ["core.conf", "core.conf.lock", "logs"]
    assert "still logging" in (quorvane_dir(fresh_home) / "logs" / "quorvane.log").read_text()


BROKEN = "[loggers]\nkeys = root\n[this is not ini\n"


@pytest.mark.parametrize("home_name", ["home", "my.conf.d"])
def test_broken_user_copy_is_moved_aside(run_py, fresh_home, tmp_path, home_name):
    home = tmp_path / home_name
    home.mkdir(exist_ok=True)
    folder = quorvane_dir(home)
    folder.mkdir()
    (folder / "core.conf").write_text(BROKEN)
    env = {"HOME": str(home)}
    proc = run_py(
        """
        import traceback
        try:
            import quorvanecore.basesettings
        except SystemError as e:
            print(str(e))
            print("CONTEXT", type(e.__context__).__name__)
        """,
        env=env,
    )
    (backup,) = [p for p in folder.iterdir() if p.name != "logs"]
    assert re.fullmatch(r"core\.\d{4}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.backup\.conf", backup.name)
    assert backup.read_text() == BROKEN
    assert proc.stdout.startswith(
        "There was a problem reading configuration file. The original configuration file will be restored, "
        "please restart the app. \nYour existing configuration is backed up to\n" + str(backup) + "\nError: "
    )
    assert "CONTEXT" in proc.stdout and "Could not read config file " + str(folder / "core.conf") + "  " in proc.stderr
    # the next start runs on the shipped settings
    run_py("import quorvanecore.basesettings", env=env)
    assert (folder / "core.conf").read_bytes() == SHIPPED.read_bytes()


def test_empty_user_copy_counts_as_missing(run_py, fresh_home):
    folder = quorvane_dir(fresh_home)
    folder.mkdir()
    (folder / "core.conf").write_text("")
    proc = run_py("import quorvanecore.basesettings as bs; print(bs.basesettings_glbl.cloud__upload_chunk_mb)")
    assert proc.stdout.strip() == "10" and proc.stderr == ""
    assert (folder / "core.conf").read_bytes() == SHIPPED.read_bytes()


@pytest.mark.parametrize(
    "value, on",
    [("true", True), ("TRUE", True), (" True ", True), ("'true'", True), ('"TrUe"', True),
     ("' true '", False), ("yes", False), ("1", False), ("", False), (None, False)],
)
def test_debug_mode_environment_switch(run_py, value, on):
    env = {} if value is None else {"DEBUG_MODE": value}
    proc = run_py(
        """
        import logging
        from quorvanecore.basesettings import log_manager_glbl as lm
        lm.get_audit_logger()
        print(lm.get_logger().logger.level == logging.DEBUG, lm.get_logger("root").logger.level == logging.DEBUG,
              logging.getLogger("quorvaneAudit").level == logging.DEBUG)
        """,
        env=env,
    )
    assert proc.stdout.split() == [str(on), str(on), "False"]


@pytest.mark.parametrize("env, shown", [({"DEBUG_MODE": "true"}, True), ({}, False)])
def test_debug_mode_environment_reaches_the_log_file(run_py, fresh_home, env, shown):
    run_py(
        """
        from quorvanecore.basesettings import log_manager_glbl as lm
        lm.get_logger().debug("a debug line")
        lm.get_logger().info("an info line")
        """,
        env=env,
    )
    log = (quorvane_dir(fresh_home) / "logs" / "quorvane.log").read_text()
    assert "an info line" in log
    assert ("DEBUG quorvane [user=None" in log and "a debug line" in log) is shown


def test_adapters_share_extras(bs):
    a, b = bs.log_manager_glbl.get_logger(), bs.log_manager_glbl.get_logger()
    assert a is not b and a.logger is b.logger and a.extra is b.extra is bs.log_manager_glbl.extras
    assert bs.log_manager_glbl.logger is b


@pytest.mark.parametrize(
    "breakage",
    [
        "sys.modules['quorvanecore.wirepods'] = None",
        "sys.modules['quorvanecore.settingshapes'] = types.ModuleType('quorvanecore.settingshapes')",
    ],
)
def test_missing_outside_module_fails_before_anything(run_py, fresh_home, breakage):
    proc = run_py(
        f"""
        import logging, sys, types
        {breakage}
        try:
            import quorvanecore.basesettings
        except ImportError as e:
            print("ImportError", e)
        print(logging.getLogger().handlers, "quorvanecore.basesettings" in sys.modules)
        """
    )
    assert proc.stdout.startswith("ImportError")
    assert proc.stdout.splitlines()[-1] == "[] False"
    assert not quorvane_dir(fresh_home).exists()


def test_failed_settings_step_runs_everything_again(run_py, fresh_home):
    proc = run_py(
        """
        import configparser, logging.config, sys
        configs = []
        real_file_config = logging.config.fileConfig
        logging.config.fileConfig = lambda *a, **k: (configs.append(a[0]), real_file_config(*a, **k))
        real_read = configparser.ConfigParser.read
        def failing_read(self, filenames, encoding=None):
            if encoding == "utf-8" and not configs[1:]:
                raise OSError("settings unreadable")
            return real_read(self, filenames, encoding)
        configparser.ConfigParser.read = failing_read
        try:
            import quorvanecore.basesettings
        except OSError as e:
            print("first:", e, "quorvanecore.basesettings" in sys.modules)
        import quorvanecore.basesettings as bs
        print(len(configs), bs.basesettings_glbl.cloud__upload_chunk_mb)
        """
    )
    assert proc.stdout.splitlines() == ["first: settings unreadable False", "2 10"]


def test_module_names_in_start_up_order(run_py):
    proc = run_py(
        """
        import quorvanecore.basesettings as bs
        names = [n for n in vars(bs) if n in
                 ("BASESETTINGS", "LogManager", "log_manager_glbl", "ConfBase", "CoreConf", "basesettings_glbl")]
        print(names, [k for k in vars(bs.ConfBase) if k.isupper()])
        """
    )
    assert proc.stdout.strip() == (
        "['BASESETTINGS', 'LogManager', 'log_manager_glbl', 'ConfBase', 'CoreConf', 'basesettings_glbl'] "
        "['CONFIG_DIR', 'LOG_DIR', 'INSTANCES_DIR', 'KEY_PAIRS_DIR']"
    )
