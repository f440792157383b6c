// Text as code points, for parsers that index characters natively.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qvkit {
namespace py = pybind11;

// The code points of `text` (a text subclass too); any other value raises
// TypeError "<what> must be a str, not <type>", as as_str does.
std::u32string code_points(py::handle text, const char* what);
py::str from_code_points(const char32_t* data, size_t size);
inline py::str from_code_points(const std::u32string& s) { return from_code_points(s.data(), s.size()); }

}  // namespace qvkit
