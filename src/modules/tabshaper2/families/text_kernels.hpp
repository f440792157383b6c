// Plain loops over the code points of text cells, with no Python types, so
// they can be tested and timed on their own. A cell is described by its
// canonical buffer (1, 2 or 4 bytes per code point, as the interpreter
// stores it) and its length in code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tabshaper2::kern {

// Trivial on purpose: column buffers of cells are left uninitialised until
// each cell is written.
struct Text {
    const void* data;
    std::int64_t len;
    std::uint32_t hash;  // of the content, when the caller asked for it
    std::uint8_t kind;   // bytes per code point: 1, 2 or 4
    bool missing;        // no text in this cell
};

inline Text missing_text() { return Text{nullptr, 0, 0, 1, true}; }

// A hash of the text's content (its code points in its own storage kind).
std::uint32_t content_hash(const void* data, std::uint8_t kind, std::int64_t len);

// A position argument that may be absent (None).
struct Pos {
    bool given = false;
    std::int64_t value = 0;
};

// The search range of str.find(sub, start, end) on a text of len code points.
void find_bounds(std::int64_t len, Pos start, Pos end, std::int64_t& lo, std::int64_t& hi);

// str.find(sub, start, end) on one text; -1 when absent.
std::int64_t find(const Text& hay, const Text& needle, Pos start, Pos end);

// str.count(sub): non-overlapping occurrences.
std::int64_t count(const Text& s, const Text& needle);

// str.startswith(sub) / str.endswith(sub) over the whole text.
bool starts_with(const Text& s, const Text& sub);
bool ends_with(const Text& s, const Text& sub);

// Bounds of s[start:stop:step] for a text of `len` code points, as the
// interpreter adjusts them; returns the number of code points taken.
std::int64_t slice_bounds(std::int64_t len, Pos start, Pos stop, std::int64_t step, std::int64_t& lo,
                          std::int64_t& hi);

// ASCII case mapping of eight ASCII bytes at once: each byte in 'a'..'z'
// (upper) or 'A'..'Z' (lower) has its 0x20 bit flipped.
inline std::uint64_t ascii_case_word(std::uint64_t w, bool upper) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t first = upper ? 'a' : 'A';
    const std::uint64_t ge = w + (0x80 - first) * ones;      // bit 7: byte >= first
    const std::uint64_t gt = w + (0x80 - first - 26) * ones;  // bit 7: byte > last
    return w ^ (((ge & ~gt) & (0x80 * ones)) >> 2);
}

// The str.is...() tests, on ASCII text only.
enum class Test { None, Alnum, Alpha, Digit, Space, Lower, Upper, Title };
// The test a str method name stands for (Digit for isdigit, isnumeric and
// isdecimal, which agree on ASCII), or None.
Test test_of(const char* method);
bool ascii_test(const char* p, std::int64_t n, Test t);

// ASCII case mapping of n bytes.
void ascii_upper(const char* in, char* out, std::size_t n);
void ascii_lower(const char* in, char* out, std::size_t n);

// Finds the earlier cell holding the same text, so a column of repeated
// values makes each distinct result once. Stops looking (and answers "new")
// once most cells turn out to be distinct.
class Repeats {
public:
    explicit Repeats(std::size_t n);
    // The first earlier index whose text equals cells[i], or i.
    std::size_t first(const Text* cells, std::size_t i);
    // The same over rows of several columns: every column's text must be
    // equal. A row with a missing cell is never matched. Texts carry their
    // content hash.
    std::size_t first_row(const Text* const* columns, std::size_t ncols, std::size_t i);
    // False once the look-up gave up; texts then need no hash.
    bool active() const { return active_; }

private:
    struct Slot {
        std::size_t hash;
        std::int64_t index;  // -1: free
    };
    void grow();
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t cap_ = 0;
    std::size_t seen_ = 0;
    std::size_t distinct_ = 0;
    bool active_ = true;
};

// Column loops: one result per cell; missing cells are left untouched.
void lengths(const Text* cells, std::size_t n, std::int64_t* out);
void find_all(const Text* cells, std::size_t n, const Text& needle, Pos start, Pos end, std::int64_t add,
              std::int64_t* out);

}  // namespace tabshaper2::kern
