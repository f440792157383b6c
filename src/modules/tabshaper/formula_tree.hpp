// The code of a formula as a checked expression tree, and its evaluation
// over a pandas frame's rows.
#pragma once
#include "tabshaper.hpp"

namespace tabshaper {

// ast.parse(code, "<formula>", "eval"), accepted only when it holds
// literals, arithmetic, comparisons, boolean operators, conditional
// expressions, subscripts of _qvn_row/df by a text constant and calls of
// TabshaperC2.qvn_* or of the user-defined functions in `udf_names` (by
// their plain names); anything else raises RuntimeError naming it.
py::object checked_formula_tree(py::handle code, const py::set& udf_names);

// The per-row code evaluated over every row of the pandas frame `df` with
// the values DataFrame.apply(axis=1) would hand over, as the Series apply
// would return. With `udf_table` (not None) names are looked up in it as
// eval does with it as globals. Empty when the rows need what only apply
// gives (empty frame, a column type whose cells it cannot read as apply
// does, a name that is no single column, code it does not evaluate, a
// Series as first result); the caller then uses apply.
py::object evaluate_rows(py::handle df, py::handle tree, py::handle formula_class, py::handle udf_table);

}  // namespace tabshaper
