import pathlib
import sys

import pandas as pd
import pytest

# Shared helpers of these tests live beside this file.
sys.path.insert(0, str(pathlib.Path(__file__).parent))


@pytest.fixture(autouse=True)
def dask_text_as_object():
    """Dask keeps text columns as `object`, as pandas 2.2 does, so results
    compare with the pandas reference dtype for dtype."""
    import dask

    with dask.config.set({"dataframe.convert-string": False}):
        yield


@pytest.fixture
def sk():
    import quorvanecore.sheetkeeper as sk

    return sk


@pytest.fixture
def frame():
    return pd.DataFrame({"A": [3, 1, 2, 5], "B": ["x", "y", "z", "w"], "C": [0.5, 1.5, None, 2.5]})


@pytest.fixture
def manager(sk, frame):
    """A manager over a worksheet loaded with `frame`."""
    m = sk.WorksheetManager()
    m.load_df(df=frame)
    return m


@pytest.fixture
def make_step():
    """make_step("SORT", COLUMN_LIST=[...]) -> Step with StepParam keys."""
    from quorvanecore.steps import Step, StepParam, StepType

    def make(step_type, **params):
        return Step(getattr(StepType, step_type), {StepParam[k]: v for k, v in params.items()})

    return make


@pytest.fixture
def entries():
    """[(state name, text, type name)] of a manager's activity log."""

    def read(m):
        return [(e.activity_state.name, e.activity_text, e.activity_type.name)
                for e in m.sheetbook.activity_log_list]

    return read
