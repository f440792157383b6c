import dask
import pandas as pd
import pytest


@pytest.fixture(autouse=True)
def dask_text_as_object():
    """Dask keeps text columns as `object`, as pandas does, so results compare
    with the pandas reference dtype for dtype."""
    with dask.config.set({"dataframe.convert-string": False}):
        yield


@pytest.fixture
def pc():
    import quorvanecore.pipecore as pc

    return pc


@pytest.fixture
def frame():
    return pd.DataFrame({"name": ["ann", "bob", "cy", "dee"], "age": [31, 25, 47, 25],
                         "city": ["Oslo", None, "Rome", "Oslo"], "score": [1.5, 2.0, None, 4.25]})


@pytest.fixture
def pipe(pc, frame):
    """A local-mode facade over `frame`."""
    return pc.DataPipelineInternal(df=frame)


@pytest.fixture
def entries():
    """[(state name, text, type name)] of a facade's activity log."""

    def read(p):
        return [(e.activity_state.name, e.activity_text, e.activity_type.name)
                for e in p.sheetkeeper.sheetbook.activity_log_list]

    return read


@pytest.fixture
def captured(pipe):
    """The steps the builders hand to run_step, instead of running them."""
    steps = []
    pipe.run_step = steps.append
    return steps
