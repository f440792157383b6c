// Byte scans over raw windows of a file: no Python types, callable with the
// interpreter lock released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace diskitem::scan {

inline constexpr size_t npos = static_cast<size_t>(-1);

size_t count_byte(const unsigned char* p, size_t n, unsigned char b);

// True when a byte outside the text set (7-10, 12, 13, 27, 32-255 but 127) occurs.
bool has_binary_byte(const unsigned char* p, size_t n);

// What a window cut from a file says of UTF-8: whether its bytes are strict
// UTF-8, and whether any of them is not ASCII. A window cut out of the middle
// of a file may begin inside a character (`cut_start`) and any window may end
// inside one: the pieces of a character cut off there still count as valid
// when they could be completed.
struct Utf8Reading {
    bool valid = true;
    bool non_ascii = false;
};
Utf8Reading read_utf8(const unsigned char* p, size_t n, bool cut_start);

// A line end in a file's own encoding: "\n" encoded, and "\r" encoded for
// files that end lines with a lone carriage return. Code units of `nl.size()`
// bytes are aligned on the file's start (UTF-16 and UTF-32 need this).
struct LineEnd {
    std::string nl;
    std::string cr;  // empty when "\r" has no form of the same width
    size_t unit() const { return nl.empty() ? 1 : nl.size(); }
};

// Index of the first unit of `unit` bytes in a window that begins at byte
// `base` of the file (units are aligned on the file's start).
size_t first_aligned(uint64_t base, size_t unit);

// No fewer than the line ends in a window, cheaply: the count of the bytes
// that mark "\n" and "\r" in the encoding, wherever they stand.
size_t line_end_bound(const unsigned char* p, size_t n, const LineEnd& le);
// Index just past the first line end of a window that begins at byte `base`
// of the file; npos when the window has none. `at_eof`: the window reaches
// the end of the file, so a carriage return in its last unit ends a line.
size_t after_first_line_end(const unsigned char* p, size_t n, uint64_t base, const LineEnd& le, bool at_eof);
// Index just past the last line end of such a window, or npos.
size_t after_last_line_end(const unsigned char* p, size_t n, uint64_t base, const LineEnd& le, bool at_eof);

}  // namespace diskitem::scan
