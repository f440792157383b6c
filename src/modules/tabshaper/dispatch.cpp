// Construction, the engine probe and the step dispatch of TabshaperC.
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

py::object get_eng(const Args& a) { return global("QVNEng").attr("get_eng")(a[0]); }

// Step types in the order they are tested, with the method each selects.
struct Branch {
    const char* type;
    const char* method;
};
constexpr Branch kBranches[] = {
    {"SAVE", "_step_save"},
    {"JOIN", "_step_join"},
    {"DELETE_COLUMNS", "_step_delete_columns"},
    {"RENAME_COLUMN", "_step_rename_column"},
    {"RENAME_COLUMNS", "_step_rename_columns"},
    {"CHANGE_COLUMN_TYPE", "_step_change_column_type"},
    {"RUN_FILTER", "_step_run_filter"},
    {"RUN_FORMULA", "_step_run_formula"},
    {"ONE_HOT", "_step_one_hot"},
    {"CATEGORICAL_MAP", "_step_categorical_map"},
    {"SPLIT_COLUMN", "_step_split_column"},
    {"HANDLE_MISSING", "_step_handle_missing"},
    {"UPDATE_VALUES", "_step_update_values"},
    {"RUN_CODE", "_step_run_code"},
    {"SORT", "_step_sort"},
    {"GROUP_BY", "_step_group_by"},
    {"TIME_SAMPLE", "_step_time_sample"},
};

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
            return method(df, step, code);
        }
        py::object result = method(df, step);
        if (std::string_view(b.type) == "SAVE") return py::reinterpret_borrow<py::object>(df);
        return result;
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
