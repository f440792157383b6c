// Choice of the array module for a column value.
#include "qvkit/values.hpp"

namespace qvkit {

std::string type_path(py::handle value) {
    py::handle tp((PyObject*)Py_TYPE(value.ptr()));
    return py::cast<std::string>(py::str(tp.attr("__module__"))) + "." +
           py::cast<std::string>(py::str(tp.attr("__name__")));
}

py::object array_module(py::handle value) {
    std::string path = type_path(value);
    if (path.rfind("cudf", 0) == 0 || path.rfind("cupy", 0) == 0) {
        try {
            return py::module_::import("cupy");
        } catch (py::error_already_set& e) {
            // No GPU array library here: numpy does the work.
            rethrow_unless_exception(e);
        }
    }
    return py::module_::import("numpy");
}

}  // namespace qvkit
