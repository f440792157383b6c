// Module start-up: what the footer needs, then the two classes.
#include "socketframes.hpp"

QV_MODULE(socketframes, m) {
    using namespace socketframes;
    m.attr("json") = py::module_::import("json");
    m.attr("Optional") = qvkit::import_attr("typing", "Optional");
    m.attr("Tuple") = qvkit::import_attr("typing", "Tuple");
    m.attr("CoreDef") = qvkit::import_attr("quorvanecore.basetypes", "CoreDef");
    register_api_footer(m);
    register_sys_cmd(m);
}
