"""Right and outer joins on a `distributed` LocalCluster with worker
processes: the rows move through Dask's shuffle between the processes, and
every way of taking them (each partition, a pick of partitions, a head, a
tail) gives the pandas engine's rows, each frame in the declared types."""
import warnings

import numpy as np
import pandas as pd
import pytest

from quorvanecore.steps import Step, StepParam, StepType
from quorvanecore.wirebase import InMemoryConnConf
from tabshaper_help import to_dask

CATEGORIES = {
    "object": pd.Index(["b", "a", "c"], dtype=object),
    "string": pd.Index(["b", "a", "c"], dtype="string[python]"),
    "arrow": pd.Index(["b", "a", "c"], dtype="string[pyarrow]"),
    "int": pd.Index([30, 10, 20], dtype="int64"),
    "date": pd.DatetimeIndex(["2024-03-01", "2023-01-05", "2024-01-01"]),
}

RIGHT = pd.DataFrame({"key": [0, 2, 5], "v": [1.5, np.nan, -0.0], "w": ["", "p", "q"]})


def left_frame(rows, kind, ordered):
    rng = np.random.default_rng(rows)
    return pd.DataFrame({"r": np.arange(rows), "k": rng.integers(0, 4, rows),
                         "c": pd.Categorical.from_codes(rng.integers(-1, 3, rows), categories=CATEGORIES[kind],
                                                        ordered=ordered)})


def join(how):
    return Step(StepType.JOIN, {StepParam.CONN_CONF: InMemoryConnConf(df=RIGHT), StepParam.LEFT_KEY_COLUMN_NAME: "k",
                                StepParam.RIGHT_KEY_COLUMN_NAME: "key", StepParam.JOIN_TECHNIQUE: how,
                                StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r", StepParam.JOIN_SUMMARY_COLUMN: False}, False)


def canonical(df):
    """The rows in an order of their own values: the shuffle's order is its own."""
    return df.reset_index(drop=True).sort_values(list(df.columns), kind="stable", ignore_index=True)


def as_declared(ddf, got, what):
    assert dict(got.dtypes) == dict(ddf.dtypes), f"{what}: dtypes {dict(got.dtypes)}, declared {dict(ddf.dtypes)}"
    declared = ddf._meta["c"].cat.categories.dtype
    assert got["c"].cat.categories.dtype == declared, f"{what}: categories {got['c'].cat.categories.dtype}"


@pytest.mark.parametrize("rows,parts", [(0, 2), (2, 2), (60, 4)])
@pytest.mark.parametrize("kind", list(CATEGORIES))
@pytest.mark.parametrize("how", ["Right", "Outer"])
def test_shuffled_join_taken_every_way_on_cluster(cluster, ts, time_limit, how, kind, rows, parts):
    left = left_frame(rows, kind, ordered=kind != "object")
    out = ts.run_step(to_dask(left, parts), join(how))
    want = canonical(ts.run_step(left.copy(), join(how)))
    assert len(out) == len(want)

    delayed = [future.result() for future in cluster.compute(out.to_delayed())]
    picked = [out.partitions[i].compute() for i in range(out.npartitions)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # fewer rows than asked for
        head = out.head(len(want) + 1, npartitions=-1)
        first = out.head(len(want) + 1)
    tail = out.tail(len(want) + 1)
    column = out["c"].partitions[out.npartitions - 1].compute()
    assert column.cat.categories.dtype == out._meta["c"].cat.categories.dtype, "the column alone"
    for what, got in [*((f"to_delayed()[{i}]", part) for i, part in enumerate(delayed)),
                      *((f"partitions[{i}]", part) for i, part in enumerate(picked)),
                      ("head", head), ("head of the first partition", first), ("tail", tail)]:
        as_declared(out, got, what)
    for what, got in (("to_delayed()", pd.concat(delayed)), ("partitions[i]", pd.concat(picked)), ("head", head)):
        pd.testing.assert_frame_equal(canonical(got), want, check_exact=True, obj=what)
    # Dask's own head and tail read the first or last partition alone.
    pd.testing.assert_frame_equal(canonical(first), canonical(picked[0]), check_exact=True, obj="head")
    pd.testing.assert_frame_equal(canonical(tail), canonical(picked[-1]), check_exact=True, obj="tail")
