// Transfer definitions, the transfer manager that builds and runs the
// handler of a definition's kind, and the factory for one-file transfers
// between this machine and a Cloud Worker.
#pragma once
#include "qvkit/kit.hpp"

#include <initializer_list>

namespace moveplanner {
namespace py = pybind11;
using qvkit::Args;

inline constexpr const char* kModule = "quorvanecore.moveplanner";

// A module global, looked up at call time (tests and callers may replace it).
py::object global(const char* name);
// The parts joined as Python text (str() of each).
py::object cat(std::initializer_list<py::handle> parts);
bool is_instance(py::handle obj, const char* global_class);
// Python's `a == b`.
bool equal(py::handle a, py::handle b);
// Raises `type(message)` with the message object as it is (None included).
[[noreturn]] void raise_with(PyObject* type, py::handle message);
// "File transfer type: <kind> not supported."
[[noreturn]] void raise_unsupported_kind(py::handle kind);

void register_definitions(py::module_& m);
void register_manager(py::module_& m);
void register_factory(py::module_& m);

}  // namespace moveplanner
