"""Generated chains of steps on generated frames: the Dask engine gives the
pandas engine's rows, values and dtypes on the same data however its frame
is taken (compute, to_delayed, each partition, persist, len, head, tail,
to_csv), and the user's own Dask calls after the steps (diff, shift,
map_overlap, cumsum, nlargest, drop_duplicates, value_counts) give pandas'
values; after a sort, the rows left are laid out as the sort lays them out.

Bounded in the suite, on the threaded scheduler. Longer runs:

    QV_DASK_PIPELINE_EXAMPLES=2000 PYTHONPATH=build/dev/dev python3 -m pytest -q -p no:cacheprovider \
        tests/tabshaper/test_dask_generated_pipelines.py
    QV_DASK_PIPELINE_CLUSTER=1 PYTHONPATH=build/dev/dev python3 -m pytest -q -p no:cacheprovider \
        tests/tabshaper/test_dask_generated_pipelines.py

The first draws that many examples; the second runs every test of the file on
a distributed LocalCluster (two worker processes) instead of threads (both
variables may be set together).
"""
import dataclasses
import os
import pathlib
import tempfile
import warnings

import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")
hypothesis = pytest.importorskip("hypothesis")

import dask  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402
from hypothesis.extra import pandas as hpd  # noqa: E402

from dask.dataframe.dispatch import concat as dask_concat  # noqa: E402
from dask_layouts import declared_types  # noqa: E402

LONG = "QV_DASK_PIPELINE_EXAMPLES" in os.environ
EXAMPLES = int(os.environ.get("QV_DASK_PIPELINE_EXAMPLES", "12"))
ON_CLUSTER = bool(os.environ.get("QV_DASK_PIPELINE_CLUSTER"))

# Categories' own types; the columns' values are drawn by place.
CATEGORIES = {
    "object": lambda: pd.Index(["b", "a", "c"], dtype=object),
    "string": lambda: pd.Index(["b", "a", "c"], dtype="string[python]"),
    "arrow": lambda: pd.Index(["b", "a", "c"], dtype="string[pyarrow]"),
    "int": lambda: pd.Index([30, 10, 20], dtype="int64"),
    "date": lambda: pd.DatetimeIndex(["2024-03-01", "2023-01-05", "2024-01-01"]),
}


@dataclasses.dataclass(frozen=True)
class Frame:
    """How to make the left frame: `rows` rows from `seed`; r is 0..rows-1
    when `r_range`, else drawn with ties."""
    rows: int
    seed: int = 0
    categories: str = "object"
    ordered: bool = False
    r_range: bool = True

    def make(self):
        rng = np.random.default_rng(self.seed)
        n = self.rows
        r = np.arange(n) if self.r_range else rng.integers(0, max(n // 3, 1), n)
        x = rng.choice(np.array([np.nan, -0.0, 0.0, 1.5, -2.25, 7.0]), n) + np.where(
            rng.random(n) < 0.5, 0.0, np.round(rng.normal(size=n), 2))
        x[rng.random(n) < 0.1] = np.nan
        x[rng.random(n) < 0.05] = -0.0
        nullable = pd.array(rng.integers(-3, 4, n), dtype="Int64")
        nullable[rng.random(n) < 0.2] = pd.NA
        text = pd.array(rng.choice(np.array(["", "a", "b", "ab", "Z", "é"], dtype=object), n),
                        dtype="string[pyarrow]")
        text[rng.random(n) < 0.2] = pd.NA
        dates = pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 40, n), unit="D"))
        dates[rng.random(n) < 0.1] = pd.NaT
        cats = pd.Categorical.from_codes(rng.integers(-1, 3, n), categories=CATEGORIES[self.categories](),
                                         ordered=self.ordered)
        return pd.DataFrame({"r": r, "k": rng.integers(0, 7, n), "x": x, "n": nullable, "t": text,
                             "d": dates.to_numpy(), "c": cats})


@dataclasses.dataclass(frozen=True)
class Case:
    frame: Frame
    partitions: int
    steps: tuple
    source: str = "pandas"   # "pandas", "csv" or "parquet"
    right: tuple = ((1, 1.5, "p"), (2, np.nan, ""), (5, -0.0, "q"))
    right_on_dask: bool = False
    dask_strings: bool = False   # Dask's own default: text it takes in becomes pyarrow strings
    user: tuple = ("diff", 1)   # the user's own Dask call after the steps (USER_CALLS)


# ------------------------------------------------------------------ the frames


def dask_source(case, pdf, folder):
    """(Dask frame, the pandas frame of the rows it holds)."""
    if case.source == "pandas":
        ddf = dd.from_pandas(pdf, npartitions=case.partitions)
        return ddf, (ddf.compute() if case.dask_strings else pdf)
    # No file without rows beside others: Dask refuses the text dates an empty file gives.
    pieces = np.array_split(np.arange(len(pdf)), min(case.partitions, max(len(pdf), 1)))
    for i, rows in enumerate(pieces):
        piece = pdf.iloc[rows]
        if case.source == "csv":
            piece.to_csv(folder / f"part-{i:03d}.csv", index=False)
        else:
            piece.set_axis(pd.Index(piece.index.to_numpy())).to_parquet(folder / f"part.{i:03d}.parquet")
    if case.source == "csv":
        # Categories Dask has not read yet, as a user retypes text read.
        ddf = dd.read_csv(str(folder / "part-*.csv"), parse_dates=["d"], dtype=CSV_TYPES).astype({"c": "category"})
        # pandas' read of the same files: categories sorted, labels by file.
        files = sorted(folder.glob("part-*.csv"))
        rows = pd.concat([pd.read_csv(f, parse_dates=["d"], dtype=CSV_TYPES) for f in files])
        rows = rows.astype({"c": "category"})
        # Text as Dask's read declares it: pandas reads an empty file's
        # dates as objects, Dask's read as its own text (convert-string).
        rows = rows.astype({name: dtype for name, dtype in ddf.dtypes.items()
                            if name != "c" and rows[name].dtype == object and dtype != object})
        # The categories' type as Dask reads the text (pyarrow strings by its default).
        held = ddf["c"].compute().cat.categories.dtype
        return ddf, rows.assign(c=rows["c"].cat.rename_categories(rows["c"].cat.categories.astype(held)))
    ddf = dd.read_parquet(str(folder))
    return ddf, ddf.compute()


CSV_TYPES = {"r": "int64", "k": "int64", "x": "float64", "n": "Int64", "t": "string[pyarrow]", "c": "object"}


def right_dask(right):
    return dd.from_pandas(right, npartitions=2)


def right_frame(case):
    return pd.DataFrame(list(case.right), columns=["key", "v", "w"]).astype({"key": "int64", "v": "float64"})


# ------------------------------------------------------------------ the steps


def apply(p, the_step, right, on_dask):
    from quorvanecore.steps import Step, StepType
    from quorvanecore.wirebase import InMemoryConnConf

    kind, *args = the_step
    if kind == "sort":
        p.sort_column(list(args[0]), list(args[1]))
    elif kind == "filter":
        p.filter(args[0])
    elif kind == "drop_missing":
        p.handle_missing("delete", list(args[0]), "")
    elif kind == "formula":
        p.run_formula(args[0], args[1])
    elif kind == "group_by":
        p.group_by_column(list(args[0]), {c: list(a) for c, a in args[1]})
    elif kind == "fill":
        p.handle_missing(args[0], [args[1]], "0")
    elif kind == "update":
        p.update_values(*args)
    elif kind == "retype":
        p.change_column_type(*args)
    elif kind == "map":
        p.categorical_map(args[0], "m")
    elif kind == "join":
        other = right_dask(right) if on_dask else right
        p.run_step(Step(StepType.JOIN, {"CONN_CONF": InMemoryConnConf(df=other), "LEFT_KEY_COLUMN_NAME": "k",
                                        "RIGHT_KEY_COLUMN_NAME": "key", "JOIN_TECHNIQUE": args[0],
                                        "JOIN_SUFFIX_FOR_OVERLAP": "_r", "JOIN_SUMMARY_COLUMN": False}, False))
    else:
        raise AssertionError(kind)


def pipeline(df):
    import quorvanecore.pipecore as pc

    return pc.DataPipelineInternal(df=df)


def on_pandas(case, pdf):
    """The pandas engine's frame of the steps, one step at a time. The engine's
    one-key sort is pandas' default, not stable (a listed difference): its
    rows must be the stable sort's but for the order of equal keys, and the
    stable order goes on to the next step, as Dask sorts stably."""
    right = right_frame(case)
    if case.right_on_dask:
        right = right_dask(right).compute()   # its rows as Dask holds them
    cur = pdf
    for the_step in case.steps:
        p = pipeline(cur.copy())
        apply(p, the_step, right, False)
        out = p.get_df_copy()
        if the_step[0] == "sort" and len(the_step[1]) == 1:
            stable = cur.sort_values(the_step[1][0], ascending=the_step[2][0], kind="stable")
            assert out.index.sort_values().equals(stable.index.sort_values())
            pd.testing.assert_series_equal(out[the_step[1][0]].reset_index(drop=True),
                                           stable[the_step[1][0]].reset_index(drop=True), check_exact=True)
            same(out, stable, "the pandas engine's one-key sort against a stable one", order=False)
            out = stable
        cur = out
    return cur


def on_dask(case, ddf):
    right = right_frame(case)
    p = pipeline(ddf)
    for the_step in case.steps:
        apply(p, the_step, right, case.right_on_dask)
    return p.get_df_copy()


def ends_rule(case):
    """How head and tail must come out: "exact" where a sort below lays the
    partitions out (its even cut, ends filled after later steps), else "dask"
    (Dask's own partitions: the first or last one's rows, fewer than asked
    included, as the README lists for no sort and for right and outer joins)."""
    rule = "dask"
    for the_step in case.steps:
        if the_step[0] == "sort":
            rule = "exact"
        elif (the_step[0] == "join" and the_step[1] in ("Right", "Outer")) or the_step[0] == "group_by":
            rule = "dask"
    return rule


def order_free(case):
    """A right or outer join keeps the partitions its shuffle gives, whose rows
    come in another order at each compute, and an outer join's in another
    order than pandas' (both listed), on more than one partition: the rows,
    values and types must still be pandas'."""
    return case.partitions > 1 and any(s[0] == "join" and s[1] in ("Right", "Outer") for s in case.steps)


def listed_shuffled_places(case):
    """CREATE_INDICES after a right or outer join numbers the rows in the
    order that compute gives them (listed): such columns must hold pandas'
    numbers, in any order."""
    if not order_free(case):
        return []
    names, shuffled = [], False
    for the_step in case.steps:
        if the_step[0] == "join" and the_step[1] in ("Right", "Outer"):
            shuffled = True
        elif the_step[0] == "formula" and shuffled and "CREATE_INDICES" in the_step[2]:
            names.append(the_step[1])
    return names


def listed_group_types(case, want, got):
    """A group-by with a categorical key gives whole-number first, last, min
    and max as decimals on Dask (listed): pandas' values in Dask's type."""
    last = case.steps[-1]
    if last[0] != "group_by" or "c" not in last[1]:
        return want
    picks = [f"{col}_{agg}" for col, aggs in last[2] for agg in aggs if agg in ("first", "last", "min", "max")]
    retype = {name: np.dtype("float64") for name in picks
              if name in want and want[name].dtype == np.dtype("int64") and got[name].dtype == np.dtype("float64")}
    return want.astype(retype)


def listed_group_sums(case, want, got, before):
    """Dask sums decimals per group in each partition and then the sums
    (listed); pandas sums each group's values in order, compensated: the
    last digits may differ. Each decimal sum must be pandas' within the
    rounding such sums allow (a few units of the last place of the sum of
    the values' sizes, per partition); it is then taken as Dask gives it.
    Also gives the names of those sums."""
    last = case.steps[-1]
    if last[0] != "group_by" or len(got) != len(want):
        return want, []
    names = [f"{col}_sum" for col, aggs in last[2] if "sum" in aggs]
    names = [name for name in names if name in want and want[name].dtype.kind == "f" and name in got]
    if not names:
        return want, []
    want = want.copy()
    for name in names:
        size = float(before[name[:-len("_sum")]].abs().sum())
        bound = (max(case.partitions, 2) + 2) * np.finfo("float64").eps * size
        np.testing.assert_allclose(got[name].to_numpy(), want[name].to_numpy(), rtol=0, atol=bound,
                                   err_msg=f"{name} beyond the sums' rounding")
        want[name] = pd.Series(got[name].to_numpy(), index=want.index, dtype=want[name].dtype)
    return want, names


def listed_group_picks(case, want, got, before):
    """After a right or outer join whose rows come in another order at each
    compute (listed), a group's first and last values are of other rows:
    each must still be a value the column holds. The names of those
    columns, left out of the comparisons that follow."""
    last = case.steps[-1]
    picks = []
    if last[0] != "group_by" or not order_free(case):
        return picks
    for col, aggs in last[2]:
        for agg in aggs:
            name = f"{col}_{agg}"
            if agg not in ("first", "last") or name not in want or name not in got:
                continue
            held = before[col]
            for value in got[name]:
                assert (pd.isna(value) and held.isna().any()) or (held == value).any(), (
                    f"{name}: {value!r} is no value of {col}")
            picks.append(name)
    return picks


def to_digits(values):
    return pd.Series([float(f"{v:.12g}") for v in values], index=values.index, name=values.name, dtype="float64")


def listed_joined_means(case, ddf, want):
    """After a right or outer join whose rows come in another order at each
    compute (listed), an "average" fill adds the column's values in that
    order: the mean may differ from pandas' in its last digits. Such
    columns are compared to 12 significant digits, the frames so rounded."""
    if not order_free(case):
        return ddf, want
    names, shuffled = [], False
    for the_step in case.steps:
        if the_step[0] == "join" and the_step[1] in ("Right", "Outer"):
            shuffled = True
        elif the_step[:2] == ("fill", "average") and shuffled:
            names.append(the_step[2])
    names = [name for name in names if name in want.columns and want[name].dtype == np.dtype("float64")]
    if not names:
        return ddf, want
    return (ddf.assign(**{name: ddf[name].map_partitions(to_digits, meta=ddf[name]._meta) for name in names}),
            want.assign(**{name: to_digits(want[name]) for name in names}))


def listed_unread_categories(case, want, got):
    """Categories Dask has not read (a CSV read retyped) that no step reads
    (a sort, a right or outer join) come out of a compute in the order the
    partitions give them,
    and a partition, head or tail holds its own rows' (listed), where pandas
    sorts them all: a compute holds pandas' categories, in Dask's order;
    the rest compares the values. Gives whether it is so, and the frames."""
    reads = any(s[0] == "sort" or (s[0] == "join" and s[1] in ("Right", "Outer")) for s in case.steps)
    if case.source != "csv" or reads or "c" not in want or "c" not in got:
        return False, want, got
    if not isinstance(got["c"].dtype, pd.CategoricalDtype):
        return False, want, got
    held, made = got["c"].cat.categories, want["c"].cat.categories
    assert held.sort_values().equals(made.sort_values()), f"categories {list(held)}, pandas {list(made)}"
    return True, want.assign(c=want["c"].astype(object)), got.assign(c=got["c"].astype(object))


# ------------------------------------------------------------------ the comparison


def same(got, want, what, order=True):
    if not order:
        got, want = canonical(got), canonical(want)
    try:
        pd.testing.assert_frame_equal(got, want, check_exact=True, check_index_type=False)
    except AssertionError as e:
        raise AssertionError(f"{what}: {e}") from None


def canonical(df):
    """The rows in an order of their own values (labels left out)."""
    df = df.reset_index(drop=True)
    return df.sort_values(list(df.columns), kind="stable").reset_index(drop=True) if len(df.columns) else df


def as_declared(ddf, got, what):
    assert list(got.columns) == list(ddf.columns), f"{what}: columns {list(got.columns)}, declared {list(ddf.columns)}"
    declared = declared_types(ddf, got)
    assert declared == dict(got.dtypes), f"{what}: dtypes {dict(got.dtypes)}, declared {declared}"
    for name, dtype in ddf.dtypes.items():
        if isinstance(dtype, pd.CategoricalDtype) and "__UNKNOWN_CATEGORIES__" not in dtype.categories:
            # Equal category dtypes may still hold categories of other types.
            assert got[name].cat.categories.dtype == dtype.categories.dtype, (
                f"{what}: {name}'s categories are {got[name].cat.categories.dtype}, "
                f"declared {dtype.categories.dtype}")


def head(ddf, k, npartitions=1):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # fewer rows than asked for
        return ddf.head(k, npartitions=npartitions)


def assert_alike(case, ddf, want, folder, before=None):
    ordered = not order_free(case)
    whole = ddf.compute()
    as_declared(ddf, whole, "compute()")
    want = listed_group_types(case, want, whole)
    unread, want, whole = listed_unread_categories(case, want, whole)
    if unread:
        ddf = ddf.assign(c=ddf["c"].astype(object))
    if before is not None:
        want, sums = listed_group_sums(case, want, whole, before)
        # Where the rows come in another order at each compute, so do the
        # sums' last digits.
        picks = listed_group_picks(case, want, whole, before) + (sums if not ordered else [])
        if picks:
            ddf, whole, want = (frame.drop(columns=picks) for frame in (ddf, whole, want))
    places = [name for name in listed_shuffled_places(case) if name in want.columns]
    if places:
        for name in places:
            assert sorted(whole[name].tolist()) == sorted(want[name].tolist()), f"{name}: other row numbers"
        ddf, whole, want = (frame.drop(columns=places) for frame in (ddf, whole, want))
    same(whole, want, "compute() against pandas", ordered)
    assert len(ddf) == len(want), f"len() {len(ddf)}, pandas {len(want)}"

    parts = dask.compute(*ddf.to_delayed())
    for i, part in enumerate(parts):
        as_declared(ddf, part, f"to_delayed()[{i}]")
    # Dask's own join of partitions (categories each partition read are unioned).
    same(dask_concat(list(parts)), whole, "to_delayed() joined against compute()", ordered)
    # One partition at a time: the ends and one between.
    for i in sorted({0, ddf.npartitions // 2, ddf.npartitions - 1}):
        part = ddf.partitions[i].compute()
        as_declared(ddf, part, f"partition {i}")
        if ordered:
            same(part, parts[i], f"partition {i} against to_delayed()[{i}]")

    same(ddf.persist().compute(), whole, "persist() against compute()", ordered)

    share = len(want) // ddf.npartitions
    exact = ends_rule(case) == "exact" and ordered
    for k in sorted({1, max(share, 1), share + 1, 2 * share + 3}):
        got_head, got_tail = head(ddf, k), ddf.tail(k)
        as_declared(ddf, got_head, f"head({k})")
        as_declared(ddf, got_tail, f"tail({k})")
        assert len(got_head) <= k and len(got_tail) <= k, f"head({k}), tail({k}): {len(got_head)}, {len(got_tail)}"
        if not ordered:
            continue
        # Dask's own head and tail read the first or last partition only;
        # right after a sort, head reads the first rows of every partition.
        assert len(got_head) >= min(k, len(parts[0])), f"head({k}) gave {len(got_head)} rows"
        same(got_head, whole.iloc[:len(got_head)], f"head({k}) against compute()")
        if case.steps[-1][0] == "sort":
            same(got_head, want.iloc[:k], f"head({k}) right after a sort against pandas")
        # A tail of a sort or of the ends filled after one reads every
        # partition's last rows: at least the last partition's.
        assert len(got_tail) >= min(k, len(parts[-1])), f"tail({k}) gave {len(got_tail)} rows"
        same(got_tail, whole.iloc[len(whole) - len(got_tail):], f"tail({k}) against compute()")
        if exact and k <= max(share, 1):
            same(got_head, want.iloc[:k], f"head({k}) against pandas ({len(want)} rows, {ddf.npartitions} parts)")
            same(got_tail, want.iloc[max(len(want) - k, 0):],
                 f"tail({k}) against pandas ({len(want)} rows, {ddf.npartitions} parts)")
        same(head(ddf, k, npartitions=-1), want.iloc[:k], f"head({k}, npartitions=-1) against pandas")

    path = folder / "out.csv"
    if ordered:
        ddf.to_csv(str(path), single_file=True)
        assert path.read_text() == want.to_csv(), "to_csv differs from pandas'"
    else:
        ddf.to_csv(str(path), single_file=True, index=False)
        assert sorted(path.read_text().splitlines()) == sorted(want.to_csv(index=False).splitlines()), (
            "to_csv differs from pandas' but for the rows' order")


def rolling_max(values):
    return values.rolling(2, min_periods=1).max()


# The user's own calls on a column: (name) -> (call, rows before and after
# each row it reads, whether the rows' order plays a part).
USER_CALLS = {
    "diff": lambda n: (lambda s: s.diff(n), max(n, 0), max(-n, 0), True),
    "shift": lambda n: (lambda s: s.shift(n), max(n, 0), max(-n, 0), True),
    "map_overlap": lambda n: (lambda s: s.map_overlap(rolling_max, 1, 0) if hasattr(s, "map_overlap")
                              else rolling_max(s), 1, 0, True),
    "cumsum": lambda n: (lambda s: s.cumsum(), 0, 0, True),
    "nlargest": lambda n: (lambda s: s.nlargest(abs(n)), 0, 0, True),
    "drop_duplicates": lambda n: (lambda s: s.drop_duplicates(), 0, 0, False),
    "value_counts": lambda n: (lambda s: s.value_counts(), 0, 0, False),
}


def assert_layout(case, ddf, want):
    """After a sort, the rows left lie as the sort's cut lays them out: with
    at least as many rows as partitions none is empty, none holds more than
    twice an even share, and both ends at least an even share. Returns the
    partitions' lengths."""
    sizes = [int(n) for n in ddf.map_partitions(len).compute()]
    total, count = len(want), ddf.npartitions
    if ends_rule(case) == "exact" and not order_free(case) and total >= count > 1:
        share = total // count
        assert min(sizes) > 0 and max(sizes) <= 2 * total / count and min(sizes[0], sizes[-1]) >= share, (
            f"partitions hold {sizes} of {total} rows")
    return sizes


def assert_user_call(case, ddf, want, sizes):
    """The user's own call on a column of numbers computes as on pandas, or
    is refused by Dask's map_overlap only where a partition it reads across
    holds fewer rows than the call's window (so Dask's own chain is too)."""
    column = next((name for name in ("r", "x", "k", "n") if name in want.columns and name in ddf.columns
                   and want[name].dtype.kind in "iuf"), None)
    if column is None or not len(want):
        return
    call, before, after, ordered = USER_CALLS[case.user[0]](case.user[1])
    # Rows that come in another order at each compute (listed): a call that
    # reads the order is taken in the compute that gives the column, and
    # must be pandas' call over the column in that order.
    shuffled = ordered and order_free(case)
    try:
        if shuffled:
            held, got = dask.compute(ddf[column], call(ddf[column]))
        else:
            got = call(ddf[column]).compute()
    except NotImplementedError as e:
        assert "overlapping window" in str(e), e
        assert any(n < before for n in sizes[:-1]) or any(n < after for n in sizes[1:]), (
            f"{case.user} refused with partitions of {sizes} rows")
        return
    expected = call(want[column])
    if shuffled:
        pd.testing.assert_series_equal(held.sort_values(kind="stable").reset_index(drop=True),
                                       want[column].sort_values(kind="stable").reset_index(drop=True),
                                       check_exact=True, obj=f"{column} in the compute of {case.user}")
        expected = call(held)
    if not ordered:
        got, expected = (values.sort_index(kind="stable") if case.user[0] == "value_counts"
                         else values.sort_values(kind="stable").reset_index(drop=True) for values in (got, expected))
    elif case.user[0] == "cumsum" and expected.dtype.kind == "f":
        # Dask adds each partition's sums to the total before it: the last digits may differ.
        pd.testing.assert_series_equal(got, expected, check_index_type=False, rtol=1e-12)
        return
    pd.testing.assert_series_equal(got, expected, check_exact=True, check_index_type=False,
                                   obj=f"{case.user} after the steps")


def check(case):
    pdf = case.frame.make()
    strings = None if case.dask_strings else False
    with tempfile.TemporaryDirectory() as tmp, dask.config.set({"dataframe.convert-string": strings}):
        folder = pathlib.Path(tmp)
        source = folder / "source"
        source.mkdir()
        ddf, rows = dask_source(case, pdf, source)
        want = on_pandas(case, rows)
        # The frame the last step reads: the size of the values a group sums.
        before = None
        if case.steps[-1][0] == "group_by":
            before = on_pandas(dataclasses.replace(case, steps=case.steps[:-1]), rows) if len(case.steps) > 1 else rows
        got, want = listed_joined_means(case, on_dask(case, ddf), want)
        assert_alike(case, got, want, folder, before)
        assert_user_call(case, got, want, assert_layout(case, got, want))


@pytest.fixture
def scheduler(request):
    if ON_CLUSTER:
        yield request.getfixturevalue("local_cluster")
    else:
        with dask.config.set(scheduler="threads"):
            yield None


# ------------------------------------------------------------------ drawn cases

KEYS = ["r", "k", "x", "n", "t", "d", "c"]
MISSING = ["x", "n", "t", "d", "c"]
AGGS = (("r", ("sum", "max", "first")), ("x", ("sum", "count", "last")))
IN_PLACE = [("fill", "average", "x"), ("fill", "custom", "x"), ("update", "k", "0", "5"),
            ("retype", "k", "Decimal"), ("retype", "d", "Text"), ("map", "t"), ("map", "k")]


@st.composite
def steps(draw, rows):
    chain = []
    joined = False
    formulas = 0
    for _ in range(draw(st.integers(1, 5))):
        kind = draw(st.sampled_from(["sort", "sort", "filter", "join", "drop_missing", "formula", "group_by",
                                     "in_place"]))
        if kind == "sort":
            keys = draw(st.lists(st.sampled_from(KEYS), min_size=1, max_size=3, unique=True))
            chain.append(("sort", tuple(keys), tuple(draw(st.lists(st.booleans(), min_size=len(keys),
                                                                   max_size=len(keys))))))
        elif kind == "filter":
            col, op = draw(st.sampled_from([("r", "=="), ("r", "<"), ("r", ">="), ("k", "=="), ("k", ">"),
                                            ("x", ">=")]))
            # r's values run up to the rows' number (fewer with ties).
            value = draw(st.integers(0, max(rows, 1)) if col == "r" else st.integers(0, 7))
            chain.append(("filter", f"col[{col}] {op} {value}"))
        elif kind == "join" and not joined:
            joined = True
            chain.append(("join", draw(st.sampled_from(["Inner", "Left", "Right", "Outer", "Cross"]))))
        elif kind == "drop_missing":
            chain.append(("drop_missing", tuple(draw(st.lists(st.sampled_from(MISSING), min_size=1, max_size=2,
                                                              unique=True)))))
        elif kind == "formula":
            formulas += 1
            chain.append(("formula", f"f{formulas}", draw(st.sampled_from(["col[r] * 2", "col[x] + col[k]",
                                                                            "CREATE_INDICES()"]))))
        elif kind == "in_place":
            # Steps that keep every row in its place, the columns' names too.
            chain.append(draw(st.sampled_from(IN_PLACE)))
        elif kind == "group_by":
            keys = draw(st.sampled_from([("k",), ("c",), ("k", "t")]))
            chain.append(("group_by", keys, AGGS))
            break  # the columns change: nothing later could name them
    return tuple(chain)


# The second frame of a join, small, drawn with hypothesis' pandas strategies.
RIGHT = hpd.data_frames([hpd.column("key", elements=st.integers(0, 8)),
                         hpd.column("v", elements=st.sampled_from([np.nan, -0.0, 0.0, 2.5])),
                         hpd.column("w", elements=st.sampled_from(["", "p", "q"]))],
                        index=hpd.range_indexes(1, 4))


@st.composite
def cases(draw):
    rows = draw(st.one_of(st.integers(0, 40), st.integers(0, 3000)))
    frame = Frame(rows=rows, seed=draw(st.integers(0, 2 ** 32 - 1)),
                  categories=draw(st.sampled_from(sorted(CATEGORIES))), ordered=draw(st.booleans()),
                  r_range=draw(st.booleans()))
    source = draw(st.sampled_from(["pandas"] * 6 + ["csv", "parquet"]))
    right = draw(RIGHT)
    user = draw(st.sampled_from(sorted(USER_CALLS)))
    return Case(frame=frame, partitions=draw(st.integers(1, 40)), steps=draw(steps(rows)), source=source,
                right=tuple(right.itertuples(index=False, name=None)), right_on_dask=draw(st.booleans()),
                dask_strings=draw(st.booleans()), user=(user, draw(st.sampled_from([1, 2, -1, 3]))))


# The suite draws the same examples every run; a longer run (QV_DASK_PIPELINE_EXAMPLES) draws anew.
@settings(max_examples=EXAMPLES, deadline=None, derandomize=not LONG, database=None, print_blob=LONG,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                 HealthCheck.function_scoped_fixture])
@given(case=cases())
def test_generated_pipeline_computes_as_pandas(scheduler, case):
    check(case)


# ------------------------------------------------------------------ cases found

FOUND = {
    # A filter leaving fewer rows than partitions, after a sort.
    "one_row_left_of_8_partitions": Case(Frame(rows=4000), 8, (("sort", ("r",), (True,)),
                                                               ("filter", "col[r] == 2222"))),
    # One row or a few left after a sort, then formulas: head and tail reach them.
    **{f"{name}_then_a_formula": Case(Frame(rows=4000), 8, (("sort", ("r",), (True,)), ("filter", kept),
                                                           ("formula", "f1", "col[x] + col[k]"),
                                                           ("formula", "f2", "col[r] * 2")))
       for name, kept in (("first_row_left", "col[r] == 0"), ("middle_row_left", "col[r] == 2222"),
                          ("last_row_left", "col[r] == 3999"), ("three_rows_left", "col[r] < 3"))},
    "two_rows_left_then_indices": Case(Frame(rows=4000), 8, (("sort", ("r",), (False,)), ("filter", "col[k] == 3"),
                                                            ("filter", "col[r] < 110"),
                                                            ("formula", "f1", "CREATE_INDICES()"))),
    "few_rows_sorted_then_a_formula": Case(Frame(rows=5, r_range=False), 5, (("sort", ("x", "r"), (False, True)),
                                                                            ("formula", "f1", "col[r] * 2"))),
    "one_row_joined_then_a_formula": Case(Frame(rows=300), 6, (("sort", ("k", "r"), (True, False)),
                                                              ("filter", "col[r] == 17"), ("join", "Inner"),
                                                              ("formula", "f1", "col[x] + col[k]")),
                                          right=((3, 1.5, "p"),)),
    # A sum of decimals per group: pandas' sum but for the rounding of
    # Dask's sum of the partitions' sums (listed).
    "group_sum_of_decimals": Case(Frame(rows=47, categories="arrow", r_range=False), 2,
                                  (("group_by", ("k",), AGGS),)),
    # Date categories read from Parquet with Dask's own text, after a right join.
    "date_categories_sorted_after_a_right_join": Case(
        Frame(rows=23, seed=1277, categories="date", ordered=True, r_range=False), 34,
        (("formula", "f1", "col[x] + col[k]"), ("join", "Right"), ("sort", ("n", "c", "t"), (True, False, False)),
         ("sort", ("d",), (True,))),
        source="parquet", right=((6, -0.0, "p"), (4, np.nan, "p"), (2, -0.0, "p")), right_on_dask=True,
        dask_strings=True),
    # A formula after a sort: head gives the column in another type than declared.
    "formula_type_by_head_after_a_sort": Case(
        Frame(rows=9, seed=1679, categories="arrow", r_range=False), 3,
        (("sort", ("x", "c", "n"), (False, True, False)), ("formula", "f1", "col[r] * 2")),
        right=((7, -0.0, ""), (3, -0.0, "q"), (1, -0.0, "p"), (2, 0.0, ""))),
    # An inner join with a Dask frame whose key repeats: pandas' row order.
    "inner_join_repeated_key_order": Case(Frame(rows=9, categories="arrow", r_range=False), 1,
                                          (("join", "Inner"),), right=((0, np.nan, ""), (0, np.nan, "")),
                                          right_on_dask=True),
    # A join with a Dask frame of several partitions: pandas' order, and
    # a partition or tail of Dask's broadcast join (20 partitions) computes.
    "inner_join_dask_right_of_two_partitions": Case(Frame(rows=40, seed=3, r_range=False), 20, (("join", "Inner"),),
                                                    right=((0, np.nan, ""), (0, 1.0, "")), right_on_dask=True),
    "left_join_dask_right_shuffled": Case(Frame(rows=40, seed=3, r_range=False), 5, (("join", "Left"),),
                                          right=((0, np.nan, ""), (1, 1.0, ""), (3, 2.0, "u"), (0, 2.0, "u")),
                                          right_on_dask=True),
    # Parquet categories of one value a file, through a sort: the files' order.
    "parquet_categories_of_one_value_a_file": Case(Frame(rows=12, seed=4, categories="date"), 12,
                                                   (("sort", ("r",), (True,)),), source="parquet"),
    # A join with an in-memory pandas frame under Dask's own text: pandas' types.
    "pandas_frame_joined_under_dask_text": Case(Frame(rows=0, seed=151), 28,
                                                (("filter", "col[x] >= 2"), ("join", "Outer"),
                                                 ("sort", ("t",), (False,))),
                                                right=((0, np.nan, "p"), (0, -0.0, ""), (0, np.nan, "")),
                                                dask_strings=True),
    "pandas_frame_inner_joined_under_dask_text": Case(Frame(rows=20, seed=151), 3, (("join", "Inner"),),
                                                      dask_strings=True),
    # First and last of groups after an outer join, whose rows come in another order.
    "group_first_after_an_outer_join": Case(Frame(rows=1532, r_range=False), 22,
                                            (("join", "Outer"), ("group_by", ("k",), AGGS)), right=((0, np.nan, ""),)),
    # Categories of a CSV read retyped, no sort reading them: Dask's order (listed).
    "csv_categories_unread_through_a_join": Case(Frame(rows=40, seed=474, categories="arrow", ordered=True,
                                                       r_range=False), 3, (("join", "Inner"),), source="csv",
                                                 right=((0, np.nan, "q"), (3, 0.0, "p"), (8, np.nan, ""),
                                                        (4, np.nan, "")), right_on_dask=True),
    "csv_categories_through_a_sort": Case(Frame(rows=12), 3, (("sort", ("r",), (True,)),), source="csv",
                                          dask_strings=True),
    # A filter leaving one row of a Parquet folder, then an inner join: the
    # empty partitions were given Dask's meta, categories not read yet as
    # its stand-in.
    "parquet_one_row_left_then_an_inner_join": Case(Frame(rows=40), 5, (("filter", "col[r] == 3"),
                                                                        ("join", "Inner")),
                                                    source="parquet", right=((3, 1.5, "p"),)),
    **{f"empty_{source}_inner_joined": Case(Frame(rows=0, categories="arrow", r_range=False), 1, (("join", "Inner"),),
                                            source=source, right=((0, np.nan, ""),))
       for source in ("parquet", "csv")},
    # Two partitions: the one cut falls at the middle exactly, so the last
    # holds an even share (a summary's places left it a row short).
    "two_partitions_of_an_odd_count_sorted": Case(Frame(rows=923, r_range=False), 2, (("sort", ("r",), (True,)),)),
    # Row places over a Parquet read of several columns: a partition of
    # the frame took a partition of the places past their end.
    **{f"parquet_indices{name}": Case(Frame(rows=25, seed=4294967294, categories="arrow"), 5,
                                      (("formula", "f1", "CREATE_INDICES()"),) + later, source="parquet")
       for name, later in (("", ()), ("_then_a_delete", (("drop_missing", ("t",)),)))},
    # An outer join of categories not read yet: rows without a left partner
    # took Dask's stand-in (objects), which the partitions' own Arrow text
    # or order could not be joined with.
    "csv_categories_outer_joined": Case(Frame(rows=1230, seed=147809, categories="arrow", ordered=True,
                                              r_range=False), 33, (("join", "Outer"),), source="csv",
                                        right=((7, np.nan, ""),), dask_strings=True),
    **{f"parquet_categories{'_ordered' if ordered else ''}_outer_joined": Case(
        Frame(rows=35, categories="arrow", ordered=ordered, r_range=False), 35, (("join", "Outer"),),
        source="parquet", right=((8, np.nan, ""), (0, np.nan, ""))) for ordered in (False, True)},
    "parquet_categories_right_joined_then_a_formula": Case(
        Frame(rows=24, seed=304126, categories="arrow", r_range=False), 17,
        (("join", "Right"), ("formula", "f1", "col[x] + col[k]")), source="parquet",
        right=((0, 2.5, ""), (0, -0.0, "q"), (0, -0.0, ""), (0, np.nan, "q"))),
    # An empty CSV file under Dask's own text: its dates are read as text.
    "empty_csv_dates_as_dask_text": Case(Frame(rows=0), 3, (("filter", "col[x] >= 2"),), source="csv",
                                         dask_strings=True),
    # Categories of a CSV read not read yet, then a filter: Dask read them
    # from the rows left (the filter moved below the retype).
    "csv_categories_filtered_before_read": Case(Frame(rows=6, categories="arrow", r_range=False), 1,
                                                (("filter", "col[r] == 0"),), source="csv", right=((0, np.nan, ""),)),
    # Row numbers after an outer join: the shuffle's order (listed).
    "indices_after_an_outer_join": Case(Frame(rows=60, seed=7), 4, (("join", "Outer"),
                                                                   ("formula", "f1", "CREATE_INDICES()"))),
    # A right join through the shuffle between worker processes: its text
    # categories came back as objects; an empty left frame's join lost the
    # partitions a pick of some reads (on a LocalCluster).
    "right_join_categories_through_the_shuffle": Case(Frame(rows=2, categories="arrow", r_range=False), 2,
                                                      (("join", "Right"),), right=((0, np.nan, ""),)),
    "empty_frame_right_joined_then_picked": Case(Frame(rows=0, seed=204519, categories="arrow", ordered=True), 2,
                                                 (("join", "Right"),), right=((0, np.nan, ""),)),
    # A lone row left before the sort lies in its last partition; a formula
    # over the sort's partitions left head() empty.
    "filter_then_sort_then_a_formula": Case(Frame(rows=4000), 8, (("filter", "col[r] == 2222"),
                                                                  ("sort", ("r",), (True,)),
                                                                  ("formula", "f1", "col[r] * 2"))),
    # A filter or a join keeping one end of a sort's order emptied every
    # partition between the ends: the user's diff and shift were refused.
    "one_end_of_a_sort_kept_then_diff": Case(Frame(rows=3000), 8, (("sort", ("r",), (False,)),
                                                                   ("filter", "col[r] >= 2900")), user=("diff", 1)),
    "one_end_of_a_sort_joined_then_shift": Case(Frame(rows=600), 8, (("sort", ("r",), (True,)),
                                                                     ("filter", "col[r] < 60"), ("join", "Inner"),
                                                                     ("formula", "f1", "col[r] * 2")),
                                                right=((1, 1.5, "p"), (2, np.nan, "")), user=("shift", -1)),
    # The mean an "average" fill takes after a right join adds the values in
    # the order the join gives them: its last digits may differ (listed).
    "mean_fill_after_a_right_join": Case(
        Frame(rows=33, seed=36888, categories="arrow"), 8,
        (("retype", "k", "Decimal"), ("drop_missing", ("n",)), ("join", "Right"), ("fill", "average", "x"),
         ("sort", ("k",), (False,))), right=((0, -0.0, "p"), (0, np.nan, "q"), (1, -0.0, "p"), (6, 2.5, "q")),
        user=("cumsum", 3)),
    "missing_values_deleted_after_a_sort_then_map_overlap": Case(
        Frame(rows=400), 40, (("sort", ("x",), (True,)), ("drop_missing", ("x",)), ("filter", "col[x] >= 2")),
        user=("map_overlap", 1)),
}


@pytest.mark.parametrize("name", list(FOUND))
def test_found_case(scheduler, name):
    check(FOUND[name])
