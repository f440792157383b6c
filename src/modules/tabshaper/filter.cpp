// Filter step. The filter text is parsed into a tree and evaluated as
// column operations of the frame's own library; it is never turned into
// code that is evaluated. `_convert_filter_to_query` still gives the query
// text for callers that show it.
#include <algorithm>
#include <memory>
#include <utility>

#include "formula.hpp"
#include "formula_scan.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

// ------------------------------------------------------------ query text

py::object replace_str_index(const Args& a) {
    py::handle text = a[0], index = a[1], replacement = a[2];
    py::object head, tail;
    py::object builtins = py::module_::import("builtins");
    py::object slice = builtins.attr("slice");
    head = text[slice(py::none(), index)];
    tail = text[slice(index + py::int_(1), py::none())];
    return py::str(head) + py::str(replacement) + py::str(tail);
}

[[noreturn]] void no_closing_bracket() { raise(PyExc_AttributeError, "Formula does not have closing ] for col["); }

// The column references, rewritten as the query text's repeated steps
// would rewrite them (the first "col[" and the first "]" after it become
// the quote, from the left, until no "col[" is left), in one pass: the
// characters form a linked list, and the first "]" not yet used at or
// after a position is found through a "next unused" chain. Without quotes
// (`bare`) a removal can join a new "col[", so the search resumes three
// characters before it.
U32 quote_references(const U32& text, bool bare) {
    const std::size_t n = text.size(), end = n;
    U32 chars = text;
    std::vector<std::size_t> next(n), prev(n);
    for (std::size_t i = 0; i < n; ++i) next[i] = i + 1, prev[i] = i == 0 ? end : i - 1;
    std::size_t head = n ? 0 : end;
    auto unlink = [&](std::size_t i) {
        if (prev[i] == end) head = next[i]; else next[prev[i]] = next[i];
        if (next[i] != end) prev[next[i]] = prev[i];
    };
    std::vector<std::size_t> closes, unused;  // positions of "]"; next unused one at or after each
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] == U']') closes.push_back(i);
    unused.resize(closes.size() + 1);
    for (std::size_t k = 0; k <= closes.size(); ++k) unused[k] = k;
    auto first_unused = [&](std::size_t k) {
        std::size_t root = k;
        while (unused[root] != root) root = unused[root];
        while (unused[k] != root) k = std::exchange(unused[k], root);
        return root;
    };
    // Whether "col[" starts at node i; its last node in `last`.
    auto reference_at = [&](std::size_t i, std::size_t& last) {
        for (char32_t c : {U'c', U'o', U'l', U'['}) {
            if (i == end || chars[i] != c) return false;
            last = i;
            i = next[i];
        }
        return true;
    };
    std::size_t at = head;
    while (at != end) {
        std::size_t last;
        if (!reference_at(at, last)) {
            at = next[at];
            continue;
        }
        std::size_t k = first_unused(std::lower_bound(closes.begin(), closes.end(), at) - closes.begin());
        if (k == closes.size()) no_closing_bracket();
        unused[k] = k + 1;
        const std::size_t close = closes[k], before = prev[at];
        if (bare) unlink(close); else chars[close] = U'`';
        const std::size_t after = next[last];
        for (std::size_t i = at; i != after;) {
            std::size_t following = next[i];
            if (bare || i != at) unlink(i);
            i = following;
        }
        if (!bare) {
            chars[at] = U'`';
            at = after;
            continue;
        }
        at = after;
        for (std::size_t i = before, steps = 0; i != end && steps < 3; i = prev[i], ++steps) at = i;
    }
    U32 out;
    for (std::size_t i = head; i != end; i = next[i]) out += chars[i];
    return out;
}

py::object convert_filter_to_query(const Args& a) {
    take_text(a, 0, "filter_str");
    py::object text = py::reinterpret_borrow<py::object>(a[0]);
    py::handle engine = a[1];
    static const char* const kReplacements[][2] = {
        {"==  BLANK", "== BLANK"},
        {"!=  BLANK", "!= BLANK"},
        {"== BLANK", ".isnull()"},
        {"!= BLANK", ".notnull()"},
        {".startswith(", ".str.startswith(na=False, pat="},
        {".endswith(", ".str.endswith(na=False, pat="},
        {".contains(", ".str.contains(na=False, pat="},
        {"\n", "  "},
    };
    for (const auto& r : kReplacements) text = text.attr("replace")(r[0], r[1]);
    text = text.attr("lstrip")();
    const bool bare = eq(engine, "RAPIDS") || eq(engine, "RAPIDS_DASK");
    return from_u32(quote_references(to_u32(text), bare));
}

// ------------------------------------------------------------ filter tree

// Filters nest no deeper than the interpreter's own parser lets
// parentheses nest: parentheses, `not` and `~` count alike, as levels of
// the parser's recursion.
constexpr int kMaxDepth = 200;
// The evaluation recurses once per level of the tree. Each nesting level
// adds at most a few (or, and, a comparison, `not`, `~`), so this bound
// only stops what adds levels without nesting (a chain of == BLANK).
constexpr int kMaxHeight = 8 * kMaxDepth;

enum class Tok { Col, Str, Num, True_, False_, And, Or, Not, Invert, Minus, Cmp, IsNull, NotNull, TextTest, LParen,
                 RParen, End };

struct Token {
    Tok kind = Tok::End;
    std::size_t pos = 0;
    std::u32string text;  // column name, string value, number text, operator, text test name
};


[[noreturn]] void refuse(const std::u32string& text, std::size_t pos, const py::str& what) {
    std::u32string near = text.substr(std::min(pos, text.size()), 20);
    raise_text(PyExc_ValueError, py::str("Filter not understood at position {}: {} near '{}'").format(pos, what, from_u32(near)));
}

[[noreturn]] void refuse(const std::u32string& text, std::size_t pos, const char* what) {
    refuse(text, pos, py::str(what));
}

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v'; }
bool is_word(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || digit(c) || c == U'_';
}
// A letter of a name beyond ASCII (ß, é, €): no filter word holds one, but
// a refused name is named whole.
bool name_beyond_ascii(char32_t c) { return c >= 0x80 && !Py_UNICODE_ISSPACE(c) && !ascii_spelling(c); }
// The text methods a filter takes after a value.
bool text_test(const std::u32string& w) { return w == U"startswith" || w == U"endswith" || w == U"contains"; }
bool starts(const std::u32string& s, std::size_t i, std::u32string_view w) { return s.compare(i, w.size(), w) == 0; }
std::u32string folded_ascii(std::u32string w) {
    for (char32_t& c : w)
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return w;
}

// The text of .contains(...) is a regular expression (the frame library's
// str.contains), run as that library runs it: one that does not compile is
// refused in the library's words (re.error) with the text named. A text of
// plain characters and * or ? that matches the empty text, or does not
// compile, is a spreadsheet's wildcard (O*, *Oslo*), which as a regular
// expression keeps every row or none: refused, with the wildcard written as
// a regular expression.
bool regex_meta(char32_t c) { return std::u32string_view(U".^$+{}[]\\|()").find(c) != std::u32string_view::npos; }

py::object wildcard_slip(const std::u32string& pattern) {
    bool wild = false;
    for (char32_t c : pattern) {
        if (regex_meta(c)) return py::none();
        wild = wild || c == U'*' || c == U'?';
    }
    if (!wild) return py::none();
    // Whole-text matching of the wildcard, without the ends that match
    // anything: '*Oslo*' is 'Oslo', 'O*' is '^O'.
    std::u32string regex;
    for (char32_t c : pattern) {
        if (c == U'*') regex += U".*";
        else if (c == U'?') regex += U'.';
        else regex += c;
    }
    auto ends_any = [&regex] { return regex.size() >= 2 && regex.compare(regex.size() - 2, 2, U".*") == 0; };
    if (regex.compare(0, 2, U".*") == 0) regex.erase(0, 2);
    else regex.insert(0, U"^");
    if (ends_any()) regex.resize(regex.size() - 2);
    else if (!regex.empty()) regex += U'$';
    return from_u32(regex);
}

py::str wildcard_words(const py::str& pattern, const py::object& regex) {
    return py::str("{!r} is written as a wildcard, * for any text and ? for one character, where .contains reads a "
                   "regular expression, in which * and ? repeat what stands before them (none too): write "
                   ".contains({!r}), which finds what the wildcard does")
        .format(pattern, regex);
}

void check_pattern(const std::u32string& src, std::size_t at, const std::u32string& pattern) {
    if (pattern.empty()) return;
    py::object re = py::module_::import("re");
    py::str text = from_u32(pattern);
    py::object slip = wildcard_slip(pattern);
    py::object compiled;
    try {
        compiled = re.attr("compile")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(re.attr("error").ptr())) throw;
        py::str words = slip.is_none()
                            ? py::str(".contains reads its text as a regular expression; to match the text itself, "
                                      "write a backslash before each of . ^ $ * + ? { } [ ] \\ | ( ), as in "
                                      "col[city].contains('\\(')")
                            : wildcard_words(text, slip);
        py::object err = re.attr("error")(py::str("{} in {!r}: {}").format(py::str(e.value()), text, words));
        PyErr_SetObject(re.attr("error").ptr(), err.ptr());
        throw py::error_already_set();
    }
    if (!slip.is_none() && !compiled.attr("search")(py::str("")).is_none()) refuse(src, at, wildcard_words(text, slip));
}

// `text` matched as it is by a regular expression: a backslash before
// each character the expression reads otherwise.
std::u32string regex_escaped(const std::u32string& text) {
    std::u32string out;
    for (char32_t c : text) {
        if (regex_meta(c) || c == U'*' || c == U'?') out += U"\\";
        out += c;
    }
    return out;
}

// A text in quotes after `from` (blanks skipped) as SQL and spreadsheets
// write one: single, double or typographic quotes, a quote inside doubled.
// Its end and its characters; `end` is `from` where none starts there.
struct QuotedText {
    std::size_t end;
    std::u32string inner;
};

QuotedText quoted_text(const std::u32string& s, std::size_t from) {
    std::size_t i = from;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) return {from, {}};
    const char32_t open = s[i];
    const char32_t close = open == U'\u2018' ? U'\u2019' : open == U'\u201c' ? U'\u201d' : open;
    if (open != U'\'' && open != U'"' && open != U'\u2018' && open != U'\u201c') return {from, {}};
    std::u32string inner;
    for (std::size_t k = i + 1; k < s.size(); ++k) {
        if (s[k] != close) {
            inner += s[k];
        } else if (k + 1 < s.size() && s[k + 1] == close && close == open) {
            inner += close;
            ++k;
        } else {
            return {k + 1, inner};
        }
    }
    return {from, {}};
}

// `inner` as a filter writes a text: in single quotes, ' and \ escaped.
std::u32string filter_text(const std::u32string& inner) {
    std::u32string out = U"'";
    for (char32_t c : inner) {
        if (c == U'\\' || c == U'\'') out += U'\\';
        out += c;
    }
    return out + U"'";
}

// SQL's LIKE of `target` with `pattern` as a filter's text test: a % at
// either end or both; empty where % or _ stand otherwise, or at neither end.
std::u32string like_test(const std::u32string& target, std::u32string pattern) {
    const bool any_before = !pattern.empty() && pattern.front() == U'%';
    if (any_before) pattern.erase(0, 1);
    const bool any_after = !pattern.empty() && pattern.back() == U'%';
    if (any_after) pattern.pop_back();
    if ((!any_before && !any_after) || pattern.find_first_of(U"%_") != std::u32string::npos) return {};
    if (any_before && any_after) return target + U".contains(" + filter_text(regex_escaped(pattern)) + U")";
    return target + (any_before ? U".endswith(" : U".startswith(") + filter_text(pattern) + U")";
}

// Examples of what to write, built from the user's own filter: its text
// with a part written otherwise, quoted by its start when long.
py::str example(const std::u32string& s, std::size_t from, std::size_t to, const std::u32string& with) {
    return excerpt(s.substr(0, from) + with + s.substr(to), from);
}

// Where the operand that ends just before `at` starts (a column reference,
// a quoted text, a number), or `at` when there is none.
std::size_t operand_start(const std::u32string& s, std::size_t at) {
    std::size_t e = at;
    while (e > 0 && is_space(s[e - 1])) --e;
    if (e == 0) return at;
    if (s[e - 1] == U']') {
        const std::size_t b = s.rfind(U"col[", e - 1);
        return b == std::u32string::npos ? at : b;
    }
    if (s[e - 1] == U'\'') {
        const std::size_t b = e >= 2 ? s.rfind(U'\'', e - 2) : std::u32string::npos;
        return b == std::u32string::npos ? at : b;
    }
    std::size_t b = e;
    while (b > 0 && (is_word(s[b - 1]) || s[b - 1] == U'.')) --b;
    return b == e ? at : b;
}

// One past the operand that starts after `from` (blanks first): a column
// reference, a quoted text or a run of name characters.
std::size_t operand_end(const std::u32string& s, std::size_t from) {
    std::size_t i = from;
    while (i < s.size() && is_space(s[i])) ++i;
    if (starts(s, i, U"col[")) {
        const std::size_t close = s.find(U']', i);
        return close == std::u32string::npos ? s.size() : close + 1;
    }
    if (i < s.size() && s[i] == U'\'') {
        const std::size_t close = s.find(U'\'', i + 1);
        return close == std::u32string::npos ? s.size() : close + 1;
    }
    if (i < s.size() && s[i] == U'-') ++i;
    while (i < s.size() && (is_word(s[i]) || s[i] == U'.' || name_beyond_ascii(s[i]))) ++i;
    return i;
}

std::u32string trimmed_part(const std::u32string& s, std::size_t from, std::size_t to) {
    while (from < to && is_space(s[from])) ++from;
    while (to > from && is_space(s[to - 1])) --to;
    return s.substr(from, to - from);
}

// The filter with each AND, OR and NOT outside texts and column references
// written in lower case.
std::u32string connectives_lowered(const std::u32string& s) {
    std::u32string out = s;
    for (std::size_t i = 0; i < s.size();) {
        if (starts(s, i, U"col[") || s[i] == U'\'') {
            i = operand_end(s, i);
            continue;
        }
        if (!is_word(s[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && is_word(s[j])) ++j;
        const std::u32string f = folded_ascii(s.substr(i, j - i));
        if (f == U"and" || f == U"or" || f == U"not") out.replace(i, j - i, f);
        i = j;
    }
    return out;
}

// A filter compares values: arithmetic (% as a remainder, +, *, /) is done
// by a formula column first. `at` is the operator, `width` its length.
// The filter with each comparison written with = otherwise than == (=, =>,
// "= =") written as a filter writes it, outside texts and references.
std::u32string comparisons_mended(const std::u32string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = s[i];
        const std::size_t close = c == U'\'' ? s.find(U'\'', i + 1) : starts(s, i, U"col[") ? s.find(U']', i) : i;
        if (close != i) {
            const std::size_t end = close == std::u32string::npos ? s.size() : close + 1;
            out.append(s, i, end - i);
            i = end;
            continue;
        }
        const char32_t before = i > 0 ? s[i - 1] : U' ';
        if (c == U'=' && before != U'!' && before != U'<' && before != U'>' && before != U'=') {
            const EqualsSlip slip = equals_slip(s, i);
            if (!slip.with.empty()) {
                out += slip.with;
                i = slip.end;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

[[noreturn]] void refuse_arithmetic(const std::u32string& s, std::size_t at, std::size_t width) {
    const std::size_t b = operand_start(s, at), e = operand_end(s, at + width);
    std::u32string part = trimmed_part(s, b, e);
    for (std::size_t k = 0; k < part.size(); ++k)
        if (const char* ascii = ascii_spelling(part[k])) part.replace(k, 1, 1, static_cast<char32_t>(*ascii));
    refuse(s, at, py::str("unexpected character (a filter compares values and does no arithmetic: make a formula "
                          "column of it first, run_formula(\"new\", \"{}\"), then filter on that column: {})")
                      .format(from_u32(part), excerpt(comparisons_mended(s.substr(0, b) + U"col[new]" + s.substr(e)), b)));
}

// Reads one token at a time, so a refused text is never held as tokens.
class Lexer {
public:
    explicit Lexer(const std::u32string& s) : s_(s) {}

    Token next() {
        const std::u32string& s = s_;
        const std::size_t n = s.size();
        std::size_t& i = i_;
        while (i < n && is_space(s[i])) ++i;
        if (i >= n) return {Tok::End, n, {}};
        char32_t c = s[i];
        std::size_t at = i;
        if (starts(s, i, U"col[")) {
            std::size_t close = s.find(U']', i + 4);
            if (close == std::u32string::npos) no_closing_bracket();
            i = close + 1;
            return {Tok::Col, at, s.substr(at + 4, close - at - 4)};
        }
        if (c == U'\'') {
            std::u32string value;
            ++i;
            while (i < n) {
                char32_t d = s[i];
                if (d == U'\'') {
                    ++i;
                    return {Tok::Str, at, value};
                }
                if (d == U'\\' && i + 1 < n) {
                    char32_t e = s[i + 1];
                    switch (e) {
                        case U'n': value += U'\n'; break;
                        case U't': value += U'\t'; break;
                        case U'r': value += U'\r'; break;
                        case U'\\': value += U'\\'; break;
                        case U'\'': value += U'\''; break;
                        case U'"': value += U'"'; break;
                        default: value += U'\\'; value += e; break;
                    }
                    i += 2;
                    continue;
                }
                value += d;
                ++i;
            }
            refuse(s, at, "text without closing quote");
        }
        if (c == U'"') refuse(s, at, "texts are written in single quotes");
        if (digit(c) || (c == U'.' && i + 1 < n && digit(s[i + 1]))) {
            std::size_t j = i;
            while (j < n && digit(s[j])) ++j;
            if (j < n && s[j] == U'.') {
                ++j;
                while (j < n && digit(s[j])) ++j;
            }
            if (j < n && (s[j] == U'e' || s[j] == U'E')) {
                std::size_t k = j + 1;
                if (k < n && (s[k] == U'+' || s[k] == U'-')) ++k;
                if (k < n && digit(s[k])) {
                    while (k < n && digit(s[k])) ++k;
                    j = k;
                }
            }
            if (j < n && is_word(s[j])) refuse(s, at, "malformed number");
            i = j;
            return {Tok::Num, at, s.substr(at, j - at)};
        }
        if (c == U'=' && s.find_first_not_of(U" \t\r\n") != at) {
            const EqualsSlip slip = equals_slip(s, i);
            if (!slip.with.empty())
                refuse(s, at, py::str("unexpected character (a comparison is written ==, not =: {})")
                                  .format(example(s, at, slip.end, slip.with)));
        }
        if (starts(s, i, U"==") || starts(s, i, U"!=")) {
            // "== BLANK" / "!= BLANK", with one or two blanks before BLANK.
            bool equal = c == U'=';
            std::size_t j = i + 2, blanks = 0;
            while (j < n && s[j] == U' ' && blanks < 3) ++j, ++blanks;
            if ((blanks == 1 || blanks == 2) && starts(s, j, U"BLANK") && !(j + 5 < n && is_word(s[j + 5]))) {
                i = j + 5;
                return {equal ? Tok::IsNull : Tok::NotNull, at, {}};
            }
            i += 2;
            return {Tok::Cmp, at, s.substr(at, 2)};
        }
        if (starts(s, i, U"<=") || starts(s, i, U">=")) {
            i += 2;
            return {Tok::Cmp, at, s.substr(at, 2)};
        }
        if (starts(s, i, U"<>"))
            refuse(s, at, py::str("not equal is written !=, not <>: {}").format(example(s, at, at + 2, U"!=")));
        if (c == U'<' || c == U'>') {
            ++i;
            return {Tok::Cmp, at, s.substr(at, 1)};
        }
        if (c == U'&' || c == U'|' || c == U'~' || c == U'(' || c == U')' || c == U'-') {
            Tok k = c == U'&' ? Tok::And : c == U'|' ? Tok::Or : c == U'~' ? Tok::Invert : c == U'(' ? Tok::LParen
                    : c == U')' ? Tok::RParen : Tok::Minus;
            ++i;
            return {k, at, {}};
        }
        if (c == U'.') {
            for (std::u32string_view t : {std::u32string_view(U".startswith("), std::u32string_view(U".endswith("),
                                          std::u32string_view(U".contains(")}) {
                if (starts(s, i, t)) {
                    i += t.size();
                    return {Tok::TextTest, at, std::u32string(t.substr(1, t.size() - 2))};
                }
            }
            refuse(s, at, "only .startswith(, .endswith( and .contains( may follow a value");
        }
        if (is_word(c) || name_beyond_ascii(c)) {
            const std::size_t start = i;
            std::size_t j = i;
            while (j < n && is_word(s[j])) ++j;
            std::u32string_view w(s.data() + start, j - start);
            if (j == n || !name_beyond_ascii(s[j])) {
                i = j;
                if (w == U"and") return {Tok::And, at, {}};
                if (w == U"or") return {Tok::Or, at, {}};
                if (w == U"not") return {Tok::Not, at, {}};
                if (w == U"True") return {Tok::True_, at, {}};
                if (w == U"False") return {Tok::False_, at, {}};
                if (w == U"BLANK") refuse(s, at, "BLANK is written after \"== \" or \"!= \"");
            }
            // Refused whatever follows: the word is named whole (Straße).
            while (j < n && (is_word(s[j]) || name_beyond_ascii(s[j]))) ++j;
            w = std::u32string_view(s.data() + start, j - start);
            py::str name = from_u32(std::u32string(w));
            sql_words(at, j, folded_ascii(std::u32string(w)), name);
            if (w == U"true" || w == U"false" || w == U"TRUE" || w == U"FALSE")
                refuse(s, at, py::str("a filter writes truth values True and False ({} is no column)").format(name));
            if (w == U"None" || w == U"none" || w == U"null" || w == U"NULL")
                refuse(s, at, py::str("a filter tests missing values with == BLANK or != BLANK ({} is no column)")
                                  .format(name));
            std::size_t k = j;
            while (k < n && is_space(s[k])) ++k;
            // A call (a formula function, a registered UDF_... one): a filter
            // runs none, a formula column does.
            if (k < n && s[k] == U'(') {
                const U32 word(w);
                if (in_capitals(word))
                    refuse(s, at, py::str("a filter calls no functions ({}); make a formula column of it first "
                                          "(run_formula(\"new\", \"{}(...)\")) and filter on that column (col[new])")
                                      .format(name, name));
                const U32 function = formula_function_spelling(word);
                if (!function.empty() && !text_test(word))
                    refuse(s, at, py::str("a filter calls no functions ({}); {}; make a formula column of it first "
                                          "(run_formula(\"new\", \"{}(...)\")) and filter on that column (col[new])")
                                      .format(name, call_spelling(word), from_u32(function)));
                refuse(s, at, py::str("a filter calls no functions ({}); a column's own text method is written "
                                      "after it (col[name].{}(...)), and a formula function, in capitals, goes in "
                                      "a formula column first (run_formula), then the filter reads that column")
                                  .format(name, name));
            }
            const U32 f = folded_ascii(U32(w));
            if (f == U"col" && k < n && s[k] == U'[')
                refuse(s, at, py::str("column references are written col[...] in lower case, not {}[...]").format(name));
            if (j + 1 < n && s[j] == U'.' && (is_word(s[j + 1]) || name_beyond_ascii(s[j + 1]))) {
                std::size_t e = j + 1;
                while (e < n && (is_word(s[e]) || name_beyond_ascii(s[e]) ||
                                 (s[e] == U'.' && e + 1 < n && is_word(s[e + 1]))))
                    ++e;
                refuse(s, at, py::str("a name with a dot is a column written whole in col[...]: col[{}]")
                                  .format(from_u32(s.substr(start, e - start))));
            }
            if (text_test(f) || f == U"like") {
                // Built from the filter: the value before, the text after.
                const std::size_t b = operand_start(s, at);
                const std::u32string target = b == at ? U"col[name]" : trimmed_part(s, b, at);
                const QuotedText text = quoted_text(s, j);
                const std::u32string test = f == U"like" ? like_test(target, text.inner)
                                                         : target + U"." + f + U"(" + filter_text(text.inner) + U")";
                if (text.end == j || test.empty())
                    refuse(s, at, py::str("{} is no column: a filter matches texts with col[name].startswith('...'), "
                                          ".endswith('...') or .contains('...'), whose text is a regular expression")
                                      .format(name));
                refuse(s, at, py::str("{} is no column: a text test is written after the value with a dot: {}")
                                  .format(name, example(s, b, text.end, test)));
            }
            refuse(s, at, column_spelling(U32(w)));
        }
        // Habits of spreadsheets, named with what to write instead.
        if (c == U'=' && s.find_first_not_of(U" \t\r\n") == at)
            refuse(s, at, py::str("unexpected character (a filter has no leading =: write the test itself: {})")
                              .format(excerpt(trimmed_part(s, at + 1, n), 0)));
        if (c == U',' && at > 0 && digit(s[at - 1]) && at + 1 < n && digit(s[at + 1])) {
            const std::size_t b = operand_start(s, at), e = operand_end(s, at + 1);
            std::u32string point = s.substr(b, e - b);
            point[at - b] = U'.';
            refuse(s, at, py::str("unexpected character (decimals are written with a point: {}, not {})")
                              .format(from_u32(point), from_u32(s.substr(b, e - b))));
        }
        if (c == U'%') {
            // 10% where a value ends: a percentage; between values, a remainder.
            std::size_t k = at + 1;
            while (k < n && is_space(s[k])) ++k;
            const std::size_t b = operand_start(s, at);
            const std::u32string number = trimmed_part(s, b, at);
            const bool ends = k == n || s[k] == U')' || s[k] == U'&' || s[k] == U'|' || starts(s, k, U"and") ||
                              starts(s, k, U"or");
            if (ends && !number.empty() && digit(number.back()))
                refuse(s, at, py::str("unexpected character (a percentage is written as a number: {}% is {})")
                                  .format(from_u32(number),
                                          py::str(import_attr("decimal", "Decimal")(from_u32(number)).attr("scaleb")(-2))));
            refuse_arithmetic(s, at, 1);
        }
        if (c == U'+' || c == U'*' || c == U'/') refuse_arithmetic(s, at, 1);
        if (const char* ascii = ascii_spelling(c)) {
            std::size_t p = at;
            while (p > 0 && is_space(s[p - 1])) --p;
            const bool after_value = p > 0 && (is_word(s[p - 1]) || s[p - 1] == U']' || s[p - 1] == U'\'' ||
                                               s[p - 1] == U')');
            if (*ascii == '*' || *ascii == '/' || (*ascii == '-' && after_value)) refuse_arithmetic(s, at, 1);
            py::list told;
            const std::u32string spelled = ascii_spelled(s, true, told);
            refuse(s, at, py::str("unexpected character ({}: {})")
                              .format(py::str(", ").attr("join")(told), excerpt(spelled, at)));
        }
        if (c == U':')
            refuse(s, at, "unexpected character (a filter reads the cells of one row, each written col[name]: "
                          "ranges are not read)");
        if (c == U';') refuse(s, at, "unexpected character (tests are joined with and, or, & or |, not ;)");
        refuse(s, at, "unexpected character");
    }

private:
    // IN's list after `from`, as tests of `target` joined with or (!= BLANK
    // and != each, joined with and, where `negated`): the list's end and the
    // tests; no tests where the list holds other than texts and numbers.
    std::pair<std::size_t, std::u32string> in_test(std::size_t from, const std::u32string& target, bool negated) {
        const std::u32string& s = s_;
        std::size_t k = from;
        while (k < s.size() && is_space(s[k])) ++k;
        if (k >= s.size() || s[k] != U'(') return {from, {}};
        std::u32string tests = negated ? U"(" + target + U" != BLANK)" : U"";
        std::size_t e = k + 1;
        while (e < s.size() && is_space(s[e])) ++e;
        while (e < s.size() && s[e] != U')') {
            const QuotedText text = quoted_text(s, e);
            const std::size_t v = text.end != e ? text.end : operand_end(s, e);
            std::u32string value = text.end != e ? filter_text(text.inner) : trimmed_part(s, e, v);
            if (v == e || (text.end == e && (value.empty() || !(digit(value[0]) || value[0] == U'-'))))
                return {from, {}};
            if (!tests.empty()) tests += negated ? U" and " : U" or ";
            tests += U"(" + target + (negated ? U" != " : U" == ") + value + U")";
            e = v;
            while (e < s.size() && (is_space(s[e]) || s[e] == U',')) ++e;
        }
        if (e >= s.size() || tests.empty()) return {from, {}};
        return {e + 1, U"(" + tests + U")"};
    }

    // BETWEEN's bounds after `from` as two comparisons of `target`.
    std::pair<std::size_t, std::u32string> between_test(std::size_t from, const std::u32string& target) {
        const std::u32string& s = s_;
        const std::size_t low = operand_end(s, from);
        std::size_t k = low;
        while (k < s.size() && is_space(s[k])) ++k;
        std::size_t w = k;
        while (w < s.size() && is_word(s[w])) ++w;
        if (low == from || folded_ascii(s.substr(k, w - k)) != U"and") return {from, {}};
        const std::size_t high = operand_end(s, w);
        return {high, trimmed_part(s, from, low) + U" <= " + target + U" <= " + trimmed_part(s, w, high)};
    }

    // SQL's words, written as a filter writes them, from the user's own
    // filter. `at` .. `end` is the word, `f` it in lower case.
    void sql_words(std::size_t at, std::size_t end, const std::u32string& f, const py::str& name) {
        const std::u32string& s = s_;
        const std::size_t b = operand_start(s, at);
        const std::u32string target = b == at ? U"col[name]" : trimmed_part(s, b, at);
        if (f == U"not") {
            // NOT IN, NOT BETWEEN, NOT LIKE: the test after, negated as SQL
            // negates it (a missing value passes none of the three but NOT BETWEEN).
            std::size_t k = end;
            while (k < s.size() && is_space(s[k])) ++k;
            std::size_t w = k;
            while (w < s.size() && is_word(s[w])) ++w;
            const std::u32string next = folded_ascii(s.substr(k, w - k));
            std::pair<std::size_t, std::u32string> test;
            if (next == U"in") test = in_test(w, target, true);
            if (next == U"between") test = between_test(w, target);
            if (next == U"like") {
                const QuotedText text = quoted_text(s, w);
                const std::u32string like = text.end == w ? U"" : like_test(target, text.inner);
                if (!like.empty()) test = {text.end, U"(" + target + U" != BLANK) and not " + like};
            }
            if (next == U"between" && !test.second.empty()) test.second = U"not (" + test.second + U")";
            if (!test.second.empty())
                refuse(s, at, py::str("{} is no column: AND, OR and NOT are written and, or and not (or &, | and "
                                      "~): {}")
                                  .format(name, example(s, b, test.first, test.second)));
        }
        if (f == U"and" || f == U"or" || f == U"not")
            refuse(s, at, py::str("{} is no column: AND, OR and NOT are written and, or and not (or &, | and ~): {}")
                              .format(name, excerpt(connectives_lowered(s), at)));
        if (f == U"in") {
            std::pair<std::size_t, std::u32string> tests = in_test(end, target, false);
            if (tests.second.empty())
                refuse(s, at, py::str("IN is no column: a filter tests each value with ==, joined with or: {}")
                                  .format(from_u32(U"(" + target + U" == 'Oslo') or (" + target + U" == 'Rome')")));
            refuse(s, at, py::str("IN is no column: a filter tests each value with ==, joined with or: {}")
                              .format(example(s, b, tests.first, tests.second)));
        }
        if (f == U"between") {
            const std::pair<std::size_t, std::u32string> range = between_test(end, target);
            if (!range.second.empty())
                refuse(s, at, py::str("{} is no column: a range is written as two comparisons: {}")
                                  .format(name, example(s, b, range.first, range.second)));
            refuse(s, at, py::str("{} is no column: a range is written as two comparisons, as in 2 <= {} <= 4")
                              .format(name, from_u32(target)));
        }
        if (f == U"is") {
            std::size_t k = end;
            while (k < s.size() && is_space(s[k])) ++k;
            std::size_t w = k;
            while (w < s.size() && is_word(s[w])) ++w;
            const bool negated = folded_ascii(s.substr(k, w - k)) == U"not";
            if (negated) {
                k = w;
                while (k < s.size() && is_space(s[k])) ++k;
                for (w = k; w < s.size() && is_word(s[w]);) ++w;
            }
            const std::u32string test = target + (negated ? U" != BLANK" : U" == BLANK");
            refuse(s, at, py::str("{} is no column: a missing value is tested with == BLANK, a present one with "
                                  "!= BLANK: {}")
                              .format(name, example(s, b, folded_ascii(s.substr(k, w - k)) == U"null" ? w : end, test)));
        }
    }

    const std::u32string& s_;
    std::size_t i_ = 0;
};

// And/Or hold all the operands of a chain, a Cmp all the values of a
// comparison chain: a long flat filter is a wide tree, never a deep one.
struct Node {
    enum Kind { Col, Literal, Cmp, And, Or, Not, Invert, IsNull, NotNull, TextTest } kind;
    std::size_t pos = 0;  // where the node starts in the filter text
    int height = 1;
    std::u32string text;  // column name, operators or text test
    py::object value;     // literal
    std::vector<std::unique_ptr<Node>> kids;
};
using NodeP = std::unique_ptr<Node>;

class Parser {
public:
    explicit Parser(const std::u32string& src) : src_(src), lex_(src) { cur_ = lex_.next(); }

    NodeP parse() {
        NodeP n = parse_or();
        if (peek().kind != Tok::End) refuse(src_, peek().pos, "unexpected text");
        return n;
    }

private:
    const Token& peek() const { return cur_; }
    Token next() {
        Token t = std::move(cur_);
        last_pos_ = t.pos;
        cur_ = lex_.next();
        return t;
    }

    NodeP make(Node::Kind k, std::size_t pos, std::u32string text = {}) {
        auto n = std::make_unique<Node>();
        n->kind = k;
        n->pos = pos;
        n->text = std::move(text);
        return n;
    }
    // `at`: where the text makes the tree deeper.
    void adopt(Node& parent, NodeP kid, std::size_t at) {
        parent.height = std::max(parent.height, kid->height + 1);
        if (parent.height > kMaxHeight) refuse(src_, at, "nested too deeply");
        parent.kids.push_back(std::move(kid));
    }

    // Counts the parser's own recursion (parentheses, not, ~).
    struct Deeper {
        Parser& p;
        Deeper(Parser& parser, std::size_t pos) : p(parser) {
            if (++p.depth_ > kMaxDepth) p.refuse_deep(pos);
        }
        ~Deeper() { --p.depth_; }
    };
    [[noreturn]] void refuse_deep(std::size_t pos) { refuse(src_, pos, "nested too deeply"); }

    NodeP chain(Node::Kind kind, Tok op, NodeP (Parser::*operand)()) {
        NodeP first = (this->*operand)();
        if (peek().kind != op) return first;
        NodeP n = make(kind, first->pos);
        adopt(*n, std::move(first), peek().pos);
        while (peek().kind == op) {
            std::size_t at = next().pos;
            adopt(*n, (this->*operand)(), at);
        }
        return n;
    }
    NodeP parse_or() { return chain(Node::Or, Tok::Or, &Parser::parse_and); }
    NodeP parse_and() { return chain(Node::And, Tok::And, &Parser::parse_not); }
    NodeP parse_not() {
        if (peek().kind == Tok::Not) {
            std::size_t at = next().pos;
            Deeper d(*this, at);
            NodeP n = make(Node::Not, at);
            adopt(*n, parse_not(), at);
            return n;
        }
        return parse_cmp();
    }
    NodeP parse_cmp() {
        NodeP first = parse_unary();
        if (peek().kind != Tok::Cmp) return first;
        // A chain a < b < c holds when each link holds.
        NodeP n = make(Node::Cmp, first->pos);
        adopt(*n, std::move(first), peek().pos);
        while (peek().kind == Tok::Cmp) {
            Token op = next();
            n->text += op.text;
            n->text += U' ';
            adopt(*n, parse_unary(), op.pos);
        }
        return n;
    }
    NodeP parse_unary() {
        if (peek().kind == Tok::Invert) {
            std::size_t at = next().pos;
            Deeper d(*this, at);
            NodeP n = make(Node::Invert, at);
            adopt(*n, parse_unary(), at);
            return n;
        }
        return parse_postfix();
    }
    NodeP parse_postfix() {
        NodeP n = parse_primary();
        while (true) {
            Tok k = peek().kind;
            if (k == Tok::IsNull || k == Tok::NotNull) {
                NodeP w = make(k == Tok::IsNull ? Node::IsNull : Node::NotNull, n->pos);
                adopt(*w, std::move(n), next().pos);
                n = std::move(w);
            } else if (k == Tok::TextTest) {
                Token test = next();
                NodeP w = make(Node::TextTest, n->pos, std::move(test.text));
                adopt(*w, std::move(n), test.pos);
                Token arg = next();
                if (arg.kind != Tok::Str) refuse(src_, arg.pos, "a text test takes one text in single quotes");
                if (w->text == U"contains") check_pattern(src_, arg.pos, arg.text);
                NodeP lit = make(Node::Literal, arg.pos);
                lit->value = from_u32(arg.text);
                adopt(*w, std::move(lit), arg.pos);
                if (next().kind != Tok::RParen) refuse(src_, last_pos_, "expected )");
                n = std::move(w);
            } else {
                return n;
            }
        }
    }
    NodeP parse_primary() {
        Token t = next();
        switch (t.kind) {
            case Tok::Col: return make(Node::Col, t.pos, std::move(t.text));
            case Tok::Str: {
                NodeP n = make(Node::Literal, t.pos);
                n->value = from_u32(t.text);
                return n;
            }
            case Tok::Num: return number(t.pos, t.text, false);
            case Tok::Minus: {
                Token num = next();
                if (num.kind != Tok::Num) refuse(src_, t.pos, "a minus sign stands only before a number");
                return number(t.pos, num.text, true);
            }
            case Tok::True_:
            case Tok::False_: {
                NodeP n = make(Node::Literal, t.pos);
                n->value = py::bool_(t.kind == Tok::True_);
                return n;
            }
            case Tok::LParen: {
                Deeper d(*this, t.pos);
                NodeP n = parse_or();
                if (next().kind != Tok::RParen) refuse(src_, last_pos_, "expected )");
                return n;
            }
            case Tok::End: refuse(src_, t.pos, "the filter ends too early");
            default: refuse(src_, t.pos, "a value or col[name] was expected");
        }
    }
    NodeP number(std::size_t pos, const std::u32string& text, bool negative) {
        NodeP n = make(Node::Literal, pos);
        py::str s = from_u32((negative ? U"-" : U"") + text);
        bool is_int = text.find_first_of(U".eE") == std::u32string::npos;
        n->value = is_int ? py::object(py::int_(py::reinterpret_borrow<py::object>(s)))
                          : py::object(py::float_(py::reinterpret_borrow<py::object>(s)));
        return n;
    }

    const std::u32string& src_;
    Lexer lex_;
    Token cur_;
    std::size_t last_pos_ = 0;
    int depth_ = 0;
};

int cmp_op(std::u32string_view op) {
    if (op == U"==") return Py_EQ;
    if (op == U"!=") return Py_NE;
    if (op == U"<") return Py_LT;
    if (op == U"<=") return Py_LE;
    if (op == U">") return Py_GT;
    return Py_GE;
}

// The dtype's text, or empty for a value without one.
std::string dtype_text(py::handle value) {
    if (!PyObject_HasAttrString(value.ptr(), "dtype")) return {};
    return py::str(value.attr("dtype")).cast<std::string>();
}

// Pyarrow-held columns give pyarrow truth values from comparisons but
// pandas' nullable ones from text tests, and the two refuse to be combined
// with a missing value present; both become pandas' nullable kind.
py::object truth(py::object value) {
    if (dtype_text(value) == "bool[pyarrow]") return value.attr("astype")("boolean");
    return value;
}

class Evaluator {
public:
    explicit Evaluator(py::handle df) : df_(df) {}

    py::object eval(const Node& n) {
        switch (n.kind) {
            case Node::Col: {
                // A name used many times is read from the frame once.
                py::str name = from_u32(n.text);
                if (PyObject* known = PyDict_GetItemWithError(columns_.ptr(), name.ptr()))
                    return py::reinterpret_borrow<py::object>(known);
                if (PyErr_Occurred()) throw py::error_already_set();
                py::object col = column(df_, name);
                columns_[name] = col;
                return col;
            }
            case Node::Literal: return n.value;
            case Node::Cmp: {
                py::object left = eval(*n.kids[0]);
                Fold all(Node::And);
                std::size_t op_start = 0;
                for (std::size_t k = 1; k < n.kids.size(); ++k) {
                    std::size_t op_end = n.text.find(U' ', op_start);
                    int op = cmp_op(std::u32string_view(n.text).substr(op_start, op_end - op_start));
                    op_start = op_end + 1;
                    py::object right = eval(*n.kids[k]);
                    all.add(compare(*n.kids[k - 1], left, op, *n.kids[k], right));
                    left = right;
                }
                return all.result();
            }
            case Node::And:
            case Node::Or: {
                Fold all(n.kind);
                for (const NodeP& kid : n.kids) all.add(eval(*kid));
                return all.result();
            }
            case Node::Not:
            case Node::Invert: {
                // A run of `not`/`~` is applied once, or twice for an even
                // run: after the first, inversion undoes itself (truth
                // values, integers, and the integers ~ makes of Python
                // bools). A lazy frame would otherwise get an expression as
                // deep as the run, deeper than it can optimise.
                const Node* inner = &n;
                std::size_t run = 0;
                while (inner->kind == Node::Not || inner->kind == Node::Invert) {
                    ++run;
                    inner = inner->kids[0].get();
                }
                py::object v = eval(*inner);
                for (std::size_t k = 0; k < (run % 2 == 1 ? 1u : 2u); ++k) {
                    if (PyBool_Check(v.ptr())) v = py::bool_(v.ptr() == Py_False);
                    else v = steal(PyNumber_Invert(truth(v).ptr()));
                }
                return v;
            }
            case Node::IsNull: return eval(*n.kids[0]).attr("isnull")();
            case Node::NotNull: return eval(*n.kids[0]).attr("notnull")();
            case Node::TextTest: {
                py::object target = eval(*n.kids[0]);
                if (n.text == U"contains" && py::hasattr(target, "map_partitions") &&
                    (dtype_text(target) == "string" || dtype_text(target).find("pyarrow") != std::string::npos))
                    return target.attr("map_partitions")(dask_glue("contains_as_pandas"), n.kids[1]->value,
                                                         py::arg("meta") = py::make_tuple(target.attr("name"), "bool"));
                py::object test = target.attr("str").attr(from_u32(n.text));
                return test(n.kids[1]->value, py::arg("na") = false);
            }
        }
        return py::none();
    }

private:
    // A column tested for (in)equality with a text matches as `isin`, the
    // way the frame's query reads that test: a missing cell equals nothing
    // and differs from every text.
    static py::object compare(const Node& l, py::handle left, int op, const Node& r, py::handle right) {
        auto text = [](const Node& n) { return n.kind == Node::Literal && PyUnicode_Check(n.value.ptr()); };
        if (op == Py_EQ || op == Py_NE) {
            const Node* col = l.kind == Node::Col && text(r) ? &l : r.kind == Node::Col && text(l) ? &r : nullptr;
            if (col) {
                py::handle values = col == &l ? left : right;
                py::list wanted;
                wanted.append(col == &l ? right : left);
                py::object found = values.attr("isin")(wanted);
                return op == Py_EQ ? found : steal(PyNumber_Invert(found.ptr()));
            }
        }
        return steal(PyObject_RichCompare(left.ptr(), right.ptr(), op));
    }

    // Joins the operands of a chain pairwise as a balanced tree: as many
    // operations as operands, and a lazy frame's graph stays shallow; at
    // most one partial result per level is held.
    class Fold {
    public:
        explicit Fold(Node::Kind kind) : and_(kind == Node::And) {}
        void add(py::object value) {
            int level = 0;
            while (!levels_.empty() && levels_.back().first == level) {
                value = join(std::move(levels_.back().second), std::move(value));
                levels_.pop_back();
                ++level;
            }
            levels_.emplace_back(level, std::move(value));
        }
        py::object result() {
            py::object value = std::move(levels_.back().second);
            levels_.pop_back();
            while (!levels_.empty()) {
                value = join(std::move(levels_.back().second), std::move(value));
                levels_.pop_back();
            }
            return value;
        }

    private:
        py::object join(py::object left, py::object right) const {
            left = truth(std::move(left));
            right = truth(std::move(right));
            return steal(and_ ? PyNumber_And(left.ptr(), right.ptr()) : PyNumber_Or(left.ptr(), right.ptr()));
        }
        bool and_;
        std::vector<std::pair<int, py::object>> levels_;
    };

    py::handle df_;
    py::dict columns_;
};

// A truth-value column: numpy's bool, pandas' nullable boolean or pyarrow's.
bool is_truth_mask(py::handle mask) {
    if (!py::hasattr(mask, "index") || !PyObject_HasAttrString(mask.ptr(), "dtype")) return false;
    py::object kind = py::getattr(mask.attr("dtype"), "kind", py::none());
    return eq(kind, "b");
}

py::object run_filter(const Args& a) {
    py::object df = py::reinterpret_borrow<py::object>(a[0]);
    py::handle step = a[1];
    py::object filter_expression = param(step, "FILTER_EXPRESSION");
    py::object engine = executor().attr("get_eng")(df);
    // Categories Dask has not read yet are read before rows are dropped, as
    // pandas holds them (Dask would read them from the rows left).
    if (eq(engine, "DASK")) df = with_known_categories(df, df.attr("columns"));
    filter_expression = text_arg(filter_expression, "filter_str");
    if (filter_expression.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'replace'");
    // Blanks around it, of any kind, are read as plain ones: places in the
    // words still count from the text as written.
    U32 src = to_u32(filter_expression);
    const U32 inner = trimmed(src);
    const std::size_t lead = inner.empty() ? src.size() : src.find_first_not_of(kFormulaBlanks);
    std::fill(src.begin(), src.begin() + lead, U' ');
    std::fill(src.begin() + lead + inner.size(), src.end(), U' ');
    NodeP tree = Parser(src).parse();
    py::object mask = Evaluator(df).eval(*tree);
    if (!py::hasattr(mask, "index")) refuse(src, 0, "the filter must test at least one column");
    if (!is_truth_mask(mask)) refuse(src, 0, "the filter must give True or False for each row");
    // A missing truth value keeps no row.
    if (dtype_text(mask) != "bool") mask = truth(mask).attr("fillna")(false);
    py::object kept = steal(PyObject_GetItem(df.ptr(), mask.ptr()));
    return eq(engine, "DASK") ? ends_filled(kept) : kept;
}

}  // namespace

void add_filter(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("_replace_str_index", {"text", opt("index", py::int_(0)), opt("replacement", py::str(""))},
                     replace_str_index);
    cls.staticmethod("_convert_filter_to_query", {req("filter_str", a.str), req("engine", a.engine)},
                     convert_filter_to_query, a.str);
    cls.staticmethod("_step_run_filter", {req("df", a.frame), req("step", a.step)}, run_filter);
}

}  // namespace tabshaper
