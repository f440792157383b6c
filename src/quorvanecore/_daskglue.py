"""Python that Dask runs for tabshaper's steps on Dask frames: the
partition functions of the steps, the formula column as each partition
computes it, and the sort as a Dask expression. Dask and a distributed
scheduler find these by reference (module and name); the native kernels
stay in the extension module.

The module imports pandas and numpy only: Dask is imported where it is used,
and the sort's expression class is made at first use (`DaskSort`), so the
pandas paths that share helpers here need no Dask."""
import collections
import collections.abc
import functools
import os
import threading

import numpy as np
import pandas as pd
from pandas._libs.tslib import first_non_null
from pandas.core.dtypes.cast import find_common_type


# The Dask sort: a frame computed as one piece (Dask's compute joins the
# partitions first) is sorted whole, stably, in one pandas sort that reads
# the source once. Its partitions (a partition at a time, head, saves) are
# ordered by hidden keys the partitions add, dropped after:
# - a first key the rows are cut into partitions by, with missing values
#   at the end of the cut, as pandas puts them last in both directions:
#   whole numbers for numbers, date-times, durations and categorical
#   columns (their codes: the category order pandas sorts by), a missing
#   value beyond all others; text as "1" + the text with a missing value as
#   "2" (last) or "0" (last when descending). Plain whole numbers and truth
#   values, never missing, are cut as they are. The cut points come from
#   evenly spaced values of each partition, read from delayed objects (see
#   cuts_of); each row carries the number of its partition into Dask's
#   shuffle (set_index on it) and its label, put back after;
# - each row's place in the frame: each partition is put back in the
#   frame's order before the keys sort it stably, so equal keys keep their
#   order and every compute, head and partition gives one order.
# Later steps are not moved under the sort, where they would sort other
# rows; only Dask's join into one partition is.
# Categories Dask has not read yet (a CSV or Parquet read, a retype) are
# read from the partitions: each partition's own order is kept where one
# gives them in an order of its own (a Parquet file's), and they are
# sorted, as pandas makes them from the values, where every partition's
# are sorted (a CSV read, a retype).

def lead_values(col, up):
    """The column as the first key the rows are cut into partitions by:
    whole numbers or "1"/"2"/"0"-led texts, missing values beyond every
    other, in the key's order."""
    na = col.isna().to_numpy()
    dtype = col.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        values = col.cat.codes.to_numpy(dtype="int64", copy=True)
    elif dtype.kind in "mM":
        values = col.array.asi8.copy()
    elif dtype.kind in "ib" or (dtype.kind == "u" and dtype.itemsize < 8):
        values = col.to_numpy(dtype="int64", na_value=0)
    elif dtype.kind in "fu":
        # A decimal's bits, read as a whole number, order as the decimal
        # once the negative ones are turned over (-0.0 is 0.0 first).
        bits = (col.to_numpy(dtype="float64", na_value=np.nan) + 0.0).view("int64")
        values = np.where(bits < 0, bits ^ np.int64(0x7FFFFFFFFFFFFFFF), bits)
    elif pd.api.types.infer_dtype(col, skipna=True) in ("string", "empty"):
        texts = col.astype(object).to_numpy(copy=True)
        texts[na] = ""
        values = ("1" + pd.Series(texts, index=col.index, dtype=object)).to_numpy()
        values[na] = "2" if up else "0"
        return values
    else:
        # Objects that are no text may not compare with each other or with a
        # missing value: one partition takes them all, pandas sorts it.
        return np.zeros(len(col), dtype="int64")
    # Whole numbers: the missing ones beyond every other, at the end of the
    # cut in either direction.
    values[na] = np.iinfo("int64").max if up else np.iinfo("int64").min
    return values


def cut_values(col, plain, up):
    """The values the rows are cut into partitions by: plain whole numbers
    and truth values (never missing) as they are, others as their first key."""
    return col.to_numpy() if plain else lead_values(col, up)


def sort_sample(part, plain, up, size):
    """Evenly spaced values of the partition's first key (its only column),
    with the number of rows each stands for."""
    values = np.sort(cut_values(part.iloc[:, 0], plain, up), kind="stable")
    at = np.unique(np.linspace(0, len(values) - 1, min(len(values), size)).round().astype("int64"))
    found = pd.Series([None], dtype=object)
    found.iloc[0] = (values[at], len(values) / len(at) if len(at) else 0.0)
    return found


def cut_in_place(samples, cuts, up):
    """Whether every row of the partitions sampled (in order) already goes
    to the partition it is in: no partition empty, as many as the cut
    makes, and each one's least and greatest values (a sample holds both)
    cut to its number."""
    if len(samples) != len(cuts) + 1 or any(not len(values) for values, _ in samples):
        return False
    for number, (values, _) in enumerate(samples):
        goes = partition_of(values[[0, -1]], cuts, up)
        if goes[0] != number or goes[1] != number:
            return False
    return True


def partition_of(values, cuts, up):
    """The partition each first-key value goes to: rows of one key to one
    partition, the partitions following the key, rising or falling with
    the sort."""
    goes = np.searchsorted(np.asarray(cuts, dtype=values.dtype), values, side="left")
    return goes if up else len(cuts) - goes


def cut_points_of(samples, count):
    """Cut points that share the rows about evenly among at most `count`
    partitions: rising values of the first key, none twice."""
    samples = [(values, weight) for values, weight in samples if len(values)]
    if not samples or count < 2:
        return []
    joined = np.concatenate([values for values, _ in samples])
    weights = np.concatenate([np.full(len(values), weight) for values, weight in samples])
    order = np.argsort(joined, kind="stable")
    joined, weights = joined[order], np.cumsum(weights[order])
    at = np.searchsorted(weights, weights[-1] * np.arange(1, count) / count, side="left")
    cuts = joined[np.minimum(at, len(joined) - 1)]
    # Each partition ends at a value some row holds, and the last holds the
    # greatest: none is empty.
    keep = np.ones(len(cuts), dtype=bool)
    keep[1:] = cuts[1:] != cuts[:-1]
    keep &= cuts != joined[-1]
    return cuts[keep].tolist()


def sort_keys(part, cut_at, plain, lead, place, label, target, up, cuts, partition_info=None):
    """The partition with its hidden keys: the first key's cut form, each
    row's place in the frame and its label, and the partition it goes to."""
    out = part.copy(deep=False)
    values = cut_values(part.iloc[:, cut_at], plain, up)
    if not plain:
        out[lead] = values
    number = partition_info["number"] if partition_info else 0
    out[place] = (np.int64(number) << 40) + np.arange(len(part), dtype="int64")
    out[label] = part.index
    out[target] = partition_of(values, cuts, up)
    return out


def whole_numbers(col):
    """The column as whole numbers in its own order, or None."""
    dtype = col.dtype
    if isinstance(dtype, pd.CategoricalDtype) or isinstance(dtype, np.dtype) and (
            dtype.kind in "ib" or dtype.kind == "u" and dtype.itemsize < 8):
        return None if col.isna().any() else (
            col.cat.codes if isinstance(dtype, pd.CategoricalDtype) else col).to_numpy().astype("int64")
    return None


def sort_part(part, place, label, index_name, keys, directions, lead, width):
    """A cut partition in the sort's order, with its rows' labels back and
    the hidden keys dropped."""
    places = part[place].to_numpy()
    order = None
    if len(keys) == 1:
        # One key whose whole-number form orders it exactly: one sort of
        # the numbers, the places breaking ties.
        col = part[keys[0]]
        dtype = col.dtype
        exact = lead is not None and (isinstance(dtype, pd.CategoricalDtype) or dtype.kind in "mMfib" or (
            dtype.kind == "u" and dtype.itemsize < 8))
        values = part[lead].to_numpy() if exact else whole_numbers(col)
        if values is not None:
            order = np.lexsort((places, values if directions[0] else ~values))
    if order is None:
        in_order = np.argsort(places, kind="stable")
        ordered = part[keys].take(in_order).reset_index(drop=True)
        by_keys = ordered.sort_values(keys, ascending=directions, kind="stable", na_position="last").index.to_numpy()
        order = in_order[by_keys]
    rows = part.take(order)
    out = rows.iloc[:, :width]
    out.index = pd.Index(rows[label]).rename(index_name)
    return out


def sort_whole(part, by, directions):
    col = part[by[0]] if len(by) == 1 else None
    if col is None or not isinstance(col, pd.Series) or not isinstance(col.dtype, np.dtype) or \
            col.dtype.kind not in "biufmM" or len(col) < 2:
        return part.sort_values(by, ascending=directions, kind="stable", na_position="last")
    # One plain number key: numpy's stable sort is a merge sort, several
    # times slower than its quicksort. The quicksort's order, with each run
    # of equal keys put back in frame order, is the stable one.
    values = col.to_numpy()
    if values.dtype.kind in "mM":
        values = values.view("int64")
    elif values.dtype.kind == "b":
        values = values.astype("int8")
    missing = col.isna().to_numpy()
    at = np.flatnonzero(~missing) if missing.any() else np.arange(len(values))
    keys = values[at]
    n = len(keys)
    if keys.dtype.kind in "iu" and n:
        low, high = int(keys.min()), int(keys.max())
        if (high - low + 1) * n < 2 ** 63:
            # Whole numbers of a narrow range: the key and the place in one
            # whole number, sorted once.
            wide = keys.astype("int64" if keys.dtype.kind == "i" else "uint64", copy=False)
            lead = wide - wide.dtype.type(low) if directions[0] else wide.dtype.type(high) - wide
            joined = lead.astype("int64", copy=False) * n + np.arange(n, dtype="int64")
            joined.sort()
            return part.take(np.concatenate((at[joined % n], np.flatnonzero(missing))))
    if not directions[0]:
        keys = -keys if keys.dtype.kind == "f" else ~keys
    order = np.argsort(keys, kind="quicksort")
    keys = keys[order]
    runs = np.empty(n, dtype="int64")
    if n:
        runs[0] = 0
        np.cumsum(keys[1:] != keys[:-1], out=runs[1:])
        if runs[-1] < n - 1:
            # Runs first, places within a run after: one whole number each.
            runs *= n
            runs += order
            runs.sort()
            order = runs % n
    return part.take(np.concatenate((at[order], np.flatnonzero(missing))))


def first_rows(part, by, directions, n):
    """The partition's first `n` rows in the sort's order, kept in the
    frame's order: a stable sort of the partitions' first rows joined gives
    the frame's first rows."""
    if len(part) <= n:
        return part
    at = sort_whole(part.set_axis(pd.RangeIndex(len(part))), by, directions).index[:n].to_numpy()
    return part.take(np.sort(at))


def partition_categories(part, names):
    return pd.Series([tuple(tuple(part[name].cat.categories) for name in names)], dtype=object)


def known_categories(frame, names):
    meta = frame._meta
    names = [names] if isinstance(names, str) else list(names)
    names = [name for name in dict.fromkeys(names) if isinstance(meta[name], pd.Series)
             and isinstance(meta[name].dtype, pd.CategoricalDtype) and not frame[name].cat.known]
    if not names:
        return frame
    each = frame[names].map_partitions(partition_categories, names, meta=(None, object)).compute().tolist()
    frame = frame.copy()
    for i, name in enumerate(names):
        lists = [categories[i] for categories in each]
        union = pd.Index(list(dict.fromkeys(c for categories in lists for c in categories)),
                         dtype=meta[name].cat.categories.dtype)
        if all(pd.Index(categories).is_monotonic_increasing for categories in lists):
            union = union.sort_values()
        frame[name] = frame[name].cat.set_categories(union)
    return frame


def unused_name(columns, base):
    k = 0
    while f"{base}{k}" in columns:
        k += 1
    return f"{base}{k}"


class GraphWhenRead(collections.abc.Mapping):
    """An expression's graph, made when first read."""

    def __init__(self, expr):
        self.expr = expr

    @functools.cached_property
    def graph(self):
        return self.expr.lower_completely().__dask_graph__()

    def __getitem__(self, key):
        return self.graph[key]

    def __iter__(self):
        return iter(self.graph)

    def __len__(self):
        return len(self.graph)


# Cut points already read, by the sorted frame's name at the step, the key
# and the direction. Dask rewrites the frame below a sort as it optimizes
# and lowers a chain (and the names with it); the name at the step stays
# with the sort, so every pass and every later step reuses them.
_cuts_read = collections.OrderedDict()
_cuts_lock = threading.Lock()
_CUTS_KEPT = 1024


def cuts_of(frame, source, name, plain, up, below=None):
    """The cut points of `frame`'s partitions on column `name`, read once
    per `source` (the name of the frame at the step), key and direction;
    and where every row was found in the partition it goes to, what fixed
    the rows then (rows_print of `below`, the frame's expression), else
    None."""
    import dask

    key = (source, name, plain, up)
    with _cuts_lock:
        if key in _cuts_read:
            _cuts_read.move_to_end(key)
            return _cuts_read[key]
    # Taken before the rows are read: a file changed while they are read
    # differs from it after.
    fixed = None if below is None else rows_print(below)
    count = frame.npartitions
    samples = frame[[name]].map_partitions(sort_sample, plain, up, max(100, 4 * count), meta=(None, object))
    # Taken as delayed objects, the graph is made here: a scheduler running in
    # this process would otherwise make it while a thread waiting for the cut
    # holds Dask's lock on expressions' divisions, which it needs too.
    found = dask.compute(*samples.to_delayed())
    samples = [s.iloc[0] for s in found if len(s)]
    cuts = cut_points_of(samples, count)
    in_place = fixed is not None and len(samples) == count and cut_in_place(samples, cuts, up)
    cuts = cuts, fixed if in_place else None
    with _cuts_lock:
        _cuts_read[key] = cuts
        while len(_cuts_read) > _CUTS_KEPT:
            _cuts_read.popitem(last=False)
    return cuts


# Frames optimized once and kept as their graphs, by the name of the
# expression they were made from. Dask's rewrites of a chain walk each path
# through it, and a frame read both by a step and by the column it adds
# doubles the paths at each step, so a chain would cost twice as much with
# every step. A sort's input, and the frame a step reads at the step, are
# taken so: the rewrites stop at the graph, and each later one is made over
# the graphs already made below it.
_graphs_made = collections.OrderedDict()
_graphs_lock = threading.Lock()
_GRAPHS_KEPT = 64
# What each kept graph was made from, by the graph's name (rows_print).
_graph_origins = {}


def graph_of(expr):
    """`expr` as a frame of its optimized graph, made once."""
    from dask.dataframe.dask_expr import new_collection
    from dask.dataframe.dask_expr.io.io import FromGraph

    key = expr._name
    with _graphs_lock:
        if key in _graphs_made:
            _graphs_made.move_to_end(key)
            return _graphs_made[key]
        made = dict(_graphs_made)
    frame = new_collection(_over_made(expr, made, {}, 0)).optimize()
    out = FromGraph(dict(frame.__dask_graph__()), frame._meta, frame.divisions, frame.__dask_keys__(),
                    "qvn-graph", _determ_token=key)
    with _graphs_lock:
        _graphs_made[key] = out
        _graph_origins[out._name] = expr
        while len(_graphs_made) > _GRAPHS_KEPT:
            _, gone = _graphs_made.popitem(last=False)
            _graph_origins.pop(gone._name, None)
    return out


def _over_made(expr, made, done, depth):
    """`expr` with the parts that have graphs made taken as those, each part
    rebuilt once however many paths reach it."""
    key = expr._name
    if key in done:
        return done[key]
    if key in made:
        out = made[key]
    elif depth > 300:
        out = expr
    else:
        operands = [_over_made(op, made, done, depth + 1) if hasattr(op, "_name") and hasattr(op, "operands")
                    else op for op in expr.operands]
        changed = any(new is not old for new, old in zip(operands, expr.operands))
        out = type(expr)(*operands) if changed else expr
    done[key] = out
    return out


# Whether a frame's rows are fixed by its name. Dask names a frame by its
# steps and sources, never by what a source holds now, so a file rewritten
# under the same name gives other rows. A sort that skips the shuffle for
# rows already in their partitions relies on the rows staying where the
# cut found them: it skips only where the rows are known to be fixed (frames
# made from pandas, which Dask copies, and local CSV files unchanged since,
# by their status), every step below is of Dask, pandas, numpy or this
# package, and no callable there is of the caller's own (which may read
# anything). Any other frame has its rows moved by the shuffle every time.
_prints_found = collections.OrderedDict()
_prints_lock = threading.Lock()
_PRINTS_KEPT = 4096
_KNOWN_MODULES = ("dask", "pandas", "numpy", "pyarrow", "quorvanecore", "operator", "_operator", "builtins",
                  "math", "datetime", "decimal")
# Calls of those modules that may give other rows each time.
_UNFIXED_CALLS = ("sample", "eval", "exec", "open", "input", "__import__")


def _known_module(module):
    if not isinstance(module, str) or "random" in module.split("."):
        return False
    return any(module == known or module.startswith(known + ".") for known in _KNOWN_MODULES)


def _fixed_value(value, depth=0):
    """Whether an operand holds plain data and callables of known modules
    only: a value that gives the same each time it is used."""
    if depth > 20:
        return False
    if value is None or isinstance(value, (bool, int, float, complex, str, bytes, slice, range)):
        return True
    if isinstance(value, (list, tuple, set, frozenset)):
        return all(_fixed_value(item, depth + 1) for item in value)
    if isinstance(value, dict):
        return all(_fixed_value(k, depth + 1) and _fixed_value(v, depth + 1) for k, v in value.items())
    if type(value).__module__ == "dask._task_spec":
        # Dask's wrapping of arguments: data, or a call of a known function
        # on fixed arguments that reads no other key.
        from dask._task_spec import DataNode, Task

        if isinstance(value, DataNode):
            return _fixed_value(value.value, depth + 1)
        return isinstance(value, Task) and not value.dependencies and _fixed_value(value.func, depth + 1) and \
            _fixed_value(value.args, depth + 1) and _fixed_value(value.kwargs, depth + 1)
    if hasattr(value, "__dask_graph__") or _is_expr(value):
        return False  # delayed work, or a frame not walked: anything may run
    if isinstance(value, FormulaColumn):
        # Whole-column formulas call no function of the caller's, and those
        # that change each time are refused on Dask.
        return bool(value.fast)
    if isinstance(value, functools.partial):
        return _fixed_value(value.func, depth + 1) and _fixed_value(value.args, depth + 1) and \
            _fixed_value(value.keywords, depth + 1)
    if callable(value):
        module = getattr(value, "__module__", None) if not hasattr(value, "method") else type(value).__module__
        name = str(getattr(value, "__name__", getattr(value, "method", "")))
        return _known_module(module) and name not in _UNFIXED_CALLS
    if isinstance(value, np.ndarray):
        return value.dtype != object
    return _known_module(type(value).__module__)


def _local_csv_file(block):
    """The local file a CSV read's block reads, or None."""
    task = block
    if not hasattr(task, "func") and hasattr(task, "__dask_graph__"):
        tasks = list(dict(task.__dask_graph__()).values())
        task = tasks[0] if len(tasks) == 1 else None
    if isinstance(task, tuple) and task:
        func, args = task[0], task[1:]
    else:
        func, args = getattr(task, "func", None), getattr(task, "args", ())
    if getattr(func, "__name__", None) != "read_block_from_file" or not args:
        return None
    if not _known_module(getattr(func, "__module__", None)):
        return None
    opened = getattr(args[0], "value", args[0])
    fs, path = getattr(opened, "fs", None), getattr(opened, "path", None)
    protocol = getattr(fs, "protocol", None)
    protocol = protocol if isinstance(protocol, tuple) else (protocol,)
    if not isinstance(path, str) or "file" not in protocol:
        return None
    return path


def _csv_files(expr):
    """The local files of a CSV read (Dask's read_csv), or None."""
    func = expr.operand("func")
    if not isinstance(func, functools.partial) or getattr(func.func, "__name__", None) != "_read_csv" or \
            not getattr(func.func, "__module__", "").startswith("dask.dataframe.io.csv"):
        return None
    if not _fixed_value(func.keywords) or not _fixed_value(func.args):
        return None
    iterables = expr.operand("iterables")
    if not isinstance(iterables, (list, tuple)) or not iterables or not _fixed_value(list(iterables[1:])):
        return None
    files = []
    for block in iterables[0]:
        path = _local_csv_file(block[0] if isinstance(block, tuple) and len(block) == 1 else block)
        if path is None:
            return None
        files.append(path)
    if not _fixed_value(expr.operand("args")) or not _fixed_value(expr.operand("kwargs")):
        return None
    return frozenset(files)


def _is_expr(value):
    return hasattr(value, "_name") and hasattr(value, "operands")


def _files_below(top):
    """The local files the rows of expression `top` are read from, when
    its rows are fixed by them and its name; None otherwise. Walked without
    recursion, each expression once however many paths reach it."""
    done = {}
    stack = [(top, False)]
    while stack:
        expr, ready = stack.pop()
        key = expr._name
        if key in done:
            continue
        if not ready:
            with _prints_lock:
                if key in _prints_found:
                    done[key] = _prints_found[key]
                    continue
        kind = type(expr)
        name = kind.__name__
        through = None  # the one expression whose rows these are
        if not _known_module(kind.__module__):
            files = None
        elif name == "FromPandas":
            files = frozenset()
        elif name in ("FromMap", "FromMapProjectable"):
            files = _csv_files(expr)
        elif name == "FromGraph":
            with _graphs_lock:
                through = _graph_origins.get(key)
            files = None
        elif name == "FusedIO":
            through = expr.operands[0]
            files = None
        elif any(base.__name__ == "IO" for base in kind.__mro__):
            files = None
        else:
            below = [op for op in expr.operands if _is_expr(op)]
            if not ready:
                if all(_fixed_value(op) for op in expr.operands if not _is_expr(op)):
                    stack.append((expr, True))
                    stack.extend((op, False) for op in below if op._name not in done)
                    continue
                files = None
            else:
                found = [done[op._name] for op in below]
                files = None if any(f is None for f in found) else frozenset().union(*found)
        if through is not None and _is_expr(through):
            if not ready:
                stack.append((expr, True))
                stack.append((through, False))
                continue
            files = done[through._name]
        done[key] = files
        with _prints_lock:
            _prints_found[key] = files
            while len(_prints_found) > _PRINTS_KEPT:
                _prints_found.popitem(last=False)
    return done[top._name]


def rows_print(expr):
    """What fixes the rows of `expr` besides its name: the status (device,
    inode, size, times) of each local file it reads, or None where its rows
    may change under one name."""
    files = _files_below(expr)
    if files is None:
        return None
    stats = []
    for path in sorted(files):
        try:
            st = os.stat(path)
        except OSError:
            return None
        stats.append((path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns))
    return tuple(stats)


def _sort_class():
    from dask.dataframe.dask_expr import new_collection
    from dask.dataframe.dask_expr._expr import Expr, Head
    from dask.dataframe.dask_expr._repartition import Repartition
    from dask.dataframe.dask_expr._shuffle import Shuffle

    class DaskSort(Expr):
        """The sort as a Dask expression. `source` is the sorted frame's name
        at the step, which its cut points are kept by."""

        _parameters = ["frame", "by", "directions", "source"]

        @classmethod
        def sorted(cls, frame, by, directions):
            return new_collection(cls(frame.expr, tuple(by), tuple(directions), frame.expr._name))

        @functools.cached_property
        def _meta(self):
            return self.frame._meta

        def _cut(self):
            """Whether the key is cut as it is and the partitions' cut
            points, and what fixed the rows when all were found in their
            partitions (else None); None for a frame of one partition."""
            if self.frame.npartitions == 1:
                return None
            meta = self.frame._meta
            dtype = meta[self.by[0]].dtype
            plain = isinstance(dtype, np.dtype) and dtype.kind in "iub"
            return (plain, *cuts_of(new_collection(graph_of(self.frame)), self.source, self.by[0], plain,
                                    self.directions[0], self.frame))

        def _divisions(self):
            cut = self._cut()
            return (None, None) if cut is None else (None,) * (len(cut[1]) + 2)

        def __dask_graph__(self):
            # Dask takes an expression of its own for a collection by its
            # module; of another module it asks for the graph (a later step's
            # check that the sort is a collection): made when read, as its
            # cut reads the source.
            return GraphWhenRead(self)

        def _simplify_up(self, parent, dependents):
            # Dask's compute asks for one partition: the frame is joined first
            # and sorted whole, with no cut and no shuffle.
            if isinstance(parent, Repartition) and parent.operand("new_partitions") == 1:
                return type(self)(type(parent)(self.frame, *parent.operands[1:]), *self.operands[1:])
            # A head (of any partitions, as Dask's own sort gives it) is the
            # first rows of each partition joined and sorted whole.
            if type(parent) is Head and not isinstance(self.frame, Repartition):
                n = parent.operand("n")
                firsts = new_collection(self.frame).map_partitions(first_rows, list(self.by), list(self.directions), n,
                                                                   meta=self.frame._meta)
                joined = Repartition(firsts.expr, new_partitions=1)
                return Head(type(self)(joined, *self.operands[1:]), n, 1)

        def _lower(self):
            frame, by, directions = new_collection(graph_of(self.frame)), list(self.by), list(self.directions)
            meta = self.frame._meta
            cut = self._cut()
            if cut is None or cut[2] is not None and rows_print(self.frame) == cut[2]:
                # One partition, or every row in the partition the cut gives
                # it (the frame was sorted on a key in the same order) and
                # the rows those the cut read: each partition sorted stably
                # where it is gives what the shuffle would. The index no
                # longer rises through the rows: no divisions.
                return frame.map_partitions(sort_whole, by, directions, meta=meta, clear_divisions=True).expr
            cut_at = meta.columns.get_loc(by[0])
            plain, cuts, _ = cut
            lead, place, label, target = (unused_name(meta.columns, f"__qvn_sort_{role}_")
                                          for role in ("lead", "place", "label", "target"))
            # Dask's shuffle sends a row to the partition its "_partitions"
            # column names.
            direct = "_partitions" not in meta.columns
            if direct:
                target = "_partitions"
            up = directions[0]
            args = (cut_at, plain, None if plain else lead, place, label, target, up, cuts)
            keyed = frame.map_partitions(sort_keys, *args, meta=sort_keys(meta, *args))
            # Each row goes to the partition its number names, through Dask's
            # shuffle; every partition is then sorted on its own. The shuffle
            # reads the frame once: set_index would read it twice (the column
            # and the frame), and each sort below twice again, which Dask's
            # rewrites of the chain walk path by path.
            if direct:
                cut = new_collection(Shuffle(keyed.expr, target, len(cuts) + 1, True))
            else:
                cut = keyed.set_index(target, divisions=list(range(len(cuts) + 2)))
            return cut.map_partitions(sort_part, place, label, meta.index.name, by, directions,
                                      None if plain else lead, len(meta.columns), meta=meta,
                                      clear_divisions=True).expr

    DaskSort.__module__, DaskSort.__qualname__ = __name__, "DaskSort"
    return DaskSort


def __getattr__(name):
    # The sort's class needs Dask: made at first use, and found by
    # reference (a scheduler unpickling it) as an attribute of the module.
    if name == "DaskSort":
        cls = globals()["DaskSort"] = _sort_class()
        return cls
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def lean_columns(frame, names):
    """`frame[names]` of a Dask frame, read from below the column
    assignments of later steps that set none of those columns: Dask rewrites
    a frame's whole chain of steps each time part of it is computed, so a
    step that computes a few columns at the step would otherwise cost more
    with every step before it. Only Dask's own column assignments and column
    picks are looked through; any other step (a filter, a rename) may change
    the rows or the names, and stops the search there. Another frame is
    given `frame[names]`."""
    if not hasattr(frame, "expr"):
        return frame[names]
    expr = _lean_stop(frame.expr, set(names), False)
    if expr is frame.expr:
        return frame[names]
    from dask.dataframe.dask_expr import new_collection

    return new_collection(expr)[names]


def _lean_stop(expr, wanted, any_order):
    """Where the lean read of `wanted` stops: the expression it reads. With
    `any_order` (a read whose result does not depend on the rows' order)
    sorts are looked through too."""
    while hasattr(expr, "operands"):
        kind = type(expr)
        operands = expr.operands
        if any_order and kind.__module__ == __name__ and kind.__name__ == "DaskSort":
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


# Partition functions of the Dask forms of the column steps. Each partition
# is worked as pandas works the whole frame; what depends on the whole
# column (a date format, a number of pieces, whether a value is missing) is
# found first and passed in, so every partition agrees with the frame's
# declared types.

def first_text(part):
    values = part.to_numpy(dtype=object)
    i = first_non_null(values)
    return pd.Series(values[i:i + 1] if i >= 0 else values[:0], dtype=object)


def first_value(col):
    import dask

    # Partitions are read in order, 1, 2, 4, ... at a time, until one holds
    # a value: usually the first partition alone is computed.
    start, size, count = 0, 1, col.npartitions
    while start < count:
        stop = min(count, start + size)
        found = dask.compute(*[col.partitions[i].map_partitions(first_text, meta=(col.name, object))
                               for i in range(start, stop)])
        for values in found:
            if len(values):
                return values.iloc[0]
        start, size = stop, size * 2
    return None


def to_datetime(part, fmt, dtype=None):
    if fmt is None:
        dates = pd.to_datetime(part, errors="coerce")
    else:
        dates = pd.to_datetime(part, errors="coerce", format=fmt)
    # A partition without a date has no zone to show.
    if dtype is not None and dates.dtype != dtype and dates.isna().all():
        dates = pd.Series(pd.NaT, index=dates.index, dtype=dtype, name=dates.name)
    return dates


def map_codes(part, mapping, carrier, nan_key):
    # A categorical column maps to categories only when no value is
    # missing: a missing row ahead of the partition stands for the missing
    # values elsewhere in the column. pandas finds the number of its missing
    # values only under numpy's own NaN object (`nan_key`), which a worker
    # receives as another one.
    if nan_key:
        mapping = {np.nan if isinstance(k, float) and k != k else k: v for k, v in mapping.items()}
    if not carrier:
        return part.map(mapping)
    head = pd.Series([None], dtype=part.dtype, name=part.name)
    mapped = pd.concat([head, part]).map(mapping).iloc[1:]
    mapped.index = part.index
    return mapped


def split_width(part, pat, n):
    # The width pandas' expanded split gives: the longest list of pieces,
    # 1 when no value has any, 0 without rows.
    if not len(part):
        return pd.Series([0])
    if isinstance(pat, str) and len(pat) == 1 and part.dtype == object:
        # A one-character separator is literal: counting it is cheaper than
        # splitting (pandas takes n of 0 or below as no limit).
        counts = [v.count(pat) for v in part.tolist() if isinstance(v, str)]
        if n is not None and n > 0:
            counts = [min(c, n) for c in counts]
        return pd.Series([max(counts) + 1 if counts else 1])
    longest = part.str.split(pat=pat, n=n).str.len().max()
    return pd.Series([1 if pd.isna(longest) else int(longest)])


def split(part, name, pat, n, names):
    col = part[name]
    pieces = col.str.split(pat=pat, n=n, expand=True)
    texts = object if col.dtype == object or isinstance(col.dtype, pd.CategoricalDtype) else col.dtype
    dtype = pd.Series(["a"], dtype=texts).str.split(pat=pat, n=n, expand=True)[0].dtype
    have = len(pieces.columns)
    if have < len(names):
        # As pandas pads a short row: None, or NaN across a row whose value
        # was NaN.
        if have and pieces[0].dtype == object:
            pad = [np.nan if v is np.nan else None for v in pieces[0].tolist()]
        else:
            pad = [None] * len(pieces)
        for j in range(have, len(names)):
            pieces[j] = pd.Series(pad, index=pieces.index, dtype=object)
    pieces = pieces.astype(dtype)
    pieces.columns = list(names)
    return part.join(pieces, how="left")


def numbers_dtype(part):
    # The type pandas gives the partition's numbers, and whether it tells
    # nothing of the whole column's: nullable numbers (of Dask's own text)
    # that are all missing are Float64, where pandas keeps Int64 for the
    # whole numbers beside them.
    if not len(part):
        return pd.Series([], dtype=object)
    numbers = pd.to_numeric(part)
    silent = isinstance(numbers.dtype, pd.api.extensions.ExtensionDtype) and bool(numbers.isna().all())
    found = pd.Series([None], dtype=object)
    found.iloc[0] = (numbers.dtype, silent)
    return found


def column_numbers_dtype(found):
    told = [dtype for dtype, silent in found if not silent] or [dtype for dtype, _ in found]
    return find_common_type(told)


def cast(part, dtype):
    return part.astype(dtype)


def fill_part(part, value):
    """A partition filled with the whole column's value (a lazy scalar
    Dask hands in computed): given to fillna itself, a head or tail of the
    frame would cut the scalar as it cuts the column, and fail."""
    return part.fillna(value=value)


def first_row(part):
    return part.iloc[:1]


def dates_as_text(part, unit):
    """Date-times as pandas writes the whole column: in `unit`, carried by a
    first row that holds it, dropped again."""
    if unit == "D":
        return part.astype("str")
    carrier = pd.Series([pd.Timestamp(0) + pd.Timedelta(1, unit)], dtype=part.dtype)
    text = pd.concat([carrier, part]).astype("str").iloc[1:]
    text.name = part.name
    return text


def partition_length(part):
    return pd.Series([len(part)], dtype="int64")


def numbered(part, ends):
    """The partition's rows numbered on, up to the running count of rows
    `ends` gives at its end."""
    end = int(ends.iloc[-1])
    part = part.copy(deep=False)
    part.index = pd.RangeIndex(end - len(part), end)
    return part


def pandas_group_types(part, declared):
    """A group-by result's partition in pandas' values and the declared
    types: nullable float aggregates with pandas' missing values where Dask
    leaves NaN, whole numbers and decimals as declared."""
    part = part.copy(deep=False)
    for i, dtype in enumerate(part.dtypes):
        col = part.iloc[:, i]
        if isinstance(dtype, (pd.Float32Dtype, pd.Float64Dtype)):
            part.isetitem(i, pd.array(col.to_numpy(dtype="float64", na_value=np.nan), dtype=dtype))
        elif isinstance(declared[i], np.dtype) and dtype != declared[i] and (
                (dtype.kind == "f" and declared[i].kind in "iu" and not col.isna().any())
                or (dtype.kind in "iu" and declared[i].kind == "f")):
            part.isetitem(i, col.astype(declared[i]))
    return part


def typed_token(values):
    """Dask's name for nullable pandas values: their type as well as their
    values."""
    from dask.base import normalize_token

    return type(values).__name__, repr(values.dtype), normalize_token(np.asarray(values))


def one_hot(part, name, prefix):
    return part.join(pd.get_dummies(part[name], prefix=prefix), how="left")


# Formulas. The value of whole-column code for a frame, as its column
# `name` on the frame's own index: the code runs over the rows numbered
# 0..n-1, as the whole-column forms make a column of a constant with that
# index, and assignment lines columns up by label, so on any other index (a
# filtered frame, a Dask partition past the first, a previewed row, labels
# twice) those rows would come out missing or fail.
def numbered_column(frame, name, code, forms):
    rows = frame.copy(deep=False)
    rows.index = pd.RangeIndex(len(frame.index))
    rows[name] = eval(code, {'__builtins__': {}}, {'df': rows, 'TabshaperC2': forms})
    return rows[name].set_axis(frame.index)


class PartitionForms:
    """The formula class as one partition sees it: the clock read at the
    step, and the place of the partition's first row in the whole frame."""

    def __init__(self, forms, now, today, start):
        self._forms, self._now, self._today, self._start = forms, now, today, start

    def __getattr__(self, name):
        return getattr(self._forms, name)

    def qvn_now_fast(self, engine, row_count):
        return self._now

    def qvn_today_fast(self, engine, row_count):
        return self._today

    def qvn_create_indices_fast(self, engine, row_count):
        return np.arange(self._start, self._start + row_count, dtype="int64").reshape(-1, 1)


class FormulaColumn:
    """A formula step's column as each partition of a Dask frame computes it,
    as the step computes a pandas frame. What a partition cannot see is
    handed to it: the clock, read once at the step (NOW and TODAY), and for
    CREATE_INDICES the running count of rows before it. `dtype` is the
    type every partition's column is given."""

    def __init__(self, executor, forms, fast, formula, step, column, registration, now, today, dtype=None):
        self.executor, self.forms, self.fast, self.formula = executor, forms, fast, formula
        self.step, self.column, self.registration = step, column, registration
        self.now, self.today, self.dtype = now, today, dtype

    def typed(self, dtype):
        return FormulaColumn(self.executor, self.forms, self.fast, self.formula, self.step, self.column,
                             self.registration, self.now, self.today, dtype)

    def __dask_tokenize__(self):
        # What the partitions compute: Dask would otherwise pickle the step.
        return ("qvn-formula", self.fast, self.formula, repr(self.column), self.registration, repr(self.now),
                repr(self.today), repr(self.dtype))

    def values(self, part, places=None):
        ts = self.executor
        if not self.fast:
            if len(part.index) == 0:
                return pd.Series([], index=part.index, dtype="float64", name=self.column)
            return ts._step_run_formula(part.copy(deep=False), self.step, self.registration)[self.column]
        start = 0
        if places is not None and len(places.index):
            start = int(places.iloc[0]) - 1
        code = ts._convert_to_pandas_function("PANDAS", len(part.index), self.formula, True, False)
        return numbered_column(part, self.column, ts._get_lambda_compiled(code),
                               PartitionForms(self.forms, self.now, self.today, start))

    def joined_dtype(self, found):
        """The dtype of the whole column, from each partition's (dtype, only
        missing values): pandas' join of the dtypes, where a partition holding
        only missing values (whose dtype the missing values chose) only asks
        for a dtype that can hold them."""
        if self.fast:
            kept = [dtype for dtype, missing in found if not missing]
            if not kept:
                return find_common_type([dtype for dtype, missing in found])
            dtype = find_common_type(kept)
            if len(kept) < len(found) and isinstance(dtype, np.dtype) and dtype.kind in "iub":
                dtype = find_common_type([dtype, np.dtype("float64")])
            return dtype
        return pd.Series(found).dtype


def formula_rows(part, form, places=None):
    return form.values(part, places).astype(form.dtype)


def formula_types(part, form, places=None):
    values = form.values(part, places)
    if len(values.index) == 0:
        return pd.Series([], dtype=object)
    if form.fast:
        return pd.Series([(values.dtype, bool(values.isna().all()))], dtype=object)
    # Per row, pandas types the column by the kinds of values it holds:
    # one value of each kind stands for the partition.
    return pd.Series(list({type(v): v for v in values.tolist()}.values()), dtype=object)


def ones(part):
    return pd.Series(1, index=part.index, dtype="int64")
