// Choice of the array module for a column value; columns in the machine's
// byte order.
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

py::object native_order(py::handle value) {
    const std::string path = type_path(value);
    if (path != "numpy.ndarray" && path != "pandas.core.series.Series") return py::reinterpret_borrow<py::object>(value);
    py::object dtype = value.attr("dtype");
    // Only numpy's own dtypes have a byte order; pandas' extension dtypes
    // hold theirs in native order.
    py::object native = py::getattr(dtype, "isnative", py::none());
    if (native.is_none() || truthy(native) || type_path(dtype).rfind("numpy.", 0) != 0)
        return py::reinterpret_borrow<py::object>(value);
    return value.attr("astype")(dtype.attr("newbyteorder")("="));
}

}  // namespace qvkit
