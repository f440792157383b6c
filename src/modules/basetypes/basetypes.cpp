// Module start-up: imports, then the classes in their fixed order.
#include "basetypes.hpp"

#include "qvkit/binding.hpp"

namespace basetypes {
using namespace qvkit;

py::object optional_of(py::handle type) {
    return import_attr("typing", "Optional")[py::reinterpret_borrow<py::object>(type)];
}

}  // namespace basetypes

QV_MODULE(basetypes, m) {
    using namespace basetypes;
    // The standard modules the classes use, bound as module globals.
    for (const char* name : {"os", "sys", "traceback"}) m.attr(name) = py::module_::import(name);
    m.attr("datetime") = qvkit::import_attr("datetime", "datetime");
    m.attr("Enum") = qvkit::import_attr("enum", "Enum");
    m.attr("Path") = qvkit::import_attr("pathlib", "Path");
    m.attr("List") = qvkit::import_attr("typing", "List");
    m.attr("Optional") = qvkit::import_attr("typing", "Optional");
    // The outside utilities; a missing one fails the import with ImportError.
    for (const char* name : {"ObjectMetaTextUtil", "DateUtil"})
        m.attr(name) = qvkit::from_import("quorvanecore.toolbelt", name);

    // The classes, each complete before the next is begun.
    register_core_def(m);
    register_err(m);
    register_core_type(m);
    register_eng(m);
    register_function(m);
    register_conn(m);
    register_conn_names(m);
    register_conn_icons(m);
    register_error_code(m);
    register_op_result(m);
    register_node_deploy(m);
    register_resource_address(m);
    register_aws_resource_address(m);
    register_docs_urls(m);
    register_file_type(m);
    register_deserializer(m);
    register_model_type(m);
}
