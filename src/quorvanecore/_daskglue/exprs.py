"""The Dask expressions of the sort, of the filled ends and of joins through
Dask's shuffle, made at first use (they need Dask), the graphs kept per
expression, and the lean reads of a few columns from below later steps. The
classes carry the package's name as their module, where Dask's schedulers
find them by reference."""
import collections.abc
import functools
import operator
import threading

import pandas as pd

from .layout import (carried, end_bounds, end_lead, end_trail, ends_part, first_of, last_held, last_of, overlap_held,
                     overlap_part,
                     rows_ahead, rows_behind)
from .moving import (PIECES_UP_TO, _GOES, _PLACE, _shuffled_names, sort_assign, sort_gathered, sort_pieces,
                     sort_placed, sort_split, split_rows, splits_of)
from .ranking import end_rows_held, sort_cuts, sort_ends, sort_summary, sort_whole, summary_size
from .steps import UNKNOWN, join_starts, joined_whole, merged_in_order, shuffle_joined_part

# The module the classes and functions are found in by reference.
GLUE = "quorvanecore._daskglue"

# The expression classes made at first use.
EXPR_CLASSES = ("DaskSort", "DaskSortParts", "DaskSortEnds", "DaskSortEndsParts", "DaskOverlapping", "DaskCumulated",
                "DaskLastHeld", "DaskSortGathered", "DaskSortAssigned", "DaskEnds", "DaskEndsFilled",
                "DaskInOrder", "DaskShuffleJoined", "ShuffleJoinedShaped", "DaskShuffleNumbered", "DaskShuffleWhole",
                "DaskMergeInOrderParts", "DaskMergeInOrder", "DaskMadeGraph")


def _any_below(top, test):
    """Whether `test` holds for any of the expressions `top` is made of."""
    seen, stack = set(), [top]
    while stack:
        expr = stack.pop()
        if expr._name in seen:
            continue
        seen.add(expr._name)
        if test(expr):
            return True
        stack.extend(op for op in expr.operands if _is_expr(op))
    return False


def _sorted_below(top):
    """Whether a Dask sort is among the expressions `top` is made of."""
    return _any_below(top, lambda expr: type(expr).__module__ == GLUE and type(expr).__name__ == "DaskSort")


def ends_filled(frame):
    """A Dask frame after a step that may drop or add rows, laid out as the
    sort's cut lays out the rows left where a sort is below (as it is
    otherwise): no partition is empty while the frame holds as many rows as
    partitions, and both ends hold an even share.
    - A step that keeps or drops each row by that row alone (a filter, a
      delete of missing values) whose rows come from one sort through steps
      that work row by row goes beneath that sort, as Dask's optimizer
      moves a filter: the sort then cuts and sorts only the rows left, and
      the steps between are taken over them.
    - Any other (a join, a sample, a filter on rows' places) is followed by
      the sort's cut over the rows left by their places in the frame
      (DaskSort on no key)."""
    expr = getattr(frame, "expr", None)
    if not _is_expr(expr) or frame.npartitions < 2 or not _sorted_below(expr):
        return frame
    from dask.dataframe.dask_expr import new_collection
    from dask.dataframe.dask_expr._expr import DropnaFrame, Filter

    kept = None
    if type(expr) is DropnaFrame:
        # The rows dropna keeps, as a mask read row by row.
        from .steps import rows_with_values

        kwargs = {name: expr.operand(name) for name in ("how", "subset", "thresh")
                  if not _unset(expr.operand(name))}
        mask = new_collection(expr.frame).map_partitions(rows_with_values, kwargs, meta=pd.Series([], dtype=bool))
        kept = _filtered_beneath(expr.frame, mask.expr)
    elif type(expr) is Filter:
        kept = _filtered_beneath(expr.frame, expr.operand("predicate"))
    laid = expr_class("DaskSort").sorted(frame, (), ()) if kept is None else column_set_beneath(new_collection(kept))
    # Marked as in order as the sort marks itself (the steps between keep
    # their own mark).
    if type(laid.expr).__name__ == "DaskSort":
        laid._expr = expr_class("DaskInOrder")(laid.expr)
    return laid


def _reads_parquet(top):
    return _any_below(top, lambda expr: "Parquet" in type(expr).__name__)


def _unset(value):
    from dask.typing import no_default

    return value is no_default or value is None


def _filtered_beneath(top, predicate):
    """`top` filtered by `predicate`, with the filter set beneath the one
    sort both read through steps that work row by row; None where they read
    anything else by partition."""
    from dask.dataframe.dask_expr._expr import Filter

    found = _rebuilt_beneath(predicate, _keeps_rows, "DaskSort", lambda sort: sort.frame)
    if found is None:
        return None
    rows, sort = found
    if _reads_parquet(sort.frame):
        # A few columns of a Parquet read may be read in fewer partitions
        # than the frame: the mask and the rows would not line up.
        return None
    kept = _rebuilt_beneath(top, _keeps_rows, "DaskSort",
                            lambda below: type(below)(Filter(below.frame, rows), *below.operands[1:]))
    if kept is None or kept[1]._name != sort._name:
        return None
    return kept[0]


def joined_frame(frame):
    """A pandas frame a Dask frame is joined to, as one Dask partition that
    holds its columns' types: Dask's own taking of it would turn its text
    into pyarrow strings (its convert-string), where pandas' join keeps
    them."""
    import dask
    import dask.dataframe as dd

    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_pandas(frame, npartitions=1, sort=False)


def shuffle_joined(frame, retyped=None):
    """A Dask frame of a join whose rows move through Dask's shuffle (a
    right or outer join), taken partition by partition through
    DaskShuffleJoined, its rows numbered over the whole frame and the
    columns `retyped` (name: type) given those types."""
    from dask.dataframe.dask_expr import new_collection

    return new_collection(expr_class("DaskShuffleJoined")(frame.expr, dict(retyped) if retyped else None))


def _text_kind(dtype):
    if isinstance(dtype, pd.StringDtype) or dtype == object:
        return True
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow

        return pyarrow.types.is_string(dtype.pyarrow_dtype) or pyarrow.types.is_large_string(dtype.pyarrow_dtype)
    return False


def _keys(on):
    return list(on) if isinstance(on, (list, tuple)) else [on]


def dask_merge(left, right, how, left_on, right_on, suffixes, indicator):
    """Dask's merge of `left` with `right` (a Dask frame, one partition for
    an inner or left join). Keys whose types differ only in their kind of
    text (objects, `string`, Arrow's) are joined by value, as pandas joins
    them, without Dask's warning of a type mismatch. With several
    partitions an inner join gives each left row's partners in pandas'
    order (DaskMergeInOrder)."""
    import warnings

    try:
        text_only = all(_text_kind(left._meta[l].dtype) and _text_kind(right._meta[r].dtype)
                        for l, r in zip(_keys(left_on), _keys(right_on)))
    except (KeyError, AttributeError, TypeError):
        # Keys Dask's merge refuses in its own words.
        text_only = False
    with warnings.catch_warnings():
        if text_only:
            warnings.filterwarnings("ignore", "Merging dataframes with merge column data type mismatches",
                                    UserWarning)
        merged = left.merge(right, how=how, left_on=left_on, right_on=right_on, suffixes=suffixes,
                            indicator=indicator)
    expr = merged.expr
    if how == "inner" and left.npartitions > 1 and type(expr).__name__ == "Merge" and \
            type(expr).__module__.startswith("dask"):
        from dask.dataframe.dask_expr import new_collection

        merged = new_collection(expr_class("DaskMergeInOrder")(*expr.operands))
    return merged


def column_set_beneath(frame):
    """A Dask frame just given its columns by a step that works partition by
    partition and keeps every row in its place (a formula, a fill, a split,
    a one-hot, a categorical map, a retype, a rename, an update of values, a
    delete of columns) over a sort: marked as holding its rows in order
    (DaskInOrder), so a head or tail reads every partition's first or last
    rows (with fewer rows than partitions the layout leaves the first
    partition short). Set in place, as Dask sets a column."""
    expr = getattr(frame, "expr", None)
    if not _is_expr(expr):
        return frame
    from dask.utils import is_dataframe_like

    # The sort gives its own heads and tails.
    if not is_dataframe_like(expr._meta) or type(expr).__module__ == GLUE:
        return frame
    if frame.npartitions > 1 and _sorted_below(expr):
        # A mark right under the step moves above it now, as optimizing
        # would move it at each compute.
        operands = _unmarked_operands(expr)
        if any(a is not b for a, b in zip(operands, expr.operands)):
            expr = type(expr)(*operands)
        frame._expr = expr_class("DaskInOrder")(expr)
    return frame


def _in_order(expr):
    kind = type(expr)
    return expr if kind.__module__ == GLUE and kind.__name__ == "DaskInOrder" else None


def _unmarked_operands(expr):
    """`expr`'s operands, each marked as in order taken without its mark."""
    return [op.frame if _is_expr(op) and _in_order(op) is not None else op for op in expr.operands]


def _partitioned(expr):
    """Whether `expr` is read partition by partition (a frame, a column, an
    index); None where Dask cannot say (a value handed in whole, whose meta
    it does not make)."""
    from dask.utils import is_dataframe_like, is_index_like, is_series_like

    try:
        meta = expr._meta
    except Exception:
        return None
    return is_dataframe_like(meta) or is_series_like(meta) or is_index_like(meta)


# The partition functions of the steps that keep every row of a partition in
# its place (Dask's element-wise expressions do too).
_IN_PLACE = frozenset({"formula_rows", "split", "one_hot", "map_codes", "to_datetime", "cast", "fill_part",
                       "dates_as_text", "ones", "rows_with_values"})


def _keeps_rows(expr):
    """Whether `expr` keeps every row of each partition it reads in its
    place, whatever the partition: Dask's element-wise expressions, and the
    steps' own partition functions that do. A filter or a function of the
    user's may drop rows."""
    from dask.dataframe.dask_expr._expr import Elemwise, MapPartitions

    if isinstance(expr, Elemwise):
        # A new index numbers the rows from each partition's first.
        return type(expr).__name__ != "ResetIndex"
    if type(expr) is MapPartitions:
        func = expr.operand("func")
        return getattr(func, "__module__", None) == GLUE and getattr(func, "__name__", None) in _IN_PLACE
    return False


def _rebuilt_beneath(top, through, kind_name, replaced):
    """`top` rebuilt with the one expression of the package's kind
    `kind_name` its partitions are read from taken as `replaced` gives it,
    and that expression; None where a partition of `top` reads anything
    else (another frame, an expression `through` does not pass) or more
    than one such expression. A frame marked as in order (DaskInOrder) is
    read through: the mark changes no partition."""
    found, done = {}, {}

    def over(expr, depth):
        key = expr._name
        if key in done:
            return done[key]
        kind = type(expr)
        if kind.__module__ == GLUE and kind.__name__ == kind_name:
            found[key] = expr
            out = replaced(expr)
        elif _in_order(expr) is not None and depth <= 200:
            out = over(expr.frame, depth + 1)
        elif depth > 200 or not through(expr) or kind.__module__ == GLUE:
            return None
        else:
            operands, read = [], False
            for op in expr.operands:
                partitioned = _partitioned(op) if _is_expr(op) else False
                if partitioned is None:
                    return None
                if partitioned:
                    new = over(op, depth + 1)
                    if new is None:
                        return None
                    operands.append(new)
                    read = True
                else:
                    # Values of the whole frame are read as they were.
                    operands.append(op)
            if not read:
                return None
            changed = any(new is not old for new, old in zip(operands, expr.operands))
            out = kind(*operands) if changed else expr
        done[key] = out
        return out

    rebuilt = over(top, 0)
    if rebuilt is None or len(found) != 1:
        return None
    return rebuilt, next(iter(found.values()))


class GraphWhenRead(collections.abc.Mapping):
    """An expression's graph, made when first read. With `walked`, the
    lowered expression's layers as Dask walks them (where the lowered
    expression is of this package too, and asks the same)."""

    def __init__(self, expr, walked=False):
        self.expr, self.walked = expr, walked

    @functools.cached_property
    def graph(self):
        lowered = self.expr.lower_completely()
        if self.walked:
            from dask._expr import Expr

            return Expr.__dask_graph__(lowered)
        return lowered.__dask_graph__()

    def __getitem__(self, key):
        return self.graph[key]

    def __iter__(self):
        return iter(self.graph)

    def __len__(self):
        return len(self.graph)


# Frames optimized once and kept as their graphs, each on the expression
# it was made from (so it goes when that expression goes). Dask's rewrites
# of a chain walk each path through it, and a frame read both by a step and
# by the column it adds doubles the paths at each step, so a chain would
# cost twice as much with every step. A sort's input, and the frame a step
# reads at the step, are taken so: the rewrites stop at the graph, and each
# later one is made over the graphs already made below it. A graph holds
# the tasks that read the rows, never rows read: a compute reads its
# sources as they are then.
_GRAPH = "_qvn_graph"


def _made_graph(expr):
    return vars(expr).get(_GRAPH) if hasattr(expr, "__dict__") else None


def graph_of(expr):
    """`expr` as a frame of its optimized graph, made once per expression."""
    from dask.dataframe.dask_expr import new_collection
    from dask.dataframe.dask_expr.io.io import FromGraph

    made = _made_graph(expr)
    if made is not None:
        return made
    if isinstance(expr, FromGraph):
        return expr
    # The inputs of the sorts below first, deepest first, so each optimizes
    # only the steps down to the graphs already made.
    for below in _sort_inputs(expr):
        if below is not expr:
            graph_of(below)
    frame = new_collection(_over_made(expr, {}, 0)).optimize()
    out = expr_class("DaskMadeGraph")(dict(frame.__dask_graph__()), frame._meta, frame.divisions,
                                      frame.__dask_keys__(), "qvn-graph", _determ_token=expr._name)
    vars(expr)[_GRAPH] = out
    return out


def _is_expr(value):
    return hasattr(value, "_name") and hasattr(value, "operands")


def _sort_inputs(top):
    """The inputs of the sorts below `top` whose graphs are not made yet,
    each after those below it. Walked without recursion, down to the
    graphs already made."""
    found, seen, stack = [], set(), [(top, False)]
    while stack:
        expr, after = stack.pop()
        if after:
            kind = type(expr)
            if kind.__module__ == GLUE and kind.__name__ == "DaskSort" and _made_graph(expr.operands[0]) is None:
                found.append(expr.operands[0])
            continue
        if expr._name in seen or _made_graph(expr) is not None:
            continue
        seen.add(expr._name)
        stack.append((expr, True))
        stack.extend((op, False) for op in expr.operands if _is_expr(op))
    return found


def _over_made(expr, done, depth):
    """`expr` with the parts that have graphs made taken as those, each part
    rebuilt once however many paths reach it."""
    key = expr._name
    if key in done:
        return done[key]
    made = _made_graph(expr)
    if made is not None:
        out = made
    elif depth > 300:
        out = expr
    else:
        operands = [_over_made(op, done, depth + 1) if hasattr(op, "_name") and hasattr(op, "operands")
                    else op for op in expr.operands]
        changed = any(new is not old for new, old in zip(operands, expr.operands))
        out = type(expr)(*operands) if changed else expr
    done[key] = out
    return out


def _read_only_by(expr, parent, dependents):
    """Whether `parent` is all that reads `expr` in the expression being
    simplified, but for heads and tails of it (one compute of a head and a
    tail: each is a result of its own, lined up with nothing)."""
    from dask.dataframe.dask_expr._expr import Head, Tail

    for ref in dependents.get(expr._name, ()):
        reader = ref()
        if reader is not None and reader._name != parent._name and type(reader) not in (Head, Tail):
            return False
    return True


def _arrow_carries(meta):
    """Whether Arrow (which Dask's shuffle between worker processes writes
    the rows in) carries every column and the index of frames like `meta`
    as they are: none holds Python objects, but for categories of text."""
    def plain(dtype):
        if isinstance(dtype, pd.ArrowDtype):
            # Dask's P2P shuffle cannot write Arrow dictionaries.
            import pyarrow

            return not pyarrow.types.is_dictionary(dtype.pyarrow_dtype)
        if isinstance(dtype, pd.CategoricalDtype):
            return pd.api.types.infer_dtype(dtype.categories, skipna=True) in ("string", "empty") or \
                dtype.categories.dtype != object
        return dtype != object

    indexes = meta.index.levels if isinstance(meta.index, pd.MultiIndex) else [meta.index]
    return all(plain(dtype) for dtype in meta.dtypes) and all(plain(index.dtype) for index in indexes)


def _sort_class():
    import dask
    from dask._task_spec import List, Task, TaskRef
    from dask.dataframe.dask_expr import new_collection
    import numbers

    from dask.dataframe.dask_expr._expr import (Blockwise, CreateOverlappingPartitions, Elemwise, Expr, Head,
                                                MapOverlap, MapPartitions, Partitions, Projection, Tail)
    from dask.dataframe.dask_expr._merge import BlockwiseMerge, HashJoinP2P, Merge
    from dask.dataframe.dask_expr._repartition import Repartition
    from dask.dataframe.dask_expr._shuffle import Shuffle
    from dask.dataframe.dask_expr.io.io import FromGraph
    from dask.utils import get_default_shuffle_method

    class FrameShaped(Expr):
        """A frame of `frame`'s columns and partition count, its divisions
        unknown (its rows move between partitions)."""

        _parameters = ["frame"]

        @functools.cached_property
        def _meta(self):
            return self.frame._meta

        def _divisions(self):
            return (None,) * (self.frame.npartitions + 1)

    class FramePartitions(FrameShaped):
        """`frame`'s partitions as they are, divisions and all."""

        def _divisions(self):
            return self.frame.divisions

        def __dask_graph__(self):
            # Asked by Dask, as of the sort (see DaskSort): made when read.
            return GraphWhenRead(self)

    class SortShaped(FrameShaped):
        """A sort's frame: the columns and partition count of `frame`, its
        divisions unknown until the rows are cut."""

        _parameters = ["frame", "by", "directions"]

        def _cut_tasks(self):
            """The tasks of each partition's summary and of the cut (see
            the notes at sort_summary), and the cut's key."""
            frame, name = self.frame, self._name
            count = frame.npartitions
            by, directions = list(self.by), list(self.directions)
            summary, cut = f"qvn-sort-summary-{name}", f"qvn-sort-cut-{name}"
            size = summary_size(count)
            graph = {(summary, i): Task((summary, i), sort_summary, TaskRef((frame._name, i)), by, directions, size)
                     for i in range(count)}
            graph[cut] = Task(cut, sort_cuts, count, by, directions, *(TaskRef((summary, i)) for i in range(count)))
            return graph, cut

    class DaskSortParts(SortShaped):
        """The sort's partitions as one graph over those of `frame`, each
        partition's rows going to the others in a piece for each: the cut
        is a task of it, so each compute cuts the rows it reads. As many
        partitions as `frame`."""

        def _layer(self):
            frame, name = self.frame, self._name
            count = frame.npartitions
            by, directions = list(self.by), list(self.directions)
            graph, cut = self._cut_tasks()
            split, piece = f"qvn-sort-split-{name}", f"qvn-sort-piece-{name}"
            for i in range(count):
                graph[(split, i)] = Task((split, i), sort_split, TaskRef((frame._name, i)), TaskRef(cut), i, count,
                                         by, directions)
                for j in range(count):
                    graph[(piece, i, j)] = Task((piece, i, j), operator.getitem, TaskRef((split, i)), j)
            for j in range(count):
                graph[(name, j)] = Task((name, j), sort_pieces, by, directions,
                                        *(TaskRef((piece, i, j)) for i in range(count)))
            return graph

    class DaskSortAssigned(SortShaped):
        """The partitions of `frame`, each row given the partition the cut
        sends it to and its place in the frame, for Dask's shuffle
        (sort_assign): the cut is a task of it, as above."""

        @functools.cached_property
        def _meta(self):
            return sort_assign(self.frame._meta, None, 0, list(self.by), list(self.directions))

        def _divisions(self):
            return self.frame.divisions

        def _layer(self):
            frame, name = self.frame, self._name
            by, directions = list(self.by), list(self.directions)
            graph, cut = self._cut_tasks()
            for i in range(frame.npartitions):
                graph[(name, i)] = Task((name, i), sort_assign, TaskRef((frame._name, i)), TaskRef(cut), i, by,
                                        directions)
            return graph

    class DaskSortGathered(SortShaped):
        """The sort's partitions as one graph over those of `frame` for a
        scheduler in this process: each partition split into the pieces
        each partition takes, all of them handed on by one task, and each
        partition joined from its pieces. Its tasks grow with the
        partitions (three a partition), not with their square."""

        def _layer(self):
            frame, name = self.frame, self._name
            count = frame.npartitions
            by, directions = list(self.by), list(self.directions)
            graph, cut = self._cut_tasks()
            split, gathered = f"qvn-sort-split-{name}", f"qvn-sort-gathered-{name}"
            for i in range(count):
                graph[(split, i)] = Task((split, i), split_rows, TaskRef((frame._name, i)), TaskRef(cut), i, count,
                                         by, directions)
            graph[gathered] = Task(gathered, splits_of, *(TaskRef((split, i)) for i in range(count)))
            for j in range(count):
                graph[(name, j)] = Task((name, j), sort_gathered, TaskRef(gathered), j, by, directions)
            return graph

    class DaskSort(SortShaped):
        """The sort as a Dask expression."""

        @classmethod
        def sorted(cls, frame, by, directions):
            """The sort of `frame`, marked as in order (DaskInOrder): with
            fewer rows than partitions some are left empty, and the user's
            own diff or shift then takes the rows next to each from as many
            partitions as hold them, where Dask's own overlap refuses."""
            # The mark of the frame below changes no row the sort reads:
            # left out, as optimizing would leave it out at each compute.
            below = frame.expr.frame if _in_order(frame.expr) is not None else frame.expr
            expr = cls(below, tuple(by), tuple(directions))
            return new_collection(DaskInOrder(expr) if expr.npartitions > 1 else expr)

        def __dask_graph__(self):
            # Dask takes an expression of its own for a collection by its
            # module; of another module it asks for the graph (a later step's
            # check that the sort is a collection): made when read.
            return GraphWhenRead(self)

        def _simplify_up(self, parent, dependents):
            # Dask's compute asks for one partition: the frame is joined first
            # and sorted whole, with no cut.
            if isinstance(parent, Repartition) and parent.operand("new_partitions") == 1:
                return type(self)(type(parent)(self.frame, *parent.operands[1:]), *self.operands[1:])
            # A head (of any partitions, as Dask's own sort gives it) is the
            # first rows of each partition joined and sorted whole. A tail
            # is left to read the last partition, which holds at least an
            # even share of rows: Dask takes the tail of a frame's columns
            # one by one, those of other steps from their last partitions,
            # and lines them up by the rows' labels. A head does so too: it
            # is taken so only where it is all that reads the sort.
            if type(parent) is Head and not isinstance(self.frame, Repartition) and \
                    _read_only_by(self, parent, dependents):
                n = parent.operand("n")
                return Head(self.head_of(n), n, 1)
            # A tail likewise, of the last rows of each partition.
            if type(parent) is Tail and parent.operand("n") >= 0 and not isinstance(self.frame, Repartition) and \
                    _read_only_by(self, parent, dependents):
                n = parent.operand("n")
                return Tail(self.tail_of(n), n)

        def head_of(self, n):
            """One partition whose first `n` rows are the sort's (DaskSortEnds)."""
            return DaskSortEnds(self.frame, self.by, self.directions, n, True)

        def tail_of(self, n):
            """One partition whose last `n` rows are the sort's."""
            return DaskSortEnds(self.frame, self.by, self.directions, n, False)

        def _lower(self):
            frame = graph_of(self.frame)
            by, directions = list(self.by), list(self.directions)
            if frame.npartitions == 1:
                # The index no longer rises through the rows: no divisions.
                return new_collection(frame).map_partitions(sort_whole, by, directions, meta=self.frame._meta,
                                                            clear_divisions=True).expr
            if frame.npartitions <= PIECES_UP_TO:
                return DaskSortParts(frame, self.by, self.directions)
            # Many partitions: on a scheduler in this process (Dask's
            # default there is a shuffle through files), the pieces are
            # handed on by one task; otherwise (the distributed scheduler's
            # own method, or the one configured) Dask's shuffle moves the
            # rows, and each partition is then put in the frame's order and
            # sorted.
            configured = dask.config.get("dataframe.shuffle.method", None)
            method = configured or get_default_shuffle_method()
            if not configured and method == "disk":
                return DaskSortGathered(frame, self.by, self.directions)
            if not configured and method == "p2p" and not _arrow_carries(frame._meta):
                # Objects Arrow may not carry as they are (whole numbers past
                # 64 bits, values of several kinds): pickled by the task
                # shuffle.
                method = "tasks"
            assigned = DaskSortAssigned(frame, self.by, self.directions)
            shuffled = Shuffle(assigned, _GOES, frame.npartitions, False, method, None)
            kept = Projection(shuffled, _shuffled_names(len(frame._meta.columns)) + [_PLACE])
            return new_collection(kept).map_partitions(sort_placed, self.frame._meta, by, directions,
                                                       meta=self.frame._meta, clear_divisions=True).expr

    class DaskSortEnds(SortShaped):
        """The sort of the first or last `n` rows (`first`) of each
        partition of `frame` joined: one partition, whose first or last `n`
        rows are the sort's, labelled as the sorted frame labels them (see
        sort_ends). With no key, those of the frame as its partitions lie."""

        _parameters = ["frame", "by", "directions", "n", "first"]

        def _divisions(self):
            return (None, None)

        def __dask_graph__(self):
            # Asked by Dask, as of the sort (see DaskSort): made when read.
            return GraphWhenRead(self)

        def _lower(self):
            return DaskSortEndsParts(graph_of(self.frame), *self.operands[1:])

    class DaskSortEndsParts(SortShaped):
        """The graph of DaskSortEnds: each partition's ends, then one task
        joining and sorting them."""

        _parameters = ["frame", "by", "directions", "n", "first"]

        def _divisions(self):
            return (None, None)

        def _layer(self):
            frame, name = self.frame, self._name
            by, directions = list(self.by), list(self.directions)
            held = f"qvn-sort-ends-{name}"
            graph = {(held, i): Task((held, i), end_rows_held, TaskRef((frame._name, i)), by, directions, self.n,
                                     self.first) for i in range(frame.npartitions)}
            graph[(name, 0)] = Task((name, 0), sort_ends, by, directions, self.n, self.first,
                                    *(TaskRef((held, i)) for i in range(frame.npartitions)))
            return graph

    class DaskOverlapping(FramePartitions):
        """Each partition of `frame` with the `before` rows ahead of it and
        the `after` behind it, taken along a chain of tasks over as many
        partitions as hold them (overlap_held), for overlap_part."""

        _parameters = ["frame", "before", "after"]

        def __dask_graph__(self):
            return GraphWhenRead(self, walked=True)

        def _layer(self):
            frame, name = self.frame, self._name
            count = frame.npartitions
            ahead, behind = f"qvn-overlap-ahead-{name}", f"qvn-overlap-behind-{name}"
            graph = {}
            if self.before:
                for i in range(1, count):
                    graph[(ahead, i)] = Task((ahead, i), rows_ahead, TaskRef((ahead, i - 1)) if i > 1 else None,
                                             TaskRef((frame._name, i - 1)), self.before)
            if self.after:
                for i in range(count - 2, -1, -1):
                    graph[(behind, i)] = Task((behind, i), rows_behind, TaskRef((frame._name, i + 1)),
                                              TaskRef((behind, i + 1)) if i < count - 2 else None, self.after)
            for i in range(count):
                graph[(name, i)] = Task((name, i), overlap_held,
                                        TaskRef((ahead, i)) if self.before and i else None,
                                        TaskRef((frame._name, i)),
                                        TaskRef((behind, i)) if self.after and i < count - 1 else None)
            return graph

    from dask.dataframe.dask_expr._cumulative import (CumulativeAggregations, CumulativeBlockwise,
                                                       CumulativeFinalize, TakeLast)

    class DaskLastHeld(TakeLast):
        """Each partition's last value, None for an empty one (last_held)."""

        operation = staticmethod(last_held)

    class DaskCumulated(FrameShaped):
        """The user's cumulative call `kind` (Dask's CumSum, CumMax, ...)
        over a frame in order, whose empty partitions carry nothing on."""

        _parameters = ["frame", "skipna", "kind"]

        def _divisions(self):
            return self.frame._divisions()

        def _lower(self):
            kind = self.kind
            chunks = CumulativeBlockwise(self.frame, None, self.skipna, kind.chunk_operation)
            return CumulativeFinalize(chunks, DaskLastHeld(chunks, self.skipna),
                                      functools.partial(carried, kind.aggregate_operation), kind.neutral_element)

    class DaskEnds(FrameShaped):
        """`frame` with both end partitions filled again (see end_bounds).
        No step makes it now (the rows a step leaves are cut by the sort,
        see ends_filled); kept so graphs pickled before still load."""

        def __dask_graph__(self):
            # Asked by Dask, as of the sort (see DaskSort): made when read.
            return GraphWhenRead(self)

        def _simplify_up(self, parent, dependents):
            # A compute joins the partitions: they are taken as they were.
            if isinstance(parent, Repartition) and parent.operand("new_partitions") == 1:
                return type(parent)(self.frame, *parent.operands[1:])
            # A head or a tail is taken from every partition's first or last
            # rows joined: with fewer rows than partitions the layout leaves
            # the first partition short, a single row the first empty. Only
            # where it is all that reads the frame: Dask takes a head of a
            # step's columns one by one and lines them up by label, and a
            # column read through another step takes the end partition's.
            if type(parent) in (Head, Tail) and parent.operand("n") >= 0 and _read_only_by(self, parent, dependents):
                n, first = parent.operand("n"), type(parent) is Head
                ends = new_collection(self.frame).map_partitions(first_of if first else last_of, n,
                                                                 meta=self.frame._meta)
                joined = Repartition(ends.expr, new_partitions=1)
                return Head(joined, n, 1) if first else Tail(joined, n)

        def _lower(self):
            return DaskEndsFilled(self.frame)

    class DaskEndsFilled(FrameShaped):
        """The graph of DaskEnds: the partitions' lengths, the chains of
        rows the ends take, and each partition, a task each."""

        def _layer(self):
            frame, name = self.frame, self._name
            count = frame.npartitions
            rows, bounds, lead, trail = (f"qvn-ends-{what}-{name}" for what in ("rows", "bounds", "lead", "trail"))
            graph = {(rows, i): Task((rows, i), len, TaskRef((frame._name, i))) for i in range(count)}
            graph[bounds] = Task(bounds, end_bounds, count, *(TaskRef((rows, i)) for i in range(count)))
            for j in range(count - 1, 0, -1):
                graph[(lead, j)] = Task((lead, j), end_lead, TaskRef(bounds), j, TaskRef((frame._name, j)),
                                        TaskRef((lead, j + 1)) if j + 1 < count else None)
            for j in range(count - 1):
                graph[(trail, j)] = Task((trail, j), end_trail, TaskRef(bounds), j, TaskRef((frame._name, j)),
                                         TaskRef((trail, j - 1)) if j else None)
            for j in range(count):
                graph[(name, j)] = Task((name, j), ends_part, TaskRef(bounds), j, TaskRef((frame._name, j)),
                                        TaskRef((trail, j - 1)) if j == count - 1 else None,
                                        TaskRef((lead, 1)) if j == 0 else None)
            return graph

    class DaskInOrder(FramePartitions, Blockwise):
        """`frame`, a step over a sort that reads its partitions as they
        are: the rows lie in the frame's order over the partitions, with
        fewer rows than partitions the first one short or empty. A head or
        tail reads every partition's first or last rows; nothing else
        changes, and no
        task is added. Partition by partition to Dask, so a later step's
        column read from below it is lined up with it partition by
        partition, as with the frame below."""

        def _simplify_up(self, parent, dependents):
            if isinstance(parent, Repartition) and parent.operand("new_partitions") == 1:
                return type(parent)(self.frame, *parent.operands[1:])
            if type(parent) is Head and parent.operand("n") >= 0 and _read_only_by(self, parent, dependents):
                n = parent.operand("n")
                # Beneath steps that keep every row in its place and read the
                # sort's partitions alone, the sort's own head (its frame's
                # first rows sorted whole); otherwise every partition's first
                # rows of the step joined.
                found = _rebuilt_beneath(self.frame, _keeps_rows, "DaskSort", lambda sort: sort.head_of(n))
                if found is not None and not isinstance(found[1].frame, Repartition):
                    return Head(found[0], n, 1)
                return Head(DaskSortEnds(self.frame, (), (), n, True), n, 1)
            if type(parent) is Tail and parent.operand("n") >= 0 and _read_only_by(self, parent, dependents):
                n = parent.operand("n")
                # The same, of the last rows.
                found = _rebuilt_beneath(self.frame, _keeps_rows, "DaskSort", lambda sort: sort.tail_of(n))
                if found is not None and not isinstance(found[1].frame, Repartition):
                    return Tail(found[0], n)
                return Tail(DaskSortEnds(self.frame, (), (), n, False), n)
            # The user's own call reading the rows next to each (diff, shift,
            # a map_overlap of whole rows) takes them from every partition
            # before or after (DaskOverlapping): a partition left short by a
            # step that dropped rows does not refuse it. The rows stay in
            # order, so the mark stays above (a tail reads every partition).
            if isinstance(parent, MapOverlap) and parent.operands[0] is self and \
                    isinstance(parent.before, numbers.Integral) and isinstance(parent.after, numbers.Integral):
                lowered = parent._lower()
                if type(lowered) is MapPartitions and type(lowered.operands[0]) is CreateOverlappingPartitions:
                    return type(self)(MapPartitions(DaskOverlapping(self.frame, parent.before, parent.after),
                                                    overlap_part, *lowered.operands[2:]))
            # A cumulative call: an empty partition (fewer rows than
            # partitions) must not spoil the values after it. Its rows stay
            # in place, so the mark stays above it.
            if isinstance(parent, CumulativeAggregations) and parent.frame is self and \
                    parent.axis in (None, 0, "index"):
                return type(self)(DaskCumulated(self.frame, parent.skipna, type(parent)))
            # An element-wise expression over the frame (a column picked, a
            # comparison) keeps every row in its place: the mark goes above
            # it, where a later head finds it. Under anything else (a filter
            # of the user's, which may leave any partition short) it is
            # dropped before Dask lowers it: a tail, say, is then moved down
            # the steps as Dask moves it, and not left above a step Dask
            # would later move it into unlowered.
            operands = _unmarked_operands(parent)
            if isinstance(parent, Elemwise) and type(parent).__module__ != GLUE and _partitioned(parent):
                return type(self)(type(parent)(*operands))
            return type(parent)(*operands)

        def _lower(self):
            return self.frame

    class ShuffleJoinedShaped(FrameShaped):
        """A join through Dask's shuffle (`frame`), each partition with its
        categories in their declared type (declared_categories) and the
        columns whose type the join's partitions compute otherwise than
        declared retyped (`retyped`, name: type), its rows numbered over
        the whole frame as pandas numbers them."""

        _parameters = ["frame", "retyped"]
        _defaults = {"retyped": None}

        def __dask_graph__(self):
            # Asked by Dask (is this a collection?) before the frame below is
            # lowered: made when read.
            return GraphWhenRead(self, walked=True)

        @functools.cached_property
        def _meta(self):
            meta = self.frame._meta
            return meta.astype(self.retyped) if self.retyped else meta

        @functools.cached_property
        def _declared(self):
            meta = self.frame._meta
            if not isinstance(meta, pd.DataFrame):
                return {}
            return {column: meta[column].dtype for column in dict.fromkeys(meta.columns)
                    if isinstance(meta[column], pd.Series) and isinstance(meta[column].dtype, pd.CategoricalDtype)
                    and UNKNOWN not in meta[column].dtype.categories}

    class DaskShuffleJoined(ShuffleJoinedShaped):
        """The join as ShuffleJoinedShaped says. Dask's P2P join given the
        partitions a head, a tail or a pick of some reads shuffles the rows
        into as many partitions as picked (the first given rows of others,
        the rest never made): the pick is kept above this expression, which
        reads every partition by its number (DaskShuffleNumbered; it takes
        the pick beneath once the join is lowered to a shuffle that keeps
        the partitions' numbers). A compute takes the partitions into one
        in one task, as Dask's own does (DaskShuffleWhole)."""

        def _simplify_up(self, parent, dependents):
            # Columns picked are read alone, as from the join itself (a
            # column alone is picked from the partitions as declared).
            if isinstance(parent, Projection) and isinstance(parent._meta, pd.DataFrame):
                retyped = {name: dtype for name, dtype in (self.retyped or {}).items() if name in parent._meta.columns}
                return type(self)(type(parent)(self.frame, *parent.operands[1:]), retyped or None)
            if isinstance(parent, Repartition) and parent.operand("new_partitions") == 1:
                return DaskShuffleWhole(self.frame, self.retyped)

        def _lower(self):
            return DaskShuffleNumbered(self.frame, self.retyped)

    class DaskShuffleNumbered(ShuffleJoinedShaped):
        """The join's partitions, each fixed and numbered on from the
        lengths of those before it in one task (shuffle_joined_part), with
        one task a partition before the last for its length and one for
        where each starts. The first starts at 0, so a head reads no
        other's length."""

        def _simplify_up(self, parent, dependents):
            # A pick (a head's of the first partition) reads the join's
            # partitions up to the last picked alone, as Dask's own pick of
            # its merge does: its shuffle then keeps only their rows, and
            # those before the last are all the numbering needs. Not over
            # Dask's P2P join, which given a pick shuffles the rows into as
            # many partitions as picked.
            if type(parent) is not Partitions:
                return None
            picked = list(parent.partitions)
            upto = max(picked) + 1
            if upto >= self.frame.npartitions or _any_below(self.frame, lambda e: isinstance(e, HashJoinP2P)):
                return None
            cut = Partitions(self.frame, list(range(upto)))
            if upto == 1:
                # The first partition alone starts at 0: fixed and numbered
                # partition by partition, which Dask fuses into the join's
                # own task.
                return new_collection(cut).map_partitions(shuffle_joined_part, self._declared, self.retyped, None,
                                                          0, meta=self._meta, enforce_metadata=False).expr
            cut = type(self)(cut, self.retyped)
            return cut if picked == list(range(upto)) else Partitions(cut, picked)

        def _layer(self):
            frame, name = self.frame, self._name
            count = frame.npartitions
            length, starts = f"qvn-join-length-{name}", f"qvn-join-starts-{name}"
            graph = {(length, i): Task((length, i), len, TaskRef((frame._name, i))) for i in range(count - 1)}
            if count > 1:
                graph[starts] = Task(starts, join_starts, *(TaskRef((length, i)) for i in range(count - 1)))
            for i in range(count):
                graph[(name, i)] = Task((name, i), shuffle_joined_part, TaskRef((frame._name, i)), self._declared,
                                        self.retyped, None if i == 0 else TaskRef(starts), i)
            return graph

    class DaskShuffleWhole(ShuffleJoinedShaped):
        """The join's partitions taken into one, fixed and numbered
        (joined_whole), in one task."""

        def _divisions(self):
            return (None, None)

        def _layer(self):
            frame = self.frame
            return {(self._name, 0): Task((self._name, 0), joined_whole,
                                          List(*(TaskRef((frame._name, i)) for i in range(frame.npartitions))),
                                          self._declared, self.retyped)}

    class DaskMergeInOrderParts(BlockwiseMerge):
        """Dask's merge of each partition with a lookup of one partition,
        the rows in pandas' order (merged_in_order)."""

        def _task(self, name, index):
            kwargs = self.kwargs.copy()
            kwargs["result_meta"] = self._meta
            return Task(name, merged_in_order, self._blockwise_arg(self.left, index),
                        self._blockwise_arg(self.right, index), **kwargs)

    class DaskMadeGraph(FromGraph):
        """Dask's FromGraph, made again where Dask's look-up of its
        instances fails: a scheduler in this process (a LocalCluster) makes
        it from its pickle while the client's instance of the same name
        dies, between Dask's check for that name and its read (KeyError)."""

        def __new__(cls, *args, **kwargs):
            try:
                return super().__new__(cls, *args, **kwargs)
            except KeyError:
                return super().__new__(cls, *args, **kwargs)

    class DaskMergeInOrder(Merge):
        """Dask's merge (Merge), each partition merged with a lookup of one
        partition as DaskMergeInOrderParts merges it."""

        def __dask_graph__(self):
            return GraphWhenRead(self, walked=True)

        def _lower(self):
            if self._is_single_partition_broadcast:
                return DaskMergeInOrderParts(self.left, self.right, **self.kwargs)
            return super()._lower()

    classes = {cls.__name__: cls for cls in (DaskSortParts, DaskSortGathered, DaskSortAssigned, DaskSort,
                                                     DaskSortEnds, DaskSortEndsParts, DaskOverlapping, DaskLastHeld,
                                                     DaskCumulated, DaskEnds,
                                                     DaskEndsFilled, DaskInOrder, DaskShuffleJoined,
                                                     ShuffleJoinedShaped, DaskShuffleNumbered, DaskShuffleWhole,
                                                     DaskMergeInOrderParts, DaskMergeInOrder, DaskMadeGraph)}
    for cls in classes.values():
        cls.__module__, cls.__qualname__ = GLUE, cls.__name__
    return classes


def lean_columns(frame, names):
    """`frame[names]` of a Dask frame, read from below the column
    assignments of later steps that set none of those columns: Dask rewrites
    a frame's whole chain of steps each time part of it is computed, so a
    step that computes a few columns at the step would otherwise cost more
    with every step before it. Only Dask's own column assignments and column
    picks are looked through; any other step (a filter, a rename) may change
    the rows or the names, and stops the search there. Another frame is
    given `frame[names]`."""
    return lean_frame(frame, names)[names]


def lean_frame(frame, names):
    """The frame lean_columns reads `names` from, with every column it has
    there: what counts its rows partition by partition reads as many
    partitions as the frame (a few columns of a Parquet read may be read
    in fewer)."""
    if not hasattr(frame, "expr"):
        return frame
    expr = _lean_stop(frame.expr, set(names), False)
    if expr is frame.expr:
        return frame
    from dask.dataframe.dask_expr import new_collection

    return new_collection(expr)


def _lean_stop(expr, wanted, any_order):
    """Where the lean read of `wanted` stops: the expression it reads. With
    `any_order` (a read whose result does not depend on the rows' order)
    sorts, and the ends filled after them, are looked through too."""
    while hasattr(expr, "operands"):
        kind = type(expr)
        operands = expr.operands
        if (any_order and kind.__module__ == GLUE and kind.__name__ in ("DaskSort", "DaskEnds")) or \
                _in_order(expr) is not None:
            expr = operands[0]
            continue
        if not kind.__module__.startswith("dask"):
            break
        if kind.__name__ == "Assign" and len(operands) % 2 == 1:
            through = not any(operands[i] in wanted for i in range(1, len(operands), 2))
        elif kind.__name__ == "Projection" and len(operands) == 2 and isinstance(operands[1], list):
            through = all(name in operands[1] for name in wanted)
        else:
            through = False
        if not through:
            break
        expr = operands[0]
    return expr


def read_at_step(frame, names):
    """`frame[names]` for a read at the step whose result does not depend
    on the rows' order (a formula's type): read as lean_columns reads it,
    from below sorts too. Where the search stops at a
    filter, the frame there is taken as its graph (graph_of), made over the
    graphs of the reads before it: Dask would otherwise rewrite the whole
    chain of filters below at every step."""
    from dask.dataframe.dask_expr import new_collection

    expr = _lean_stop(frame.expr, set(names), True)
    if type(expr).__name__ == "Filter" and type(expr).__module__.startswith("dask"):
        return new_collection(graph_of(expr))[names]
    return new_collection(expr)[names]


_sort_lock = threading.Lock()
_classes = {}


def expr_class(name):
    """One of the expression classes (EXPR_CLASSES), made once."""
    with _sort_lock:
        if not _classes:
            _classes.update(_sort_class())
    return _classes[name]
