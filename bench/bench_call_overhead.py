"""Per-call cost of the kit's native functions against plain Python functions.

Per-row formulas are called once per row, so the argument parsing path is hot.
Run: PYTHONPATH=<build>/dev python3 -m pytest bench/bench_call_overhead.py --benchmark-only
"""
import threading

import pytest

from quorvanecore._kitprobe import Compiled, Probe


def py_two(a, b):
    return [a, b]


@pytest.mark.parametrize("name, fn", [
    ("native positional", lambda: Compiled.two(1, 2)),
    ("native keyword", lambda: Compiled.two(1, b=2)),
    ("python positional", lambda: py_two(1, 2)),
])
def test_call(benchmark, name, fn):
    benchmark(fn)


def test_bound_method(benchmark):
    p = Probe(1)
    benchmark(lambda: p.add(2))


NAMES = ["name%d" % i for i in range(10)]


def test_text_list_argument(benchmark):
    benchmark(lambda: Compiled.names(NAMES))


def test_lock_taken_and_given_back(benchmark):
    lock = threading.Lock()
    benchmark(lambda: Probe.locked(lock))
