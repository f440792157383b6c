// Module start-up: imports, the log manager, then the settings classes and
// the process-wide settings object, in this order.
#include "basesettings.hpp"

#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace basesettings {
using namespace qvkit;

std::string module_dir() {
    py::object path = global("__file__");
    return py::cast<std::string>(import_attr("os.path", "dirname")(path));
}

}  // namespace basesettings

QV_MODULE(basesettings, m) {
    using namespace basesettings;
    // The standard modules and names the members use.
    m.attr("logging") = py::module_::import("logging");
    py::module_::import("logging.config");
    for (const char* name : {"os", "sys", "threading"}) m.attr(name) = py::module_::import(name);
    m.attr("ABC") = qvkit::import_attr("abc", "ABC");
    m.attr("abstractmethod") = qvkit::import_attr("abc", "abstractmethod");
    m.attr("ConfigParser") = qvkit::import_attr("configparser", "ConfigParser");
    m.attr("Path") = qvkit::import_attr("pathlib", "Path");
    for (const char* name : {"Optional", "List", "Union"}) m.attr(name) = qvkit::import_attr("typing", name);

    // The package: a missing module or name fails the start-up here, before
    // any folder is made or logging is touched.
    import_from(m, "quorvanecore.wirepods", {"K8sConfig"});
    import_from(m, "quorvanecore.settingshapes", {"DefinedConnectionConfigurations"});
    import_from(m, "quorvanecore.basetypes", {"CoreDef"});
    import_from(m, "quorvanecore.toolbelt", {"OSHelper"});

    m.attr("BASESETTINGS") = py::str("core.conf");
    register_log_manager(m);
    m.attr("log_manager_glbl") = m.attr("LogManager")();
    register_conf_base(m);
    register_core_conf(m);
    m.attr("basesettings_glbl") = m.attr("CoreConf")();
}
