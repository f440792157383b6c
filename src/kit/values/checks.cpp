// Checks of arguments and outside values: the kinds a value must be, the
// number rule, the wording of every refusal, and assertions.
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <cmath>
#include <cstring>

namespace qvkit {

void check_exact(py::handle value, PyTypeObject* type, const char* arg_name) {
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return;
    refuse_kind(value, arg_name, type->tp_name);
}

void check_str(py::handle value, const char* arg_name) { check_exact(value, &PyUnicode_Type, arg_name); }

py::object exact_text(py::handle value) {
    if (PyUnicode_Check(value.ptr()) && !PyUnicode_CheckExact(value.ptr())) return steal(PyUnicode_FromObject(value.ptr()));
    return py::reinterpret_borrow<py::object>(value);
}

py::object text_arg(py::handle value, const char* arg_name) {
    py::object exact = exact_text(value);
    check_str(exact, arg_name);
    return exact;
}

void take_text(const Args& a, size_t i, const char* arg_name) {
    py::object exact = text_arg(a[i], arg_name);
    if (exact.ptr() == a.slots_[i]) return;
    Py_SETREF(a.slots_[i], exact.release().ptr());
}

void refuse_kind(py::handle value, const char* arg_name, const char* expected) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg_name, expected,
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

void refuse_item_kind(py::handle item, const char* arg_name, Py_ssize_t index, const char* expected, const char* hint) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' item %zd has incorrect type (expected %.200s, got %.200s)%s%.200s",
                 arg_name, index, expected, Py_TYPE(item.ptr())->tp_name, hint ? "; " : "", hint ? hint : "");
    throw py::error_already_set();
}

namespace {
const char* const kIterableOfText = "an iterable of str";
}  // namespace

bool is_number(py::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v) || PyFloat_Check(v)) return true;  // bool is an int
    if (v == Py_None || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyComplex_Check(v))
        return false;
    NpNumber np;
    if (numpy_number(v, &np)) return true;
    // numpy files its dates and durations under the integers.
    const char* type_name = Py_TYPE(v)->tp_name;
    if (std::strcmp(type_name, "numpy.timedelta64") == 0 || std::strcmp(type_name, "numpy.datetime64") == 0)
        return false;
    // An array has __index__ too, and fails it unless it holds one item.
    if (PyIndex_Check(v) && !PySequence_Check(v)) return true;
    // Decimal is a number the numbers module does not count as real.
    return py::isinstance(value, import_attr("numbers", "Real")) ||
           py::isinstance(value, import_attr("decimal", "Decimal"));
}

bool is_whole_number(py::handle value) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v)) return true;
    if (PyFloat_Check(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        return std::isfinite(d) && std::trunc(d) == d;
    }
    NpNumber np;
    if (numpy_number(v, &np)) return np.kind != NpNumber::Float || (std::isfinite(np.f) && std::trunc(np.f) == np.f);
    if (!is_number(value)) return false;
    return PyIndex_Check(v) || whole_value(value);
}

py::object whole_value(py::handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_Check(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(d) || std::trunc(d) != d) return py::object();
        return steal(PyLong_FromDouble(d));
    }
    // Decimal, Fraction, numpy's other floats: whole when int() gives the value back.
    PyObject* whole = PyNumber_Long(v);
    if (!whole) {
        // NaN and infinities have no whole value; any other failure is the value's own.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object out = steal(whole);
    const int same = PyObject_RichCompareBool(v, whole, Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1 ? out : py::object();
}

py::object whole_arg(py::handle value, const char* arg_name) {
    if (PyObject* item = arrow_item(value.ptr())) return whole_arg(steal(item), arg_name);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!is_number(value)) refuse_kind(value, arg_name, "int");
    return PyIndex_Check(value.ptr()) ? steal(PyNumber_Index(value.ptr())) : whole_value(value);
}

py::object text_list_arg(py::handle value, const char* arg_name) {
    PyObject* v = value.ptr();
    // Text or bytes would give characters, a dict its keys: neither is a list of names.
    if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyDict_Check(v))
        refuse_kind(value, arg_name, kIterableOfText);
    // Any other iterable is read once, front to back, into a list checked
    // before any item is used. A list is copied too: the caller's code (an
    // Arrow scalar's as_py(), a hook the callee runs, another thread) may
    // change it while the copy, which no one else can reach, is read.
    py::object items = listed_once(value);
    if (!items) refuse_kind(value, arg_name, kIterableOfText);
    const bool callers = items.ptr() == value.ptr();
    if (callers) {
        items = steal(PyList_GetSlice(items.ptr(), 0, PyList_GET_SIZE(items.ptr())));
        if (!items) throw py::error_already_set();
    }
    bool plain = true, untouched = true;  // untouched: no item was read by Python code
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.ptr(), i);
        if (PyUnicode_CheckExact(item)) continue;
        untouched = false;
        // An Arrow text (an item of an Arrow array) as its text.
        if (PyObject* text = arrow_item(item)) {
            py::object held = steal(text);
            if (PyUnicode_Check(text)) {
                if (PyList_SetItem(items.ptr(), i, held.release().ptr()) < 0) throw py::error_already_set();
                item = text;
            }
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (!PyUnicode_Check(item)) {
            refuse_item_kind(item, arg_name, i, "str");
        }
        plain = plain && PyUnicode_CheckExact(item);
    }
    // Plain texts ran no Python code while read: the caller's list still
    // holds them, and is what a callee keeps (its attribute is the list
    // given). A callee that runs Python code while it walks the list walks
    // a copy of its own.
    if (plain) return callers && untouched ? py::reinterpret_borrow<py::object>(value) : items;
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::list out;
    for (Py_ssize_t i = 0; i < n; ++i) out.append(exact_text(PyList_GET_ITEM(items.ptr(), i)));
    return std::move(out);
}

py::object listed_once(py::handle value) {
    PyObject* v = value.ptr();
    if (PyList_CheckExact(v)) return py::reinterpret_borrow<py::object>(value);
    PyObject* copied = PySequence_List(v);
    if (!copied) {
        // Only "not iterable" gives nothing; an iterable's own error is its own.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || PyIter_Check(v) || Py_TYPE(v)->tp_iter)
            throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(copied);
}

py::object path_arg(py::handle value, const char* arg_name, bool bytes_ok) {
    const char* expected = bytes_ok ? "str, bytes or os.PathLike" : "str or os.PathLike";
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) return exact_text(value);
    if (PyBytes_Check(v)) {
        if (!bytes_ok) refuse_kind(value, arg_name, expected);
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyByteArray_Check(v) || !PyObject_HasAttrString((PyObject*)Py_TYPE(v), "__fspath__"))
        refuse_kind(value, arg_name, expected);
    py::object path = steal(PyOS_FSPath(v));
    if (PyBytes_Check(path.ptr()) && !bytes_ok) refuse_kind(path, arg_name, expected);
    return exact_text(path);
}

namespace {
template <typename T>
T checked_as(py::handle value, bool ok, const char* type_name, const char* what) {
    if (!ok) {
        PyErr_Format(PyExc_TypeError, "%.200s must be %s, not %.200s", what, type_name, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<T>(value);
}
}  // namespace

py::dict as_dict(py::handle value, const char* what) {
    return checked_as<py::dict>(value, PyDict_Check(value.ptr()), "a dict", what);
}
py::list as_list(py::handle value, const char* what) {
    return checked_as<py::list>(value, PyList_Check(value.ptr()), "a list", what);
}
py::str as_str(py::handle value, const char* what) {
    return checked_as<py::str>(value, PyUnicode_Check(value.ptr()), "a str", what);
}
// JSON's true and false are ints to the interpreter, never numbers here.
py::int_ as_int(py::handle value, const char* what) {
    return checked_as<py::int_>(value, PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()), "an int", what);
}
py::bool_ as_bool(py::handle value, const char* what) {
    return checked_as<py::bool_>(value, PyBool_Check(value.ptr()), "a bool", what);
}
void check_dict(py::handle value, const char* arg_name) { check_exact(value, &PyDict_Type, arg_name); }

bool assertions_enabled() {
    // Read at call time so the interpreter's -O decides, as for `assert`.
    PyObject* flags = PySys_GetObject("flags");  // borrowed
    if (!flags) return true;
    return !truthy(py::handle(flags).attr("optimize"));
}

void py_assert(bool cond) {
    if (!cond && assertions_enabled()) raise(PyExc_AssertionError);
}

void py_assert(bool cond, const char* message) {
    if (!cond && assertions_enabled()) raise(PyExc_AssertionError, message);
}

void raise(PyObject* exc_type, const char* msg) {
    if (msg)
        PyErr_SetString(exc_type, msg);
    else
        PyErr_SetNone(exc_type);
    throw py::error_already_set();
}

void raise(PyObject* exc_type, const std::string& msg) { raise(exc_type, msg.c_str()); }

}  // namespace qvkit
