// Values as JSON writes them (see plain.hpp).
#include "qvkit/plain.hpp"

#include <cmath>
#include <cstring>

#include "qvkit/argkinds.hpp"
#include "qvkit/npscalar.hpp"

namespace qvkit {

namespace {

// Only exact int, float and str pass, so subclasses such as IntEnum members or numpy.float64 go on
// to be converted. Values that pass are handed back as the same object, which the identity checks
// further down take as unchanged.
bool plain_kind(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v);
}

// numpy's float16 and longdouble, which numpy_item leaves alone.
bool numpy_float(PyObject* v) {
    // Told by type name, so numpy is not imported for it; numpy's integers have __index__ and drop
    // out.
    return std::strncmp(Py_TYPE(v)->tp_name, "numpy.", 6) == 0 && !PyIndex_Check(v);
}

}  // namespace

py::object plain_value(py::handle value) {
    PyObject* v = value.ptr();
    if (plain_kind(v)) return py::reinterpret_borrow<py::object>(value);
    // Gives an exact str with the same text, so a str subclass loses its type.
    if (PyUnicode_Check(v)) return steal(PyUnicode_FromObject(v));
    if (PyObject* item = numpy_item(v)) return steal(item);
    // A null from numpy_item means either no item or a failure; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyLong_Check(v)) return steal(PyNumber_Long(v));
    // Reads the stored double, so a __float__ that the subclass overrides is not run.
    if (PyFloat_Check(v)) return steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v)));
    if (!is_number(value)) return py::reinterpret_borrow<py::object>(value);
    // Goes before the conversions to float, which would round a large integer such as 2**53 + 1.
    if (PyIndex_Check(v)) return steal(PyNumber_Index(v));
    // Before whole_value, so that a float16 of 2.0 stays the float 2.0 and does not become the int
    // 2.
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
    // From here on the result is items or a list built from it, not value: an iterator may have
    // been used up by the reading.
    py::object items = listed_once(value);
    // What is no iterable is the step's to take or refuse.
    if (!items) return py::reinterpret_borrow<py::object>(value);
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // Counts the leading items that need no work. For [1, "a", numpy.int64(3), 4] it stops at 2:
    // the first two are reused as they are, the rest go through plain_value.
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

// Works one level into each value: the items of a list are made plain, but a dict inside is kept
// as given.
py::object plain_mapping(py::handle value) {
    if (!PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::dict given = py::reinterpret_borrow<py::dict>(value);
    py::dict out;
    // A dict subclass starts as changed, so it comes back as an exact dict even when each key and
    // value was plain.
    bool same = PyDict_CheckExact(value.ptr());
    for (auto item : given) {
        py::object key = plain_value(item.first);
        py::handle v = item.second;
        py::object kept = (PyUnicode_Check(v.ptr()) || is_number(v)) ? plain_value(v) : plain_list(v, true);
        same = same && key.ptr() == item.first.ptr() && kept.ptr() == v.ptr();
        // Keys that differed before can meet once plain, and the later value wins: 0.1 and
        // Decimal("0.1") both end as 0.1.
        out[key] = kept;
    }
    if (same) return py::reinterpret_borrow<py::object>(value);
    return std::move(out);
}

py::object plain_count(py::handle value, const char* arg_name) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        // The returned number is ignored, since -1 is also a valid value; the overflow flag alone
        // decides. An int too large goes on to the range error below.
        PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0) return py::reinterpret_borrow<py::object>(value);
    }
    if (!is_number(value)) refuse_kind(value, arg_name, "int");
    if (!is_whole_number(value)) refuse_kind(value, arg_name, "a whole number");
    py::object plain = plain_value(value);
    bool fits;
    if (PyFloat_Check(plain.ptr())) {
        const double d = PyFloat_AS_DOUBLE(plain.ptr());
        // The upper bound is exclusive because 2**63 - 1 has no double of its own and rounds to
        // 2**63. The largest double that passes is 2**63 - 1024; NaN and the infinities fail the
        // comparisons.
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

namespace {

// A module already imported, or null: a value of a module nobody imported
// cannot be one of its objects.
py::object loaded(const char* name) {
    // Looks in sys.modules without importing, so asking about a pandas class does not load pandas.
    PyObject* m = PyImport_GetModule(py::str(name).ptr());
    if (!m && PyErr_Occurred()) throw py::error_already_set();
    return m ? steal(m) : py::object();
}

bool of_class(py::handle value, const char* module, const char* cls) {
    py::object m = loaded(module);
    return m && py::isinstance(value, m.attr(cls));
}

py::object kept_at(py::handle value, int depth);

// A dict of the pairs given, keys and values made plain; the very dict when
// nothing changed.
py::object kept_dict(py::handle value, py::handle pairs, bool same, int depth) {
    py::dict out;
    for (py::handle pair : pairs) {
        // A mapping of our own kind may give its pairs as it likes: what is no
        // pair leaves the value as given, for the save to refuse.
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
            return py::reinterpret_borrow<py::object>(value);
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        py::object key = plain_value(kv[0]);
        py::object v = kept_at(kv[1], depth + 1);
        // The caller passes same as false for mappings that are not exact dicts, which forces the
        // new dict; for an exact dict one replaced key or value is enough.
        same = same && key.ptr() == kv[0].ptr() && v.ptr() == kv[1].ptr();
        out[key] = v;
    }
    if (same) return py::reinterpret_borrow<py::object>(value);
    return std::move(out);
}

py::object kept_list(py::handle value, py::handle items, int depth) {
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::list out(n);
    bool same = items.ptr() == value.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle item = PyList_GET_ITEM(items.ptr(), i);
        py::object v = kept_at(item, depth + 1);
        same = same && v.ptr() == item.ptr();
        // The slot takes over the reference, so v is empty afterwards and must be compared with
        // item first.
        PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
    }
    if (same) return py::reinterpret_borrow<py::object>(value);
    return std::move(out);
}

py::object kept_at(py::handle value, int depth) {
    PyObject* v = value.ptr();
    // The depth limit also ends a list that holds itself: the innermost call returns that list
    // untouched, each level above sees no change, and the original comes back.
    if (plain_kind(v) || depth > kKeptDepth) return py::reinterpret_borrow<py::object>(value);
    if (PyList_CheckExact(v)) return kept_list(value, value, depth);
    if (PyDict_CheckExact(v)) return kept_dict(value, value.attr("items")(), true, depth);
    if (PyUnicode_Check(v) || is_number(value)) return plain_value(value);
    // Unlike in plain_list, a tuple stays a tuple here, and unkept_at later reports it.
    if (PyTuple_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v)) return py::reinterpret_borrow<py::object>(value);
    if (PyDict_Check(v) || py::isinstance(value, import_attr("collections.abc", "Mapping")))
        return kept_dict(value, value.attr("items")(), false, depth);
    if (of_class(value, "pandas", "Series")) {
        // A dict would keep just the last value of a repeated label, so such a Series is left
        // whole.
        if (!truthy(value.attr("index").attr("is_unique"))) return py::reinterpret_borrow<py::object>(value);
        return kept_dict(value, value.attr("items")(), false, depth);
    }
    // Looked up on the type, as os.fspath does, so an attribute set on the instance does not
    // count.
    if (PyObject_HasAttrString((PyObject*)Py_TYPE(v), "__fspath__")) {
        PyObject* path = PyOS_FSPath(v);
        if (!path) throw py::error_already_set();
        py::object p = steal(path);
        // A path given as bytes has no text form here, so the original object is kept.
        return PyUnicode_Check(path) ? p : py::reinterpret_borrow<py::object>(value);
    }
    // A file is an iterator too, whose lines are no value of a step.
    if (PyList_Check(v) || (PyIter_Check(v) && Py_TYPE(v)->tp_iter && !of_class(value, "io", "IOBase")) ||
        of_class(value, "pandas", "Index")) {
        // Reading uses up an iterator, so the list is passed as both arguments: kept_list then
        // returns the list, even when no item changed.
        py::object items = listed_once(value);
        return kept_list(items, items, depth);
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Goes by the module name of the value's own class, so a subclass defined in another module does
// not match.
bool conf_object(py::handle value) {
    py::object module = py::getattr(py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(value.ptr())), "__module__",
                                    py::none());
    if (!PyUnicode_Check(module.ptr())) return false;
    for (const char* m : {"quorvanecore.wirebase", "quorvanecore.wiredefs"})
        if (PyUnicode_CompareWithASCIIString(module.ptr(), m) == 0) return true;
    return false;
}

// Searches depth first and returns the first part that cannot be kept, or null when there is none.
py::object unkept_at(py::handle value, int depth, bool* is_key) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)) return py::object();
    // The same limit as in kept_at, which leaves deeper values unconverted; a list or dict beyond
    // it is reported itself.
    if (depth > kKeptDepth) return py::reinterpret_borrow<py::object>(value);
    if (PyList_Check(v)) {
        for (py::handle item : value)
            if (py::object part = unkept_at(item, depth + 1, is_key)) return part;
        return py::object();
    }
    if (PyDict_Check(v)) {
        for (auto kv : py::reinterpret_borrow<py::dict>(value)) {
            // The key is tested before its value: {1: (2,)} reports the key 1, not the tuple.
            if (!PyUnicode_Check(kv.first.ptr())) {
                if (is_key) *is_key = true;
                return py::reinterpret_borrow<py::object>(kv.first);
            }
            if (py::object part = unkept_at(kv.second, depth + 1, is_key)) return part;
        }
        return py::object();
    }
    // Accepted whole, without looking at what it holds.
    if (conf_object(value)) return py::object();
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object plain_kept(py::handle value) { return kept_at(value, 0); }

py::object plain_method(py::handle value) {
    PyObject* v = value.ptr();
    // Classes are callable too, but take the ordinary path.
    if (!PyCallable_Check(v) || PyType_Check(v)) return plain_kept(value);
    // pandas runs such a function as its aggregation of that name, so the
    // name replays what the function did.
    py::object common = loaded("pandas.core.common");
    if (common && py::hasattr(common, "get_cython_func")) {
        py::object name = common.attr("get_cython_func")(value);
        // A function without such a name gives no str and is returned as it came.
        if (PyUnicode_Check(name.ptr())) return name;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object unkept_part(py::handle value, bool* is_key) {
    // Cleared first, so a flag left true by an earlier call cannot mark a value as a key.
    if (is_key) *is_key = false;
    return unkept_at(value, 0, is_key);
}

}  // namespace qvkit
