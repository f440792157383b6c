// Version texts read as (major, minor, micro).
#include <string>

#include "toolbelt.hpp"

namespace toolbelt {
using namespace qvkit;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_suffix_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

// "major.minor[.micro]" with an optional "-pre" or "+build" tail; a missing
// micro is 0. Anything else is unreadable.
py::object parse_version(py::handle text) {
    check_str(text, "version");
    auto fail = [&text]() -> py::object {
        raise(PyExc_ValueError, "Could not parse version: " + py::cast<std::string>(py::repr(text)));
    };
    if (text.is_none()) return fail();
    std::string s = py::cast<std::string>(py::str(text).attr("strip")().attr("encode")("utf-8", "surrogatepass"));
    py::list parts;
    size_t i = 0;
    while (parts.size() < 3) {
        size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == start) return fail();
        parts.append(py::int_(py::str(s.substr(start, i - start))));
        if (i < s.size() && s[i] == '.' && parts.size() < 3) {
            ++i;
            continue;
        }
        break;
    }
    if (parts.size() < 2) return fail();
    if (i < s.size()) {
        if ((s[i] != '-' && s[i] != '+') || i + 1 == s.size()) return fail();
        for (size_t j = i + 1; j < s.size(); ++j)
            if (!is_suffix_char(s[j])) return fail();
    }
    if (parts.size() == 2) parts.append(py::int_(0));
    return py::tuple(parts);
}

}  // namespace

void register_versions(py::module_& m) {
    ClassBuilder version_util(m, "VersionUtil");
    version_util.staticmethod("parse_version", {"version"}, [](const Args& a) { return parse_version(a[0]); });
    version_util.build();
}

}  // namespace toolbelt
