// The integer rule's common case (int_rule.hpp): a column of numpy's
// integers of the machine's byte order, or of pandas' nullable integers, by
// the loops of int_kernels.hpp, in one pass over the buffers with the GIL
// released; the rule's exact path only where a row's result is past int64
// or a form is rare.
#pragma once

#include "int_rule.hpp"

namespace tabshaper2::intrule {

// The rule's result for such operands, the same column the exact path gives
// (type, values, missing rows, index and name); an empty object where the
// operands are of another kind, a row's result fits neither the column's
// type nor int64, or the form is one the loops leave to the exact path (a
// plain number first, a zero or past-2**63 divisor, an exponent column).
py::object fast_column(const qvkit::Args& a, Op op);

// A pandas nullable integer array as an object array of Python's integers,
// None where missing; empty for other arrays.
py::object objects_of_nullable(py::handle values);

// Shared with int_rule.cpp: whether `op` takes a second operand, and a
// result's values as a Series with the index and name of `like` (a Series),
// or as they are where `like` is empty.
bool two_operands(Op op);
py::object wrap(py::handle like, py::handle values);

}  // namespace tabshaper2::intrule
