/*
 * Runs the text operations on raw UTF-8 bytes and turns byte offsets into code point positions, or
 * back, only where a caller's position or result needs it. Finding, counting and replacing share
 * one byte search, while slicing and bounded finds walk lead bytes to place their bounds. No state
 * is kept between calls. The cell operations read the bytes without testing for a missing cell, so
 * callers must sort those out first.
 */
#include "utf8_kernels.hpp"

#include <cstring>
#include <string_view>

namespace tabshaper2::utf8 {

// ORs all bytes together, so one byte with its top bit set shows in the final mask; an empty cell
// counts as ASCII.
bool is_ascii(const char* p, std::int64_t n) {
    std::int64_t i = 0;
    std::uint64_t acc = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc |= w;
    }
    // Tail bytes land in the lowest byte of acc, which the mask covers too.
    for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
    return (acc & 0x8080808080808080ULL) == 0;
}

// Uses up k by one per lead byte. In "aéb" (61 C3 A9 62), k = 2 passes bytes 0 and 1, skips A9 and
// returns 3.
std::int64_t byte_at(const char* p, std::int64_t n, std::int64_t k) {
    // A code point takes at least one byte, so k >= n cannot lie inside the cell.
    if (k >= n) return n;
    std::int64_t b = 0;
    for (; b < n; ++b) {
        if ((static_cast<unsigned char>(p[b]) & 0xC0) != 0x80) {
            if (k == 0) return b;
            --k;
        }
    }
    return n;
}

// Trusts the lead byte for the length and checks no end, so p must stand at the start of a
// complete sequence. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
std::uint32_t decode(const unsigned char*& p) {
    std::uint32_t c = *p++;
    if (c < 0x80) return c;
    if (c < 0xE0) return ((c & 0x1F) << 6) | (*p++ & 0x3F);
    if (c < 0xF0) {
        c = ((c & 0x0F) << 12) | ((p[0] & 0x3Fu) << 6) | (p[1] & 0x3Fu);
        p += 2;
        return c;
    }
    c = ((c & 0x07) << 18) | ((p[0] & 0x3Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    p += 3;
    return c;
}

// The range of c picks one to four bytes: 0x20AC becomes E2 82 AC.
void encode(std::uint32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool valid(const char* s, std::int64_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const auto* end = p + n;
    while (p < end)
        if (decode_checked(p, end) == invalid) return false;
    return true;
}

namespace {

// Byte offset of code point k of a cell of len code points, walked from the
// nearer end.
std::int64_t byte_of(const char* p, std::int64_t n, std::int64_t len, std::int64_t k) {
    if (k >= len) return n;
    // Walking from the nearer end passes at most half of the code points.
    if (k <= len - k) return byte_at(p, n, k);
    std::int64_t back = len - k;  // lead bytes to pass from the end
    std::int64_t b = n;
    while (back > 0) {
        --b;
        if ((static_cast<unsigned char>(p[b]) & 0xC0) != 0x80) --back;
    }
    return b;
}

// First byte offset >= from where needle starts within [from, to), or -1.
std::int64_t search(const char* p, std::int64_t from, std::int64_t to, const char* nd, std::int64_t m) {
    // An empty needle matches at once, even in an empty window.
    if (m == 0) return from;
    // Also stops a negative window before the cast to size_t below.
    if (to - from < m) return -1;
    std::string_view hay(p + from, static_cast<std::size_t>(to - from));
    std::size_t at = hay.find(std::string_view(nd, static_cast<std::size_t>(m)));
    return at == std::string_view::npos ? -1 : from + static_cast<std::int64_t>(at);
}

}  // namespace

std::int64_t find(const Str& s, const Str& needle, std::int64_t needle_cp, kern::Pos start_p, kern::Pos end_p) {
    if (!end_p.given && (!start_p.given || start_p.value == 0)) {
        // The whole cell: a byte match, counted back to code points (a cell
        // shorter than the needle holds no match).
        std::int64_t at = search(s.p, 0, s.n, needle.p, needle.n);
        return at < 0 ? -1 : count_cp(s.p, at);
    }
    const bool ascii = is_ascii(s.p, s.n);
    const std::int64_t len = ascii ? s.n : count_cp(s.p, s.n);
    std::int64_t start = 0, end = 0;
    find_bounds(len, start_p, end_p, start, end);
    // Also refuses a start past the end, where even an empty needle has no match.
    if (end - start < needle_cp) return -1;
    if (ascii) return search(s.p, start, end, needle.p, needle.n);
    std::int64_t from = byte_at(s.p, s.n, start);
    std::int64_t to = end_p.given ? byte_at(s.p, s.n, end) : s.n;
    std::int64_t at = search(s.p, from, to, needle.p, needle.n);
    // Only the bytes between from and the hit are counted; start stands for those before.
    return at < 0 ? -1 : start + count_cp(s.p + from, at - from);
}

std::int64_t count(const Str& s, const Str& needle) {
    // An empty needle matches before each code point and at the end; in the loop it would never
    // advance.
    if (needle.n == 0) return count_cp(s.p, s.n) + 1;
    std::int64_t k = 0;
    std::int64_t at = 0;
    while ((at = search(s.p, at, s.n, needle.p, needle.n)) >= 0) {
        ++k;
        at += needle.n;
    }
    return k;
}

bool starts_with(const Str& s, const Str& sub) {
    return sub.n <= s.n && std::memcmp(s.p, sub.p, static_cast<std::size_t>(sub.n)) == 0;
}

bool ends_with(const Str& s, const Str& sub) {
    return sub.n <= s.n && std::memcmp(s.p + s.n - sub.n, sub.p, static_cast<std::size_t>(sub.n)) == 0;
}

void slice(const Str& s, kern::Pos start, kern::Pos stop, std::int64_t& lo, std::int64_t& hi) {
    if ((!start.given || start.value >= 0) && (!stop.given || stop.value >= 0)) {
        // Counted from the front: no need for the cell's length.
        lo = start.given ? byte_at(s.p, s.n, start.value) : 0;
        // The stop is walked from lo, not from the front: "aéb"[1:2] has lo = 1 and hi = 1 + 2 =
        // 3.
        hi = stop.given ? lo + byte_at(s.p + lo, s.n - lo, stop.value - (start.given ? start.value : 0)) : s.n;
        if (stop.given && start.given && stop.value < start.value) hi = lo;
        return;
    }
    // A negative position counts from the end, so the length is needed.
    const std::int64_t len = count_cp(s.p, s.n);
    kern::slice_bounds(len, start, stop, 1, lo, hi);
    if (hi < lo) hi = lo;
    // Equal counts mean one byte per code point, so the bounds already are byte offsets.
    if (len != s.n) {
        lo = byte_of(s.p, s.n, len, lo);
        hi = byte_of(s.p, s.n, len, hi);
    }
}

// Appends to out without clearing it; a negative max_count sets no limit. An empty old would hit
// the same place for ever.
void replace(const Str& s, const Str& old, const Str& repl, std::int64_t max_count, Bytes& out) {
    std::int64_t at = 0;
    std::int64_t done = 0;
    while (max_count < 0 || done < max_count) {
        std::int64_t hit = search(s.p, at, s.n, old.p, old.n);
        if (hit < 0) break;
        out.append(s.p + at, static_cast<std::size_t>(hit - at));
        out.append(repl.p, static_cast<std::size_t>(repl.n));
        at = hit + old.n;
        ++done;
    }
    // The rest after the last hit, or the whole cell when there was none.
    out.append(s.p + at, static_cast<std::size_t>(s.n - at));
}

}  // namespace tabshaper2::utf8
