// Bridges between the whole-column date forms and the plain loops of
// date_kernels: arguments turned into buffers, results into columns, and
// Dask columns handled one partition at a time.
#pragma once

#include <pybind11/numpy.h>

#include <functional>
#include <optional>
#include <vector>

#include "../columns.hpp"
#include "date_kernels.hpp"

namespace tabshaper2::dates {

// None, a float NaN, pandas' NaT or NA, numpy's NaT: a missing cell.
bool is_missing(py::handle v);

// A column form computed over plain pandas columns (engine, row_count, then
// the formula's arguments).
using ColumnImpl = std::function<py::object(py::handle engine, py::handle row_count, const std::vector<py::object>& args)>;

// When an argument of a whole-column call (a[first]...) is a Dask column,
// runs `impl` on every partition (constants stay single values) and returns
// the Dask result; otherwise nothing.
std::optional<py::object> over_dask(const qvkit::Args& a, std::size_t first, const char* name, ColumnImpl impl);

// Arguments of a whole-column call as a vector of objects.
std::vector<py::object> column_args(const qvkit::Args& a, std::size_t first);

// A whole-number argument: a column as an int64 or float64 buffer, or a
// single value converted as int() does (a missing one stays missing).
struct IntColumn {
    bool is_column = false;
    std::size_t length = 0;
    py::object index;  // of a column argument
    py::object keep;   // numpy buffer behind `part`
    std::vector<std::int64_t> values;
    std::vector<std::uint8_t> mask;
    IntPart part;
};
IntColumn int_column(py::handle value);

// A count that may be fractional (EDATE_D): float64 per row, NaN missing.
struct FloatColumn {
    bool is_column = false;
    std::size_t length = 0;
    py::object index;
    py::object array;  // float64 numpy array of `length` rows, or empty
    double value = 0;
    bool value_missing = false;
};
FloatColumn float_column(py::handle value);

// A date-time argument through TabshaperC2.get_column(..., "datetime64[ns]",
// value) as a pandas column; a time-stamp scalar becomes `row_count` rows.
py::object date_series(py::handle pdx, py::handle row_count, py::handle value);

// The same as int64 nanoseconds of its wall-clock time.
struct DateColumn {
    py::object series;   // the converted column
    py::object tz;       // its time zone or None
    py::object index;
    py::object keep;     // int64 numpy buffer
    const std::int64_t* data = nullptr;
    std::size_t length = 0;
};
DateColumn date_column(py::handle pdx, py::handle row_count, py::handle value);

// The row count of a call: the common length of its column arguments (they
// must agree), else row_count; the index of the first column, else 0..n-1.
struct Shape {
    std::size_t length = 0;
    py::object index;
};
Shape common_shape(py::handle row_count, const std::vector<std::pair<bool, std::pair<std::size_t, py::object>>>& cols);

// An int64 nanosecond buffer as a datetime64[ns] pandas column (localised to
// `tz` unless it is None).
py::object ns_column(py::array_t<std::int64_t>& ns, py::handle index, py::handle tz);

// Raises the interpreter's error for a failed row.
[[noreturn]] void raise_fault(const Outcome& o);

}  // namespace tabshaper2::dates
