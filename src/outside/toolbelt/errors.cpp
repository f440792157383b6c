// Exception classes the system catches by type.
#include "toolbelt.hpp"

namespace toolbelt {
using namespace qvkit;

void register_errors(py::module_& m) {
    // Built with one message text; str() gives that text.
    ClassBuilder unauthorized(m, "UnauthorizedError", py::make_tuple(py::handle(PyExc_Exception)));
    unauthorized.build();

    // Single sign-on credentials that cannot be used; built with the SDK's error.
    ClassBuilder sso(m, "SSOError", py::make_tuple(py::handle(PyExc_Exception)));
    sso.method("__init__", {"self", "error"}, [](const Args& a) {
        py::handle(PyExc_Exception).attr("__init__")(a[0], a[1]);
        return py::none();
    });
    sso.build();
}

}  // namespace toolbelt
