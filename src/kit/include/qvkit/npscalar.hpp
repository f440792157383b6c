// numpy's number scalars (what a row of a frame of numbers hands over) read
// natively, without numpy's C API: the types are taken from the numpy module
// already loaded, once, and each one's value layout is checked on values of
// its own before it is trusted. Without numpy nothing here is ever a numpy
// scalar.
#pragma once

#include <Python.h>

namespace qvkit {

struct NpNumber {
    enum Kind { Bool, Int, UInt, Float } kind;
    int bits;  // 8 .. 64
    union {
        long long i;           // Bool (0 or 1) and Int
        unsigned long long u;  // UInt
        double f;              // Float (a float32 widened exactly)
    };
};

// True when `o` is exactly one of numpy's bool, signed or unsigned integer,
// float32 or float64 scalar types (no subclass, no float16 or longdouble);
// its value goes to `out`.
bool numpy_number(PyObject* o, NpNumber* out);

// The Python bool, int or float that o.item() gives for such a scalar, as a
// new reference; null, with no error set, for anything else (and with the
// error set when the object cannot be made).
PyObject* numpy_item(PyObject* o);

// The Python value a pyarrow scalar holds (its as_py(): a number, a text,
// None, a list or dict of them, a date, bytes), as a new reference; null,
// with no error set, for anything else or pyarrow not loaded; null with a
// TypeError set when as_py fails or gives a pyarrow scalar again.
// pyarrow is never imported here: a value of it exists only once it is.
PyObject* arrow_item(PyObject* o);

// Replaces the error being raised by a TypeError "<prefix><its text>", the
// first kept as its cause.
void type_error_from_current(const char* prefix);

}  // namespace qvkit
