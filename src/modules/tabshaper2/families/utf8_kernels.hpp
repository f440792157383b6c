// Plain loops over UTF-8 text cells (as Arrow holds them), counting
// positions in code points as the interpreter does. Cells are valid UTF-8;
// for them a byte match is a code point match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "text_kernels.hpp"

namespace tabshaper2::utf8 {

// One cell: its bytes, or p == nullptr when missing.
struct Str {
    const char* p;
    std::int64_t n;
};

bool is_ascii(const char* p, std::int64_t n);

// Code points in n bytes.
std::int64_t count_cp(const char* p, std::int64_t n);

// Byte offset of code point k (0 <= k <= code points of the cell).
std::int64_t byte_at(const char* p, std::int64_t n, std::int64_t k);

// The next code point at p, p moved past it.
std::uint32_t decode(const unsigned char*& p);

// Appends the UTF-8 form of code point c.
void encode(std::uint32_t c, std::string& out);

// False when the bytes are not valid UTF-8.
bool valid(const char* p, std::int64_t n);

// str.find(needle, start, end) in code points; needle_cp is the needle's
// length in code points; -1 when absent.
std::int64_t find(const Str& s, const Str& needle, std::int64_t needle_cp, kern::Pos start, kern::Pos end);

// str.count(needle): non-overlapping occurrences.
std::int64_t count(const Str& s, const Str& needle);

bool starts_with(const Str& s, const Str& sub);
bool ends_with(const Str& s, const Str& sub);

// s[start:stop] (step 1) as byte bounds of the cell.
void slice(const Str& s, kern::Pos start, kern::Pos stop, std::int64_t& lo, std::int64_t& hi);

// str.replace(old, new, max_count) with old not empty, appended to out.
void replace(const Str& s, const Str& old, const Str& repl, std::int64_t max_count, std::string& out);

}  // namespace tabshaper2::utf8
