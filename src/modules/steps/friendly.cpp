// One-line descriptions of steps for activity logs and result messages:
// one table of text pieces per step type, read by one builder.
#include "steps.hpp"

namespace steps {
using namespace qvkit;

namespace {

// Whether a piece is put in.
enum class Guard { Always, Has, Lacks, LenIsOne, LenNotOne, HasItems, HasText, HasAboveMinusOne };
// What a piece puts in.
enum class Put { Lit, Str, Items, OneLine, Pairs, ReturnType, SqlSample, SortList, FunctionName, ConnDesc };

struct Piece {
    Put put;
    const char* text;  // the literal, or the parameter the piece reads
    Guard guard = Guard::Always;
    const char* guard_param = nullptr;
};

Piece lit(const char* t) { return {Put::Lit, t}; }
Piece str(const char* p) { return {Put::Str, p}; }
Piece put(Put what, const char* p) { return {what, p}; }
Piece when(Guard g, const char* gp, Piece p) {
    p.guard = g;
    p.guard_param = gp;
    return p;
}

struct Row {
    const char* type;
    std::vector<Piece> pieces;
};

// NODE_MODEL_BUILD has no row: it reads "Unknown step type" like any unknown type.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"LOAD",
         {when(Guard::Has, "CONN_CONF", lit("Loading ")), when(Guard::Has, "CONN_CONF", put(Put::ConnDesc, "CONN_CONF")),
          when(Guard::Lacks, "CONN_CONF", lit("Loading using conn file ")),
          when(Guard::Lacks, "CONN_CONF", str("CONN_CONF_FILE"))}},
        {"SAVE",
         {when(Guard::Has, "CONN_CONF", lit("Saving ")), when(Guard::Has, "CONN_CONF", put(Put::ConnDesc, "CONN_CONF")),
          when(Guard::Lacks, "CONN_CONF", lit("Saving using conn file ")),
          when(Guard::Lacks, "CONN_CONF", str("CONN_CONF_FILE"))}},
        {"JOIN", {str("JOIN_TECHNIQUE"), lit(" join "), str("LEFT_KEY_COLUMN_NAME"), lit(" to "), str("RIGHT_KEY_COLUMN_NAME")}},
        {"DELETE_COLUMNS",
         {when(Guard::LenIsOne, "COLUMN_LIST", lit("Delete column ")),
          when(Guard::LenNotOne, "COLUMN_LIST", lit("Delete columns ")), put(Put::Items, "COLUMN_LIST")}},
        {"RENAME_COLUMN", {lit("Rename column "), str("FROM_COLUMN_NAME"), lit(" to "), str("TO_COLUMN_NAME")}},
        {"RENAME_COLUMNS", {lit("Rename columns "), put(Put::Pairs, "COLUMNS_DICT")}},
        {"CHANGE_COLUMN_TYPE", {lit("Change column "), str("COLUMN_NAME"), lit(" type to "), str("COLUMN_TYPE")}},
        {"RUN_FILTER", {lit("Filter with: "), put(Put::OneLine, "FILTER_EXPRESSION")}},
        {"RUN_FORMULA",
         {lit("Formula: "), str("NEW_COLUMN_NAME"), lit("="), put(Put::OneLine, "FORMULA_EXPRESSION"),
          when(Guard::Has, "FORMULA_RETURN_TYPE", lit(" Return Type: ")),
          when(Guard::Has, "FORMULA_RETURN_TYPE", put(Put::ReturnType, "FORMULA_RETURN_TYPE"))}},
        {"ONE_HOT", {lit("One Hot Encoding for "), str("COLUMN_NAME"), lit(" using prefix "), str("COLUMN_PREFIX")}},
        {"CATEGORICAL_MAP",
         {lit("Categorical Mapping for "), str("COLUMN_NAME"), lit(" using suffix "), str("COLUMN_SUFFIX")}},
        {"SPLIT_COLUMN",
         {lit("Splitting column for "), str("COLUMN_NAME"), lit(" using '"), str("SPLIT_USING"), lit("'"),
          when(Guard::HasAboveMinusOne, "NUMBER_OF_SPLITS", lit(" number of splits: ")),
          when(Guard::HasAboveMinusOne, "NUMBER_OF_SPLITS", str("NUMBER_OF_SPLITS"))}},
        {"HANDLE_MISSING",
         {lit("Handling missing values with technique: "), str("HANDLE_MISSING_TECHNIQUE"),
          when(Guard::HasItems, "COLUMN_LIST", lit(" for column(s): ")),
          when(Guard::HasItems, "COLUMN_LIST", put(Put::Items, "COLUMN_LIST")),
          when(Guard::HasText, "HANDLE_MISSING_CUSTOM_VALUE", lit(" custom_value: ")),
          when(Guard::HasText, "HANDLE_MISSING_CUSTOM_VALUE", str("HANDLE_MISSING_CUSTOM_VALUE"))}},
        {"NODE_HANDLE_MISSING_INFER",
         {lit("Handling missing values using AI (infer)"), when(Guard::HasItems, "COLUMN_LIST", lit(" for column(s): ")),
          when(Guard::HasItems, "COLUMN_LIST", put(Put::Items, "COLUMN_LIST"))}},
        {"NODE_PREDICT",
         {lit("Predicting using AI/ML model "), when(Guard::Has, "NODE_MODEL_CONF_PATH", str("NODE_MODEL_CONF_PATH")),
          when(Guard::Has, "NODE_MODEL_MLFLOW_MODEL_URI", str("NODE_MODEL_MLFLOW_MODEL_URI"))}},
        {"UPDATE_VALUES",
         {lit("Update values "), str("COLUMN_NAME"), lit(" from value: "), str("OLD_VALUE"), lit(" to value: "),
          str("NEW_VALUE")}},
        {"RUN_CODE", {lit("Run custom code "), put(Put::FunctionName, "CODE_BLOCK"), lit("()")}},
        {"NODE_RUN_SQL", {lit("Run SQL Query ("), put(Put::SqlSample, "CODE_BLOCK"), lit(")")}},
        {"SORT", {lit("Sort "), put(Put::SortList, "COLUMN_LIST")}},
        {"GROUP_BY",
         {lit("Group by "), str("COLUMN_LIST"), lit(" and summarize using "), str("GROUP_BY_AGG_DICT")}},
        {"TIME_SAMPLE",
         {lit("Time interval for "), str("TIME_SAMPLE_DATE_COL"), lit(" summarizing "), str("TIME_SAMPLE_SUMMARY_COL"),
          lit(" wth "), str("TIME_SAMPLE_AGG_METHOD"), lit(" by "), str("TIME_SAMPLE_FREQUENCY"), lit(" frequency")}},
    };
    return table;
}

Py_ssize_t length(py::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object item(py::handle seq, Py_ssize_t i) { return steal(PyObject_GetItem(seq.ptr(), py::int_(i).ptr())); }

// The items of a column list: a text is one column's name (the steps read
// it so), not its letters; an empty one names none.
Py_ssize_t item_count(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return PyUnicode_GET_LENGTH(v.ptr()) > 0 ? 1 : 0;
    return length(v);
}

bool guard_holds(Guard g, const char* p, py::handle params) {
    switch (g) {
        case Guard::Always: return true;
        case Guard::Has: return has_param(params, p);
        case Guard::Lacks: return !has_param(params, p);
        case Guard::LenIsOne: return item_count(get_param(params, p)) == 1;
        case Guard::LenNotOne: return item_count(get_param(params, p)) != 1;
        case Guard::HasItems: return has_param(params, p) && item_count(get_param(params, p)) > 0;
        case Guard::HasText: return has_param(params, p) && length(text(get_param(params, p))) > 0;
        case Guard::HasAboveMinusOne: {
            if (!has_param(params, p)) return false;
            int r = PyObject_RichCompareBool(get_param(params, p).ptr(), py::int_(-1).ptr(), Py_GT);
            if (r < 0) throw py::error_already_set();
            return r != 0;
        }
    }
    return true;
}

// Positions 0..len-1 of a sequence, each as its text (a text as itself:
// one column's name).
py::list texts_of_items(py::handle seq) {
    py::list out;
    if (PyUnicode_Check(seq.ptr())) {
        if (PyUnicode_GET_LENGTH(seq.ptr()) > 0) out.append(text(seq));
        return out;
    }
    Py_ssize_t n = length(seq);
    for (Py_ssize_t i = 0; i < n; ++i) out.append(text(item(seq, i)));
    return out;
}

py::object b64_text(py::handle v) {
    py::object raw = import_attr("base64", "b64decode")(v);
    return raw.attr("decode")("utf-8");
}

py::object one_line(py::handle v) { return text(v).attr("replace")("\n", " ").attr("strip")(); }

py::object rename_pairs(py::handle d) {
    if (!PyDict_CheckExact(d.ptr())) raise(PyExc_TypeError, "COLUMNS_DICT must be a dict");
    py::list out;
    for (py::handle k : d) {
        py::object v = steal(PyObject_GetItem(d.ptr(), k.ptr()));
        out.append(join_texts(py::list(py::make_tuple(text(k), text(v))), " to "));
    }
    return join_texts(out, ", ");
}

py::object return_type(py::handle v) {
    if (!v.is_none() && length(v) == 0) return py::str("auto");
    return text(v);
}

py::object sql_sample(py::handle v) {
    py::object text = b64_text(v);
    if (length(text) > 30) {
        Py_ssize_t n = length(text);
        py::list parts;
        parts.append(steal(PySequence_GetSlice(text.ptr(), 0, 15)));
        parts.append(py::str(" ... "));
        parts.append(steal(PySequence_GetSlice(text.ptr(), n - 15, n)));
        text = join_texts(parts);
    }
    return text.attr("replace")("\n", "");
}

py::object sort_list(py::handle params) {
    py::object cols = get_param(params, "COLUMN_LIST");
    py::object dirs = has_param(params, "ASCENDING_LIST") ? get_param(params, "ASCENDING_LIST") : py::list();
    py::list out;
    Py_ssize_t n = length(cols);
    // The directions are only looked at per column: no columns, no look.
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool asc = length(dirs) == 0 || truthy(item(dirs, i));
        py::list entry;
        entry.append(text(item(cols, i)));
        entry.append(py::str(asc ? " Ascending" : " Descending"));
        out.append(join_texts(entry));
    }
    return join_texts(out, ", ");
}

py::object function_name(py::handle params) {
    py::object block = get_param(params, "CODE_BLOCK");
    bool encoded = has_param(params, "CODE_BLOCK_IS_ENCODED") && truthy(get_param(params, "CODE_BLOCK_IS_ENCODED"));
    py::object code = encoded ? b64_text(block) : text(block);
    return text(global("Step").attr("get_method_name_in_code")(code));
}

py::object conn_desc(py::handle v) {
    py::object conf = global("ConnConfFactory").attr("create_or_get")(v);
    return text(conf.attr("friendly_long_desc"));
}

py::object piece_text(const Piece& pc, py::handle params) {
    switch (pc.put) {
        case Put::Lit: return py::str(pc.text);
        case Put::Str: return text(get_param(params, pc.text));
        case Put::Items: return join_texts(texts_of_items(get_param(params, pc.text)), ", ");
        case Put::OneLine: return one_line(get_param(params, pc.text));
        case Put::Pairs: return rename_pairs(get_param(params, pc.text));
        case Put::ReturnType: return return_type(get_param(params, pc.text));
        case Put::SqlSample: return sql_sample(get_param(params, pc.text));
        case Put::SortList: return sort_list(params);
        case Put::FunctionName: return function_name(params);
        case Put::ConnDesc: return conn_desc(get_param(params, pc.text));
    }
    return py::str("");
}

py::object describe(py::handle self) {
    py::object step_type = self.attr("step_type");
    for (const Row& row : rows()) {
        if (!type_is(step_type, row.type)) continue;
        py::object params = self.attr("step_params");
        py::list parts;
        for (const Piece& pc : row.pieces) {
            if (guard_holds(pc.guard, pc.guard_param, params)) parts.append(piece_text(pc, params));
        }
        return join_texts(parts);
    }
    return py::str("Unknown step type");
}

}  // namespace

py::object get_friendly_name(const Args& a) {
    try {
        return describe(a[0]);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        // Callers that report the step's failure themselves (the worksheet
        // manager) ask for no line on the console.
        if (!truthy(import_attr("quorvanecore.steps", "_quiet_friendly_fallback").attr("get")())) {
            py::object msg = steal(PyUnicode_Concat(py::str("Could not get friendly name: ").ptr(), text(e.value()).ptr()));
            print_to("stdout", py::make_tuple(msg));
        }
        return text(a[0].attr("step_type"));
    }
}

}  // namespace steps
