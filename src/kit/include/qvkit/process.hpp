// The process: locks noted for children made by fork, threads, and what the
// CPython releases we support do differently.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace qvkit {
namespace py = pybind11;

// ---------------------------------------------------------------- locks and threads

// time.sleep(seconds)
void sleep(double seconds);

// threading.Lock().acquire(timeout=3) semantics; a false result raises a
// bare TimeoutError.
py::object new_lock();
void acquire(py::handle lock, double timeout = 3.0);
void release(py::handle lock);
// Acquires on construction, releases on destruction.
class LockGuard {
public:
    explicit LockGuard(py::handle lock, double timeout = 3.0);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    py::object lock_;
};

// One thread at a time builds or reads Python syntax trees (ast.parse,
// compile of a tree): Python 3.11 keeps one depth count for that per
// interpreter, and two threads at it at once (Dask's partitions) fail with
// "AST constructor recursion depth mismatch". The lock is the interpreter's
// own, shared by every module; it is re-entrant, and waits without the GIL.
class AstTurn {
public:
    AstTurn();
    ~AstTurn();
    AstTurn(const AstTurn&) = delete;
    AstTurn& operator=(const AstTurn&) = delete;

private:
    py::object lock_;
};
// ast.parse(code, filename, mode) in its turn.
py::object parse_source(py::handle code, const char* filename, const char* mode);

// Starts threading.Thread(target=fn, args=args, daemon=daemon); returns it.
py::object start_thread(py::object target, py::tuple args = py::tuple(), bool daemon = true,
                        py::object name = py::none());

// `body` run as one call carried on `client` when it is a socketlink
// WebSocketClient (its _carry_begin / _carry_end): refused, before body
// runs, while another thread carries a call on it. Other clients run it as is.
py::object carried_on(py::handle client, const std::function<py::object()>& body);

// ---------------------------------------------------------------- interpreter releases

// What the CPython releases we support (3.11 to 3.13) do differently, or
// offer only through private calls: every switch on the interpreter's
// version, and every private call, is made here (and in process/pyrelease.cpp)
// and nowhere else.

// True when the calling thread is fewer than `reserve` calls (at most a
// quarter of the limit) from a limit of the interpreter's recursion counts.
bool near_recursion_limit(int reserve);

// Adds a line naming a native function, file and line to the traceback of
// the error being raised (as the interpreter does for its own C frames).
void add_traceback_entry(const char* function, const char* file, int line);

// Shrinks a bytes object nothing else holds yet to `size` bytes, in place
// where the allocator allows. On failure *bytes is cleared, the error set,
// and -1 returned.
int shrink_new_bytes(PyObject** bytes, Py_ssize_t size);

// True once the interpreter has begun to finalize (safe without the GIL).
bool interpreter_finalizing();

// Makes a text's characters readable by kind: 3.11 may still hold a text
// made by the old wide-character calls, which must be readied first; from
// 3.12 every text is. -1 with the error set.
inline int ready_text(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text);
#else
    (void)text;
    return 0;
#endif
}

// True for an int whose size alone puts it within 64 bits (a digit or two
// of the interpreter's own); false tells nothing. From 3.12 the size is
// read through the unstable call that replaced Py_SIZE on ints.
inline bool int_within_64_bits_by_size(PyObject* v) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v));
#else
    return Py_SIZE(v) >= -2 && Py_SIZE(v) <= 2;
#endif
}

}  // namespace qvkit

// Module slot entry (with its comma) declaring that a multi-phase module
// keeps process-wide state and cannot be loaded into a second interpreter:
// from 3.12, an interpreter with a GIL of its own then refuses it by itself;
// 3.11 has no such slot (the module's create slot refuses a second one).
#if PY_VERSION_HEX >= 0x030C0000
#define QVKIT_ONE_INTERPRETER_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define QVKIT_ONE_INTERPRETER_SLOT
#endif
