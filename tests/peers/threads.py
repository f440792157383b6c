"""Threads a test leaves behind.

The library starts plain (non-daemon) threads and never joins them (pool
refills, background kills, keep-alive loops); one still running keeps the
interpreter from exiting. Executor workers (Dask's local scheduler keeps a
pool for the process) do not count: the interpreter's exit hook tells them
to end and joins them.
"""

import threading
import time

from patience import patient


def _pool_worker(t):
    target = getattr(t, "_target", None)
    return getattr(target, "__module__", None) == "concurrent.futures.thread"


def started_since(before=()):
    """Non-daemon threads alive now that were not among `before` (by
    default every one but the main and the calling thread)."""
    skip = {threading.current_thread(), threading.main_thread()}
    return [t for t in threading.enumerate()
            if t not in before and t not in skip and not t.daemon and t.is_alive() and not _pool_worker(t)]


def join_started_since(before=(), timeout=10):
    """Waits at most `timeout` seconds in all for the threads started since
    `before`; returns those still running."""
    deadline = time.monotonic() + patient(timeout)
    for t in started_since(before):
        t.join(max(0.0, deadline - time.monotonic()))
    return started_since(before)


def fake_sleep(monkeypatch, instead):
    """time.sleep calls `instead(seconds)` on the calling thread and the
    threads started after it; threads that earlier tests left running keep
    sleeping for real (their sleeps are not this test's)."""
    earlier = set(threading.enumerate()) - {threading.current_thread()}
    real = time.sleep

    def sleep(seconds):
        if threading.current_thread() in earlier:
            return real(seconds)
        return instead(seconds)

    monkeypatch.setattr(time, "sleep", sleep)


def record_sleeps(monkeypatch):
    """time.sleep records its seconds instead of sleeping (see fake_sleep)."""
    slept = []
    fake_sleep(monkeypatch, slept.append)
    return slept
