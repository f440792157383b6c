import json
import os

import pandas as pd
import pytest
import zipbombs

import quorvanecore.diskitem as d
from quorvanecore.diskitem import LocalFile


@pytest.fixture
def lf():
    return LocalFile()


@pytest.fixture
def write(tmp_path):
    """Writes bytes or text (UTF-8) under tmp_path and returns the path as text."""

    def make(name, content):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
        return str(path)

    return make


def csv_text(rows, header="id,name,value"):
    return header + "\n" + "".join(f"{i},name{i},{i * 1.5}\n" for i in range(rows))


@pytest.fixture
def c_engine_refused(monkeypatch):
    """pandas as the module sees it, with read_csv refusing the "c" engine;
    gives the list of engines asked for."""
    engines = []

    class Pandas:
        def __getattr__(self, name):
            return getattr(pd, name)

        @staticmethod
        def read_csv(*args, **kwargs):
            engines.append(kwargs["engine"])
            if kwargs["engine"] == "c":
                # A parse that fails part-way has taken some of its input.
                if hasattr(args[0], "read"):
                    args[0].read(4)
                raise ValueError("c refuses")
            return pd.read_csv(*args, **kwargs)
    monkeypatch.setattr(d, "pd", Pandas())
    return engines


# Paths that name something other than a regular file.
NOT_REGULAR = {"fifo": os.mkfifo, "socket": zipbombs.unix_socket, "dev_null": lambda p: os.symlink("/dev/null", p)}
REFUSED = "Not a regular file: {path}"
CSV_UNREADABLE = ("Could not read file with detected encoding 'utf-8' (detection confidence is 0%).\nFile can be "
                  "corrupted, please consider exporting from the source system again, ideally with 'utf-8' "
                  "encoding.\n\nFile path: {path}")
EMPTY_CSV = "No columns to parse from file: the file is empty.\n\nFile path: {path}"

OUTCOME = """
import json
from quorvanecore.diskitem import LocalFile
lf = LocalFile()

def record(s):
    return ["record", s.file_size, s.estimated_rows, s.encoding, s.preview_df is None]

try:
    print(json.dumps({expr}))
except Exception as e:
    c = e.__cause__ or e.__context__
    print(json.dumps([type(e).__name__, str(e)] + ([type(c).__name__, str(c)] if c else [])))
"""


@pytest.fixture
def outcome(run_py):
    """The JSON value of an expression over `lf` (a LocalFile), or the error it
    raises and its cause, each as [type name, text]. It runs in a child with a
    time-out of its own: a FIFO nobody writes to would block an open for ever."""

    def run(expr):
        return json.loads(run_py(OUTCOME.format(expr=expr), timeout=60).stdout)

    return run

