import pandas as pd
import pytest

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
                raise ValueError("c refuses")
            return pd.read_csv(*args, **kwargs)
    monkeypatch.setattr(d, "pd", Pandas())
    return engines
