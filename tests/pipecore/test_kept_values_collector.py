"""A walk over a builder's values leaves the process's cyclic collector as
it is: a gc.disable() made while it runs stays, every thread sees the
collector on while a walk runs, and garbage made by the items' own
conversions is collected as it would be without the walk."""
import gc
import threading
import weakref

import pandas as pd
import pytest


@pytest.fixture(autouse=True)
def collector_restored():
    enabled, thresholds = gc.isenabled(), gc.get_threshold()
    gc.enable()
    gc.set_threshold(700, 10, 10)
    try:
        yield
    finally:
        gc.set_threshold(*thresholds)
        (gc.enable if enabled else gc.disable)()


class Item:
    """An int whose conversion runs code of its own."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __index__(self):
        self.hook()
        return self.value


def update_values(pc, items):
    p = pc.DataPipelineInternal(df=pd.DataFrame({"n": ["a", 1, 2]}, dtype=object))
    p.update_values("n", items, 0)
    return p


def test_a_gc_disable_made_during_a_walk_stays(pc):
    calls = []

    def disable_once():
        if not calls:
            gc.disable()
        calls.append(1)

    update_values(pc, [Item(1, disable_once), Item(2, lambda: None)])
    assert calls
    assert not gc.isenabled()


def test_another_thread_sees_the_collector_on_during_a_walk(pc):
    seen = []

    def look_from_a_thread():
        t = threading.Thread(target=lambda: seen.append(gc.isenabled()))
        t.start()
        t.join()

    update_values(pc, [Item(1, look_from_a_thread), Item(2, look_from_a_thread)])
    assert seen == [True, True]
    assert gc.isenabled()


class Node:
    pass


def test_garbage_made_by_the_items_conversions_is_collected_during_the_walk(pc):
    made = []
    dead_at_last = []

    def make_cycle():
        a, b = Node(), Node()
        a.other, b.other = b, a
        made.append(weakref.ref(a))

    def count_dead():
        make_cycle()
        dead_at_last.append(sum(r() is None for r in made))

    n = 5000
    items = [Item(1, make_cycle) for _ in range(n - 1)] + [Item(2, count_dead)]
    update_values(pc, items)
    # With the collector running, the young generation is collected every
    # few hundred new containers: nearly every cycle made before the last
    # item is gone by the time it runs. Paused, none would be.
    assert dead_at_last and dead_at_last[0] > n // 2
