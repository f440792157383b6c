// Module start-up: the one class of the module.
#include "hostfiles.hpp"

namespace hostfiles {
using namespace qvkit;

// None gets its own refusal ahead of the type check, so past this call a caller can treat the
// value as real text.
void require_text(py::handle value, const char* arg_name) {
    if (value.is_none()) refuse_kind(value, arg_name, "str");
    check_str(value, arg_name);
}

py::object path_join(py::handle a, const char* b) { return import_attr("os.path", "join")(a, b); }

bool is_windows() { return truthy(import_attr("quorvanecore.toolbelt", "OSHelper").attr("is_windows")()); }

}  // namespace hostfiles

QV_MODULE(hostfiles, m) {
    namespace py = pybind11;
    qvkit::ClassBuilder cls(m, "InstanceFilesManager");
    cls.method("__init__", {"self"}, [](const qvkit::Args& a) {
        a[0].attr("logger") = qvkit::import_attr("quorvanecore.basesettings", "log_manager_glbl").attr("get_logger")();
        a[0].attr("basesettings") = qvkit::import_attr("quorvanecore.basesettings", "CoreConf")();
        return py::none();
    });
    // Both calls add to the same class, and the connect script's methods look up get_instance_dir
    // and the key path on self, so both must run before build().
    hostfiles::add_instance_files(cls);
    hostfiles::add_connect_script(cls);
    cls.build();
}
