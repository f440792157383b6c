"""A Dask step costs the same however many steps come before it. Steps that
read values at the step (a formula's type, the pieces of a split, a
retype's type, a mean) compute the columns they read from below the steps
that set other columns: Dask rewrites the whole expression it is asked to
compute, so computing the frame's own columns would cost more with every
earlier step. Checked by what the step hands Dask to optimize, not by time."""
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from dask_layouts import LAYOUTS, assert_computes_alike, laid_out  # noqa: E402
from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402


def step(kind, **params):
    return Step(getattr(StepType, kind), {StepParam[k]: v for k, v in params.items()}, False)


def formula(name, text):
    return step("RUN_FORMULA", NEW_COLUMN_NAME=name, FORMULA_EXPRESSION=text)


ROWS = pd.DataFrame({
    "x": [1.5, -2.0, np.nan, 4.0, -5.5, 6.0, -7.0],
    "t": ["a-b", "c", None, "d-e-f", "g", "h", "i-j"],
    "s": ["1", "2", None, "4", "5.5", "6", "7"],
    "flag": ["true", "0", "FALSE", "1", None, "True", "0"],
    "d": ["2024-05-01", None, "2024-05-03", "2024-05-04", "2024-05-05", "2024-05-06", "2024-05-07"],
    "k": [1, 2, 3, 1, 2, 3, 1],
    "i": pd.array([-5, None, -5, None, -5, -5, None], dtype="Int64"),  # a whole mean in every layout
})

# Steps that read values at the step, and some that read none.
STEPS = {
    "formula_by_values": formula("f", "ABS(col[x])"),
    "formula_of_text": formula("f", "LEN(col[t])"),
    "formula_by_types": formula("f", "col[x] * 2"),
    "formula_of_a_made_column": formula("f", "ABS(col[c0])"),
    "split": step("SPLIT_COLUMN", COLUMN_NAME="t", SPLIT_USING="-"),
    "boolean": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="flag", COLUMN_TYPE="Boolean"),
    "decimal": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="s", COLUMN_TYPE="Decimal"),
    "date_time": step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="DateTime"),
    "update_to_missing": step("UPDATE_VALUES", COLUMN_NAME="k", OLD_VALUE="2", NEW_VALUE=None),
    "average_of_nullable": step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["i", "x"]),
    "categorical_map": step("CATEGORICAL_MAP", COLUMN_NAME="t", COLUMN_SUFFIX="n"),
    "filter": step("RUN_FILTER", FILTER_EXPRESSION="col[k] > 1"),
    "delete": step("DELETE_COLUMNS", COLUMN_LIST=["t"]),
}


@pytest.fixture
def optimized(monkeypatch):
    """The number of nodes of each expression Dask optimizes (for a compute,
    a head, a length), from here on."""
    probe = dd.from_pandas(pd.DataFrame({"a": [1]}), npartitions=1).expr
    seen = []
    for cls in type(probe).__mro__:
        if "optimize" not in vars(cls):
            continue

        def counting(self, *args, _original=vars(cls)["optimize"], **kwargs):
            seen.append(len(list(self.walk())))
            return _original(self, *args, **kwargs)

        monkeypatch.setattr(cls, "optimize", counting)
    return seen


def chained(ts, frame, steps):
    """The frame after `steps` formula steps, each adding a column."""
    for i in range(steps):
        frame = ts.run_step(frame, formula(f"c{i}", "ABS(col[x])"))
    return frame


@pytest.mark.parametrize("name", list(STEPS))
def test_a_step_computes_no_more_after_more_steps(ts, capsys, optimized, name):
    sizes = {}
    for steps in (1, 12):
        frame = chained(ts, dd.from_pandas(ROWS, npartitions=3), steps)
        del optimized[:]
        out = ts.run_step(frame, STEPS[name])
        sizes[steps] = list(optimized)
        want = ts.run_step(chained(ts, ROWS.copy(), steps), STEPS[name])
        assert_computes_alike(out, want)
    assert sizes[12] == sizes[1], f"the step optimized expressions of {sizes[1]} nodes after 1 step, " \
                                  f"{sizes[12]} after 12"


@pytest.mark.parametrize("layout", LAYOUTS)
def test_formula_chain_computes_alike_on_every_layout(ts, layout):
    # Each step's column is taken from below the steps before; the frame
    # still gives pandas' rows however its partitions fall.
    ddf, rows = laid_out(layout, ROWS)
    steps = [formula("a", "ABS(col[x])"), formula("b", "LEN(col[t])"), formula("c", "col[k] * 2"),
             step("CHANGE_COLUMN_TYPE", COLUMN_NAME="s", COLUMN_TYPE="Decimal"), formula("e", "ABS(col[s])"),
             step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="average", COLUMN_LIST=["i"]), formula("g", "ABS(col[i])")]
    for the_step in steps:
        ddf = ts.run_step(ddf, the_step)
        rows = ts.run_step(rows.copy(), the_step)
    assert_computes_alike(ddf, rows)
