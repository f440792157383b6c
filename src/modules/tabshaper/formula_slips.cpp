// Habits of spreadsheet and SQL users in formulas, read from the formula as
// the user wrote it: each failure names what to write instead, and a
// syntax error quotes the formula itself, not the code it became.
#include "formula.hpp"
#include "formula_scan.hpp"

#include <algorithm>
#include <string>

namespace tabshaper {
using namespace qvkit;

namespace {

// Letters beyond ASCII continue a name; dashes, signs and quotes do not.
bool word_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
           (c >= 0x80 && Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)));
}
bool blank(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }
bool lower_word(const U32& w) {
    for (char32_t c : w)
        if (c >= U'A' && c <= U'Z') return false;
    return true;
}
U32 folded(U32 w) {
    for (char32_t& c : w)
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    return w;
}
bool python_word(const U32& w) {
    for (const char32_t* k : {U"and", U"or", U"not", U"if", U"else", U"in", U"is", U"None", U"True", U"False"})
        if (w == k) return true;
    return false;
}

// A run of name characters (dots too) of the skeleton, where it starts
// and ends.
struct Run {
    std::size_t begin, end;
};

std::vector<Run> runs(const U32& s) {
    std::vector<Run> out;
    for (std::size_t i = 0; i < s.size();) {
        if (!word_char(s[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && (word_char(s[j]) || (s[j] == U'.' && j + 1 < s.size() && word_char(s[j + 1])))) ++j;
        out.push_back({i, j});
        i = j;
    }
    return out;
}

std::size_t after_blanks(const U32& s, std::size_t at) {
    while (at < s.size() && blank(s[at])) ++at;
    return at;
}

bool is_reference(const U32& text, const Run& r) { return text.compare(r.begin, 4, U"col[") == 0; }

void add(py::list& notes, const py::str& note) {
    if (PySequence_Contains(notes.ptr(), note.ptr()) == 0) notes.append(note);
}

// Characters of a long formula a syntax error quotes, its start.
constexpr Py_ssize_t kFormulaQuoted = 200;

// A place mended in an example: `width` characters at `at` written `with`.
struct Mend {
    std::size_t at, width;
    U32 with;
};

py::str rewritten(const U32& text, const std::vector<Mend>& mends) {
    U32 out;
    std::size_t from = 0;
    for (const Mend& m : mends) {
        out.append(text, from, m.at - from);
        out += m.with;
        from = m.at + m.width;
    }
    out.append(text, from, U32::npos);
    return excerpt(out, mends.empty() ? 0 : mends.front().at);
}

// The user's formula with what the skeleton `s` holds at `at` (outside
// texts and references) written as `with`, for an example of what to
// write; a long one is quoted around the first place mended.
py::str rewritten(const U32& text, const std::vector<std::size_t>& at, std::size_t width, const U32& with) {
    std::vector<Mend> mends;
    for (std::size_t k : at) mends.push_back({k, width, with});
    return rewritten(text, mends);
}

std::vector<std::size_t> places(const U32& s, const U32& what) {
    std::vector<std::size_t> out;
    for (std::size_t k = s.find(what); k != U32::npos; k = s.find(what, k + what.size())) out.push_back(k);
    return out;
}

std::size_t first_spelled(const U32& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_spelling(text[i])) return i;
    return 0;
}

// The name of the call whose brackets hold `at`, empty at the top.
U32 enclosing_call(const U32& s, std::size_t at) {
    int depth = 0;
    for (std::size_t k = at; k-- > 0;) {
        if (s[k] == U')') ++depth;
        if (s[k] == U'(' && depth-- == 0) {
            std::size_t e = k;
            while (e > 0 && blank(s[e - 1])) --e;
            std::size_t b = e;
            while (b > 0 && word_char(s[b - 1])) --b;
            return s.substr(b, e - b);
        }
    }
    return U32();
}

// Places of = that compares written otherwise than ==: not part of !=, <=,
// >=, :=, not a leading =, and not after a plain name (a keyword argument)
// unless the call is a catalogue function, which takes none.
std::vector<Mend> lone_equals(const U32& s, std::size_t first) {
    std::vector<Mend> out;
    for (std::size_t i = first + 1; i < s.size(); ++i) {
        if (s[i] != U'=') continue;
        const char32_t before = s[i - 1];
        if (before == U'=' || before == U'!' || before == U'<' || before == U'>' || before == U':') continue;
        const EqualsSlip slip = equals_slip(s, i);
        const std::size_t at = i;
        i = slip.end - 1;
        if (slip.with.empty()) continue;
        std::size_t b = at;
        while (b > 0 && blank(s[b - 1])) --b;
        if (b == 0) continue;
        std::size_t w = b;
        while (w > 0 && word_char(s[w - 1])) --w;
        if (slip.end == at + 1 && w < b && !digit(s[w]) &&
            formula_function_spelling(enclosing_call(s, w)).empty())
            continue;  // name=value
        out.push_back({at, slip.end - at, slip.with});
    }
    return out;
}

// Numbers written with a decimal comma (2,5), as the user wrote them:
// digits, a comma, digits, no blank between; at call depth 0 only where
// `top_only`.
py::list decimal_commas(const U32& text, const U32& s, bool top_only) {
    py::list out;
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == U'(' || s[i] == U'[') ++depth;
        if (s[i] == U')' || s[i] == U']') --depth;
        if (s[i] != U',' || i == 0 || i + 1 >= s.size() || !digit(s[i - 1]) || !digit(s[i + 1])) continue;
        if (top_only && depth != 0) continue;
        std::size_t b = i, e = i + 1;
        while (b > 0 && (digit(s[b - 1]) || s[b - 1] == U'.')) --b;
        if (b > 0 && word_char(s[b - 1])) continue;  // a name ending in digits
        while (e < s.size() && digit(s[e])) ++e;
        U32 comma = text.substr(b, e - b), point = comma;
        point[i - b] = U'.';
        py::str note = py::str("decimals are written with a point: {}, not {}").format(from_u32(point), from_u32(comma));
        if (PySequence_Contains(out.ptr(), note.ptr()) == 0) out.append(note);
    }
    return out;
}

// The user's formula with AND, OR or NOT written as a formula writes them,
// where the words join tests at the top (a > 1 AND b > 3, NOT a > 1):
// ": (a > 1) & (b > 3), AND(a > 1, b > 3)"; empty where they stand
// otherwise (in brackets, mixed).
py::str connectives_example(const U32& text, const U32& s, const std::vector<Run>& words) {
    std::vector<int> depth(s.size() + 1, 0);
    for (std::size_t i = 0; i < s.size(); ++i)
        depth[i + 1] = depth[i] + (s[i] == U'(' || s[i] == U'[') - (s[i] == U')' || s[i] == U']');
    std::vector<Run> joins;
    U32 kind;
    for (const Run& r : words) {
        const U32 w = s.substr(r.begin, r.end - r.begin), f = folded(w);
        if (!(f == U"and" || f == U"or" || f == U"not") || lower_word(w)) continue;
        if (depth[r.begin] != 0 || (!kind.empty() && f != kind)) return py::str("");
        kind = f;
        joins.push_back(r);
    }
    if (joins.empty()) return py::str("");
    auto part = [&text](std::size_t from, std::size_t to) { return trimmed(text.substr(from, to - from)); };
    U32 ops, call = kind == U"and" ? U"AND(" : kind == U"or" ? U"OR(" : U"NOT(";
    if (kind == U"not") {
        if (joins.size() != 1 || after_blanks(s, 0) != joins[0].begin) return py::str("");
        const U32 rest = part(joins[0].end, s.size());
        ops = U"~(" + rest + U")";
        call += rest + U")";
    } else {
        const U32 op = kind == U"and" ? U" & " : U" | ";
        std::size_t from = 0;
        for (std::size_t k = 0; k <= joins.size(); ++k) {
            const U32 p = part(from, k < joins.size() ? joins[k].begin : s.size());
            if (p.empty()) return py::str("");
            ops += (k ? op : U32()) + U"(" + p + U")";
            call += (k ? U", " : U"") + p;
            if (k < joins.size()) from = joins[k].end;
        }
        call += U")";
    }
    return py::str(": {}, {}").format(excerpt(ops, 0), excerpt(call, 0));
}

// Notes for a formula the interpreter cannot read.
void syntax_notes(const U32& text, const U32& s, py::list& notes) {
    const std::size_t first = after_blanks(s, 0);
    if (first < s.size() && s[first] == U'=' && (first + 1 >= s.size() || s[first + 1] != U'=')) {
        U32 rest = text.substr(after_blanks(text, first + 1));
        add(notes, py::str("a formula has no leading =: write {}").format(from_u32(rest)));
    }
    if (s.find(U';') != U32::npos)
        add(notes, py::str("arguments are separated by commas, not ;: {}").format(rewritten(text, places(s, U";"), 1, U",")));
    if (s.find(U"<>") != U32::npos)
        add(notes, py::str("not equal is written !=, not <>: {}").format(rewritten(text, places(s, U"<>"), 2, U"!=")));
    const std::vector<Mend> equals = lone_equals(s, first);
    if (!equals.empty())
        add(notes, py::str("a comparison is written ==, not =: {}").format(rewritten(text, equals)));
    py::list told;
    const U32 spelled = ascii_spelled(text, false, told);
    if (py::len(told) > 0)
        add(notes, py::str("{}: {}").format(py::str(", ").attr("join")(told), excerpt(spelled, first_spelled(text))));
    if (s.find(U':') != U32::npos)
        add(notes, py::str("a formula reads the cells of one row, each written col[name]: ranges (A:A, "
                           "col[a]:col[b]) are not read, and totals come from a group-by step"));
    // Commas: an empty argument, and a decimal comma outside any call.
    std::size_t last = U32::npos;  // the last character that is not blank
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (blank(c)) continue;
        if (c == U',' && last != U32::npos && (s[last] == U',' || s[last] == U'('))
            add(notes, py::str("every argument is written: write the value left out between the commas of {}")
                           .format(excerpt(text, i)));
        // 10%: a percentage, where the interpreter reads % between two values.
        if (c == U'%' && last != U32::npos && s[last] >= U'0' && s[last] <= U'9') {
            std::size_t next = after_blanks(s, i + 1);
            if (next >= s.size() || s[next] == U')' || s[next] == U',' || s[next] == U'*' || s[next] == U'+' ||
                s[next] == U'-' || s[next] == U'/') {
                std::size_t b = last;
                while (b > 0 && ((s[b - 1] >= U'0' && s[b - 1] <= U'9') || s[b - 1] == U'.')) --b;
                U32 number = s.substr(b, last + 1 - b);
                add(notes, py::str("a percentage is written as a number: {}% is {} / 100")
                               .format(from_u32(number), from_u32(number)));
            }
        }
        last = i;
    }
    for (py::handle note : decimal_commas(text, s, true)) add(notes, py::reinterpret_borrow<py::str>(note));
    std::vector<Run> words = runs(s);
    for (std::size_t k = 0; k < words.size(); ++k) {
        const Run& r = words[k];
        U32 w = s.substr(r.begin, r.end - r.begin);
        const std::size_t after = after_blanks(s, r.end);
        const bool called = after < s.size() && s[after] == U'(';
        const U32 f = folded(w);
        if ((f == U"and" || f == U"or" || f == U"not") && !lower_word(w) && !called)
            add(notes, py::str("AND, OR and NOT are written &, | and ~ between tests in brackets, or and, or and not "
                               "where a formula runs row by row, or as calls{}")
                           .format(connectives_example(text, s, words)));
        // Two names with only blanks between: a column name holding a blank.
        if (k + 1 < words.size() && after == words[k + 1].begin && after > r.end && !is_reference(text, r) &&
            !is_reference(text, words[k + 1]) && !python_word(w) && !(w[0] >= U'0' && w[0] <= U'9')) {
            const Run& n = words[k + 1];
            U32 next = s.substr(n.begin, n.end - n.begin);
            const std::size_t after_next = after_blanks(s, n.end);
            if (!python_word(next) && !(after_next < s.size() && s[after_next] == U'(') &&
                !((f == U"and" || f == U"or" || f == U"not") || (folded(next) == U"and" || folded(next) == U"or" ||
                                                                  folded(next) == U"not")))
                add(notes, py::str("a column is written col[name], blanks and all: col[{}]")
                               .format(from_u32(text.substr(r.begin, n.end - r.begin))));
        }
    }
}

// Notes for a formula that was read but refused or failed.
void use_notes(const U32& text, const U32& s, py::list& notes, const std::string& why) {
    auto says = [&why](const char* what) { return why.find(what) != std::string::npos; };
    const bool refused = says("Formulas cannot use");
    // IF(col[price] > 2,5, 1, 0): one argument too many.
    if (says(" given)") || says(" were given"))
        for (py::handle note : decimal_commas(text, s, false)) add(notes, py::reinterpret_borrow<py::str>(note));
    // pandas' words, and pyarrow's for text columns it holds (Dask's).
    if ((says("'and_'") || says("for &") || says("'and_kleene'")) && s.find(U'&') != U32::npos &&
        (s.find(U'\'') != U32::npos || s.find(U'"') != U32::npos))
        add(notes, py::str("texts are joined with CONCAT, as in CONCAT(col[city], '-', col[qty]); & is 'and' "
                           "between truth values"));
    if ((says("'xor'") || says("for ^")) && s.find(U'^') != U32::npos)
        add(notes, py::str("^ is XOR (exclusive or) of whole numbers and truth values; a power is written "
                           "POWER(col[price], 2) or col[price] ** 2"));
    for (const Run& r : runs(s)) {
        U32 w = s.substr(r.begin, r.end - r.begin);
        const std::size_t after = after_blanks(s, r.end);
        const bool called = after < s.size() && s[after] == U'(';
        if (!refused) continue;
        if (!is_reference(text, r) && folded(w) == U"col" && r.end < s.size() && s[r.end] == U'[' && w != U"col")
            add(notes, py::str("column references are written col[...] in lower case, not {}[...]").format(from_u32(w)));
        // The formula's own code names (TabshaperC2.qvn_...) are no columns.
        const U32 head = w.substr(0, w.find(U'.'));
        if (w.find(U'.') != U32::npos && !called && !(w[0] >= U'0' && w[0] <= U'9') && !is_reference(text, r) &&
            head != U"TabshaperC2" && head != U"df" && head != U"_qvn_row")
            add(notes, py::str("a name with a dot is a column written whole in col[...]: col[{}]").format(from_u32(w)));
    }
}

}  // namespace

py::list formula_slips(py::handle formula, bool syntax, py::handle error) {
    py::list notes;
    if (!PyUnicode_Check(formula.ptr())) return notes;
    const U32 text = to_u32(formula);
    const U32 s = formula_skeleton(text);
    if (syntax) syntax_notes(text, s, notes);
    else use_notes(text, s, notes, py::str(error).cast<std::string>());
    return notes;
}

void raise_formula_syntax(py::error_already_set& e, py::handle formula) {
    py::object msg = e.value().attr("msg");
    py::object lineno = py::int_(1), offset = py::none(), end_offset = py::none();
    const U32 text = to_u32(formula);
    // The same error read from the formula itself, so its place is the
    // user's: references are subscripts of their own length there. The
    // blanks around it are no part of the code; places count them again.
    const std::size_t lead = std::min(text.find_first_not_of(kFormulaBlanks), text.size());
    const std::size_t line_start = text.rfind(U'\n', lead == 0 ? 0 : lead - 1);
    const Py_ssize_t lines_before = std::count(text.begin(), text.begin() + lead, U'\n');
    const Py_ssize_t shift = line_start == U32::npos || lead == 0 ? lead : lead - line_start - 1;
    try {
        builtin("compile")(from_u32(formula_skeleton(trimmed(text))), "<formula>", "eval");
    } catch (py::error_already_set& own) {
        if (!own.matches(PyExc_SyntaxError)) throw;
        py::object v = own.value();
        msg = v.attr("msg");
        if (!v.attr("lineno").is_none()) lineno = v.attr("lineno");
        offset = v.attr("offset");
        end_offset = v.attr("end_offset");
        if (py::cast<Py_ssize_t>(lineno) == 1) {
            if (PyLong_Check(offset.ptr())) offset = offset + py::int_(shift);
            if (PyLong_Check(end_offset.ptr())) end_offset = end_offset + py::int_(shift);
        }
        lineno = lineno + py::int_(lines_before);
    }
    py::list lines = py::str(formula).attr("split")("\n");
    Py_ssize_t line = py::cast<Py_ssize_t>(lineno);
    py::object line_text = line >= 1 && line <= static_cast<Py_ssize_t>(py::len(lines))
                               ? py::object(lines[py::int_(line - 1)])
                               : py::object(py::str(formula));
    py::str words = py::str("{} in the formula: {}").format(msg, clipped(formula, kFormulaQuoted));
    py::list notes = formula_slips(formula, true, e.value());
    py::str keywords = keyword_call_note(text);
    if (py::len(keywords) > 0) notes.append(keywords);
    if (py::len(notes) > 0) words = py::str("{} ({})").format(words, py::str("; ").attr("join")(notes));
    py::object err = e.type()(words, py::make_tuple("<formula>", lineno, offset, line_text, lineno, end_offset));
    PyErr_SetObject(e.type().ptr(), err.ptr());
    throw py::error_already_set();
}

}  // namespace tabshaper
