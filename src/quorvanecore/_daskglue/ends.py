"""The filled ends and the in-order mark as Dask expressions: DaskInOrder,
the mark a step over a sort carries, with the rules every user call after
a sort goes through (a compute, a head, a tail, the rows next to each, a
cumulative call); DaskOverlapping, DaskCumulated and DaskLastHeld, which
those rules make; DaskEnds and its graph DaskEndsFilled, which no step
makes now, kept so graphs pickled before still load. It imports Dask:
imported at first use of a Dask frame (see exprs.expr_class)."""
import functools
import numbers

from dask._task_spec import Task, TaskRef
from dask.dataframe.dask_expr import new_collection
from dask.dataframe.dask_expr._cumulative import (CumulativeAggregations, CumulativeBlockwise, CumulativeFinalize,
                                                   TakeLast)
from dask.dataframe.dask_expr._expr import (Blockwise, CreateOverlappingPartitions, Elemwise, Expr, Head, MapOverlap,
                                            MapPartitions, Tail)
from dask.dataframe.dask_expr._repartition import Repartition

from .exprs import GraphWhenRead, WalkedWhenRead, _keeps_rows, _ours, _partitioned, _rebuilt_beneath, _unmarked_operands
from .layout import (carried, end_bounds, end_lead, end_trail, ends_part, first_of, last_held, last_of, overlap_held,
                     overlap_part, rows_ahead, rows_behind)
from .sorting import DaskSortEnds, FramePartitions, FrameShaped, _read_only_by


class DaskOverlapping(FramePartitions):
    """Each partition of `frame` with the `before` rows ahead of it and
    the `after` behind it, taken along a chain of tasks over as many
    partitions as hold them (overlap_held), for overlap_part."""

    _parameters = ["frame", "before", "after"]

    # FramePartitions' graph is its lowered expression's; this one walks.
    __dask_graph__ = WalkedWhenRead.__dask_graph__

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


class DaskLastHeld(WalkedWhenRead, TakeLast):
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
            beneath = self._ends_beneath(lambda op: Head(op, n, 1))
            if beneath is not None:
                return beneath
            return Head(DaskSortEnds(self.frame, (), (), n, True), n, 1)
        if type(parent) is Tail and parent.operand("n") >= 0 and _read_only_by(self, parent, dependents):
            n = parent.operand("n")
            # The same, of the last rows.
            found = _rebuilt_beneath(self.frame, _keeps_rows, "DaskSort", lambda sort: sort.tail_of(n))
            if found is not None and not isinstance(found[1].frame, Repartition):
                return Tail(found[0], n)
            beneath = self._ends_beneath(lambda op: Tail(op, n))
            if beneath is not None:
                return beneath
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
        if isinstance(parent, Elemwise) and not _ours(type(parent)) and _partitioned(parent):
            return type(self)(type(parent)(*operands))
        return type(parent)(*operands)

    def _ends_beneath(self, end):
        """The head or tail `end` taken beneath Dask's own element-wise
        step that `frame` is, over one frame (the user's new index, a
        column picked), and the step over its rows, as Dask moves a head
        or tail: the marked frame below gives them. A new index then
        numbers the rows of the head or tail from 0, as after Dask's own
        chain, and not each partition's joined in it. None for any other
        step."""
        frame = self.frame
        if not isinstance(frame, Elemwise) or _ours(type(frame)):
            return None
        read = [k for k, op in enumerate(frame.operands) if isinstance(op, Expr) and _partitioned(op)]
        if len(read) != 1 or any(isinstance(op, Expr) for k, op in enumerate(frame.operands) if k not in read):
            return None
        operands = list(frame.operands)
        operands[read[0]] = end(type(self)(operands[read[0]]))
        return type(frame)(*operands)

    def _lower(self):
        return self.frame
