"""A formula step's Dask name: the same pipeline on the same data has one
name in every process and at every second, so what one client persisted or
published another finds, unless a formula reads the clock (NOW, TODAY),
whose value is read at the step."""
import datetime as dt
import os
import subprocess
import sys

import pytest

from patience import patient

dd = pytest.importorskip("dask.dataframe")

# Each formula on its own frame, then a chain of a formula, a sort and a
# filter.
NAMES = r"""
import sys
import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.tabshaper import TabshaperC

def names(formulas):
    dask.config.set({"dataframe.convert-string": False})
    ts = TabshaperC()
    pdf = pd.DataFrame({"a": np.arange(30), "t": [None if i % 4 == 0 else f"w{i}" for i in range(30)],
                        "d": pd.date_range("2024-01-01", periods=30, freq="h")})
    out = []
    for formula in formulas:
        frame = ts.run_step(dd.from_pandas(pdf, npartitions=3),
                            Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "f",
                                                        StepParam.FORMULA_EXPRESSION: formula}, False))
        out.append(dask.base.tokenize(frame))
    chain = dd.from_pandas(pdf, npartitions=3)
    for the_step in (Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "f",
                                                 StepParam.FORMULA_EXPRESSION: "LEN(col[t]) + col[a]"}, False),
                     Step(StepType.SORT, {StepParam.COLUMN_LIST: ["f"], StepParam.ASCENDING_LIST: [False]}, False),
                     Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[a] > 3"}, False)):
        chain = ts.run_step(chain, the_step)
    out.append(dask.base.tokenize(chain))
    return out
"""

STEADY = ["col[a] * 2", "LEN(col[t])", "IF(col[a] > 3, 'x', 'y')", "YEAR(col[d])", "CREATE_INDICES()",
          "UPPER(col[t])"]
CLOCK = ["NOW()", "TODAY()", "DAYS(NOW(), col[d])"]


def names(formulas):
    scope = {}
    exec(NAMES, scope)
    return scope["names"](formulas)


def names_in_child():
    import quorvanecore

    where = os.path.dirname(os.path.dirname(os.path.abspath(quorvanecore.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([where] + [p for p in os.environ.get("PYTHONPATH", "").split(
        os.pathsep) if p]), PYTHONHASHSEED="random")
    code = NAMES + f"\nprint(repr(names({STEADY!r})))\n"
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=patient(120))
    assert done.returncode == 0, done.stderr
    return eval(done.stdout.strip().splitlines()[-1])


def test_a_formula_has_one_name_in_every_process():
    # The clock read at the step went into the name of every formula.
    first, second = names_in_child(), names_in_child()
    assert first == second == names(STEADY)


class Clock(dt.datetime):
    MOMENT = dt.datetime(2025, 2, 27, 23, 59, 58, 250000)

    @classmethod
    def now(cls, tz=None):
        return cls.MOMENT

    @classmethod
    def today(cls):
        return cls.now()


def test_a_formula_has_one_name_at_every_second_unless_it_reads_the_clock(monkeypatch):
    import quorvanecore.tabshaper2 as ts2

    monkeypatch.setattr(ts2, "datetime", Clock)
    before = names(STEADY + CLOCK)
    assert names(STEADY + CLOCK) == before
    monkeypatch.setattr(Clock, "MOMENT", dt.datetime(2025, 2, 28, 0, 0, 1))
    after = names(STEADY + CLOCK)
    assert after[:len(STEADY)] == before[:len(STEADY)] and after[-1] == before[-1]
    # NOW and TODAY take the clock at the step: another second (another day
    # for TODAY) is another column, under another name.
    assert all(a != b for a, b in zip(after[len(STEADY):-1], before[len(STEADY):-1]))
