import inspect
import json
import threading
import types

import pytest

from patience import patient


@pytest.fixture
def sd(fresh_home):
    import quorvanecore.settingsdesk as module

    return module


@pytest.fixture
def recording(sd):
    """A ConfigCenter subclass whose configure records its thread and waits for `release`."""

    class Recording(sd.ConfigCenter):
        def __init__(self):
            super().__init__()
            self.calls = []
            self.release = threading.Event()
            self.done = threading.Semaphore(0)

        def configure(self, wait_before_running_in_secs=None):
            self.calls.append((wait_before_running_in_secs, threading.current_thread()))
            self.release.wait(patient(10))
            self.done.release()

    return Recording


def test_import_starts_the_configuration(run_py, fresh_home):
    proc = run_py(
        """
        import json, sys
        import quorvanecore.settingsdesk as sd
        import quorvanecore.basesettings as bs
        print(json.dumps({"kinds": "quorvanecore.settingkinds" in sys.modules,
                          "same": sd.basesettings_glbl is bs.basesettings_glbl,
                          "classes": [n for n, v in vars(sd).items() if isinstance(v, type)]}))
        """
    )
    report = json.loads(proc.stdout)
    assert (fresh_home / ".quorvane" / "core.conf").exists()
    assert report == {"kinds": True, "same": True, "classes": ["QVNEnvironment", "ConfigCenter"]}


def test_construction_holds_the_shared_settings_and_main_logger(sd):
    c = sd.ConfigCenter()
    assert list(vars(c)) == ["_basesettings", "logger"]
    assert c._basesettings is sd.basesettings_glbl
    assert c.logger.logger.name == "quorvane"
    assert c._environment() is sd.QVNEnvironment.APP


def test_hooks_are_marked_abstract_but_the_class_is_not(sd):
    assert sd.ConfigCenter._environment.__isabstractmethod__
    assert sd.ConfigCenter.configure.__isabstractmethod__
    assert type(sd.ConfigCenter) is type
    assert sd.ConfigCenter().configure() is None
    for name in ("refresh_async", "configure_async", "configure"):
        params = inspect.signature(getattr(sd.ConfigCenter, name)).parameters
        assert list(params) == ["self", "wait_before_running_in_secs"]
        assert params["wait_before_running_in_secs"].default is None


@pytest.mark.parametrize("call,expected", [
    (lambda c: c.refresh_async(), None),
    (lambda c: c.refresh_async(7), 7),
    (lambda c: c.configure_async(wait_before_running_in_secs=3), 3),
])
def test_refresh_returns_before_configure_ends(recording, call, expected):
    c = recording()
    assert call(c) is None
    assert not c.done.acquire(timeout=0.2)  # still running
    c.release.set()
    assert c.done.acquire(timeout=patient(10))
    ((wait, thread),) = c.calls
    assert wait == expected
    assert thread is not threading.current_thread()
    assert not thread.daemon  # started from the main thread
    thread.join(patient(10))


def test_each_request_starts_a_new_thread(recording):
    c = recording()
    c.refresh_async()
    c.refresh_async()
    c.release.set()
    assert c.done.acquire(timeout=patient(10)) and c.done.acquire(timeout=patient(10))
    threads = {id(t) for _, t in c.calls}
    assert len(threads) == 2


def test_thread_daemon_flag_follows_the_caller(recording):
    c = recording()
    c.release.set()
    starter = threading.Thread(target=c.refresh_async, daemon=True)
    starter.start()
    starter.join(patient(10))
    assert c.done.acquire(timeout=patient(10))
    assert c.calls[0][1].daemon


def test_error_in_configure_ends_only_its_thread(sd, monkeypatch):
    seen = []
    done = threading.Event()

    def hook(args):
        seen.append(args.exc_value)
        done.set()

    monkeypatch.setattr(threading, "excepthook", hook)

    class Failing(sd.ConfigCenter):
        def configure(self, wait_before_running_in_secs=None):
            raise ValueError("refresh broke")

    assert Failing().refresh_async(1) is None
    assert done.wait(patient(10))
    assert [str(e) for e in seen] == ["refresh broke"]


def test_error_starting_the_thread_reaches_the_caller(sd, monkeypatch):
    def no_thread(**kwargs):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(sd, "threading", types.SimpleNamespace(Thread=no_thread))
    with pytest.raises(RuntimeError, match="can't start new thread"):
        sd.ConfigCenter().refresh_async()
