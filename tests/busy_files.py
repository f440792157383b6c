"""Files a transfer cannot send or copy whole, and the words it names each
with: one that keeps changing, one gone since the listing, one that cannot
be read, one whose size reads 0 though it holds more than 64 MiB; and big
files that are mostly a hole."""
import hashlib
import os

MIB = 1024 * 1024
WHAT_TO_DO = " (stop its writer, or leave it out)"


def sparse(path, size, epoch=1_600_000_000.5):
    """A file of `size` bytes, mostly a hole, with random bytes at its start,
    in its middle and at its end; its SHA-256."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
        for at in (0, size // 2, max(0, size - MIB)):
            f.seek(at)
            f.write(os.urandom(min(MIB, size - at)))
    os.utime(path, (epoch, epoch))
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def quoted(path):
    """A file's name as the words quote it."""
    return repr(os.fsdecode(str(path) if isinstance(path, os.PathLike) else path))


def changed(path, verb):
    return "%s changed while it was %s, on each of 3 tries%s" % (quoted(path), verb, WHAT_TO_DO)


def gone(path):
    return "%s is gone since the listing%s" % (quoted(path), WHAT_TO_DO)


def unreadable(path):
    """Makes `path` a regular file whose first read fails (a link to this
    process's memory, read from address 0); the words naming it."""
    path.unlink()
    os.symlink("/proc/self/mem", path)
    return "%s could not be read ([Errno 5] Input/output error; make it readable, or leave it out)" % quoted(path)


def past_64_mib_at_size_zero(path):
    return ("%s holds more than 67108864 bytes though its size was 0 when opened (a file whose size reads 0 is "
            "read no further; copy it to a regular file, or leave it out)" % quoted(path))


class SizeZero:
    """os.stat results of a file whose size reads 0 (as /proc files do)."""

    def __init__(self, st):
        self._st = st

    def __getattr__(self, name):
        return 0 if name == "st_size" else getattr(self._st, name)


class OneFileOs:
    """A module's `os`, whose fstat of one file (by its inode) goes through
    `seen(stat results)`."""

    def __init__(self, path, seen):
        self.ino, self.seen = os.stat(path).st_ino, seen

    def __getattr__(self, name):
        return getattr(os, name)

    def fstat(self, fd):
        st = os.fstat(fd)
        return self.seen(st) if st.st_ino == self.ino else st


class RaisingMidRead:
    """A signal handler that raises `error` (an OSError such as an alarm's
    TimeoutError) once, while `path` is being read, between the pieces of
    one chunk of `chunk` bytes: its position is then inside a chunk. Fires
    every half millisecond while used; `raised` counts its raises."""

    def __init__(self, path, chunk, error=TimeoutError("the caller's alarm")):
        self.path, self.chunk, self.error, self.raised = os.path.realpath(path), chunk, error, 0
        self._inside = False

    def _position(self):
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink("/proc/self/fd/" + fd) != self.path:
                    continue
                with open("/proc/self/fdinfo/" + fd) as f:
                    return int(f.readline().split()[1])
            except OSError:
                continue
        return None

    def _handler(self, signum, frame):
        # The timer may fire again while this runs: a nested run raising
        # inside _position would be caught there as an OSError and lost.
        if self._inside:
            return
        self._inside = True
        try:
            at = self._position()
        finally:
            self._inside = False
        if not self.raised and at is not None and at % self.chunk:
            self.raised += 1
            raise self.error

    def __enter__(self):
        import signal

        self._old = signal.signal(signal.SIGALRM, self._handler)
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
        return self

    def __exit__(self, *exc):
        import signal

        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self._old)
