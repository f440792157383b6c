// The integer rule of the whole-column forms: an integer-valued formula over
// integer columns of any kind (numpy int8..uint64, pandas' nullable
// integers, pyarrow integers, object columns of Python integers with missing
// values) gives each row the per-row integer.
//
// - The result's type is the first of the column's own type, int64 and
//   uint64 that holds every result; where none does, an object column of
//   Python integers.
// - Missing values (a missing operand, a zero divisor of MOD and QUOTIENT)
//   stay missing: pandas' nullable integers for numpy and object columns,
//   the column's own missing values for nullable and pyarrow columns, None
//   in an object column. An object column counts as an int64 column.
// - On Dask the type is fixed from the columns' types before any value is
//   read (64 bits; nullable where a row may be missing); a partition whose
//   values that type cannot hold fails with words saying so.
#pragma once

#include "../columns.hpp"

namespace tabshaper2::intrule {

enum class Op { Square, Abs, Negative, Sign, Same, Power, Mod, Quotient, Gcd, Lcm, Round };

// The form's result by the rule, or an empty object where its operands
// (a[2], and a[3] for the two-operand members) are not integers of a kind
// the rule takes: the caller's own path then. `name` is the formula's name
// as users write it (SQUARE), for messages.
py::object column(const qvkit::Args& a, Op op, const char* name);

// A plain array for a Series (INT and INT2 return one): its numpy array,
// or its extension array where it holds missing values.
py::object plain(py::handle result);

// For a column form that computes in floats (SQRT, LOG10, SIN, ...): an
// object column holding only Python integers and missing values as float64
// (missing as NaN), other values unchanged. An integer beyond the float
// range fails with words naming the formula.
py::object floats_of_integer_objects(py::handle col, const char* name);

// Whether `col` is a column of integers of a numpy, nullable or pyarrow
// integer type (not an object column).
bool integer_type(py::handle col);

// A column of integers of any kind the rule takes (object columns of Python
// integers and missing values too) as the rule gives it back unchanged: the
// column's own type, int64 or uint64, missing rows as the nullable type (or
// the pyarrow type with nulls), past 64 bits Python's integers and None.
// Empty where a value is no integer.
py::object integer_column(py::handle col);

}  // namespace tabshaper2::intrule
