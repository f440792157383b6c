// The provider of a region, chosen by the region's kind.
#include "sourcebook.hpp"

namespace sourcebook {
using namespace qvkit;

// Adds a static method that picks a provider from the region's class. The Kubernetes test comes
// first, AWS and local container regions share one provider, and the region itself is the
// provider's only argument.
void register_factory(py::module_& m) {
    ClassBuilder cb(m, "DefinedConnectionProviderFactory");
    cb.staticmethod(
        "get_sourcebook_provider", {req("region", m.attr("CloudRegion"))},
        [](const Args& a) {
            py::handle region = a[0];
            if (is_instance(region, "K8sRegion")) return global("K8sDefinedConnectionProvider")(region);
            if (is_instance(region, "AWSRegion") || is_instance(region, "LocalContainerRegion"))
                return global("LocalSavedDefinedConnectionProvider")(region);
            // The text of the class, not of the region, goes into the message, so the
            // NotImplementedError tells which kind has no provider.
            py::object kind = py::str(py::type::handle_of(region));
            py::object msg = cat({py::str("Unable to create DefinedConnectionProvider for region type: "), kind});
            PyErr_SetObject(PyExc_NotImplementedError, msg.ptr());
            throw py::error_already_set();
        },
        m.attr("DefinedConnectionProvider"));
    cb.build();
}

}  // namespace sourcebook
