// The calls that differ between the CPython releases we support (3.11 to
// 3.13), and the private ones, made here and nowhere else (see process.hpp).
#include "qvkit/process.hpp"

#include <frameobject.h>

#include <algorithm>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "quorvanecore supports CPython 3.11 to 3.13: check the calls below on a new release"
#endif

namespace qvkit {

bool near_recursion_limit(int reserve) {
    PyThreadState* ts = PyThreadState_Get();
    const int py_limit = Py_GetRecursionLimit();
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12 counts Python frames against the recursion limit and C-level
    // calls (a native call reaching Python again) on a count of their own,
    // against a fixed limit; whichever runs out first raises RecursionError.
#if defined(Py_C_RECURSION_LIMIT)
    constexpr int c_limit = Py_C_RECURSION_LIMIT;  // 3.13
#else
    constexpr int c_limit = C_RECURSION_LIMIT;  // 3.12
#endif
    return ts->py_recursion_remaining < std::min(reserve, py_limit / 4) ||
           ts->c_recursion_remaining < std::min(reserve, c_limit / 4);
#else
    // 3.11 counts Python frames and C-level calls together.
    return ts->recursion_remaining < std::min(reserve, py_limit / 4);
#endif
}

void add_traceback_entry(const char* function, const char* file, int line) {
    // The interpreter's own helper for this went internal in 3.13; an empty
    // code object's one line is its first, so a frame of it shows `line`.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* globals = PyDict_New();
    PyCodeObject* code = globals ? PyCode_NewEmpty(file, function, line) : nullptr;
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_XDECREF(code);
    Py_XDECREF(globals);
    PyErr_Clear();  // no entry then: the error being raised matters more
    PyErr_Restore(type, value, tb);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

int shrink_new_bytes(PyObject** bytes, Py_ssize_t size) {
    // Private on every supported release, with no public form (a copy of
    // the kept bytes would be the only other way); unchanged 3.11 to 3.13.
    return _PyBytes_Resize(bytes, size);
}

}  // namespace qvkit
