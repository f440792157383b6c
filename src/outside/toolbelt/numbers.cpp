// Percentages and readable row counts.
#include <climits>
#include <cmath>

#include "toolbelt.hpp"

#include "qvkit/values.hpp"

namespace toolbelt {
using namespace qvkit;

namespace {

// Two significant digits, halves away from zero: 12345 -> 12000,
// 12500 -> 13000, 995 -> 1000, 57 -> 57. The result has at most two
// significant digits, so rounding it again gives it back unchanged.
long long round_two_significant(long long n) {
    const bool neg = n < 0;
    unsigned __int128 u = neg ? (unsigned __int128)(-(__int128)n) : (unsigned __int128)n;
    if (u < 100) return n;
    unsigned __int128 p = 1;
    while (u / p >= 100) p *= 10;
    u = (u + p / 2) / p * p;
    const __int128 r = neg ? -(__int128)u : (__int128)u;
    if (r > (__int128)LLONG_MAX || r < (__int128)LLONG_MIN) raise(PyExc_OverflowError, "number too large to round");
    return (long long)r;
}

// A number argument (the kit's one rule), computed with as given.
Param real(const char* name) { return req(name, py::module_::import("builtins").attr("float")).number(); }

// Whole numbers compute as Python ints (exact until the one division), any
// other number as a Python float, a C double: a numpy scalar in its own type
// would wrap around (uint16) or overflow (float16), a Decimal or Fraction
// would give a result of its own kind.
py::object plain(py::handle v) {
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (PyObject* item = numpy_item(v.ptr())) return steal(item);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyIndex_Check(v.ptr())) return steal(PyNumber_Index(v.ptr()));
    return steal(PyNumber_Float(v.ptr()));
}

py::object true_div(py::handle a, py::handle b) {
    return steal(PyNumber_TrueDivide(plain(a).ptr(), plain(b).ptr()));
}
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(plain(a).ptr(), plain(b).ptr())); }

}  // namespace

void register_numbers(py::module_& m) {
    ClassBuilder math_util(m, "MathUtil");
    math_util
        .staticmethod("calculate_with_percentage", {real("value"), real("percentage")},
                      [](const Args& a) {
                          // value * percentage / 100: multiplying first keeps whole results exact.
                          return true_div(mul(a[0], a[1]), py::int_(100));
                      })
        .staticmethod("to_percentage", {real("value"), real("total")}, [](const Args& a) {
            // value as a percentage of total; 29 of 100 gives 29.0, not 28.999...
            return true_div(mul(a[0], py::int_(100)), a[1]);
        });
    math_util.build();

    ClassBuilder number_util(m, "NumberUtil");
    number_util.staticmethod("round_number_to_readable_number", {real("number").or_none()}, [](const Args& a) {
        // None (no count yet) passes through; a fraction is first rounded to a
        // whole number, halves away from zero.
        if (a[0].is_none()) return py::none().cast<py::object>();
        long long n;
        if (PyLong_Check(a[0].ptr()) || py::isinstance(a[0], import_attr("numbers", "Integral"))) {
            int overflow = 0;
            n = PyLong_AsLongLongAndOverflow(steal(PyNumber_Index(a[0].ptr())).ptr(), &overflow);
            if (overflow != 0) raise(PyExc_OverflowError, "number too large to round");
            if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        } else {
            double d = py::cast<double>(a[0]);
            if (!std::isfinite(d)) raise(PyExc_ValueError, "cannot round a number that is not finite");
            d = std::round(d);
            if (d >= 9.2e18 || d <= -9.2e18) raise(PyExc_OverflowError, "number too large to round");
            n = (long long)d;
        }
        return py::object(py::int_(round_two_significant(n)));
    });
    number_util.build();
}

}  // namespace toolbelt
