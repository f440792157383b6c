// Values as JSON writes them (see plain.hpp).
#include "qvkit/plain.hpp"

#include <cmath>
#include <cstring>

#include "qvkit/argkinds.hpp"
#include "qvkit/npscalar.hpp"

namespace qvkit {

namespace {

bool plain_kind(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v);
}

// numpy's float16 and longdouble, which numpy_item leaves alone.
bool numpy_float(PyObject* v) {
    return std::strncmp(Py_TYPE(v)->tp_name, "numpy.", 6) == 0 && !PyIndex_Check(v);
}

}  // namespace

py::object plain_value(py::handle value) {
    PyObject* v = value.ptr();
    if (plain_kind(v)) return py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(v)) return steal(PyUnicode_FromObject(v));
    if (PyObject* item = numpy_item(v)) return steal(item);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyLong_Check(v)) return steal(PyNumber_Long(v));
    if (PyFloat_Check(v)) return steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v)));
    if (!is_number(value)) return py::reinterpret_borrow<py::object>(value);
    if (PyIndex_Check(v)) return steal(PyNumber_Index(v));
    if (numpy_float(v)) return steal(PyNumber_Float(v));
    // Decimal, Fraction and other real numbers: JSON holds whole numbers
    // exactly, the rest as doubles.
    if (py::object whole = whole_value(value)) return whole;
    return steal(PyNumber_Float(v));
}

py::object plain_list(py::handle value, bool tuple_too) {
    PyObject* v = value.ptr();
    // A text stands for itself, as the step reads it; a text kind as its text.
    if (PyUnicode_Check(v)) return plain_value(value);
    if (v == Py_None || PyBytes_Check(v) || PyByteArray_Check(v) || PyDict_Check(v) || (PyTuple_Check(v) && !tuple_too))
        return py::reinterpret_borrow<py::object>(value);
    py::object items = listed_once(value);
    // What is no iterable is the step's to take or refuse.
    if (!items) return py::reinterpret_borrow<py::object>(value);
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    Py_ssize_t first = 0;
    while (first < n && plain_kind(PyList_GET_ITEM(items.ptr(), first))) ++first;
    if (first == n) return items;
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle item = PyList_GET_ITEM(items.ptr(), i);
        PyList_SET_ITEM(out.ptr(), i, (i < first ? py::reinterpret_borrow<py::object>(item) : plain_value(item)).release().ptr());
    }
    return std::move(out);
}

py::object plain_mapping(py::handle value) {
    if (!PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::dict given = py::reinterpret_borrow<py::dict>(value);
    py::dict out;
    bool same = PyDict_CheckExact(value.ptr());
    for (auto item : given) {
        py::object key = plain_value(item.first);
        py::handle v = item.second;
        py::object kept = (PyUnicode_Check(v.ptr()) || is_number(v)) ? plain_value(v) : plain_list(v, true);
        same = same && key.ptr() == item.first.ptr() && kept.ptr() == v.ptr();
        out[key] = kept;
    }
    if (same) return py::reinterpret_borrow<py::object>(value);
    return std::move(out);
}

py::object plain_count(py::handle value, const char* arg_name) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0) return py::reinterpret_borrow<py::object>(value);
    }
    if (!is_number(value)) refuse_kind(value, arg_name, "int");
    if (!is_whole_number(value)) refuse_kind(value, arg_name, "a whole number");
    py::object plain = plain_value(value);
    bool fits;
    if (PyFloat_Check(plain.ptr())) {
        const double d = PyFloat_AS_DOUBLE(plain.ptr());
        fits = d >= -9223372036854775808.0 && d < 9223372036854775808.0;
    } else {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(plain.ptr(), &overflow);
        if (PyErr_Occurred()) throw py::error_already_set();
        fits = overflow == 0;
    }
    if (!fits) {
        PyErr_Format(PyExc_OverflowError,
                     "Argument '%.200s' is out of range (expected a whole number from -2**63 to 2**63 - 1, got %R)",
                     arg_name, value.ptr());
        throw py::error_already_set();
    }
    return plain;
}

}  // namespace qvkit
