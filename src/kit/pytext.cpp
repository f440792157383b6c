// Call-time module globals and the short helpers every module calls.
#include "qvkit/pytext.hpp"

#include "qvkit/kit.hpp"

namespace qvkit {

// Looked up again at each call, so a rebound global is seen. The named module is not imported
// here: it must already be in sys.modules, or this raises KeyError.
py::object module_global(const char* module, const char* name) {
    return py::module_::import("sys").attr("modules")[py::str(module)].attr(name);
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::str text(py::handle o) { return py::reinterpret_steal<py::str>(steal(PyObject_Str(o.ptr())).release()); }

py::str cat(std::initializer_list<py::handle> parts) {
    py::list items;
    for (py::handle part : parts) items.append(text(part));
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("").ptr(), items.ptr())).release());
}

// Unlike cat, this joins a str subclass as it is: py::str converts only what is not yet a str,
// while text calls its __str__.
py::object str_cat(std::initializer_list<py::object> parts) {
    py::list items;
    for (const py::object& part : parts) items.append(py::str(part));
    return steal(PyUnicode_Join(py::str("").ptr(), items.ptr()));
}

void debug(py::handle owner, py::handle message) { owner.attr("logger").attr("debug")(message); }

// The message stays a Python object, so lone surrogates survive. The error is set first because
// error_already_set takes over the pending one.
void raise_text(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

}  // namespace qvkit
