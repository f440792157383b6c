// Byte scans: line feeds, binary bytes and encoded line ends.
#include "scan.hpp"

#include "qvkit/values.hpp"

#include <cstring>

namespace diskitem::scan {

size_t count_byte(const unsigned char* p, size_t n, unsigned char b) {
    size_t count = 0;
    const unsigned char* end = p + n;
    while (p < end) {
        const void* hit = std::memchr(p, b, static_cast<size_t>(end - p));
        if (!hit) break;
        ++count;
        p = static_cast<const unsigned char*>(hit) + 1;
    }
    return count;
}

bool has_binary_byte(const unsigned char* p, size_t n) {
    static const auto table = [] {
        struct T { bool bad[256]; } t{};
        for (int b = 0; b < 32; ++b) t.bad[b] = true;
        for (int b : {7, 8, 9, 10, 12, 13, 27}) t.bad[b] = false;
        t.bad[127] = true;
        return t;
    }();
    for (size_t i = 0; i < n; ++i)
        if (table.bad[p[i]]) return true;
    return false;
}

Utf8Reading read_utf8(const unsigned char* p, size_t n, bool cut_start) {
    Utf8Reading r;
    size_t i = 0;
    // At most three continuation bytes end a character begun before the window.
    if (cut_start)
        while (i < n && i < 3 && (p[i] & 0xC0) == 0x80) ++i;
    r.valid = qvkit::invalid_utf8_at(p + i, static_cast<int64_t>(n - i), true) < 0;
    for (size_t k = 0; k < n && !r.non_ascii; ++k) r.non_ascii = p[k] >= 0x80;
    return r;
}

namespace {

bool unit_is(const unsigned char* p, size_t n, size_t i, const std::string& form) {
    return !form.empty() && i + form.size() <= n && std::memcmp(p + i, form.data(), form.size()) == 0;
}

// Length of the line end starting at i (0 when none): "\r\n" counts once,
// a lone "\r" only when the unit after it is known.
size_t line_end_at(const unsigned char* p, size_t n, size_t i, const LineEnd& le, bool at_eof) {
    if (unit_is(p, n, i, le.nl)) return le.nl.size();
    if (unit_is(p, n, i, le.cr)) {
        size_t next = i + le.cr.size();
        if (next >= n) return at_eof ? le.cr.size() : 0;
        return unit_is(p, n, next, le.nl) ? le.cr.size() + le.nl.size() : le.cr.size();
    }
    return 0;
}

}  // namespace

size_t first_aligned(uint64_t base, size_t unit) {
    size_t off = static_cast<size_t>(base % unit);
    return off == 0 ? 0 : unit - off;
}

size_t line_end_bound(const unsigned char* p, size_t n, const LineEnd& le) {
    // Every unit of a form holds its first non-zero byte.
    auto marks = [&](const std::string& form) -> size_t {
        for (char c : form)
            if (c != 0) return count_byte(p, n, static_cast<unsigned char>(c));
        return n;
    };
    return marks(le.nl) + (le.cr.empty() ? 0 : marks(le.cr));
}

size_t after_first_line_end(const unsigned char* p, size_t n, uint64_t base, const LineEnd& le, bool at_eof) {
    const size_t unit = le.unit();
    if (unit == 1 && le.cr.empty()) {
        const void* hit = std::memchr(p, static_cast<unsigned char>(le.nl[0]), n);
        return hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - p) + 1 : npos;
    }
    for (size_t i = first_aligned(base, unit); i + unit <= n; i += unit) {
        size_t len = line_end_at(p, n, i, le, at_eof);
        if (len) return i + len;
    }
    return npos;
}

size_t after_last_line_end(const unsigned char* p, size_t n, uint64_t base, const LineEnd& le, bool at_eof) {
    const size_t unit = le.unit();
    size_t start = first_aligned(base, unit);
    if (n < start + unit) return npos;
    size_t last = start + ((n - start) / unit - 1) * unit;
    for (size_t i = last + unit; i > start;) {
        i -= unit;
        // A "\n" right after a "\r" belongs to it; the end is still past the "\n".
        if (unit_is(p, n, i, le.nl)) return i + unit;
        if (unit_is(p, n, i, le.cr)) {
            size_t len = line_end_at(p, n, i, le, at_eof);
            if (len) return i + len;
        }
    }
    return npos;
}

}  // namespace diskitem::scan
