// One name taken from another module at start-up, failing as the interpreter does.
#pragma once

#include <pybind11/pybind11.h>

namespace qvkit {
namespace py = pybind11;

// The value of `from <module> import <name>`. A missing name raises the
// interpreter's ImportError: its text, `name` set to the module and `path` to
// the module's file (None when it has none).
py::object from_import(const char* module, const char* name);

}  // namespace qvkit
