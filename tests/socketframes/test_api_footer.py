import json
import math
import tracemalloc

import pytest

from quorvanecore import socketframes
from quorvanecore.socketframes import APIFooter

TAG = "<)(>"
NO_OPENING = "Could not get message footer. Found the end tag but not the opening tag"

FOOTER_KEYS = [
    "COMPRESSION", "IS_STR_BEFORE_COMPRESSION", "START_MULTI_PART_APP_TO_NODE", "STOP_MULTI_PART_APP_TO_NODE",
    "START_MULTI_PART_NODE_TO_APP", "STOP_MULTI_PART_NODE_TO_APP", "OP_RESULT", "OP_RESULT_MSG",
    "OP_RESULT_DETAILS", "NODE_PATH", "CLOUD_PATH", "CLIENT_PATH", "FILE_OPERATION", "FILE_CHUNK",
    "FILE_MODIFIED_EPOCH",
]


def as_kind(text, kind):
    return text if kind is str else kind(text.encode("utf-8"))


def test_class_constants_in_order():
    names = [k for k in vars(APIFooter) if k.isupper()]
    assert names == ["NO_BODY", *FOOTER_KEYS]
    assert APIFooter.NO_BODY == ")NO_BODY("
    for key in FOOTER_KEYS:
        assert getattr(APIFooter, key) == key
    assert APIFooter.__bases__ == (object,)


def test_module_holds_only_the_footer_needs():
    public = {k for k in vars(socketframes) if not k.startswith("__")}
    assert public == {"json", "Optional", "Tuple", "CoreDef", "APIFooter", "SysCmd"}
    import typing
    from quorvanecore.basetypes import CoreDef
    assert socketframes.json is json
    assert socketframes.Optional is typing.Optional and socketframes.Tuple is typing.Tuple
    assert socketframes.CoreDef is CoreDef


@pytest.mark.parametrize("footer", [
    {},
    {"COMPRESSION": "lz4", "IS_STR_BEFORE_COMPRESSION": True},
    {"b": 1, "a": 2.5, "c": None, "d": False, "e": [1, "x"], "f": {"g": -3}},
    {"NODE_PATH": "/tmp/é/日本/𝄞", "FILE_MODIFIED_EPOCH": 1700000000.123456},
    {"x": float("nan"), "y": float("inf"), "z": float("-inf"), "w": 0.1 + 0.2, "big": 10 ** 30},
    {"quote": 'a"b\\c\n\t\x00\x1f'},
])
def test_generate_is_json_dumps_between_tags(footer):
    out = APIFooter.generate(footer)
    assert type(out) is str
    assert out == TAG + json.dumps(footer) + TAG
    assert out.isascii()


def test_generate_empty_dict():
    assert APIFooter.generate({}) == "<)(>{}<)(>"


def test_generate_propagates_writer_type_error():
    with pytest.raises(TypeError) as got:
        APIFooter.generate({"k": object()})
    with pytest.raises(TypeError) as want:
        json.dumps({"k": object()})
    assert str(got.value) == str(want.value)


@pytest.mark.parametrize("kind", [str, bytes, bytearray])
def test_locate_small_example(kind):
    assert APIFooter.locate(as_kind("abc<)(>{}<)(>", kind)) == ({}, 3)


@pytest.mark.parametrize("kind", [str, bytes])
@pytest.mark.parametrize("body", ["", "abc", "x" * 1000, "body with <)(> inside", APIFooter.NO_BODY])
def test_round_trip_and_cut(kind, body):
    footer = {"OP_RESULT": "success", "OP_RESULT_MSG": "ünïcode ✓", "FILE_CHUNK": True}
    message = as_kind(body + APIFooter.generate(footer), kind)
    parsed, start = APIFooter.locate(message)
    assert parsed == footer
    assert message[:start] == as_kind(body, kind)


@pytest.mark.parametrize("kind", [str, bytes])
@pytest.mark.parametrize("text", ["", "a", "<)(", "abc", "hello world", "<)(>x", "{}<)("])
def test_no_closing_tag_gives_none(kind, text):
    assert APIFooter.locate(as_kind(text, kind)) == (None, None)


@pytest.mark.parametrize("kind", [str, bytes])
@pytest.mark.parametrize("text", ["<)(>", "abc<)(>", ")(><)(>", "x" * 100 + "<)(>"])
def test_closing_tag_without_opening_tag(kind, text):
    with pytest.raises(SystemError) as err:
        APIFooter.locate(as_kind(text, kind))
    assert str(err.value) == NO_OPENING


@pytest.mark.parametrize("kind", [str, bytes])
def test_adjacent_tags_raise_parse_error(kind):
    with pytest.raises(json.JSONDecodeError):
        APIFooter.locate(as_kind("body<)(><)(>", kind))


@pytest.mark.parametrize("kind", [str, bytes])
def test_tag_inside_footer_cuts_it(kind):
    message = as_kind(APIFooter.generate({"k": "a<)(>b"}), kind)
    with pytest.raises(json.JSONDecodeError):
        APIFooter.locate(message)


def footer_of_length(n):
    # A JSON object whose text is exactly n characters long.
    pad = n - len('{"k": ""}')
    text = '{"k": "' + "p" * pad + '"}'
    assert len(text) == n
    return text


@pytest.mark.parametrize("kind", [str, bytes])
@pytest.mark.parametrize("body", ["body", "日本", "𝄞<)(", ""])
def test_footer_length_bound(kind, body):
    ok = footer_of_length(49_999)
    footer, start = APIFooter.locate(as_kind(body + TAG + ok + TAG, kind))
    assert start == len(as_kind(body, kind)) and footer == json.loads(ok)
    with pytest.raises(SystemError, match="Found the end tag"):
        APIFooter.locate(as_kind(body + TAG + footer_of_length(50_000) + TAG, kind))


def test_bound_read_from_core_def(monkeypatch):
    monkeypatch.setattr(socketframes.CoreDef, "API_MAX_MESSAGE_FOOTER_LEN", 10)
    assert APIFooter.locate(TAG + '{"a": 12}' + TAG) == ({"a": 12}, 0)
    with pytest.raises(SystemError):
        APIFooter.locate(TAG + '{"a": 123}' + TAG)


def test_text_position_counts_characters():
    body = "日本語 ✓ 𝄞 é"
    message = body + APIFooter.generate({"a": 1})
    footer, start = APIFooter.locate(message)
    assert start == len(body) and message[:start] == body
    raw = message.encode("utf-8")
    footer_b, start_b = APIFooter.locate(raw)
    assert footer_b == footer and start_b == len(body.encode("utf-8"))
    assert raw[:start_b].decode("utf-8") == body


@pytest.mark.parametrize("body", ["x", "é", "日", "𝄞"])
def test_every_text_width(body):
    # Latin-1, two-byte and four-byte text storage all scan alike.
    message = body * 500 + APIFooter.generate({"v": body})
    assert APIFooter.locate(message) == ({"v": body}, 500)


def test_memoryview_is_read_in_place():
    message = b"payload" + APIFooter.generate({"n": 1}).encode()
    assert APIFooter.locate(memoryview(message)) == ({"n": 1}, 7)


def test_non_utf8_footer_bytes_fail():
    with pytest.raises(UnicodeDecodeError):
        APIFooter.locate(b"<)(>\xff<)(>")


@pytest.mark.parametrize("message, got", [(None, "NoneType"), (12, "int"), (["<)(>"], "list"), ({"a": 1}, "dict")])
def test_other_types_are_refused_naming_the_message(message, got):
    with pytest.raises(TypeError) as e:
        APIFooter.locate(message)
    assert str(e.value) == f"Argument 'message' has incorrect type (expected str or bytes, got {got})"


@pytest.mark.parametrize("kind", [str, bytes])
def test_large_message_located_without_copying_body(kind):
    size = 40 * 1024 * 1024
    body = "z" * size if kind is str else b"z" * size
    tail = APIFooter.generate({"COMPRESSION": "lz4", "n": 7})
    message = body + (tail if kind is str else tail.encode())
    del body
    tracemalloc.start()
    try:
        footer, start = APIFooter.locate(message)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert footer == {"COMPRESSION": "lz4", "n": 7} and start == size
    assert peak < 1024 * 1024


def test_signatures():
    import inspect
    assert str(inspect.signature(APIFooter.generate)).startswith("(footer_dict")
    assert list(inspect.signature(APIFooter.locate).parameters) == ["message"]
    assert isinstance(vars(APIFooter)["generate"], staticmethod)
    assert isinstance(vars(APIFooter)["locate"], staticmethod)
