// Python locks taken and released from C++, each noted for children made by
// fork, and the interpreter's one lock for syntax trees.
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"
#include "forks.hpp"

namespace qvkit {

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

}  // namespace qvkit
