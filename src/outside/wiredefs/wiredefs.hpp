// Stand-in for the outside module of request and response messages and
// model configurations: only what the system calls. Each concern lives in a
// file of its own and registers itself in wiredefs.cpp.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace wiredefs {
namespace py = pybind11;
void register_models(py::module_& m);
void register_file_status(py::module_& m);
void register_storage_meta(py::module_& m);
void register_messages(py::module_& m);
}  // namespace wiredefs
