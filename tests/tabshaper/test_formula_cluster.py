"""Formula steps on Dask frames computed by a distributed LocalCluster: the
task graphs, row functions and user-defined functions travel to worker
processes."""
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam, StepType
from dask_layouts import assert_computes_alike, laid_out
from tabshaper_help import to_dask

FRAME = pd.DataFrame({"q": [1, 2, 3, 4, 5, 6], "p": [1.5, -2.0, None, 4.25, -0.5, 3.0],
                      "t": [" ab ", "Cd", None, "efg", "h", ""]})
UDF = "def udf_span(x, y):\n    return len(str(x)) + y\n"


def formula(text, **more):
    params = {StepParam.NEW_COLUMN_NAME: "New", StepParam.FORMULA_EXPRESSION: text}
    params.update({StepParam[k]: v for k, v in more.items()})
    return Step(StepType.RUN_FORMULA, params, False)


@pytest.mark.parametrize("text,more", [
    ("ABS(col[p]) + col[q]", {}),                               # whole column
    ("ROUND(col[p], 1) * SQRT(col[q])", {}),
    ("LEN(col[t]) + col[q]", {}),                               # whole-column text form
    ("UPPER(col[t])", {}),
    ("LEFT(TRIM(col[t]), 2) + MID(col[t], 1, 2)", {}),
    ("CONCAT(col[t], 'x')", {}),
    ("MAX(col[q], 3) * 2", {}),                                 # per row
    ("MAX(col[q], 3) * 2", {"FORMULA_RETURN_TYPE": "Integer"}),
    ("UDF_SPAN(col[t], col[q])", {"UDF_DEF_CODE_LIST": [UDF]}),  # per row with a user-defined function
    ("SUM(col[q], col[p])", {}),                                # whole column, a numpy array
    ("NANPROD(col[q], col[p])", {}),
    ("CREATE_INDICES()", {}),
    ("STR(col[p])", {}),
    ("UNICHAR(col[q] + 64)", {}),
    ("IF(col[q] > 3, col[p], col[q])", {}),
    ("IS_NTH_ELEMENT(col[q], MOD(col[q], 3) + 1)", {}),
])
def test_formula_steps_on_cluster(cluster, ts, text, more):
    lazy = ts.run_step(to_dask(FRAME.copy(), 3), formula(text, **more))
    local = lazy.compute(scheduler="sync")
    remote = cluster.compute(lazy).result()
    pd.testing.assert_frame_equal(remote, local)
    if "UDF_DEF_CODE_LIST" not in more:
        want = ts.run_step(FRAME.copy(), formula(text))
        pd.testing.assert_series_equal(remote["New"], want["New"], check_dtype=False)


@pytest.mark.parametrize("text", ["FACT(col[q])", "RIGHT(col[t], 1)", "UNICODE(STR(col[q]))", "STDEV_P(col[q], 2)",
                                  "UDF_SPAN(col[t], col[q])"])
def test_per_row_formulas_after_a_filter_empties_a_partition_on_cluster(cluster, ts, text):
    step = formula(text, UDF_DEF_CODE_LIST=[UDF]) if "UDF" in text else formula(text)
    emptied = ts.run_step(to_dask(FRAME.copy(), 3), Step(StepType.RUN_FILTER,
                                                        {StepParam.FILTER_EXPRESSION: "col[q] > 2"}, False))
    remote = cluster.compute(ts.run_step(emptied, step)).result()
    want = ts.run_step(FRAME[FRAME["q"] > 2].copy(), step)
    pd.testing.assert_frame_equal(remote, want)


@pytest.mark.parametrize("text", ["IF(col[q] > 3, col[p], col[q])", "CREATE_INDICES()", "STR(col[p])",
                                  "LEN(col[t])", "NOW()", "MAX(col[q], 3) * 2"])
@pytest.mark.parametrize("layout", ["unequal", "emptied"])
def test_each_partition_computed_alone_on_cluster(cluster, ts, text, layout):
    lazy, rows = laid_out(layout, FRAME)
    out = ts.run_step(lazy, formula(text))
    if text == "NOW()":
        assert_computes_alike(out)
    else:
        assert_computes_alike(out, ts.run_step(rows.copy(), formula(text)))
