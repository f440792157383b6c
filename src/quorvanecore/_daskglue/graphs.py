"""The made graph as a Dask expression: DaskMadeGraph, the frame graph_of
(in exprs) makes of an expression's optimized graph, once per expression.
It imports Dask: imported at first use of a Dask frame (see
exprs.expr_class)."""
import collections

from dask._task_spec import Alias, GraphNode, convert_legacy_task
from dask.core import keys_in_tasks
from dask.dataframe.dask_expr.io.io import FromGraph

from .exprs import GraphWhenRead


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

    def __dask_graph__(self):
        # Made when read (see FrameShaped).
        return GraphWhenRead(self, walked=True)

    def _layer(self):
        # Each partition's last task is given the frame's own key, where
        # Dask's FromGraph adds a task naming it (an alias): on a cluster
        # each such task is one more round trip to the scheduler, 40 of
        # them as long again as a small sort. A task some other task of
        # the graph reads keeps its key, behind an alias; an alias read by
        # nothing else gives way to the task it names.
        dsk = dict(self.operand("layer"))
        olds = list(self.operand("keys"))
        times = collections.Counter(olds)
        readers, legacy = collections.Counter(), []
        for node in dsk.values():
            if isinstance(node, GraphNode):
                readers.update(node.dependencies)
            else:
                # Tasks as tuples (some of Dask's own steps still make
                # them) and other values (a persisted frame's futures).
                legacy.append(node)
        if legacy:
            for key in keys_in_tasks(dsk, legacy):
                readers[key] += 2

        def own(key):
            node = dsk.get(key)
            if isinstance(node, tuple) and node and callable(node[0]):
                # A task as a tuple: made a task as the scheduler makes it
                # (a frame's graph holds every key its tasks read).
                dsk[key] = node = convert_legacy_task(key, node, dsk.keys())
            return isinstance(node, GraphNode) and times[key] <= 1

        for new, old in zip(self.__dask_keys__(), olds):
            if new == old or not own(old) or readers[old] or times[old] != 1:
                dsk[new] = Alias(new, old)
                continue
            node = dsk.pop(old)
            while isinstance(node, Alias) and own(node.target) and not times[node.target] and \
                    readers[node.target] == 1:
                node = dsk.pop(node.target)
            dsk[new] = Alias(new, node.target) if isinstance(node, Alias) else node.substitute({}, key=new)
        return dsk
