// Native whole-column text loops for plain pandas object columns (and, through
// text_arrow.hpp, for text columns held by pyarrow).
//
// Each function returns exactly what the matching pandas `.str` expression
// returns (values, dtype, index, name) when `col` is a pandas Series of
// object dtype whose cells are texts and missing values (None, NaN), with at
// least one text. For any other input it returns an empty object and the
// caller runs the pandas expression itself.
#pragma once

#include <vector>

#include "columns.hpp"

namespace tabshaper2::native {

enum class Out { Text, Bool };

// col.str.len()
py::object len(py::handle col);
// col.str.<method>() for a no-argument str method giving text or a Boolean.
py::object map_method(py::handle col, const char* method, Out out);
// col.str.upper() / col.str.lower(), with an ASCII fast path.
py::object change_case(py::handle col, bool upper);
// col.str.slice(start, stop, step)
py::object slice(py::handle col, py::handle start, py::handle stop, py::handle step);
// col.str.find(sub, start, end) + add; with `upper`, the cells are upper-cased
// first (col.str.upper().str.find(...)).
py::object find(py::handle col, py::handle sub, py::handle start, py::handle end, long long add, bool upper);
// col.str.startswith(sub) / col.str.endswith(sub)
py::object match(py::handle col, py::handle sub, bool at_end);
// col.str.contains(pat, regex=False)
py::object contains(py::handle col, py::handle pat);
// col.str.count(re.escape(sub))
py::object count(py::handle col, py::handle sub);
// col.str.replace(old, new, n=max_count, regex=False); max_count an int.
py::object replace(py::handle col, py::handle old, py::handle repl, py::handle max_count);
// col.str.pad(width, side, fillchar) with side 'l', 'r' or 'b'; 'z' is
// col.str.zfill(width).
py::object pad(py::handle col, py::handle width, char side, py::handle fillchar);
// col.str.repeat(count)
py::object repeat(py::handle col, long long count);
// The text join of the CONCAT family: str of every value, joined with
// nothing between, cell by cell. Arguments are pandas object columns with the
// same index, or constants; at least one column.
py::object concat(const std::vector<py::handle>& args);

}  // namespace tabshaper2::native
