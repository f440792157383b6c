// The cloud data model: each concern registers its classes; nimbusmodel.cpp
// calls them in the order the module creates its classes.
#pragma once
#include "qvkit/kit.hpp"
#include "qvkit/pyops.hpp"

#include <functional>
#include <initializer_list>

namespace nimbusmodel {
namespace py = pybind11;
using qvkit::Args;

inline constexpr const char* kModule = "quorvanecore.nimbusmodel";
inline constexpr double kGiB = 1073741824.0;

// A module global of nimbusmodel, looked up at call time so callers can patch it.
py::object global(const char* name);
py::object builtin(const char* name);

// Interpreter-semantics shorthands.
inline py::object text_of(py::handle o) { return qvkit::steal(PyObject_Str(o.ptr())); }
py::object join(std::initializer_list<py::object> parts);
inline bool equal(py::handle a, py::handle b) { return qvkit::py_equal(a, b); }
inline bool equal(py::handle a, const char* text) { return equal(a, py::str(text)); }
inline bool contains(py::handle container, py::handle item) { return qvkit::py_contains(container, item); }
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
// Raises exc_type with a message object (keeps any text the interpreter can hold).
[[noreturn]] void raise_with(PyObject* exc_type, py::handle message);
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
