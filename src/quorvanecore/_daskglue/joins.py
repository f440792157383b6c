"""Joins as Dask expressions: a right or outer join whose rows move through
Dask's shuffle (DaskShuffleJoined, lowered to DaskShuffleNumbered, or to
DaskShuffleWhole for a compute), and an inner join of several partitions
that keeps pandas' order (DaskMergeInOrder, DaskMergeInOrderParts). It
imports Dask: imported at first use of a Dask frame (see exprs.expr_class)."""

from dask._task_spec import List, Task, TaskRef
from dask.dataframe.dask_expr import new_collection
from dask.dataframe.dask_expr._expr import Partitions, Projection
from dask.dataframe.dask_expr._merge import BlockwiseMerge, HashJoinP2P, Merge
from dask.dataframe.dask_expr._repartition import Repartition
import pandas as pd

from .exprs import WalkedWhenRead, _any_below, cached_attribute
from .sorting import FrameShaped
from .steps import UNKNOWN, join_starts, joined_whole, merged_in_order, shuffle_joined_part


class ShuffleJoinedShaped(FrameShaped):
    """A join through Dask's shuffle (`frame`), each partition with its
    categories in their declared type (declared_categories) and the
    columns whose type the join's partitions compute otherwise than
    declared retyped (`retyped`, name: type), its rows numbered over
    the whole frame as pandas numbers them."""

    _parameters = ["frame", "retyped"]
    _defaults = {"retyped": None}

    @cached_attribute
    def _meta(self):
        meta = self.frame._meta
        return meta.astype(self.retyped) if self.retyped else meta

    @cached_attribute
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


class DaskMergeInOrderParts(WalkedWhenRead, BlockwiseMerge):
    """Dask's merge of each partition with a lookup of one partition,
    the rows in pandas' order (merged_in_order)."""

    def _task(self, name, index):
        kwargs = self.kwargs.copy()
        kwargs["result_meta"] = self._meta
        return Task(name, merged_in_order, self._blockwise_arg(self.left, index),
                    self._blockwise_arg(self.right, index), **kwargs)


class DaskMergeInOrder(WalkedWhenRead, Merge):
    """Dask's merge (Merge), each partition merged with a lookup of one
    partition as DaskMergeInOrderParts merges it."""

    def _lower(self):
        if self._is_single_partition_broadcast:
            return DaskMergeInOrderParts(self.left, self.right, **self.kwargs)
        return super()._lower()
