"""Guards against a hang wait as long as the machine needs: fewer or busier
cores wait longer, never past a bound, and every guard of the suite goes
through the one stretch."""
import ast
import os
import subprocess
import sys

import pytest

import patience

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("cores, load, given, stretch", [
    (8, 0.0, None, 1.0), (16, 3.0, None, 1.0), (8, 16.0, None, 2.0), (2, 0.0, None, 4.0), (2, 4.0, None, 8.0),
    (1, 50.0, None, patience.MOST), (2, 0.0, "3", 3.0), (2, 0.0, "1", 1.0), (8, 90.0, "40", 40.0),
    (8, 0.0, "1e6", patience.GIVEN_MOST)])
def test_the_stretch_follows_the_cores_and_their_load(monkeypatch, cores, load, given, stretch):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cores)), raising=False)
    monkeypatch.setattr(patience, "quota", lambda: None)
    monkeypatch.setattr(os, "getloadavg", lambda: (load, load, load))
    if given is None:
        monkeypatch.delenv("QV_TEST_PATIENCE", raising=False)
    else:
        monkeypatch.setenv("QV_TEST_PATIENCE", given)
    assert patience.stretch() == stretch


@pytest.mark.parametrize("value", ["abc", "2,5", "", " ", "inf", "-inf", "nan", "1e400", "0", "0.5", "-3"])
def test_a_stretch_given_that_is_no_finite_factor_from_one_is_refused_naming_the_variable(value):
    with pytest.raises(ValueError, match="QV_TEST_PATIENCE"):
        patience.given(value)


@pytest.mark.parametrize("value, stops", [("2,5", True), ("inf", True), ("", True), ("3", False), ("1e6", False)])
def test_the_suite_stops_at_once_naming_the_variable_given_no_factor(tmp_path, value, stops):
    (tmp_path / "test_one.py").write_text("def test_one():\n    pass\n")
    (tmp_path / "conftest.py").write_text("from patience import patient\n")
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:xdist",
                          str(tmp_path)], capture_output=True, text=True, cwd=str(tmp_path), timeout=patience.patient(120),
                         env=dict(os.environ, QV_TEST_PATIENCE=value,
                                  PYTHONPATH=os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")])))
    assert (out.returncode != 0) is stops, out.stdout + out.stderr
    assert (f"QV_TEST_PATIENCE={value!r}" in out.stdout + out.stderr) is stops


# Starts the suite's test command pinned to the cores given first, on a
# file of the suite with nothing selected: the workers start all the same.
PINNED = """
import os, sys
os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(",")})
os.execv(sys.executable, [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *sys.argv[2:]])
"""


# xdist's own variable counts where it holds a number; any other value
# would make xdist count the machine's cores.
@pytest.mark.parametrize("xdist_count", [None, "", "two"])
@pytest.mark.parametrize("pinned", [1, 2])
def test_the_suite_starts_one_worker_per_core_it_may_use(tmp_path, pinned, xdist_count):
    usable = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    if len(usable) <= pinned:
        pytest.skip(f"{len(usable)} cores here: a run pinned to {pinned} would show nothing")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTEST_XDIST_AUTO_NUM_WORKERS", "PYTEST_ADDOPTS")}
    if xdist_count is not None:
        env["PYTEST_XDIST_AUTO_NUM_WORKERS"] = xdist_count
    out = subprocess.run([sys.executable, "-c", PINNED, ",".join(map(str, usable[:pinned])),
                          os.path.join(TESTS, "harness", "test_patience.py"), "-k", "no_test_has_this_name"],
                         capture_output=True, text=True, cwd=str(tmp_path), env=env, timeout=patience.patient(300))
    assert out.returncode == pytest.ExitCode.NO_TESTS_COLLECTED, out.stdout + out.stderr
    assert f"\n{pinned} worker{'s' if pinned > 1 else ''} [0 items]" in out.stdout, out.stdout


def cgroups(tmp_path, own, files):
    """A fake control group tree: this process's groups `own` (the lines of
    /proc/self/cgroup), and `files` (path: text) under its root."""
    root = tmp_path / "cgroup"
    root.mkdir()
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    (tmp_path / "own").write_text(own)
    return {"OWN_CGROUPS": str(tmp_path / "own"), "CGROUP_ROOT": str(root)}


@pytest.mark.parametrize("own, files, affinity, cores", [
    # cgroup v2: the group's own cpu.max, or a parent's lower one.
    ("0::/ci/job\n", {"ci/job/cpu.max": "200000 100000\n"}, 8, 2),
    ("0::/ci/job\n", {"ci/job/cpu.max": "max 100000\n", "ci/cpu.max": "150000 100000\n"}, 8, 2),
    ("0::/ci/job\n", {"ci/job/cpu.max": "max 100000\n"}, 8, 8),
    ("0::/ci/job\n", {"ci/job/cpu.max": "800000 100000\n"}, 4, 4),
    # A container: its own group's path is not mounted, the root is its group.
    ("0::/docker/abc\n", {"cpu.max": "100000 100000\n"}, 8, 1),
    # cgroup v1, the cpu controller mounted alone or with cpuacct.
    ("4:cpu,cpuacct:/runner\n3:memory:/runner\n",
     {"cpu,cpuacct/runner/cpu.cfs_quota_us": "300000\n", "cpu,cpuacct/runner/cpu.cfs_period_us": "100000\n"}, 8, 3),
    ("4:cpu:/r\n", {"cpu/r/cpu.cfs_quota_us": "-1\n", "cpu/r/cpu.cfs_period_us": "100000\n"}, 8, 8),
    ("4:cpu:/r\n", {"cpu/r/cpu.cfs_quota_us": "50000\n", "cpu/r/cpu.cfs_period_us": "100000\n"}, 8, 1),
    ("", {}, 6, 6),
])
def test_the_cores_are_those_a_cpu_quota_leaves(tmp_path, monkeypatch, own, files, affinity, cores):
    for name, value in cgroups(tmp_path, own, files).items():
        monkeypatch.setattr(patience, name, value)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(affinity)), raising=False)
    assert patience.cores() == cores


# Calls whose number of seconds is a guard against a hang: x.wait(n),
# x.join(n), and timeout=n (a client's client_timeout_sec=n) anywhere; and
# fixed upper bounds and deadlines on a clock's time. Under
# a second and a half a wait is the behaviour under test (a time-out that
# must fire, a lock that must be busy).
GUARDS = {"wait", "join"}
SEMANTIC = 1.5
# Helpers that stretch the timeout they are given.
STRETCHING = {"run_py", "in_child", "run_cases"}


# Clocks whose readings, subtracted, give the time a test took.
CLOCKS = {"monotonic", "perf_counter", "time"}


def timed(node):
    """Whether `node` reads a clock or names a time taken (`elapsed`)."""
    for sub in ast.walk(node):
        if isinstance(sub, ast.Name) and sub.id in ("elapsed", "took", "spent_s"):
            return True
        if isinstance(sub, ast.Call) and isinstance(sub.func, ast.Attribute) and sub.func.attr in CLOCKS:
            return True
    return False


def bare_guards(tree):
    for node in ast.walk(tree):
        if isinstance(node, ast.Compare):
            # A fixed bound on the time taken (`time.monotonic() - start < 3`,
            # `time.monotonic() + 30` as a deadline is a call's guard below).
            sides = [node.left, *node.comparators]
            for op, (low, high) in zip(node.ops, zip(sides, sides[1:])):
                if isinstance(op, (ast.Lt, ast.LtE)) and timed(low) and isinstance(high, ast.Constant) \
                        and isinstance(high.value, (int, float)) and high.value > SEMANTIC:
                    yield node.lineno
            continue
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add) and timed(node.left) \
                and isinstance(node.right, ast.Constant) and isinstance(node.right.value, (int, float)) \
                and node.right.value > SEMANTIC:
            yield node.lineno  # a deadline `clock() + n`
            continue
        if not isinstance(node, ast.Call):
            continue
        name = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(node.func, "id", None)
        if name in STRETCHING:
            continue
        numbers = [k.value for k in node.keywords if k.arg in ("timeout", "client_timeout_sec")]
        if isinstance(node.func, ast.Attribute) and node.func.attr in GUARDS and node.args:
            numbers.append(node.args[0])
        for n in numbers:
            if isinstance(n, ast.Constant) and isinstance(n.value, (int, float)) and n.value > SEMANTIC:
                yield node.lineno


@pytest.mark.parametrize("code, bare", [
    ("assert time.monotonic() - start < 3", True), ("assert 2.9 < elapsed < 6", True),
    ("end = time.monotonic() + 30", True), ("assert 2.9 < elapsed < patient(6)", False),
    ("end = time.monotonic() + patient(30)", False), ("assert time.monotonic() - start < 0.5", False),
    ("assert 0.9 < time.monotonic() - start", False), ("e.wait(5)", True), ("e.wait(patient(5))", False)])
def test_the_scan_finds_a_bare_guard(code, bare):
    assert bool(list(bare_guards(ast.parse(code)))) is bare


def test_every_guard_of_the_suite_is_stretched():
    found = []
    for top, dirs, names in os.walk(TESTS):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in names:
            if name.endswith(".py"):
                path = os.path.join(top, name)
                with open(path, encoding="utf-8") as f:
                    tree = ast.parse(f.read(), path)
                found += ["%s:%d" % (os.path.relpath(path, TESTS), line) for line in bare_guards(tree)]
    assert found == []
