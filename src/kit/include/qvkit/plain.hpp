// Values as JSON writes them and reads them back equal: what a record or a
// step keeps of its arguments, so a saved worksheet reopens and replays as it
// was at the step.
#pragma once
#include "qvkit/kit.hpp"

namespace qvkit {

// None, bool, int, float and str as they are; an int, float or str subclass
// (an IntEnum or text enumeration member, numpy.str_) as the plain value it
// holds; numpy's bool, integer and float scalars as the Python bool, int or
// float they hold; Decimal, Fraction and other real numbers as the int they
// equal when whole, else as the nearest float. Anything else is returned as
// it is.
py::object plain_value(py::handle value);

// A list a step keeps (column names, aggregation names, sort directions):
// any iterable but text, bytes, a dict or a tuple (which the frame library
// reads as one key) is read once into a list, a tuple too when `tuple_too`,
// and its items are taken as plain_value gives them. A list whose items are
// plain already is kept as it is; a text as plain_value gives it; None, a
// dict and what is not iterable are kept as they are, for the step to take
// or refuse.
py::object plain_list(py::handle value, bool tuple_too = false);

// A dict a step keeps (new column names, aggregations): its keys as
// plain_value gives them, values that are texts or numbers likewise and
// other values as plain_list gives them (tuples too). A dict that is plain
// already is kept as it is; anything but a dict as it is.
py::object plain_mapping(py::handle value);

// A whole count a record keeps: a number (is_number) whose value is whole
// and fits a signed 64-bit integer, as plain_value gives it. Anything else is
// refused naming the argument: TypeError with the declared-kind wording
// (expected int, or a whole number), OverflowError past the 64-bit range.
py::object plain_count(py::handle value, const char* arg_name);

}  // namespace qvkit
