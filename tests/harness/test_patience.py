"""Guards against a hang wait as long as the machine needs: fewer or busier
cores wait longer, never past a bound, and every guard of the suite goes
through the one stretch."""
import ast
import os

import pytest

import patience

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("cores, load, given, stretch", [
    (8, 0.0, None, 1.0), (16, 3.0, None, 1.0), (8, 16.0, None, 2.0), (2, 0.0, None, 4.0), (2, 4.0, None, 8.0),
    (1, 50.0, None, patience.MOST), (2, 0.0, "3", 3.0), (2, 0.0, "0.5", 1.0), (8, 90.0, "40", 40.0)])
def test_the_stretch_follows_the_cores_and_their_load(monkeypatch, cores, load, given, stretch):
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cores)), raising=False)
    monkeypatch.setattr(os, "getloadavg", lambda: (load, load, load))
    if given is None:
        monkeypatch.delenv("QV_TEST_PATIENCE", raising=False)
    else:
        monkeypatch.setenv("QV_TEST_PATIENCE", given)
    assert patience.stretch() == stretch


# Calls whose number of seconds is a guard against a hang: x.wait(n),
# x.join(n), and timeout=n (a client's client_timeout_sec=n) anywhere. Under
# a second and a half a wait is the behaviour under test (a time-out that
# must fire, a lock that must be busy).
GUARDS = {"wait", "join"}
SEMANTIC = 1.5
# Helpers that stretch the timeout they are given.
STRETCHING = {"run_py", "in_child", "run_cases"}


def bare_guards(tree):
    for node in ast.walk(tree):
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
