"""The sort as Dask expressions: DaskSort (what the sort step hands Dask,
and the rules a compute, a head and a tail of it go through), the graphs
it is lowered to (DaskSortParts, DaskSortGathered, and DaskSortAssigned
for Dask's shuffle), the sort of its ends (DaskSortEnds, DaskSortEndsParts),
and the frame shapes the glue's other expressions take (FrameShaped,
FramePartitions). It imports Dask: imported at first use of a Dask frame
(see exprs.expr_class)."""
import operator

import dask
from dask._task_spec import Task, TaskRef
from dask.dataframe.dask_expr import new_collection
from dask.dataframe.dask_expr._expr import Expr, Head, Projection, Tail
from dask.dataframe.dask_expr._repartition import Repartition
from dask.dataframe.dask_expr._shuffle import Shuffle
from dask.utils import get_default_shuffle_method
import pandas as pd
import pyarrow

from .exprs import GraphWhenRead, WalkedWhenRead, _in_order, cached_attribute, expr_class, graph_of
from .moving import (PIECES_UP_TO, _GOES, _PLACE, _shuffled_names, sort_assign, sort_gathered, sort_pieces,
                     sort_placed, sort_split, split_rows, splits_of)
from .ranking import end_rows_held, sort_cuts, sort_ends, sort_summary, sort_whole, summary_size


def _read_only_by(expr, parent, dependents):
    """Whether `parent` is all that reads `expr` in the expression being
    simplified, but for heads and tails of it (one compute of a head and a
    tail: each is a result of its own, lined up with nothing)."""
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
            return not pyarrow.types.is_dictionary(dtype.pyarrow_dtype)
        if isinstance(dtype, pd.CategoricalDtype):
            return pd.api.types.infer_dtype(dtype.categories, skipna=True) in ("string", "empty") or \
                dtype.categories.dtype != object
        return dtype != object

    indexes = meta.index.levels if isinstance(meta.index, pd.MultiIndex) else [meta.index]
    return all(plain(dtype) for dtype in meta.dtypes) and all(plain(index.dtype) for index in indexes)


class FrameShaped(WalkedWhenRead, Expr):
    """A frame of `frame`'s columns and partition count, its divisions
    unknown (its rows move between partitions)."""

    _parameters = ["frame"]

    @cached_attribute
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

    def _split_tasks(self, split):
        """The tasks of the cut (_cut_tasks) and of each partition's rows
        split by the cut (`split`, its function), and the splits' name."""
        frame, count = self.frame, self.frame.npartitions
        by, directions = list(self.by), list(self.directions)
        graph, cut = self._cut_tasks()
        name = f"qvn-sort-split-{self._name}"
        for i in range(count):
            graph[(name, i)] = Task((name, i), split, TaskRef((frame._name, i)), TaskRef(cut), i, count, by,
                                    directions)
        return graph, name


class DaskSortParts(SortShaped):
    """The sort's partitions as one graph over those of `frame`, each
    partition's rows going to the others in a piece for each: the cut
    is a task of it, so each compute cuts the rows it reads. As many
    partitions as `frame`."""

    def _layer(self):
        name, count = self._name, self.frame.npartitions
        by, directions = list(self.by), list(self.directions)
        graph, split = self._split_tasks(sort_split)
        piece = f"qvn-sort-piece-{name}"
        for i in range(count):
            for j in range(count):
                graph[(piece, i, j)] = Task((piece, i, j), operator.getitem, TaskRef((split, i)), j)
        for j in range(count):
            graph[(name, j)] = Task((name, j), sort_pieces, by, directions,
                                    *(TaskRef((piece, i, j)) for i in range(count)))
        return graph


class DaskSortAssigned(SortShaped):
    """The partitions of `frame`, each row given the partition the cut
    sends it to and its place in the frame, for Dask's shuffle
    (sort_assign): the cut is a task of it, as above. The columns of
    Python objects at the places `objects` go as Arrow carries them."""

    _parameters = ["frame", "by", "directions", "objects"]
    _defaults = {"objects": ()}

    @cached_attribute
    def _meta(self):
        return sort_assign(self.frame._meta, None, 0, list(self.by), list(self.directions), self.objects)

    def _divisions(self):
        return self.frame.divisions

    def _layer(self):
        frame, name = self.frame, self._name
        by, directions = list(self.by), list(self.directions)
        graph, cut = self._cut_tasks()
        for i in range(frame.npartitions):
            graph[(name, i)] = Task((name, i), sort_assign, TaskRef((frame._name, i)), TaskRef(cut), i, by,
                                    directions, list(self.objects))
        return graph


class DaskSortGathered(SortShaped):
    """The sort's partitions as one graph over those of `frame` for a
    scheduler in this process: each partition split into the pieces
    each partition takes, all of them handed on by one task, and each
    partition joined from its pieces. Its tasks grow with the
    partitions (three a partition), not with their square."""

    def _layer(self):
        name, count = self._name, self.frame.npartitions
        by, directions = list(self.by), list(self.directions)
        graph, split = self._split_tasks(split_rows)
        gathered = f"qvn-sort-gathered-{name}"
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
        # The mark's module imports this one: taken by name.
        return new_collection(expr_class("DaskInOrder")(expr) if expr.npartitions > 1 else expr)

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
        # Columns of Python objects (pandas' text) go as Arrow text and
        # pickles of the other values (_objects_carried), whatever the
        # method: Arrow (P2P) would not give them back as they are (NaN as
        # None, whole numbers past 64 bits, values of several kinds), and
        # pandas' join of the pieces of a partition (the task shuffle's)
        # fills a piece whose values are all missing with one kind of
        # missing value (NaN as None, None as NaN). Anything else Arrow
        # cannot carry (objects in the index, categories of objects) is
        # pickled by the task shuffle.
        objects = tuple(k for k, dtype in enumerate(frame._meta.dtypes) if dtype == object)
        rest = frame._meta.iloc[:, [k for k in range(frame._meta.shape[1]) if k not in objects]]
        if method == "p2p" and not configured and not _arrow_carries(rest):
            method = "tasks"
        assigned = DaskSortAssigned(frame, self.by, self.directions, objects)
        shuffled = Shuffle(assigned, _GOES, frame.npartitions, False, method, None)
        kept = Projection(shuffled, _shuffled_names(len(frame._meta.columns), objects) + [_PLACE])
        return new_collection(kept).map_partitions(sort_placed, self.frame._meta, by, directions, list(objects),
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
