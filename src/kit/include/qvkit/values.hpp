// Reading arguments and values: the checks every argument and outside value
// passes and the errors raised, module globals and text, numbers read
// natively, values as JSON keeps them, records, arrays and lazy frames.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "qvkit/binding.hpp"

namespace qvkit {
namespace py = pybind11;

// ---------------------------------------------------------------- checks

// Exact-type checks for declared text/dict arguments (None allowed).
void check_str(py::handle value, const char* arg_name);
void check_dict(py::handle value, const char* arg_name);
void check_exact(py::handle value, PyTypeObject* type, const char* arg_name);
// TypeError "Argument '<arg_name>' has incorrect type (expected <expected>,
// got <type of value>)": the one wording of every argument refusal.
[[noreturn]] void refuse_kind(py::handle value, const char* arg_name, const char* expected);
// TypeError "Argument '<arg_name>' item <index> has incorrect type (expected
// <expected>, got <type of item>)", then "; <hint>" when a hint is given: the
// one wording of a refused item of a list argument.
[[noreturn]] void refuse_item_kind(py::handle item, const char* arg_name, Py_ssize_t index, const char* expected,
                                   const char* hint = nullptr);
// The one number rule of arguments: int, float and bool, numpy's bool,
// integer and float scalars, Decimal, Fraction and any other numbers.Real, and
// whatever has __index__ without being a sequence. Text, bytes, complex
// numbers, None and containers are no numbers.
bool is_number(py::handle value);
// A number (is_number) whose value is whole: NaN and infinities are not.
bool is_whole_number(py::handle value);
// The int a number's value equals: a float as it is, anything else (Decimal,
// Fraction, numpy's floats) as int() gives it when the value equals it. A
// null object where the value has a fraction or is NaN or infinite; int()'s
// own errors of other kinds (a complex number's TypeError) are raised.
py::object whole_value(py::handle value);
// The whole value of a number argument: an index as its int, any other
// number as whole_value gives it (null when it has none); what is no number
// (is_number) is refused with refuse_kind, expecting "int".
py::object whole_arg(py::handle value, const char* arg_name);
// A declared text argument where text subclasses (numpy.str_, str
// subclasses) count as text: returns None, or the exact text the value holds,
// so the subclass's own methods never run; anything else is refused with the
// exact-type wording.
py::object text_arg(py::handle value, const char* arg_name);
// The same for argument slot `i` of a call, replaced in place by that text.
void take_text(const Args& a, size_t i, const char* arg_name);
// The exact text a text subclass holds; any other value as it is.
py::object exact_text(py::handle value);

// A value from outside (a peer's reply, a file read back) taken as the type
// native code is about to use it as: the value itself when it is one
// (subclasses too), else TypeError "<what> must be a dict, not int". A bool
// is no int here, though the interpreter derives one from the other.
py::dict as_dict(py::handle value, const char* what);
py::list as_list(py::handle value, const char* what);
py::str as_str(py::handle value, const char* what);
py::int_ as_int(py::handle value, const char* what);
py::bool_ as_bool(py::handle value, const char* what);

// Assertions: checked only while the interpreter runs without -O.
bool assertions_enabled();
void py_assert(bool cond);
void py_assert(bool cond, const char* message);

// Owns a new reference from the C API; a null result raises the pending error.
inline py::object steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// Truth test with the interpreter's rules.
inline bool truthy(py::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline bool is_none(py::handle h) { return h.is_none(); }

// Raise a Python exception of the given type with a message (no message when
// `msg` is null).
[[noreturn]] void raise(PyObject* exc_type, const char* msg = nullptr);
[[noreturn]] void raise(PyObject* exc_type, const std::string& msg);

// ---------------------------------------------------------------- errors

// While alive, makes `err` the exception being handled, as inside an
// `except` block, so sys.exc_info(), traceback.format_exc() and logging's
// exc_info=True see it.
class HandledScope {
public:
    explicit HandledScope(py::error_already_set& err);
    explicit HandledScope(py::handle exc_value);
    ~HandledScope();
    HandledScope(const HandledScope&) = delete;
    HandledScope& operator=(const HandledScope&) = delete;

private:
    PyObject* previous_;
};

// True for errors that must never be swallowed by catch-all handlers.
bool is_fatal(const py::error_already_set& err);
// Rethrows `err` when it is KeyboardInterrupt/SystemExit or not an
// Exception subclass.
void rethrow_unless_exception(py::error_already_set& err);

// ---------------------------------------------------------------- argument kinds

// Argument kinds that a declared Param kind (binding.hpp) cannot say alone: a list
// whose items are texts, a file-system path. Refusals are worded as the
// declared checks word them: "Argument 'x' has incorrect type (expected ...,
// got ...)".

// Any iterable read once, front to back, into a list (a list as it is);
// nothing (a null object) for a value that is not iterable. An iterable's own
// error while it is read is raised.
py::object listed_once(py::handle value);

// A list of texts: any iterable but text, bytes or a dict (which would give
// characters or keys), read once into a list (a list is read from a copy,
// so no change by the caller's code reaches the reader; a list of plain
// texts is given back as it is, and a callee that runs Python code while it
// walks it walks a copy of its own); text subclasses are replaced by the
// text they hold. Anything
// else is refused naming the argument ("expected an iterable of str"), an
// item that is not text naming the argument and the item's place ("item 1").
// A parameter declared `.text_list()` is checked by it.
py::object text_list_arg(py::handle value, const char* arg_name);

// A path as os.fspath gives it (text, os.PathLike, and bytes when `bytes_ok`),
// a text subclass as the text it holds. Anything else, None too, is refused
// naming the argument.
py::object path_arg(py::handle value, const char* arg_name, bool bytes_ok = false);

// ---------------------------------------------------------------- module globals and text

// `module.attr` looked up at call time.
py::object import_attr(const char* module, const char* attr);
py::object import_attr(const std::string& module, const std::string& attr);
// sys.stdout / sys.stderr writes with the interpreter's print().
void print_to(const char* stream, py::args values, const char* end = "\n", const char* sep = " ");
void print_err(const std::string& text);
void print_out(const std::string& text);

// Call-time module globals and the short text, logging and error helpers
// every module's code calls.

// `sys.modules[module].<name>`, looked up at call time so a name the caller
// rebinds (or a test patches) is the one used. sys.modules holds a module from
// the start of its own start-up on, so this also works while it starts.
py::object module_global(const char* module, const char* name);

// builtins.<name>
py::object builtin(const char* name);

// str(o); a C text as Python text.
py::str text(py::handle o);
inline py::str text(const char* s) { return py::str(s); }

// `"".join(str(p) for p in parts)`. Texts are joined as Python strings: what
// callers pass may hold characters (lone surrogates) with no UTF-8 form.
py::str cat(std::initializer_list<py::handle> parts);
// The same, but parts that are texts (str subclasses too) are joined as the
// text they hold, not through their own __str__.
py::object str_cat(std::initializer_list<py::object> parts);

// owner.logger.debug(message)
void debug(py::handle owner, py::handle message);

// Raises `type(message)`, the message kept as the Python object it is.
[[noreturn]] void raise_text(PyObject* type, py::handle message);

// Python comparisons as C++ booleans.

// Python `a == b`, the comparison's error passed on.
inline bool py_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool py_equal(py::handle a, const char* text) { return py_equal(a, py::str(text)); }

// Python `item in container`, the lookup's error passed on.
inline bool py_contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool py_contains(py::handle container, const char* key) { return py_contains(container, py::str(key)); }

// Text as code points, for parsers that index characters natively.

// The code points of `text` (a text subclass too); any other value raises
// TypeError "<what> must be a str, not <type>", as as_str does.
std::u32string code_points(py::handle text, const char* what);
py::str from_code_points(const char32_t* data, size_t size);
inline py::str from_code_points(const std::u32string& s) { return from_code_points(s.data(), s.size()); }

// Reading a text written in POSIX shell syntax, without a shell.

// The words a POSIX shell makes of `text`: blanks part them, and quotes and
// backslashes work as the shell's do (inside double quotes a backslash only
// escapes $ ` " \ and a line end). Nothing is expanded or run: $, `, ; and
// the like stay literal characters. An unclosed quote raises ValueError.
std::vector<std::string> shell_words(const std::string& text);

// Strict UTF-8 over raw bytes, shared by the writers' text checks and the
// encoding detection.

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points past U+10FFFF are not), or -1.
// With `cut_end_ok`, a sequence the end of the bytes cuts off counts as
// well-formed when the bytes it has could be completed (a window cut out of
// a file).
int64_t invalid_utf8_at(const unsigned char* p, int64_t n, bool cut_end_ok = false);

// ---------------------------------------------------------------- calendar

// Proleptic Gregorian calendar arithmetic, counted as the interpreter's
// datetime and numpy count it.

// pandas' missing date-time in a datetime64[ns] buffer.
inline constexpr std::int64_t kNaT = INT64_MIN;
inline constexpr std::int64_t kNsPerDay = 86400LL * 1000000000LL;

// Days since 1970-01-01 of a date.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The date of a day count since 1970-01-01.
inline void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// ns since the epoch of a day count and a time of day in ns, or false when
// it does not fit datetime64[ns] (NaT's value included).
inline bool to_ns(__int128 days, __int128 tod, std::int64_t& out) {
    __int128 ns = days * kNsPerDay + tod;
    if (ns <= static_cast<__int128>(INT64_MIN) || ns > static_cast<__int128>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(ns);
    return true;
}

// ---------------------------------------------------------------- numpy scalars

// numpy's number scalars (what a row of a frame of numbers hands over) read
// natively, without numpy's C API: the types are taken from the numpy module
// already loaded, once, and each one's value layout is checked on values of
// its own before it is trusted. Without numpy nothing here is ever a numpy
// scalar.

struct NpNumber {
    enum Kind { Bool, Int, UInt, Float } kind;
    int bits;  // 8 .. 64
    union {
        long long i;           // Bool (0 or 1) and Int
        unsigned long long u;  // UInt
        double f;              // Float (a float32 widened exactly)
    };
};

// True when `o` is exactly one of numpy's bool, signed or unsigned integer,
// float32 or float64 scalar types (no subclass, no float16 or longdouble);
// its value goes to `out`.
bool numpy_number(PyObject* o, NpNumber* out);

// The Python bool, int or float that o.item() gives for such a scalar, as a
// new reference; null, with no error set, for anything else (and with the
// error set when the object cannot be made).
PyObject* numpy_item(PyObject* o);

// The Python value a pyarrow scalar holds (its as_py(): a number, a text,
// None, a list or dict of them, a date, bytes), as a new reference; null,
// with no error set, for anything else or pyarrow not loaded; null with a
// TypeError set when as_py fails or gives a pyarrow scalar again.
// pyarrow is never imported here: a value of it exists only once it is.
PyObject* arrow_item(PyObject* o);

// Replaces the error being raised by a TypeError "<prefix><its text>", the
// first kept as its cause.
void type_error_from_current(const char* prefix);

// ---------------------------------------------------------------- values as JSON keeps them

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

// ---------------------------------------------------------------- JSON text

// JSON text as the interpreter's json module writes it, made natively.

// The text json.dumps(value, default=convert, indent=indent) gives, the same
// to the byte: lists, tuples, dicts, texts, numbers, True, False and None
// (their subclasses as json reads them) are written here, without a Python
// call a value; anything else is given to `convert` and its result written.
// Whatever json.dumps would refuse (a value holding itself, a key of no
// kind JSON writes, a converter's error, nesting past the interpreter's
// reach) is left to json.dumps itself, which raises as it does.
py::object json_text(py::handle value, py::handle convert, int indent);

// ---------------------------------------------------------------- records

// Plain record classes described by a field list: their initialiser and
// reading them back from a dictionary or its JSON text.

// How deep records nested in records (a listing's folders) are read and
// written back. Walked with a work list of their own, so the depth costs no
// native stack in any thread; deeper input ends in RecursionError.
inline constexpr size_t kMaxRecordDepth = 1000;
[[noreturn]] void raise_too_deep();

struct Field {
    enum class Init { None, False };
    std::string name;
    Init init = Init::None;  // the default when the caller leaves the field out
};

// __init__(self, <each field by position or name>): runs `before` (for
// attributes that come first, such as a kind tag), then stores the fields
// on the instance in order, so the attribute dictionary keeps that order.
void add_record_init(ClassBuilder& cb, std::vector<Field> fields,
                     std::function<void(py::handle self)> before = nullptr);

// The dictionary behind a record's stored form: a dict as it is, a text
// through json.loads (which must give a dict). Anything else raises
// TypeError naming the argument `arg_name` and `what` it should hold.
py::dict record_mapping(py::handle value, const char* what, const char* arg_name);

// cls(**fields of `mapping`). Keys in `skip` are dropped; any other key
// that names no field raises ValueError naming `what`.
py::object record_from_mapping(py::handle cls, const py::dict& mapping, const std::vector<Field>& fields,
                               const std::vector<std::string>& skip, const char* what);

// step.get_friendly_name() for callers that report a step's outcome
// themselves: a step it cannot describe is named by its type without the
// fallback's console line, and a name longer than kFriendlyNameQuoted
// characters (one quoting a long value) is cut to that prefix (clipped).
inline constexpr Py_ssize_t kFriendlyNameQuoted = 300;
py::object quiet_friendly_name(py::handle step);

// ---------------------------------------------------------------- arrays

// The array module for column work: numpy, or cupy for values that live on
// the GPU packages (cudf, cupy) when cupy can be imported.

// "module.Class" of the value's type.
std::string type_path(py::handle value);

// cupy when type_path(value) begins with "cudf" or "cupy" and cupy imports
// (a failed import falls back), numpy otherwise; chosen at every call.
py::object array_module(py::handle value);

// A numpy array or a pandas Series of a numpy dtype whose bytes are not in
// the machine's order (as FITS files and network buffers give), as a copy in
// the machine's order, same values, index and name; any other value as it
// is. Code reading raw buffers, or making arrays of the value's own dtype,
// then needs no care for byte order.
py::object native_order(py::handle value);

// ---------------------------------------------------------------- lazy frames

// Frames of the lazy engines (Dask and dask_cudf, the pandas API on Spark)
// for writers that take a frame in memory: the rows a sampling method picks
// are chosen where the frame lives and only they are brought into memory,
// with the engine's own call.

enum class LazyEngine { None, Dask, Spark };

// Told apart by the module of the frame's class, as QVNEng.get_eng does.
LazyEngine lazy_engine(py::handle df);

enum class Sampling { All, Top, Bottom, Random };

// TOP, BOTTOM or RANDOM in any letter case; None, the empty text and any
// other text mean every row.
Sampling sampling_of(py::handle method);

// A number of rows to sample, checked where a save, an export or a load is
// asked for, before anything changes: None, or a whole number 0 or more (an
// int, a numpy integer, a whole float or Decimal), given back as an int or
// None. A negative or fractional number is refused with ValueError naming
// the argument: pandas' head and tail would read -k as "all but k rows".
// A value that is no number is refused as a wrong kind.
py::object sample_size_arg(py::handle value, const char* arg_name);

// A RANDOM sample of `size` rows out of `rows` asks for no more than the
// frame holds: a larger size is refused with ValueError naming both (and
// what to pass), except where the engine counts the rows (`engine_counts`,
// pandas below 2**63), which refuses in its own words.
void check_random_size(py::handle size, py::handle rows, bool engine_counts);

// The rows `how` picks from a frame in memory with the frame's own calls:
// head(size), tail(size), sample(n=size) (see check_random_size); None as
// `size` picks every row whatever the method, as head(None) does.
py::object sampled_frame(py::handle df, Sampling how, py::handle size);

// The whole frame in memory: compute() or to_pandas(); any other frame itself.
py::object in_memory(py::handle df);

// The rows `method` picks from a lazy frame, in memory, as they are picked
// from the computed frame: TOP its first `size` rows across every partition,
// BOTTOM its last, RANDOM `size` rows drawn without replacement in the order
// drawn (more than the frame holds refused), every row otherwise and for a
// `size` of None.
py::object sampled_in_memory(py::handle df, py::handle method, py::handle size);

// For each date-time column without a zone (of Dask, of the pandas API on
// Spark, or of pandas), the unit pandas shows when it writes the whole
// column as text: "D", the date alone, when every value is a midnight, else
// "s", "ms", "us" or "ns", the finest part any value has. Lazy columns are
// computed together, once (Spark columns must come from one frame).
std::vector<const char*> date_column_units(const std::vector<py::object>& columns);

// How pandas' CSV writer shows the date-times without a zone of one chunk
// of rows: the date alone when every value is a midnight, else the time to
// the second, or to the finest of milli-, micro- or nanoseconds any value
// has. Missing values (kNaT) count for nothing.
enum class DateForm { Date, Seconds, Millis, Micros, Nanos };
// For values counted in 1/per_second of a second since the epoch. Runs
// without the GIL.
DateForm pandas_date_form(const std::int64_t* values, std::size_t n, std::int64_t per_second);
// Counts a second holds for a numpy datetime64 dtype of pandas ("s", "ms",
// "us" or "ns"); 0 for any other.
std::int64_t datetime_per_second(py::handle dtype);
// The values' texts in `form`, as pandas writes them (the year without
// leading zeros), as an object array; kNaT gives None, which to_csv writes
// as its missing-value text.
py::object pandas_date_texts(const std::int64_t* values, std::size_t n, std::int64_t per_second, DateForm form);
// Texts of zoned date-times as pandas writes each one (its Timestamp's
// text): the local time, to the micro- or nanosecond when it has such a
// part, and its offset, "+HH:MM". `utc` are the instants and `wall` pandas'
// local times of them (tz_localize(None)), both in ns, kNaT giving None.
// Null when an offset is not whole minutes (pandas adds its seconds).
py::object pandas_zoned_texts(const std::int64_t* utc, const std::int64_t* wall, std::size_t n);
// For each duration column of one frame of the pandas API on Spark, how
// pandas writes the whole column as text: "D" ("1 days") when every value
// is a whole number of days, else "long" ("1 days 00:00:00"). One Spark job.
std::vector<const char*> duration_column_forms(const std::vector<py::object>& columns);

// For each column of one frame of the pandas API on Spark, whether it holds
// a missing value. One Spark job.
std::vector<bool> spark_columns_with_missing(const std::vector<py::object>& columns);

// A Spark column of durations (day-time intervals) as whole microseconds:
// the epoch plus the duration, read back.
py::object spark_duration_micros(py::handle column);

// df.to_csv(file, **kwargs) into the open file. A lazy frame is written a
// slice at a time, the header once, and each date-time column without a
// zone (and each Spark duration column) in the one format pandas picks for
// the whole column: Dask a partition at a time; Spark's executors write
// pandas' text of each batch of rows, kept compressed on their disks, and
// the driver fetches it a few batches at a time, in order, whatever the
// partitioning.
void write_csv(py::handle df, py::handle file, const py::dict& kwargs);

// What a writer puts into its file: a table (CSV, the worksheet file's parts,
// Excel sheets) writes the column names, each level of a name of several
// levels, and the text cells; JSON also writes the row labels and the texts
// inside a cell's lists, tuples and dicts (a name of several levels and a
// label that is no text only as their text form, which escapes them).
enum class TextTarget { Table, Json };

// Every writer writes UTF-8, which cannot hold a lone surrogate (what
// os.fsdecode makes of bytes that are not UTF-8), nor Arrow text that is not
// UTF-8. Raises UnicodeEncodeError (UnicodeDecodeError for Arrow text) for the
// first such text of a pandas frame, naming its column and row label, before
// anything is written; frames of other libraries are left to their writer.
// Only text cells are looked at (object, string, category and Arrow text
// columns), natively.
void refuse_unwritable_text(py::handle df, TextTarget target = TextTarget::Table);

}  // namespace qvkit

// Declares, inside a module's namespace, the names its code uses for its own
// module: kModule, global(name) (a module global read at call time, so
// callers and tests can replace it), and OPResult makers through that
// global; the kit's text and comparison helpers are brought in by name.
#define QV_MODULE_SCOPE(dotted_name)                                                       \
    inline constexpr const char* kModule = dotted_name;                                     \
    inline ::pybind11::object global(const char* name) {                                    \
        return ::qvkit::module_global(kModule, name);                                       \
    }                                                                                       \
    /* OPResult(success=True) */                                                            \
    inline ::pybind11::object success_result() {                                            \
        return global("OPResult")(::pybind11::arg("success") = true);                       \
    }                                                                                       \
    /* OPResult(error=True, msg=msg, details=details) */                                    \
    inline ::pybind11::object error_result(::pybind11::handle msg,                          \
                                           ::pybind11::handle details = ::pybind11::none()) { \
        return global("OPResult")(::pybind11::arg("error") = true, ::pybind11::arg("msg") = msg, \
                                  ::pybind11::arg("details") = details);                    \
    }                                                                                       \
    using ::qvkit::builtin;                                                                 \
    using ::qvkit::cat;                                                                     \
    using ::qvkit::debug;                                                                   \
    using ::qvkit::py_contains;                                                             \
    using ::qvkit::py_equal;                                                                \
    using ::qvkit::raise_text;                                                              \
    using ::qvkit::text
