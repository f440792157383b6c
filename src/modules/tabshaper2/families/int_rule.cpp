// The integer rule of the whole-column forms (see int_rule.hpp).
#include "int_rule.hpp"

#include "int_fast.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "qvkit/values.hpp"

namespace tabshaper2::intrule {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;

// Bounds are held as 128-bit values so that comparing them with a computed result never mixes
// signed and unsigned 64-bit types.
constexpr i128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr i128 kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr i128 kU64Max = std::numeric_limits<std::uint64_t>::max();

// Row states of a computed result.
enum : std::uint8_t { kOk = 0, kMissing = 1, kBig = 2 };

// ------------------------------------------------------------ plain kernels

// One operand as the kernels read it: a number for every row, or a column
// of int64 or uint64 with an optional missing mask.
struct Src {
    // When true, k stands for every row and the pointers are left null; otherwise exactly one of i
    // and u has to be set before at() is called.
    bool scalar = false;
    i128 k = 0;
    const std::int64_t* i = nullptr;
    const std::uint64_t* u = nullptr;
    // One byte per row, nonzero where missing; null means that no row is missing.
    const std::uint8_t* mask = nullptr;
    bool missing(std::size_t r) const { return mask && mask[r]; }
    // The mask is not consulted here, so callers ask missing() first: a masked row still yields
    // whatever placeholder its buffer holds.
    i128 at(std::size_t r) const { return scalar ? k : i ? i128(i[r]) : i128(u[r]); }
};

// The negation is done in unsigned arithmetic, which is defined even for the lowest 128-bit value,
// whereas -x there would overflow.
u128 magnitude(i128 x) { return x < 0 ? u128(0) - u128(x) : u128(x); }

// x ** p for p >= 0; false past 128 bits.
bool power(i128 x, i128 p, i128* out) {
    // Square-and-multiply over the bits of p. For 3 ** 5: r becomes 3, b goes 9 then 81, and the
    // last bit gives r = 3 * 81 = 243.
    i128 r = 1, b = x;
    while (p > 0) {
        if ((p & 1) && __builtin_mul_overflow(r, b, &r)) return false;
        p >>= 1;
        // The test on p skips the squaring after the last bit. Without it, 2**100 to the power 1
        // would be refused although the result fits.
        if (p > 0 && __builtin_mul_overflow(b, b, &b)) {
            // b squared is past 128 bits: so is any result but 0, 1 and -1.
            return false;
        }
    }
    *out = r;
    return true;
}

// One row of `op`; the state of the row.
std::uint8_t one(Op op, i128 x, i128 y, i128* out) {
    // Everything is computed in 128 bits from 64-bit operands. Where the state is not kOk, *out
    // may be left unwritten, and run() then sets it to 0.
    switch (op) {
        case Op::Square: {
            u128 m = magnitude(x);
            // Holding m to 64 bits first is what keeps the product below from wrapping.
            if (m > kU64Max) return kBig;
            u128 sq = m * m;  // below 2**128
            // 4294967295 squared still fits uint64; 4294967296 squared is 2**64, one past it, and
            // goes to the per-row form.
            if (sq > u128(kU64Max)) return kBig;
            *out = i128(sq);
            return kOk;
        }
        // The lowest int64 becomes 2**63 without overflow here; build() then picks uint64 if the
        // other rows allow it.
        case Op::Abs: *out = x < 0 ? -x : x; return kOk;
        // A large uint64 value turns into a number below the int64 range and is still kOk; build()
        // finds no 64-bit type for it and falls back to Python integers.
        case Op::Negative: *out = -x; return kOk;
        case Op::Sign: *out = x > 0 ? 1 : x < 0 ? -1 : 0; return kOk;
        case Op::Same: *out = x; return kOk;
        // A power between 64 and 128 bits counts as kOk; whether a numpy type can hold it is
        // settled later by build().
        case Op::Power: return power(x, y, out) ? kOk : kBig;
        case Op::Round: {
            // round(x, y): whole numbers stay; to tens, hundreds, ... the
            // nearest multiple, halves to the even one.
            if (y >= 0) {
                *out = x;
                return kOk;
            }
            // This also bounds the loop below to 19 steps and catches the huge negative digit
            // count that column() substitutes for one past 64 bits.
            if (y <= -20) {  // |x| < 2**64 < 10**20 / 2
                *out = 0;
                return kOk;
            }
            // p ends as 10 ** -y, at most 10 ** 19, so the doubled remainder and q * p stay well
            // inside 128 bits.
            i128 p = 1;
            for (i128 k = 0; k < -y; ++k) p *= 10;
            i128 q = x / p, r = x % p;
            // C++ division truncates toward zero; this moves to the floor so that r lies in 0 to p
            // - 1 for negative x too.
            if (r < 0) r += p, q -= 1;
            // With y = -1, 25 gives q = 2, r = 5, a tie on an even q, so 20; 35 gives q = 3 and
            // rounds up to 40. For -25 the floor step gives q = -3, r = 5, and the odd q rises to
            // -2, so -20.
            if (2 * r > p || (2 * r == p && (q & 1))) q += 1;
            *out = q * p;
            return kOk;
        }
        case Op::Mod: {
            if (y == 0) return kMissing;
            i128 r = x % y;
            // The remainder takes the sign of the divisor, as in Python: -7 mod 3 starts as -1 and
            // becomes 2, while 7 mod -3 starts as 1 and becomes -2.
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            *out = r;
            return kOk;
        }
        case Op::Quotient: {
            if (y == 0) return kMissing;
            i128 q = x / y;
            // Floors the truncated quotient when signs differ and something is left over: -7 by 2
            // is -3 in C++ and becomes -4. An exact -6 by 2 stays -3.
            if (x % y != 0 && ((x < 0) != (y < 0))) q -= 1;
            *out = q;
            return kOk;
        }
        case Op::Gcd:
        case Op::Lcm: {
            u128 a = magnitude(x), b = magnitude(y);
            // Both magnitudes fit 64 bits: the operands are 64-bit values.
            u128 g = std::gcd(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
            if (op == Op::Gcd) {
                *out = i128(g);
                return kOk;
            }
            // Both being 0 makes g 0 as well, so this must return before the division by g.
            if (a == 0 || b == 0) {
                *out = 0;
                return kOk;
            }
            // Dividing before multiplying keeps the product small: for 4 and 6, g is 2 and l is 2
            // * 6 = 12.
            u128 l = (a / g) * b;  // both below 2**64: no wrap
            if (l > kU64Max) return kBig;
            *out = i128(l);
            return kOk;
        }
    }
    return kBig;
}

// column() calls this with the GIL released, so neither it nor the kernels under it may touch a
// Python object. For one-operand rules y is the scalar 0, which is never missing.
void run(Op op, const Src& x, const Src& y, std::size_t n, i128* out, std::uint8_t* state) {
    for (std::size_t r = 0; r < n; ++r) {
        // A missing value on either side makes the row missing for every rule, even a missing base
        // to the power 0.
        if (x.missing(r) || y.missing(r)) {
            out[r] = 0;
            state[r] = kMissing;
            continue;
        }
        state[r] = one(op, x.at(r), y.at(r), &out[r]);
        // Rows without a result hold 0, a value that fits every integer type, so build() can cast
        // the whole vector without special cases.
        if (state[r] != kOk) out[r] = 0;
    }
}

// Whether a non-missing value of p is negative.
bool any_negative(const Src& p, std::size_t n) {
    if (p.scalar) return p.k < 0;
    // Only an int64 buffer can hold negatives; a uint64 column has i null.
    if (!p.i) return false;
    for (std::size_t r = 0; r < n; ++r)
        if (!p.missing(r) && p.i[r] < 0) return true;
    return false;
}

// ------------------------------------------------------------ Python values

py::object pylong(i128 v) {
    // Tries the two 64-bit constructors first; the byte route below serves only results outside
    // both ranges.
    if (v >= kI64Min && v <= kI64Max) return qvkit::steal(PyLong_FromLongLong(static_cast<long long>(v)));
    if (v >= 0 && v <= kU64Max) return qvkit::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    unsigned char buf[16];
    // The shift lays the value out lowest byte first in two's complement, matching the
    // little-endian and signed flags passed below.
    for (int b = 0; b < 16; ++b) buf[b] = static_cast<unsigned char>(static_cast<u128>(v) >> (8 * b));
    return qvkit::steal(_PyLong_FromByteArray(buf, 16, 1, 1));
}

// A Python int within [-2**63, 2**64) as a 128-bit value; false past it.
bool small_int(PyObject* v, i128* out) {
    // Reads as signed first and tries unsigned only on a positive overflow, so 2**63 up to 2**64 -
    // 1 is accepted by the second step.
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(v, &overflow);
    // -1 is both a legal value and the error marker, so the pending exception decides which it is.
    if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) {
        *out = s;
        return true;
    }
    if (overflow < 0) return false;
    unsigned long long u = PyLong_AsUnsignedLongLong(v);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // An overflow here just means the value is 2**64 or more, which is an answer rather than
        // an error; other exceptions are passed on.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    *out = u;
    return true;
}

// Missing means None, a float NaN or pandas' NA. An ordinary float is not missing, and since
// as_int() refuses it too, it makes its whole object column unreadable for this rule.
bool is_missing(PyObject* o) {
    if (o == Py_None) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    // The short type name is compared first so that the full path is looked up only for a likely
    // match.
    return std::strcmp(Py_TYPE(o)->tp_name, "NAType") == 0 && qvkit::type_path(o) == "pandas._libs.missing.NAType";
}

// An integer value as the interpreter holds it (Python's int, or a numpy
// integer scalar): a new reference; null for anything else (bool too).
PyObject* as_int(PyObject* o) {
    // Python's bool is a subclass of int, so it has to be turned away before the int check.
    if (PyBool_Check(o)) return nullptr;
    if (PyLong_Check(o)) {
        // The reference is added so that every non-null return is owned by the caller, whichever
        // branch produced it.
        Py_INCREF(o);
        return o;
    }
    qvkit::NpNumber x;
    if (!qvkit::numpy_number(o, &x)) return nullptr;
    if (x.kind == qvkit::NpNumber::Int) return PyLong_FromLongLong(x.i);
    if (x.kind == qvkit::NpNumber::UInt) return PyLong_FromUnsignedLongLong(x.u);
    return nullptr;
}

// POWER's refusal of a result past Python's 4300-digit limit for turning
// integers to text: estimated from the base's bits times the exponent, before
// anything is computed (2**62 to the 10**9 would need gigabytes per row).
void check_power_size(py::handle x, py::handle p, std::size_t row) {
    // Missing operands and exponents of 0 or less are let through, so this can be called on any
    // row without filtering first.
    if (x.is_none() || p.is_none() || _PyLong_Sign(p.ptr()) <= 0) return;
    const std::size_t bits = _PyLong_NumBits(x.ptr());
    if (bits <= 1) return;  // 0, 1 and -1
    double pd = PyLong_AsDouble(p.ptr());
    if (pd == -1.0 && PyErr_Occurred()) {
        // An exponent too large for a double becomes infinity, which always fails the limit below
        // because the base is at least 2 in magnitude here.
        PyErr_Clear();
        pd = std::numeric_limits<double>::infinity();
    }
    // Digits of |x|: from the value itself while it fits a float.
    const double digits = bits <= 1000 ? std::log10(std::fabs(PyLong_AsDouble(x.ptr()))) : double(bits) * 0.30102999566398120;
    // 10 to the 4299 estimates 4299 + 1 = 4300 digits and passes; 10 to the 4300 estimates 4301
    // and is refused.
    if (std::floor(digits * pd) + 1 <= 4300.0) return;
    qvkit::raise(PyExc_OverflowError,
                 "POWER of an integer column: row " + std::to_string(row) + " would have more than 4300 digits (" +
                     py::str(x).cast<std::string>().substr(0, 30) + " to the power " +
                     py::str(p).cast<std::string>().substr(0, 30) +
                     "); compute in floats, e.g. POWER(col, 1.0*p), or use a smaller exponent");
}

// Compares through str(), so it serves both dtype objects and plain kind letters.
bool eq(py::handle v, const char* text) { return py::str(v).cast<std::string>() == text; }

// ------------------------------------------------------------------ operands

enum class Family { Numpy, Nullable, Arrow, Objects };

// One argument as read, in one of three shapes: a scalar (k and pyk), a 64-bit column (vals and
// mask), or a column with larger values (objects). It owns the arrays that the Src from src()
// points into, so it must outlive that Src.
struct Operand {
    bool scalar = false;
    i128 k = 0;         // a scalar past 64 bits: only its sign (1 or -1)
    py::object pyk;     // the scalar as Python's int
    Family family = Family::Numpy;
    // Stays empty for a bare numpy array, which makes wrap() return a bare array as well.
    py::object like;    // the Series, for its index and name
    // The column's original type, such as int8, while vals is widened to 64 bits; build() tries to
    // return to it.
    py::object own;     // numpy dtype of the values
    py::object vals;    // int64 or uint64, one-dimensional, contiguous
    py::object mask;    // bool array, or empty when nothing is missing
    py::list objects;   // an object column with values past 64 bits: its values (None for missing)
    // For a scalar, pyk alone holds the exact value; for a column, objects holds the rows and vals
    // stays empty.
    bool big = false;
    // Left at 0 for a scalar, so the row count has to come from the other operand.
    Py_ssize_t n = 0;

    Src src() const {
        Src s;
        s.scalar = scalar;
        s.k = k;
        // A column with big set gets a Src with neither pointer, on which at() must not be called;
        // value() takes such rows from objects instead.
        if (scalar || big) return s;
        if (eq(vals.attr("dtype"), "uint64")) s.u = data<std::uint64_t>(vals);
        else s.i = data<std::int64_t>(vals);
        if (mask) s.mask = data<std::uint8_t>(mask);
        return s;
    }
    template <typename T>
    static T* data(py::handle arr) {
        // The raw address carries no reference: the array has to stay alive while the pointer is
        // used, and T has to match its element type.
        auto addr = py::cast<std::uintptr_t>(arr.attr("__array_interface__")["data"][py::int_(0)]);
        return reinterpret_cast<T*>(addr);
    }
    // Row r as a Python int, or None; `s` is src().
    py::object value(Py_ssize_t r, const Src& s) const {
        // The order matters: a scalar or a big operand is answered before `s` is looked at, since
        // `s` has no usable buffer for them.
        if (scalar) return pyk;
        if (big) return borrow(PyList_GET_ITEM(objects.ptr(), r));
        if (s.missing(static_cast<std::size_t>(r))) return py::none();
        return pylong(s.at(static_cast<std::size_t>(r)));
    }
};

// Returns false without changing *o when the value is not an integer.
bool read_scalar(py::handle v, Operand* o) {
    PyObject* i = as_int(v.ptr());
    if (!i) return false;
    py::object keep = qvkit::steal(i);
    o->scalar = true;
    o->pyk = keep;
    if (small_int(i, &o->k)) return true;
    // Past 64 bits: its rows go by the per-row form.
    o->big = true;
    // The sign is enough for the callers that test k against 0, such as the negative exponent
    // check in dask_type().
    o->k = _PyLong_Sign(i) < 0 ? -1 : 1;
    return true;
}

bool read_objects(py::handle np, py::handle c, Operand* o) {
    // tolist() makes a fresh list, so the replacements below do not reach the caller's column.
    py::list items = c.attr("tolist")();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    bool wide = false;
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* v = PyList_GET_ITEM(items.ptr(), r);
        if (is_missing(v)) {
            // PyList_SetItem takes over the reference it is given and drops the old item, so v
            // must not be used after it.
            PyList_SetItem(items.ptr(), r, py::none().release().ptr());
            continue;
        }
        PyObject* i = as_int(v);
        // A single value that is neither missing nor an integer, such as text, a bool or 1.5,
        // refuses the whole column.
        if (!i) return false;
        PyList_SetItem(items.ptr(), r, i);
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(i, &overflow);
        // The test is against int64 alone: one 2**63 already switches the column to Python
        // objects, even though uint64 could hold it.
        wide = wide || overflow;
    }
    // Only missing values: an int64 column whose rows are all missing.
    o->family = Family::Objects;
    o->own = np.attr("dtype")("int64");
    o->n = n;
    if (wide) {
        // Returning here leaves vals and mask empty; from now on missing rows are the None entries
        // of the list.
        o->big = true;
        o->objects = items;
        return true;
    }
    // Written in place: an empty column has no buffer to view.
    o->vals = np.attr("zeros")(n, py::arg("dtype") = "int64");
    py::object mask = np.attr("zeros")(n, py::arg("dtype") = "bool");
    std::int64_t* vals = Operand::data<std::int64_t>(o->vals);
    std::uint8_t* m = Operand::data<std::uint8_t>(mask);
    bool missing = false;
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* v = PyList_GET_ITEM(items.ptr(), r);
        if (v == Py_None) {
            m[r] = 1;
            missing = true;
        } else {
            // Cannot overflow, because the first pass found every value within int64.
            vals[r] = PyLong_AsLongLong(v);
        }
    }
    // An empty mask tells src() that nothing is missing, so it is stored only when at least one
    // row was marked.
    if (missing) o->mask = mask;
    return true;
}

// False means the integer rule does not cover this input, and column() then returns an empty
// object to its caller.
bool read_column(py::handle c, Operand* o) {
    const std::string path = qvkit::type_path(c);
    const bool series = path == "pandas.core.series.Series";
    if (!series && path != "numpy.ndarray") return false;
    py::object np = import("numpy");
    py::object dtype = c.attr("dtype");
    if (series) o->like = borrow(c);
    // numpy dtypes are handled in this block; pandas' extension dtypes fall through to the part
    // below.
    if (py::isinstance(dtype, np.attr("dtype"))) {
        if (py::cast<int>(c.attr("ndim")) != 1) return false;
        const std::string kind = py::str(dtype.attr("kind"));
        if (kind == "O") return read_objects(np, c, o);
        if (kind != "i" && kind != "u") return false;
        o->own = borrow(dtype);
        // Only 8-byte unsigned values need uint64. Narrower ones, up to uint32, fit int64 and
        // share its path.
        const bool u64 = kind == "u" && py::cast<int>(dtype.attr("itemsize")) == 8;
        // May be a view of the caller's own data when type and layout already match, so vals is
        // only ever read.
        o->vals = np.attr("ascontiguousarray")(c, py::arg("dtype") = u64 ? "uint64" : "int64");
        o->n = py::len(o->vals);
        return true;
    }
    if (!series) return false;
    py::object kind = py::getattr(dtype, "kind", py::none());
    if (kind.is_none() || !(eq(kind, "i") || eq(kind, "u"))) return false;
    const std::string dpath = qvkit::type_path(dtype);
    if (dpath == "pandas.core.dtypes.dtypes.ArrowDtype") o->family = Family::Arrow;
    else if (dpath.rfind("pandas.core.arrays.integer.", 0) == 0) o->family = Family::Nullable;
    else return false;
    o->own = dtype.attr("numpy_dtype");
    const bool u64 = eq(kind, "u") && py::cast<int>(o->own.attr("itemsize")) == 8;
    // Missing rows are filled with 0 so that an integer array can be made at all; the mask taken
    // next is what tells them from real zeros.
    o->vals = np.attr("ascontiguousarray")(
        c.attr("to_numpy")(py::arg("dtype") = u64 ? "uint64" : "int64", py::arg("na_value") = 0));
    py::object mask = np.attr("ascontiguousarray")(c.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool"));
    if (qvkit::truthy(mask.attr("any")())) o->mask = mask;
    o->n = py::len(o->vals);
    return true;
}

bool read(py::handle v, Operand* o) {
    // numpy scalars also carry a dtype, so they are told apart from columns by their type path
    // before read_column() is tried.
    if (py::hasattr(v, "dtype") && !PyLong_Check(v.ptr()) && qvkit::type_path(v).rfind("numpy.", 0) == 0 &&
        qvkit::type_path(v) != "numpy.ndarray")
        return read_scalar(v, o);  // a numpy scalar
    if (PyLong_Check(v.ptr())) return read_scalar(v, o);
    return read_column(v, o);
}

// ------------------------------------------------------------------- results

const char* per_row_name(Op op) {
    // These are the attribute names looked up on formula_class(). spark_column() cuts off the
    // first four characters, so a new name needs a prefix of the same length.
    switch (op) {
        case Op::Square: return "qvn_square";
        case Op::Abs: return "qvn_abs";
        case Op::Negative: return "qvn_negative";
        case Op::Sign: return "qvn_sign";
        case Op::Same: return "qvn_int2";
        case Op::Power: return "qvn_power";
        case Op::Mod: return "qvn_mod";
        case Op::Quotient: return "qvn_quotient";
        case Op::Gcd: return "qvn_gcd";
        case Op::Lcm: return "qvn_lcm";
        case Op::Round: return "qvn_round";
    }
    return "";
}

}  // namespace

// Decides whether a[3] is read at all, so callers must supply it for exactly these rules.
bool two_operands(Op op) {
    return op == Op::Power || op == Op::Mod || op == Op::Quotient || op == Op::Gcd || op == Op::Lcm ||
           op == Op::Round;
}

namespace {

// The range of a numpy integer dtype.
bool holds(py::handle dtype, i128 low, i128 high) {
    const std::string kind = py::str(dtype.attr("kind"));
    const int bits = 8 * py::cast<int>(dtype.attr("itemsize"));
    if (kind == "u") return low >= 0 && high <= (bits == 64 ? kU64Max : (i128(1) << bits) - 1);
    if (kind != "i") return false;
    // For int8, bits is 8 and top is 127, so the accepted range is -128 to 127.
    const i128 top = (i128(1) << (bits - 1)) - 1;
    return low >= -top - 1 && high <= top;
}

template <typename T>
void fill(py::handle arr, const std::vector<i128>& vals) {
    T* out = Operand::data<T>(arr);
    // The cast loses nothing because build() has already checked the range of the kOk rows with
    // holds(), and the other rows are 0.
    for (std::size_t r = 0; r < vals.size(); ++r) out[r] = static_cast<T>(vals[r]);
}

}  // namespace

py::object wrap(py::handle like, py::handle values) {
    if (!like) return borrow(values);
    // The values' own type: pandas would otherwise infer one from an object
    // array, and fails on an integer past the float range.
    return import("pandas").attr("Series")(values, py::arg("index") = like.attr("index"),
                                           py::arg("name") = like.attr("name"),
                                           py::arg("dtype") = values.attr("dtype"));
}

namespace {

// The column of the results: `vals` where state is kOk, missing where it
// is kMissing, `objs` (Python ints) where it is kBig.
py::object build(const std::vector<i128>& vals, const std::vector<std::uint8_t>& state, const std::vector<py::object>& objs,
                 py::handle own, Family family, py::handle like) {
    py::object np = import("numpy"), pd = import("pandas");
    const std::size_t n = vals.size();
    bool missing = false, big = false, seen = false;
    i128 low = 0, high = 0;
    // The range is taken from kOk rows only. With none, low and high stay 0 and the column's own
    // type is kept.
    for (std::size_t r = 0; r < n; ++r) {
        if (state[r] == kMissing) missing = true;
        else if (state[r] == kBig) big = true;
        else if (!seen) low = high = vals[r], seen = true;
        else low = vals[r] < low ? vals[r] : low, high = vals[r] > high ? vals[r] : high;
    }
    py::object type;
    if (!big) {
        // The first type that holds the whole range wins. An int8 column with 100 squared needs
        // 10000 and moves to int64; 2**63 alone moves to uint64; -1 together with 2**63 fits none
        // of them.
        for (py::object cand : {borrow(own), np.attr("dtype")("int64"), np.attr("dtype")("uint64")}) {
            if (holds(cand, low, high)) {
                type = cand;
                break;
            }
        }
    }
    if (!type) {
        // Past 64 bits: Python's integers, None where missing.
        py::object out = np.attr("empty")(n, py::arg("dtype") = py::handle((PyObject*)&PyBaseObject_Type));
        PyObject** cells = Operand::data<PyObject*>(out);
        // One value without a 64-bit home turns the entire column into objects, including its
        // small rows, and this goes for nullable and Arrow columns too.
        for (std::size_t r = 0; r < n; ++r) {
            py::object v = state[r] == kOk ? pylong(vals[r]) : state[r] == kBig ? objs[r] : py::none();
            // numpy fills a new object array with None, so each cell already owns a reference that
            // is dropped as the new one is handed over.
            Py_SETREF(cells[r], v.release().ptr());
        }
        return wrap(like, out);
    }
    py::object arr = np.attr("zeros")(n, py::arg("dtype") = type);
    const std::string code = py::str(type.attr("kind")).cast<std::string>() + std::to_string(py::cast<int>(type.attr("itemsize")));
    if (code == "i1") fill<std::int8_t>(arr, vals);
    else if (code == "i2") fill<std::int16_t>(arr, vals);
    else if (code == "i4") fill<std::int32_t>(arr, vals);
    else if (code == "i8") fill<std::int64_t>(arr, vals);
    else if (code == "u1") fill<std::uint8_t>(arr, vals);
    else if (code == "u2") fill<std::uint16_t>(arr, vals);
    else if (code == "u4") fill<std::uint32_t>(arr, vals);
    else fill<std::uint64_t>(arr, vals);
    // Made even when nothing is missing, because IntegerArray requires a mask.
    py::object mask = np.attr("zeros")(n, py::arg("dtype") = "bool");
    if (missing) {
        auto* m = Operand::data<std::uint8_t>(mask);
        for (std::size_t r = 0; r < n; ++r) m[r] = state[r] == kMissing;
    }
    if (family == Family::Arrow) {
        py::object pa = import("pyarrow");
        py::object a = pa.attr("array")(arr, py::arg("mask") = missing ? mask : py::object(py::none()),
                                        py::arg("type") = pa.attr("from_numpy_dtype")(type));
        return wrap(like, pd.attr("arrays").attr("ArrowExtensionArray")(a));
    }
    // A plain numpy column with a missing result, for example a row with divisor 0, becomes a
    // pandas nullable column, since numpy integers cannot hold one.
    if (family == Family::Nullable || missing)
        return wrap(like, pd.attr("arrays").attr("IntegerArray")(arr, mask));
    return wrap(like, arr);
}

// ---------------------------------------------------------------------- Dask

bool is_dask(py::handle v) { return qvkit::type_path(v).rfind("dask", 0) == 0; }

// The type of a Dask column's result, from the operands' types alone.
std::string dask_type(Op op, py::handle col, py::handle other, bool has_other) {
    // Dask wants the result type before any partition is computed, so it is derived from dtypes
    // and the scalar operand only. An empty string means the rule does not apply.
    py::object dtype = col.attr("dtype");
    py::object kind = py::getattr(dtype, "kind", py::none());
    if (!kind.is_none() && eq(kind, "O") && py::isinstance(dtype, import("numpy").attr("dtype"))) {
        // Python's integers: an object column, each partition by the rule
        // (Dask's stand-in values for an object column are text, which
        // numpy's functions refuse).
        if (has_other) {
            // Beside an object column, only a plain integer is accepted as the second operand.
            Operand o;
            if (is_dask(other) || !read(other, &o) || !o.scalar) return {};
        }
        return "object";
    }
    if (kind.is_none() || !(eq(kind, "i") || eq(kind, "u"))) return {};
    const std::string dpath = qvkit::type_path(dtype);
    Family family = Family::Numpy;
    if (dpath == "pandas.core.dtypes.dtypes.ArrowDtype") family = Family::Arrow;
    else if (dpath.rfind("pandas.core.arrays.integer.", 0) == 0) family = Family::Nullable;
    else if (!py::isinstance(dtype, import("numpy").attr("dtype"))) return {};
    // Unsigned input stays non-negative under every rule except negation; a second operand must be
    // non-negative too for this to hold.
    bool non_negative = eq(kind, "u") && op != Op::Negative;
    bool may_be_missing = false;
    if (has_other) {
        if (is_dask(other)) {
            py::object k2 = py::getattr(other.attr("dtype"), "kind", py::none());
            if (k2.is_none() || !(eq(k2, "i") || eq(k2, "u"))) return {};
            non_negative = non_negative && eq(k2, "u");
            // Whether a divisor column contains 0 cannot be known yet, so the type has to allow
            // missing values.
            may_be_missing = op == Op::Mod || op == Op::Quotient;
            if (!py::isinstance(other.attr("dtype"), import("numpy").attr("dtype"))) may_be_missing = true;
        } else {
            Operand o;
            if (!read(other, &o) || !o.scalar) return {};
            // A negative exponent gives fractions, which the integer rule leaves to the caller.
            if (op == Op::Power && o.k < 0) return {};
            non_negative = non_negative && o.k >= 0;
            // A scalar divisor of 0 makes every row missing; any other scalar divisor adds none.
            may_be_missing = (op == Op::Mod || op == Op::Quotient) && o.k == 0;
        }
    }
    const std::string base = non_negative ? "uint64" : "int64";
    if (family == Family::Arrow) return base + "[pyarrow]";
    if (family == Family::Nullable || may_be_missing) return non_negative ? "UInt64" : "Int64";
    return base;
}

py::object dask_column(const qvkit::Args& a, Op op, const char* name) {
    py::handle col = a[2];
    const bool has_other = two_operands(op);
    std::string type = dask_type(op, col, has_other ? a[3] : py::handle(), has_other);
    if (type.empty()) return {};
    py::object glue = py::module_::import("quorvanecore._daskglue.formulas");
    py::object pd = import("pandas");
    py::list call;
    // map_partitions receives integer_partition as its function and puts each partition of the
    // column ahead of the arguments appended here, which is why a[2] is not among them.
    call.append(glue.attr("integer_partition"));
    call.append(partition_function(a));
    call.append(py::str(type));
    call.append(py::str(name));
    for (std::size_t i = 3; i < a.size(); ++i) call.append(a[i]);
    py::dict kw;
    // An empty Series with the final type and name spares Dask from running the function on
    // made-up values to find them out.
    kw["meta"] = pd.attr("Series")(py::list(), py::arg("dtype") = py::str(type), py::arg("name") = col.attr("name"));
    return qvkit::steal(PyObject_Call(col.attr("map_partitions").ptr(), py::tuple(call).ptr(), kw.ptr()));
}

// ---------------------------------------------------------------------- Spark

bool is_spark(py::handle v) { return qvkit::type_path(v).rfind("pyspark.pandas.", 0) == 0; }

// Spark's columns hold 64-bit signed integers at most: the rule computed in
// them, refused at the step past them (quorvanecore._sparkforms); empty
// where the caller's own path applies.
py::object spark_column(const qvkit::Args& a, Op op, const char* name) {
    py::list call;
    // Relies on every name from per_row_name() starting with a four-character prefix.
    call.append(py::str(per_row_name(op) + 4));  // "square": the name less its prefix
    call.append(py::str(name));
    call.append(a[2]);
    if (two_operands(op)) call.append(a[3]);
    py::object r = import("quorvanecore._sparkforms").attr("column")(*call);
    return r.is_none() ? py::object() : r;
}

}  // namespace

// Tries Spark, Dask and the fast form in turn, then reads the operands and computes here. An empty
// result tells the caller to use its own path.
py::object column(const qvkit::Args& a, Op op, const char* name) {
    const bool has_other = two_operands(op);
    if (is_spark(a[2]) || (has_other && is_spark(a[3]))) return spark_column(a, op, name);
    if (is_dask(a[2])) return dask_column(a, op, name);
    // A Dask column as the second operand only is left to the caller, since partitions are mapped
    // over the first.
    if (has_other && is_dask(a[3])) return {};
    if (py::object r = fast_column(a, op)) return r;
    Operand x, y;
    if (!read(a[2], &x)) return {};
    if (has_other) {
        if (!read(a[3], &y)) return {};
        if (x.scalar && y.scalar) return {};
        if (op == Op::Round && y.big) {
            // Digits past 64 bits: every integer stays (positive) or is 0
            // (negative; no integer has 2**63 digits). Per row it would
            // compute 10 ** digits.
            y.big = false;
            y.k = y.k > 0 ? i128(1) << 100 : -(i128(1) << 100);
        }
        // Rounding takes one digit count for the whole column, and two columns must have equal
        // lengths because rows are paired by position.
        if (!y.scalar && (op == Op::Round || (!x.scalar && y.n != x.n))) return {};
    } else {
        if (x.scalar) return {};
        // An unused second operand becomes the scalar 0, so the kernel loop needs no separate form
        // for one operand.
        y.scalar = true;
    }
    // A plain number first (POWER(3, col)): the column's own type and kind.
    const std::size_t n = static_cast<std::size_t>(x.scalar ? y.n : x.n);
    // The column's own type; with two columns, numpy's joint integer type.
    py::object own = x.scalar ? y.own : x.own;
    // These two start from int64 whatever the column's own type, so an int8 column does not give
    // an int8 result.
    if (op == Op::Gcd || op == Op::Lcm) {
        own = import("numpy").attr("dtype")("int64");
    } else if (!x.scalar && !y.scalar) {
        // int8 with int16 gives int16, but int64 with uint64 gives float64 in numpy; the next line
        // puts int64 in its place.
        own = import("numpy").attr("result_type")(x.own, y.own);
        if (!(eq(own.attr("kind"), "i") || eq(own.attr("kind"), "u"))) own = import("numpy").attr("dtype")("int64");
    }
    Family family = x.scalar ? y.family : x.family;
    // With two columns, Arrow outranks nullable, and nullable outranks plain numpy and object
    // columns.
    if (!x.scalar && !y.scalar &&
        (y.family == Family::Arrow || (y.family == Family::Nullable && family != Family::Arrow)))
        family = y.family;
    // The first operand's index and name win when both are Series; the indexes are not aligned.
    py::handle like = x.like ? x.like : y.like;

    std::vector<py::object> objs;
    if (!x.big && !y.big) {
        Src sx = x.src(), sy = y.src();
        if (op == Op::Power && any_negative(sy, n)) return {};  // floats, as per row
        std::vector<i128> vals(n, 0);
        std::vector<std::uint8_t> state(n, kOk);
        {
            // Only raw buffers are used inside this block; x and y keep the arrays behind them
            // alive.
            py::gil_scoped_release nogil;
            run(op, sx, sy, n, vals.data(), state.data());
        }
        bool big = false;
        for (std::uint8_t s : state) big = big || s == kBig;
        if (big) {
            objs.resize(n);
            // Every oversized row is checked before the first one is computed, so a refusal comes
            // before any costly power.
            if (op == Op::Power)
                for (std::size_t r = 0; r < n; ++r)
                    if (state[r] == kBig)
                        check_power_size(x.value(static_cast<Py_ssize_t>(r), sx), y.value(static_cast<Py_ssize_t>(r), sy), r);
            // Only the rows the kernel could not finish are redone with Python integers; the rest
            // keep their computed values.
            py::object fn = formula_class().attr(per_row_name(op));
            for (std::size_t r = 0; r < n; ++r) {
                if (state[r] != kBig) continue;
                py::object xv = x.value(static_cast<Py_ssize_t>(r), sx);
                objs[r] = has_other ? fn(xv, y.value(static_cast<Py_ssize_t>(r), sy)) : fn(xv);
            }
        }
        return build(vals, state, objs, own, family, like);
    }
    // Values past 64 bits: each row by the per-row form.
    std::vector<i128> vals(n, 0);
    std::vector<std::uint8_t> state(n, kOk);
    py::object fn = formula_class().attr(per_row_name(op));
    const Src sx = x.src(), sy = y.src();
    objs.resize(n);
    if (op == Op::Power)
        for (std::size_t r = 0; r < n; ++r)
            check_power_size(x.value(static_cast<Py_ssize_t>(r), sx), y.value(static_cast<Py_ssize_t>(r), sy), r);
    for (std::size_t r = 0; r < n; ++r) {
        py::object xv = x.value(static_cast<Py_ssize_t>(r), sx);
        py::object yv = has_other ? y.value(static_cast<Py_ssize_t>(r), sy) : py::none();
        if (xv.is_none() || (has_other && yv.is_none())) {
            state[r] = kMissing;
            continue;
        }
        // Same outcome as the kernel gives for a zero divisor, so both paths agree on missing
        // rows.
        if ((op == Op::Mod || op == Op::Quotient) && !qvkit::truthy(yv)) {
            state[r] = kMissing;
            continue;
        }
        // Gives up on the whole column at the first negative exponent, dropping the rows already
        // done.
        if (op == Op::Power && yv < py::int_(0)) return {};
        if (op == Op::Round && (y.k >= i128(1) << 100 || y.k <= -(i128(1) << 100))) {
            state[r] = y.k > 0 ? kBig : kOk;  // the value itself, or 0
            if (y.k > 0) objs[r] = xv;
            continue;
        }
        py::object v = has_other ? fn(xv, yv) : fn(xv);
        i128 s = 0;
        // Large inputs can give small results: 2**70 mod 10 is 4. If all rows come out small,
        // build() still returns a 64-bit column.
        if (PyLong_Check(v.ptr()) && small_int(v.ptr(), &s)) {
            vals[r] = s;
        } else {
            state[r] = kBig;
            objs[r] = v;
        }
    }
    return build(vals, state, objs, own, family, like);
}

// Reduces a result to a plain numpy array. The original integer type is kept unless a value is
// missing, in which case the array holds objects.
py::object plain(py::handle result) {
    py::object np = import("numpy");
    if (qvkit::type_path(result) == "numpy.ndarray") return borrow(result);
    py::object values = qvkit::type_path(result) == "pandas.core.series.Series" ? result.attr("array") : borrow(result);
    if (py::isinstance(result.attr("dtype"), np.attr("dtype"))) return np.attr("asarray")(values);
    if (!qvkit::truthy(values.attr("isna")().attr("any")()))
        return values.attr("to_numpy")(py::arg("dtype") = values.attr("dtype").attr("numpy_dtype"));
    // numpy's integers hold no missing value, and its floats would round
    // past 2**53: Python's integers and None.
    if (py::object objects = objects_of_nullable(values)) return objects;
    // Taken separately because the filled-in zeros of the next list cannot be told from real ones.
    py::list mask = values.attr("isna")().attr("tolist")();
    py::list items = values.attr("to_numpy")(py::arg("dtype") = values.attr("dtype").attr("numpy_dtype"),
                                             py::arg("na_value") = 0).attr("tolist")();
    // tolist() yields Python's own True and False, so comparing by identity is enough.
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(items.ptr()); ++r)
        if (PyList_GET_ITEM(mask.ptr(), r) == Py_True) PyList_SetItem(items.ptr(), r, py::none().release().ptr());
    // The object array is made first and then filled, so numpy does not infer another type from
    // the items.
    py::object out = np.attr("empty")(py::len(items), py::arg("dtype") = py::handle((PyObject*)&PyBaseObject_Type));
    out[py::slice(py::none(), py::none(), py::none())] = items;
    return out;
}

// Converts an object column of integers to float64 with NaN for missing. Anything else, including
// a column with one non-integer value, comes back unchanged.
py::object floats_of_integer_objects(py::handle col, const char* name) {
    const std::string path = qvkit::type_path(col);
    if (path != "pandas.core.series.Series" && path != "numpy.ndarray") return borrow(col);
    py::object np = import("numpy");
    py::object dtype = col.attr("dtype");
    if (!py::isinstance(dtype, np.attr("dtype")) || !eq(dtype.attr("kind"), "O") ||
        py::cast<int>(col.attr("ndim")) != 1)
        return borrow(col);
    py::list items = col.attr("tolist")();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    py::object out = np.attr("empty")(n, py::arg("dtype") = "float64");
    double* o = Operand::data<double>(out);
    bool any = false;
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* v = PyList_GET_ITEM(items.ptr(), r);
        if (is_missing(v)) {
            o[r] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        PyObject* i = as_int(v);
        if (!i) return borrow(col);
        py::object keep = qvkit::steal(i);
        // Integers past 2**53 may be rounded here; only those outside the float range raise an
        // error.
        o[r] = PyLong_AsDouble(i);
        if (o[r] == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            qvkit::raise(PyExc_OverflowError,
                         std::string(name) +
                             " computes in floats, and the column holds an integer too large for a float (past "
                             "1.8e308, row " + std::to_string(r) +
                             "): make the values smaller first (QUOTIENT by a power of ten), or compute this "
                             "formula per row");
        }
        any = true;
    }
    // With no integer at all, empty or all missing, there is nothing to show the column is
    // numeric, so it is returned as it was.
    if (!any) return borrow(col);
    return wrap(path == "pandas.core.series.Series" ? col : py::handle(), out);
}

}  // namespace tabshaper2::intrule
