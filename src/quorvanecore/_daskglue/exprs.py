"""What the steps call to set the glue's Dask expressions into a frame (the
sort's filled ends after a step, the in-order mark, the joins), the
expressions' walks and rewrites, the graphs kept per expression, and the
lean reads of a few columns from below later steps. The expression classes
are module-level code of their own modules (sorting, ends, joins, graphs),
which import Dask: this module imports none, and reaches them by name
(expr_class) at first use of a Dask frame."""
import collections.abc
import contextlib
import functools
import importlib
import sys
import threading

import pandas as pd

# The module the functions are found in by reference.
GLUE = "quorvanecore._daskglue"

# The expression classes, each with the module (of this package) that
# defines it.
EXPR_CLASSES = {
    **dict.fromkeys(("DaskSort", "DaskSortParts", "DaskSortGathered", "DaskSortAssigned", "DaskSortEnds",
                     "DaskSortEndsParts"), "sorting"),
    **dict.fromkeys(("DaskInOrder", "DaskOverlapping", "DaskCumulated", "DaskLastHeld", "DaskEnds",
                     "DaskEndsFilled"), "ends"),
    **dict.fromkeys(("DaskShuffleJoined", "ShuffleJoinedShaped", "DaskShuffleNumbered", "DaskShuffleWhole",
                     "DaskMergeInOrderParts", "DaskMergeInOrder"), "joins"),
    "DaskMadeGraph": "graphs",
}
_EXPR_MODULES = frozenset(f"{GLUE}.{module}" for module in EXPR_CLASSES.values())


class cached_attribute(functools.cached_property):
    """A cached property that takes no lock. Python 3.11's takes one lock per
    property for every instance of the class, and Dask's scheduler thread
    turning another graph into tasks fills Dask's own such properties while
    it reads ours: two threads each holding one and waiting for the other
    hang for good (3.12 took the lock out). Two threads may compute a value
    both, which is harmless: each is made from the operands alone. Still a
    cached_property, so Dask pickles the value with the expression."""

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        if self.attrname is None:
            raise TypeError("Cannot use cached_attribute instance without calling __set_name__ on it.")
        cache = instance.__dict__
        if self.attrname in cache:
            return cache[self.attrname]
        value = cache[self.attrname] = self.func(instance)
        return value


# What Python 3.11's cached properties take in place of their class-wide
# lock once unlocked: nothing; each value is then filled under a lock of its
# own instance (_once_per_instance).
_NO_LOCK = contextlib.nullcontext()
_MISSING = object()


def _once_per_instance(prop):
    """The property's function, filling the value once per instance under a
    lock of that instance and property alone. Waits then follow the
    expressions' own dependencies, which hold no cycle, so two threads never
    wait for each other for good; and every thread gets the one value, as
    with the class-wide lock (a value drawn at random, as a split's random
    state, must be drawn once)."""
    func = prop.func

    def fill(instance):
        name = prop.attrname
        cache = instance.__dict__
        key = "_qv_filling_" + name
        # setdefault is atomic: racing threads get the same lock.
        with cache.setdefault(key, threading.RLock()):
            value = cache.get(name, _MISSING)
            if value is _MISSING:
                value = func(instance)
                cache[name] = value
        cache.pop(key, None)
        return value

    fill.__wrapped__ = func
    return fill


def _unlock(cls):
    for value in vars(cls).values():
        if isinstance(value, functools.cached_property) and value.lock is not _NO_LOCK:
            value.func = _once_per_instance(value)
            value.lock = _NO_LOCK


def unlock_cached_properties():
    """On Python 3.11, Dask's cached properties with a lock per instance in
    place of their class-wide one: that lock is one per property for every
    instance of the class, and two threads computing two Dask frames (each
    its own) fill such properties of Dask's expressions in opposite orders,
    each holding one and waiting for the other, for good. Each value is
    still computed once per instance. Every class of the Dask modules
    loaded, and every expression class made later (Dask's modules imported
    later, the glue's, the user's). Nothing on 3.12 and later."""
    if sys.version_info >= (3, 12):
        return
    from dask._expr import Expr

    own = vars(Expr).get("__init_subclass__")
    if getattr(getattr(own, "__func__", None), "unlocks", False):
        return
    for name, module in list(sys.modules.items()):
        if module is not None and (name == "dask" or name.startswith("dask.")):
            for value in list(vars(module).values()):
                if isinstance(value, type) and value.__module__ == name:
                    _unlock(value)
    stack = [Expr]
    while stack:
        cls = stack.pop()
        _unlock(cls)
        stack.extend(cls.__subclasses__())

    def unlocked_subclass(cls, **kwargs):
        if own is None:
            super(Expr, cls).__init_subclass__(**kwargs)
        else:
            own.__get__(None, cls)(**kwargs)
        _unlock(cls)

    unlocked_subclass.unlocks = True
    Expr.__init_subclass__ = classmethod(unlocked_subclass)


def expr_class(name):
    """One of the expression classes (EXPR_CLASSES), its module imported at
    first use (it imports Dask)."""
    return getattr(importlib.import_module(f"{GLUE}.{EXPR_CLASSES[name]}"), name)


def _ours(kind):
    """Whether `kind` is a class of the glue's expression modules."""
    return kind.__module__ in _EXPR_MODULES


def _of_kind(expr, *names):
    """Whether `expr` is of one of the glue's expression classes `names`,
    told without importing their modules."""
    kind = type(expr)
    return kind.__name__ in names and _ours(kind)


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
    return _any_below(top, lambda expr: _of_kind(expr, "DaskSort"))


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
    if not is_dataframe_like(expr._meta) or _ours(type(expr)):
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
    return expr if _of_kind(expr, "DaskInOrder") else None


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
        if _of_kind(expr, kind_name):
            found[key] = expr
            out = replaced(expr)
        elif _in_order(expr) is not None and depth <= 200:
            out = over(expr.frame, depth + 1)
        elif depth > 200 or not through(expr) or _ours(kind):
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


class WalkedWhenRead:
    """Mix-in of an expression class: its graph made when read, of its
    lowered expression's layers (GraphWhenRead, walked). Dask asks an
    expression of a module not its own for its graph to tell it is one (a
    map over it asks at once), which Dask's own walk would make whole, or
    fail at a sort below not yet lowered."""

    def __dask_graph__(self):
        return GraphWhenRead(self, walked=True)


class GraphWhenRead(collections.abc.Mapping):
    """An expression's graph, made when first read. With `walked`, the
    lowered expression's layers as Dask walks them (where the lowered
    expression is of this package too, and asks the same)."""

    def __init__(self, expr, walked=False):
        self.expr, self.walked = expr, walked

    @cached_attribute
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
            if _of_kind(expr, "DaskSort") and _made_graph(expr.operands[0]) is None:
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
        if (any_order and _of_kind(expr, "DaskSort", "DaskEnds")) or \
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
