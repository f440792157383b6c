"""A Dask sort keeps every column's type and label: each partition, however
its rows moved (a piece for each pair of partitions, splits handed on by
one task, Dask's own shuffle), holds the frame's declared types, whatever
the columns hold and however they are named. Checked by rows, types and
tasks, never by time."""
from decimal import Decimal

import dask
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")
pa = pytest.importorskip("pyarrow")

from quorvanecore.steps import Step, StepParam, StepType  # noqa: E402

ROWS = 2_000


def sort_step(by, ascending):
    return Step(StepType.SORT, {StepParam.COLUMN_LIST: list(by), StepParam.ASCENDING_LIST: list(ascending)}, False)


def stable(rows, by, ascending):
    return rows.sort_values(list(by), ascending=list(ascending), kind="stable", na_position="last")


def typed_frame():
    """A key and columns of every kind pandas keeps apart: objects holding
    Timestamps, Timedeltas, Periods or only NaT (pandas would read them as
    dates, durations and periods if asked to guess), categories, nullable
    and Arrow types."""
    rng = np.random.default_rng(95)
    n = rng.integers(0, 300, ROWS)
    gaps = rng.random(ROWS) < 0.1

    def objects(make):
        return pd.Series([pd.NaT if g else make(int(v)) for v, g in zip(n, gaps)], dtype=object)

    def arrow(make, kind):
        return pd.Series(pd.arrays.ArrowExtensionArray(pa.array([None if g else make(int(v)) for v, g in zip(n, gaps)],
                                                                type=kind)))

    return pd.DataFrame({
        "k": n,
        "stamps": objects(lambda v: pd.Timestamp("2024-01-01") + pd.Timedelta(hours=v)),
        "durations": objects(lambda v: pd.Timedelta(minutes=v)),
        "periods": objects(lambda v: pd.Period("2024-01", "M") + v),
        "only_nat": pd.Series([pd.NaT] * ROWS, dtype=object),
        "categories": pd.Categorical([f"c{v % 7}" for v in n], categories=[f"c{i}" for i in range(9)]),
        "nullable": pd.array([None if g else int(v) for v, g in zip(n, gaps)], dtype="Int64"),
        "nullable_decimal": pd.array([None if g else v / 4 for v, g in zip(n, gaps)], dtype="Float64"),
        "arrow_text": arrow(lambda v: f"w{v}", pa.string()),
        "arrow_decimal": arrow(lambda v: Decimal(v) / 4, pa.decimal128(10, 2)),
        "arrow_dictionary": pd.Series(pd.arrays.ArrowExtensionArray(
            pa.array([f"d{v % 5}" for v in n]).dictionary_encode())),
        "r": np.arange(ROWS),
    })


def assert_rows_equal(got, want, **kw):
    """Equal frames, NaN and NaT alike as missing objects: pandas' concat
    (Dask's join of partitions and of a shuffle's pieces) turns the NaT of
    a run of objects that are all missing into NaN."""
    def missing_as_none(frame):
        objects = [name for name in frame.columns if frame[name].dtype == object]
        return frame.assign(**{name: frame[name].where(frame[name].notna(), None) for name in objects})

    pd.testing.assert_frame_equal(missing_as_none(got), missing_as_none(want), **kw)


def assert_typed_every_way(frame, want):
    """Every way of taking the rows gives `want`, and every partition the
    frame's declared types, which are `want`'s."""
    pd.testing.assert_series_equal(frame._meta.dtypes, want.dtypes)
    parts = list(dask.compute(*frame.to_delayed()))
    ends = np.cumsum([0] + [len(part) for part in parts])
    runs = [want.iloc[a:b] for a, b in zip(ends[:-1], ends[1:])]
    for i, (part, run) in enumerate(zip(parts, runs)):
        pd.testing.assert_series_equal(part.dtypes, want.dtypes, obj=f"partition {i}'s types")
        assert_rows_equal(part, run, obj=f"partition {i}")
    assert ends[-1] == len(want) == len(frame)
    last = frame.npartitions - 1
    assert_rows_equal(frame.partitions[last].compute(), runs[last])
    assert_rows_equal(frame.persist().compute(), want)
    assert_rows_equal(frame.compute(), want)
    share = len(want) // frame.npartitions
    assert_rows_equal(frame.head(share), want.head(share))
    assert_rows_equal(frame.tail(share), want.tail(share))


# Up to 32 partitions a piece for each pair; past 32 the splits handed on
# by one task; with a shuffle method set, Dask's own shuffle.
MOVES = {"pieces": (8, None), "handed_on": (40, None), "task_shuffle": (40, "tasks")}


@pytest.mark.parametrize("move", list(MOVES))
@pytest.mark.parametrize("ascending", [True, False])
def test_every_column_keeps_its_type_however_the_rows_move(ts, move, ascending):
    # Past 32 partitions each partition was rebuilt from its columns' values,
    # and object columns of Timestamps, Timedeltas, Periods or only NaT came
    # back as datetime64, timedelta64 and period.
    parts, method = MOVES[move]
    pdf = typed_frame()
    with dask.config.set({"dataframe.shuffle.method": method}):
        out = ts.run_step(dd.from_pandas(pdf, npartitions=parts), sort_step(["k"], [ascending]))
        assert_typed_every_way(out, stable(pdf, ["k"], [ascending]))


LABELS = {
    "whole_numbers": ([0, 1, 2], [0, 2]),
    "decimals": ([0.5, 1.5, -2.0], [1.5, 0.5]),
    "shuffle_s_own": (["_partitions", "__qvn_place", "__qvn_0"], ["_partitions", "__qvn_0"]),
    # A list of them is a mask to pandas, not labels.
    "truth_values": ([True, False, "z"], [True, "z"]),
}


@pytest.mark.parametrize("move", list(MOVES))
@pytest.mark.parametrize("labels", list(LABELS))
def test_any_column_label_sorts_however_the_rows_move(ts, labels, move):
    names, by = LABELS[labels]
    rng = np.random.default_rng(7)
    pdf = pd.DataFrame({names[0]: rng.integers(0, 9, ROWS), names[1]: np.arange(ROWS), names[2]: rng.normal(size=ROWS)})
    parts, method = MOVES[move]
    with dask.config.set({"dataframe.shuffle.method": method}):
        out = ts.run_step(dd.from_pandas(pdf, npartitions=parts), sort_step(by, [True, False]))
        assert list(out.columns) == names
        assert_typed_every_way(out, stable(pdf, by, [True, False]))


def test_an_arrow_dictionary_key_is_refused_at_the_step_as_on_pandas(ts):
    # pandas cannot sort Arrow dictionaries; the Dask sort refuses at the
    # step with pandas' words, naming the type, and never at a compute.
    pdf = typed_frame()[["arrow_dictionary", "r"]]
    with pytest.raises(NotImplementedError) as on_pandas:
        ts.run_step(pdf, sort_step(["arrow_dictionary"], [True]))
    with pytest.raises(NotImplementedError) as on_dask:
        ts.run_step(dd.from_pandas(pdf, npartitions=4), sort_step(["arrow_dictionary"], [True]))
    assert str(on_dask.value) == str(on_pandas.value)
    assert "dictionary<values=string" in str(on_dask.value)
