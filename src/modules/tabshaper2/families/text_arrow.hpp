// Native whole-column text loops for text columns held by pyarrow
// (string[pyarrow], pd.ArrowDtype(pa.string()) or large_string). The Arrow
// buffers are read in place through the Arrow C data interface; a text
// result is made as an Arrow array of the column's own dtype, a number or
// truth value as pandas' Int64 or boolean, as the interpreter's text rules
// give them. Each function returns an empty object for any other column,
// and the caller goes its usual way.
#pragma once

#include <vector>

#include "columns.hpp"
#include "text_kernels.hpp"

namespace tabshaper2::arrow_text {

// Arguments come checked and read by the caller (text_native.cpp): texts are
// exact str objects.
py::object len(py::handle col);
py::object change_case(py::handle col, bool upper);
// col.str.<method>() for a no-argument str method, through the interpreter
// cell by cell: a text (text_out) or a truth value per cell.
py::object map_method(py::handle col, const char* method, bool text_out);
// col.str.slice(start, stop) with step 1.
py::object slice(py::handle col, kern::Pos start, kern::Pos stop);
py::object find(py::handle col, py::handle sub, kern::Pos start, kern::Pos end, long long add, bool upper);
py::object match(py::handle col, py::handle sub, bool at_end);
py::object contains(py::handle col, py::handle pat);
py::object count(py::handle col, py::handle sub);
py::object replace(py::handle col, py::handle old, py::handle repl, long long max_count);
py::object pad(py::handle col, long long width, char side, Py_UCS4 fill);
py::object repeat(py::handle col, long long count);
// The CONCAT join (str of every value, nothing between) when every column
// argument is held by pyarrow: an object column of texts, a missing cell
// joining as pandas' text of it, "<NA>".
py::object concat(const std::vector<py::handle>& args);

}  // namespace tabshaper2::arrow_text
