"""Dask frames laid out in the ways that expose partition-local faults, and
the check that a frame gives the same rows, values and dtypes however it is
computed.

    ddf, rows = laid_out("unequal", pdf)      # rows: pdf's rows in that layout
    out = ts.run_step(ddf, step)
    whole = assert_computes_alike(out, want=ts.run_step(rows.copy(), step))

Layouts (LAYOUTS): "one" partition, "three" equal ones, "unequal" lengths
(2, 5, 1 and the rest), and "emptied": three partitions after a filter that
keeps no row of the middle one. The frame given must have a unique, sorted
index (a default one is).

Further layouts, for the tests that ask for them: "seven", three partitions
repartitioned into seven, and "parquet", Parquet files of 5, 1, 14 and the
rest of the rows read back with Dask (pass `folder`, a fresh directory).
"""
import threading

import numpy as np
import pandas as pd

LAYOUTS = ("one", "three", "unequal", "emptied")

# Partition lengths of the "unequal" layout, the last taking the rest.
UNEQUAL = (2, 5, 1)


# Row counts of the "parquet" layout's files, the last taking the rest.
PARQUET_FILES = (5, 1, 14)


def cut_points(n, sizes):
    cuts = [0]
    for size in sizes:
        if cuts[-1] + size < n:
            cuts.append(cuts[-1] + size)
    cuts.append(n)
    return cuts


def laid_out(layout, pdf, folder=None):
    """(Dask frame, the pandas frame of the same rows) for one layout; with
    Dask's own text (pyarrow strings), the rows as Dask holds them."""
    from dask.dataframe.utils import pyarrow_strings_enabled

    ddf, rows = _laid_out(layout, pdf, folder)
    return ddf, (ddf.compute() if pyarrow_strings_enabled() else rows)


def _laid_out(layout, pdf, folder=None):
    import dask.dataframe as dd

    assert pdf.index.is_unique and pdf.index.is_monotonic_increasing, "the layouts need a sorted unique index"
    if layout == "one":
        return dd.from_pandas(pdf, npartitions=1), pdf
    if layout == "three":
        ddf = dd.from_pandas(pdf, npartitions=3)
        assert ddf.npartitions == 3, "three partitions need at least three rows"
        return ddf, pdf
    if layout == "seven":
        ddf = dd.from_pandas(pdf, npartitions=3).repartition(npartitions=7)
        assert ddf.npartitions == 7, "seven partitions need at least seven rows"
        return ddf, pdf
    if layout == "parquet":
        cuts = cut_points(len(pdf), PARQUET_FILES)
        for k, (a, b) in enumerate(zip(cuts, cuts[1:])):
            # The index is written as a column, so Dask reads it back.
            piece = pdf.iloc[a:b]
            piece.set_axis(pd.Index(piece.index.to_numpy())).to_parquet(folder / f"part.{k}.parquet")
        ddf = dd.read_parquet(folder)
        assert ddf.npartitions == len(cuts) - 1
        return ddf, pdf
    if layout == "unequal":
        cuts = cut_points(len(pdf), UNEQUAL)
        pieces = [dd.from_pandas(pdf.iloc[a:b], npartitions=1) for a, b in zip(cuts, cuts[1:])]
        ddf = dd.concat(pieces)
        assert ddf.npartitions == len(pieces)
        return ddf, pdf
    if layout == "emptied":
        ddf = dd.from_pandas(pdf, npartitions=3)
        assert ddf.npartitions == 3, "three partitions need at least three rows"
        lo, hi = ddf.divisions[1], ddf.divisions[2]

        def outside(part):
            return pd.Series((part.index < lo) | (part.index >= hi), index=part.index)

        return ddf[ddf.map_partitions(outside, meta=(None, bool))], pdf[outside(pdf)]
    raise ValueError(f"no layout {layout!r}")


def declared_types(ddf, got):
    """The dtypes the lazy frame declares, categories Dask has not read yet
    taken from the computed frame."""
    declared = dict(ddf.dtypes)
    for name, dtype in declared.items():
        if isinstance(dtype, pd.CategoricalDtype) and "__UNKNOWN_CATEGORIES__" in dtype.categories:
            assert isinstance(got[name].dtype, pd.CategoricalDtype), name
            declared[name] = got[name].dtype
    return declared


def _types_as_declared(ddf, got, what):
    assert list(got.columns) == list(ddf.columns), f"{what}: columns {list(got.columns)} declared {list(ddf.columns)}"
    assert declared_types(ddf, got) == dict(got.dtypes), f"{what}: dtypes differ from the declared ones"


def _same(got, want, what):
    try:
        pd.testing.assert_frame_equal(got, want, check_index_type=False)
    except AssertionError as e:
        raise AssertionError(f"{what}: {e}") from None


def assert_computes_alike(ddf, want=None, ks=(1, 3, 8)):
    """Computes `ddf` whole, by head(k) and tail(k) for each k of `ks`, and
    one partition at a time, and asserts that every way gives the same rows,
    values and dtypes, in the columns and dtypes the frame declares; with
    `want` (pandas' frame of the same steps) the whole frame must also equal
    it. Returns the whole computed frame."""
    import dask

    # One computation of them all: each is the user's own call, kept lazy,
    # and the partitions they share are read once.
    ways = [ddf] + [ddf.partitions[i] for i in range(ddf.npartitions)]
    ways += [ddf.head(k, npartitions=-1, compute=False) for k in ks]
    ways += [ddf.tail(k, compute=False) for k in ks]
    whole, *rest = dask.compute(*ways)
    parts, heads, tails = rest[:ddf.npartitions], rest[ddf.npartitions:-len(ks)], rest[-len(ks):]
    _types_as_declared(ddf, whole, "compute()")
    if want is not None:
        _same(whole, want, "compute() against pandas")

    for i, part in enumerate(parts):
        _types_as_declared(ddf, part, f"partition {i}")
    # Each partition's rows are those of the whole frame at its place.
    start = 0
    for i, part in enumerate(parts):
        _same(part, whole.iloc[start:start + len(part)], f"partition {i} alone")
        start += len(part)
    assert start == len(whole), f"the partitions hold {start} rows, the whole frame {len(whole)}"

    for k, head, got in zip(ks, heads, tails):
        _same(head, whole.iloc[:k], f"head({k})")
        # Dask's tail reads the last partition only; straight after a step
        # that drops or adds rows below a sort, every partition's last rows.
        last = len(parts[-1])
        assert len(got) in (min(k, last), min(k, len(whole))), f"tail({k}) gave {len(got)} rows"
        _same(got, whole.iloc[len(whole) - len(got):], f"tail({k})")
    return whole


class CountedReads:
    """The partitions of a pandas frame, each read counted."""

    def __init__(self, rows, parts):
        cuts = np.linspace(0, len(rows), parts + 1).astype(int)
        self.pieces = [rows.iloc[a:b] for a, b in zip(cuts[:-1], cuts[1:])]
        self.counts = [0] * parts
        self.lock = threading.Lock()

    def __call__(self, i):
        with self.lock:
            self.counts[i] += 1
        return self.pieces[i]

    def __dask_tokenize__(self):
        return ("counted-reads", id(self))

    def frame(self):
        import dask.dataframe as dd

        return dd.from_map(self, range(len(self.pieces)), meta=self.pieces[0].iloc[:0])


def run_steps(ts, rows, steps):
    """`steps` run by `ts` on `rows`; on a pandas frame a sort is pandas' own
    stable sort, the reference the Dask engine's rows are held to."""
    from quorvanecore.steps import StepParam, StepType

    for the_step in steps:
        if the_step.step_type == StepType.SORT and isinstance(rows, pd.DataFrame):
            params = the_step.step_params
            rows = rows.sort_values(params[StepParam.COLUMN_LIST], ascending=params[StepParam.ASCENDING_LIST],
                                    kind="stable")
        else:
            rows = ts.run_step(rows.copy() if isinstance(rows, pd.DataFrame) else rows, the_step)
    return rows


def step(kind, **params):
    """step("SORT", COLUMN_LIST=[...]): a Step of that type and those parameters."""
    from quorvanecore.steps import Step, StepParam, StepType

    return Step(getattr(StepType, kind), {StepParam[k]: v for k, v in params.items()}, False)


def sort_step(by, ascending=True):
    return step("SORT", COLUMN_LIST=[by], ASCENDING_LIST=[ascending])


def keep(expression):
    return step("RUN_FILTER", FILTER_EXPRESSION=expression)


def join(right, technique, left_key="r", right_key="key"):
    """A JOIN step with the in-memory frame `right`, overlapping names
    suffixed "_r", no summary column."""
    from quorvanecore.steps import Step, StepType
    from quorvanecore.wirebase import InMemoryConnConf

    return Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=right), "LEFT_KEY_COLUMN_NAME": left_key,
                                "RIGHT_KEY_COLUMN_NAME": right_key, "JOIN_TECHNIQUE": technique,
                                "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": False}, False)


def compute_graph(frame):
    """The graph a `compute()` of `frame` hands the scheduler, as Dask builds it."""
    from dask._expr import FinalizeCompute
    from dask.base import collections_to_expr

    return FinalizeCompute(collections_to_expr([frame], True)).optimize().__dask_graph__()
