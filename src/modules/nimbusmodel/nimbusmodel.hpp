// The cloud data model: each concern registers its classes; nimbusmodel.cpp
// calls them in the order the module creates its classes.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

#include <functional>
#include <initializer_list>

namespace nimbusmodel {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.nimbusmodel");
inline constexpr double kGiB = 1073741824.0;

py::object join(std::initializer_list<py::object> parts);
inline bool isinstance_of(py::handle obj, py::handle cls) { return py::isinstance(obj, cls); }
// int(x) and float(x) as the interpreter converts.
inline py::object to_int(py::handle o) { return qvkit::steal(PyNumber_Long(o.ptr())); }
inline py::object to_float(py::handle o) { return qvkit::steal(PyNumber_Float(o.ptr())); }
// A value declared decimal: numbers only, stored as a float.
py::object decimal_arg(py::handle o);
// round(x) / round(x, ndigits)
py::object py_round(py::handle x);
py::object py_round(py::handle x, int ndigits);
inline py::object item(py::handle container, const char* key) {
    return qvkit::steal(PyObject_GetItem(container.ptr(), py::str(key).ptr()));
}
// The first entry whose cloud equals `cloud` and whose `name_attr` equals
// `name`, both ignoring case; SystemError "Cold not find <cloud> <name>"
// when there is none.
py::object find_in_catalogue(py::handle entries, const char* name_attr, py::handle cloud, py::handle name);
// An interpreter assertion: the condition is not even evaluated under -O.
void check_assertion(const std::function<bool()>& cond, const char* message = nullptr);

// Node helpers shared by the node kinds (cloud_node.cpp).
// The texts every node constructor checks: instance_id, uuid, name, dns_address
// at argument slots 2, 4, 5 and 6.
void check_node_texts(const Args& a);
// A worker-reported figure that must be true to count, as an int; else None.
py::object reported_figure(py::handle node, const char* sys_cmd_key);

// Annotation objects.
py::object ann_optional(py::handle type);

void register_regions(py::module_& m);
void register_region_registry(py::module_& m);
void register_instance_family(py::module_& m);
void register_instance_type_def(py::module_& m);
void register_static_init(py::module_& m);
void register_instances(py::module_& m);
void register_instance_config(py::module_& m);
void register_credentials(py::module_& m);
void register_node_state(py::module_& m);
void register_cloud_node(py::module_& m);
void register_node_kinds(py::module_& m);
void register_node_factory(py::module_& m);
void register_records(py::module_& m);
void register_instance_template(py::module_& m);
void register_defined_connection(py::module_& m);

}  // namespace nimbusmodel
