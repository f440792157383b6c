// Reading formula text: column references, quoted text and call names.
#include "formula_scan.hpp"
#include "qvkit/values.hpp"

#include <algorithm>

namespace tabshaper {
using namespace qvkit;

U32 to_u32(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        // As the interpreter's regular expressions refuse other values.
        PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'",
                     Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    return code_points(text, "formula text");
}

py::str from_u32(const U32& text) { return from_code_points(text); }

namespace {

bool upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
// Characters that continue a name: FORMULA_REGEX admits "." inside names,
// and identifiers may hold letters beyond ASCII.
bool name_char(char32_t c) {
    return upper(c) || digit(c) || (c >= U'a' && c <= U'z') || c == U'_' || c == U'.' || c >= 0x80;
}

bool starts_with(const U32& text, std::size_t at, const char32_t* what) {
    for (std::size_t k = 0; what[k]; ++k)
        if (at + k >= text.size() || text[at + k] != what[k]) return false;
    return true;
}

// End (one past the "]") of a column reference whose "col[" starts at
// `at`, or npos when no "]" follows. Asked in increasing `at`, it remembers
// the last "]" found (or that none follows), so a run of unclosed "col["
// costs one scan of the text rather than one per reference.
struct ColumnEnds {
    const U32& text;
    std::size_t close = 0;  // "]" found last, or npos: none from `searched`
    std::size_t searched = 0;

    std::size_t operator()(std::size_t at) {
        const std::size_t from = at + 4;
        if (close == U32::npos ? from < searched : from > close || from < searched) {
            searched = from;
            close = text.find(U']', from);
        }
        return close == U32::npos ? U32::npos : close + 1;
    }
};

// One past the closing quote of quoted text opening at `at` (the end of
// the text when it is not closed); a backslash escapes the next character.
std::size_t quoted_end(const U32& text, std::size_t at) {
    char32_t q = text[at];
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == U'\\') {
            ++i;
            continue;
        }
        if (text[i] == q) return i + 1;
    }
    return text.size();
}

bool call_shape(const U32& run) {
    if (run.empty() || !upper(run[0])) return false;
    for (char32_t c : run)
        if (!(upper(c) || digit(c) || c == U'.' || c == U'_')) return false;
    return true;
}

bool udf_shape(const U32& run) {
    if (run.size() <= 4 || !starts_with(run, 0, U"UDF_")) return false;
    for (std::size_t i = 4; i < run.size(); ++i)
        if (!(upper(run[i]) || digit(run[i]) || run[i] == U'_')) return false;
    return true;
}

}  // namespace

namespace {
// Calls `f(begin, end)` for each name run at a token boundary outside
// quoted text and column references.
template <class F>
void each_name(const U32& text, F&& f) {
    ColumnEnds column_end{text};
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        char32_t c = text[i];
        if (starts_with(text, i, U"col[")) {
            std::size_t end = column_end(i);
            if (end != U32::npos) {
                i = end;
                continue;
            }
        }
        if (c == U'\'' || c == U'"') {
            i = quoted_end(text, i);
            continue;
        }
        if (!name_char(c)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && name_char(text[j])) ++j;
        f(i, j);
        // A reference glued to a name ("xcol[...]") is still a reference.
        if (j < n && text[j] == U'[' && j - i >= 3 && text.compare(j - 3, 3, U"col") == 0) {
            std::size_t end = column_end(j - 3);
            if (end != U32::npos) j = end;
        }
        i = j;
    }
}
}  // namespace

std::vector<CallName> call_names(const U32& text) {
    std::vector<CallName> out;
    each_name(text, [&](std::size_t i, std::size_t j) {
        U32 run = text.substr(i, j - i);
        if (j < text.size() && text[j] == U'(' && call_shape(run)) out.push_back({i, j + 1, run, udf_shape(run)});
    });
    return out;
}

std::vector<U32> keyword_calls(const U32& text) {
    std::vector<U32> out;
    each_name(text, [&](std::size_t i, std::size_t j) {
        U32 run = text.substr(i, j - i);
        if (run != U"not" && run != U"if" && run != U"and" && run != U"or") return;
        // Written as a call, "(" right after the word: "not (a > 1)" is
        // Python's own operator, which formulas may use.
        if (j < text.size() && text[j] == U'(' && std::find(out.begin(), out.end(), run) == out.end())
            out.push_back(run);
    });
    return out;
}

U32 formula_skeleton(const U32& text) {
    U32 out = text;
    ColumnEnds column_end{text};
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (starts_with(text, i, U"col[")) {
            std::size_t end = column_end(i);
            if (end != U32::npos) {
                // A subscript, as the code reads it: `c[__] = 2` is an
                // assignment the interpreter names, not a keyword argument.
                out[i] = U'c';
                out[i + 1] = U'[';
                for (std::size_t k = i + 2; k + 1 < end; ++k) out[k] = U'_';
                out[end - 1] = U']';
                i = end;
                continue;
            }
        }
        if (text[i] == U'\'' || text[i] == U'"') {
            std::size_t end = quoted_end(text, i);
            const bool closed = end > i + 1 && text[end - 1] == text[i] && end <= n;
            for (std::size_t k = i + 1; k < (closed ? end - 1 : end); ++k) out[k] = U'x';
            i = end;
            continue;
        }
        ++i;
    }
    return out;
}

const char* ascii_spelling(char32_t c) {
    switch (c) {
        case 0x2012: case 0x2013: case 0x2014: case 0x2212: return "-";
        case 0xd7: case 0x22c5: return "*";
        case 0xf7: case 0x2215: return "/";
        case 0x2264: return "<=";
        case 0x2265: return ">=";
        case 0x2260: return "!=";
        case 0x2018: case 0x2019: case 0x201a: case 0x2032: return "'";
        case 0x201c: case 0x201d: case 0x201e: case 0x2033: return "\"";
        default: return nullptr;
    }
}

U32 ascii_spelled(const U32& text, bool single_quotes, py::list& told) {
    U32 out;
    ColumnEnds column_end{text};
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i + 1;
        if (starts_with(text, i, U"col[") && column_end(i) != U32::npos) end = column_end(i);
        else if (text[i] == U'\'' || text[i] == U'"') end = quoted_end(text, i);
        else if (const char* ascii = ascii_spelling(text[i])) {
            U32 spelled;
            for (const char* a = ascii; *a; ++a) spelled += static_cast<char32_t>(*a);
            if (single_quotes && spelled == U"\"") spelled = U"'";
            py::str note = py::str("{} is written {}").format(from_u32(U32(1, text[i])), from_u32(spelled));
            if (PySequence_Contains(told.ptr(), note.ptr()) == 0) told.append(note);
            out += spelled;
            ++i;
            continue;
        }
        out.append(text, i, end - i);
        i = end;
    }
    return out;
}

py::str excerpt(const U32& text, std::size_t at) {
    const std::size_t width = kExampleQuoted;
    if (text.size() <= width) return from_u32(text);
    const std::size_t from = std::min(at > width / 2 ? at - width / 2 : 0, text.size() - width);
    return from_u32((from > 0 ? U"..." : U"") + text.substr(from, width) + (from + width < text.size() ? U"..." : U""));
}

U32 trimmed(const U32& text) {
    const std::size_t from = text.find_first_not_of(kFormulaBlanks);
    if (from == U32::npos) return U32();
    return text.substr(from, text.find_last_not_of(kFormulaBlanks) + 1 - from);
}

EqualsSlip equals_slip(const U32& text, std::size_t at) {
    std::size_t end = at, count = 0;
    for (std::size_t k = at; k < text.size() && text[k] == U'=';) {
        while (k < text.size() && text[k] == U'=') ++k, ++count;
        end = k;
        while (k < text.size() && (text[k] == U' ' || text[k] == U'\t')) ++k;
    }
    if (end < text.size() && (text[end] == U'>' || text[end] == U'<'))
        return {end + 1, text[end] == U'>' ? U">=" : U"<="};
    if (count == 2 && end == at + 2) return {end, U32()};
    return {end, U"=="};
}

bool in_capitals(const U32& word) {
    for (char32_t c : word)
        if (c >= U'a' && c <= U'z') return false;
    return true;
}

py::str column_spelling(const U32& name) { return py::str("columns are written col[{}]").format(from_u32(name)); }

U32 quoted_literal(const U32& name) {
    static const char hex[] = "0123456789abcdef";
    U32 out = U"'";
    for (char32_t c : name) {
        if (c == U'\\' || c == U'\'') {
            out += U'\\';
            out += c;
        } else if (c == U'\n') {
            out += U"\\n";
        } else if (c == U'\r') {
            out += U"\\r";
        } else if (c == U'\t') {
            out += U"\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += U"\\x";
            out += static_cast<char32_t>(hex[c >> 4]);
            out += static_cast<char32_t>(hex[c & 15]);
        } else if (c >= 0xd800 && c <= 0xdfff) {
            // A lone surrogate cannot stand in source text.
            out += U"\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += static_cast<char32_t>(hex[(c >> shift) & 15]);
        } else {
            out += c;
        }
    }
    out += U'\'';
    return out;
}

}  // namespace tabshaper
