// Stand-in for the outside module of request/response bases and connection
// and engine configurations: only what the system calls. Each concern lives
// in a file of its own and registers itself in wirebase.cpp.
#pragma once
#include "qvkit/kit.hpp"

namespace wirebase {
namespace py = pybind11;
void register_connections(py::module_& m);
void register_engines(py::module_& m);
void register_messages(py::module_& m);
}  // namespace wirebase
