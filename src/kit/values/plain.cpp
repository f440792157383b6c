// Values as JSON writes them (see values.hpp).
#include "qvkit/values.hpp"

#include "qvkit/process.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace qvkit {

namespace {

// Thrown inside a walk for a value with no kept form; its top catches it.
struct Refused {
    Unkept unkept;
};

Refused refused(Unkept::Why why, py::handle part, py::object detail = py::object()) {
    Refused r;
    r.unkept.why = why;
    r.unkept.part = py::reinterpret_borrow<py::object>(part);
    r.unkept.detail = std::move(detail);
    return r;
}

py::object borrowed(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

// A pyarrow scalar's Python value (as_py), or null for any other value.
py::object arrow_scalar_value(py::handle value) {
    PyObject* item = arrow_item(value.ptr());
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return item ? steal(item) : py::object();
}

bool plain_kind(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v);
}

// numpy's float16 and longdouble, which numpy_item leaves alone.
bool numpy_float(PyObject* v) {
    return std::strncmp(Py_TYPE(v)->tp_name, "numpy.", 6) == 0 && !PyIndex_Check(v);
}

// A module already imported, or null: a value of a module nobody imported
// cannot be one of its objects.
py::object loaded(const char* name) {
    PyObject* m = PyImport_GetModule(py::str(name).ptr());
    if (!m && PyErr_Occurred()) throw py::error_already_set();
    return m ? steal(m) : py::object();
}

bool of_class(py::handle value, const char* module, const char* cls) {
    py::object m = loaded(module);
    return m && py::isinstance(value, m.attr(cls));
}

// ---------------------------------------------------------------- long ints

// The most digits of int text a worksheet file may hold: the interpreter's
// default limit, under which a normal process reads the file back, or this
// process's own limit when lower (the save could not write more). A limit
// the process has lifted (sys.set_int_max_str_digits(0)) counts for
// nothing: the file must reopen elsewhere.
long int_digits_limit() {
    long limit = 4300;
    PyObject* info = PySys_GetObject("int_info");  // borrowed
    if (info) {
        PyObject* given = PyObject_GetAttrString(info, "default_max_str_digits");
        // Only a plain int that lowers the bound counts: the process can
        // replace sys.int_info, and a new one reads no more than 4,300.
        if (given && PyLong_Check(given)) {
            const long v = PyLong_AsLong(given);
            if (v > 0 && v < limit) limit = v;
        }
        Py_XDECREF(given);
        PyErr_Clear();
    }
    PyObject* sys = PyImport_GetModule(py::str("sys").ptr());
    if (sys) {
        PyObject* now = PyObject_CallMethod(sys, "get_int_max_str_digits", nullptr);
        Py_DECREF(sys);
        if (now) {
            const long n = PyLong_AsLong(now);
            Py_DECREF(now);
            if (n > 0 && n < limit) limit = n;
        }
        PyErr_Clear();
    }
    return limit;
}

// The digit limit as one walk (or one conversion) uses it: read when an int
// first needs it, and once only, so a walk reads no setting again between
// items and every int of it meets the same bound.
class Digits {
public:
    long limit() {
        if (limit_ < 0) limit_ = int_digits_limit();
        return limit_;
    }

private:
    long limit_ = -1;
};

// int's own method, called on the int's value whatever its subclass says.
PyObject* int_method(const char* name) {
    PyObject* m = PyObject_GetAttrString((PyObject*)&PyLong_Type, name);
    if (!m) throw py::error_already_set();
    return m;
}

// Whether an int has more digits than a worksheet file may hold. Ints
// within 64 bits are answered at once, and so is any of at most 2126 bits:
// below 10**640, which no limit reaches. Reading the limit may run Python:
// the int is held here across it.
bool too_long_int(PyObject* v, Digits& digits) {
    // Most ints are a digit or two of the interpreter's own, answered from
    // their size alone.
    if (int_within_64_bits_by_size(v)) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) return false;
    static PyObject* bit_length = int_method("bit_length");
    static PyObject* magnitude_of = int_method("__abs__");
    py::object held = borrowed(v);
    py::object bits = steal(PyObject_CallOneArg(bit_length, v));
    const long long n = PyLong_AsLongLong(bits.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n <= 2126) return false;
    const long limit = digits.limit();
    static long bound_digits = -1;
    static PyObject* bound = nullptr;  // 10**bound_digits, kept for the process
    if (bound_digits != limit) {
        PyObject* made = PyNumber_Power(py::int_(10).ptr(), py::int_(limit).ptr(), Py_None);
        if (!made) throw py::error_already_set();
        Py_XSETREF(bound, made);
        bound_digits = limit;
    }
    py::object magnitude = steal(PyObject_CallOneArg(magnitude_of, held.ptr()));
    const int over = PyObject_RichCompareBool(magnitude.ptr(), bound, Py_GE);
    if (over < 0) throw py::error_already_set();
    return over == 1;
}

// ---------------------------------------------------------------- numbers

// A 0-d numpy array: the one value it holds (numpy's scalar of its type,
// or the object an object array holds); null for anything else, and for an
// array that holds an array.
py::object zero_d_item(py::handle value) {
    if (!PyObject_CheckBuffer(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))
        return py::object();
    if (!of_class(value, "numpy", "ndarray")) return py::object();
    if (!py::int_(0).equal(value.attr("ndim"))) return py::object();
    py::object item = steal(PyObject_GetItem(value.ptr(), py::tuple().ptr()));
    if (of_class(item, "numpy", "ndarray")) return py::object();
    return item;
}

// What a number converts to, or the refusal of one with no plain form.
py::object number_or_refused(PyObject* made, py::handle value) {
    if (made) return steal(made);
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError) &&
        !PyErr_ExceptionMatches(PyExc_ArithmeticError))
        throw py::error_already_set();
    py::error_already_set err;
    throw refused(Unkept::Why::NoNumber, value, py::str(err.value()));
}

// plain_value's work; a number with no plain form is Refused.
py::object plain_scalar(py::handle value, Digits& digits) {
    PyObject* v = value.ptr();
    if (plain_kind(v)) return borrowed(value);
    if (PyUnicode_Check(v)) return steal(PyUnicode_FromObject(v));
    if (PyObject* item = numpy_item(v)) return steal(item);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyLong_Check(v)) return steal(PyNumber_Long(v));
    if (PyFloat_Check(v)) return steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v)));
    if (py::object item = arrow_scalar_value(value)) return plain_scalar(item, digits);
    if (!is_number(value)) {
        py::object item = zero_d_item(value);
        return item ? plain_scalar(item, digits) : borrowed(value);
    }
    if (PyIndex_Check(v)) return steal(PyNumber_Index(v));
    if (numpy_float(v)) return number_or_refused(PyNumber_Float(v), value);
    if (of_class(value, "decimal", "Decimal")) {
        // A signalling NaN has no value; a whole number of more digits than a
        // file may hold is refused before int() writes them all out.
        if (truthy(value.attr("is_snan")()))
            throw refused(Unkept::Why::NoNumber, value, py::str("a signalling NaN, which has no value"));
        if (truthy(value.attr("is_finite")()) && !truthy(value.attr("is_zero")())) {
            py::object adjusted = value.attr("adjusted")();
            if (PyObject_RichCompareBool(adjusted.ptr(), py::int_(digits.limit()).ptr(), Py_GE) == 1)
                throw refused(Unkept::Why::LongInt, value);
        }
    }
    // Decimal, Fraction and other real numbers: JSON holds whole numbers
    // exactly, the rest as doubles.
    py::object whole;
    try {
        whole = whole_value(value);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ArithmeticError)) throw;
        throw refused(Unkept::Why::NoNumber, value, py::str(err.value()));
    }
    if (whole) return whole;
    return number_or_refused(PyNumber_Float(v), value);
}

// A kept number or text: plain_scalar's, and no int too long.
py::object kept_scalar(py::handle value, Digits& digits) {
    py::object plain = plain_scalar(value, digits);
    if (PyLong_Check(plain.ptr()) && too_long_int(plain.ptr(), digits)) throw refused(Unkept::Why::LongInt, value);
    return plain;
}

// ---------------------------------------------------------------- the walk

// The containers on the path from the value walked to the one walked now,
// outermost first: at most kKeptDepth + 1 of them, so a look costs little.
// Each is held, while on it, by the copy its parent's walk made (the first
// by the caller). The digit limit is the walk's own, read once.
//
// The lists and dicts a walk makes are its own until it ends: no other code
// can reach them, so the cyclic collector need not look at them, and each
// is taken off its lists while the walk runs (and put back when it ends,
// however it ends). Collections the walk's allocations set off then read
// only what they would read without the walk: a copy of 200,000 lists
// costs no full collection of every container of the process, and nothing
// of the collector's own settings is changed.
struct Walk {
    std::vector<PyObject*> path;
    Digits digits;
    std::vector<py::object> made;

    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        for (py::object& o : made)
            if (!PyObject_GC_IsTracked(o.ptr())) PyObject_GC_Track(o.ptr());
    }
    // `container`, one the walk made and will return (filled: a dict tracks
    // itself again as it is filled), untracked until the walk ends.
    py::object own(py::object container) {
        if (PyObject_GC_IsTracked(container.ptr())) {
            PyObject_GC_UnTrack(container.ptr());
            made.push_back(container);
        }
        return container;
    }
};

// Puts a container on the path for its own walk; one already there holds
// itself and is refused.
class OnPath {
public:
    OnPath(Walk& walk, py::handle container) : walk_(walk) {
        for (PyObject* p : walk.path)
            if (p == container.ptr()) throw refused(Unkept::Why::Cycle, container);
        walk.path.push_back(container.ptr());
    }
    ~OnPath() { walk_.path.pop_back(); }
    OnPath(const OnPath&) = delete;
    OnPath& operator=(const OnPath&) = delete;

private:
    Walk& walk_;
};

py::object kept_at(py::handle value, Walk& walk, int depth);

// A value kept as it is: plain, and no int too long.
bool plain_as_is(PyObject* v, Walk& walk) {
    return plain_kind(v) && !(PyLong_CheckExact(v) && too_long_int(v, walk.digits));
}

// `own` (a list of the walk's own, which no other code can reach) with each
// item made kept in its place. An item is held by `own` until its kept form
// replaces it, so what an item's code does to the list it came from (or to
// anything else) changes neither what is read nor memory being read, and
// the walk ends after the items the list held when it was copied.
py::object keep_items(py::object own, Walk& walk, int depth) {
    PyObject* o = own.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(o, i);
        if (plain_as_is(item, walk)) continue;
        py::object kept = kept_at(item, walk, depth + 1);
        if (kept.ptr() != item && PyList_SetItem(o, i, kept.release().ptr()) < 0) throw py::error_already_set();
    }
    return own;
}

// A list of the caller's: its items as they stand, copied at once (nothing
// runs while they are), then kept in the copy.
py::object kept_list(py::handle value, Walk& walk, int depth) {
    OnPath on(walk, value);
    return keep_items(walk.own(steal(PyList_GetSlice(value.ptr(), 0, PyList_GET_SIZE(value.ptr())))), walk, depth);
}

// Puts `v` kept under `k` made plain (a text or number key; any other as it is).
void put_kept_pair(py::dict& out, py::handle k, py::handle v, Walk& walk, int depth) {
    py::object arrow_key = arrow_scalar_value(k);
    if (arrow_key) k = arrow_key;
    py::object key = PyUnicode_Check(k.ptr()) || is_number(k) ? kept_scalar(k, walk.digits) : borrowed(k);
    py::object kept = kept_at(v, walk, depth + 1);
    if (PyDict_SetItem(out.ptr(), key.ptr(), kept.ptr()) != 0) throw py::error_already_set();
}

// A dict of the pairs of `pairs` (a list of the walk's own), keys and values
// made plain. A mapping of our own kind may give its pairs as it likes:
// what is no pair has no kept form, and is refused as such.
py::object kept_pairs(py::handle value, py::handle pairs, Walk& walk, int depth) {
    py::dict out;
    const Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle pair = PyList_GET_ITEM(pairs.ptr(), i);
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) throw refused(Unkept::Why::Kind, value);
        put_kept_pair(out, PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1), walk, depth);
    }
    return walk.own(std::move(out));
}

// A plain dict of an OrderedDict's pairs in its order. Its pairs are read
// from the dict beneath, in place, while they come in the same order (as
// they do unless keys were moved), then each key is looked up: no pair is
// made a tuple, and no list of the keys is made.
py::object ordered_copy(py::handle value) {
    // Sized for its pairs at once: no table rebuilt as it fills.
    py::object out = steal(_PyDict_NewPresized(PyDict_GET_SIZE(value.ptr())));
    py::object keys = steal(PyObject_GetIter(value.ptr()));
    Py_ssize_t pos = 0;
    bool in_step = true;
    while (PyObject* k = PyIter_Next(keys.ptr())) {
        py::object key = steal(k);
        PyObject *at = nullptr, *item = nullptr;
        in_step = in_step && PyDict_Next(value.ptr(), &pos, &at, &item) && at == k;
        if (!in_step) {
            item = PyDict_GetItemWithError(value.ptr(), k);
            if (!item) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k);
                throw py::error_already_set();
            }
        }
        py::object held = borrowed(item);
        if (PyDict_SetItem(out.ptr(), k, held.ptr()) != 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// A dict of the caller's: copied at once, the copy kept as it is when its
// keys are texts and its values plain, else its pairs walked.
py::object kept_dict(py::handle value, Walk& walk, int depth, bool ordered = false) {
    OnPath on(walk, value);
    py::object own = ordered ? ordered_copy(value) : steal(PyDict_Copy(value.ptr()));
    Py_ssize_t pos = 0;
    PyObject *k, *item;
    bool plain = true;
    while (plain && PyDict_Next(own.ptr(), &pos, &k, &item)) plain = PyUnicode_CheckExact(k) && plain_as_is(item, walk);
    if (plain) return walk.own(std::move(own));
    // The copy is read in place (no other code can reach it, so its keys
    // stay as they are), each pair held while it is kept.
    py::dict out;
    pos = 0;
    while (PyDict_Next(own.ptr(), &pos, &k, &item)) {
        py::object key = borrowed(k), held = borrowed(item);
        put_kept_pair(out, key, held, walk, depth);
    }
    return walk.own(std::move(out));
}

// Whether a dict of a subclass gives the pairs a copy of it holds: its keys,
// items, iteration and look-up those of dict, or of OrderedDict (whose copy
// follows its own order), as json.dumps reads them. Such a dict (a
// defaultdict, an OrderedDict, a subclass adding methods) is then copied at
// once, with no pair made a tuple; any other mapping is read by its items.
// 1 when read as a dict, 2 as an OrderedDict, else 0.
int reads_as_dict(py::handle value) {
    if (!PyDict_Check(value.ptr())) return 0;
    static const char* const names[] = {"items", "keys", "__iter__", "__getitem__"};
    static PyObject* dict_own[4] = {};
    static PyObject* ordered_own[4] = {};
    PyObject* ordered = import_attr("collections", "OrderedDict").ptr();
    if (!dict_own[0])
        for (int i = 0; i < 4; ++i) {
            // Held for the process's life, as the types themselves are.
            dict_own[i] = PyObject_GetAttrString((PyObject*)&PyDict_Type, names[i]);
            ordered_own[i] = PyObject_GetAttrString(ordered, names[i]);
            if (!dict_own[i] || !ordered_own[i]) throw py::error_already_set();
        }
    PyObject* type = (PyObject*)Py_TYPE(value.ptr());
    bool as_dict = true, as_ordered = PyObject_IsSubclass(type, ordered) == 1;
    for (int i = 0; i < 4 && (as_dict || as_ordered); ++i) {
        PyObject* own = PyObject_GetAttrString(type, names[i]);
        if (!own) throw py::error_already_set();
        as_dict = as_dict && own == dict_own[i];
        as_ordered = as_ordered && own == ordered_own[i];
        Py_DECREF(own);
    }
    return as_dict ? 1 : as_ordered ? 2 : 0;
}

// A tuple whose items are kept in a new one where any of them changes.
py::object kept_tuple(py::handle value, Walk& walk, int depth) {
    OnPath on(walk, value);
    const Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
    py::object items = steal(PyList_New(n));
    bool same = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(value.ptr(), i);
        py::object kept = plain_as_is(item, walk) ? borrowed(item) : kept_at(item, walk, depth + 1);
        same = same && kept.ptr() == item;
        PyList_SET_ITEM(items.ptr(), i, kept.release().ptr());
    }
    if (same) return borrowed(value);
    return steal(PyList_AsTuple(items.ptr()));
}

// The pairs a mapping gives, read once into a list of our own.
py::object pairs_of(py::handle mapping) {
    py::object given = mapping.attr("items")();
    py::object pairs = listed_once(given);
    if (!pairs) return py::object();
    // A list the mapping gave may be one it keeps.
    if (pairs.ptr() == given.ptr()) pairs = steal(PyList_GetSlice(pairs.ptr(), 0, PyList_GET_SIZE(pairs.ptr())));
    return pairs;
}

bool conf_object(py::handle value) {
    py::object module = py::getattr(py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(value.ptr())), "__module__",
                                    py::none());
    if (!PyUnicode_Check(module.ptr())) return false;
    for (const char* m : {"quorvanecore.wirebase", "quorvanecore.wiredefs"})
        if (PyUnicode_CompareWithASCIIString(module.ptr(), m) == 0) return true;
    return false;
}

// Whether a value says it has one dimension, or says nothing of its
// dimensions (an array or frame of more is no list of values).
bool one_dimension(py::handle value) {
    PyObject* ndim = PyObject_GetAttrString(value.ptr(), "ndim");
    if (!ndim) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    py::object held = steal(ndim);
    return PyLong_Check(ndim) && PyLong_AsLong(ndim) == 1;
}

// A value pandas reads as a list of values where a step takes one (its
// is_list_like): anything iterable but text, bytes, a tuple (one key to
// pandas) and a mapping, which the walk takes before. An array or frame of
// other than one dimension is no list of values, nor is a file (whose lines
// are no value of a step), a class, or a configuration object.
bool list_like(py::handle value) {
    PyObject* v = value.ptr();
    if (!Py_TYPE(v)->tp_iter || PyType_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) ||
        PyTuple_Check(v))
        return false;
    if (PyList_Check(v) || PyAnySet_Check(v)) return true;
    if (of_class(value, "io", "IOBase") || conf_object(value)) return false;
    return one_dimension(value);
}

// Whether `type` (a class) has attribute `name`, its own or inherited.
bool type_has(PyObject* type, const char* name) {
    PyObject* found = PyObject_GetAttrString(type, name);
    if (found) {
        Py_DECREF(found);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// A list of the caller's value, fresh: one the value gave that something
// else may hold is copied.
py::object fresh_list(py::object list) {
    if (Py_REFCNT(list.ptr()) == 1) return list;
    return steal(PyList_GetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr())));
}


// How an Arrow array gives its values: through to_pylist, or only the C
// data interface (one array, or a stream of chunks); None for anything else,
// a frame too (ndim 2: pandas' gives a stream).
enum class ArrowKind { None, PyList, CArray, CStream };

ArrowKind arrow_kind(py::handle value) {
    PyObject* v = value.ptr();
    if (PyType_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyTuple_Check(v) ||
        PyList_Check(v) || PyDict_Check(v) || PyAnySet_Check(v))
        return ArrowKind::None;
    PyObject* type = (PyObject*)Py_TYPE(v);
    const ArrowKind kind = type_has(type, "to_pylist")            ? ArrowKind::PyList
                           : type_has(type, "__arrow_c_array__")  ? ArrowKind::CArray
                           : type_has(type, "__arrow_c_stream__") ? ArrowKind::CStream
                                                                  : ArrowKind::None;
    return kind != ArrowKind::None && one_dimension(value) ? kind : ArrowKind::None;
}

}  // namespace

bool is_arrow_list(py::handle value) { return arrow_kind(value) != ArrowKind::None; }

py::object arrow_values(py::handle value) {
    const ArrowKind kind = arrow_kind(value);
    if (kind == ArrowKind::None) return py::object();
    py::object given;
    if (kind == ArrowKind::PyList) {
        given = value.attr("to_pylist")();
    } else {
        py::object pa = py::module_::import("pyarrow");
        given = pa.attr(kind == ArrowKind::CArray ? "array" : "chunked_array")(value).attr("to_pylist")();
    }
    if (PyList_CheckExact(given.ptr())) return fresh_list(std::move(given));
    py::object items = listed_once(given);
    return items ? fresh_list(std::move(items)) : py::object();
}

namespace {

py::object kept_at(py::handle value, Walk& walk, int depth) {
    PyObject* v = value.ptr();
    if (plain_kind(v)) {
        if (PyLong_CheckExact(v) && too_long_int(v, walk.digits)) throw refused(Unkept::Why::LongInt, value);
        return borrowed(value);
    }
    // A pyarrow scalar (a Struct one is a Mapping, a List one list-like) as
    // the value it holds, walked as that value given.
    if (py::object item = arrow_scalar_value(value)) return kept_at(item, walk, depth);
    // Nesting no file reads back is refused here, before the step or any
    // library it calls reads it (which may fail, or not, by their release).
    if (depth > kKeptDepth) {
        if (PyUnicode_Check(v) || is_number(value)) return kept_scalar(value, walk.digits);
        throw refused(Unkept::Why::Deep, value);
    }
    if (PyList_CheckExact(v)) return kept_list(value, walk, depth);
    if (PyDict_CheckExact(v)) return kept_dict(value, walk, depth);
    if (PyUnicode_Check(v) || is_number(value)) return kept_scalar(value, walk.digits);
    if (PyBytes_Check(v)) return borrowed(value);
    // Kept as a tuple (pandas reads one as one key), or a bytearray, for a
    // save to refuse: still the step's own, its lists too.
    if (PyByteArray_Check(v)) return steal(PyByteArray_FromObject(v));
    if (PyTuple_Check(v)) return kept_tuple(value, walk, depth);
    if (int reading = reads_as_dict(value)) return kept_dict(value, walk, depth, reading == 2);
    if (PyDict_Check(v) || py::isinstance(value, import_attr("collections.abc", "Mapping"))) {
        OnPath on(walk, value);
        py::object pairs = pairs_of(value);
        return pairs ? kept_pairs(value, pairs, walk, depth) : borrowed(value);
    }
    if (of_class(value, "pandas", "Series")) {
        if (!truthy(value.attr("index").attr("is_unique"))) return borrowed(value);
        OnPath on(walk, value);
        py::object pairs = pairs_of(value);
        return pairs ? kept_pairs(value, pairs, walk, depth) : borrowed(value);
    }
    if (py::object item = zero_d_item(value)) {
        OnPath on(walk, value);
        return kept_at(item, walk, depth);
    }
    if (PyObject_HasAttrString((PyObject*)Py_TYPE(v), "__fspath__")) {
        PyObject* path = PyOS_FSPath(v);
        if (!path) throw py::error_already_set();
        py::object p = steal(path);
        return PyUnicode_Check(path) ? p : borrowed(value);
    }
    // An Arrow array: the list of its Python values, as the same list given.
    if (py::object items = arrow_values(value)) {
        OnPath on(walk, value);
        return keep_items(walk.own(std::move(items)), walk, depth);
    }
    // An array, a set, a range, an Index, a dict view, a generator: read
    // once into a list of the walk's own (a set in the order it gives its
    // items now, which pandas would read too), never the value given.
    if (list_like(value)) {
        OnPath on(walk, value);
        return keep_items(walk.own(steal(PySequence_List(v))), walk, depth);
    }
    return borrowed(value);
}

// Refuses the first part of `value` a file would not read back as it is.
// Items are held by new references, read no further than the size first read.
void unkept_at(py::handle value, int depth, Walk& walk) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyFloat_Check(v) || PyUnicode_Check(v)) return;
    if (PyLong_Check(v)) {
        if (too_long_int(v, walk.digits)) throw refused(Unkept::Why::LongInt, value);
        return;
    }
    if (depth > kKeptDepth) throw refused(Unkept::Why::Deep, value);
    if (PyList_Check(v)) {
        OnPath on(walk, value);
        // No further than the size first read: a list some code grows while
        // it is read is read once.
        const Py_ssize_t n = PyList_GET_SIZE(v);
        for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(v); ++i)
            unkept_at(borrowed(PyList_GET_ITEM(v, i)), depth + 1, walk);
        return;
    }
    if (PyDict_Check(v)) {
        OnPath on(walk, value);
        Py_ssize_t pos = 0;
        PyObject *k, *item;
        while (PyDict_Next(v, &pos, &k, &item)) {
            py::object key = borrowed(k), held = borrowed(item);
            if (!PyUnicode_Check(k)) {
                Refused r = refused(Unkept::Why::Kind, key);
                r.unkept.is_key = true;
                throw r;
            }
            unkept_at(held, depth + 1, walk);
        }
        return;
    }
    if (conf_object(value)) return;
    throw refused(Unkept::Why::Kind, value);
}

// repr(value) cut to a short prefix; its kind when it has no repr (an int
// past this process's limit of int text).
py::str quoted(py::handle value) {
    PyObject* r = PyObject_Repr(value.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return py::str("a {} value").format(Py_TYPE(value.ptr())->tp_name);
    }
    return clipped(steal(r), 80);
}

Unkept whole_or_part(Refused& r, py::handle value) {
    Unkept u = std::move(r.unkept);
    u.whole = !u.is_key && u.part.ptr() == value.ptr();
    return u;
}

}  // namespace

// ---------------------------------------------------------------- words

py::str Unkept::held() const {
    const char* kind = part ? Py_TYPE(part.ptr())->tp_name : "None";
    switch (why) {
        case Why::None: return py::str("nothing");
        case Why::Kind:
            return py::str(is_key ? "a dict key of kind {}" : whole ? "a value of kind {}" : "a part of kind {}")
                .format(kind);
        case Why::Cycle: return py::str("a {} that holds itself").format(kind);
        case Why::Deep: return py::str("lists or dicts nested more than {} deep").format(kKeptDepth);
        case Why::LongInt:
            if (PyLong_Check(part.ptr())) return py::str("an int of more than {} digits").format(int_digits_limit());
            return py::str("a {} whose whole value has more than {} digits").format(kind, int_digits_limit());
        case Why::NoNumber:
            return py::str("{}, a number with no plain form ({})").format(quoted(part),
                                                                         detail ? clipped(py::str(detail)) : py::str("?"));
    }
    return py::str("");
}

py::str Unkept::because(bool label) const {
    switch (why) {
        case Why::None: return py::str("");
        case Why::Kind:
            if (!label)
                return py::str(", which a worksheet file does not read back as it is; pass a number, text, True or "
                               "False, None, a list or a dict keyed by texts");
            return py::str(", which a worksheet file does not read back as it is; pass a number, text, True or False, "
                           "None, a list or a dict keyed by texts (for a column label of such a kind, make the labels "
                           "text on the frame before the pipeline is made: df.columns = [str(c) for c in df.columns])");
        case Why::Cycle:
            return py::str(", which a worksheet file cannot hold; pass a list or dict that does not hold itself");
        case Why::Deep:
            return py::str(", which a worksheet file does not read back; pass lists and dicts nested at most {} deep")
                .format(kKeptDepth);
        case Why::LongInt:
            return py::str(", more than a worksheet file holds and a new process reads back (the interpreter's "
                           "limit of int text); pass a smaller number, a float or the number's text");
        case Why::NoNumber:
            return py::str(", which a worksheet file cannot keep; pass an int, a float, or a Decimal or Fraction "
                           "within the range of a float");
    }
    return py::str("");
}

void refuse_unkept(const Unkept& unkept, const char* arg_name) {
    py::str who = arg_name ? py::str("Argument '{}'").format(arg_name) : py::str("The value");
    py::str msg = py::str("{} {} {}{}").format(who, unkept.whole ? "is" : "holds", unkept.held(), unkept.because());
    raise_text(unkept.why == Unkept::Why::Kind ? PyExc_TypeError : PyExc_ValueError, msg);
}

py::str clipped(py::handle text, Py_ssize_t limit) {
    py::str s = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::str>(text) : py::str(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (n <= limit) return s;
    py::object head = steal(PyUnicode_Substring(s.ptr(), 0, limit));
    return py::str("{}... ({} characters in all)").format(head, n);
}

// ---------------------------------------------------------------- the kit's calls

py::object plain_value(py::handle value, const char* arg_name) {
    try {
        Digits digits;
        return plain_scalar(value, digits);
    } catch (Refused& r) {
        refuse_unkept(whole_or_part(r, value), arg_name);
    }
}

py::object plain_list(py::handle value, bool tuple_too, const char* arg_name) {
    PyObject* v = value.ptr();
    if (py::object item = arrow_scalar_value(value)) return plain_list(item, tuple_too, arg_name);
    // A text stands for itself, as the step reads it; a text kind as its text.
    if (PyUnicode_Check(v)) return plain_value(value, arg_name);
    if (v == Py_None || PyBytes_Check(v) || PyByteArray_Check(v) || PyDict_Check(v) || (PyTuple_Check(v) && !tuple_too))
        return borrowed(value);
    py::object items = arrow_values(value);
    if (!items) items = listed_once(value);
    // What is no iterable is the step's to take or refuse.
    if (!items) return borrowed(value);
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    Py_ssize_t first = 0;
    while (first < n && plain_kind(PyList_GET_ITEM(items.ptr(), first))) ++first;
    if (first == n) return items;
    // The caller's own list is read through a copy: an item's conversion may
    // change it.
    if (items.ptr() == v) items = steal(PyList_GetSlice(v, 0, n));
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle item = PyList_GET_ITEM(items.ptr(), i);
        PyList_SET_ITEM(out.ptr(), i, (i < first ? borrowed(item) : plain_value(item, arg_name)).release().ptr());
    }
    return std::move(out);
}

py::object plain_mapping(py::handle value, const char* arg_name) {
    if (!PyDict_Check(value.ptr())) return borrowed(value);
    // Text keys and plain values are answered by a look at each pair, where
    // nothing runs.
    if (PyDict_CheckExact(value.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *item;
        bool plain = true;
        while (plain && PyDict_Next(value.ptr(), &pos, &k, &item)) plain = PyUnicode_CheckExact(k) && plain_kind(item);
        if (plain) return borrowed(value);
    }
    // The pairs as they stand, held while their conversions run.
    py::object pairs = steal(PyDict_Items(value.ptr()));
    py::dict out;
    bool same = PyDict_CheckExact(value.ptr());
    const Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.ptr(), i);
        py::handle k = PyTuple_GET_ITEM(pair, 0), v = PyTuple_GET_ITEM(pair, 1);
        py::object key = plain_value(k, arg_name);
        py::object kept = (PyUnicode_Check(v.ptr()) || is_number(v)) ? plain_value(v, arg_name)
                                                                      : plain_list(v, true, arg_name);
        same = same && key.ptr() == k.ptr() && kept.ptr() == v.ptr();
        if (PyDict_SetItem(out.ptr(), key.ptr(), kept.ptr()) != 0) throw py::error_already_set();
    }
    if (same && PyDict_GET_SIZE(value.ptr()) == n) return borrowed(value);
    return std::move(out);
}

bool is_series(py::handle value) { return of_class(value, "pandas", "Series"); }

bool read_as_list(py::handle value) {
    PyObject* v = value.ptr();
    if (PyList_Check(v)) return true;
    if (PyDict_Check(v) || is_series(value) || py::isinstance(value, import_attr("collections.abc", "Mapping")))
        return false;
    return list_like(value) || is_arrow_list(value);
}

py::object plain_count(py::handle value, const char* arg_name) {
    if (py::object item = arrow_scalar_value(value)) return plain_count(item, arg_name);
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0) return borrowed(value);
    }
    if (!is_number(value)) refuse_kind(value, arg_name, "int");
    if (!is_whole_number(value)) refuse_kind(value, arg_name, "a whole number");
    py::object plain = plain_value(value, arg_name);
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
        py::str msg = py::str("Argument '{}' is out of range (expected a whole number from -2**63 to 2**63 - 1, got {})")
                          .format(arg_name, quoted(value));
        raise_text(PyExc_OverflowError, msg);
    }
    return plain;
}

py::object plain_kept(py::handle value, Unkept& unkept) {
    unkept = Unkept();
    Walk walk;
    try {
        return kept_at(value, walk, 0);
    } catch (Refused& r) {
        unkept = whole_or_part(r, value);
        return py::object();
    }
}

py::object plain_kept(py::handle value, const char* arg_name) {
    Unkept unkept;
    py::object kept = plain_kept(value, unkept);
    if (unkept) refuse_unkept(unkept, arg_name);
    return kept;
}

py::object plain_method(py::handle value, Unkept& unkept) {
    unkept = Unkept();
    PyObject* v = value.ptr();
    if (!PyCallable_Check(v) || PyType_Check(v)) return plain_kept(value, unkept);
    // pandas runs such a function as its aggregation of that name, so the
    // name replays what the function did.
    py::object common = loaded("pandas.core.common");
    if (common && py::hasattr(common, "get_cython_func")) {
        py::object name = common.attr("get_cython_func")(value);
        if (PyUnicode_Check(name.ptr())) return name;
    }
    return borrowed(value);
}

py::object plain_method(py::handle value, const char* arg_name) {
    Unkept unkept;
    py::object kept = plain_method(value, unkept);
    if (unkept) refuse_unkept(unkept, arg_name);
    return kept;
}

Unkept unkept_part(py::handle value) {
    Walk walk;
    try {
        unkept_at(value, 0, walk);
    } catch (Refused& r) {
        return whole_or_part(r, value);
    }
    return Unkept();
}

}  // namespace qvkit
