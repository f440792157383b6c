// Steps over whole columns: deletion, renaming, type change, one-hot and
// categorical encoding, splitting.
#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

py::object delete_columns(const Args& a) {
    return a[0].attr("drop")(py::arg("columns") = param(a[1], "COLUMN_LIST"));
}

py::object rename_column(const Args& a) {
    py::object from = param(a[1], "FROM_COLUMN_NAME");
    py::object to = param(a[1], "TO_COLUMN_NAME");
    py::dict mapping;
    mapping[from] = to;
    return a[0].attr("rename")(py::arg("columns") = mapping);
}

py::object rename_columns(const Args& a) {
    return a[0].attr("rename")(py::arg("columns") = param(a[1], "COLUMNS_DICT"));
}

// The library whose to_numeric/to_datetime serve the frame's engine.
py::object engine_module(py::handle engine) {
    static const char* const kModules[][2] = {{"PANDAS", "pandas"},
                                             {"DASK", "dask.dataframe"},
                                             {"RAPIDS", "cudf"},
                                             {"RAPIDS_DASK", "dask_cudf"},
                                             {"SPARK", "pyspark.pandas"}};
    for (const auto& row : kModules)
        if (eq(engine, row[0])) return py::module_::import(row[1]);
    raise_text(PyExc_AttributeError, py::str("Unsupported engine type {}").format(engine.attr("value")));
}

// "Boolean": the texts true/false/1/0 (any case) become truth values,
// missing values stay missing; a column holding anything else is left as
// it was, as astype(errors="ignore") would leave it.
py::object to_boolean(py::handle col, py::handle engine) {
    py::object pd = global("pd");
    py::object types = pd.attr("api").attr("types");
    if (truthy(types.attr("is_bool_dtype")(col.attr("dtype")))) return col.attr("astype")("bool", py::arg("copy") = true);
    if (eq(engine, "PANDAS")) return truth_column(col);
    if (eq(engine, "DASK")) return truth_column_lazy(col);
    return col.attr("astype")("bool", py::arg("copy") = true, py::arg("errors") = "ignore");
}

py::object change_column_type(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object engine = engine_of(df);
    py::object column_name = param(step, "COLUMN_NAME");
    py::object column_type = param(step, "COLUMN_TYPE");
    py::object pdx = engine_module(engine);
    py::object col;
    auto is = [&](const char* t) { return eq(column_type, t); };
    if (is("Text") || is("String")) {
        col = column(df, column_name).attr("astype")("str", py::arg("copy") = true, py::arg("errors") = "ignore");
    } else if (is("Integer")) {
        col = column(df, column_name).attr("astype")(py::module_::import("builtins").attr("int"));
    } else if (is("Decimal") || is("Double")) {
        col = pdx.attr("to_numeric")(column(df, column_name));
    } else if (is("Date Time") || is("DateTime")) {
        // Format inference is the library's default now; the old keyword
        // only warns.
        col = pdx.attr("to_datetime")(column(df, column_name), py::arg("errors") = "coerce");
    } else if (is("Boolean")) {
        col = to_boolean(column(df, column_name), engine);
    } else {
        raise_text(PyExc_AttributeError, py::str("Unknown data type {} ").format(column_type));
    }
    set_column(df, column_name, col);
    return py::reinterpret_borrow<py::object>(df);
}

py::object one_hot(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object column_name = param(step, "COLUMN_NAME");
    py::object column_prefix = param(step, "COLUMN_PREFIX");
    py::object engine = executor().attr("get_eng")(df);
    if (eq(engine, "PANDAS")) {
        py::object df_hot = global("pd").attr("get_dummies")(column(df, column_name), py::arg("prefix") = column_prefix);
        return df.attr("join")(df_hot, py::arg("how") = "left");
    }
    if (eq(engine, "RAPIDS") || eq(engine, "RAPIDS_DASK") || eq(engine, "SPARK")) {
        py::object codes = column(df, column_name).attr("unique")();
        return df.attr("one_hot_encoding")(column_name, column_prefix, codes);
    }
    if (eq(engine, "DASK")) {
        py::object dd = py::module_::import("dask.dataframe");
        set_column(df, column_name, column(df, column_name).attr("astype")("category"));
        py::object cat = df.attr("categorize")();
        py::object df_hot = dd.attr("get_dummies")(column(cat, column_name), py::arg("prefix") = column_prefix);
        return cat.attr("join")(df_hot, py::arg("how") = "left");
    }
    raise_text(PyExc_AttributeError, py::str("Unknown engine {}").format(engine));
}

py::object categorical_map(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object column_name = param(step, "COLUMN_NAME");
    py::object column_suffix = param(step, "COLUMN_SUFFIX");
    py::object engine = executor().attr("get_eng")(df);
    py::object uniques = column(df, column_name).attr("unique")();
    py::list keys;
    if (eq(engine, "RAPIDS") || eq(engine, "RAPIDS_DASK"))
        keys = uniques.attr("to_pandas")().attr("to_list")();
    else
        keys = py::list(uniques);
    py::dict keys_dict;
    for (std::size_t i = 0; i < keys.size(); ++i) keys_dict[keys[i]] = py::int_(i + 1);
    say(py::str("Categorical mapping used: \n{}").format(keys_dict));
    py::str name = py::str("{}_{}").format(column_name, column_suffix);
    set_column(df, name, column(df, column_name).attr("map")(keys_dict));
    return py::reinterpret_borrow<py::object>(df);
}

py::object split_column(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object engine = executor().attr("get_eng")(df);
    py::object column_name = param(step, "COLUMN_NAME");
    py::object split_using = param(step, "SPLIT_USING");
    py::object number_of_splits = has_param(step, "NUMBER_OF_SPLITS") ? param(step, "NUMBER_OF_SPLITS") : py::int_(-1);
    int is_default = PyObject_RichCompareBool(number_of_splits.ptr(), py::int_(-1).ptr(), Py_EQ);
    if (is_default < 0) throw py::error_already_set();
    if (is_default && (eq(engine, "DASK") || eq(engine, "RAPIDS_DASK"))) number_of_splits = py::int_(10);
    py::object df_split = column(df, column_name).attr("str").attr("split")(
        py::arg("pat") = split_using, py::arg("n") = number_of_splits, py::arg("expand") = true);
    py::dict rename;
    for (py::handle label : df_split.attr("columns"))
        rename[label] = py::str("{}_{}").format(column_name, label + py::int_(1));
    df_split = df_split.attr("rename")(py::arg("columns") = rename);
    return df.attr("join")(df_split, py::arg("how") = "left");
}

}  // namespace

void add_column_names(ClassBuilder& cls, const Anns& a) {
    std::vector<Param> df_step = {req("df", a.frame), req("step", a.step)};
    cls.staticmethod("_step_delete_columns", df_step, delete_columns);
    cls.staticmethod("_step_rename_column", df_step, rename_column);
    cls.staticmethod("_step_rename_columns", df_step, rename_columns);
}

void add_change_type(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("_step_change_column_type", {req("df", a.frame), req("step", a.step)}, change_column_type);
}

void add_encoding(ClassBuilder& cls, const Anns& a) {
    std::vector<Param> df_step = {req("df", a.frame), req("step", a.step)};
    cls.staticmethod("_step_one_hot", df_step, one_hot);
    cls.staticmethod("_step_categorical_map", df_step, categorical_map);
}

void add_split(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("_step_split_column", {req("df", a.frame), req("step", a.step)}, split_column);
}

}  // namespace tabshaper
