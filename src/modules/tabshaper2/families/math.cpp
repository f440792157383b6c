// Formula bodies of the math family. The methods' signatures, defaults and
// annotations come from catalogue/math.cat; this file defines one body per
// method that catalogue_gen.hpp declares for them (a missing body is a link
// error, a second one a duplicate symbol).
//
// How a body is written:
//   py::object qvn_<name>(const qvkit::Args& a) { ... }
// inside namespace tabshaper2::body, replacing its TS2_PENDING line.
// - a[i] is a borrowed handle of parameter i in catalogue order; methods are
//   static, so there is no self: a[0] is the first formula argument of a
//   per-row form, and engine/row_count are a[0]/a[1] of a whole-column form.
// - Defaults are already filled in; a *args parameter arrives as a tuple in
//   its slot (py::reinterpret_borrow<py::tuple>(a[i])).
// - Declared text parameters ("unicode") are checked first with
//   qvkit::check_str(a[i], "name"); other annotations check nothing.
// - Return any py::object: a single value, or for a whole-column form a
//   column or one value that holds for every row. An empty py::object gives
//   None. Errors are raised as Python errors (qvkit::raise, or let
//   py::error_already_set pass); wrap C API results in qvkit::steal.
// - Whole-column forms get pandas through frame_module(a[0]) (calls
//   TabshaperC2.get_pdx), turn arguments into columns with
//   as_column(pdx, a[1], "<dtype>", a[i]) (calls TabshaperC2.get_column) and
//   pick numpy or cupy with array_module(value) (columns.hpp); module globals
//   such as pd, datetime or TabshaperC2 are read with module_global("pd") at
//   each call. One form calling another goes through the class:
//   formula_class().attr("qvn_replace2_fast")(...).
// - Per-element loops over raw buffers go into plain C++ functions without
//   Python types, run with the GIL released (py::gil_scoped_release).
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "columns.hpp"
#include "int_rule.hpp"
#include "math_kernels.hpp"
#include "qvkit/values.hpp"

namespace tabshaper2 {
namespace {

namespace mk = mathk;

// ------------------------------------------------------------ small helpers

py::object pyfloat(double v) { return qvkit::steal(PyFloat_FromDouble(v)); }
py::object pyint(long v) { return qvkit::steal(PyLong_FromLong(v)); }

py::object math_call(const char* fn, py::handle x) { return import("math").attr(fn)(x); }
py::object math_call(const char* fn, py::handle x, py::handle y) { return import("math").attr(fn)(x, y); }

// Python's own operators on two values.
py::object mul(py::handle x, py::handle y) { return qvkit::steal(PyNumber_Multiply(x.ptr(), y.ptr())); }
py::object tdiv(py::handle x, py::handle y) { return qvkit::steal(PyNumber_TrueDivide(x.ptr(), y.ptr())); }
py::object fdiv(py::handle x, py::handle y) { return qvkit::steal(PyNumber_FloorDivide(x.ptr(), y.ptr())); }
py::object rem(py::handle x, py::handle y) { return qvkit::steal(PyNumber_Remainder(x.ptr(), y.ptr())); }
py::object pw(py::handle x, py::handle y) { return qvkit::steal(PyNumber_Power(x.ptr(), y.ptr(), Py_None)); }
bool compare(py::handle x, py::handle y, int op) {
    int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// A text attribute (a dtype's kind) equal to `text`.
bool eq_text(py::handle v, const char* text) { return py::str(v).cast<std::string>() == text; }
py::object compare_obj(py::handle x, py::handle y, int op) {
    return qvkit::steal(PyObject_RichCompare(x.ptr(), y.ptr(), op));
}

bool is_float_nan(py::handle h) { return PyFloat_Check(h.ptr()) && std::isnan(PyFloat_AS_DOUBLE(h.ptr())); }

// A missing cell: None, NaN (how a float column marks one) or pandas' NA
// (how a string column, such as Dask's text columns, marks one).
bool is_missing(py::handle h) {
    if (h.is_none() || is_float_nan(h)) return true;
    const char* name = Py_TYPE(h.ptr())->tp_name;
    const char* dot = std::strrchr(name, '.');
    return std::strcmp(dot ? dot + 1 : name, "NAType") == 0 &&
           qvkit::type_path(h) == "pandas._libs.missing.NAType";
}

// A cell value as the interpreter holds numbers: the numpy scalars a row of a
// frame hands over (numpy.int64, numpy.float64, numpy.bool) become int, float
// and bool, so per-row arithmetic is the interpreter's (unbounded integers,
// its rounding) whichever way the row was read.
py::object pyval(py::handle h) {
    PyTypeObject* tp = Py_TYPE(h.ptr());
    if (tp == &PyLong_Type || tp == &PyFloat_Type || tp == &PyUnicode_Type || h.is_none())
        return borrow(h);
    if (PyObject* item = qvkit::numpy_item(h.ptr())) return qvkit::steal(item);
    if (PyErr_Occurred()) throw py::error_already_set();
    const char* name = tp->tp_name;
    if (std::strncmp(name, "numpy.", 6) != 0) return borrow(h);
    const char* kind = name + 6;
    bool number = std::strncmp(kind, "int", 3) == 0 || std::strncmp(kind, "uint", 4) == 0 ||
                  std::strncmp(kind, "float", 5) == 0 || std::strncmp(kind, "bool", 4) == 0 ||
                  std::strncmp(kind, "long", 4) == 0 || std::strncmp(kind, "ulong", 5) == 0 ||
                  std::strncmp(kind, "str", 3) == 0;
    return number ? borrow(h).attr("item")() : borrow(h);
}

// An argument declared `float`: a real number becomes a float on entry; any
// other value fails with the interpreter's conversion error.
py::object float_arg(py::handle h) {
    if (PyFloat_CheckExact(h.ptr())) return borrow(h);
    double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return pyfloat(v);
}

py::object npx_of(py::handle col) { return array_module(col); }

// A formula computed in floats over one column: an object column of
// Python integers is taken as floats (numpy has no float functions of
// Python's integers).
py::object ufunc1(const char* fn, py::handle col) {
    std::string name(fn);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    py::object values = intrule::floats_of_integer_objects(col, name.c_str());
    return npx_of(values).attr(fn)(values);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
bool gpu_value(py::handle v) {
    std::string p = qvkit::type_path(v);
    return starts_with(p, "cudf") || starts_with(p, "cupy");
}
bool is_dask(py::handle v) { return starts_with(qvkit::type_path(v), "dask"); }
bool is_numpy(py::handle mod) { return py::cast<std::string>(mod.attr("__name__")) == "numpy"; }

// The array module of a two-column form: cupy only when both columns come
// from the GPU packages.
py::object pair_module(py::handle c1, py::handle c2) {
    if (gpu_value(c1) && gpu_value(c2)) return array_module(c1);
    return import("numpy");
}

// Runs `fn` on the column argument a[2], or, for a Dask column, runs the
// form itself on every partition (see partition_function), the form's
// further arguments passed along.
py::object partitionwise(const qvkit::Args& a, std::function<py::object(py::handle)> fn) {
    py::handle col = a[2];
    if (!is_dask(col)) return fn(col);
    py::list call;
    call.append(partition_function(a));
    for (std::size_t i = 3; i < a.size(); ++i) call.append(a[i]);
    return qvkit::steal(PyObject_Call(col.attr("map_partitions").ptr(), py::tuple(call).ptr(), nullptr));
}

// `out` keeps the index and name of a pandas Series `like`.
py::object like_series(py::handle like, py::handle out) {
    std::string p = qvkit::type_path(like);
    if (!starts_with(p, "pandas")) return borrow(out);
    return import("pandas").attr("Series")(out, py::arg("index") = like.attr("index"),
                                           py::arg("name") = like.attr("name"));
}

// A contiguous one-dimensional float64 copy or view of `col`.
py::object as_f64(py::handle np, py::handle col) {
    return np.attr("ascontiguousarray")(col, py::arg("dtype") = np.attr("float64"));
}

template <typename T>
T* data_ptr(py::handle arr) {
    auto addr = py::cast<std::uintptr_t>(arr.attr("__array_interface__")["data"][py::int_(0)]);
    return reinterpret_cast<T*>(addr);
}

Py_ssize_t length(py::handle arr) {
    Py_ssize_t n = PyObject_Length(arr.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// The number test of ISNUMBER on a text: with ",", ".", "-", "E" and "e"
// taken out, something is left and all of it is digits (str.isdigit).
bool text_is_number(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == ',' || ch == '.' || ch == '-' || ch == 'E' || ch == 'e') continue;
        if (!Py_UNICODE_ISDIGIT(ch)) return false;
        ++kept;
    }
    return kept > 0;
}
bool value_is_number(py::handle v) {
    py::object s = qvkit::steal(PyObject_Str(v.ptr()));
    return text_is_number(s.ptr());
}

// Python's float rounding of a float, also for float subclasses such as
// numpy.float64 (whose own __round__ rounds differently).
py::object float_round(py::handle x, py::handle digits) {
    if (PyLong_CheckExact(digits.ptr())) {
        int overflow = 0;
        long d = PyLong_AsLongAndOverflow(digits.ptr(), &overflow);
        if (!overflow && d >= 0 && d <= 400)
            return pyfloat(mathk::round_digits(PyFloat_AS_DOUBLE(x.ptr()), static_cast<int>(d)));
    }
    py::handle float_type((PyObject*)&PyFloat_Type);
    return float_type.attr("__round__")(x, digits);
}

// math.factorial, with an integral float counting as its integer (a whole
// number read from a float column, 5.0); other floats are refused.
py::object factorial_of(py::handle v) {
    py::object n = borrow(v);
    if (PyFloat_Check(n.ptr())) {
        double x = PyFloat_AS_DOUBLE(n.ptr());
        if (!std::isfinite(x) || x != std::floor(x))
            qvkit::raise(PyExc_ValueError, "factorial() only accepts integral values");
        n = qvkit::steal(PyNumber_Long(n.ptr()));
    }
    return math_call("factorial", n);
}

// float(math.factorial(k)) for 0 <= k <= 170 (171! is beyond a float),
// made once from the math facility itself.
constexpr long kMaxFloatFactorial = 170;
double float_factorial(long k) {
    static double table[kMaxFloatFactorial + 1];
    static bool made = false;
    if (!made) {
        py::object fact = import_module(TS2_NAME("math")).attr("factorial");
        for (long i = 0; i <= kMaxFloatFactorial; ++i)
            table[i] = PyFloat_AsDouble(qvkit::steal(PyNumber_Float(fact(i).ptr())).ptr());
        made = true;
    }
    return table[k];
}

// Exact integer factorials up to 20! (the largest below 2**63).
std::uint64_t small_factorial(long k) {
    std::uint64_t f = 1;
    for (long i = 2; i <= k; ++i) f *= static_cast<std::uint64_t>(i);
    return f;
}

// The text of int(n) in radix 2 or 16 as bin()/hex() write it, without the
// prefix; false where n is no plain int or finite float that fits 64 bits.
bool radix_text(py::handle n, int radix, std::string* out) {
    long long v = 0;
    if (PyLong_CheckExact(n.ptr())) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (overflow) return false;
    } else if (PyFloat_CheckExact(n.ptr())) {
        double x = PyFloat_AS_DOUBLE(n.ptr());
        if (!(x > -9.2e18 && x < 9.2e18)) return false;
        v = static_cast<long long>(x);  // toward zero, as int() truncates
    } else {
        return false;
    }
    std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    char buf[70];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = "0123456789ABCDEF"[mag % static_cast<unsigned>(radix)];
        mag /= static_cast<unsigned>(radix);
    } while (mag);
    if (v < 0) *--p = '-';
    out->assign(p, end);
    return true;
}

// ------------------------------------------------------- variadic reductions

py::object reduce_fast(const qvkit::Args& a, mk::Reduce op, const char* np_name) {
    py::handle engine = a[0], row_count = a[1];
    py::tuple cols = py::reinterpret_borrow<py::tuple>(a[2]);
    py::object pdx = frame_module(engine);
    py::object np = import("numpy");
    auto numpy_path = [&]() {
        py::list new_col;
        for (py::handle c : cols) new_col.append(as_column(pdx, row_count, "float", c));
        return np.attr(np_name)(new_col, py::arg("axis") = 0, py::arg("dtype") = "float");
    };
    Py_ssize_t k = PyTuple_GET_SIZE(cols.ptr());
    if (k == 0 || !PyLong_Check(row_count.ptr())) return numpy_path();
    Py_ssize_t n = PyLong_AsSsize_t(row_count.ptr());
    if (n < 0) {
        PyErr_Clear();
        return numpy_path();
    }
    // Constants are combined as single numbers instead of being widened into
    // columns of row_count floats; columns are read as float64 in place.
    std::vector<py::object> keep;
    std::vector<const double*> ptrs(k, nullptr);
    std::vector<double> consts(k, 0.0);
    for (Py_ssize_t j = 0; j < k; ++j) {
        py::handle c = PyTuple_GET_ITEM(cols.ptr(), j);
        if (PyFloat_Check(c.ptr()) || PyLong_Check(c.ptr())) {
            double v = PyFloat_AsDouble(c.ptr());
            if (!(v == -1.0 && PyErr_Occurred())) {
                consts[j] = v;
                continue;
            }
            PyErr_Clear();
            return numpy_path();
        }
        py::object column = as_column(pdx, row_count, "float", c);
        // Only numeric columns: numpy's reductions keep an object column's
        // None and texts such as "nan" as they find them.
        std::string kind = py::cast<std::string>(
            py::getattr(py::getattr(column, "dtype", py::none()), "kind", py::str("O")));
        if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return numpy_path();
        py::object arr;
        try {
            arr = as_f64(np, column);
        } catch (py::error_already_set& e) {
            if (qvkit::is_fatal(e)) throw;
            return numpy_path();
        }
        if (py::cast<int>(arr.attr("ndim")) != 1 || length(arr) != n) return numpy_path();
        ptrs[j] = data_ptr<const double>(arr);
        keep.push_back(arr);
    }
    py::object out = np.attr("empty")(n, py::arg("dtype") = np.attr("float64"));
    double* o = data_ptr<double>(out);
    {
        py::gil_scoped_release nogil;
        mk::reduce_columns(ptrs.data(), consts.data(), static_cast<std::size_t>(k), static_cast<std::size_t>(n),
                           op, o);
    }
    return out;
}

// -------------------------------------------------------------- per-row sums

py::object fold(const qvkit::Args& a, long start, bool product, long nan_as, bool skip_nan) {
    py::tuple args = py::reinterpret_borrow<py::tuple>(a[0]);
    py::object acc = pyint(start);
    py::object isnan;
    if (skip_nan) isnan = import("math").attr("isnan");
    for (py::handle raw : args) {
        py::object v = pyval(raw);
        if (skip_nan && qvkit::truthy(isnan(v))) v = pyint(nan_as);
        acc = product ? mul(acc, v) : add(acc, v);
    }
    return acc;
}


// The exact roots of `src` (a float64 or native integer array, any shape)
// as a new float64 array of its shape.
py::object exact_roots(py::handle npx, py::handle src) {
    py::object out = npx.attr("empty")(src.attr("shape"), py::arg("dtype") = npx.attr("float64"));
    double* o = data_ptr<double>(out);
    const void* in = data_ptr<const void>(src);
    const auto count = py::cast<std::size_t>(src.attr("size"));
    py::object dtype = src.attr("dtype");
    const std::string element = py::cast<std::string>(dtype.attr("kind")) + std::to_string(py::cast<int>(dtype.attr("itemsize")));
    py::gil_scoped_release nogil;
    if (element == "i8")
        mk::cbrt_column(static_cast<const std::int64_t*>(in), count, o);
    else if (element == "u8")
        mk::cbrt_column(static_cast<const std::uint64_t*>(in), count, o);
    else if (element == "i4")
        mk::cbrt_column(static_cast<const std::int32_t*>(in), count, o);
    else if (element == "u4")
        mk::cbrt_column(static_cast<const std::uint32_t*>(in), count, o);
    else
        mk::cbrt_column(static_cast<const double*>(in), count, o);
    return out;
}

// A column of pandas' nullable numbers or of pyarrow's: numpy's cbrt gives
// the result's type, labels and missing cells; where that is float64 (or
// pandas' Float64), its values are replaced by the exact roots.
py::object exact_over_extension(py::handle npx, py::handle col) {
    py::object res = npx.attr("cbrt")(col);
    if (qvkit::type_path(res) != "pandas.core.series.Series") return res;
    std::string kind = py::cast<std::string>(py::getattr(col.attr("dtype"), "kind", py::str("O")));
    std::string made = py::cast<std::string>(py::str(res.attr("dtype")));
    if ((kind != "i" && kind != "u" && kind != "f") || (made != "float64" && made != "Float64")) return res;
    py::object values = col.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = npx.attr("nan"));
    py::object roots = exact_roots(npx, npx.attr("ascontiguousarray")(values));
    py::object pd = import("pandas");
    if (made == "Float64")
        roots = pd.attr("arrays").attr("FloatingArray")(roots, res.attr("isna")().attr("to_numpy")());
    return pd.attr("Series")(roots, py::arg("index") = res.attr("index"), py::arg("name") = res.attr("name"));
}

// CBRT over one column. numpy's cbrt is the C library's or a vector routine
// chosen by the CPU, neither correctly rounded (-216000 may give
// -59.99999999999999): where numpy's result is float64, the exact kernel
// computes it instead, on every CPU alike.
py::object cbrt_local(py::handle given) {
    py::object values = intrule::floats_of_integer_objects(given, "CBRT");
    py::handle col = values;
    py::object npx = npx_of(col);
    if (!is_numpy(npx)) return npx.attr("cbrt")(col);
    if (PyFloat_Check(col.ptr()) || (PyLong_Check(col.ptr()) && !PyBool_Check(col.ptr()))) {
        double v = PyFloat_AsDouble(col.ptr());
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // an integer beyond floats: numpy's own words
            return npx.attr("cbrt")(col);
        }
        return npx.attr("float64")(mk::cbrt_exact(v));
    }
    std::string p = qvkit::type_path(col);
    bool series = p == "pandas.core.series.Series";
    bool scalar = py::isinstance(col, npx.attr("generic"));
    if (!series && !scalar && p != "numpy.ndarray") return npx.attr("cbrt")(col);
    py::object dtype = col.attr("dtype");
    if (!py::isinstance(dtype, npx.attr("dtype"))) return series ? exact_over_extension(npx, col) : npx.attr("cbrt")(col);
    // Only the element types numpy's cbrt makes float64: smaller integers
    // and booleans give float16 or float32 there.
    std::string kind = py::cast<std::string>(dtype.attr("kind"));
    int size = py::cast<int>(dtype.attr("itemsize"));
    bool wide = (kind == "f" && size == 8) || ((kind == "i" || kind == "u") && size >= 4);
    if (!wide) return npx.attr("cbrt")(col);
    if (scalar || py::cast<int>(col.attr("ndim")) == 0)
        return npx.attr("float64")(mk::cbrt_exact(py::cast<double>(npx.attr("float64")(col))));
    // Integers are read in place (a float64 copy first cost a fifth more).
    const bool native = qvkit::truthy(dtype.attr("isnative"));
    py::object src = native && kind != "f" ? npx.attr("ascontiguousarray")(col) : as_f64(npx, col);
    return like_series(col, exact_roots(npx, src));
}

// An integer-valued form: the integer rule for integer columns, else the
// array module's `fn` (on each partition of a Dask column).
py::object integer_ufunc(const qvkit::Args& a, intrule::Op op, const char* name, const char* fn) {
    if (py::object r = intrule::column(a, op, name)) return r;
    return partitionwise(a, [fn](py::handle col) { return ufunc1(fn, col); });
}

}  // namespace

namespace body {

// ------------------------------------------------ absolute value, trigonometry

py::object qvn_abs(const qvkit::Args& a) { return qvkit::steal(PyNumber_Absolute(pyval(a[0]).ptr())); }
py::object qvn_abs_fast(const qvkit::Args& a) { return integer_ufunc(a, intrule::Op::Abs, "ABS", "absolute"); }
py::object qvn_acos(const qvkit::Args& a) { return math_call("acos", pyval(a[0])); }
py::object qvn_acos_fast(const qvkit::Args& a) { return ufunc1("arccos", a[2]); }
py::object qvn_asin(const qvkit::Args& a) { return math_call("asin", pyval(a[0])); }
py::object qvn_asin_fast(const qvkit::Args& a) { return ufunc1("arcsin", a[2]); }
py::object qvn_atan(const qvkit::Args& a) { return math_call("atan", pyval(a[0])); }
py::object qvn_atan_fast(const qvkit::Args& a) { return ufunc1("arctan", a[2]); }
py::object qvn_cos(const qvkit::Args& a) { return math_call("cos", pyval(a[0])); }
py::object qvn_cos_fast(const qvkit::Args& a) { return ufunc1("cos", a[2]); }
py::object qvn_cot(const qvkit::Args& a) { return tdiv(pyint(1), math_call("tan", pyval(a[0]))); }
py::object qvn_cot_fast(const qvkit::Args& a) { return tdiv(pyint(1), ufunc1("tan", a[2])); }
py::object qvn_acot(const qvkit::Args& a) {
    py::object m = import("math");
    return sub(tdiv(m.attr("pi"), pyint(2)), m.attr("atan")(pyval(a[0])));
}
py::object qvn_acot_fast(const qvkit::Args& a) {
    py::object npx = npx_of(a[2]);
    return sub(tdiv(npx.attr("pi"), pyint(2)), npx.attr("arctan")(a[2]));
}
py::object qvn_degrees(const qvkit::Args& a) { return math_call("degrees", pyval(a[0])); }
py::object qvn_degrees_fast(const qvkit::Args& a) { return ufunc1("degrees", a[2]); }
py::object qvn_radians(const qvkit::Args& a) { return math_call("radians", pyval(a[0])); }
py::object qvn_radians_fast(const qvkit::Args& a) { return ufunc1("radians", a[2]); }
py::object qvn_sin(const qvkit::Args& a) { return math_call("sin", float_arg(a[0])); }
py::object qvn_sin_fast(const qvkit::Args& a) { return ufunc1("sin", a[2]); }
py::object qvn_tan(const qvkit::Args& a) { return math_call("tan", pyval(a[0])); }
py::object qvn_tan_fast(const qvkit::Args& a) { return ufunc1("tan", a[2]); }
py::object qvn_sinh(const qvkit::Args& a) { return math_call("sinh", float_arg(a[0])); }
py::object qvn_sinh_fast(const qvkit::Args& a) { return ufunc1("sinh", a[2]); }
py::object qvn_cosh(const qvkit::Args& a) { return math_call("cosh", float_arg(a[0])); }
py::object qvn_cosh_fast(const qvkit::Args& a) { return ufunc1("cosh", a[2]); }
py::object qvn_tanh(const qvkit::Args& a) { return math_call("tanh", float_arg(a[0])); }
py::object qvn_tanh_fast(const qvkit::Args& a) { return ufunc1("tanh", a[2]); }
py::object qvn_arcsinh(const qvkit::Args& a) { return math_call("asinh", float_arg(a[0])); }
py::object qvn_arcsinh_fast(const qvkit::Args& a) { return ufunc1("arcsinh", a[2]); }
py::object qvn_arccosh(const qvkit::Args& a) { return math_call("acosh", float_arg(a[0])); }
py::object qvn_arccosh_fast(const qvkit::Args& a) { return ufunc1("arccosh", a[2]); }
py::object qvn_arctanh(const qvkit::Args& a) { return math_call("atanh", float_arg(a[0])); }
py::object qvn_arctanh_fast(const qvkit::Args& a) { return ufunc1("arctanh", a[2]); }

// ------------------------------------------ powers, roots, logarithms, signs

py::object qvn_fact(const qvkit::Args& a) {
    py::object n = pyval(a[0]);
    long k = -1;
    if (PyLong_CheckExact(n.ptr())) {
        int overflow = 0;
        k = PyLong_AsLongAndOverflow(n.ptr(), &overflow);
        if (overflow) k = -1;
    } else if (PyFloat_CheckExact(n.ptr())) {
        double x = PyFloat_AS_DOUBLE(n.ptr());
        if (x >= 0 && x <= 170 && x == std::floor(x)) k = static_cast<long>(x);
    }
    if (k >= 0 && k <= kMaxFloatFactorial) return pyfloat(float_factorial(k));
    return qvkit::steal(PyNumber_Float(factorial_of(n).ptr()));
}

py::object qvn_log(const qvkit::Args& a) { return math_call("log", pyval(a[0]), pyval(a[1])); }
py::object qvn_log_fast(const qvkit::Args& a) {
    py::object npx = npx_of(a[2]);
    return tdiv(npx.attr("log")(a[2]), npx.attr("log")(a[3]));
}
py::object qvn_log2(const qvkit::Args& a) { return math_call("log2", pyval(a[0])); }
py::object qvn_log2_fast(const qvkit::Args& a) { return ufunc1("log2", a[2]); }
py::object qvn_log10(const qvkit::Args& a) { return math_call("log10", pyval(a[0])); }
py::object qvn_log10_fast(const qvkit::Args& a) { return ufunc1("log10", a[2]); }

py::object qvn_sign(const qvkit::Args& a) {
    py::object n = pyval(a[0]);
    // NaN is neither above nor below 0, so it gives 0 (the column keeps NaN).
    py::object zero = pyint(0);
    if (compare(n, zero, Py_GT)) return pyint(1);
    if (compare(n, zero, Py_LT)) return pyint(-1);
    return zero;
}
py::object qvn_sign_fast(const qvkit::Args& a) { return integer_ufunc(a, intrule::Op::Sign, "SIGN", "sign"); }

py::object qvn_sqrt(const qvkit::Args& a) { return math_call("sqrt", pyval(a[0])); }
py::object qvn_sqrt_fast(const qvkit::Args& a) { return ufunc1("sqrt", a[2]); }
py::object qvn_pi(const qvkit::Args&) { return add(import("math").attr("pi"), pyfloat(0.0)); }
py::object qvn_pi_fast(const qvkit::Args&) { return import("numpy").attr("pi"); }
py::object qvn_sqrtpi(const qvkit::Args& a) {
    py::object m = import("math");
    return m.attr("sqrt")(mul(pyval(a[0]), m.attr("pi")));
}
py::object qvn_sqrtpi_fast(const qvkit::Args& a) {
    py::object npx = npx_of(a[2]);
    return npx.attr("sqrt")(mul(a[2], npx.attr("pi")));
}
py::object qvn_exp(const qvkit::Args& a) { return math_call("exp", pyval(a[0])); }
py::object qvn_exp_fast(const qvkit::Args& a) { return ufunc1("exp", a[2]); }
py::object qvn_ln(const qvkit::Args& a) {
    py::object m = import("math");
    return m.attr("log")(pyval(a[0]), m.attr("e"));
}
py::object qvn_ln_fast(const qvkit::Args& a) { return ufunc1("log", a[2]); }

py::object qvn_cbrt(const qvkit::Args& a) {
    py::object n = pyval(a[0]);
    // A power with the float nearest one third, so exact cubes need not give
    // exact roots (64 gives 3.9999999999999996); the column takes npx.cbrt.
    py::object third = pyfloat(0.3333333333333333);
    if (compare(n, pyint(0), Py_LT))
        return mul(pw(qvkit::steal(PyNumber_Absolute(n.ptr())), third), pyint(-1));
    return pw(n, third);
}
py::object qvn_cbrt_fast(const qvkit::Args& a) { return partitionwise(a, cbrt_local); }
py::object qvn_square(const qvkit::Args& a) { return pw(pyval(a[0]), pyint(2)); }
py::object qvn_square_fast(const qvkit::Args& a) { return integer_ufunc(a, intrule::Op::Square, "SQUARE", "square"); }
py::object qvn_negative(const qvkit::Args& a) { return mul(pyval(a[0]), pyint(-1)); }
py::object qvn_negative_fast(const qvkit::Args& a) { return integer_ufunc(a, intrule::Op::Negative, "NEGATIVE", "negative"); }

// ------------------------------------------------- rounding and integer parts

// INT and INT2 per row: the interpreter's integer conversion, so NaN,
// infinities, None and decimal texts fail with its errors.
py::object qvn_int(const qvkit::Args& a) { return qvkit::steal(PyNumber_Long(pyval(a[0]).ptr())); }
py::object qvn_int_fast(const qvkit::Args& a) {
    // On Dask the older path's object column holds the values exactly.
    if (!is_dask(a[2]))
        if (py::object r = intrule::column(a, intrule::Op::Same, "INT")) return intrule::plain(r);
    py::handle col = a[2];
    py::object npx = npx_of(col);
    py::object arr = py::isinstance(col, npx.attr("ndarray")) ? borrow(col) : npx.attr("array")(col);
    return npx.attr("trunc")(arr);
}

py::object qvn_int2(const qvkit::Args& a) { return qvn_int(a); }
namespace {
// INT2 of a column of integers: every value is already its own integer part,
// kept exactly (through floats, values past 2**53 would lose their last
// digits), with the column's missing values. Empty for other columns.
py::object int2_of_integer_type(py::handle npx, py::handle col) {
    if (!py::hasattr(col, "dtype") || !py::hasattr(col.attr("dtype"), "kind")) return {};
    py::object dtype = col.attr("dtype");
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind != "i" && kind != "u") return {};
    if (py::isinstance(dtype, npx.attr("dtype"))) return npx.attr("array")(col);
    // Nullable and Arrow integers: numpy reads a column with missing values
    // as floats, so such a column comes back as Python's integers, its
    // missing values kept; one without, as 64-bit integers.
    if (starts_with(qvkit::type_path(col), "pandas") && !qvkit::truthy(col.attr("hasnans")))
        return col.attr("to_numpy")(py::arg("dtype") = eq_text(dtype.attr("kind"), "u") ? "uint64" : "int64");
    return col.attr("astype")(py::handle((PyObject*)&PyBaseObject_Type));
}

// Object and text columns of whole numbers (Python's integers of any size,
// texts such as "100000000000000000001"): the integers the per-row form
// gives, where it gives one for every value.
py::object int2_of_integer_objects(py::handle npx, py::handle arr) {
    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    if ((kind != "O" && kind != "U") || py::len(arr) == 0 || py::cast<int>(arr.attr("ndim")) != 1) return {};
    py::object integer = npx.attr("integer");
    py::list items = arr.attr("tolist")();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject* v = PyList_GET_ITEM(items.ptr(), i);
        if (PyBool_Check(v)) return {};
        if (PyLong_Check(v)) continue;
        PyObject* whole = nullptr;
        if (PyUnicode_Check(v)) {
            whole = PyNumber_Long(v);
            if (!whole) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
                PyErr_Clear();  // "1.5": the float path below
                return {};
            }
        } else if (py::isinstance(v, integer)) {
            whole = PyNumber_Index(v);
            if (!whole) throw py::error_already_set();
        } else {
            return {};
        }
        PyList_SetItem(items.ptr(), i, whole);
    }
    // 64-bit integers where every value fits, as for other columns.
    try {
        return npx.attr("array")(items, py::arg("dtype") = "int64");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
    }
    py::object out = npx.attr("empty")(py::len(items), py::arg("dtype") = py::handle((PyObject*)&PyBaseObject_Type));
    out[py::slice(py::none(), py::none(), py::none())] = items;
    return out;
}
}  // namespace

py::object qvn_int2_fast(const qvkit::Args& a) {
    // On Dask the older path's object column holds the values exactly.
    if (!is_dask(a[2]))
        if (py::object r = intrule::column(a, intrule::Op::Same, "INT2")) return intrule::plain(r);
    py::handle col = a[2];
    py::object npx = npx_of(col);
    if (py::isinstance(col, npx.attr("generic"))) {
        py::object kind = col.attr("dtype").attr("kind");
        if (eq_text(kind, "i") || eq_text(kind, "u")) return borrow(col);
    }
    if (py::object kept = int2_of_integer_type(npx, col)) return kept;
    py::object arr = py::isinstance(col, npx.attr("ndarray")) ? borrow(col) : npx.attr("array")(col);
    if (py::object kept = int2_of_integer_objects(npx, arr)) return kept;
    py::handle int_type((PyObject*)&PyLong_Type);
    py::object t = npx.attr("trunc")(arr.attr("astype")(py::handle((PyObject*)&PyFloat_Type)));
    // The integer cast would turn missing values, infinities and values past
    // the integer type's range into arbitrary integers: then the column stays
    // float, every value in it exact (a truncated float is a whole number) and
    // missing values and infinities as they are.
    const double low = py::cast<double>(npx.attr("iinfo")(int_type).attr("min"));  // -2**63, exact
    py::object in_range = qvkit::steal(
        PyNumber_And(compare_obj(t, pyfloat(low), Py_GE).ptr(), compare_obj(t, pyfloat(-low), Py_LT).ptr()));
    if (!qvkit::truthy(in_range.attr("all")())) return t;  // NaN compares false
    return t.attr("astype")(int_type);
}

py::object qvn_around(const qvkit::Args& a) {
    py::object n = pyval(a[0]);
    // Nearest integer, halves to the even one, the kind of n kept: the
    // array module's around, value by value.
    if (PyFloat_Check(n.ptr())) return float_round(n, pyint(0));
    return import("builtins").attr("round")(n, pyint(0));
}
py::object qvn_around_fast(const qvkit::Args& a) {
    // The array module is chosen from the column as passed (numpy for a Dask
    // column, whatever its partitions hold).
    if (py::object r = intrule::column(a, intrule::Op::Same, "AROUND")) return r;
    py::object npx = npx_of(a[2]);
    return partitionwise(a, [npx](py::handle col) { return npx.attr("around")(col); });
}

py::object qvn_round(const qvkit::Args& a) {
    py::object n = pyval(a[0]);
    py::handle d = a[1];
    if (PyFloat_Check(n.ptr())) return float_round(n, d);
    return import("builtins").attr("round")(n, d);
}

namespace {
// ROUND over one column: the interpreter's float rounding element by element.
py::object round_local(py::handle npx, py::handle col, py::handle d) {
    if (!is_numpy(npx) || PyFloat_Check(d.ptr()) || !PyIndex_Check(d.ptr())) return npx.attr("round")(col, d);
    if (!py::hasattr(col, "dtype")) {
        // A single number: the per-row rounding.
        py::object v = pyval(col);
        if (PyFloat_Check(v.ptr())) return float_round(v, d);
        return npx.attr("round")(col, d);
    }
    // The column's own element type: an integer column with missing values
    // (Int64) keeps its integers.
    std::string kind = py::cast<std::string>(col.attr("dtype").attr("kind"));
    if (kind != "f") return npx.attr("round")(col, d);
    py::object arr = npx.attr("asarray")(col);
    if (py::cast<int>(arr.attr("ndim")) != 1) return npx.attr("round")(col, d);
    py::object d_int = qvkit::steal(PyNumber_Index(d.ptr()));
    long digits = PyLong_AsLong(d_int.ptr());
    if (digits == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object src = as_f64(npx, arr);
    Py_ssize_t n = length(src);
    py::object out = npx.attr("empty")(n, py::arg("dtype") = npx.attr("float64"));
    if (digits >= 0) {
        const double* in = data_ptr<const double>(src);
        double* o = data_ptr<double>(out);
        int dd = digits > 400 ? 400 : static_cast<int>(digits);
        py::gil_scoped_release nogil;
        mk::round_column(in, static_cast<std::size_t>(n), dd, o);
    } else {
        // Tens, hundreds, ...: rare enough to take the interpreter's rounding.
        const double* in = data_ptr<const double>(src);
        double* o = data_ptr<double>(out);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object r = float_round(pyfloat(in[i]), d_int);
            o[i] = PyFloat_AS_DOUBLE(r.ptr());
        }
    }
    return like_series(col, out);
}
}  // namespace

py::object qvn_round_fast(const qvkit::Args& a) {
    if (py::object r = intrule::column(a, intrule::Op::Round, "ROUND")) return r;
    py::object d = borrow(a[3]);
    py::object npx = npx_of(a[2]);
    return partitionwise(a, [npx, d](py::handle col) { return round_local(npx, col, d); });
}

namespace {
py::object trunc_stepper(py::handle digits) {
    py::object k = qvkit::steal(PyNumber_Long(digits.ptr()));
    return pw(pyfloat(10.0), k);
}
}  // namespace

py::object qvn_trunc(const qvkit::Args& a) {
    py::object n = pyval(a[0]);
    py::object stepper = trunc_stepper(a[1]);
    py::object scaled = mul(stepper, n);
    // Keeps the requested decimals, as the column form: trunc(stepper * n) /
    // stepper in floats, so missing values stay missing.
    if (PyFloat_Check(scaled.ptr()))
        return pyfloat(std::trunc(PyFloat_AS_DOUBLE(scaled.ptr())) / PyFloat_AS_DOUBLE(stepper.ptr()));
    return tdiv(math_call("trunc", scaled), stepper);
}
py::object qvn_trunc_fast(const qvkit::Args& a) {
    py::object stepper = trunc_stepper(a[3]);
    // Floats, as per row: integer columns of every kind as float64 first
    // (pyarrow refuses to turn 2**53 + 1 into a float on its own).
    py::object col = intrule::floats_of_integer_objects(a[2], "TRUNC");
    if (python_values(col) && intrule::integer_type(col))
        col = like_series(col, col.attr("to_numpy")(py::arg("dtype") = "float64",
                                                    py::arg("na_value") = import("numpy").attr("nan")));
    py::object npx = npx_of(col);
    return tdiv(npx.attr("trunc")(mul(stepper, col)), stepper);
}

namespace {
// The decimal context as _decimal lays it out: the object head, then
// mpdecimal's context (precision, exponent limits, trap and status words,
// rounding, clamp). Read only after dec_layout() has checked it on contexts
// of known settings; else the decimal facility does all the work.
struct DecContextView {
    PyObject_HEAD
    Py_ssize_t prec, emax, emin;
    std::uint32_t traps, status, newtrap;
    int round, clamp, allcr;
};
struct DecLayout {
    bool checked = false, ok = false;
    std::uint32_t inexact = 0, rounded = 0;  // trap bits of the two signals quantize raises
    PyTypeObject* type = nullptr;            // _decimal's Context, a static type
};
DecLayout g_dec_layout;

bool dec_context(py::handle ctx) {
    PyTypeObject* tp = Py_TYPE(ctx.ptr());
    return std::strcmp(tp->tp_name, "decimal.Context") == 0 &&
           tp->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(DecContextView));
}

const DecLayout& dec_layout(py::handle decimal) {
    if (g_dec_layout.checked) return g_dec_layout;
    g_dec_layout.checked = true;
    py::object Context = decimal.attr("Context");
    std::uint32_t bits[2] = {0, 0};
    const char* signal[2] = {"Inexact", "Rounded"};
    for (int i = 0; i < 2; ++i) {
        py::list traps;
        traps.append(decimal.attr(signal[i]));
        py::object ctx = Context(py::arg("prec") = 17 + i, py::arg("Emax") = 4242 + i, py::arg("Emin") = -4343 - i,
                                 py::arg("clamp") = 1 - i, py::arg("traps") = traps);
        if (!dec_context(ctx)) return g_dec_layout;
        const auto* v = reinterpret_cast<const DecContextView*>(ctx.ptr());
        if (v->prec != 17 + i || v->emax != 4242 + i || v->emin != -4343 - i || v->clamp != 1 - i) return g_dec_layout;
        bits[i] = v->traps;
    }
    // One trap each, and different ones.
    if (bits[0] == 0 || bits[1] == 0 || (bits[0] & (bits[0] - 1)) || (bits[1] & (bits[1] - 1)) || bits[0] == bits[1])
        return g_dec_layout;
    g_dec_layout.inexact = bits[0];
    g_dec_layout.rounded = bits[1];
    g_dec_layout.type = reinterpret_cast<PyTypeObject*>(Context.ptr());
    g_dec_layout.ok = true;
    return g_dec_layout;
}

// The decimal number that str(n) of a numpy number scalar reads as: an
// integer's digits, a float64's shortest text (the float's own) and a
// float32's shortest text of its own width. False for numpy's bool (its
// text is no number) and anything else.
bool numpy_decimal(py::handle n, mk::Dec* v) {
    qvkit::NpNumber x;
    if (!qvkit::numpy_number(n.ptr(), &x)) return false;
    switch (x.kind) {
        case qvkit::NpNumber::Int:
            if (x.i == std::numeric_limits<long long>::min()) return false;
            *v = {x.i < 0, static_cast<std::uint64_t>(x.i < 0 ? -x.i : x.i), 0};
            return true;
        case qvkit::NpNumber::UInt: *v = {false, x.u, 0}; return true;
        case qvkit::NpNumber::Float:
            if (!std::isfinite(x.f)) return false;
            *v = x.bits == 32 ? mk::shortest_decimal(static_cast<float>(x.f)) : mk::shortest_decimal(x.f);
            return true;
        case qvkit::NpNumber::Bool: return false;
    }
    return false;
}

// The quantize natively, where the text of n is that of an int or a finite
// float (a float's shortest round-trip text) and the calling thread's
// context would neither trap nor refuse the result; false leaves it to the
// decimal facility.
bool quantize_native(py::handle decimal, py::handle ctx, py::handle n, double sig, bool ceiling, double* out) {
    if (!std::isfinite(sig)) return false;
    mk::Dec v;
    if (PyFloat_CheckExact(n.ptr())) {
        double x = PyFloat_AS_DOUBLE(n.ptr());
        if (!std::isfinite(x)) return false;
        v = mk::shortest_decimal(x);
    } else if (PyLong_CheckExact(n.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (overflow || x == std::numeric_limits<long long>::min()) {
            PyErr_Clear();
            return false;
        }
        v = {x < 0, static_cast<std::uint64_t>(x < 0 ? -x : x), 0};
    } else if (!numpy_decimal(n, &v)) {
        return false;
    }
    const DecLayout& layout = dec_layout(decimal);
    if (!layout.ok || Py_TYPE(ctx.ptr()) != layout.type) return false;
    const auto* c = reinterpret_cast<const DecContextView*>(ctx.ptr());
    if ((c->traps & (layout.inexact | layout.rounded)) || c->clamp != 0) return false;
    // Rows mostly repeat one significance.
    static double last_sig = 1.0;
    static int last_q = mk::shortest_decimal(1.0).exp;
    if (sig != last_sig || std::signbit(sig) != std::signbit(last_sig)) {
        last_q = mk::shortest_decimal(sig).exp;
        last_sig = sig;
    }
    const int q = last_q;
    return mk::quantize_to_double(v, q, ceiling, {c->prec, c->emin, c->emax}, out);
}

// CEILING / FLOOR: n quantized to the decimal places that the text of the
// significance shows, rounded with `mode` on a copy of the thread's decimal
// context (the thread's own context is left as it was).
py::object quantize(const qvkit::Args& a, const char* mode, bool ceiling) {
    py::object sig = float_arg(a[1]);
    double s = PyFloat_AS_DOUBLE(sig.ptr());
    if (s > 1.0) qvkit::raise(PyExc_NotImplementedError, "significance > 1 not supported");
    if (s < 0.0) qvkit::raise(PyExc_NotImplementedError, "significance < 0 not supported");
    py::object decimal = import_module(TS2_NAME("decimal"));
    py::object current = qvkit::steal(PyObject_CallNoArgs(getattr_name(decimal, TS2_NAME("getcontext")).ptr()));
    double out = 0;
    if (quantize_native(decimal, current, a[0], s, ceiling, &out)) return pyfloat(out);
    py::object ctx = current.attr("copy")();
    ctx.attr("rounding") = decimal.attr(mode);
    py::object quantum = decimal.attr("Decimal")(qvkit::steal(PyObject_Str(sig.ptr())));
    // The text of n as passed: a float32 cell reads as its own short text.
    py::object value = decimal.attr("Decimal")(qvkit::steal(PyObject_Str(a[0].ptr())));
    py::object r = value.attr("quantize")(quantum, py::arg("context") = ctx);
    return qvkit::steal(PyNumber_Float(r.ptr()));
}

// CEILING2 / FLOOR2 / FIX per row: integers from the math facility, which
// refuses NaN, infinities and None.
py::object whole_part(py::handle raw, const char* fn) { return math_call(fn, pyval(raw)); }
}  // namespace

py::object qvn_ceiling(const qvkit::Args& a) { return quantize(a, "ROUND_CEILING", true); }
py::object qvn_floor(const qvkit::Args& a) { return quantize(a, "ROUND_FLOOR", false); }
py::object qvn_ceiling2(const qvkit::Args& a) { return whole_part(a[0], "ceil"); }
py::object qvn_ceiling2_fast(const qvkit::Args& a) { return integer_ufunc(a, intrule::Op::Same, "CEILING2", "ceil"); }
py::object qvn_floor2(const qvkit::Args& a) { return whole_part(a[0], "floor"); }
py::object qvn_floor2_fast(const qvkit::Args& a) { return integer_ufunc(a, intrule::Op::Same, "FLOOR2", "floor"); }

py::object qvn_fix(const qvkit::Args& a) { return whole_part(a[0], "trunc"); }
// numpy 1.x's fix writes through `out=`, which a Dask column refuses: run it on each partition.
py::object qvn_fix_fast(const qvkit::Args& a) {
    if (py::object r = intrule::column(a, intrule::Op::Same, "FIX")) return r;
    return partitionwise(a, [](py::handle col) { return ufunc1("fix", col); });
}

// --------------------------------------------------------- two-value members

py::object qvn_mod(const qvkit::Args& a) { return rem(pyval(a[0]), pyval(a[1])); }
py::object qvn_mod_fast(const qvkit::Args& a) {
    if (py::object r = intrule::column(a, intrule::Op::Mod, "MOD")) return r;
    return npx_of(a[2]).attr("mod")(a[2], a[3]);
}

py::object qvn_power(const qvkit::Args& a) {
    // A negative base to a fractional power gives the interpreter's complex
    // number (the column form gives NaN).
    return pw(pyval(a[0]), pyval(a[1]));
}
py::object qvn_power_fast(const qvkit::Args& a) {
    if (py::object r = intrule::column(a, intrule::Op::Power, "POWER")) return r;
    py::handle col = a[2], p = a[3];
    py::object npx = npx_of(col);
    try {
        return npx.attr("power")(col, p);
    } catch (py::error_already_set& e) {
        // Integers to a negative integer power: computed in floats, as the
        // per-row form gives them, instead of failing the column.
        if (!e.matches(PyExc_ValueError)) throw;
        py::object as_float = py::hasattr(col, "astype") ? col.attr("astype")("float64")
                                                         : qvkit::steal(PyNumber_Float(col.ptr()));
        return npx.attr("power")(as_float, p);
    }
}

py::object qvn_quotient(const qvkit::Args& a) { return fdiv(pyval(a[0]), pyval(a[1])); }
py::object qvn_quotient_fast(const qvkit::Args& a) {
    if (py::object r = intrule::column(a, intrule::Op::Quotient, "QUOTIENT")) return r;
    py::handle col = a[2], d = a[3];
    // Dask does not dispatch divmod; its floor division is the same quotient.
    if (is_dask(col)) return fdiv(col, d);
    py::object pair = npx_of(col).attr("divmod")(col, d);
    return borrow(pair[py::int_(0)]);
}

namespace {
py::object pair_fast(const qvkit::Args& a, const char* fn, const char* dtype) {
    if (std::strcmp(dtype, "float") != 0) return pair_module(a[2], a[3]).attr(fn)(a[2], a[3], py::arg("dtype") = dtype);
    // Computed in floats: object columns of Python integers too, as the
    // float formulas take them.
    std::string name(fn);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    py::object x = intrule::floats_of_integer_objects(a[2], name.c_str());
    py::object y = intrule::floats_of_integer_objects(a[3], name.c_str());
    return pair_module(x, y).attr(fn)(x, y, py::arg("dtype") = dtype);
}
}  // namespace

py::object qvn_subtract(const qvkit::Args& a) { return sub(pyval(a[0]), pyval(a[1])); }
py::object qvn_subtract_fast(const qvkit::Args& a) { return pair_fast(a, "subtract", "float"); }
py::object qvn_multiply(const qvkit::Args& a) { return mul(pyval(a[0]), pyval(a[1])); }
py::object qvn_multiply_fast(const qvkit::Args& a) { return pair_fast(a, "multiply", "float"); }
py::object qvn_divide(const qvkit::Args& a) { return tdiv(pyval(a[0]), pyval(a[1])); }
py::object qvn_divide_fast(const qvkit::Args& a) { return pair_fast(a, "divide", "float"); }
py::object qvn_gcd(const qvkit::Args& a) { return math_call("gcd", pyval(a[0]), pyval(a[1])); }
py::object qvn_gcd_fast(const qvkit::Args& a) {
    if (py::object r = intrule::column(a, intrule::Op::Gcd, "GCD")) return r;
    return pair_fast(a, "gcd", "int");
}
py::object qvn_lcm(const qvkit::Args& a) { return math_call("lcm", pyval(a[0]), pyval(a[1])); }
py::object qvn_lcm_fast(const qvkit::Args& a) {
    if (py::object r = intrule::column(a, intrule::Op::Lcm, "LCM")) return r;
    return pair_fast(a, "lcm", "int");
}
py::object qvn_add(const qvkit::Args& a) { return add(pyval(a[0]), pyval(a[1])); }
py::object qvn_add_fast(const qvkit::Args& a) { return pair_fast(a, "add", "float"); }
py::object qvn_remainder(const qvkit::Args& a) { return rem(pyval(a[0]), pyval(a[1])); }
py::object qvn_remainder_fast(const qvkit::Args& a) { return pair_fast(a, "remainder", "float"); }
py::object qvn_hypot(const qvkit::Args& a) { return math_call("hypot", pyval(a[0]), pyval(a[1])); }
py::object qvn_hypot_fast(const qvkit::Args& a) { return pair_fast(a, "hypot", "float"); }

py::object qvn_heaviside(const qvkit::Args& a) {
    py::object n1 = pyval(a[0]);
    py::object zero = pyint(0);
    if (compare(n1, zero, Py_LT)) return zero;
    if (compare(n1, zero, Py_EQ)) return pyval(a[1]);
    if (compare(n1, zero, Py_GT)) return pyint(1);
    return py::none();
}
py::object qvn_heaviside_fast(const qvkit::Args& a) { return pair_fast(a, "heaviside", "float"); }

// ------------------------------------------------------ any number of values

namespace {
// One value of SUMSQ as pyval gives it: an int (bools count 0 and 1, as
// their power does) or a float; false for anything else.
bool sumsq_value(PyObject* v, bool* is_float, long long* i, double* f) {
    *is_float = false;
    if (PyFloat_CheckExact(v)) {
        *is_float = true;
        *f = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (PyLong_CheckExact(v) || PyBool_Check(v)) {
        int overflow = 0;
        *i = PyLong_AsLongLongAndOverflow(v, &overflow);
        return !overflow && *i != std::numeric_limits<long long>::min();
    }
    qvkit::NpNumber x;
    if (!qvkit::numpy_number(v, &x)) return false;
    switch (x.kind) {
        case qvkit::NpNumber::Float: *is_float = true, *f = x.f; return true;
        case qvkit::NpNumber::UInt:
            *i = static_cast<long long>(x.u);
            return x.u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max());
        default: *i = x.i; return x.i != std::numeric_limits<long long>::min();
    }
}

// The exponent as a run-time value: the compiler would turn pow(x, 2.0)
// into x * x, which the C library's pow does not always equal.
volatile double kTwo = 2.0;

// The sum of squares with the interpreter's arithmetic, natively: exact
// integers while every value is one, then floats (x ** 2 is the C library's
// pow, as float's own power takes it). Empty where the interpreter must do it
// (other values, a sum beyond 64 bits, a square beyond the float range).
py::object sumsq_native(py::tuple args) {
    long long iacc = 0;
    double facc = 0.0;
    bool in_float = false;
    for (py::handle h : args) {
        bool is_float = false;
        long long i = 0;
        double x = 0.0;
        if (!sumsq_value(h.ptr(), &is_float, &i, &x)) return {};
        if (!is_float) {
            __int128 sq = static_cast<__int128>(i) * i;
            if (sq > std::numeric_limits<long long>::max()) return {};
            if (in_float) {
                facc += static_cast<double>(static_cast<long long>(sq));
            } else if (__builtin_add_overflow(iacc, static_cast<long long>(sq), &iacc)) {
                return {};
            }
            continue;
        }
        // float ** 2: NaN stays itself, infinities and zeros give +inf and
        // +0.0, anything else pow(|x|, 2), an infinite one an OverflowError.
        double sq;
        if (std::isnan(x)) sq = x;
        else if (std::isinf(x)) sq = std::numeric_limits<double>::infinity();
        else if (x == 0.0) sq = 0.0;
        else if (std::isinf(sq = std::pow(std::fabs(x), kTwo))) return {};
        if (!in_float) {
            facc = static_cast<double>(iacc);  // int + float converts the int
            in_float = true;
        }
        facc += sq;
    }
    return in_float ? pyfloat(facc) : qvkit::steal(PyLong_FromLongLong(iacc));
}
}  // namespace

py::object qvn_sumsq(const qvkit::Args& a) {
    py::tuple args = py::reinterpret_borrow<py::tuple>(a[0]);
    if (py::object r = sumsq_native(args)) return r;
    py::object acc = pyint(0), two = pyint(2);
    for (py::handle v : args) acc = add(acc, pw(pyval(v), two));
    return acc;
}
py::object qvn_product(const qvkit::Args& a) { return fold(a, 1, true, 1, false); }
py::object qvn_product_fast(const qvkit::Args& a) { return reduce_fast(a, mk::Reduce::Prod, "prod"); }
py::object qvn_sum(const qvkit::Args& a) { return fold(a, 0, false, 0, false); }
py::object qvn_sum_fast(const qvkit::Args& a) { return reduce_fast(a, mk::Reduce::Sum, "sum"); }
py::object qvn_nansum(const qvkit::Args& a) { return fold(a, 0, false, 0, true); }
py::object qvn_nansum_fast(const qvkit::Args& a) { return reduce_fast(a, mk::Reduce::NanSum, "nansum"); }
py::object qvn_nanprod(const qvkit::Args& a) { return fold(a, 1, true, 1, true); }
py::object qvn_nanprod_fast(const qvkit::Args& a) { return reduce_fast(a, mk::Reduce::NanProd, "nanprod"); }

py::object qvn_multinomial(const qvkit::Args& a) {
    py::tuple args = py::reinterpret_borrow<py::tuple>(a[0]);
    // Small whole counts: exact factorials in 64 bits, one correctly
    // rounded quotient.
    long total = 0;
    std::uint64_t den = 1;
    bool small = true;
    for (py::handle raw : args) {
        py::object v = pyval(raw);
        int overflow = 0;
        long k = PyLong_CheckExact(v.ptr()) ? PyLong_AsLongAndOverflow(v.ptr(), &overflow) : -1;
        if (overflow || k < 0 || total + k > 20) {
            small = false;
            break;
        }
        total += k;
        den *= small_factorial(k);
    }
    if (small) {
        const std::uint64_t num = small_factorial(total);
        if (num <= (1ULL << 53)) return pyfloat(static_cast<double>(num) / static_cast<double>(den));
        return tdiv(qvkit::steal(PyLong_FromUnsignedLongLong(num)), qvkit::steal(PyLong_FromUnsignedLongLong(den)));
    }
    py::object sums = pyint(0), fact_mult = pyint(1);
    for (py::handle raw : args) {
        py::object v = pyval(raw);
        sums = add(sums, v);
        fact_mult = mul(fact_mult, factorial_of(v));
    }
    return tdiv(factorial_of(sums), fact_mult);
}

// statistics.median's steps: the values sorted by the interpreter's own
// sort, then the middle one or the mean of the middle two.
py::object qvn_median(const qvkit::Args& a) {
    py::tuple args = py::reinterpret_borrow<py::tuple>(a[0]);
    py::list values;
    for (py::handle v : args) values.append(pyval(v));
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    if (n == 0) return import_module(TS2_NAME("statistics")).attr("median")(values);  // its own error
    if (PyList_Sort(values.ptr()) < 0) throw py::error_already_set();
    if (n % 2 == 1) return borrow(PyList_GET_ITEM(values.ptr(), n / 2));
    return tdiv(add(PyList_GET_ITEM(values.ptr(), n / 2 - 1), PyList_GET_ITEM(values.ptr(), n / 2)), pyint(2));
}

// ---------------------------------- conversions, tests, random numbers, rows

py::object qvn_base(const qvkit::Args& a) {
    if (!a[2].is_none()) qvkit::raise(PyExc_NotImplementedError, "min_length is not supported");
    py::handle radix = a[1];
    if (PyLong_CheckExact(radix.ptr())) {
        long r = PyLong_AsLong(radix.ptr());
        std::string text;
        if (r == -1 && PyErr_Occurred()) PyErr_Clear();
        else if ((r == 2 || r == 16) && radix_text(pyval(a[0]), static_cast<int>(r), &text)) return py::str(text);
    }
    py::object builtins = import("builtins");
    if (compare(radix, pyint(2), Py_EQ)) {
        py::object n = qvkit::steal(PyNumber_Long(pyval(a[0]).ptr()));
        return builtins.attr("bin")(n).attr("replace")("0b", "");
    }
    if (compare(radix, pyint(16), Py_EQ)) {
        py::object n = qvkit::steal(PyNumber_Long(pyval(a[0]).ptr()));
        return builtins.attr("hex")(n).attr("replace")("0x", "").attr("upper")();
    }
    qvkit::raise(PyExc_NotImplementedError, "Only binary and hex (2 and 16) radix is supported");
}

py::object qvn_decimal(const qvkit::Args& a) {
    qvkit::check_str(a[0], "t");
    // int(text, base) is the text's own conversion for a plain base.
    if (PyUnicode_CheckExact(a[0].ptr()) && PyLong_CheckExact(a[1].ptr())) {
        long base = PyLong_AsLong(a[1].ptr());
        if (base == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (base == 0 || (base >= 2 && base <= 36)) return qvkit::steal(PyLong_FromUnicodeObject(a[0].ptr(), static_cast<int>(base)));
    }
    return import("builtins").attr("int")(a[0], a[1]);
}

namespace {
// One draw of the random module's shared generator: random.random() looked
// up at each call, so a seeded or replaced generator is the one drawn from.
py::object draw_object() {
    py::object next = getattr_name(import_module(TS2_NAME("random")), TS2_NAME("random"));
    return qvkit::steal(PyObject_CallNoArgs(next.ptr()));
}
double draw() {
    py::object r = draw_object();
    double v = PyFloat_AsDouble(r.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// random.uniform(a, b)'s own steps, a + (b - a) * random(), each rounded
// as the interpreter rounds it (volatile keeps the two from fusing).
double uniform(double lo, double hi) {
    volatile double span = hi - lo;
    volatile double scaled = span * draw();
    return lo + scaled;
}
}  // namespace

// uniform(0, 1) is random() itself: 0 + 1 * r.
py::object qvn_rand(const qvkit::Args&) { return draw_object(); }
py::object qvn_randbetween(const qvkit::Args& a) {
    py::object bottom = float_arg(a[0]);
    py::object top = float_arg(a[1]);
    return pyfloat(uniform(PyFloat_AS_DOUBLE(bottom.ptr()), PyFloat_AS_DOUBLE(top.ptr())));
}

py::object qvn_iseven(const qvkit::Args& a) { return compare_obj(rem(pyval(a[0]), pyint(2)), pyint(0), Py_EQ); }
namespace {
// The remainder by 2 of a column as MOD gives it: integer columns of every
// kind by the integer rule (pyarrow's have no remainder of their own),
// missing rows kept missing.
py::object halves(const qvkit::Args& a) {
    if (!py::hasattr(a[2], "dtype")) return rem(a[2], pyint(2));  // one number: the interpreter's own
    return formula_class().attr("qvn_mod_fast")(a[0], a[1], a[2], pyint(2));
}
}  // namespace
py::object qvn_iseven_fast(const qvkit::Args& a) { return compare_obj(halves(a), pyint(0), Py_EQ); }
py::object qvn_isodd(const qvkit::Args& a) { return compare_obj(rem(pyval(a[0]), pyint(2)), pyint(0), Py_NE); }
py::object qvn_isodd_fast(const qvkit::Args& a) { return compare_obj(halves(a), pyint(0), Py_NE); }

namespace {
py::object value_row(const qvkit::Args& a) {
    py::handle t = a[0];
    // None passes the text check and fails in float(), as the interpreter's.
    qvkit::check_str(t, "t");
    return qvkit::steal(PyFloat_FromString(t.ptr()));
}

py::object value_fast(const qvkit::Args& a) {
    py::handle col = a[2];
    py::object npx = npx_of(col);
    py::object arr = py::isinstance(col, npx.attr("ndarray")) ? borrow(col) : npx.attr("array")(col);
    if (!is_numpy(npx) || py::cast<std::string>(arr.attr("dtype").attr("kind")) != "O" ||
        py::cast<int>(arr.attr("ndim")) != 1)
        return arr.attr("astype")(npx.attr("float64"));
    // Texts parsed natively; everything else (and any text the plain parser
    // does not take) goes through the interpreter's float(), None to NaN,
    // as numpy's object-to-float cast does.
    // A private array: its texts stay alive while the GIL is released.
    py::object objs = arr.is(col) ? arr.attr("copy")() : npx.attr("ascontiguousarray")(arr);
    Py_ssize_t n = length(objs);
    PyObject** items = data_ptr<PyObject*>(objs);
    std::vector<const char*> ptr(n, nullptr);
    std::vector<std::size_t> len(n, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = items[i];
        if (PyUnicode_Check(o) && PyUnicode_IS_COMPACT_ASCII(o)) {
            ptr[i] = static_cast<const char*>(PyUnicode_DATA(o));
            len[i] = static_cast<std::size_t>(PyUnicode_GET_LENGTH(o));
        }
    }
    py::object out = npx.attr("empty")(n, py::arg("dtype") = npx.attr("float64"));
    double* o = data_ptr<double>(out);
    std::vector<std::uint8_t> ok(n, 0);
    {
        py::gil_scoped_release nogil;
        mk::parse_float_column(ptr.data(), len.data(), static_cast<std::size_t>(n), o, ok.data());
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (ok[i]) continue;
        PyObject* item = items[i];
        if (is_missing(item)) {
            o[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        py::object f = qvkit::steal(PyNumber_Float(item));
        o[i] = PyFloat_AS_DOUBLE(f.ptr());
    }
    return out;
}
}  // namespace

py::object qvn_value(const qvkit::Args& a) { return value_row(a); }
py::object qvn_value_fast(const qvkit::Args& a) { return value_fast(a); }
py::object qvn_float(const qvkit::Args& a) { return value_row(a); }
py::object qvn_float_fast(const qvkit::Args& a) { return value_fast(a); }

py::object qvn_isnumber(const qvkit::Args& a) { return py::bool_(value_is_number(pyval(a[0]))); }
py::object qvn_isnumber_fast(const qvkit::Args& a) {
    py::handle col = a[2];
    py::object np = import("numpy");
    py::object arr = np.attr("asarray")(col);
    if (py::cast<int>(arr.attr("ndim")) == 0) {
        // One value for every row.
        py::object v = py::hasattr(col, "dtype") ? arr.attr("item")() : borrow(col);
        return np.attr("bool_")(value_is_number(v));
    }
    arr = arr.attr("ravel")();
    Py_ssize_t n = length(arr);
    py::object out = np.attr("empty")(n, py::arg("dtype") = np.attr("bool_"));
    auto* o = data_ptr<std::uint8_t>(out);
    std::string kind = py::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind == "i" || kind == "u") {
        std::memset(o, 1, static_cast<std::size_t>(n));
    } else if (kind == "b") {
        std::memset(o, 0, static_cast<std::size_t>(n));
    } else if (kind == "f") {
        py::object src = as_f64(np, arr);
        const double* in = data_ptr<const double>(src);
        py::gil_scoped_release nogil;
        mk::isnumber_float_column(in, static_cast<std::size_t>(n), o);
    } else {
        // Each element's own text, tested as the per-row form tests it.
        py::object objs;
        if (starts_with(qvkit::type_path(col), "pandas"))
            objs = np.attr("ascontiguousarray")(col.attr("astype")("object").attr("to_numpy")());
        else
            objs = np.attr("ascontiguousarray")(arr.attr("astype")("object"));
        PyObject** items = data_ptr<PyObject*>(objs);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* it = items[i];
            o[i] = PyUnicode_Check(it) ? text_is_number(it) : value_is_number(it);
        }
    }
    return out;
}

py::object qvn_n(const qvkit::Args& a) {
    py::handle x = a[0];
    if (x.ptr() == Py_True) return pyint(1);
    if (x.ptr() == Py_False) return pyint(0);
    try {
        py::object f = qvkit::steal(PyNumber_Float(x.ptr()));
        py::object i = qvkit::steal(PyNumber_Long(f.ptr()));
        if (compare(i, f, Py_EQ)) return i;
        return f;
    } catch (py::error_already_set& e) {
        if (qvkit::is_fatal(e)) throw;
    }
    try {
        py::object dt = import("datetime").attr("datetime");
        py::object moment = dt.attr("strptime")(x, "%Y-%m-%d %H:%M:%S");
        py::object days = sub(moment, dt(1900, 1, 1, 0, 0, 0)).attr("days");
        return add(days, pyint(2));
    } catch (py::error_already_set& e) {
        if (qvkit::is_fatal(e)) throw;
    }
    return py::none();
}

py::object qvn_replace_empty_num(const qvkit::Args& a) {
    py::handle n = a[0];
    if (is_missing(n)) return borrow(a[1]);
    return borrow(n);
}
py::object qvn_replace_empty_num_fast(const qvkit::Args& a) {
    py::handle col = a[2], r = a[3];
    py::object npx = npx_of(col);
    if (!py::hasattr(col, "dtype") && !py::isinstance<py::list>(col) && !py::isinstance<py::tuple>(col)) {
        if (is_missing(col)) return borrow(r);
        return borrow(col);
    }
    py::object np = import("numpy");
    // A column replacement fills row by row, as per row; a numpy integer
    // counts as Python's.
    const bool by_row = py::hasattr(r, "dtype") && py::cast<int>(py::getattr(r, "ndim", pyint(0))) >= 1;
    py::object fill = borrow(r);
    if (!by_row && py::isinstance(r, np.attr("integer"))) fill = py::int_(borrow(r));
    const bool int_fill = !by_row && PyLong_Check(fill.ptr()) && !PyBool_Check(fill.ptr());
    // Each missing cell of an object array of our own (contiguous) the
    // replacement of its row.
    auto fill_cells = [&](py::handle objs) {
        const Py_ssize_t n = length(objs);
        py::list rows = by_row ? py::list(r.attr("tolist")()) : py::list();
        if (by_row && static_cast<Py_ssize_t>(rows.size()) != n)
            qvkit::raise(PyExc_ValueError, "REPLACE_EMPTY_NUM: the replacement column has " +
                                               std::to_string(rows.size()) + " rows, the column " + std::to_string(n));
        PyObject** cells = data_ptr<PyObject*>(objs);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (is_missing(cells[i]))
                Py_SETREF(cells[i], py::object(by_row ? rows[static_cast<std::size_t>(i)] : fill).release().ptr());
    };
    // Nullable and pyarrow integers filled with an integer keep their type
    // and every value exactly, as pandas' fillna does; any other replacement
    // (an integer their type cannot hold, a column, a truth value) fills row
    // by row, through Python's integers.
    if (python_values(col) && intrule::integer_type(col)) {
        if (int_fill) {
            try {
                return col.attr("fillna")(fill);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError))
                    throw;
            }
        }
        py::object objs = np.attr("array")(python_values(col), py::arg("copy") = true);  // ours to write
        fill_cells(objs);
        py::object made = like_series(col, objs);
        if (py::object whole = intrule::integer_column(made)) return whole;
        return made;
    }
    // A copy of our own: numpy 2 takes the array pandas hands over for an
    // object column as the copy it asked for, and that is the column's own
    // memory.
    py::object arr = npx.attr("asarray")(col).attr("copy")();
    std::string kind = py::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind == "f" || kind == "c") {
        if (by_row) return npx.attr("where")(npx.attr("isnan")(arr), npx.attr("asarray")(r), arr);
        // Only missing values are replaced; infinities stay infinite.
        py::object inf = npx.attr("inf");
        return npx.attr("nan_to_num")(arr, false, fill, inf, mul(inf, pyint(-1)));
    }
    if (kind == "O" && is_numpy(npx)) fill_cells(arr.attr("reshape")(-1));
    return arr;
}

py::object qvn_create_indices(const qvkit::Args&) { return pyint(0); }
py::object qvn_create_indices_fast(const qvkit::Args& a) {
    py::object shape = py::make_tuple(borrow(a[1]), 1);
    return import("numpy").attr("indices")(shape)[py::int_(0)];
}

}  // namespace body
}  // namespace tabshaper2
