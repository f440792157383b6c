// Test-only module: exposes the array-module choice that the whole-column
// formula forms make internally, so it can be tested on its own.
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace py = pybind11;

QV_MODULE(_tabshaper2probe, m) {
    m.def("array_module", [](py::handle value) { return qvkit::array_module(value); });
    m.def("type_path", [](py::handle value) { return qvkit::type_path(value); });
}
