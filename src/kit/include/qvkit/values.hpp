// Values as JSON writes them and reads them back equal: what a record or a
// step keeps of its arguments, so a saved worksheet reopens and replays as it
// was at the step.
//
// Every walk here is total: a list or dict is read through a copy of the
// items it held when the walk came to it, made before any item's own
// conversion code runs, so code that changes the value being walked (grows
// it, empties it) changes neither what is read nor memory being read, and
// the walk ends; a list or dict that holds itself is found by the containers
// on the current path, so it is refused at once and a walk visits no more
// than json.dumps of the same value does. The digit limit of ints is read
// once per walk, each int held while it is.
#pragma once
#include "qvkit/kit.hpp"

namespace qvkit {

// Lists and dicts nested deeper than this are not walked (plain_kept) nor
// read back (unkept_part).
constexpr int kKeptDepth = 32;

// Why a value, or a part of it, has no form a worksheet file keeps and a new
// process reads back equal. `held` and `because` word it for a refusal:
//   "<who> keeps <param> as " + held() + because()
//   "Argument '<name>' is " / "holds " + held() + because()
struct Unkept {
    enum class Why {
        None,      // every part is kept
        Kind,      // a kind JSON does not read back as it is (a date, a tuple, bytes)
        Cycle,     // a list or dict that holds itself
        Deep,      // lists and dicts nested more than kKeptDepth deep
        LongInt,   // an int of more digits than the interpreter's default limit
                   // of int text (sys.int_info.default_max_str_digits)
        NoNumber,  // a number with no plain form (Decimal("sNaN"), a
                   // Fraction too large for a float)
    };
    Why why = Why::None;
    py::object part;      // the part that has no kept form
    bool whole = false;   // the part is the value itself
    bool is_key = false;  // the part is a dict's key
    py::object detail;    // NoNumber: the conversion's own words

    explicit operator bool() const { return why != Why::None; }
    // "a value of kind Timestamp", "a part of kind date", "a dict key of kind
    // int", "a list that holds itself", "lists or dicts nested more than 32
    // deep", "an int of more than 4300 digits", "Decimal('sNaN'), a number
    // with no plain form (cannot convert signaling NaN to float)"; a value
    // quoted is cut to a short prefix.
    py::str held() const;
    // ", which a worksheet file does not read back as it is; pass ..." with
    // what to pass instead; for a kind, how to make column labels text
    // unless `label` is false (a value that names no column).
    py::str because(bool label = true) const;
};

// Raises ValueError, or TypeError for a Kind, "Argument '<arg_name>' is
// <held><because>" ("holds" for a part).
[[noreturn]] void refuse_unkept(const Unkept& unkept, const char* arg_name);

// A text cut to its first `limit` characters followed by "... (<n>
// characters in all)" when longer; shorter text as it is. What a message
// quotes of a value that may be long.
py::str clipped(py::handle text, Py_ssize_t limit = 200);

// None, bool, int, float and str as they are; an int, float or str subclass
// (an IntEnum or text enumeration member, numpy.str_) as the plain value it
// holds; numpy's bool, integer and float scalars, and 0-d numpy arrays of
// them, as the Python bool, int or float they hold; a pyarrow scalar as the
// value its as_py() gives, made plain the same way; Decimal, Fraction and
// other real numbers as the int they equal when whole, else as the nearest
// float. A number with no plain form (Decimal("sNaN"), a Fraction beyond
// the float range) is refused with ValueError naming `arg_name` (when
// given). Anything else is returned as it is.
py::object plain_value(py::handle value, const char* arg_name = nullptr);

// A list a step keeps (column names, aggregation names, sort directions):
// an Arrow array as the list of its Python values (arrow_values); any
// other iterable but text, bytes, a dict or a tuple (which the frame library
// reads as one key) is read once into a list, a tuple too when `tuple_too`,
// and its items are taken as plain_value gives them. A list whose items are
// plain already is kept as it is; a text as plain_value gives it; None, a
// dict and what is not iterable are kept as they are, for the step to take
// or refuse.
py::object plain_list(py::handle value, bool tuple_too = false, const char* arg_name = nullptr);

// A dict a step keeps (new column names, aggregations): its keys as
// plain_value gives them, values that are texts or numbers likewise and
// other values as plain_list gives them (tuples too). A dict that is plain
// already is kept as it is; anything but a dict as it is.
py::object plain_mapping(py::handle value, const char* arg_name = nullptr);

// A whole count a record keeps: a number (is_number) whose value is whole
// and fits a signed 64-bit integer, as plain_value gives it. Anything else is
// refused naming the argument: TypeError with the declared-kind wording
// (expected int, or a whole number), OverflowError past the 64-bit range.
py::object plain_count(py::handle value, const char* arg_name);

// A value a step keeps (any parameter), made the plain value it means
// wherever one means the same to the step and to its replay: numbers and
// texts as plain_value gives them; a pyarrow scalar as the value its as_py()
// gives (a list or a dict walked as one given); a path (os.PathLike) as its text; any
// other mapping (a MappingProxyType) and a pandas Series of distinct labels
// as a dict (a dict subclass whose keys, items, iteration and look-up are
// dict's, or OrderedDict's, copied at once, in its order); an Arrow array
// as the list of its Python values (arrow_values); any other value
// read_as_list names (an array of one dimension, a set in the order it
// gives its items at the call, an Index, a range, a generator) as a list; a
// 0-d numpy array as the value it holds. Lists and dicts are walked, their
// items
// made plain the same way, to a depth of kKeptDepth. Every list and dict
// kept is a new one of the walk's own, at every level, so nothing the caller
// does to its value later changes what the step keeps. What has no plain
// form (a date, bytes, a tuple) is kept as given, for the step to use and a
// save to refuse (see unkept_part): a tuple holding lists or dicts as a new
// one holding the walk's copies, a bytearray as a copy (a frame, an array of
// more dimensions, a Series of repeated labels as given: an in-memory
// connection keeps its frame). A plain number or text
// is the very object given. The lists and dicts the walk makes are kept
// from the cyclic collector until it ends; its switch is never touched.
//
// Refused at once, naming `arg_name` (refuse_unkept): a list or dict that
// holds itself, lists and dicts nested more than kKeptDepth deep (whatever
// the step's libraries would make of them), an int of more digits than a
// worksheet file reads back (Unkept::LongInt, whatever limit this process
// has set), a number with no plain form.
py::object plain_kept(py::handle value, const char* arg_name);
// The same, the refusal given back in `unkept` (and a null result) for the
// caller to word.
py::object plain_kept(py::handle value, Unkept& unkept);

// Whether plain_kept keeps `value` as a list: a list, or a value pandas
// reads as a list of values (its is_list_like) that is no mapping, text,
// bytes or tuple: a numpy array of one dimension, a set or frozenset, a
// range, a pandas Index or extension array, a dict view, a deque, an
// iterator, an Arrow array (is_arrow_list). A pandas Series is no such
// value (plain_kept keeps one of distinct labels as a dict).
bool read_as_list(py::handle value);
// Whether `value` gives its values as an Arrow array does: a pyarrow Array
// or ChunkedArray, or any object of one dimension (or none said) with
// to_pylist or the Arrow C data interface (__arrow_c_array__,
// __arrow_c_stream__); text, containers of Python's own and frames are not.
bool is_arrow_list(py::handle value);
// Such a value's Python values (to_pylist's, or pyarrow's reading of the C
// data interface) in a new list; null for any other value.
py::object arrow_values(py::handle value);
// Whether `value` is a pandas Series (pandas imported, and one of its).
bool is_series(py::handle value);

// A summary method (one aggregation) a step keeps: a function the frame
// library itself runs as one of its named aggregations (numpy.sum, the
// built-in max) as that name; anything else as plain_kept gives it.
py::object plain_method(py::handle value, const char* arg_name);
py::object plain_method(py::handle value, Unkept& unkept);

// The first part of `value` that a worksheet file would not read back as it
// is: anything but None, bool, int, float, text, a list of such parts or a
// dict of them keyed by texts, nested to at most kKeptDepth, that holds
// itself nowhere and no int of more digits than a normal process reads back
// from text. A configuration object of the connection or model modules
// counts as read back (their factories read it), and so do texts and
// numbers of subclasses (JSON writes the plain value, which a step reads
// alike). Every part kept gives an Unkept of Why::None.
Unkept unkept_part(py::handle value);

}  // namespace qvkit
