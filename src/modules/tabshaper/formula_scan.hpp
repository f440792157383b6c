// Reading formula text: column references, quoted text and call names.
// Works on code points (a column name may hold any character, lone
// surrogates included).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "tabshaper.hpp"

namespace tabshaper {

using U32 = std::u32string;

U32 to_u32(py::handle text);
py::str from_u32(const U32& text);

// One call name found at a token boundary outside quoted text and column
// references: `begin` .. `end` spans the name and its "(".
struct CallName {
    std::size_t begin, end;
    U32 name;        // without the "("
    bool udf_shape;  // "UDF_" followed by capitals, digits or "_"
};

// Call names of `text` in order. Column references "col[...]" are skipped
// when closed; an unclosed one is read as ordinary text.
std::vector<CallName> call_names(const U32& text);

// Python keywords that name formula functions (not, if, and, or) written
// as calls, "not(" or "if (", in order of first use.
std::vector<U32> keyword_calls(const U32& text);

// The formula with each closed column reference written as a name of its
// length (c___) and each quoted text's characters as x: what is left is
// the formula's own syntax, at the places the user wrote it.
U32 formula_skeleton(const U32& text);

inline bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Blanks, tabs and line breaks around a formula or filter (pasted from a
// cell or a page) are no part of it: it is read without them. Pasted text
// brings non-breaking and other Unicode blanks, and a byte-order mark.
inline constexpr const char32_t* kFormulaBlanks =
    U" \t\r\n\f\v\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a"
    U"\u200b\u2028\u2029\u202f\u205f\u3000\ufeff";
U32 trimmed(const U32& text);

// A comparison written with = otherwise than as == (= alone, "= =", "== =",
// "===", "=>", "=<"), from the '=' at `at`: the end of what was written and
// what to write instead; `with` is empty for a plain ==.
struct EqualsSlip {
    std::size_t end;
    U32 with;
};
EqualsSlip equals_slip(const U32& text, std::size_t at);

// The column name as a string literal in single quotes: backslash, quote
// and control characters escaped; an ordinary name comes out as 'name'.
U32 quoted_literal(const U32& name);

// Characters other programs write for an operator or a quote (an en dash
// or a Unicode minus, ×, ÷, ≤, ≥, ≠, smart quotes) as a formula writes
// them, or nullptr.
const char* ascii_spelling(char32_t c);
// `text` with each such character outside quoted text and column
// references written so (a double quote as ' where `single_quotes`),
// each one told in `told` ("– is written -").
U32 ascii_spelled(const U32& text, bool single_quotes, py::list& told);

// Characters of the user's formula or filter an example of what to write
// quotes: a long one is quoted by its start, and the words after it stay.
inline constexpr Py_ssize_t kExampleQuoted = 120;
// `text` whole, or, when longer, its kExampleQuoted characters around `at`
// (where the slip was mended) between "...".
py::str excerpt(const U32& text, std::size_t at);

// Words the refusals of filters and formulas share, saying how what the
// user wrote is written instead.
// Formula functions, registered ones too, are written in capitals: no
// lower-case letter.
bool in_capitals(const U32& word);
// "columns are written col[<name>]"
py::str column_spelling(const U32& name);

}  // namespace tabshaper
