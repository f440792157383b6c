/*
 * Searches, compares, slices, classifies, case-maps and hashes text cells held as raw buffers of
 * 1, 2 or 4 bytes per code point. Searches first settle their range, then pick a loop compiled for
 * the two storage widths, so counting and the whole-column loops all rest on the single-text find.
 * The ASCII routines work on bytes and need ASCII input. The repeat table relies on content hashes
 * already stored in the cells, and it keeps row numbers rather than texts, so the cell arrays must
 * stay in place and unchanged while it is in use.
 */
#include "text_kernels.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>

namespace tabshaper2::kern {

namespace {

// Widens the code point to 32 bits, so texts of different storage widths can be compared. The
// index is not checked.
inline std::uint32_t at(const Text& t, std::int64_t i) {
    switch (t.kind) {
        case 1: return static_cast<const std::uint8_t*>(t.data)[i];
        case 2: return static_cast<const std::uint16_t*>(t.data)[i];
        default: return static_cast<const std::uint32_t*>(t.data)[i];
    }
}

// The result counts from the beginning of h, not from start; -1 means absent.
template <class H, class N>
std::int64_t search(const H* h, std::int64_t start, std::int64_t end, const N* nd, std::int64_t m) {
    // Without this an empty needle in an empty range would count as absent, because std::search
    // then returns last; the empty text is found at start even there.
    if (m == 0) return start;
    if constexpr (std::is_same_v<H, N> && sizeof(H) == 1) {
        // One byte per code point on both sides: the library's tuned byte search.
        std::string_view hay(reinterpret_cast<const char*>(h + start), static_cast<std::size_t>(end - start));
        std::size_t at = hay.find(std::string_view(reinterpret_cast<const char*>(nd), static_cast<std::size_t>(m)));
        return at == std::string_view::npos ? -1 : start + static_cast<std::int64_t>(at);
    }
    const H* first = h + start;
    const H* last = h + end;
    // Both sides are widened before comparing, so a one-byte needle can be looked for in two- or
    // four-byte text.
    auto eq = [](H a, N b) { return static_cast<std::uint32_t>(a) == static_cast<std::uint32_t>(b); };
    const H* it = std::search(first, last, nd, nd + m, eq);
    return it == last ? -1 : static_cast<std::int64_t>(it - h);
}

// The caller has already resolved the width of the text searched; this resolves the needle's,
// giving one compiled loop per pair of widths.
template <class H>
std::int64_t search_kind(const H* h, std::int64_t start, std::int64_t end, const Text& nd) {
    switch (nd.kind) {
        case 1: return search(h, start, end, static_cast<const std::uint8_t*>(nd.data), nd.len);
        case 2: return search(h, start, end, static_cast<const std::uint16_t*>(nd.data), nd.len);
        default: return search(h, start, end, static_cast<const std::uint32_t*>(nd.data), nd.len);
    }
}

// The caller ensures that offset + sub.len stays within s. Equal widths compare as bytes, hence
// the offset is scaled by the kind; otherwise code points are compared one by one.
bool same_at(const Text& s, std::int64_t offset, const Text& sub) {
    if (s.kind == sub.kind)
        return std::memcmp(static_cast<const char*>(s.data) + offset * s.kind, sub.data,
                           static_cast<std::size_t>(sub.len) * sub.kind) == 0;
    for (std::int64_t i = 0; i < sub.len; ++i)
        if (at(s, offset + i) != at(sub, i)) return false;
    return true;
}

}  // namespace

// Negative positions count from the end and stop at 0: for length 5, start -2 becomes 3 and end
// -10 becomes 0. A start beyond the text is left as it is, so start 7 gives a range of -2, which
// find takes as absent even for an empty needle.
void find_bounds(std::int64_t len, Pos start_p, Pos end_p, std::int64_t& start, std::int64_t& end) {
    // The interpreter's index adjustment for find.
    start = start_p.given ? start_p.value : 0;
    end = end_p.given ? end_p.value : len;
    if (end > len) {
        end = len;
    } else if (end < 0) {
        end += len;
        if (end < 0) end = 0;
    }
    if (start < 0) {
        start += len;
        if (start < 0) start = 0;
    }
}

std::int64_t find(const Text& hay, const Text& needle, Pos start_p, Pos end_p) {
    const std::int64_t len = hay.len;
    std::int64_t start = 0, end = 0;
    find_bounds(len, start_p, end_p, start, end);
    // A text holds no code point wider than its kind, so a wider needle is absent.
    if (needle.kind > hay.kind && needle.len > 0) return -1;
    // Also catches a start past the end, before any pointer is formed from it.
    if (end - start < needle.len) return -1;
    switch (hay.kind) {
        case 1: return search_kind(static_cast<const std::uint8_t*>(hay.data), start, end, needle);
        case 2: return search_kind(static_cast<const std::uint16_t*>(hay.data), start, end, needle);
        default: return search_kind(static_cast<const std::uint32_t*>(hay.data), start, end, needle);
    }
}

bool starts_with(const Text& s, const Text& sub) {
    if (sub.len > s.len) return false;
    if (sub.len == 0) return true;
    if (sub.kind > s.kind) return false;
    return same_at(s, 0, sub);
}

// The length test comes first so that the offset s.len - sub.len cannot be negative.
bool ends_with(const Text& s, const Text& sub) {
    if (sub.len > s.len) return false;
    if (sub.len == 0) return true;
    if (sub.kind > s.kind) return false;
    return same_at(s, s.len - sub.len, sub);
}

// The step must not be zero, as the count divides by it. With length 5, no bounds and step -2,
// start becomes 4 and stop becomes -1, giving (4 + 1 - 1) / 2 + 1 = 3 code points: 4, 2 and 0. For
// a negative step, a bound of -1 means "before the first code point", not the last one.
std::int64_t slice_bounds(std::int64_t len, Pos start_p, Pos stop_p, std::int64_t step, std::int64_t& lo,
                          std::int64_t& hi) {
    // Mirrors PySlice_Unpack followed by PySlice_AdjustIndices.
    std::int64_t start = start_p.given ? start_p.value : (step < 0 ? INT64_MAX : 0);
    std::int64_t stop = stop_p.given ? stop_p.value : (step < 0 ? INT64_MIN : INT64_MAX);
    if (start < 0) {
        start += len;
        if (start < 0) start = step < 0 ? -1 : 0;
    } else if (start >= len) {
        start = step < 0 ? len - 1 : len;
    }
    if (stop < 0) {
        stop += len;
        if (stop < 0) stop = step < 0 ? -1 : 0;
    } else if (stop >= len) {
        stop = step < 0 ? len - 1 : len;
    }
    lo = start;
    hi = stop;
    if (step < 0) {
        if (stop < start) return (start - stop - 1) / (-step) + 1;
    } else if (start < stop) {
        return (stop - start - 1) / step + 1;
    }
    return 0;
}

namespace {

// Whole words go through ascii_case_word and the remaining bytes one at a time: 13 bytes are one
// word and five single steps. The bytes must be below 0x80, or the word's additions would carry
// into neighbouring bytes.
void ascii_case(const char* in, char* out, std::size_t n, bool upper) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        // memcpy allows buffers that are not aligned to eight bytes.
        std::memcpy(&w, in + i, 8);
        w = ascii_case_word(w, upper);
        std::memcpy(out + i, &w, 8);
    }
    const char first = upper ? 'a' : 'A';
    for (; i < n; ++i) {
        char c = in[i];
        out[i] = (c >= first && c <= first + 25) ? static_cast<char>(c ^ 0x20) : c;
    }
}

}  // namespace

void ascii_upper(const char* in, char* out, std::size_t n) { ascii_case(in, out, n, true); }

void ascii_lower(const char* in, char* out, std::size_t n) { ascii_case(in, out, n, false); }

Test test_of(const char* method) {
    std::string_view m(method);
    if (m == "isalnum") return Test::Alnum;
    if (m == "isalpha") return Test::Alpha;
    if (m == "isdigit" || m == "isnumeric" || m == "isdecimal") return Test::Digit;
    if (m == "isspace") return Test::Space;
    if (m == "islower") return Test::Lower;
    if (m == "isupper") return Test::Upper;
    if (m == "istitle") return Test::Title;
    return Test::None;
}

bool ascii_test(const char* p, std::int64_t n, Test t) {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The interpreter's ASCII white space includes the separators 0x1C-0x1F.
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); };
    // Every test is false for the empty text.
    if (n == 0) return false;
    bool cased = false, prev_cased = false;
    for (std::int64_t i = 0; i < n; ++i) {
        const char c = p[i];
        switch (t) {
            case Test::Alnum:
                if (!upper(c) && !lower(c) && !digit(c)) return false;
                break;
            case Test::Alpha:
                if (!upper(c) && !lower(c)) return false;
                break;
            case Test::Digit:
                if (!digit(c)) return false;
                break;
            case Test::Space:
                if (!space(c)) return false;
                break;
            case Test::Lower:
                if (upper(c)) return false;
                cased = cased || lower(c);
                break;
            case Test::Upper:
                if (lower(c)) return false;
                cased = cased || upper(c);
                break;
            // A capital may only begin a run of letters and a small letter may only continue one.
            // "Ab Cd" passes; "A1b" fails because the digit ends the run before "b".
            case Test::Title:
                if (upper(c)) {
                    if (prev_cased) return false;
                    prev_cased = cased = true;
                } else if (lower(c)) {
                    if (!prev_cased) return false;
                    prev_cased = cased = true;
                } else {
                    prev_cased = false;
                }
                break;
            case Test::None:
                return false;
        }
    }
    // The case tests also need at least one letter: "a1" is lower case, "12" is not.
    return (t == Test::Lower || t == Test::Upper || t == Test::Title) ? cased : true;
}

// Sizes stay powers of two so that mask_ can replace a division. For 100 cells cap_ is 256 and the
// table starts there; for 1000 cap_ is 2048 and the table starts at 1024.
Repeats::Repeats(std::size_t n) {
    // The table starts small and grows with the distinct texts it meets, up
    // to twice the cells (and at most 2^21 slots).
    cap_ = 64;
    while (cap_ < 2 * n && cap_ < (std::size_t{1} << 21)) cap_ <<= 1;
    std::size_t size = cap_ < 1024 ? cap_ : 1024;
    slots_.assign(size, Slot{0, -1});
    mask_ = size - 1;
    active_ = n > 0;
}

// Entries are placed again from their stored hash, since their slot depends on the table size. No
// texts are compared, because the entries are already known to differ.
void Repeats::grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, -1});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.index < 0) continue;
        std::size_t pos = s.hash & mask_;
        while (slots_[pos].index >= 0) pos = (pos + 1) & mask_;
        slots_[pos] = s;
    }
}

namespace {

// Each step can be undone, so different inputs stay different, while high bits reach the low ones
// that choose a slot.
inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

inline std::uint64_t load8(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline std::uint32_t load4(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Comparing kinds first is right only because equal texts share the same canonical width.
bool same_text(const Text& a, const Text& b) {
    return a.kind == b.kind && a.len == b.len &&
           std::memcmp(a.data, b.data, static_cast<std::size_t>(a.len) * a.kind) == 0;
}

}  // namespace

// Equal content of equal kind gives equal hashes within one run. The values depend on byte order
// and std::hash, so they are not fit for storing.
std::uint32_t content_hash(const void* data, std::uint8_t kind, std::int64_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t bytes = static_cast<std::size_t>(len) * kind;
    std::uint64_t h;
    if (bytes <= 16) {
        // Short texts (the common cell): two overlapping word loads.
        std::uint64_t a = 0, b = 0;
        // The two loads cover every byte: for 11 bytes, a takes 0 to 7 and b takes 3 to 10.
        if (bytes >= 8) {
            a = load8(p);
            b = load8(p + bytes - 8);
        } else if (bytes >= 4) {
            a = load4(p);
            b = load4(p + bytes - 4);
        } else {
            for (std::size_t i = 0; i < bytes; ++i) a |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        }
        // The length tells apart short texts that differ only in trailing zero bytes; shifting it
        // by three leaves the low bits free for the kind.
        h = mix64(a ^ mix64(b ^ (bytes << 3) ^ kind));
    } else {
        h = mix64(std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p), bytes)) ^ kind);
    }
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::size_t Repeats::first(const Text* cells, std::size_t i) {
    const Text* columns[1] = {cells};
    return first_row(columns, 1, i);
}

// Call it with rising row numbers, so that a match is an earlier row. Rows with a missing cell are
// neither stored nor counted.
std::size_t Repeats::first_row(const Text* const* columns, std::size_t ncols, std::size_t i) {
    if (!active_) return i;
    std::size_t h = 0;
    for (std::size_t k = 0; k < ncols; ++k) {
        const Text& t = columns[k][i];
        if (t.missing) return i;
        // The multiplication makes column order matter; for a single column the result is just the
        // cell's hash.
        h = h * 1000003u ^ t.hash;
    }
    std::size_t pos = h & mask_;
    ++seen_;
    // Ends because at most half the slots are taken on entry. Entries are never removed singly, so
    // a free slot proves the row is new.
    for (;;) {
        const Slot& s = slots_[pos];
        if (s.index < 0) break;
        // Equal hashes may be chance, so the texts themselves decide.
        if (s.hash == h) {
            bool same = true;
            for (std::size_t k = 0; k < ncols && same; ++k) same = same_text(columns[k][s.index], columns[k][i]);
            if (same) return static_cast<std::size_t>(s.index);
        }
        pos = (pos + 1) & mask_;
    }
    slots_[pos] = Slot{h, static_cast<std::int64_t>(i)};
    ++distinct_;
    // Mostly distinct texts gain nothing from the look-up.
    if (seen_ >= 8192 && distinct_ * 2 > seen_) {
        active_ = false;
        slots_ = std::vector<Slot>();
    } else if (distinct_ * 2 > slots_.size()) {
        // As cap_ is otherwise at least twice the cells, this is reached only at the 2^21 limit,
        // with the 1,048,577th distinct row.
        if (slots_.size() >= cap_) {
            active_ = false;
            slots_ = std::vector<Slot>();
        } else {
            grow();
        }
    }
    return i;
}

// The empty needle matches before each code point and at the end. Otherwise the search resumes
// after each match, so "aa" in "aaaa" is found at 0 and 2, giving 2.
std::int64_t count(const Text& s, const Text& needle) {
    if (needle.len == 0) return s.len + 1;
    std::int64_t k = 0;
    Pos from{true, 0};
    for (;;) {
        std::int64_t at = find(s, needle, from, Pos{});
        if (at < 0) return k;
        ++k;
        from.value = at + needle.len;
    }
}

void lengths(const Text* cells, std::size_t n, std::int64_t* out) {
    for (std::size_t i = 0; i < n; ++i)
        if (!cells[i].missing) out[i] = cells[i].len;
}

// add is applied to the -1 of an absent needle as well, so with add 1 positions count from 1 and
// absent gives 0.
void find_all(const Text* cells, std::size_t n, const Text& needle, Pos start, Pos end, std::int64_t add,
              std::int64_t* out) {
    for (std::size_t i = 0; i < n; ++i)
        if (!cells[i].missing) out[i] = find(cells[i], needle, start, end) + add;
}

}  // namespace tabshaper2::kern
