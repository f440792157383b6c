// Transfer definitions, the transfer manager that builds and runs the
// handler of a definition's kind, and the factory for one-file transfers
// between this machine and a Cloud Worker.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <initializer_list>

namespace moveplanner {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.moveplanner");

bool is_instance(py::handle obj, const char* global_class);
// Raises `type(message)` with the message object as it is (None included).
[[noreturn]] void raise_with(PyObject* type, py::handle message);
// "File transfer type: <kind> not supported."
[[noreturn]] void raise_unsupported_kind(py::handle kind);

void register_definitions(py::module_& m);
void register_manager(py::module_& m);
void register_factory(py::module_& m);

}  // namespace moveplanner
