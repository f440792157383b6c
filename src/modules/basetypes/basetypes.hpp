// Shared definitions: each concern registers its classes; module.cpp calls
// them in the order the module creates its classes.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace basetypes {
namespace py = pybind11;

QV_MODULE_SCOPE("quorvanecore.basetypes");

// Interpreter-semantics shorthands used across the module.
inline py::object add(py::handle a, py::handle b) { return qvkit::steal(PyNumber_Add(a.ptr(), b.ptr())); }

py::object optional_of(py::handle type);

void register_core_def(py::module_& m);
void register_err(py::module_& m);
void register_core_type(py::module_& m);
void register_eng(py::module_& m);
void register_function(py::module_& m);
void register_conn(py::module_& m);
void register_conn_names(py::module_& m);
void register_conn_icons(py::module_& m);
void register_error_code(py::module_& m);
void register_op_result(py::module_& m);
void register_node_deploy(py::module_& m);
void register_resource_address(py::module_& m);
void register_aws_resource_address(py::module_& m);
void register_docs_urls(py::module_& m);
void register_file_type(py::module_& m);
void register_deserializer(py::module_& m);
void register_model_type(py::module_& m);

}  // namespace basetypes
