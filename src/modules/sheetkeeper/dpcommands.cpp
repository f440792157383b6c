// Data-prep command text: the line language of an imported workbook turned
// into steps and a warning text. The parser works on code points, natively.
#include <string>
#include <vector>

#include "qvkit/values.hpp"
#include "sheetkeeper.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

using U = std::u32string;

U to_u(py::handle s) { return code_points(s, "a command line"); }

// Widens each byte to one code point, so it suits ASCII literals and digits only; a UTF-8 literal
// would come out as several wrong characters.
U u(const char* ascii) {
    U out;
    for (const char* p = ascii; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
    return out;
}

py::str to_py(const U& s) { return from_code_points(s); }

// Python's own notion of whitespace, so the trims below also drop non-ASCII blanks such as U+00A0,
// as str.strip does.
bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

bool is_boundary(char32_t c) {
    switch (c) {
        case U'\n': case U'\r': case U'\v': case U'\f': case 0x1C: case 0x1D: case 0x1E: case 0x85: case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// Lines as str.splitlines gives them ("\r\n" is one boundary).
std::vector<U> split_lines(const U& s) {
    std::vector<U> lines;
    size_t start = 0, i = 0;
    while (i < s.size()) {
        if (!is_boundary(s[i])) {
            ++i;
            continue;
        }
        lines.emplace_back(s.substr(start, i - start));
        // Steps over the "\n" of a "\r\n" pair; otherwise the pair would yield an extra empty line
        // and shift the later line numbers.
        if (s[i] == U'\r' && i + 1 < s.size() && s[i + 1] == U'\n') ++i;
        start = ++i;
    }
    // Text that ends in a boundary yields no empty last line, while empty lines in between are
    // kept: "a\n\nb\n" gives "a", "", "b".
    if (start < s.size()) lines.emplace_back(s.substr(start));
    return lines;
}

U ltrim(const U& s) {
    size_t b = 0;
    while (b < s.size() && is_space(s[b])) ++b;
    return s.substr(b);
}

U trim(const U& s) {
    U l = ltrim(s);
    size_t e = l.size();
    while (e > 0 && is_space(l[e - 1])) --e;
    return l.substr(0, e);
}

bool starts(const U& s, const char* p) {
    size_t i = 0;
    for (; p[i]; ++i)
        if (i >= s.size() || s[i] != static_cast<unsigned char>(p[i])) return false;
    return true;
}

// One pass from left to right that removes each occurrence, not just a leading one; text that only
// comes together through a removal is not examined again.
U remove_all(U s, const char* what) {
    U t = u(what), out;
    size_t i = 0;
    while (i < s.size()) {
        if (!t.empty() && s.compare(i, t.size(), t) == 0) {
            i += t.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// The search and cut rules: negative positions count from the end.
struct Line {
    U s;
    long n() const { return static_cast<long>(s.size()); }
    // With n() of 5, -1 becomes 4 and -9 becomes 0. A position past the end is returned as it is:
    // search then finds nothing, and cut limits it itself.
    long clamp(long p) const {
        if (p < 0) p += n();
        if (p < 0) p = 0;
        return p;
    }
    // An ASCII marker at position i.
    bool at(long i, const char* t) const {
        for (long k = 0; t[k]; ++k)
            if (i + k >= n() || s[i + k] != static_cast<unsigned char>(t[k])) return false;
        return true;
    }
    // Gives -1 when the marker is absent. Passed on to cut as an end, that -1 counts from the end,
    // so the cut stops before the last code point.
    long search(const char* t, long p = 0) const {
        for (long i = clamp(p); i < n(); ++i)
            if (at(i, t)) return i;
        return -1;
    }
    long last(const char* t) const {
        for (long i = n() - 1; i >= 0; --i)
            if (at(i, t)) return i;
        return -1;
    }
    U cut(long a, long b) const {
        a = std::min(clamp(a), n());
        b = std::min(clamp(b), n());
        return b > a ? s.substr(a, b - a) : U();
    }
    U cut(long a) const { return cut(a, n()); }
};

// Holds the state of one text: line() picks a handler by the line's prefix, and the handlers
// append to steps or warnings, so both keep the order of the lines.
struct Parser {
    py::list steps;
    U warnings;
    // Looked up once per text.
    py::object step_cls = global("Step"), type_enum = global("StepType"), param_enum = global("StepParam");

    void step(const char* type, std::initializer_list<std::pair<const char*, py::object>> params) {
        py::dict d;
        for (auto& [key, value] : params) d[param_enum.attr(key)] = value;
        steps.append(step_cls(type_enum.attr(type), d));
    }

    void rename(const Line& l) {
        // The 4 skips "col[" itself. In "Rename_Column(col[A], col[B])" the first marker is at 14,
        // so fb is 18 and fe 19, giving "A"; the second search starts at fe and gives "B".
        long fb = l.search("col[") + 4, fe = l.search("]", fb);
        long tb = l.search("col[", fe) + 4, te = l.search("]", tb);
        step("RENAME_COLUMN", {{"FROM_COLUMN_NAME", to_py(l.cut(fb, fe))}, {"TO_COLUMN_NAME", to_py(l.cut(tb, te))}});
    }

    void formula(const Line& l) {
        long nb = l.search("col[") + 4, ne = l.search("]", nb);
        // Searching from the closing bracket passes over a "=" inside the column name, and only
        // the first one after it splits: "col[A] = col[B] == 1" keeps "col[B] == 1" as the
        // expression.
        long fb = l.search("=", ne) + 1;
        step("RUN_FORMULA", {{"NEW_COLUMN_NAME", to_py(l.cut(nb, ne))}, {"FORMULA_EXPRESSION", to_py(ltrim(l.cut(fb)))}});
    }

    void filter(const Line& l) {
        U f = remove_all(l.s, "Filter(");
        // Drops the closing parenthesis, which is the last character because line() has trimmed
        // the text: "Filter(col[A] > 1)" leaves "col[A] > 1".
        if (!f.empty()) f.pop_back();
        step("RUN_FILTER", {{"FILTER_EXPRESSION", to_py(f)}});
    }

    void update(const Line& l, long number) {
        long cb = l.search("col[") + 4, ce = l.search("]", cb);
        long quotes = 0, second = -1;
        for (long i = 0; i < l.n(); ++i)
            if (l.s[i] == U'"' && ++quotes == 2) second = i;
        long start = ce;
        // Two quoted values use four quotes; with more, the line gives a warning and no step.
        if (quotes >= 5) {
            warnings += u("Could not process no ") + u(std::to_string(number).c_str()) + u(": ") + l.s + u("\n");
            warnings += u("  Too many \" characters. Max 4 is supported\n");
            return;
        }
        // Starts after the second quote, so a " to " inside a quoted old value is not taken for
        // the separator: in "a to b" to "c" the old value stays whole.
        if (quotes > 0) start = second;
        // Taking the last ")" lets the new value contain parentheses of its own.
        long to = l.search(" to ", start), close = l.last(")");
        // Trimmed before the quotes go, so blanks inside the quotes survive: " x " in quotes keeps
        // both of its spaces.
        U old_value = remove_all(trim(l.cut(ce + 1, to)), "\"");
        U new_value = remove_all(trim(l.cut(to + 4, close)), "\"");
        step("UPDATE_VALUES",
             {{"COLUMN_NAME", to_py(l.cut(cb, ce))}, {"OLD_VALUE", to_py(old_value)}, {"NEW_VALUE", to_py(new_value)}});
    }

    void line(const U& raw, long number) {
        Line l{trim(raw)};
        // These lines produce neither step nor warning, yet the caller has already counted them.
        if (l.s.empty() || starts(l.s, "#") || starts(l.s, "Input_Columns")) return;
        if (starts(l.s, "Rename_Column")) return rename(l);
        if (starts(l.s, "col[")) return formula(l);
        if (starts(l.s, "Filter")) return filter(l);
        if (starts(l.s, "Update")) return update(l, number);
        if (starts(l.s, "Reorder_Columns")) {
            warnings += u("Reordering of columns as the below will be ignored:\n") +
                        remove_all(remove_all(l.s, "Reorder_Columns("), ")") + u("\n");
            return;
        }
        if (starts(l.s, "Drop_Column")) {
            U name = remove_all(remove_all(l.s, "Drop_Column(col["), "])");
            // The parameter is a list even for a single column, so the name is wrapped in a
            // one-element list.
            return step("DELETE_COLUMNS", {{"COLUMN_LIST", py::list(py::make_tuple(to_py(name)))}});
        }
        if (starts(l.s, "Hide_Column")) {
            U name = remove_all(remove_all(l.s, "Hide_Column(col["), "])");
            // Hiding is turned into a deletion, hence the warning that follows it.
            step("DELETE_COLUMNS", {{"COLUMN_LIST", py::list(py::make_tuple(to_py(name)))}});
            warnings += u("Deleting hidden column '") + name + u("'. Remove this step if column is needed.\n");
            return;
        }
        warnings += u("Could not process line ") + u(std::to_string(number).c_str()) + u(": ") + l.s + u("\n");
    }
};

py::object process(const Args& a) {
    // A missing text fails where it is split; other non-text values are
    // refused, and a text subclass is read as the text it holds, split by
    // the interpreter's own str.splitlines, never by its own methods.
    if (a[0].is_none()) a[0].attr("splitlines")();
    py::object content = text_arg(a[0], "dp_content");
    py::list physical = py::reinterpret_steal<py::list>(steal(PyUnicode_Splitlines(content.ptr(), 0)).release());
    U joined;
    for (py::handle p : physical) {
        U line = to_u(p);
        // A line that begins with a space or tab continues the one before: popping the "\n" added
        // last joins them with no blank between, so "Filter(col[A]" and "  > 1)" become
        // "Filter(col[A]> 1)". An indented first line has nothing to join.
        if (!line.empty() && (line[0] == U' ' || line[0] == U'\t') && !joined.empty()) joined.pop_back();
        joined += trim(line) + U'\n';
    }
    Parser parser;
    long number = 0;
    // Numbers count the joined lines from 1, not the physical ones: after a command spread over
    // two lines, the next command is number 2.
    for (const U& l : split_lines(joined)) parser.line(l, ++number);
    return py::make_tuple(parser.steps, to_py(parser.warnings));
}

}  // namespace

void add_dp_commands(ClassBuilder& cb) {
    py::object tuple_t = import_attr("typing", "Tuple"), list_t = import_attr("typing", "List");
    py::object str_t = builtin("str");
    // The declared result mirrors the tuple process returns: the list of steps, then the warnings,
    // an empty str if there were none.
    cb.staticmethod("process_dp_commands", {req("dp_content", str_t).text().or_none()}, process,
                    tuple_t[py::make_tuple(list_t[global("Step")], str_t)]);
}

}  // namespace sheetkeeper
