"""The made graph as a Dask expression: DaskMadeGraph, the frame graph_of
(in exprs) makes of an expression's optimized graph, once per expression.
It imports Dask: imported at first use of a Dask frame (see
exprs.expr_class)."""
from dask.dataframe.dask_expr.io.io import FromGraph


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
