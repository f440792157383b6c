"""A Dask step costs the same however many steps come before it. Steps that
read values at the step (a formula's type, the pieces of a split, a
retype's type, a mean) compute the columns they read from below the steps
that set other columns: Dask rewrites the whole expression it is asked to
compute, so computing the frame's own columns would cost more with every
earlier step. Checked by what the step hands Dask to optimize, not by time."""
import os

import dask
import numpy as np
import pandas as pd
import pytest

dd = pytest.importorskip("dask.dataframe")

from dask_layouts import LAYOUTS, CountedReads, assert_computes_alike, laid_out  # noqa: E402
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


def sorted_pairs(ts, frame, pairs, text):
    """The frame after `pairs` pairs of a formula column `a<i>` and a sort
    on it."""
    for i in range(pairs):
        frame = ts.run_step(frame, formula(f"a{i}", text))
        frame = ts.run_step(frame, step("SORT", COLUMN_LIST=[f"a{i}"], ASCENDING_LIST=[i % 2 == 0]))
    return frame


KEYS = {"ABS(col[x]) + 1": lambda rows: rows["x"].abs() + 1, "col[x] + 1": lambda rows: rows["x"] + 1}


def stable_pairs(rows, pairs, text="ABS(col[x]) + 1"):
    for i in range(pairs):
        rows = rows.assign(**{f"a{i}": KEYS[text](rows)})
        rows = rows.sort_values(f"a{i}", ascending=i % 2 == 0, kind="stable", na_position="last")
    return rows


SORTED_ROWS = pd.DataFrame({"x": [3.0, -1.0, 2.5, -3.0, 1.0, np.nan, -2.5, 0.0, 1.0, -4.0, 4.0, 2.0]})


def test_a_step_after_sorts_computes_no_more_after_more_sorts(ts, optimized):
    # A type read at the step does not depend on the rows' order: it is read
    # from below the sorts, which cut nothing for it.
    sizes = {}
    for pairs in (2, 6):
        frame = sorted_pairs(ts, dd.from_pandas(SORTED_ROWS, npartitions=3), pairs, "ABS(col[x]) + 1")
        del optimized[:]
        frame = ts.run_step(frame, formula("f", "ABS(col[x])"))
        sizes[pairs] = list(optimized)
        want = stable_pairs(SORTED_ROWS, pairs).assign(f=lambda rows: rows["x"].abs())
        pd.testing.assert_frame_equal(frame.compute(), want)
    assert sizes[6] == sizes[2], f"the step optimized expressions of {sizes[2]} nodes after 2 sorts, " \
                                 f"{sizes[6]} after 6"


def csv_rows(frame, folder):
    folder.mkdir()
    frame.to_csv(str(folder / "part-*.csv"))
    return pd.concat([pd.read_csv(path, index_col=0) for path in sorted(folder.glob("part-*.csv"))])


WAYS = {
    "compute": lambda frame, folder: frame.compute(),
    "head": lambda frame, folder: frame.head(4, npartitions=-1),
    "partitions": lambda frame, folder: pd.concat(dask.compute(*frame.to_delayed())),
    "csv": csv_rows,
}


@pytest.mark.parametrize("way", list(WAYS))
@pytest.mark.parametrize("text", list(KEYS))
def test_a_chain_of_sorts_reads_the_source_once(ts, built, tmp_path, text, way):
    # However the rows are taken, one compute reads the source once: each
    # sort's cut is a task of the compute, over the partitions the rows
    # come from. Dask's work grows with the sorts, not as a power of them:
    # Dask rewrites the frame below a sort while it lowers the chain, and
    # stops at the graph made of it.
    made = {}
    for pairs in (3, 6):
        source = CountedReads(SORTED_ROWS, 3)
        frame = sorted_pairs(ts, source.frame(), pairs, text)
        source.counts = [0] * 3
        built[0] = 0
        got = WAYS[way](frame, tmp_path / str(pairs))
        made[pairs] = built[0]
        assert source.counts == [1, 1, 1], f"the source's partitions were read {source.counts} times for a " \
                                           f"chain of {pairs} sorts"
        want = stable_pairs(SORTED_ROWS, pairs, text)
        want = want.head(4) if way == "head" else want
        pd.testing.assert_frame_equal(got, want, check_dtype=way != "csv", check_index_type=way != "csv")
    assert made[6] <= 2 * made[3], f"Dask built {made[3]} expressions for 3 sorts, {made[6]} for 6"


def filtered_triples(ts, frame, triples):
    """The frame after `triples` triples of a formula column `b<i>`, a filter
    on it and its "Decimal" retype."""
    for i in range(triples):
        frame = ts.run_step(frame, formula(f"b{i}", f"ABS(col[x]) + {i}"))
        frame = ts.run_step(frame, step("RUN_FILTER", FILTER_EXPRESSION=f"col[b{i}] > {i}"))
        frame = ts.run_step(frame, step("CHANGE_COLUMN_TYPE", COLUMN_NAME=f"b{i}", COLUMN_TYPE="Decimal"))
    return frame


def test_a_step_after_filters_optimizes_no_more_after_more_filters(ts, optimized):
    # A type read at the step below a filter takes the frame there as the
    # graph made over those of the reads before it: Dask does not rewrite
    # the filters below at each step.
    sizes = {}
    for triples in (2, 8):
        frame = filtered_triples(ts, dd.from_pandas(SORTED_ROWS, npartitions=3), triples)
        del optimized[:]
        out = ts.run_step(frame, formula("f", "ABS(col[x]) * 2"))
        sizes[triples] = list(optimized)
        want = ts.run_step(filtered_triples(ts, SORTED_ROWS.copy(), triples), formula("f", "ABS(col[x]) * 2"))
        assert_computes_alike(out, want)
    assert sizes[8] == sizes[2], f"the step optimized expressions of {sizes[2]} nodes after 2 filters, " \
                                 f"{sizes[8]} after 8"


def moved_rows(frame):
    """For each sort of the frame's chain, the number of rows that leave
    the partition they are in, counted in the pieces its split gives each
    partition (computed on their own)."""
    graph = dict(frame.optimize().__dask_graph__())
    pieces = [key for key in graph if isinstance(key, tuple) and len(key) == 3
              and str(key[0]).startswith("qvn-sort-piece-")]
    moved = {}
    for key, piece in zip(pieces, dask.get(graph, pieces)):
        moved[key[0]] = moved.get(key[0], 0) + (len(piece) if key[1] != key[2] else 0)
    return sorted(moved.values())


def sort_on(ts, frame, name, ascending):
    return ts.run_step(frame, step("SORT", COLUMN_LIST=[name], ASCENDING_LIST=[ascending]))


@pytest.mark.parametrize("rows, parts", [(12, 3), (1_000, 8), (100_000, 8)])
@pytest.mark.parametrize("ascending", [True, False])
def test_a_sort_of_rows_already_in_their_partitions_moves_none(ts, ascending, rows, parts):
    # After a sort, a sort on a key in the same order finds every row in the
    # partition it goes to, however few of them its cut samples: none moves,
    # and the partitions are those the first sort gave.
    x = pd.DataFrame({"x": np.random.default_rng(rows).normal(size=rows)}) if rows > 12 else SORTED_ROWS
    once = sort_on(ts, ts.run_step(dd.from_pandas(x, npartitions=parts), formula("a", "ABS(col[x]) + 1")), "a",
                   ascending)
    first = list(dask.compute(*once.to_delayed()))
    # About as many rows each.
    assert max(len(part) for part in first) <= 1.25 * rows / parts
    (moved,) = moved_rows(once)
    twice = sort_on(ts, ts.run_step(once, formula("b", "ABS(col[x]) * 2")), "b", ascending)
    assert moved_rows(twice) == [0, moved] and moved > 0
    second = list(dask.compute(*twice.to_delayed()))
    assert len(second) == len(first) == parts and all(len(part) for part in second)
    for got, want in zip(second, first):
        pd.testing.assert_frame_equal(got.drop(columns="b"), want)
    want = x.assign(a=x["x"].abs() + 1).sort_values("a", ascending=ascending, kind="stable", na_position="last")
    pd.testing.assert_frame_equal(twice.compute().drop(columns="b"), want)


@pytest.mark.parametrize("ascending", [True, False])
def test_rows_in_place_with_a_key_across_partitions_stay(ts, ascending):
    # Partitions in order whose edges share a key are in place: the rows
    # of one key may span neighbouring partitions, each part in the frame's
    # order, and none moves. The partitions are those of the frame.
    x = [1, 2, 3, 3, 3, 4, 5, 6, 7, 7, 8, 9]
    rows = pd.DataFrame({"x": x if ascending else x[::-1], "n": range(12)})
    out = sort_on(ts, dd.from_pandas(rows, npartitions=3), "x", ascending)
    assert moved_rows(out) == [0]
    parts = dask.compute(*out.to_delayed())
    assert [part["n"].tolist() for part in parts] == [list(range(0, 4)), list(range(4, 8)), list(range(8, 12))]
    pd.testing.assert_frame_equal(pd.concat(parts), rows.sort_values("x", ascending=ascending, kind="stable"))


EQUAL_WIDTH = pd.DataFrame({"x": np.arange(10.0, 22.0)})  # each row written in as many characters


class RewrittenFiles:
    """Three local CSV files that Dask reads as three partitions, rewritten
    in place with as many bytes, so a frame read before reads the new rows
    under its old name."""

    def __init__(self, folder, rows):
        self.paths = [folder / f"part-{i}.csv" for i in range(3)]
        self.write(rows)

    def write(self, rows):
        for i, path in enumerate(self.paths):
            before = path.stat().st_mtime_ns if path.exists() else 0
            rows.iloc[4 * i:4 * i + 4].to_csv(path, index=False)
            # Seen as rewritten whatever the clock's step.
            later = max(path.stat().st_mtime_ns, before + 1_000_000_000)
            os.utime(path, ns=(later, later))

    def rows(self):
        return pd.concat([pd.read_csv(path) for path in self.paths])

    def frame(self):
        return dd.read_csv(str(self.paths[0].parent / "part-*.csv"))


class ChangedPieces(CountedReads):
    def write(self, rows):
        self.pieces = CountedReads(rows, 3).pieces

    def rows(self):
        return pd.concat(self.pieces)


class TurnedKey:
    """A step of the caller's own whose key turns over once told to."""

    def __init__(self, rows):
        self.source, self.sign = rows, 1.0

    def __call__(self, part):
        return part.assign(x=part["x"] * self.sign)

    def __dask_tokenize__(self):
        return ("turned-key", id(self))

    def write(self, rows):
        self.sign = -1.0

    def rows(self):
        return self(self.source)

    def frame(self):
        return dd.from_pandas(self.source, npartitions=3).map_partitions(self, meta=self.source.iloc[:0])


SOURCES = {
    "local CSV files": lambda folder: RewrittenFiles(folder, EQUAL_WIDTH),
    "the caller's reads": lambda folder: ChangedPieces(EQUAL_WIDTH, 3),
    "the caller's step": lambda folder: TurnedKey(EQUAL_WIDTH),
}


@pytest.mark.parametrize("kind", list(SOURCES))
def test_rows_changed_under_the_same_name_are_never_given_out_of_order(ts, tmp_path, kind):
    # Each compute cuts the rows it reads, so rows read or made anew under
    # one name (files rewritten, the caller's reads and steps) are sorted
    # as they are then, even through a graph made before they changed.
    source = SOURCES[kind](tmp_path)
    frame = ts.run_step(source.frame(), step("SORT", COLUMN_LIST=["x"]))
    want = source.rows().sort_values("x", kind="stable")
    pd.testing.assert_frame_equal(pd.concat(dask.compute(*frame.to_delayed())), want)
    made_before = frame.to_delayed()
    source.write(EQUAL_WIDTH.iloc[::-1])
    want = source.rows().sort_values("x", kind="stable")
    pd.testing.assert_frame_equal(pd.concat(dask.compute(*made_before)), want)
    pd.testing.assert_frame_equal(frame.tail(2), want.tail(2))
    for way in WAYS:
        got = WAYS[way](frame, tmp_path / way)
        expected = want.head(4) if way == "head" else want
        pd.testing.assert_frame_equal(got, expected, check_dtype=way != "csv", check_index_type=way != "csv")
