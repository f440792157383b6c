// Call-time module globals and text joined as Python strings.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace qvkit {
namespace py = pybind11;

// `sys.modules[module].<name>`, looked up at call time so a name the caller
// rebinds (or a test patches) is the one used. sys.modules holds a module from
// the start of its own start-up on, so this also works while it starts.
py::object module_global(const char* module, const char* name);

// `"".join(str(p) for p in parts)`. Texts are joined as Python strings: what
// callers pass may hold characters (lone surrogates) with no UTF-8 form.
py::object str_cat(std::initializer_list<py::handle> parts);
py::object str_cat(std::initializer_list<py::object> parts);

}  // namespace qvkit
