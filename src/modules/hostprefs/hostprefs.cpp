// The user's node settings file: a settings file of the core kind whose text
// goes to every new worker, with one typed setting of its own.
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace py = pybind11;
using namespace qvkit;

namespace {

constexpr const char* kModule = "quorvanecore.hostprefs";

py::object conf_file_name(const Args&) { return py::str("user_node.conf"); }

py::object default_config_dir(const Args&) {
    return import_attr("os.path", "dirname")(import_attr(kModule, "__file__"));
}

py::object conf_text(const Args& a) {
    py::handle self = a[0];
    py::object exists = import_attr("os.path", "exists");
    if (!truthy(exists(self.attr("get_config_file_path")()))) return py::none();
    // Read as UTF-8, the encoding the settings machinery writes it in.
    return import_attr("pathlib", "Path")(self.attr("get_config_file_path")()).attr("read_text")(
        py::arg("encoding") = "utf-8");
}

py::object get_minutes(const Args& a) {
    return a[0].attr("_get")("user_settings", "auto_shut_down_minutes", py::module_::import("builtins").attr("int"));
}

py::object set_minutes(const Args& a) {
    py::handle self = a[0];
    py::handle value = a[1];
    py_assert(PyLong_Check(value.ptr()));
    // A copy without the section is refused (KeyError) before anything is written.
    py::object section = self.attr("config")[py::str("user_settings")];
    // Stored, noted as this object's own and saved under the file's lock.
    self.attr("_save_value")("user_settings", "auto_shut_down_minutes", py::str(value));
    return py::none();
}

}  // namespace

QV_MODULE(hostprefs, m) {
    py::object str_t = py::module_::import("builtins").attr("str");
    py::object int_t = py::module_::import("builtins").attr("int");
    // Importing ConfBase starts the system's configuration and logging.
    py::object conf_base = import_attr("quorvanecore.basesettings", "ConfBase");
    m.attr("ConfBase") = conf_base;

    ClassBuilder cb(m, "UserNodeConf", py::make_tuple(conf_base), py::type::of(conf_base));
    cb.method("get_default_config_dir", {"self"}, default_config_dir, str_t)
        .method("get_conf_file_name", {"self"}, conf_file_name, str_t)
        .method("get_conf_text", {"self"}, conf_text, import_attr("typing", "Optional")[str_t])
        .property("user_settings__auto_shut_down_minutes", get_minutes, set_minutes, int_t);
    cb.build();
    m.attr("hostprefs_glbl") = m.attr("UserNodeConf")();
}
