// Python comparisons as C++ booleans.
#pragma once

#include <pybind11/pybind11.h>

namespace qvkit {
namespace py = pybind11;

// Python `a == b`, the comparison's error passed on.
inline bool py_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool py_equal(py::handle a, const char* text) { return py_equal(a, py::str(text)); }

// Python `item in container`, the lookup's error passed on.
inline bool py_contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool py_contains(py::handle container, const char* key) { return py_contains(container, py::str(key)); }

}  // namespace qvkit
