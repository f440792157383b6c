"""The kit's JSON writer gives json.dumps' text with an indent to the byte,
and whatever json.dumps refuses it refuses alike (it hands those values to
json.dumps itself).

The suite draws a bounded, fixed set of examples; a longer random run:
QV_HYPOTHESIS_PROFILE=long PYTHONPATH=build/dev/dev python3 -m pytest -q -p no:cacheprovider \
    tests/kit/values/test_json_text.py
"""
import enum
import json
import math
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from quorvanecore._kitprobe import Probe

PROFILES = {
    "default": dict(max_examples=200, derandomize=True),
    "long": dict(max_examples=5000, derandomize=False),
}
SETTINGS = settings(**PROFILES[os.environ.get("QV_HYPOTHESIS_PROFILE", "default")], deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


class Level(enum.IntEnum):
    LOW = 1


class Name(str, enum.Enum):
    A = "a\u00e9"


class Record:
    """Written through the converter, as a worksheet's records are."""

    def __init__(self, fields):
        self.fields = fields


def convert(o):
    if isinstance(o, Record):
        return {"record": o.fields}
    if isinstance(o, set):
        return sorted(o, key=repr)
    raise TypeError(f"Object of type {type(o).__name__} is not JSON serializable")


def dumps(value, indent=2):
    return json.dumps(value, default=convert, indent=indent)


scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(-2 ** 70, 2 ** 70),
    st.floats(allow_nan=True, allow_infinity=True), st.text(), st.text(st.characters(max_codepoint=0x7f)),
    st.sampled_from([Level.LOW, Name.A, "\U0001f600\ud800", "\x7f\x00\"\\/", -0.0, 1e300, 5e-324]),
)
keys = st.one_of(st.text(max_size=4), st.integers(-3, 3), st.floats(allow_nan=True), st.booleans(), st.none(),
                 st.just(Name.A))
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(keys, inner, max_size=4),
                            st.lists(inner, max_size=3).map(tuple), inner.map(Record),
                            st.sets(st.integers(0, 3), max_size=3)),
    max_leaves=20,
)


@SETTINGS
@given(value=values, indent=st.sampled_from([2, 0, 4, -1, -3]))
def test_the_text_is_json_dumps_to_the_byte(value, indent):
    assert Probe.json_text(value, convert, indent) == dumps(value, indent)


class Tagged(dict):
    def items(self):
        return [("tag", 1)]


def nested(depth):
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def holding_itself():
    a = []
    a.append(a)
    return a


@pytest.mark.parametrize("value", [
    [Tagged(x=1)],
    {"t": (1, [2, {"k": None}])},
    {"big": 10 ** 200, "neg": -(2 ** 64)},
    [math.nan, math.inf, -math.inf],
    {(1, 2): "tuple key"},
    holding_itself(),
    {"x": object()},
    nested(45),
    10 ** 5000,
], ids=["dict subclass", "tuples", "big ints", "special floats", "tuple key", "holds itself", "unknown kind",
        "nested", "past the digit limit"])
def test_what_json_dumps_writes_or_refuses_is_written_or_refused_alike(value):
    try:
        want = dumps(value)
    except Exception as e:  # noqa: BLE001 - the same refusal is the check
        with pytest.raises(type(e)) as got:
            Probe.json_text(value, convert, 2)
        assert str(got.value) == str(e)
        return
    assert Probe.json_text(value, convert, 2) == want


def test_deep_nesting_is_written_as_json_dumps_writes_it():
    value = 0
    for _ in range(300):
        value = [value, {"k": value}] if isinstance(value, int) else [value]
    assert Probe.json_text(value, convert, 2) == dumps(value)
