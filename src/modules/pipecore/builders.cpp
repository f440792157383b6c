// Step builders: each call becomes one step, every argument stored as the
// worksheet file writes it (None included), run and recorded through the
// facade's run_step.
#include <string>
#include <vector>

#include "pipecore.hpp"
#include "qvkit/values.hpp"

namespace pipecore {
using namespace qvkit;

namespace {

// One simple builder: its parameters (with their declared types, spelled
// "str", "dict", "List[str]", "List[bool]"; "text" for a str refused
// otherwise, "method" for a str that may be a function named as one) and the
// step parameter each one fills, in order, and how the step reads it (Reads).
// A "mapping" is a dict the step reads by its keys, where a list of values
// would be read as keys to look up in itself.
enum class Reads {
    Any,
    // One value (a label, a name, a technique, a fill value), where pandas
    // reads no list of values: a list, array, set or Series is refused.
    One,
    // One column or a list of them, as pandas selects columns: a Series is
    // the list of its values; a list-like inside the list is refused (no
    // label).
    Columns,
    // As Columns, where the step reads the columns one by one: one name is
    // kept as a list of it, so the step (and its name in the activity log)
    // reads the name, not its letters.
    Names,
    // One value or a list of values matched one by one (pandas' replace): a
    // list-like inside the list is refused (no value pandas matches).
    Values,
    // One_hot's prefix: one value for one column; for a list of columns, a
    // list of prefixes, one a column, or a dict of them, as pandas reads it.
    Prefix,
};
struct Arg {
    const char* name;
    const char* type;
    const char* key;
    Reads reads = Reads::Any;
    // One value of it, as a refusal advises passing.
    const char* one = "a text";
};
struct Builder {
    const char* method;
    const char* step_type;
    std::vector<Arg> args;
};

constexpr const char* kNumberOrText = "a number or a text";

const std::vector<Builder>& builders() {
    static const std::vector<Builder> table = {
        {"delete_columns", "DELETE_COLUMNS", {{"column_list", "List[str]", "COLUMN_LIST", Reads::Columns}}},
        {"rename_column", "RENAME_COLUMN",
         {{"from_column_name", "str", "FROM_COLUMN_NAME", Reads::One}, {"to_column_name", "str", "TO_COLUMN_NAME", Reads::One}}},
        {"rename_columns", "RENAME_COLUMNS", {{"columns_dict", "dict", "COLUMNS_DICT"}}},
        {"change_column_type", "CHANGE_COLUMN_TYPE",
         {{"column_name", "str", "COLUMN_NAME", Reads::One}, {"column_type", "str", "COLUMN_TYPE", Reads::One}}},
        {"filter", "RUN_FILTER", {{"filter_expression", "text", "FILTER_EXPRESSION"}}},
        {"one_hot", "ONE_HOT",
         {{"column_name", "str", "COLUMN_NAME", Reads::Columns}, {"column_prefix", "str", "COLUMN_PREFIX", Reads::Prefix}}},
        {"categorical_map", "CATEGORICAL_MAP",
         {{"column_name", "str", "COLUMN_NAME", Reads::One}, {"column_suffix", "str", "COLUMN_SUFFIX", Reads::One}}},
        {"split_column", "SPLIT_COLUMN",
         {{"column_name", "str", "COLUMN_NAME", Reads::One}, {"split_using", "str", "SPLIT_USING", Reads::One}}},
        {"handle_missing", "HANDLE_MISSING",
         {{"technique", "str", "HANDLE_MISSING_TECHNIQUE", Reads::One},
          {"column_list", "List[str]", "COLUMN_LIST", Reads::Names},
          {"custom_value", "str", "HANDLE_MISSING_CUSTOM_VALUE", Reads::One, kNumberOrText}}},
        {"sort_column", "SORT",
         {{"column_list", "List[str]", "COLUMN_LIST", Reads::Columns}, {"ascending", "List[bool]", "ASCENDING_LIST", Reads::Values, "True or False"}}},
        {"group_by_column", "GROUP_BY",
         {{"columns", "List[str]", "COLUMN_LIST", Reads::Columns}, {"aggregation", "mapping", "GROUP_BY_AGG_DICT"}}},
        {"time_sample", "TIME_SAMPLE",
         {{"date_column", "str", "TIME_SAMPLE_DATE_COL", Reads::One},
          {"summary_column", "str", "TIME_SAMPLE_SUMMARY_COL", Reads::One},
          {"summary_method", "method", "TIME_SAMPLE_AGG_METHOD", Reads::One},
          {"frequency", "str", "TIME_SAMPLE_FREQUENCY", Reads::One}}},
        {"update_values", "UPDATE_VALUES",
         {{"column_name", "str", "COLUMN_NAME", Reads::One},
          {"old_value", "str", "OLD_VALUE", Reads::Values, kNumberOrText},
          {"new_value", "str", "NEW_VALUE", Reads::Values, kNumberOrText}}},
        {"run_formula", "RUN_FORMULA",
         {{"new_column_name", "str", "NEW_COLUMN_NAME", Reads::One}, {"formula_expression", "text", "FORMULA_EXPRESSION"}}},
    };
    return table;
}

py::object declared(const std::string& type) {
    py::object list_t = global("List");
    if (type == "text" || type == "method") return builtin("str");
    if (type == "List[str]") return list_t[builtin("str")];
    if (type == "List[bool]") return list_t[builtin("bool")];
    if (type == "mapping") return builtin("dict");
    return builtin(type.c_str());
}

// What the step keeps of an argument: the value as JSON writes it and reads
// it back equal (a numpy number as the number, a text enumeration member as
// its text, an iterable of names as the list read), so the step replays after
// the worksheet is saved and reopened as it ran; plain numbers and texts are
// the very objects given, lists and dicts copies of the step's own, so a
// caller reusing its value changes nothing of the step.
// A value with no kept form that no step could mean otherwise (a list that
// holds itself, nesting past the limit, an int too long for a file) is
// refused naming `name`.
// A Series whose labels repeat, where the step reads a map: no dict holds
// its pairs, and the step would read the caller's own Series.
void refuse_repeated_labels(py::handle value, const char* name) {
    if (!is_series(value) || truthy(value.attr("index").attr("is_unique"))) return;
    py::object index = value.attr("index");
    py::object repeated = index[index.attr("duplicated")()][py::int_(0)];
    raise_text(PyExc_TypeError, py::str("Argument '{}' is a Series with repeated labels (such as {}), where the step "
                                        "takes a map of distinct keys; pass a dict, or a Series of distinct labels")
                                    .format(name, clipped(py::repr(repeated), 80)));
}

py::object kept(py::handle value, const std::string& type, const char* name) {
    if (type.rfind("List[", 0) == 0) return plain_kept(plain_list(value, false, name), name);
    if (type == "dict" || type == "mapping") {
        // A list of values as the rename map is a list like any other, which
        // the step refuses in words of its own.
        if (type == "mapping" && read_as_list(value))
            raise_text(PyExc_TypeError, py::str("Argument '{}' is a list of values ({}), where the step takes a dict; "
                                                "pass a dict")
                                            .format(name, Py_TYPE(value.ptr())->tp_name));
        refuse_repeated_labels(value, name);
        return plain_mapping(plain_kept(value, name), name);
    }
    if (type == "method") return plain_method(value, name);
    return plain_kept(value, name);
}

bool is_map(py::handle value) {
    return PyDict_Check(value.ptr()) || py::isinstance(value, import_attr("collections.abc", "Mapping"));
}

// A value the step reads as one (a label, a name, a technique, a fill
// value): a list of values there would be a label pandas cannot hash, or a
// value it refuses, when the step runs; a map, a value no step means. A
// tuple is one label to pandas, but as an aggregation (`tuple_is_many`) it
// is as many functions as a list.
void refuse_many_where_one(py::handle value, const char* name, const char* one = "a text", bool tuple_is_many = false) {
    const bool many = read_as_list(value) || is_series(value) || (tuple_is_many && PyTuple_Check(value.ptr()));
    const char* what = many ? "a list of values" : is_map(value) ? "a map" : nullptr;
    if (!what) return;
    raise_text(PyExc_TypeError, py::str("Argument '{}' is {} ({}), where the step takes one value; pass one value, "
                                        "such as {}")
                                    .format(name, what, Py_TYPE(value.ptr())->tp_name, one));
}

// A value the step reads as one value or a list of them (columns, values
// pandas' replace matches): a map there is read by its keys, or as pairs
// of old and new values, which the step never means. A Series is a map
// where it is kept as one (pandas' replace reads it by its labels).
void refuse_map_where_values(py::handle value, const char* name, const char* one) {
    if (!is_map(value) && !is_series(value)) return;
    raise_text(PyExc_TypeError, py::str("Argument '{}' is a map ({}), where the step takes one value or a list of "
                                        "values; pass one value, such as {}, or a list of them")
                                    .format(name, Py_TYPE(value.ptr())->tp_name, one));
}

// pandas' Series class when pandas is loaded, else null (no value can then
// be one).
py::object series_class() {
    PyObject* m = PyImport_GetModule(py::str("pandas").ptr());
    if (!m) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return steal(m).attr("Series");
}

// A list of values (the step's own copy) holding a list-like or a map,
// which it kept as a list or a dict: no label, and no value pandas' replace
// matches (it would read its items as values of their own).
void refuse_many_in_list(py::handle kept, const char* name, const char* one) {
    if (!PyList_Check(kept.ptr())) return;
    // Texts, numbers and None answer by their type alone; the Series class
    // is looked up once for the list, not once an item.
    py::object series;
    bool series_read = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(kept.ptr(), i);
        if (PyUnicode_CheckExact(item) || PyLong_CheckExact(item) || PyFloat_CheckExact(item) || item == Py_None ||
            PyBool_Check(item))
            continue;
        // Held: looking the Series class up runs Python code.
        py::object held = py::reinterpret_borrow<py::object>(item);
        const bool list = PyList_Check(item);
        if (!list && !PyDict_Check(item)) {
            if (!series_read) {
                series = series_class();
                series_read = true;
            }
            if (!series) continue;
            const int is = PyObject_IsInstance(held.ptr(), series.ptr());
            if (is < 0) throw py::error_already_set();
            if (!is) continue;
        }
        raise_text(PyExc_TypeError, py::str("Argument '{}' holds {} as its item {}, where the step reads each item as "
                                            "one value; pass one value there, such as {}")
                                        .format(name, list ? "a list of values" : "a map", i, one));
    }
}

// Whether a kept Names value is one column's name: a text other than the
// empty one, or a number (a frame read without a header). Other values are
// kept as given; the step reads any that pandas takes as one label so.
bool names_one_column(py::handle kept) {
    PyObject* v = kept.ptr();
    if (PyUnicode_Check(v)) return PyUnicode_GET_LENGTH(v) > 0;
    return PyLong_Check(v) || PyFloat_Check(v);
}

// How the step reads argument `i` of `a` (after self), for one_hot's prefix
// by what its column argument is.
Reads reading(const std::vector<Reads>& reads, const Args& a, size_t i) {
    if (reads[i] == Reads::Names) return Reads::Columns;
    if (reads[i] != Reads::Prefix) return reads[i];
    return read_as_list(a[1]) || is_series(a[1]) ? Reads::Columns : Reads::One;
}

Body simple_body(const Builder& b) {
    std::string step_type = b.step_type;
    std::vector<std::string> keys, types, names, ones;
    std::vector<Reads> reads;
    for (const Arg& arg : b.args) {
        keys.emplace_back(arg.key);
        types.emplace_back(arg.type);
        names.emplace_back(arg.name);
        ones.emplace_back(arg.one);
        reads.push_back(arg.reads);
    }
    bool formula = step_type == "RUN_FORMULA";
    return [step_type, keys, types, names, ones, reads, formula](const Args& a) {
        // Every argument is read before the step is made: an iterable that
        // fails midway leaves nothing behind. What no file keeps (a value
        // holding itself, nesting too deep) is said first, whatever reads it.
        std::vector<py::object> values;
        for (size_t i = 0; i < keys.size(); ++i) {
            py::handle given = a[i + 1];
            // pandas selects columns by a Series' values, never its index.
            py::object listed;
            if (reading(reads, a, i) == Reads::Columns && is_series(given)) given = listed = steal(PySequence_List(given.ptr()));
            values.push_back(kept(given, types[i], names[i].c_str()));
            // One name (a text, a number) is a list of it; an empty text
            // names no column, as an empty list; None stays, as the step
            // reads it (no column named).
            if (reads[i] == Reads::Names && names_one_column(values.back())) {
                py::list one;
                one.append(values.back());
                values.back() = std::move(one);
            }
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            Reads r = reading(reads, a, i);
            const char *name = names[i].c_str(), *one = ones[i].c_str();
            if (r == Reads::One) refuse_many_where_one(a[i + 1], name, one, types[i] == "method");
            // A one_hot prefix for a list of columns may be a dict of them.
            if (reads[i] != Reads::Prefix && (r == Reads::Columns || r == Reads::Values)) {
                // A Series where the step keeps a list is the list of its values.
                if (!is_series(a[i + 1]) || !PyList_Check(values[i].ptr())) refuse_map_where_values(a[i + 1], name, one);
                refuse_many_in_list(values[i], name, one);
            }
            if (reads[i] == Reads::Prefix && r == Reads::Columns) refuse_many_in_list(values[i], name, one);
        }
        py::dict params;
        for (size_t i = 0; i < keys.size(); ++i) params[param(keys[i].c_str())] = values[i];
        // The step holds the facade's own list: functions registered later
        // travel with it too.
        if (formula) params[param("UDF_DEF_CODE_LIST")] = a[0].attr("_arr_non_gui_udf_code");
        run_new_step(a[0], step_type.c_str(), params);
        return py::object(py::none());
    };
}

// predict's arguments by place, after self.
constexpr const char* kPredictArgs[] = {"self", "column_names", "new_column_name", "future_horizon", "mlflow_tracking_uri",
                                        "mlflow_model_uri", "model_conf_path", "model_conf", "problem_type"};

py::object predict(const Args& a) {
    py::handle self = a[0];
    py::dict params;
    for (int i = 2; i <= 8; ++i) refuse_many_where_one(a[i], kPredictArgs[i], i == 3 ? "a number" : "a text");
    if (is_map(a[1])) refuse_map_where_values(a[1], "column_names", "a text");
    auto put = [&](const char* key, py::handle value, const char* name) {
        if (!value.is_none()) params[param(key)] = plain_kept(value, name);
    };
    if (!a[1].is_none()) params[param("COLUMN_LIST")] = plain_kept(plain_list(a[1], false, "column_names"), "column_names");
    put("NEW_COLUMN_NAME", a[2], "new_column_name");
    put("MODEL_FORECAST_HORIZON", a[3], "future_horizon");
    if (!a[5].is_none()) {
        put("NODE_MODEL_MLFLOW_MODEL_URI", a[5], "mlflow_model_uri");
        if (a[4].is_none())
            params[param("NODE_MODEL_MLFLOW_TRACKING_URI")] = global("basesettings_glbl").attr("mlflow__db_conn_str");
        else
            put("NODE_MODEL_MLFLOW_TRACKING_URI", a[4], "mlflow_tracking_uri");
    }
    put("MODEL_CONF_FILE", a[6], "model_conf_path");
    put("MODEL_CONF", a[7], "model_conf");
    put("MODEL_PROBLEM_TYPE", a[8], "problem_type");
    run_new_step(self, "NODE_PREDICT", params);
    return py::none();
}

py::object join(const Args& a) {
    py::handle self = a[0];
    // The keys are read as lists of keys (a join on several columns); the
    // rest are one value each.
    // A Series of keys is pandas' own array of keys there, no map.
    if (is_map(a[1])) refuse_map_where_values(a[1], "left_key_col_name", "a text");
    if (is_map(a[2])) refuse_map_where_values(a[2], "right_key_col_name", "a text");
    refuse_many_where_one(a[5], "right_sheetbook_name");
    refuse_many_where_one(a[6], "join_technique");
    refuse_many_where_one(a[7], "suffix_for_overlap");
    refuse_many_where_one(a[8], "summary_column", "True or False");
    py::object json_text = py::reinterpret_borrow<py::object>(a[4]);
    if (json_text.is_none()) {
        py_assert(truthy(a[3]), "Either conn_conf_json or conn_conf_file must be provided");
        json_text = self.attr("_read_conn_conf_json")(a[3]);
    }
    py::object conf = global("ConnConfFactory").attr("create_or_get")(json_text);
    py::dict params;
    params[param("CONN_CONF")] = conf;
    auto put = [&](const char* key, py::handle value, const char* name) {
        params[param(key)] = plain_kept(value, name);
    };
    put("RIGHT_SHEETBOOK_NAME", a[5], "right_sheetbook_name");
    put("LEFT_KEY_COLUMN_NAME", a[1], "left_key_col_name");
    put("RIGHT_KEY_COLUMN_NAME", a[2], "right_key_col_name");
    put("JOIN_TECHNIQUE", a[6], "join_technique");
    put("JOIN_SUFFIX_FOR_OVERLAP", a[7], "suffix_for_overlap");
    put("JOIN_SUMMARY_COLUMN", a[8], "summary_column");
    run_new_step(self, "JOIN", params);
    return py::none();
}

}  // namespace

void add_builders(ClassBuilder& cb) {
    for (const Builder& b : builders()) {
        std::vector<Param> params{"self"};
        // A formula or filter is text to parse, so anything else is refused
        // at the call, naming the builder's argument.
        for (const Arg& arg : b.args)
            params.push_back(std::string(arg.type) == "text" ? req(arg.name, declared(arg.type)).text()
                                                             : req(arg.name, declared(arg.type)));
        cb.method(b.method, std::move(params), simple_body(b));
    }
    py::object optional = global("Optional"), list_t = global("List"), str_t = builtin("str"), none = py::none();
    py::object opt_str = optional[str_t];
    cb.method("predict",
              {"self", opt("column_names", none, optional[list_t[str_t]]), opt("new_column_name", none, opt_str),
               opt("future_horizon", none, optional[builtin("int")]), opt("mlflow_tracking_uri", none, opt_str),
               opt("mlflow_model_uri", none, opt_str), opt("model_conf_path", none, opt_str),
               opt("model_conf", none, opt_str), opt("problem_type", none, opt_str)},
              predict)
        .method("join",
                {"self", req("left_key_col_name", str_t), req("right_key_col_name", str_t),
                 opt("conn_conf_file", none, opt_str).text(), opt("conn_conf_json", none, opt_str),
                 opt("right_sheetbook_name", none), opt("join_technique", py::str("Left")),
                 opt("suffix_for_overlap", py::str("_right")), opt("summary_column", py::bool_(false))},
                join);
}

}  // namespace pipecore
