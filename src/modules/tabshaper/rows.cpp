// Steps over rows (sort, group by, time sample), sampling, and the analysis
// of steps that need a Cloud Worker.
#include "qvkit/values.hpp"
#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

// The Dask sort (its cut, split and whole-frame sort) is DaskSort of
// quorvanecore._daskglue; here the step's arguments are checked and read.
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
    return dask_glue("DaskSort").attr("sorted")(frame, py::tuple(by), py::tuple(dirs));
}

}  // namespace

// Categorical columns whose categories Dask has not read yet differ between
// partitions: keys of several then pair other categories than pandas does,
// and a partition a sort leaves empty holds none. Their categories are read
// first, in one pass.
py::object with_known_categories(py::handle df, py::handle columns) {
    return dask_glue("known_categories")(df, columns);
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
    // pandas' words name its own arguments, not what to pass.
    if (with_directions && (PyList_Check(columns.ptr()) || PyTuple_Check(columns.ptr())) &&
        py::len(ascending) != py::len(columns))
        raise_text(PyExc_ValueError,
                   py::str("Length of ascending ({}) != length of by ({}): pass one True or False per sorted column "
                           "(ascending, step parameter ASCENDING_LIST), in the order of column_list {!r}, or an "
                           "empty list, [], to sort by every column ascending")
                       .format(py::len(ascending), py::len(columns), columns));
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
        // The result in pandas' values and the declared types. Dask works a
        // nullable float aggregate out as plain arithmetic, so a group
        // without values gets NaN (written "nan") where pandas gives a
        // missing value; and a partition lacking a pair of categorical keys
        // holds NaN for it, which leaves a whole number aggregate as
        // decimals (or not) by the partitions.
        py::object meta = result.attr("_meta");
        py::tuple declared(meta.attr("dtypes").attr("tolist")());
        // An empty partition keeps its own types, not the meta's stand-in for categories.
        result = result.attr("map_partitions")(dask_glue("pandas_group_types"), declared, py::arg("meta") = meta,
                                               py::arg("enforce_metadata") = false);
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
    py::object sampler;
    try {
        sampler = cut.attr("resample")(frequency, py::arg("on") = date_col);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        // Dask resamples by a sorted index of known divisions alone.
        if (eq(engine_of(df), "DASK"))
            raise_with_words(e, py::str("a Dask worksheet cannot sample time by a date column: Dask's resample takes "
                                        "no date column (on=), only an index of known divisions; load the data as a "
                                        "pandas worksheet for this step"));
        py::object dates = column(df, date_col);
        if (!truthy(global("pd").attr("api").attr("types").attr("is_datetime64_any_dtype")(dates.attr("dtype"))))
            raise_with_words(e, py::str("the date column {!r} holds {}, not dates: retype it first, "
                                        "change_column_type({!r}, 'DateTime')")
                                    .format(date_col, dates.attr("dtype"), date_col));
        raise_with_words(e, py::str("the frequency is written as pandas writes it: 'D' (day), 'W' (week), 'MS' "
                                    "(month, dated at its start), 'ME' (dated at its end), 'QS', 'YS' (quarter, "
                                    "year); got {!r}")
                                .format(frequency));
    }
    py::object result;
    try {
        result = sampler.attr("agg")(agg_method);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        static const char* const kMethods[] = {"sum", "mean", "median", "min", "max", "count", "first", "last"};
        for (const char* m : kMethods)
            if (eq(agg_method, m))
                raise_with_words(e, py::str("the summary column {!r} holds {}, which {!r} cannot summarise: retype "
                                            "it first (change_column_type({!r}, 'Decimal')), or summarise it with "
                                            "'count', 'first' or 'last'")
                                        .format(summary_col, column(df, summary_col).attr("dtype"), agg_method,
                                                summary_col));
        raise_with_words(e, py::str("the summary method is one of 'sum', 'mean' (the average), 'median', 'min', "
                                    "'max', 'count', 'first', 'last'; got {!r}")
                                .format(agg_method));
    }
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
    py::object sampled = df.attr("sample")(py::arg("frac") = frac);
    // A sample drops rows as a filter does: a sorted frame's ends are filled again.
    return eq(engine, "DASK") ? ends_filled(sampled) : sampled;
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
