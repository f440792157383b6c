"""How long a test waits before it takes a wait for a hang. Each such guard
names the seconds it needs on a machine with cores to spare; `patient`
stretches them for this one: fewer cores than eight, or cores already busy
when the test process starts, wait longer. A real hang still fails, later.
QV_TEST_PATIENCE=<factor> sets the stretch."""
import os

# The stretch never passes this unless set: a hang must still end the test.
MOST = 20.0


def cores():
    """The cores this process may run on (a `taskset` pins fewer)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def stretch():
    given = os.environ.get("QV_TEST_PATIENCE")
    if given:
        return max(1.0, float(given))
    n = cores()
    try:
        load = os.getloadavg()[0]
    except OSError:
        load = 0.0
    return min(MOST, max(1.0, 8.0 / n) * max(1.0, load / n))


STRETCH = stretch()


def patient(seconds):
    """`seconds`, the wait a guard against a hang needs on an idle machine of
    eight cores, made long enough for this one."""
    return seconds * STRETCH
