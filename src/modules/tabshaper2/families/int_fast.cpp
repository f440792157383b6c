// The integer rule's common case (see int_fast.hpp).
#include "int_fast.hpp"

#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "int_kernels.hpp"

namespace tabshaper2::intrule {
namespace {

using intk::Kind;
using intk::Type;

// A buffer of a one-dimensional array, held for the call.
struct Buffer {
    Py_buffer view{};
    bool held = false;
    py::object copy;  // a contiguous copy, where the array was strided

    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held) PyBuffer_Release(&view);
    }
    // False, with no error set, where `arr` has no such buffer (other
    // objects, numpy's dates, two dimensions).
    bool take(py::handle arr, int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) {
        if (PyObject_GetBuffer(arr.ptr(), &view, flags) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        held = true;
        return view.ndim == 1;
    }
    // The same of a strided numpy array, through a contiguous copy.
    bool take_any(py::handle arr) {
        if (take(arr)) return true;
        if (held || qvkit::type_path(arr) != "numpy.ndarray") return false;
        copy = import("numpy").attr("ascontiguousarray")(arr);
        return take(copy);
    }
    std::size_t length() const { return static_cast<std::size_t>(view.shape[0]); }
};

// The element type of a buffer of numpy's integers in this machine's byte
// order; false for any other.
bool integer_type(const Py_buffer& v, Type* t) {
    const char* f = v.format ? v.format : "B";
    char order = '@';
    if (*f && std::strchr("@=<>!", *f)) order = *f++;
    if (f[0] == 0 || f[1] != 0 || !std::strchr("bhilqBHILQ", f[0])) return false;
    constexpr bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if ((order == '<' && !little) || ((order == '>' || order == '!') && little)) return false;
    const bool sign = f[0] >= 'a';
    switch (v.itemsize) {
        case 1: *t = sign ? Type::I8 : Type::U8; return true;
        case 2: *t = sign ? Type::I16 : Type::U16; return true;
        case 4: *t = sign ? Type::I32 : Type::U32; return true;
        case 8: *t = sign ? Type::I64 : Type::U64; return true;
        default: return false;
    }
}

const char* dtype_name(Type t) {
    switch (t) {
        case Type::I8: return "int8";
        case Type::I16: return "int16";
        case Type::I32: return "int32";
        case Type::I64: return "int64";
        case Type::U8: return "uint8";
        case Type::U16: return "uint16";
        case Type::U32: return "uint32";
        case Type::U64: return "uint64";
    }
    return "int64";
}

// One column operand: numpy's integers, or pandas' nullable integers (their
// values and missing flags).
struct Column {
    Buffer values, missing;
    Type type = Type::I64;
    bool nullable = false;
    py::handle like;  // the Series, for the result's index and name
    std::size_t n = 0;
    const std::uint8_t* missing_flags() const {
        return nullable ? static_cast<const std::uint8_t*>(missing.view.buf) : nullptr;
    }
};

// An array of numpy's integers, or pandas' nullable integer array.
bool read_array(py::handle arr, Column* col) {
    const std::string kind = qvkit::type_path(arr);
    if (kind == "pandas.core.arrays.integer.IntegerArray") {
        col->nullable = true;
        py::object data = getattr_name(arr, TS2_NAME("_data")), flags = getattr_name(arr, TS2_NAME("_mask"));
        if (!col->values.take_any(data) || !col->missing.take_any(flags)) return false;
        const char* f = col->missing.view.format;
        if (!f || std::strcmp(f, "?") != 0 || col->missing.length() != col->values.length()) return false;
    } else if (kind != "numpy.ndarray" || !col->values.take_any(arr)) {
        return false;
    }
    col->n = col->values.length();
    return integer_type(col->values.view, &col->type);
}

bool read_column(py::handle c, Column* col) {
    const std::string path = qvkit::type_path(c);
    if (path == "numpy.ndarray") return read_array(c, col);
    if (path != "pandas.core.series.Series") return false;
    col->like = c;
    return read_array(getattr_name(c, TS2_NAME("values")), col);
}

template <typename T>
void python_ints(const Column& col, PyObject** cells) {
    const T* v = static_cast<const T*>(col.values.view.buf);
    const std::uint8_t* missing = col.missing_flags();
    for (std::size_t r = 0; r < col.n; ++r) {
        if (missing[r]) continue;  // None already
        PyObject* i = std::is_signed_v<T> ? PyLong_FromLongLong(static_cast<long long>(v[r]))
                                          : PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v[r]));
        if (!i) throw py::error_already_set();
        Py_SETREF(cells[r], i);
    }
}

// A plain integer (Python's, or a numpy integer scalar) within
// [-2**63, 2**64) as its sign and magnitude; false for anything else.
bool read_number(py::handle v, bool* negative, std::uint64_t* magnitude) {
    PyObject* o = v.ptr();
    if (PyBool_Check(o)) return false;
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long s = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            *negative = s < 0;
            *magnitude = s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
            return true;
        }
        if (overflow < 0) return false;
        const unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        *negative = false;
        *magnitude = u;
        return true;
    }
    qvkit::NpNumber x;
    if (!qvkit::numpy_number(o, &x)) return false;
    if (x.kind == qvkit::NpNumber::Int) {
        *negative = x.i < 0;
        *magnitude = x.i < 0 ? 0 - static_cast<std::uint64_t>(x.i) : static_cast<std::uint64_t>(x.i);
        return true;
    }
    if (x.kind != qvkit::NpNumber::UInt) return false;
    *negative = false;
    *magnitude = x.u;
    return true;
}

// The loop's kind for `op` with a plain number (negative, k) as second
// operand, and the number as the loop takes it; false where the exact path
// takes the form.
bool kind_with_number(Op op, bool negative, std::uint64_t k, intk::Job* j) {
    constexpr std::uint64_t kHalf = std::uint64_t(1) << 63;
    j->k_negative = negative;
    j->k = k;
    switch (op) {
        case Op::Power:
            // A negative exponent gives floats (the caller's path).
            if (negative) return false;
            j->kind = k == 0 ? Kind::One : k == 1 ? Kind::Copy : k == 2 ? Kind::Square : k == 3 ? Kind::Cube : Kind::Power;
            return true;
        case Op::Mod:
        case Op::Quotient:
            // A zero divisor leaves every row missing; past 2**63 the divider
            // does not reach.
            if (k == 0 || k > kHalf) return false;
            if (k == 1) {
                // x % 1 and x % -1 are 0, x // 1 is x, x // -1 is -x.
                j->kind = op == Op::Mod ? Kind::Zero : negative ? Kind::Negate : Kind::Copy;
                return true;
            }
            j->kind = op == Op::Mod ? Kind::Mod : Kind::Quotient;
            return true;
        case Op::Gcd:
        case Op::Lcm: j->kind = op == Op::Gcd ? Kind::Gcd : Kind::Lcm; return true;
        case Op::Round: {
            if (!negative || k == 0) {
                j->kind = Kind::Copy;  // whole numbers stay
                return true;
            }
            if (k >= 20) {
                j->kind = Kind::Zero;  // |x| < 2**64 < 10**20 / 2
                return true;
            }
            if (k == 19) return false;  // 10**19 is past the divider's 2**63
            std::uint64_t p = 1;
            for (std::uint64_t i = 0; i < k; ++i) p *= 10;
            j->kind = Kind::Round;
            j->k_negative = false;
            j->k = p;
            return true;
        }
        default: return false;
    }
}

bool one_kind(Op op, intk::Job* j) {
    switch (op) {
        case Op::Square: j->kind = Kind::Square; return true;
        case Op::Abs: j->kind = Kind::Abs; return true;
        case Op::Negative: j->kind = Kind::Negate; return true;
        case Op::Sign: j->kind = Kind::Sign; return true;
        case Op::Same: j->kind = Kind::Copy; return true;
        default: return false;
    }
}

// Whether every result of `kind` is within the column's own type.
bool stays_in_type(Kind kind) {
    return kind == Kind::Copy || kind == Kind::Zero || kind == Kind::One || kind == Kind::Sign;
}

}  // namespace

py::object objects_of_nullable(py::handle values) {
    Column col;
    if (!read_array(values, &col) || !col.nullable) return {};
    py::object out = import("numpy").attr("empty")(col.n, py::arg("dtype") = py::handle((PyObject*)&PyBaseObject_Type));
    auto cells = reinterpret_cast<PyObject**>(
        py::cast<std::uintptr_t>(out.attr("__array_interface__")["data"][py::int_(0)]));
    switch (col.type) {
        case Type::I8: python_ints<std::int8_t>(col, cells); break;
        case Type::I16: python_ints<std::int16_t>(col, cells); break;
        case Type::I32: python_ints<std::int32_t>(col, cells); break;
        case Type::I64: python_ints<std::int64_t>(col, cells); break;
        case Type::U8: python_ints<std::uint8_t>(col, cells); break;
        case Type::U16: python_ints<std::uint16_t>(col, cells); break;
        case Type::U32: python_ints<std::uint32_t>(col, cells); break;
        case Type::U64: python_ints<std::uint64_t>(col, cells); break;
    }
    return out;
}

py::object fast_column(const qvkit::Args& a, Op op) {
    Column x, y;
    if (!read_column(a[2], &x)) return {};
    intk::Job j;
    j.in = x.type;
    j.n = x.n;
    j.x = x.values.view.buf;
    j.x_missing = x.missing_flags();
    if (!two_operands(op)) {
        if (!one_kind(op, &j)) return {};
    } else {
        bool negative = false;
        std::uint64_t k = 0;
        if (read_number(a[3], &negative, &k)) {
            if (!kind_with_number(op, negative, k, &j)) return {};
        } else {
            // Two columns of one type: MOD, QUOTIENT, GCD and LCM.
            if (op != Op::Mod && op != Op::Quotient && op != Op::Gcd && op != Op::Lcm) return {};
            if (!read_column(a[3], &y) || y.type != x.type || y.n != x.n) return {};
            j.kind = op == Op::Mod ? Kind::Mod : op == Op::Quotient ? Kind::Quotient : op == Op::Gcd ? Kind::Gcd : Kind::Lcm;
            j.y = y.values.view.buf;
            j.y_missing = y.missing_flags();
        }
    }
    const bool nullable = x.nullable || y.nullable;
    const bool may_miss = nullable || (j.y && (j.kind == Kind::Mod || j.kind == Kind::Quotient));
    // The first of the column's own type (int64 for GCD and LCM) and int64
    // that holds every result; past int64 the exact path.
    const Type own = (op == Op::Gcd || op == Op::Lcm) ? Type::I64 : x.type;
    py::object np = import("numpy");
    py::object flags;
    Buffer flag_buffer;
    if (may_miss) {
        flags = np.attr("empty")(j.n, py::arg("dtype") = "bool");
        if (!flag_buffer.take(flags, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)) throw py::error_already_set();
        j.result_missing = static_cast<std::uint8_t*>(flag_buffer.view.buf);
    }
    for (Type out : {own, Type::I64}) {
        if (out != own && (own == Type::I64 || stays_in_type(j.kind))) break;
        py::object values = np.attr("empty")(j.n, py::arg("dtype") = dtype_name(out));
        Buffer result;
        if (!result.take(values, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)) throw py::error_already_set();
        j.out = out;
        j.result = result.view.buf;
        intk::Outcome done;
        {
            py::gil_scoped_release nogil;
            done = intk::run(j);
        }
        if (!done.fits) continue;
        if (nullable || done.missing)
            values = import("pandas").attr("arrays").attr("IntegerArray")(values, flags);
        return wrap(x.like ? x.like : y.like, values);
    }
    return {};
}

}  // namespace tabshaper2::intrule
