// Helpers shared by the module's files.
#include "accountdesk.hpp"

#include "qvkit/pytext.hpp"
#include "qvkit/pyops.hpp"

namespace accountdesk {
using namespace qvkit;

py::object global(const char* name) { return import_attr(kModule, name); }
py::object nimbus(const char* name) { return import_attr("quorvanecore.nimbusmodel", name); }
py::object basetypes(const char* name) { return import_attr("quorvanecore.basetypes", name); }
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object str_t() { return builtin("str"); }
py::object optional_of(py::handle type) {
    return import_attr("typing", "Optional")[py::reinterpret_borrow<py::object>(type)];
}
py::object list_of(py::handle type) { return import_attr("typing", "List")[py::reinterpret_borrow<py::object>(type)]; }
py::object model_type(const char* name) { return nimbus(name); }

py::object join(std::initializer_list<py::object> parts) { return str_cat(parts); }

std::pair<py::object, py::object> unpack2(py::handle value) {
    py::object it = steal(PyObject_GetIter(value.ptr()));
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}

bool equal(py::handle a, py::handle b) { return py_equal(a, b); }

void expect_text(py::handle value) {
    if (value.is_none() || PyUnicode_Check(value.ptr())) return;
    raise(PyExc_TypeError, std::string("Expected str, got ") + Py_TYPE(value.ptr())->tp_name);
}

void raise_text(PyObject* type, py::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

void log(py::handle logger, const char* level, py::handle text, bool exc_info) {
    if (exc_info)
        logger.attr(level)(text, py::arg("exc_info") = true);
    else
        logger.attr(level)(text);
}

}  // namespace accountdesk
