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

// A value a step keeps (any parameter), made the plain value it means
// wherever one means the same to the step and to its replay: numbers and
// texts as plain_value gives them; a path (os.PathLike) as its text; any
// other mapping (a MappingProxyType) and a
// pandas Series of distinct labels as a dict; an iterator (a generator) and
// a pandas Index as a list. Lists and dicts are walked, their items made
// plain the same way, to a depth of kKeptDepth. What has no plain form (a
// date, bytes, a tuple) is kept as given, for the step to use and a save to
// refuse (see unkept_part). A value plain already is the very object given.
constexpr int kKeptDepth = 32;
py::object plain_kept(py::handle value);

// A summary method (one aggregation) a step keeps: a function the frame
// library itself runs as one of its named aggregations (numpy.sum, the
// built-in max) as that name; anything else as plain_kept gives it.
py::object plain_method(py::handle value);

// The first part of `value` that a worksheet file would not read back as it
// is: anything but None, bool, int, float, text, a list of such parts or a
// dict of them keyed by texts, nested to at most kKeptDepth. A configuration
// object of the connection or model modules counts as read back (their
// factories read it), and so do texts and numbers of subclasses (JSON
// writes the plain value, which a step reads alike). Null when every part
// is; else the part, and in `is_key` whether it is a dict's key.
py::object unkept_part(py::handle value, bool* is_key = nullptr);

}  // namespace qvkit
