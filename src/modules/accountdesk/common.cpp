// Helpers shared by the module's files.
#include "accountdesk.hpp"

#include "qvkit/values.hpp"

namespace accountdesk {
using namespace qvkit;

py::object nimbus(const char* name) { return import_attr("quorvanecore.nimbusmodel", name); }
py::object basetypes(const char* name) { return import_attr("quorvanecore.basetypes", name); }

py::object str_t() { return builtin("str"); }
py::object optional_of(py::handle type) {
    return import_attr("typing", "Optional")[py::reinterpret_borrow<py::object>(type)];
}
py::object list_of(py::handle type) { return import_attr("typing", "List")[py::reinterpret_borrow<py::object>(type)]; }
py::object model_type(const char* name) { return nimbus(name); }

// Works like Python's "a, b = value" on an iterable: one item raises "not enough values to unpack
// (expected 2, got 1)", and a third item raises the error for too many.
std::pair<py::object, py::object> unpack2(py::handle value) {
    py::object it = steal(PyObject_GetIter(value.ptr()));
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            // PyIter_Next returns null both at the end and after an error; only the error
            // indicator tells the two apart.
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        // The surplus item is an owned reference and has to be released before raise leaves the
        // function.
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {items[0], items[1]};
}


// None passes along with text, so this suits optional values; a caller that cannot work with None
// must test for it.
void expect_text(py::handle value) {
    if (value.is_none() || PyUnicode_Check(value.ptr())) return;
    raise(PyExc_TypeError, std::string("Expected str, got ") + Py_TYPE(value.ptr())->tp_name);
}

void log(py::handle logger, const char* level, py::handle text, bool exc_info) {
    // Ask for exc_info only while an exception is being handled, since the logger takes the
    // traceback from there.
    if (exc_info)
        logger.attr(level)(text, py::arg("exc_info") = true);
    else
        logger.attr(level)(text);
}

}  // namespace accountdesk
