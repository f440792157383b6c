// Module start-up: the names the providers use, then the reader-writer, the
// providers and the factory.
#include "sourcebook.hpp"

#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace sourcebook {
using namespace qvkit;

// The class is looked up by name at each call, so the name must be among the module's globals by
// then.
bool is_instance(py::handle obj, const char* global_class) { return py::isinstance(obj, global(global_class)); }

}  // namespace sourcebook

QV_MODULE(sourcebook, m) {
    using namespace sourcebook;
    using qvkit::import_from;
    m.attr("uuid") = py::module_::import("uuid");
    import_from(m, "quorvanecore.basetypes", {"OPResult"});
    import_from(m, "quorvanecore.settingshapes", {"DefinedConnectionConfiguration"});
    import_from(m, "quorvanecore.nimbusmodel",
                {"CloudRegion", "K8sRegion", "AWSRegion", "LocalContainerRegion", "DefinedConnection"});
    import_from(m, "quorvanecore.podconsole", {"K8sConsoleClient"});
    // The order matters: the reader-writer and the providers read the classes imported above while
    // registering, and the factory reads DefinedConnectionProvider from the module, which exists
    // only once the providers are registered.
    sourcebook::register_reader_writer(m);
    sourcebook::register_providers(m);
    sourcebook::register_factory(m);
}
