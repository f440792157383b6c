// Steps over rows (sort, group by, time sample), sampling, and the analysis
// of steps that need a Cloud Worker.
#include "qvkit/frames.hpp"
#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

// The Dask sort: a frame computed as one piece (Dask's compute joins the
// partitions first) is sorted whole, stably, in one pandas sort that reads
// the source once. Its partitions (a partition at a time, head, saves) are
// ordered by hidden keys the partitions add, dropped after:
// - a first key the rows are cut into partitions by, with missing values
//   at the end of the cut, as pandas puts them last in both directions:
//   whole numbers for numbers, date-times, durations and categorical
//   columns (their codes: the category order pandas sorts by), a missing
//   value beyond all others; text as "1" + the text with a missing value as
//   "2" (last) or "0" (last when descending). Plain whole numbers and truth
//   values, never missing, are cut as they are. The cut points come from
//   evenly spaced values of each partition, read from delayed objects (see
//   _qvn_cuts); each row carries the number of its partition into Dask's
//   shuffle (set_index on it) and its label, put back after;
// - each row's place in the frame: each partition is put back in the
//   frame's order before the keys sort it stably, so equal keys keep their
//   order and every compute, head and partition gives one order.
// Later steps are not moved under the sort, where they would sort other
// rows; only Dask's join into one partition is.
// Categories Dask has not read yet (a CSV or Parquet read, a retype) are
// read from the partitions: each partition's own order is kept where one
// gives them in an order of its own (a Parquet file's), and they are
// sorted, as pandas makes them from the values, where every partition's
// are sorted (a CSV read, a retype).
const char* const kDaskSort = R"PY(
def _qvn_lead_values(col, up):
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


def _qvn_cut_values(col, plain, up):
    """The values the rows are cut into partitions by: plain whole numbers
    and truth values (never missing) as they are, others as their first key."""
    return col.to_numpy() if plain else _qvn_lead_values(col, up)


def _qvn_sort_sample(part, plain, up, size):
    """Evenly spaced values of the partition's first key (its only column),
    with the number of rows each stands for."""
    values = np.sort(_qvn_cut_values(part.iloc[:, 0], plain, up), kind="stable")
    at = np.unique(np.linspace(0, len(values) - 1, min(len(values), size)).round().astype("int64"))
    found = pd.Series([None], dtype=object)
    found.iloc[0] = (values[at], len(values) / len(at) if len(at) else 0.0)
    return found


def _qvn_cut_points(samples, count):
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


def _qvn_sort_keys(part, cut_at, plain, lead, place, label, target, up, cuts, partition_info=None):
    """The partition with its hidden keys: the first key's cut form, each
    row's place in the frame and its label, and the partition it goes to."""
    out = part.copy(deep=False)
    values = _qvn_cut_values(part.iloc[:, cut_at], plain, up)
    if not plain:
        out[lead] = values
    number = partition_info["number"] if partition_info else 0
    out[place] = (np.int64(number) << 40) + np.arange(len(part), dtype="int64")
    out[label] = part.index
    # Rows of one first key go to one partition; the partitions follow the
    # first key, rising or falling with the sort.
    goes = np.searchsorted(np.asarray(cuts, dtype=values.dtype), values, side="left")
    out[target] = goes if up else len(cuts) - goes
    return out


def _qvn_whole_numbers(col):
    """The column as whole numbers in its own order, or None."""
    dtype = col.dtype
    if isinstance(dtype, pd.CategoricalDtype) or isinstance(dtype, np.dtype) and (
            dtype.kind in "ib" or dtype.kind == "u" and dtype.itemsize < 8):
        return None if col.isna().any() else (
            col.cat.codes if isinstance(dtype, pd.CategoricalDtype) else col).to_numpy().astype("int64")
    return None


def _qvn_sort_part(part, place, label, index_name, keys, directions, lead, width):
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
        values = part[lead].to_numpy() if exact else _qvn_whole_numbers(col)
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


def _qvn_sort_whole(part, by, directions):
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


def _qvn_partition_categories(part, names):
    return pd.Series([tuple(tuple(part[name].cat.categories) for name in names)], dtype=object)


def _qvn_known_categories(frame, names):
    meta = frame._meta
    names = [names] if isinstance(names, str) else list(names)
    names = [name for name in dict.fromkeys(names) if isinstance(meta[name], pd.Series)
             and isinstance(meta[name].dtype, pd.CategoricalDtype) and not frame[name].cat.known]
    if not names:
        return frame
    each = frame[names].map_partitions(_qvn_partition_categories, names, meta=(None, object)).compute().tolist()
    frame = frame.copy()
    for i, name in enumerate(names):
        lists = [categories[i] for categories in each]
        union = pd.Index(list(dict.fromkeys(c for categories in lists for c in categories)),
                         dtype=meta[name].cat.categories.dtype)
        if all(pd.Index(categories).is_monotonic_increasing for categories in lists):
            union = union.sort_values()
        frame[name] = frame[name].cat.set_categories(union)
    return frame
)PY";

// The sort as a Dask expression. Its class is an attribute of this module,
// made at first use, so Dask can name it (and a scheduler unpickle it) by
// reference; the partition functions it runs are handed to it.
const char* const kDaskSortExpr = R"PY(
import collections
import collections.abc
import functools
import threading

import dask

from dask.dataframe.dask_expr import new_collection
from dask.dataframe.dask_expr._expr import Expr
from dask.dataframe.dask_expr._repartition import Repartition


def _qvn_unused(columns, base):
    k = 0
    while f"{base}{k}" in columns:
        k += 1
    return f"{base}{k}"


class _QvnGraphWhenRead(collections.abc.Mapping):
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


# Cut points already read, by the frame, key and direction: each later pass
# over the sorted partitions reuses them.
_qvn_cuts_read = collections.OrderedDict()
_qvn_cuts_lock = threading.Lock()


def _qvn_cuts(frame, name, plain, up, functions):
    key = (frame._name, name, plain, up)
    with _qvn_cuts_lock:
        if key in _qvn_cuts_read:
            _qvn_cuts_read.move_to_end(key)
            return _qvn_cuts_read[key]
    sample, cut_points = functions[2], functions[3]
    count = frame.npartitions
    samples = frame[[name]].map_partitions(sample, plain, up, max(100, 4 * count), meta=(None, object))
    # Taken as delayed objects, the graph is made here: a scheduler running in
    # this process would otherwise make it while a thread waiting for the cut
    # holds Dask's lock on expressions' divisions, which it needs too.
    found = dask.compute(*samples.to_delayed())
    cuts = cut_points([s.iloc[0] for s in found if len(s)], count)
    with _qvn_cuts_lock:
        _qvn_cuts_read[key] = cuts
        while len(_qvn_cuts_read) > 32:
            _qvn_cuts_read.popitem(last=False)
    return cuts


class _QvnDaskSort(Expr):
    _parameters = ["frame", "by", "directions", "functions"]

    @classmethod
    def sorted(cls, frame, by, directions, functions):
        return new_collection(cls(frame.expr, by, directions, functions))

    @functools.cached_property
    def _meta(self):
        return self.frame._meta

    def _cut(self):
        """The partitions' cut points, or None for a frame of one partition."""
        if self.frame.npartitions == 1:
            return None
        meta = self.frame._meta
        dtype = meta[self.by[0]].dtype
        plain = isinstance(dtype, np.dtype) and dtype.kind in "iub"
        return plain, _qvn_cuts(new_collection(self.frame), self.by[0], plain, self.directions[0], self.functions)

    def _divisions(self):
        cut = self._cut()
        return (None, None) if cut is None else (None,) * (len(cut[1]) + 2)

    def __dask_graph__(self):
        # Dask takes an expression of its own for a collection by its
        # module; of another module it asks for the graph (a later step's
        # check that the sort is a collection): made when read, as its
        # cut reads the source.
        return _QvnGraphWhenRead(self)

    def _simplify_up(self, parent, dependents):
        # Dask's compute asks for one partition: the frame is joined first
        # and sorted whole, with no cut and no shuffle.
        if isinstance(parent, Repartition) and parent.operand("new_partitions") == 1:
            return type(self)(type(parent)(self.frame, *parent.operands[1:]), *self.operands[1:])

    def _lower(self):
        keys_part, sort_part, sample, cut_points, whole = self.functions
        frame, by, directions = new_collection(self.frame), list(self.by), list(self.directions)
        meta = self.frame._meta
        if self.frame.npartitions == 1:
            # The index no longer rises through the rows: no divisions.
            return frame.map_partitions(whole, by, directions, meta=meta, clear_divisions=True).expr
        cut_at = meta.columns.get_loc(by[0])
        plain, cuts = self._cut()
        lead, place, label, target = (_qvn_unused(meta.columns, f"__qvn_sort_{role}_")
                                      for role in ("lead", "place", "label", "target"))
        up = directions[0]
        args = (cut_at, plain, None if plain else lead, place, label, target, up, cuts)
        keyed = frame.map_partitions(keys_part, *args, meta=keys_part(meta, *args))
        # Each row goes to the partition its number names, through Dask's
        # shuffle; every partition is then sorted on its own.
        cut = keyed.set_index(target, divisions=list(range(len(cuts) + 2)))
        return cut.map_partitions(sort_part, place, label, meta.index.name, by, directions,
                                  None if plain else lead, len(meta.columns), meta=meta, clear_divisions=True).expr
)PY";

py::object dask_sort_part(const char* name) {
    py::dict g;
    g["pd"] = global("pd");
    g["np"] = py::module_::import("numpy");
    return python_function(kDaskSort, name, g);
}

py::object dask_sort(py::handle df, py::handle columns, py::handle ascending) {
    // pandas' refusals (directions for other keys than given, ...) first,
    // on the frame's empty stand-in.
    if (py::isinstance<py::bool_>(ascending) || py::len(ascending) > 0)
        df.attr("_meta").attr("sort_values")(py::arg("by") = columns, py::arg("ascending") = ascending);
    else
        df.attr("_meta").attr("sort_values")(py::arg("by") = columns);
    py::list by, dirs;
    if (py::isinstance<py::str>(columns)) by.append(columns);
    else by = py::list(py::reinterpret_borrow<py::object>(columns));
    bool one_direction = py::isinstance<py::bool_>(ascending) || py::len(ascending) == 0;
    for (Py_ssize_t i = 0; i < py::len(by); ++i)
        dirs.append(!one_direction ? py::object(ascending[py::int_(i)])
                                   : py::isinstance<py::bool_>(ascending) ? py::reinterpret_borrow<py::object>(ascending)
                                                                          : py::object(py::bool_(true)));
    if (py::len(by) == 0) return df.attr("sort_values")(py::arg("by") = by);
    // Every categorical column: a partition the sort leaves empty would
    // otherwise hold none of the categories the others hold.
    py::object frame = with_known_categories(df, df.attr("columns"));
    py::tuple functions = py::make_tuple(dask_sort_part("_qvn_sort_keys"), dask_sort_part("_qvn_sort_part"),
                                         dask_sort_part("_qvn_sort_sample"), dask_sort_part("_qvn_cut_points"),
                                         dask_sort_part("_qvn_sort_whole"));
    return global("_QvnDaskSort").attr("sorted")(frame, py::tuple(by), py::tuple(dirs), functions);
}

}  // namespace

py::object module_attribute(py::str name) {
    if (!name.equal(py::str("_QvnDaskSort")))
        throw py::attribute_error(py::str("module '{}' has no attribute '{}'").format(kModule, name));
    py::dict g;
    g["__name__"] = py::str(kModule);
    g["pd"] = global("pd");
    g["np"] = py::module_::import("numpy");
    g["__builtins__"] = py::module_::import("builtins");
    builtin("exec")(kDaskSortExpr, g);
    py::object cls = g["_QvnDaskSort"];
    py::module_::import(kModule).attr("_QvnDaskSort") = cls;
    return cls;
}

// Categorical columns whose categories Dask has not read yet differ between
// partitions: keys of several then pair other categories than pandas does,
// and a partition a sort leaves empty holds none. Their categories are read
// first, in one pass.
py::object with_known_categories(py::handle df, py::handle columns) {
    return dask_sort_part("_qvn_known_categories")(df, columns);
}

namespace {

py::object sort(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object engine = executor().attr("get_eng")(df);
    py::object columns = param(step, "COLUMN_LIST");
    py::object ascending = has_param(step, "ASCENDING_LIST") ? param(step, "ASCENDING_LIST") : py::list();
    PyObject* asc = ascending.ptr();
    if (!PySequence_Check(asc) || PyUnicode_Check(asc) || PyBytes_Check(asc) || PyByteArray_Check(asc))
        raise_text(PyExc_TypeError, py::str("The sort directions (ascending, step parameter ASCENDING_LIST) must be "
                                            "a list of booleans, one per sorted column, such as [True, False]; got {}")
                                        .format(py::type::of(ascending).attr("__name__")));
    bool with_directions = py::len(ascending) > 0;
    if (eq(engine, "DASK")) return dask_sort(df, columns, ascending);
    // Dask-cuDF sorts with its own sort_values (several keys and directions
    // included); what it cannot do it refuses with its own error, so a
    // frame never comes back unsorted as if sorted.
    if (eq(engine, "PANDAS") || eq(engine, "RAPIDS") || eq(engine, "SPARK") || eq(engine, "RAPIDS_DASK")) {
        if (with_directions) return df.attr("sort_values")(py::arg("by") = columns, py::arg("ascending") = ascending);
        return df.attr("sort_values")(py::arg("by") = columns);
    }
    return py::reinterpret_borrow<py::object>(df);
}

// The group-by result in pandas' values and the declared types. Dask works
// a nullable float aggregate out as plain arithmetic, so a group without
// values gets NaN (written "nan") where pandas gives a missing value; and a
// partition lacking a pair of categorical keys holds NaN for it, which
// leaves a whole number aggregate as decimals (or not) by the partitions.
py::object pandas_group_types() {
    py::dict g;
    g["pd"] = global("pd");
    g["np"] = py::module_::import("numpy");
    return python_function(
        "def _qvn_pandas_group_types(part, declared):\n"
        "    part = part.copy(deep=False)\n"
        "    for i, dtype in enumerate(part.dtypes):\n"
        "        col = part.iloc[:, i]\n"
        "        if isinstance(dtype, (pd.Float32Dtype, pd.Float64Dtype)):\n"
        "            part.isetitem(i, pd.array(col.to_numpy(dtype='float64', na_value=np.nan), dtype=dtype))\n"
        "        elif isinstance(declared[i], np.dtype) and dtype != declared[i] and (\n"
        "                (dtype.kind == 'f' and declared[i].kind in 'iu' and not col.isna().any())\n"
        "                or (dtype.kind in 'iu' and declared[i].kind == 'f')):\n"
        "            part.isetitem(i, col.astype(declared[i]))\n"
        "    return part\n",
        "_qvn_pandas_group_types", g);
}

// Spark holds whole numbers with missing values as whole numbers, where
// pandas holds them as decimals: grouped, such a key, and the minimum, sum,
// first value ... of such a column, would stay whole numbers (and be
// written so) where pandas gives decimals. The whole-number keys and
// aggregated columns are read for missing values (one Spark job) and those
// holding some are grouped as decimals, as pandas groups them.
py::object spark_gaps_as_decimals(py::handle df, py::handle keys, py::handle aggregations) {
    std::vector<py::object> whole;
    py::list names;
    // Names the frame lacks are left to Spark's groupby to refuse.
    py::object present = df.attr("columns");
    auto consider = [&](py::handle name) {
        if (truthy(names.attr("__contains__")(name)) || !truthy(present.attr("__contains__")(name))) return;
        py::object col = column(df, name);
        if (!py::isinstance(col, import_attr("pyspark.pandas", "Series"))) return;  // a name several columns share
        py::object dtype = col.attr("dtype");
        if (!py::isinstance(dtype, import_attr("numpy", "dtype")) || !truthy(py::str("iu").attr("__contains__")(dtype.attr("kind"))))
            return;
        names.append(name);
        whole.push_back(col);
    };
    if (PyUnicode_Check(keys.ptr())) consider(keys);
    else for (py::handle key : keys) consider(key);
    for (py::handle name : aggregations) consider(name);
    std::vector<bool> gaps = spark_columns_with_missing(whole);
    py::dict decimals;
    for (size_t i = 0; i < gaps.size(); ++i)
        if (gaps[i]) decimals[names[py::int_(i)]] = py::str("float64");
    return py::len(decimals) ? df.attr("astype")(decimals) : py::reinterpret_borrow<py::object>(df);
}

// A column's aggregations as a list of names, read once. Only names are
// taken: a function would name its column after its repr, and a saved
// worksheet would keep it as a record of its attributes that no replay can
// call. Refused before anything runs, so the step is not recorded.
py::list aggregation_names(py::handle key, py::handle methods) {
    auto refuse = [&](py::handle what) {
        raise_text(PyExc_TypeError, py::str("Group-by aggregation {!r} of column {!r} is not an aggregation name: "
                                            "pass a list of names such as ['sum', 'max']")
                                        .format(what, key));
    };
    PyObject* listed = PyDict_Check(methods.ptr()) ? nullptr : PySequence_List(methods.ptr());
    if (!listed) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse(methods);
    }
    py::list names = py::reinterpret_steal<py::list>(listed);
    for (py::handle method : names)
        if (!PyUnicode_Check(method.ptr())) refuse(method);
    return names;
}

py::object group_by(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object columns = param(step, "COLUMN_LIST");
    py::object agg_dict = param(step, "GROUP_BY_AGG_DICT");
    bool dask = eq(executor().attr("get_eng")(df), "DASK");
    py::list flattened;
    // A text where a list belongs goes to the library as it is, while its
    // characters name the new columns one by one: the names then do not fit
    // the library's columns, and assigning them fails with its error.
    py::dict aggregations;
    for (py::handle key : agg_dict) {
        py::object methods = steal(PyObject_GetItem(agg_dict.ptr(), key.ptr()));
        py::object names = PyUnicode_Check(methods.ptr()) ? py::list(methods) : aggregation_names(key, methods);
        aggregations[key] = PyUnicode_Check(methods.ptr()) ? methods : names;
        for (py::handle method : names) {
            // Dask's group median fails or gives other groups than pandas
            // whatever the partitions: refused before anything is built.
            if (dask && eq(method, "median"))
                raise_text(PyExc_ValueError, py::str("Group-by {!r} of column {!r} is refused on a Dask frame: Dask "
                                                     "gives no group median as pandas does")
                                                 .format(method, key));
            // A text kind (a text enumeration member) names the column by its text, as it reads back.
            flattened.append(py::str("{}_{}").format(exact_text(key), exact_text(method)));
        }
    }
    // Dask groups pandas' way only when asked to sort, as pandas does by
    // default: otherwise, past some partitions, it shuffles, and a
    // categorical key gains groups and first/last come from other rows.
    bool spark = eq(executor().attr("get_eng")(df), "SPARK");
    py::object groups = dask    ? with_known_categories(df, columns).attr("groupby")(columns, py::arg("sort") = true)
                        : spark ? spark_gaps_as_decimals(df, columns, aggregations).attr("groupby")(columns)
                                : df.attr("groupby")(columns);
    py::object result = groups.attr("agg")(aggregations);
    result.attr("columns") = flattened;
    // Spark gives the groups in the order its shuffle meets them, which
    // changes between reads; pandas sorts them by key.
    if (spark) result = result.attr("sort_index")();
    result = result.attr("reset_index")();
    if (dask) {
        py::object meta = result.attr("_meta");
        py::tuple declared(meta.attr("dtypes").attr("tolist")());
        result = result.attr("map_partitions")(pandas_group_types(), declared, py::arg("meta") = meta);
    }
    return result;
}

py::object time_sample(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object date_col = param(step, "TIME_SAMPLE_DATE_COL");
    py::object summary_col = param(step, "TIME_SAMPLE_SUMMARY_COL");
    py::object agg_method = param(step, "TIME_SAMPLE_AGG_METHOD");
    py::object frequency = param(step, "TIME_SAMPLE_FREQUENCY");
    py::list pair;
    pair.append(date_col);
    pair.append(summary_col);
    py::object cut = df.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), pair)];
    py::object result = cut.attr("resample")(frequency, py::arg("on") = date_col).attr("agg")(agg_method);
    return result.attr("reset_index")();
}

py::object sample(const Args& a) {
    py::handle df = a[0];
    py::object method = py::reinterpret_borrow<py::object>(a[1]);
    py::object size = sample_size_arg(a[2], "sample_size");
    if (method.is_none() || py::len(method) == 0) method = py::str("ALL");
    Sampling how = sampling_of(method);
    if (how == Sampling::All) return py::reinterpret_borrow<py::object>(df);
    if (how != Sampling::Random && !size.is_none()) return sampled_frame(df, how, size);
    py::object engine = executor().attr("get_eng")(df);
    bool lazy = eq(engine, "DASK") || eq(engine, "RAPIDS_DASK") || eq(engine, "SPARK");
    // No size is every row: a lazy frame stays as it is.
    if (lazy && size.is_none()) return py::reinterpret_borrow<py::object>(df);
    if (!lazy || how != Sampling::Random) return sampled_frame(df, how, size);
    // Lazy engines sample by fraction and stay lazy.
    py::int_ rows(py::len(df));
    check_random_size(size, rows, false);
    double total = rows.cast<double>();
    double frac = total > 0 ? size.cast<double>() / total : 1.0;
    return df.attr("sample")(py::arg("frac") = frac);
}

bool node_type(py::handle step) { return truthy(py::str(step.attr("step_type")).attr("startswith")("NODE_")); }

py::object has_node_only_step(const Args& a) {
    for (py::handle step : a[0]) {
        if (truthy(step.attr("will_run_on_node"))) return py::bool_(true);
        if (node_type(step)) return py::bool_(true);
        int is_join = PyObject_RichCompareBool(step.attr("step_type").ptr(), global("StepType").attr("JOIN").ptr(), Py_EQ);
        if (is_join < 0) throw py::error_already_set();
        if (is_join) {
            py::object conn_conf = global("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
            int r = PyObject_IsInstance(conn_conf.ptr(), global("InMemoryConnConf").ptr());
            if (r < 0) throw py::error_already_set();
            if (!r) return py::bool_(true);
        }
    }
    return py::bool_(false);
}

py::object analyze_node_sync_steps(const Args& a) {
    py::handle current = a[0], wanted = a[1];
    py::object has_any = executor().attr("has_node_only_step")(wanted);
    bool rerun = false;
    Py_ssize_t n_current = py::len(current), n_wanted = py::len(wanted);
    if (n_current > n_wanted) {
        rerun = true;
    } else {
        for (Py_ssize_t i = 0; i < n_current && !rerun; ++i) {
            py::object existing = current[py::int_(i)], fresh = wanted[py::int_(i)];
            int same = PyObject_RichCompareBool(existing.attr("__dict__").ptr(), fresh.attr("__dict__").ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            rerun = !same;
        }
    }
    bool to_run = false;
    if (rerun) {
        to_run = truthy(has_any);
    } else {
        for (Py_ssize_t i = n_current; i < n_wanted; ++i)
            if (node_type(wanted[py::int_(i)])) to_run = true;
    }
    return py::make_tuple(has_any, py::bool_(to_run), py::bool_(rerun));
}

}  // namespace

void add_rows(ClassBuilder& cls, const Anns& a) {
    std::vector<Param> df_step = {req("df", a.frame), req("step", a.step)};
    cls.staticmethod("_step_sort", df_step, sort);
    cls.staticmethod("_step_group_by", df_step, group_by);
    cls.staticmethod("_step_time_sample", df_step, time_sample);
}

void add_sample(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("sample",
                     {req("df", a.pd_frame), opt("sampling_method", py::str("ALL"), a.optional_str).text().or_none(),
                      opt("sample_size", py::int_(50000), a.optional_int)},
                     sample, a.pd_frame);
}

void add_node_analysis(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("has_node_only_step", {req("step_list", a.list_of_steps).list()}, has_node_only_step);
    cls.staticmethod("analyze_node_sync_steps",
                     {req("current_steps_list", a.list_of_steps).list(), req("new_steps_list", a.list_of_steps).list()},
                     analyze_node_sync_steps, a.bool_triple);
}

}  // namespace tabshaper
