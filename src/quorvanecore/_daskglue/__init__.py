"""Python that Dask runs for tabshaper's steps on Dask frames: the
partition functions of the steps, the formula column as each partition
computes it, and the sort, the ends, the joins and the made graph as Dask
expressions. Dask and a distributed scheduler find the functions by
reference at this package (every function of the modules below is named
here, with this package as its module, so graphs and worksheets pickled
before and after the modules were split find them), and the expression
classes at their own modules.

The package imports pandas and numpy only: the expression classes are
module-level code of modules that import Dask at their top (sorting, ends,
joins, graphs), imported at first use of a Dask frame, so the pandas paths
that share helpers here need no Dask. The package still hands each class
out by name, for graphs pickled when the classes carried its name.

Modules: ranking (codes, orders, summaries, the cut), moving (the rows'
three paths and the one rebuild), layout (the layout rule and the filled
ends), exprs (what the steps call to set the expressions into a frame, and
the graphs kept per expression), sorting (the sort and its parts), ends
(the filled ends and the in-order mark), joins (the joins through Dask's
shuffle), graphs (the made graph), steps (the steps' partition functions),
formulas."""
# The Dask sort: a frame computed as one piece (Dask's compute joins the
# partitions first) is sorted whole, stably, in one pandas sort that reads
# the source once. Its partitions (a partition at a time, head, tail,
# saves) are made by one graph that decides where each row goes as it
# runs, so what was computed before, or what a source held when the graph
# was made, plays no part:
# - each partition sorted on the whole key (every sort column in its
#   direction, missing values last) gives evenly spaced rows of its order,
#   with their places in it (sort_summary);
# - one task joins those into the cut (sort_cuts): the rows of the whole
#   frame in the order of the key and then of the frame (pandas' stable
#   order, in which no two rows are equal) cut into as many runs as there
#   are partitions. The rows of one key may so fall in two neighbouring
#   partitions, each part in the frame's order, laid out by the layout
#   rule (even_cut): the first and the last partition hold at least an
#   even share of rows (rounded down), the others about as many each, none
#   empty while the frame has at least as many rows as partitions, however
#   few values its key has. Where the
#   partitions already hold runs of that order, as evenly, no row moves;
# - each partition's rows go to the partitions the cut gives them
#   (cut_partitions): with few partitions through a piece for each
#   (sort_split, sort_pieces), each partition joined from its pieces in the
#   frame's order; with many, on a scheduler in this process, each
#   partition's split handed on whole by one task (split_rows,
#   sort_gathered), so the tasks grow with the partitions, not with their
#   square; with a distributed client, through Dask's own shuffle on the
#   partition numbers (sort_assign), the rows' places in the frame carried
#   along in a column of their own (sort_placed reads them), as the shuffle
#   gives rows in any order;
# - each partition is joined from the rows sent to it, in their types, and
#   sorted stably by one function (sort_joined) whichever way they moved,
#   so equal keys keep the frame's order, every compute, head, tail and
#   partition gives one order, and every partition the frame's types.
# Later steps are not moved under the sort, where they would sort other
# rows; only a step that keeps or drops each row by that row alone (see
# ends_filled), Dask's join into one partition, a head and a tail are.
# Categories Dask has not read yet (a CSV or Parquet read, a retype) are
# read from the partitions: each partition's own order is kept where one
# gives them in an order of its own (a Parquet file's), and they are
# sorted, as pandas makes them from the values, where every partition's
# are sorted (a CSV read, a retype).

from . import exprs, formulas, layout, moving, ranking, steps


def _named_here(modules):
    names = {}
    for module in modules:
        for name, value in vars(module).items():
            if getattr(value, "__module__", None) == module.__name__ and not name.startswith("__"):
                value.__module__ = __name__
                names[name] = value
            elif name.isupper() or (name.startswith("_") and name[1:].isupper()):
                names.setdefault(name, value)
    return names


globals().update(_named_here((ranking, moving, layout, exprs, steps, formulas)))


def __getattr__(name):
    # The expression classes need Dask: their modules are imported at first
    # use. Graphs pickled when the classes carried this package's name find
    # them here.
    if name in exprs.EXPR_CLASSES:
        return exprs.expr_class(name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
