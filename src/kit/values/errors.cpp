// Errors being handled: an exception made the one an `except` block sees,
// and which errors catch-all handlers must let through.
#include "qvkit/values.hpp"

namespace qvkit {

HandledScope::HandledScope(py::error_already_set& err) : HandledScope(err.value()) {
    // pybind11 keeps the traceback beside the exception; put it back on the
    // value so exc_info()/format_exc() show the frames.
    if (err.trace() && !err.trace().is_none()) PyException_SetTraceback(err.value().ptr(), err.trace().ptr());
}

HandledScope::HandledScope(py::handle exc_value) {
    previous_ = PyErr_GetHandledException();  // new reference or null
    PyErr_SetHandledException(exc_value.ptr());
}

HandledScope::~HandledScope() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

bool is_fatal(const py::error_already_set& err) {
    return !PyErr_GivenExceptionMatches(err.type().ptr(), PyExc_Exception);
}

void rethrow_unless_exception(py::error_already_set& err) {
    if (is_fatal(err)) throw;
}

}  // namespace qvkit
