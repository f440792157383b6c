// Construction, activity entries, the two result builders and the small
// members of the manager.
#include "sheetkeeper.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

// The process-wide API manager: bound at import when its module was there,
// else imported now (None while the module is not installed).
py::object api_manager() {
    py::module_ mod = py::module_::import(kModule);
    if (py::hasattr(mod, "callhub_glbl")) return mod.attr("callhub_glbl");
    try {
        py::object found = import_attr("quorvanecore.callhub", "callhub_glbl");
        mod.attr("callhub_glbl") = found;
        return found;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ModuleNotFoundError)) throw;
        return py::none();
    }
}

void add_entry(py::handle self, const char* state, py::handle text_value, const char* type) {
    py::object entry = global("ActivityLog")(global("ActivityState").attr(state), text_value, global("ActivityType").attr(type),
                                        self.attr("_current_username"));
    self.attr("sheetbook").attr("activity_log_list").attr("append")(entry);
}

Body entry_adder(const char* state, const char* type) {
    return [state, type](const Args& a) {
        add_entry(a[0], state, a[1], type);
        return py::object(py::none());
    };
}

// success / error: the entry first (with the details when there are any),
// then the result with msg and details as given.
Body result_builder(bool success) {
    return [success](const Args& a) {
        py::handle self = a[0], msg = a[1], details = a[2];
        py::str suffix("");
        if (truthy(details)) suffix = cat({py::str("\nDetails: "), details});
        py::object entry_text = cat({msg, suffix});
        if (success)
            self.attr("add_sys_log_success")(entry_text);
        else
            self.attr("add_sys_log_err")(entry_text);
        return global("OPResult")(py::arg(success ? "success" : "error") = true, py::arg("msg") = msg,
                             py::arg("details") = details);
    };
}

}  // namespace

void add_core(ClassBuilder& cb) {
    py::object optional = import_attr("typing", "Optional");
    py::object str_t = builtin("str"), bool_t = builtin("bool"), none = py::none();
    py::object opt_str = optional[str_t];

    cb.method("__init__",
              {"self", opt("sheetbook", none, optional[global("Worksheet")]), opt("node", none, optional[global("CloudNode")]),
               opt("running_on_node", py::bool_(false)),
               opt("sampling_settings", none, optional[global("SamplingSettings")])},
              [](const Args& a) {
                  py::handle self = a[0];
                  self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
                  self.attr("running_on_node") = a[3];
                  self.attr("sheetbook") = a[1].is_none() ? self.attr("create_worksheet")() : py::object(py::reinterpret_borrow<py::object>(a[1]));
                  self.attr("sheetbook").attr("sampling_settings") =
                      a[4].is_none() ? global("SamplingSettings").attr("create_empty")()
                                     : py::object(py::reinterpret_borrow<py::object>(a[4]));
                  self.attr("node") = a[2];
                  self.attr("callhub") = api_manager();
                  self.attr("socketlink") = py::none();
                  self.attr("diskitem") = global("LocalFile")();
                  self.attr("timer") = global("QVNTimer")();
                  self.attr("_save_conn_conf") = py::none();
                  self.attr("worker_uuid") = py::none();
                  self.attr("tab_name") = py::none();
                  return py::object(py::none());
              })
        .property(
            "has_others_comment_in_activities",
            [](const Args& a) {
                py::object entries = a[0].attr("sheetbook").attr("activity_log_list");
                if (entries.is_none() || !truthy(entries)) return py::object(py::bool_(false));
                py::object me = a[0].attr("_current_username");
                for (py::handle e : entries)
                    if (truthy(e.attr("is_comment")) && !truthy(e.attr("belongs_to")(me))) return py::object(py::bool_(true));
                return py::object(py::bool_(false));
            },
            nullptr, bool_t)
        .staticmethod("create_worksheet", {}, [](const Args&) { return global("Worksheet")(); }, global("Worksheet"))
        .method("add_sys_log_loading_success", {"self", req("success_log_message", str_t)},
                entry_adder("SUCCESSFUL", "SYS_LOG"))
        .method("add_sys_log_success", {"self", req("success_log_message", str_t)}, entry_adder("SUCCESSFUL", "SYS_LOG"))
        .method("add_sys_log_err", {"self", req("err_log_message", str_t)}, entry_adder("ERROR", "SYS_LOG"))
        .method("add_comment", {"self", req("comment_text", str_t)}, entry_adder("SUCCESSFUL", "COMMENT"))
        .method("success", {"self", opt("msg", none, opt_str), opt("details", none, opt_str)}, result_builder(true),
                global("OPResult"))
        .method("error", {"self", opt("msg", none, opt_str), opt("details", none, opt_str)}, result_builder(false),
                global("OPResult"))
        .method(
            "get_code_friendly_sheetbook_name", {"self"},
            [](const Args& a) {
                py::object name = a[0].attr("tab_name");
                if (name.is_none()) return py::object(py::str(""));
                py::object lowered = name.attr("replace")(" ", "_").attr("lower")();
                py::str kept = import_attr("re", "sub")("[^a-zA-Z0-9_]", "", lowered);
                if (py::len(kept) == 0) return py::object(kept);
                Py_UCS4 first = PyUnicode_ReadChar(kept.ptr(), 0);
                if (first >= '0' && first <= '9') return py::object(cat({py::str("_"), kept}));
                return py::object(kept);
            },
            str_t)
        .method("delete", {"self"},
                [](const Args& a) {
                    a[0].attr("sheetbook").attr("delete")();
                    return py::object(py::none());
                })
        .property("_current_username",
                  [](const Args&) { return py::object(global("basesettings_glbl").attr("current_username")); }, nullptr,
                  str_t);
}

}  // namespace sheetkeeper
