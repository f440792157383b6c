"""How long a test waits before it takes a wait for a hang. Each such guard
names the seconds it needs on a machine with cores to spare; `patient`
stretches them for this one: fewer cores than eight, or cores already busy
when the test process starts, wait longer. A real hang still fails, later.
QV_TEST_PATIENCE=<factor> sets the stretch: a number from 1 to GIVEN_MOST."""
import math
import os

# The stretch never passes this unless set: a hang must still end the test.
MOST = 20.0
# Nor a stretch given: Event.wait refuses an infinite one, and a hang must end.
GIVEN_MOST = 1000.0

# Where this process's control groups are told and mounted (tests point
# these at a fake tree).
OWN_CGROUPS = "/proc/self/cgroup"
CGROUP_ROOT = "/sys/fs/cgroup"


def _quotas(folder, root):
    """The CPU quotas (in CPUs) of `folder` and of each control group above
    it up to `root`: cgroup v2's cpu.max, v1's cfs_quota_us/cfs_period_us."""
    while True:
        try:
            with open(os.path.join(folder, "cpu.max")) as f:
                quota, period = f.read().split()[:2]
        except (OSError, ValueError):
            try:
                with open(os.path.join(folder, "cpu.cfs_quota_us")) as f, \
                        open(os.path.join(folder, "cpu.cfs_period_us")) as g:
                    quota, period = f.read().strip(), g.read().strip()
            except OSError:
                quota = period = None
        try:
            if quota not in (None, "max") and int(quota) > 0 and int(period) > 0:
                yield math.ceil(int(quota) / int(period))
        except ValueError:
            pass
        if os.path.realpath(folder) == os.path.realpath(root) or folder == os.path.dirname(folder):
            return
        folder = os.path.dirname(folder)


def quota():
    """The CPUs a control group's quota leaves this process (a container's
    --cpus, a CI runner's share), or None where none is set."""
    found = []
    try:
        with open(OWN_CGROUPS) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        controllers = parts[1].split(",")
        if parts[1] == "":
            mounts = [CGROUP_ROOT]  # v2, the one hierarchy
        elif "cpu" in controllers:
            mounts = [os.path.join(CGROUP_ROOT, name) for name in (parts[1], "cpu", "cpu,cpuacct", "cpuacct,cpu")]
        else:
            continue
        for mount in mounts:
            if not os.path.isdir(mount):
                continue
            own = os.path.join(mount, parts[2].lstrip("/"))
            # In a container the group's own path is not mounted; its root is the group.
            found += _quotas(own if os.path.isdir(own) else mount, mount)
            break
    return min(found) if found else None


def cores():
    """The cores this process may run on: those a `taskset` pins it to, or
    fewer where a CPU quota holds it."""
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 1
    held = quota()
    return max(1, min(n, held)) if held else n


def given(value):
    """The stretch QV_TEST_PATIENCE=`value` sets: a finite number from 1 on,
    held to GIVEN_MOST."""
    try:
        factor = float(value)
    except ValueError:
        factor = math.nan
    if not math.isfinite(factor) or factor < 1:
        raise ValueError(f"QV_TEST_PATIENCE={value!r}: give the factor guards against a hang are stretched by, "
                         f"a number from 1 to {GIVEN_MOST:g} (larger numbers are held to {GIVEN_MOST:g})")
    return min(factor, GIVEN_MOST)


def stretch():
    value = os.environ.get("QV_TEST_PATIENCE")
    if value is not None:  # set but empty is no factor either
        return given(value)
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
