"""The made graph as a Dask expression: DaskMadeGraph, the frame graph_of
(in exprs) makes of an expression's optimized graph, once per expression.
It imports Dask: imported at first use of a Dask frame (see
exprs.expr_class)."""

from dask.dataframe.dask_expr.io.io import FromGraph

from .exprs import WalkedWhenRead, cached_attribute


def _one_name(keys):
    """The name of `keys` where they are those of one frame's partitions in
    order, (name, 0) to (name, n - 1); else None."""
    names = {key[0] for key in keys if isinstance(key, tuple) and len(key) == 2 and isinstance(key[0], str)}
    if len(names) != 1:
        return None
    name = next(iter(names))
    return name if list(keys) == [(name, i) for i in range(len(keys))] else None


class DaskMadeGraph(WalkedWhenRead, FromGraph):
    """Dask's FromGraph, made again where Dask's look-up of its
    instances fails: a scheduler in this process (a LocalCluster) makes
    it from its pickle while the client's instance of the same name
    dies, between Dask's check for that name and its read (KeyError)."""

    def __new__(cls, *args, **kwargs):
        try:
            return super().__new__(cls, *args, **kwargs)
        except KeyError:
            return super().__new__(cls, *args, **kwargs)

    @cached_attribute
    def _partitions_name(self):
        return _one_name(self.operand("keys"))

    @cached_attribute
    def _name(self):
        # The graph's own name, where its keys are a frame's partitions:
        # Dask's FromGraph names them again through a task each (an alias),
        # one more round trip to a cluster's scheduler each, and a graph
        # computed beside the frame it was made from (the user's source)
        # shares its tasks only under the same keys. A name is the work
        # it stands for, so the same name is the same rows.
        return self._partitions_name or super()._name

    def _layer(self):
        if self._partitions_name:
            return dict(self.operand("layer"))
        return super()._layer()
