"""Finding the footer at the end of large messages, against the best plain
Python reader (rfind of the opening tag within the last 50,007 units).

Run: PYTHONPATH=<build>/dev python3 -m pytest bench/bench_socketframes_footer.py --benchmark-only
"""
import json

import pytest

from quorvanecore.socketframes import APIFooter

TAG = "<)(>"
SIZE = 40 * 1024 * 1024


def py_locate(message):
    tag = TAG if isinstance(message, str) else TAG.encode()
    if not message.endswith(tag):
        return None, None
    end = len(message) - 4
    start = message.rfind(tag, max(0, end - 4 - 49_999), end)
    if start < 0 or start + 4 > end:
        raise SystemError("Could not get message footer. Found the end tag but not the opening tag")
    text = message[start + 4:end]
    return json.loads(text if isinstance(text, str) else text.decode("utf-8")), start


@pytest.fixture(scope="module", params=["str", "bytes"])
def message(request):
    footer = APIFooter.generate({"COMPRESSION": "lz4", "OP_RESULT": "success", "OP_RESULT_MSG": "x" * 2000})
    body = "b" * SIZE
    msg = body + footer
    return msg if request.param == "str" else msg.encode()


@pytest.mark.parametrize("reader", ["native", "python"])
def test_locate(benchmark, message, reader):
    fn = APIFooter.locate if reader == "native" else py_locate
    assert fn(message) == py_locate(message)
    benchmark(fn, message)


@pytest.mark.parametrize("writer", ["generate", "json.dumps"])
def test_generate(benchmark, writer):
    footer = {"NODE_PATH": "/data/日本/file.csv", "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": 1700000000.5}
    fn = APIFooter.generate if writer == "generate" else (lambda d: TAG + json.dumps(d) + TAG)
    assert fn(footer) == TAG + json.dumps(footer) + TAG
    benchmark(fn, footer)
