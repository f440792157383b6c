// Custom code and type-name helpers. The text work is plain C++ over code
// points; the bindings only convert texts and look names up.
#include "qvkit/values.hpp"
#include "steps.hpp"

namespace steps {
using namespace qvkit;

namespace {

bool is_line_break(char32_t c) {
    // The line boundaries of the interpreter's str.splitlines().
    switch (c) {
        case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

// Follows the interpreter's Unicode notion of whitespace, so a no-break space counts as well as
// blanks and tabs.
bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

std::u32string to_u32(py::handle text) { return code_points(text, "code"); }

py::str from_u32(const std::u32string& s) { return from_code_points(s); }

std::u32string strip(const std::u32string& s) {
    // For text that is all whitespace the first loop moves b up to e, the second does nothing, and
    // the result is empty.
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

}  // namespace

// Rebuilds the text line by line without indentation, and ends each kept line with a newline
// whatever break it had. "  a = 1 # x\r\n# y\nb" becomes "a = 1 \nb\n": the blank before the
// comment sign stays, the whole-line comment vanishes and the last line gains a newline. An empty
// line stays as a bare newline.
std::u32string strip_comments(const std::u32string& code) {
    std::u32string out;
    auto take_line = [&out](std::u32string line) {
        size_t b = 0;
        while (b < line.size() && is_space(line[b])) ++b;
        line.erase(0, b);
        if (!line.empty() && line[0] == U'#') return;  // a whole-line comment leaves nothing
        size_t hash = line.find(U'#');
        if (hash != std::u32string::npos) line.resize(hash);
        out += line;
        out += U'\n';
    };
    size_t start = 0, i = 0, n = code.size();
    while (i < n) {
        char32_t c = code[i];
        if (!is_line_break(c)) {
            ++i;
            continue;
        }
        take_line(code.substr(start, i - start));
        // A carriage return followed by a newline is one break; counted as two it would add an
        // empty line.
        i += (c == U'\r' && i + 1 < n && code[i + 1] == U'\n') ? 2 : 1;
        start = i;
    }
    if (start < n) take_line(code.substr(start));  // text after the last break
    return out;
}

bool valid_method_name(const std::u32string& name) {
    // An identifier of ASCII letters, digits and underscores; one character is enough.
    if (name.empty() || !(ascii_alpha(name[0]) || name[0] == U'_')) return false;
    // Starts at 1 because the first character has the stricter test above, which refuses digits:
    // "a1" passes and "1a" does not.
    for (size_t i = 1; i < name.size(); ++i) {
        char32_t c = name[i];
        if (!(ascii_alpha(c) || ascii_digit(c) || c == U'_')) return false;
    }
    return true;
}

py::object is_valid_method_name(const Args& a) {
    check_str(a[0], "method_name");
    // None is answered with false rather than an error.
    if (a[0].is_none()) return py::bool_(false);
    return py::bool_(valid_method_name(to_u32(a[0])));
}

py::object remove_code_comments(const Args& a) {
    check_str(a[0], "code");
    if (a[0].is_none()) py::object(a[0].attr("splitlines"));  // raises the interpreter's AttributeError
    return from_u32(strip_comments(to_u32(a[0])));
}

py::object get_method_name_in_code(const Args& a) {
    check_str(a[0], "code");
    bool underscore_ok = truthy(a[1]);
    py::object step_cls = global("Step");
    // Called through the Step class, like the name test below, so a replacement set on that class
    // takes effect here.
    py::object cleaned = step_cls.attr("remove_code_comments")(a[0]);
    std::u32string block = to_u32(py::str(cleaned));
    if (block.empty()) return py::str("");
    py::object is_valid = step_cls.attr("is_valid_method_name");

    static const std::u32string kDef = U"def ";
    size_t def_index = 0;
    int passes = 0;
    while (true) {
        // Bounds the search: a thousand occurrences can be tried, and the next pass raises
        // SystemError.
        if (++passes > 1000) raise(PyExc_SystemError, "Could not exit loop..");
        def_index = block.find(kDef, def_index);
        if (def_index == std::u32string::npos) return py::str("");
        // This is the next bracket anywhere after the match, even on a later line. Whatever lies
        // between becomes the candidate, and a stretch holding more than a name then fails the
        // name test.
        size_t bracket = block.find(U'(', def_index);
        if (bracket == std::u32string::npos) return py::str("");
        std::u32string name = strip(block.substr(def_index + 4, bracket - (def_index + 4)));
        py::str candidate = from_u32(name);
        // Only a candidate that passes the name test is ever returned.
        if (truthy(is_valid(candidate)) && (underscore_ok || name.empty() || name[0] != U'_')) return candidate;
        // One step is enough for the next search to miss this match. In "def _a(x):\ndef run(y):"
        // with underscores refused, "_a" at 0 is passed over, the search resumes at 1, finds the
        // match at 11 and returns "run".
        def_index += 1;
    }
}

py::object get_developer_friendly_type(const Args& a) {
    check_str(a[0], "data_type");
    if (a[0].is_none()) return py::none();
    static const std::pair<const char*, const char*> kNames[] = {
        {"Text", "String"}, {"Decimal", "Double"}, {"Date Time", "DateTime"}};
    // The comparison is exact, case included, and a type name without an entry is returned
    // unchanged.
    for (const auto& [user, developer] : kNames)
        if (PyUnicode_CompareWithASCIIString(a[0].ptr(), user) == 0) return py::str(developer);
    return py::reinterpret_borrow<py::object>(a[0]);
}

py::object rename_col_for_spark(const Args& a) {
    py::handle col = a[0];
    // "Unnamed: 0" becomes "_c0". Only the start of the name decides, but the replacement then
    // covers each occurrence in it.
    if (truthy(col.attr("startswith")("Unnamed: "))) return col.attr("replace")("Unnamed: ", "_c");
    return py::reinterpret_borrow<py::object>(col);
}

}  // namespace steps
