// Construction, the engine probe and the step dispatch of TabshaperC.
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

py::object init(const Args& a) {
    py::handle self = a[0];
    self.attr("arr_f") = py::list();
    self.attr("populate_arr_f")();
    self.attr("arr_udf") = py::list();
    self.attr("arr_udf_code") = py::list();
    self.attr("_arr_non_gui_udf_code") = py::list();
    return py::none();
}

py::object get_eng(const Args& a) {
    py::object engine = global("QVNEng").attr("get_eng")(a[0]);
    if (eq(engine, "DASK")) {
        name_nullable_values_by_type();
        unlock_dask_properties();
    }
    return engine;
}

// Step types in the order they are tested, with the method each selects.
struct Branch {
    const char* type;
    const char* method;
    bool in_place = false;  // works partition by partition, every row kept in its place
};
constexpr Branch kBranches[] = {
    {"SAVE", "_step_save"},
    {"JOIN", "_step_join"},
    {"DELETE_COLUMNS", "_step_delete_columns", true},
    {"RENAME_COLUMN", "_step_rename_column", true},
    {"RENAME_COLUMNS", "_step_rename_columns", true},
    {"CHANGE_COLUMN_TYPE", "_step_change_column_type", true},
    {"RUN_FILTER", "_step_run_filter"},
    {"RUN_FORMULA", "_step_run_formula", true},
    {"ONE_HOT", "_step_one_hot", true},
    {"CATEGORICAL_MAP", "_step_categorical_map", true},
    {"SPLIT_COLUMN", "_step_split_column", true},
    {"HANDLE_MISSING", "_step_handle_missing", true},  // its delete fills the ends itself
    {"UPDATE_VALUES", "_step_update_values", true},
    {"RUN_CODE", "_step_run_code"},
    {"SORT", "_step_sort"},
    {"GROUP_BY", "_step_group_by"},
    {"TIME_SAMPLE", "_step_time_sample"},
};

// A Dask frame after a step that keeps every row in its place, over a sort:
// kept in reach of a head and tail however few rows the sort left where
// (see column_set_beneath).
py::object in_reach(py::handle self, py::handle df, py::object result) {
    if (!eq(self.attr("get_eng")(df), "DASK")) return result;
    return dask_glue("column_set_beneath")(result);
}

// The parameters of each step type that name columns of the frame. A lazy
// frame only fails on a missing column when computed, after the step was
// reported done and recorded; the names are known without computing.
struct NamedColumns {
    const char* type;
    std::vector<const char*> params;
};
const std::vector<NamedColumns>& named_columns() {
    static const std::vector<NamedColumns> table = {
        {"DELETE_COLUMNS", {"COLUMN_LIST"}},
        {"RENAME_COLUMN", {"FROM_COLUMN_NAME"}},
        {"RENAME_COLUMNS", {"COLUMNS_DICT"}},
        {"CHANGE_COLUMN_TYPE", {"COLUMN_NAME"}},
        {"ONE_HOT", {"COLUMN_NAME"}},
        {"CATEGORICAL_MAP", {"COLUMN_NAME"}},
        {"SPLIT_COLUMN", {"COLUMN_NAME"}},
        {"HANDLE_MISSING", {"COLUMN_LIST"}},
        {"UPDATE_VALUES", {"COLUMN_NAME"}},
        {"SORT", {"COLUMN_LIST"}},
        {"GROUP_BY", {"COLUMN_LIST", "GROUP_BY_AGG_DICT"}},
        {"TIME_SAMPLE", {"TIME_SAMPLE_DATE_COL", "TIME_SAMPLE_SUMMARY_COL"}},
    };
    return table;
}

// The frame's labels that are plain texts, as a set, when the step names
// many columns (null otherwise): a text label equals no other kind, so a
// text name found there is a column the frame has, where the index's own
// look-up costs a Python call a name. Any other name is the index's to find.
py::object text_labels(py::handle columns, size_t named) {
    if (named < 16) return py::object();
    py::object texts = steal(PySet_New(nullptr));
    // An Index's own list is made in one call; iterating it makes each
    // label through a Python call.
    py::object labels = py::hasattr(columns, "tolist") ? columns.attr("tolist")()
                                                       : steal(PySequence_List(columns.ptr()));
    if (!PyList_Check(labels.ptr())) labels = steal(PySequence_List(labels.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
        PyObject* label = PyList_GET_ITEM(labels.ptr(), i);
        if (PyUnicode_CheckExact(label) && PySet_Add(texts.ptr(), label) != 0) throw py::error_already_set();
    }
    return texts;
}

// Whether the step names a column the frame lacks. A name given as text
// names one column, a list several, a mapping by its keys.
bool names_missing_column(py::handle df, py::handle step, const char* type) {
    for (const NamedColumns& row : named_columns()) {
        if (std::string_view(row.type) != type) continue;
        py::object columns = df.attr("columns");
        for (const char* key : row.params) {
            if (!has_param(step, key)) continue;
            py::object value = param(step, key);
            py::list names;
            if (py::isinstance<py::str>(value)) names.append(value);
            else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value) || py::isinstance<py::dict>(value))
                for (py::handle name : value) names.append(name);
            py::object texts = text_labels(columns, py::len(names));
            for (py::handle name : names) {
                if (texts && PyUnicode_CheckExact(name.ptr())) {
                    int known = PySet_Contains(texts.ptr(), name.ptr());
                    if (known < 0) throw py::error_already_set();
                    if (known) continue;
                }
                int has = PySequence_Contains(columns.ptr(), name.ptr());
                if (has < 0) {
                    PyErr_Clear();  // a name no index can hold: the step's own error tells
                    continue;
                }
                if (!has) return true;
            }
        }
        return false;
    }
    return false;
}

// A NaN of any float kind, as a label.
bool nan_label(py::handle v) {
    // Most labels are texts or ints: answered without a look at numpy (a
    // rename may name 200,000).
    if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr())) return false;
    if (!PyFloat_Check(v.ptr()) && !py::isinstance(v, import_attr("numpy", "floating"))) return false;
    double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isnan(x);
}

// A NaN that is none of the frame's own NaN labels becomes the first of
// them; one the frame holds names its own column, as pandas finds it.
py::object as_own_nan(py::handle v, const std::vector<py::object>& own, bool& changed) {
    if (!nan_label(v)) return py::reinterpret_borrow<py::object>(v);
    for (const py::object& label : own)
        if (v.is(label)) return py::reinterpret_borrow<py::object>(v);
    changed = true;
    return own.front();
}

// pandas finds a NaN label in a mapping (a rename) or a list (Dask's drop)
// only as the very object the frame holds, and a step read back from a file
// holds a NaN of its own: a NaN that the step names a column by, and that
// the frame does not hold, is taken as the frame's first NaN label, so the
// replay does what the first run did.
// The step itself is left as it is; a copy runs.
py::object naming_frame_nan(py::handle df, py::handle step, const char* type) {
    py::object step_obj = py::reinterpret_borrow<py::object>(step);
    for (const NamedColumns& row : named_columns()) {
        if (std::string_view(row.type) != type) continue;
        // The step's NaN names, before the frame's labels are looked at.
        std::vector<std::pair<const char*, py::object>> named;
        bool any_nan = false;
        for (const char* key : row.params) {
            if (!has_param(step, key)) continue;
            py::object value = param(step, key);
            if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyDict_Check(value.ptr())) {
                for (py::handle name : value) any_nan = any_nan || nan_label(name);
            } else {
                any_nan = any_nan || nan_label(value);
            }
            named.emplace_back(key, value);
        }
        if (!any_nan) return step_obj;
        std::vector<py::object> own;
        for (py::handle label : df.attr("columns"))
            if (nan_label(label)) own.push_back(py::reinterpret_borrow<py::object>(label));
        if (own.empty()) return step_obj;
        bool changed = false;
        py::dict params;
        for (auto& [key, value] : named) {
            py::object made;
            if (PyDict_Check(value.ptr())) {
                py::dict d;
                for (auto item : py::reinterpret_borrow<py::dict>(value)) d[as_own_nan(item.first, own, changed)] = item.second;
                made = d;
            } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
                py::list l;
                for (py::handle name : value) l.append(as_own_nan(name, own, changed));
                made = PyTuple_Check(value.ptr()) ? py::object(py::tuple(l)) : py::object(l);
            } else {
                made = as_own_nan(value, own, changed);
            }
            params[global("StepParam").attr(key)] = made;
        }
        if (!changed) return step_obj;
        py::dict all = builtin("dict")(step.attr("step_params"));  // a new dict: the step keeps its own
        for (auto item : params) all[item.first] = item.second;
        py::object copy = import_attr("copy", "copy")(step);
        copy.attr("step_params") = all;
        return copy;
    }
    return step_obj;
}

// A step naming a column the frame lacks is first run on an empty pandas
// frame with the same column names: it fails there with pandas' own error,
// before the frame is touched, whatever engine holds the frame. A step
// pandas allows so (a rename of an absent column) goes on as before.
void refuse_missing_columns(py::handle method, py::handle df, py::handle step, const char* type) {
    // pandas renames an absent name without error, on every frame: a rename
    // run first on a stand-in would only pay for the step twice (a map of
    // 200,000 names is looked up whole each time).
    const std::string_view t(type);
    if (t == "RENAME_COLUMN" || t == "RENAME_COLUMNS") return;
    // pandas' drop looks every name up before it makes anything: a pandas
    // frame's delete fails there with the same error, untouched.
    if (t == "DELETE_COLUMNS" && py::isinstance(df, global("pd").attr("DataFrame"))) return;
    if (!names_missing_column(df, step, type)) return;
    // One empty object block: a frame made from the labels alone makes an
    // array a column (5 s for 100,000 columns), and is equal to this one.
    py::object columns = df.attr("columns");
    py::object empty = import_attr("numpy", "empty")(py::make_tuple(0, py::len(columns)), py::arg("dtype") = "object");
    py::object stand_in = global("pd").attr("DataFrame")(empty, py::arg("columns") = columns);
    method(stand_in, step);
}

py::object run_step(const Args& a) {
    py::handle self = a[0], df = a[1], step = a[2];
    py::object step_type = step.attr("step_type");
    py::str type_text(step_type);
    if (assertions_enabled() && truthy(type_text.attr("startswith")("NODE_")))
        raise(PyExc_AssertionError, "Cloud Worker steps need to be run in the child class at the Cloud Worker");
    py::object types = global("StepType");
    for (const Branch& b : kBranches) {
        if (!eq(step_type, b.type)) continue;
        py::object method = self.attr(b.method);
        if (std::string_view(b.type) == "RUN_FORMULA") {
            py::object code = py::str("");
            py::object key = global("StepParam").attr("UDF_DEF_CODE_LIST");
            py::object params = step.attr("step_params");
            int has = PySequence_Contains(params.ptr(), key.ptr());
            if (has < 0) throw py::error_already_set();
            if (has) code = self.attr("_get_udf_registration_code")(py::object(params[key]));
            return in_reach(self, df, method(df, step, code));
        }
        py::object run = naming_frame_nan(df, step, b.type);
        refuse_missing_columns(method, df, run, b.type);
        py::object result = method(df, run);
        if (std::string_view(b.type) == "SAVE") return py::reinterpret_borrow<py::object>(df);
        return b.in_place ? in_reach(self, df, result) : result;
    }
    raise_text(PyExc_AttributeError, py::str("Unknown step {}").format(type_text));
}

}  // namespace

void add_dispatch_head(ClassBuilder& cls, const Anns& a) {
    cls.method("__init__", {"self"}, init);
    cls.staticmethod("get_eng", {"df"}, get_eng, a.engine);
}

void add_run_step(ClassBuilder& cls, const Anns& a) {
    cls.method("run_step", {"self", req("df", a.frame), req("step", a.step)}, run_step, a.frame);
}

}  // namespace tabshaper
