// Plain loops over UTF-8 text cells (as Arrow holds them), counting
// positions in code points as the interpreter does. Cells are valid UTF-8;
// for them a byte match is a code point match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>

#include "text_kernels.hpp"

namespace tabshaper2::utf8 {

// A growing byte buffer whose new room is not zeroed: cells are written
// straight into it.
class Bytes {
public:
    std::size_t size() const { return size_; }
    const char* data() const { return p_.get(); }
    char* data() { return p_.get(); }
    void reserve(std::size_t cap) {
        if (cap <= cap_) return;
        std::unique_ptr<char[]> q(new char[cap]);
        if (size_) std::memcpy(q.get(), p_.get(), size_);
        p_ = std::move(q);
        cap_ = cap;
    }
    // Room for k more bytes at the end; write there, then resize().
    char* room(std::size_t k) {
        if (size_ + k > cap_) reserve(std::max(size_ + k, 2 * cap_));
        return p_.get() + size_;
    }
    void resize(std::size_t n) { size_ = n; }  // within the room asked for
    void append(const char* q, std::size_t k) {
        std::memcpy(room(k), q, k);
        size_ += k;
    }
    void append(std::size_t k, char c) {
        std::memset(room(k), c, k);
        size_ += k;
    }
    void push_back(char c) { append(&c, 1); }

private:
    std::unique_ptr<char[]> p_;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// One cell: its bytes, or p == nullptr when missing.
struct Str {
    const char* p;
    std::int64_t n;
};

bool is_ascii(const char* p, std::int64_t n);

// Code points in n bytes: continuation bytes (10xxxxxx) are not counted,
// eight bytes at a time.
inline std::int64_t count_cp(const char* p, std::int64_t n) {
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    // Adds up the top bits of the eight bytes (each 0 or 1).
    auto bytes_set = [](std::uint64_t m) { return static_cast<std::int64_t>(((m >> 7) * 0x0101010101010101ULL) >> 56); };
    std::int64_t cont = 0;
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        cont += bytes_set(w & ~(w << 1) & high);
    }
    for (; i < n; ++i) cont += (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
    return n - cont;
}

// Byte offset of code point k (0 <= k <= code points of the cell).
std::int64_t byte_at(const char* p, std::int64_t n, std::int64_t k);

// The next code point at p, p moved past it.
std::uint32_t decode(const unsigned char*& p);

// The same for bytes not known to be valid: `invalid` for a malformed,
// overlong, surrogate or cut-off sequence (p then undefined).
constexpr std::uint32_t invalid = 0xFFFFFFFF;
inline std::uint32_t decode_checked(const unsigned char*& p, const unsigned char* end) {
    unsigned char c = *p;
    if (c < 0x80) {
        ++p;
        return c;
    }
    int extra;
    std::uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07, min = 0x10000;
    else return invalid;
    if (end - p <= extra) return invalid;
    for (int k = 1; k <= extra; ++k) {
        if ((p[k] & 0xC0) != 0x80) return invalid;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
    p += extra + 1;
    return cp;
}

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
void replace(const Str& s, const Str& old, const Str& repl, std::int64_t max_count, Bytes& out);

}  // namespace tabshaper2::utf8
