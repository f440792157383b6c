// The interpreter's own case mapping of single code points, asked once per
// code point and kept, so cells with non-ASCII text are cased without a
// Python call per cell. str.upper maps each code point on its own; str.lower
// does too except for capital sigma, whose mapping depends on its
// neighbours: a cell holding one is left to the interpreter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "utf8_kernels.hpp"

namespace tabshaper2::casemap {

struct Mapped {
    std::uint32_t cp[3];  // the full mapping: at most three code points
    std::uint8_t ncp;
    std::uint8_t nbytes;  // of its UTF-8 form
    char bytes[12];
    std::uint32_t maxchar;
};

constexpr std::uint32_t capital_sigma = 0x3A3;

// The mapping of code point c; the GIL must be held (the first look-up of a
// code point asks the interpreter). Throws on a Python error.
const Mapped& of(std::uint32_t c, bool upper);

// Appends the cased form of a UTF-8 cell; false (nothing appended) when the
// cell is not valid UTF-8 or needs the interpreter's contextual rules. GIL
// held.
bool map_utf8(const char* p, std::int64_t n, bool upper, utf8::Bytes& out);

// The cased form of a text object as a new text of the right kind and size,
// or nullptr with no error set when the interpreter must do it. GIL held.
PyObject* map_text(PyObject* s, bool upper);

}  // namespace tabshaper2::casemap
