// Checks, errors, printing, locks, threads and module start-up.
#include <pybind11/detail/exception_translation.h>

#include "qvkit/kit.hpp"
#include "qvkit/argkinds.hpp"
#include "qvkit/imports.hpp"
#include "qvkit/npscalar.hpp"
#include "forks.hpp"

#include <cmath>
#include <cstring>

namespace qvkit {

// ---------------------------------------------------------------- checks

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

// ---------------------------------------------------------------- errors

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

// ---------------------------------------------------------------- runtime

py::object import_attr(const char* module, const char* attr) {
    return py::module_::import(module).attr(attr);
}

py::object import_attr(const std::string& module, const std::string& attr) {
    return import_attr(module.c_str(), attr.c_str());
}

void print_to(const char* stream, py::args values, const char* end, const char* sep) {
    py::object file = py::module_::import("sys").attr(stream);
    py::module_::import("builtins")
        .attr("print")(*values, py::arg("sep") = sep, py::arg("end") = end, py::arg("file") = file);
}

void print_err(const std::string& text) { print_to("stderr", py::make_tuple(text)); }
void print_out(const std::string& text) { print_to("stdout", py::make_tuple(text)); }

void sleep(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

py::object new_lock() { return py::module_::import("threading").attr("Lock")(); }

namespace {
// Noted before the wait and after it (forks.hpp): a child made by fork
// meanwhile frees the lock, whether this thread had it yet or not.
bool take_noted(py::handle lock, py::object (*take)(py::handle, double), double timeout) {
    fork_note_waiting(lock);
    bool taken = false;
    try {
        taken = truthy(take(lock, timeout));
    } catch (...) {
        fork_note_gave_up(lock);
        throw;
    }
    if (taken) fork_note_taken(lock);
    else fork_note_gave_up(lock);
    return taken;
}

py::object take_within(py::handle lock, double timeout) { return lock.attr("acquire")(py::arg("timeout") = timeout); }
py::object take_waiting(py::handle lock, double) { return lock.attr("acquire")(); }
}  // namespace

void acquire(py::handle lock, double timeout) {
    if (!take_noted(lock, take_within, timeout)) raise(PyExc_TimeoutError);
}

void release(py::handle lock) {
    fork_note_dropped(lock);
    lock.attr("release")();
}

namespace {
// A destructor must not throw; keep any error from release pending-free.
void release_in_destructor(py::handle lock) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
        fork_note_dropped(lock);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable(py::reinterpret_borrow<py::object>(lock));
    }
    PyObject* r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
    if (!r) PyErr_WriteUnraisable(lock.ptr());
    Py_XDECREF(r);
    PyErr_Restore(t, v, tb);
}

// The interpreter's dict holds one lock for every module of the process.
py::object ast_lock() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) throw py::error_already_set();
    static const char* const kKey = "quorvanecore.ast_turn";
    PyObject* held = PyDict_GetItemString(state, kKey);
    if (held) return py::reinterpret_borrow<py::object>(held);
    py::object lock = py::module_::import("threading").attr("RLock")();
    // setdefault: of two modules making it at once, one lock wins
    PyObject* kept = PyDict_SetDefault(state, py::str(kKey).ptr(), lock.ptr());
    if (!kept) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(kept);
}
}  // namespace

AstTurn::AstTurn() : lock_(ast_lock()) { take_noted(lock_, take_waiting, -1); }

AstTurn::~AstTurn() { release_in_destructor(lock_); }

py::object parse_source(py::handle code, const char* filename, const char* mode) {
    py::object parse = import_attr("ast", "parse");
    AstTurn turn;
    return parse(code, filename, mode);
}

LockGuard::LockGuard(py::handle lock, double timeout) : lock_(py::reinterpret_borrow<py::object>(lock)) {
    acquire(lock_, timeout);
}

LockGuard::~LockGuard() { release_in_destructor(lock_); }

py::object start_thread(py::object target, py::tuple args, bool daemon, py::object name) {
    py::object th = py::module_::import("threading")
                        .attr("Thread")(py::arg("target") = target, py::arg("args") = args,
                                        py::arg("daemon") = daemon, py::arg("name") = name);
    th.attr("start")();
    return th;
}

// ---------------------------------------------------------------- modules

void import_from(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    py::module_ src = py::module_::import(module);
    for (const char* name : names) {
        if (!py::hasattr(src, name)) {
            py::object file = py::getattr(src, "__file__", py::str("unknown location"));
            py::object text = py::str("cannot import name '{}' from '{}' ({})").attr("format")(name, module, file);
            py::object err = import_attr("builtins", "ImportError")(text, py::arg("name") = module);
            PyErr_SetObject(PyExc_ImportError, err.ptr());
            throw py::error_already_set();
        }
        m.attr(name) = src.attr(name);
    }
}

int detail_exec(PyObject* m, ModuleBody body) {
    try {
        auto mod = py::reinterpret_borrow<py::module_>(m);
        fork_hooks_at_start();
        body(mod);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();  // the importer sees the body's own error
        return -1;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return -1;
    }
}

}  // namespace qvkit
