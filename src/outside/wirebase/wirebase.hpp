// Stand-in for the outside module of request/response bases and connection
// and engine configurations: only what the system calls. Each concern lives
// in a file of its own and registers itself in wirebase.cpp.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace wirebase {
namespace py = pybind11;
void register_connections(py::module_& m);
void register_engines(py::module_& m);
void register_messages(py::module_& m);
void register_conn_class_factory(py::module_& m);
// conn_factory.cpp: the initialiser of a table kind (fields by position or
// name, then keyword-only uuid, conn_type and bypass_validation).
void add_conf_init(qvkit::ClassBuilder& cb, const std::vector<qvkit::Field>& fields, const std::string& conn_type);
// connconf.cpp: the table class of a QVNConn member name, or null.
const char* kind_class(const std::string& conn_type);
}  // namespace wirebase
