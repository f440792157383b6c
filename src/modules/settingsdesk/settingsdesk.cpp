// Base for refreshing configuration in the background: each request runs
// the `configure` hook on a thread of its own.
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace py = pybind11;
using namespace qvkit;

namespace {

constexpr const char* kModule = "quorvanecore.settingsdesk";

py::object init(const Args& a) {
    py::handle self = a[0];
    self.attr("_basesettings") = import_attr(kModule, "basesettings_glbl");
    self.attr("logger") = import_attr(kModule, "log_manager_glbl").attr("get_logger")();
    return py::none();
}

py::object configure_async(const Args& a) {
    // Neither kept nor joined; the daemon flag stays the interpreter's default.
    py::object thread = import_attr(kModule, "threading").attr("Thread")(py::arg("target") = a[0].attr("configure"),
                                                               py::arg("args") = py::make_tuple(a[1]));
    thread.attr("start")();
    return py::none();
}

}  // namespace

QV_MODULE(settingsdesk, m) {
    m.attr("threading") = py::module_::import("threading");
    m.attr("QVNEnvironment") = import_attr("quorvanecore.settingkinds", "QVNEnvironment");
    // Importing these starts the system's configuration when it has not run yet.
    m.attr("basesettings_glbl") = import_attr("quorvanecore.basesettings", "basesettings_glbl");
    m.attr("log_manager_glbl") = import_attr("quorvanecore.basesettings", "log_manager_glbl");

    py::object optional_int = import_attr("typing", "Optional")[py::module_::import("builtins").attr("int")];
    ClassBuilder cb(m, "ConfigCenter");
    cb.method("__init__", {"self"}, init)
        .method("_environment", {"self"}, [](const Args&) { return py::object(import_attr(kModule, "QVNEnvironment").attr("APP")); },
                m.attr("QVNEnvironment"), true)
        .method("refresh_async", {"self", opt("wait_before_running_in_secs", py::none(), optional_int)},
                [](const Args& a) {
                    a[0].attr("configure_async")(a[1]);
                    return py::none().cast<py::object>();
                })
        .method("configure_async", {"self", opt("wait_before_running_in_secs", py::none(), optional_int)},
                configure_async)
        .method("configure", {"self", opt("wait_before_running_in_secs", py::none(), optional_int)},
                [](const Args&) { return py::none().cast<py::object>(); }, {}, true);
    cb.build();
}
