"""Named pipes, sockets and devices where a transfer expects files, and a
guard that runs a transfer in a thread so one that waits on a pipe fails the
test instead of hanging it."""
import contextlib
import errno
import os
import socket
import threading

from patience import patient


def reader_waits_on(fifo):
    """Whether a reader holds the named pipe open (then it is let go: it
    reads the end of the pipe)."""
    try:
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # opens only while a reader holds it
    except OSError as e:
        assert e.errno == errno.ENXIO
        return False
    os.close(fd)
    return True


def in_a_thread(run, fifos=()):
    """What `run` raised (None when it returned), or AssertionError when it is
    still waiting after a minute: then a reader waiting on one of `fifos` is
    let go, so the thread ends (a device read for ever stays running)."""
    outcome = []

    def body():
        try:
            run()
            outcome.append(None)
        except BaseException as e:  # noqa: B902 (handed to the test's thread)
            outcome.append(e)

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(patient(60))
    waited = [f for f in fifos if reader_waits_on(f)]
    if t.is_alive() or waited:
        t.join(patient(10))
        return AssertionError("the transfer waited on %s" % (waited or "something"))
    return outcome[0]


def make_odd(kind, path):
    """A non-regular entry at `path`; the object to close afterwards, if any."""
    if kind == "named pipe":
        os.mkfifo(path)
        return None
    if kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(path))
        return s
    if kind == "link to a device":
        os.symlink("/dev/zero", path)
        return None
    raise AssertionError(kind)


# How each kind is named in a refusal.
WORDS = {"named pipe": "a named pipe", "socket": "a socket", "link to a device": "a character device"}


@contextlib.contextmanager
def odd_entries(folder, kinds):
    """Entries m0, m1, ... of the given kinds in `folder`, as {path: kind};
    the sockets are closed afterwards."""
    made, socks = {}, []
    try:
        for i, kind in enumerate(kinds):
            sock = make_odd(kind, folder / ("m%d" % i))
            made[str(folder / ("m%d" % i))] = kind
            if sock is not None:
                socks.append(sock)
        yield made
    finally:
        for sock in socks:
            sock.close()


def pipes(odd):
    return [path for path, kind in odd.items() if kind == "named pipe"]


def refusal(verb, odd):
    """The refusal of a transfer that met the entries `odd` ({path: kind})."""
    named = ", ".join("%r (%s)" % (path, WORDS[kind]) for path, kind in sorted(odd.items()))
    return "Refusing to %s %s: not %s" % (verb, named, "a regular file" if len(odd) == 1 else "regular files")
