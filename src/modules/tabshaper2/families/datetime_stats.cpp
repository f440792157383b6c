// Formula bodies of the date-time and statistics family. The methods'
// signatures, defaults and annotations come from catalogue/datetime.cat and
// catalogue/statistics.cat; this file defines one body per method that
// catalogue_gen.hpp declares for them (a missing body is a link error, a
// second one a duplicate symbol).
//
// How a body is written:
//   py::object qvn_<name>(const qvkit::Args& a) { ... }
// inside namespace tabshaper2::body (every method has its body here).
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
#include "columns.hpp"
#include "qvkit/values.hpp"

#include <datetime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include <string_view>

#include "date_columns.hpp"
#include "date_kernels.hpp"

namespace tabshaper2 {
namespace {

namespace D = tabshaper2::dates;


// Where the two forms of a date formula would disagree, they are made to
// agree, and the test tables check it row by row:
// - column arguments pair by position, the first column's index kept, so a
//   broadcast constant never misaligns a frame with an index of its own;
// - a missing cell gives a missing result per column (per row it fails);
// - DATE and TIME build from int() of each part, as per row, not from text;
// - EDATE_M keeps the time of day (and the zone) for every count; EDATE_M and
//   EDATE_Y add calendar months with the day clamped, on the wall clock;
// - EDATE_D counts fractions of a day to the microsecond as timedelta does;
// - numpy's date-time scalar (NOW, TODAY) is a constant for every row.

// ------------------------------------------------------------ date parts

enum class P {
    Year, Month, Day, DaysInMonth, DayOfYear, DayOfWeek, WeekOfYear,
    Hour, Minute, Second, IsLeap, MonthName, DayName, Micro
};

// The interpreter's text type itself, as for declared text arguments: a
// subclass such as numpy's text scalar is refused too.
py::object checked_text(py::object r) {
    if (!r.is_none() && !PyUnicode_CheckExact(r.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "unicode", Py_TYPE(r.ptr())->tp_name);
        throw py::error_already_set();
    }
    return r;
}

py::object read_part(py::handle v, P p) {
    switch (p) {
        case P::Year: return v.attr("year");
        case P::Month: return v.attr("month");
        case P::Day: return v.attr("day");
        case P::Hour: return v.attr("hour");
        case P::Minute: return v.attr("minute");
        case P::Second: return v.attr("second");
        case P::Micro: return v.attr("microsecond");
        case P::DaysInMonth: {
            py::object y = v.attr("year");
            py::object m = v.attr("month");
            py::object r = import("calendar").attr("monthrange")(y, m);
            return qvkit::steal(PySequence_GetItem(r.ptr(), 1));
        }
        case P::DayOfYear: return v.attr("timetuple")().attr("tm_yday");
        case P::DayOfWeek: return v.attr("weekday")();
        case P::WeekOfYear: {
            py::object r = v.attr("isocalendar")();
            return qvkit::steal(PyObject_GetItem(r.ptr(), py::int_(1).ptr()));
        }
        case P::IsLeap: return import("calendar").attr("isleap")(v.attr("year"));
        case P::MonthName: return checked_text(v.attr("strftime")("%B"));
        case P::DayName: return checked_text(v.attr("strftime")("%A"));
    }
    return py::none();
}

const char* part_name(P p) {
    static constexpr const char* kNames[] = {"year", "month", "day", "days_in_month", "day_of_year",
                                             "day_of_week", "week_of_year", "hour", "minute", "second",
                                             "is_leap_year", "month_name", "day_name", "millisecond"};
    return kNames[static_cast<int>(p)];
}

// The value's own part; text goes through dateutil's parser.
py::object part_per_row(py::handle t, P p) {
    if (p == P::DaysInMonth) import("calendar");
    py::object parser = import("dateutil.parser");
    if (p == P::IsLeap) import("calendar");
    try {
        return read_part(t, p);
    } catch (py::error_already_set& e) {
        if (!swallowable(e)) throw;
    }
    py::object dt = parser.attr("parse")(t);
    return read_part(dt, p);
}

template <P p>
py::object part_column(py::handle engine, py::handle row_count, const std::vector<py::object>& args) {
    py::object pdx = frame_module(engine);
    if constexpr (p == P::WeekOfYear) {
        // ISO weeks straight from the nanoseconds; a missing date gives a
        // missing week instead of failing the whole column.
        D::DateColumn c = D::date_column(pdx, row_count, args[0]);
        const std::size_t n = c.length;
        py::array_t<std::int64_t> week(static_cast<py::ssize_t>(n));
        std::vector<std::uint8_t> missing(n);
        std::int64_t* out = week.mutable_data();
        {
            py::gil_scoped_release nogil;
            D::iso_weeks(n, c.data, out, missing.data());
        }
        bool any_missing = false;
        for (auto m : missing) any_missing = any_missing || m;
        py::object values = week;
        if (any_missing) {
            py::array_t<double> f(static_cast<py::ssize_t>(n));
            double* fo = f.mutable_data();
            for (std::size_t i = 0; i < n; ++i) fo[i] = missing[i] ? NAN : static_cast<double>(out[i]);
            values = f;
        }
        return pdx.attr("Series")(values, py::arg("index") = c.index, py::arg("name") = "week");
    } else {
        py::object dt = D::date_series(pdx, row_count, args[0]).attr("dt");
        switch (p) {
            case P::Year: return dt.attr("year");
            case P::Month: return dt.attr("month");
            case P::Day: return dt.attr("day");
            case P::DaysInMonth: return dt.attr("daysinmonth");
            case P::DayOfYear: return dt.attr("dayofyear");
            case P::DayOfWeek: return dt.attr("dayofweek");
            case P::Hour: return dt.attr("hour");
            case P::Minute: return dt.attr("minute");
            case P::Second: return dt.attr("second");
            case P::IsLeap: return dt.attr("is_leap_year");
            case P::MonthName: return dt.attr("month_name")();
            case P::DayName: return dt.attr("day_name")();
            case P::Micro: return dt.attr("microsecond");
            default: break;
        }
        return py::none();
    }
}

template <P p>
py::object part_fast(const qvkit::Args& a) {
    if (auto r = D::over_dask(a, 2, part_name(p), &part_column<p>)) return *r;
    return part_column<p>(a[0], a[1], D::column_args(a, 2));
}

// ------------------------------------------------------------ construction

using BuildFn = D::Outcome (*)(std::size_t, const D::IntPart&, const D::IntPart&, const D::IntPart&, std::int64_t*);

template <BuildFn build>
py::object build_column(py::handle engine, py::handle row_count, const std::vector<py::object>& args) {
    frame_module(engine);
    // Whole numbers straight from the buffers; no text round trip.
    D::IntColumn c0 = D::int_column(args[0]);
    D::IntColumn c1 = D::int_column(args[1]);
    D::IntColumn c2 = D::int_column(args[2]);
    D::Shape sh = D::common_shape(row_count, {{c0.is_column, {c0.length, c0.index}},
                                              {c1.is_column, {c1.length, c1.index}},
                                              {c2.is_column, {c2.length, c2.index}}});
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(sh.length));
    std::int64_t* o = out.mutable_data();
    D::Outcome r;
    {
        py::gil_scoped_release nogil;
        r = build(sh.length, c0.part, c1.part, c2.part, o);
    }
    if (r.fault != D::Fault::None) D::raise_fault(r);
    return D::ns_column(out, sh.index, py::none());
}

template <BuildFn build>
py::object build_fast(const qvkit::Args& a, const char* name) {
    if (auto r = D::over_dask(a, 2, name, &build_column<build>)) return *r;
    return build_column<build>(a[0], a[1], D::column_args(a, 2));
}

// datetime(y, m, d), or datetime(2000, 1, 1, h, m, s), from int() of each part.
py::object build_per_row(const qvkit::Args& a, bool time) {
    py::object dtc = module_global("datetime");
    py::object p0 = qvkit::steal(PyNumber_Long(a[0].ptr()));
    py::object p1 = qvkit::steal(PyNumber_Long(a[1].ptr()));
    py::object p2 = qvkit::steal(PyNumber_Long(a[2].ptr()));
    if (time) return dtc(2000, 1, 1, p0, p1, p2);
    return dtc(p0, p1, p2);
}

// ------------------------------------------------------------ arithmetic

// `dates` and `counts` as one shape: the first real column decides the index,
// rows pair by position.
D::Shape pair_shape(py::handle row_count, py::handle dates, py::handle date_arg, bool count_is_column,
                    std::size_t count_length, py::handle count_index) {
    const bool date_is_column = PyObject_HasAttrString(date_arg.ptr(), "dtype") == 1;
    const std::size_t n = py::len(dates);
    D::Shape sh = D::common_shape(row_count, {{date_is_column, {n, py::reinterpret_borrow<py::object>(dates.attr("index"))}},
                                              {count_is_column, {count_length, py::reinterpret_borrow<py::object>(count_index)}}});
    if (n != sh.length)
        qvkit::raise(PyExc_ValueError,
                     "columns of different lengths: " + std::to_string(n) + " and " + std::to_string(sh.length));
    return sh;
}

template <std::int64_t scale, bool whole_only>
py::object months_column(py::handle engine, py::handle row_count, const std::vector<py::object>& args) {
    py::object pdx = frame_module(engine);
    D::DateColumn dc = D::date_column(pdx, row_count, args[0]);
    if (whole_only && PyFloat_Check(args[1].ptr())) {
        double v = PyFloat_AS_DOUBLE(args[1].ptr());
        if (std::isfinite(v) && v != std::trunc(v)) D::raise_fault({D::Fault::NotWhole});
    }
    D::IntColumn cnt = D::int_column(args[1]);
    D::Shape sh = pair_shape(row_count, dc.series, args[0], cnt.is_column, cnt.length, cnt.index);
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(sh.length));
    std::int64_t* o = out.mutable_data();
    D::Outcome r;
    {
        py::gil_scoped_release nogil;
        r = D::add_months(sh.length, dc.data, cnt.part, scale, whole_only, o);
    }
    if (r.fault != D::Fault::None) D::raise_fault(r);
    return D::ns_column(out, sh.index, dc.tz);
}

py::object days_add_column(py::handle engine, py::handle row_count, const std::vector<py::object>& args) {
    py::object pdx = frame_module(engine);
    py::object pd = import("pandas");
    py::object dates = D::date_series(pdx, row_count, args[0]);
    D::FloatColumn cnt = D::float_column(args[1]);
    D::Shape sh = pair_shape(row_count, dates, args[0], cnt.is_column, cnt.length, cnt.index);
    // Names as pandas gives them for the sum of the two columns (a constant
    // count is a column without a name).
    py::object base = pd.attr("Series")(dates.attr("array"), py::arg("index") = sh.index,
                                        py::arg("name") = cnt.is_column ? py::object(dates.attr("name")) : py::none())
                          .attr("dt").attr("as_unit")("ns");
    py::object span;
    if (cnt.is_column) {
        // Fractions of a day count to the microsecond, rounded as timedelta rounds them.
        py::array_t<double> days = py::module_::import("numpy").attr("ascontiguousarray")(cnt.array, "float64");
        py::array_t<std::int64_t> ns(static_cast<py::ssize_t>(cnt.length));
        const double* in = days.data();
        std::int64_t* out = ns.mutable_data();
        D::Outcome r;
        {
            py::gil_scoped_release nogil;
            r = D::day_spans(cnt.length, in, out);
        }
        if (r.fault != D::Fault::None) D::raise_fault(r);
        py::object name = PyObject_HasAttrString(args[1].ptr(), "name") == 1 ? py::object(args[1].attr("name")) : py::none();
        span = pd.attr("Series")(ns.attr("view")("m8[ns]"), py::arg("index") = sh.index, py::arg("name") = name);
    } else if (cnt.value_missing) {
        span = pd.attr("NaT");
    } else {
        py::dict kw;
        kw["days"] = py::float_(cnt.value);
        py::object td = qvkit::steal(PyObject_Call(import("datetime").attr("timedelta").ptr(), py::tuple().ptr(), kw.ptr()));
        span = pd.attr("Timedelta")(td);
    }
    // A zoned column moves by elapsed time, as pandas adds time spans.
    return qvkit::steal(PyNumber_Add(base.ptr(), span.ptr()));
}

py::object days_between_column(py::handle engine, py::handle row_count, const std::vector<py::object>& args) {
    py::object pdx = frame_module(engine);
    py::object pd = import("pandas");
    py::object end = D::date_series(pdx, row_count, args[0]);
    py::object start = D::date_series(pdx, row_count, args[1]);
    const bool end_col = PyObject_HasAttrString(args[0].ptr(), "dtype") == 1;
    const bool start_col = PyObject_HasAttrString(args[1].ptr(), "dtype") == 1;
    const std::size_t ne = py::len(end), ns = py::len(start);
    D::Shape sh = D::common_shape(row_count, {{end_col, {ne, end.attr("index")}},
                                              {start_col, {ns, start.attr("index")}},
                                              {true, {ne, end.attr("index")}},
                                              {true, {ns, start.attr("index")}}});
    py::object e = pd.attr("Series")(end.attr("array"), py::arg("index") = sh.index, py::arg("name") = end.attr("name"));
    py::object s = pd.attr("Series")(start.attr("array"), py::arg("index") = sh.index, py::arg("name") = start.attr("name"));
    // pandas refuses a zoned column against a plain one, as datetime does.
    py::object diff = qvkit::steal(PyNumber_Subtract(e.ptr(), s.ptr()));
    return diff.attr("dt").attr("days");
}

template <py::object (*impl)(py::handle, py::handle, const std::vector<py::object>&)>
py::object two_arg_fast(const qvkit::Args& a, const char* name) {
    if (auto r = D::over_dask(a, 2, name, impl)) return *r;
    return impl(a[0], a[1], D::column_args(a, 2));
}

// `t` plus a span, parsing `t` with dateutil when it cannot take the span.
py::object shift_per_row(py::handle t, py::handle span_type, const char* keyword, py::handle count) {
    py::object parser = import("dateutil.parser");
    py::dict kw;
    kw[keyword] = count;
    try {
        py::object span = qvkit::steal(PyObject_Call(span_type.ptr(), py::tuple().ptr(), kw.ptr()));
        return qvkit::steal(PyNumber_Add(t.ptr(), span.ptr()));
    } catch (py::error_already_set& e) {
        if (!swallowable(e)) throw;
    }
    py::object dt = parser.attr("parse")(t);
    py::object span = qvkit::steal(PyObject_Call(span_type.ptr(), py::tuple().ptr(), kw.ptr()));
    return qvkit::steal(PyNumber_Add(dt.ptr(), span.ptr()));
}

// ------------------------------------------------------------ statistics

py::tuple va(const qvkit::Args& a) { return py::reinterpret_borrow<py::tuple>(a[0]); }

py::object to_float(py::handle v) { return qvkit::steal(PyNumber_Float(v.ptr())); }

// False 0, True 1 (as `as_ints` integers or floats), else float(v), and 0
// for anything float() refuses.
py::object logical_count(py::handle v, bool as_ints) {
    if (v.ptr() == Py_False) return as_ints ? py::object(py::int_(0)) : py::object(py::float_(0.0));
    if (v.ptr() == Py_True) return as_ints ? py::object(py::int_(1)) : py::object(py::float_(1.0));
    try {
        return to_float(v);
    } catch (py::error_already_set& e) {
        if (!swallowable(e)) throw;
    }
    return as_ints ? py::object(py::int_(0)) : py::object(py::float_(0.0));
}

enum class Conv { Float, Drop, Logical, None };

py::list convert(py::tuple args, Conv conv, std::size_t count) {
    py::list arr;
    for (std::size_t i = 0; i < count; ++i) {
        py::handle v = args[i];
        switch (conv) {
            case Conv::Float: arr.append(to_float(v)); break;
            case Conv::Logical: arr.append(logical_count(v, true)); break;
            case Conv::None: arr.append(v); break;
            case Conv::Drop:
                try {
                    arr.append(to_float(v));
                } catch (py::error_already_set& e) {
                    if (!swallowable(e)) throw;
                }
                break;
        }
    }
    return arr;
}

long floor_div(long a, long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The integer square root of a non-negative int below 2**128.
std::uint64_t isqrt_u128(py::handle v) {
    // Its two 64-bit halves; a value out of range raises OverflowError.
    py::object high = qvkit::steal(PyNumber_Rshift(v.ptr(), py::int_(64).ptr()));
    const unsigned long long hi = PyLong_AsUnsignedLongLong(high.ptr());
    if (hi == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    const unsigned long long lo = PyLong_AsUnsignedLongLongMask(v.ptr());
    if (lo == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    const unsigned __int128 x = static_cast<unsigned __int128>(hi) << 64 | lo;
    // A float first guess, then exact corrections.
    unsigned __int128 r = static_cast<unsigned __int128>(std::sqrt(static_cast<long double>(x)));
    while (r * r > x) --r;
    while ((r + 1) * (r + 1) <= x) ++r;
    return static_cast<std::uint64_t>(r);
}

// A converted value: a float, or (logical counts) one of the integers 0 and 1.
struct Num {
    double v;
    bool is_int;
};

// convert() without the list: each value as a C double. A value that
// float() refuses raises its error here as there (Float), or is left out
// (Drop) or counts 0 (Logical).
std::vector<Num> convert_nums(py::tuple args, Conv conv, std::size_t count) {
    std::vector<Num> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* v = PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i));
        if (PyFloat_CheckExact(v)) {
            out.push_back({PyFloat_AS_DOUBLE(v), false});
            continue;
        }
        if (conv == Conv::Logical && (v == Py_False || v == Py_True)) {
            out.push_back({v == Py_True ? 1.0 : 0.0, true});
            continue;
        }
        PyObject* f = PyNumber_Float(v);
        if (f) {
            out.push_back({PyFloat_AS_DOUBLE(f), false});
            Py_DECREF(f);
            continue;
        }
        py::error_already_set e;
        if (conv == Conv::Float || !swallowable(e)) throw e;
        if (conv == Conv::Logical) out.push_back({0.0, true});
    }
    return out;
}

// sum(arr) / len(arr): the builtin sum adds floats left to right from 0
// (a leading run of the integers 0 and 1 adds up exactly either way).
py::object mean_native(const std::vector<Num>& xs) {
    double total = 0.0;
    for (const Num& x : xs) total += x.v;
    return py::float_(total / static_cast<double>(xs.size()));
}

// The exact variance (sample or population) of statistics._ss, from the
// integer ratios of the values, and its correctly rounded square root as
// statistics._float_sqrt_of_frac takes it; an empty object where the sums
// do not fit 128 bits, a value is NaN or infinite, or too few values are
// given (statistics then gives the result or its own error).
using i128 = __int128;

// The values' exact sum and sum of squares as integers times 2**emin (the
// smallest exponent of their integer ratios); false where a value is NaN or
// infinite or the sums do not fit 128 bits.
bool exact_sums(const std::vector<Num>& xs, i128* sum, i128* squares, int* emin_out) {
    struct Part {
        std::int64_t m;
        int e;
    };
    std::vector<Part> parts(xs.size());
    int emin = 0;
    bool any = false;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double v = xs[i].v;
        if (!std::isfinite(v)) return false;
        Part p{0, 0};
        if (v != 0.0) {
            int e = 0;
            const double fr = std::frexp(v, &e);
            p.m = static_cast<std::int64_t>(std::ldexp(fr, 53));
            p.e = e - 53;
            while ((p.m & 1) == 0) {
                p.m /= 2;
                ++p.e;
            }
            emin = any ? std::min(emin, p.e) : p.e;
            any = true;
        }
        parts[i] = p;
    }
    i128 sx = 0, sxx = 0;
    for (const Part& p : parts) {
        if (p.m == 0) continue;
        const int shift = p.e - emin;
        const std::uint64_t mag = static_cast<std::uint64_t>(p.m < 0 ? -p.m : p.m);
        if (shift + (64 - __builtin_clzll(mag)) > 62) return false;
        const i128 x = static_cast<i128>(p.m) << shift;
        if (__builtin_add_overflow(sx, x, &sx) || __builtin_add_overflow(sxx, x * x, &sxx)) return false;
    }
    *sum = sx;
    *squares = sxx;
    *emin_out = emin;
    return true;
}

py::object pylong(i128 v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return qvkit::steal(PyLong_FromLongLong(static_cast<long long>(v)));
    // high * 2**64 + low, high taking the sign.
    py::object high = qvkit::steal(PyLong_FromLongLong(static_cast<long long>(v >> 64)));
    py::object low = qvkit::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    py::object shifted = qvkit::steal(PyNumber_Lshift(high.ptr(), py::int_(64).ptr()));
    return qvkit::steal(PyNumber_Add(shifted.ptr(), low.ptr()));
}

long bit_length(py::handle v) { return v.attr("bit_length")().cast<long>(); }

// n / (sum of the values), correctly rounded, from their exact sum.
py::object exact_ratio_quotient(const std::vector<Num>& xs, std::size_t n) {
    i128 sx = 0, sxx = 0;
    int emin = 0;
    if (!exact_sums(xs, &sx, &sxx, &emin) || sx <= 0) return {};
    py::object num = py::int_(n), den = pylong(sx);
    py::object shift = py::int_(emin < 0 ? -emin : emin);
    if (emin < 0) num = qvkit::steal(PyNumber_Lshift(num.ptr(), shift.ptr()));
    if (emin > 0) den = qvkit::steal(PyNumber_Lshift(den.ptr(), shift.ptr()));
    return qvkit::steal(PyNumber_TrueDivide(num.ptr(), den.ptr()));
}

py::object spread_native(const std::vector<Num>& xs, bool sample, bool root) {
    const std::size_t n = xs.size();
    if (n < (sample ? 2u : 1u)) return {};
    bool all_int = true;
    for (const Num& x : xs) all_int = all_int && x.is_int;
    i128 sx = 0, sxx = 0;
    int emin = 0;
    if (!exact_sums(xs, &sx, &sxx, &emin)) return {};
    auto op = [](PyObject* r) { return qvkit::steal(r); };
    py::object count = py::int_(n);
    // ss * n = n * sxx - sx**2, in units of 2**(2 * emin).
    py::object num = op(PyNumber_Subtract(op(PyNumber_Multiply(count.ptr(), pylong(sxx).ptr())).ptr(),
                                          op(PyNumber_Multiply(pylong(sx).ptr(), pylong(sx).ptr())).ptr()));
    py::object den = op(PyNumber_Multiply(count.ptr(), py::int_(sample ? n - 1 : n).ptr()));
    if (emin != 0) {
        py::object shift = py::int_(2 * static_cast<long>(emin < 0 ? -emin : emin));
        if (emin > 0)
            num = op(PyNumber_Lshift(num.ptr(), shift.ptr()));
        else
            den = op(PyNumber_Lshift(den.ptr(), shift.ptr()));
    }
    if (!root) {
        // All integers: a whole variance stays an integer, as _convert gives it.
        if (all_int) {
            py::object qr = op(PyNumber_Divmod(num.ptr(), den.ptr()));
            if (PyObject_Not(PyTuple_GET_ITEM(qr.ptr(), 1))) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(qr.ptr(), 0));
        }
        return op(PyNumber_TrueDivide(num.ptr(), den.ptr()));
    }
    // sqrt(num / den) rounded to odd on at least 55 bits, then to nearest:
    // the correctly rounded root whatever common factor num and den share.
    const long width = 2 * 53 + 3;
    const long q = floor_div(bit_length(num) - bit_length(den) - width, 2);
    py::object n2 = num, m2 = den;
    if (q >= 0)
        m2 = op(PyNumber_Lshift(den.ptr(), py::int_(2 * q).ptr()));
    else
        n2 = op(PyNumber_Lshift(num.ptr(), py::int_(-2 * q).ptr()));
    py::object quotient = op(PyNumber_FloorDivide(n2.ptr(), m2.ptr()));
    py::object a = qvkit::steal(PyLong_FromUnsignedLongLong(isqrt_u128(quotient)));
    py::object back = op(PyNumber_Multiply(op(PyNumber_Multiply(a.ptr(), a.ptr())).ptr(), m2.ptr()));
    if (PyObject_RichCompareBool(back.ptr(), n2.ptr(), Py_NE) == 1) a = op(PyNumber_Or(a.ptr(), py::int_(1).ptr()));
    if (q >= 0) return op(PyNumber_TrueDivide(op(PyNumber_Lshift(a.ptr(), py::int_(q).ptr())).ptr(), py::int_(1).ptr()));
    return op(PyNumber_TrueDivide(a.ptr(), op(PyNumber_Lshift(py::int_(1).ptr(), py::int_(-q).ptr())).ptr()));
}

py::handle last_arg(py::tuple args) {
    if (args.size() == 0) qvkit::raise(PyExc_IndexError, "tuple index out of range");
    return args[args.size() - 1];
}

py::object mean_of(py::list arr) {
    py::object total = import("builtins").attr("sum")(arr);
    return qvkit::steal(PyNumber_TrueDivide(total.ptr(), py::int_(arr.size()).ptr()));
}

py::object stats_call(const char* fn, py::list arr) { return import("statistics").attr(fn)(arr); }

// Strictly greater (or less) replaces, so the first of equals stays and a
// leading NaN is never replaced.
py::object extreme(py::tuple args, bool logical, bool want_max) {
    py::object best;
    double bv = 0;
    for (py::handle v : args) {
        py::object f = logical ? logical_count(v, false) : to_float(v);
        double x = PyFloat_AS_DOUBLE(f.ptr());
        if (!best || (want_max ? x > bv : x < bv)) {
            best = f;
            bv = x;
        }
    }
    return best ? best : py::none();
}

py::object kth(py::tuple args, bool largest) {
    py::handle k = last_arg(args);
    const std::size_t n = args.size() - 1;
    py::int_ zero(0), bound(n);
    int out = PyObject_RichCompareBool(k.ptr(), zero.ptr(), Py_LE);
    if (out == 0) out = PyObject_RichCompareBool(k.ptr(), bound.ptr(), Py_GT);
    if (out < 0) throw py::error_already_set();
    if (out == 1) {
        std::string text = py::str(k);
        qvkit::raise(PyExc_ValueError, std::string(largest ? "Wrong Kth largest: " : "Wrong Kth smallest: ") + text);
    }
    py::list arr = convert(args, Conv::None, n);
    if (PyList_Sort(arr.ptr()) < 0) throw py::error_already_set();
    py::object idx = largest ? qvkit::steal(PyNumber_Negative(k.ptr()))
                             : qvkit::steal(PyNumber_Subtract(k.ptr(), py::int_(1).ptr()));
    return qvkit::steal(PyObject_GetItem(arr.ptr(), idx.ptr()));
}

py::object rank(py::tuple args, bool as_float) {
    if (args.size() == 0) qvkit::raise(PyExc_IndexError, "tuple index out of range");
    py::object num = qvkit::steal(PyNumber_Long(args[0].ptr()));
    py::list arr;
    for (std::size_t i = 1; i < args.size(); ++i) arr.append(as_float ? to_float(args[i]) : borrow(args[i]));
    if (PyList_Sort(arr.ptr()) < 0) throw py::error_already_set();
    py::object idx = qvkit::steal(PyNumber_Negative(num.ptr()));
    return qvkit::steal(PyObject_GetItem(arr.ptr(), idx.ptr()));
}

// numpy's linear quantile of values at q (the fraction numpy ends up with),
// as its _quantile works it: the virtual index (n - 1) * q, the two order
// statistics around it and _lerp between them; a numpy float64. Empty
// where numpy's own call is needed (no values, NaN or an infinity, a
// negative zero whose place in numpy's partition would show, a NaN q).
py::object linear_quantile(std::vector<Num>& xs, double q) {
    const std::size_t n = xs.size();
    if (n == 0 || std::isnan(q)) return {};
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = xs[i].v;
        if (!std::isfinite(v[i]) || (v[i] == 0.0 && std::signbit(v[i]))) return {};
    }
    std::sort(v.begin(), v.end());
    const double vi = static_cast<double>(static_cast<std::int64_t>(n) - 1) * q;
    double prev_idx = std::floor(vi);
    std::size_t lo, hi;
    if (vi >= static_cast<double>(n - 1)) {
        lo = hi = n - 1;
        prev_idx = -1;
    } else if (vi < 0) {
        lo = hi = 0;
        prev_idx = 0;
    } else {
        lo = static_cast<std::size_t>(prev_idx);
        hi = lo + 1;
    }
    const double t = vi - prev_idx;
    const double a = v[lo], b = v[hi];
    const double diff = b - a;
    const double r = t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
    return import_module(TS2_NAME("numpy")).attr("float64")(r);
}

py::object percentile(py::tuple args) {
    py::object percent = to_float(last_arg(args));
    double p = PyFloat_AS_DOUBLE(percent.ptr());
    if (p < 0 || p > 1) qvkit::raise(PyExc_ValueError, "Wrong % argument " + std::string(py::str(percent)));
    std::vector<Num> xs = convert_nums(args, Conv::Float, args.size() - 1);
    // numpy divides the percent given back by 100.
    volatile double scaled = p * 100;
    if (py::object r = linear_quantile(xs, scaled / 100)) return r;
    py::list arr = convert(args, Conv::Float, args.size() - 1);
    return import("numpy").attr("percentile")(arr, py::float_(p * 100));
}

py::object quartile(py::tuple args) {
    py::object quart = to_float(last_arg(args));
    double q = PyFloat_AS_DOUBLE(quart.ptr());
    double mapped;
    if (q == 0) mapped = 0.0;
    else if (q == 1) mapped = 0.25;
    else if (q == 2) mapped = 0.5;
    else if (q == 3) mapped = 0.75;
    else if (q == 4) mapped = 1.0;
    else qvkit::raise(PyExc_ValueError, "Wrong quart argument, requires 0,1,2,3,4. Got " + std::string(py::str(quart)));
    std::vector<Num> xs = convert_nums(args, Conv::Float, args.size() - 1);
    if (py::object r = linear_quantile(xs, mapped)) return r;
    py::list arr = convert(args, Conv::Float, args.size() - 1);
    return import("numpy").attr("quantile")(arr, py::float_(mapped));
}

// statistics.mode's Counter, for values of the plain kinds (numbers, texts,
// None) and not too many of them: equal values count together under the
// first one met (1 and 1.0 are one value), and the first of the most common
// wins. Empty where the module itself is needed.
py::object mode_native(py::tuple args) {
    const std::size_t n = args.size();
    if (n == 0 || n > 64) return {};
    std::vector<PyObject*> keys;
    std::vector<Py_hash_t> hashes;
    std::vector<std::size_t> counts;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i));
        if (!(PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) || PyBool_Check(v) ||
              v == Py_None))
            return {};
        Py_hash_t h = PyObject_Hash(v);
        if (h == -1) throw py::error_already_set();
        std::size_t j = 0;
        for (; j < keys.size(); ++j) {
            if (hashes[j] != h) continue;
            int eq = keys[j] == v ? 1 : PyObject_RichCompareBool(keys[j], v, Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) break;
        }
        if (j == keys.size()) {
            keys.push_back(v);
            hashes.push_back(h);
            counts.push_back(1);
        } else {
            ++counts[j];
        }
    }
    std::size_t best = 0;
    for (std::size_t j = 1; j < keys.size(); ++j)
        if (counts[j] > counts[best]) best = j;
    return py::reinterpret_borrow<py::object>(keys[best]);
}

// statistics.harmonic_mean without weights over plain numbers: the float
// reciprocals summed exactly, n over that sum correctly rounded; 0 at the
// first zero met before any negative value. Empty where the module itself
// is needed (negative values, NaN, infinities, wide sums, other kinds).
py::object harmonic_native(py::tuple args) {
    const std::size_t n = args.size();
    if (n < 2) return {};
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i));
        double x;
        if (PyFloat_CheckExact(v)) {
            x = PyFloat_AS_DOUBLE(v);
        } else if (PyLong_CheckExact(v)) {
            int overflow = 0;
            long long k = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow || k > (1LL << 53) || k < -(1LL << 53)) return {};
            x = static_cast<double>(k);
        } else {
            return {};
        }
        if (std::isnan(x) || x < 0) return {};
        if (x == 0) return py::int_(0);  // 1 / 0 ends the sum at once
        r[i] = 1.0 / x;
        if (!std::isfinite(r[i])) return {};
    }
    // Exact sum of the reciprocals, as spread_native sums.
    std::vector<Num> recips(n);
    for (std::size_t i = 0; i < n; ++i) recips[i] = {r[i], false};
    return exact_ratio_quotient(recips, n);
}

}  // namespace

namespace body {

// Date and time construction.
py::object qvn_date(const qvkit::Args& a) { return build_per_row(a, false); }
py::object qvn_date_fast(const qvkit::Args& a) { return build_fast<&D::build_dates>(a, "date"); }
py::object qvn_time(const qvkit::Args& a) { return build_per_row(a, true); }
py::object qvn_time_fast(const qvkit::Args& a) { return build_fast<&D::build_times>(a, "time"); }

// Date-time parts.
py::object qvn_year(const qvkit::Args& a) { return part_per_row(a[0], P::Year); }
py::object qvn_year_fast(const qvkit::Args& a) { return part_fast<P::Year>(a); }
py::object qvn_month(const qvkit::Args& a) { return part_per_row(a[0], P::Month); }
py::object qvn_month_fast(const qvkit::Args& a) { return part_fast<P::Month>(a); }
py::object qvn_day(const qvkit::Args& a) { return part_per_row(a[0], P::Day); }
py::object qvn_day_fast(const qvkit::Args& a) { return part_fast<P::Day>(a); }
py::object qvn_days_in_month(const qvkit::Args& a) { return part_per_row(a[0], P::DaysInMonth); }
py::object qvn_days_in_month_fast(const qvkit::Args& a) { return part_fast<P::DaysInMonth>(a); }
py::object qvn_day_of_year(const qvkit::Args& a) { return part_per_row(a[0], P::DayOfYear); }
py::object qvn_day_of_year_fast(const qvkit::Args& a) { return part_fast<P::DayOfYear>(a); }
py::object qvn_day_of_week(const qvkit::Args& a) { return part_per_row(a[0], P::DayOfWeek); }
py::object qvn_day_of_week_fast(const qvkit::Args& a) { return part_fast<P::DayOfWeek>(a); }
py::object qvn_week_of_year(const qvkit::Args& a) { return part_per_row(a[0], P::WeekOfYear); }
py::object qvn_week_of_year_fast(const qvkit::Args& a) { return part_fast<P::WeekOfYear>(a); }
py::object qvn_hour(const qvkit::Args& a) { return part_per_row(a[0], P::Hour); }
py::object qvn_hour_fast(const qvkit::Args& a) { return part_fast<P::Hour>(a); }
py::object qvn_minute(const qvkit::Args& a) { return part_per_row(a[0], P::Minute); }
py::object qvn_minute_fast(const qvkit::Args& a) { return part_fast<P::Minute>(a); }
py::object qvn_second(const qvkit::Args& a) { return part_per_row(a[0], P::Second); }
py::object qvn_second_fast(const qvkit::Args& a) { return part_fast<P::Second>(a); }
py::object qvn_is_leap_year(const qvkit::Args& a) { return part_per_row(a[0], P::IsLeap); }
py::object qvn_is_leap_year_fast(const qvkit::Args& a) { return part_fast<P::IsLeap>(a); }
py::object qvn_month_name(const qvkit::Args& a) { return part_per_row(a[0], P::MonthName); }
py::object qvn_month_name_fast(const qvkit::Args& a) { return part_fast<P::MonthName>(a); }
py::object qvn_day_name(const qvkit::Args& a) { return part_per_row(a[0], P::DayName); }
py::object qvn_day_name_fast(const qvkit::Args& a) { return part_fast<P::DayName>(a); }
py::object qvn_millisecond(const qvkit::Args& a) { return part_per_row(a[0], P::Micro); }
py::object qvn_millisecond_fast(const qvkit::Args& a) { return part_fast<P::Micro>(a); }

// Current date-time: local time, TODAY at midnight, in both forms.
py::object qvn_now(const qvkit::Args&) { return module_global("datetime").attr("now")(); }
py::object qvn_now_fast(const qvkit::Args&) {
    // Local time, to the second as numpy's "now" counts.
    py::object now = module_global("datetime").attr("now")();
    return import("numpy").attr("datetime64")(now, "s");
}
py::object qvn_today(const qvkit::Args&) {
    py::dict kw;
    for (const char* f : {"hour", "minute", "second", "microsecond"}) kw[f] = 0;
    py::object today = module_global("datetime").attr("today")();
    return qvkit::steal(PyObject_Call(today.attr("replace").ptr(), py::tuple().ptr(), kw.ptr()));
}
py::object qvn_today_fast(const qvkit::Args& a) {
    py::object midnight = qvn_today(a);
    return import("numpy").attr("datetime64")(midnight, "D");
}

// Serial values.
namespace {
// The text of a str as ASCII bytes; false for any other text.
bool ascii_view(py::handle h, std::string_view* out) {
    if (!PyUnicode_Check(h.ptr()) || !PyUnicode_IS_ASCII(h.ptr())) return false;
    *out = {static_cast<const char*>(PyUnicode_DATA(h.ptr())), static_cast<std::size_t>(PyUnicode_GET_LENGTH(h.ptr()))};
    return true;
}

// The module global `datetime` is the interpreter's own class, whose
// strptime the native reading stands for.
bool plain_datetime(py::handle dtc) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    return dtc.ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType);
}

std::int64_t serial_day(const D::Civil& c) {
    return D::days_from_civil(c.year, c.month, c.day) - D::days_from_civil(1900, 1, 1) + 2;
}

py::object datevalue_by_strptime(const qvkit::Args& a, py::handle dtc) {
    static constexpr const char* kDefault = "%Y-%m-%d %H:%M:%S";
    py::object dt;
    std::optional<py::error_already_set> first;
    try {
        dt = dtc.attr("strptime")(a[0], a[1]);
    } catch (py::error_already_set& e) {
        // The default format also reads a date without its time of day.
        bool is_default = PyUnicode_Check(a[1].ptr()) && PyUnicode_CompareWithASCIIString(a[1].ptr(), kDefault) == 0;
        if (!is_default || !e.matches(PyExc_ValueError)) throw;
        first = e;
    }
    if (first) {
        try {
            dt = dtc.attr("strptime")(a[0], "%Y-%m-%d");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            throw *first;
        }
    }
    py::object start = dtc(1900, 1, 1, 0, 0, 0);
    py::object delta = qvkit::steal(PyNumber_Subtract(dt.ptr(), start.ptr()));
    return qvkit::steal(PyNumber_Add(delta.attr("days").ptr(), py::int_(2).ptr()));
}
}  // namespace

py::object qvn_datevalue(const qvkit::Args& a) {
    qvkit::check_str(a[0], "s");
    qvkit::check_str(a[1], "date_format");
    py::object dtc = module_global(TS2_NAME("datetime"));
    std::string_view text, format;
    if (ascii_view(a[0], &text) && ascii_view(a[1], &format) && plain_datetime(dtc)) {
        D::Civil c;
        D::Strp r = D::strptime_common(text, format, &c);
        // Where the default format fails, the date alone is read.
        if (r == D::Strp::ValueError && format == "%Y-%m-%d %H:%M:%S")
            r = D::strptime_common(text, "%Y-%m-%d", &c);
        if (r == D::Strp::Parsed) return py::int_(serial_day(c));
    }
    return datevalue_by_strptime(a, dtc);
}

py::object qvn_timevalue(const qvkit::Args& a) {
    qvkit::check_str(a[0], "s");
    py::object dtc = module_global(TS2_NAME("datetime"));
    std::string_view s;
    if (ascii_view(a[0], &s) && plain_datetime(dtc)) {
        std::string text = "2000-01-01 ";
        text.append(s);
        D::Civil c;
        if (D::strptime_common(text, "%Y-%m-%d %H:%M:%S", &c) == D::Strp::Parsed) {
            const long seconds = static_cast<long>(c.hour) * 3600 + c.minute * 60 + c.second;
            return py::float_(static_cast<double>(seconds) * 1.15740740740741e-05);
        }
    }
    py::object text = qvkit::steal(PyUnicode_Format(py::str("2000-01-01 %s").ptr(), py::make_tuple(a[0]).ptr()));
    py::object dt = dtc.attr("strptime")(text, "%Y-%m-%d %H:%M:%S");
    py::object start = dtc(2000, 1, 1, 0, 0, 0);
    py::object delta = qvkit::steal(PyNumber_Subtract(dt.ptr(), start.ptr()));
    return qvkit::steal(PyNumber_Multiply(delta.attr("seconds").ptr(), py::float_(1.15740740740741e-05).ptr()));
}

// Date arithmetic.
py::object qvn_edate_m(const qvkit::Args& a) {
    py::handle dt = a[0];
    py::object m = qvkit::steal(PyNumber_Long(a[1].ptr()));
    py::int_ one(1), twelve(12);
    if (PyObject_RichCompareBool(m.ptr(), py::int_(0).ptr(), Py_GT) != 1) {
        // Zero or fewer months: pandas' calendar offset, time of day kept.
        py::dict kw;
        kw["months"] = m;
        py::object offsets = module_global("pd").attr("offsets");
        py::object off = qvkit::steal(PyObject_Call(offsets.attr("DateOffset").ptr(), py::tuple().ptr(), kw.ptr()));
        py::object moved = qvkit::steal(PyNumber_Add(dt.ptr(), off.ptr()));
        return moved.attr("to_pydatetime")();
    }
    py::object calendar = import("calendar");
    py::object months_count = qvkit::steal(PyNumber_Add(py::object(dt.attr("month")).ptr(), m.ptr()));
    py::object before = qvkit::steal(PyNumber_Subtract(months_count.ptr(), one.ptr()));
    py::object years = qvkit::steal(PyNumber_FloorDivide(before.ptr(), twelve.ptr()));
    py::object year = qvkit::steal(PyNumber_Add(py::object(dt.attr("year")).ptr(), years.ptr()));
    py::object rem = qvkit::steal(PyNumber_Remainder(before.ptr(), twelve.ptr()));
    py::object month = qvkit::steal(PyNumber_Add(rem.ptr(), one.ptr()));
    py::object day = dt.attr("day");
    py::object range = calendar.attr("monthrange")(year, month);
    py::object last = qvkit::steal(PySequence_GetItem(range.ptr(), 1));
    int longer = PyObject_RichCompareBool(day.ptr(), last.ptr(), Py_GT);
    if (longer < 0) throw py::error_already_set();
    if (longer == 1) day = last;
    // A new date at midnight: the time of day (and any zone) is not carried
    // over for a positive count.
    return module_global("datetime")(year, month, day);
}
py::object qvn_edate_m_fast(const qvkit::Args& a) { return two_arg_fast<&months_column<1, false>>(a, "edate_m"); }

py::object qvn_edate_y(const qvkit::Args& a) {
    py::object rd = qvkit::import_attr("dateutil.relativedelta", "relativedelta");
    return shift_per_row(a[0], rd, "years", a[1]);
}
py::object qvn_edate_y_fast(const qvkit::Args& a) { return two_arg_fast<&months_column<12, true>>(a, "edate_y"); }

py::object qvn_edate_d(const qvkit::Args& a) {
    py::object td = qvkit::import_attr("datetime", "timedelta");
    return shift_per_row(a[0], td, "days", a[1]);
}
py::object qvn_edate_d_fast(const qvkit::Args& a) { return two_arg_fast<&days_add_column>(a, "edate_d"); }

py::object qvn_days(const qvkit::Args& a) {
    py::object diff = qvkit::steal(PyNumber_Subtract(a[0].ptr(), a[1].ptr()));
    return diff.attr("days");
}
py::object qvn_days_fast(const qvkit::Args& a) { return two_arg_fast<&days_between_column>(a, "days"); }

// Statistics: extremes, order and counting.
py::object qvn_max(const qvkit::Args& a) { return extreme(va(a), false, true); }
py::object qvn_maxa(const qvkit::Args& a) { return extreme(va(a), true, true); }
py::object qvn_min(const qvkit::Args& a) { return extreme(va(a), false, false); }
py::object qvn_mina(const qvkit::Args& a) { return extreme(va(a), true, false); }
py::object qvn_large(const qvkit::Args& a) { return kth(va(a), true); }
py::object qvn_small(const qvkit::Args& a) { return kth(va(a), false); }
py::object qvn_rank(const qvkit::Args& a) { return rank(va(a), false); }
py::object qvn_rank_eq(const qvkit::Args& a) { return rank(va(a), true); }

namespace {
// int(v) natively for ints, bools, floats and numpy's number scalars; false
// where the interpreter converts (texts, NaN, infinities, beyond 64 bits).
bool whole_number(PyObject* v, long long* out) {
    double f = 0.0;
    if (PyLong_CheckExact(v) || PyBool_Check(v)) {
        int overflow = 0;
        *out = PyLong_AsLongLongAndOverflow(v, &overflow);
        return !overflow;
    }
    if (PyFloat_CheckExact(v)) {
        f = PyFloat_AS_DOUBLE(v);
    } else {
        qvkit::NpNumber x;
        if (!qvkit::numpy_number(v, &x)) return false;
        if (x.kind == qvkit::NpNumber::UInt) {
            *out = static_cast<long long>(x.u);
            return x.u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max());
        }
        if (x.kind != qvkit::NpNumber::Float) {
            *out = x.i;
            return true;
        }
        f = x.f;
    }
    if (!(f > -9.2e18 && f < 9.2e18)) return false;
    *out = static_cast<long long>(f);  // toward zero, as int() truncates
    return true;
}

// int(x! / (x - y)!) where 0 <= y <= x: the quotient is the exact product
// x (x - 1) ... (x - y + 1), and the true division gives it correctly
// rounded to a float. Empty otherwise (errors, and x beyond 64 bits, are the
// interpreter's).
py::object permut_native(PyObject* xv, PyObject* yv) {
    long long x = 0, y = 0;
    if (!whole_number(xv, &x) || !whole_number(yv, &y) || y < 0 || y > x) return {};
    unsigned long long count = 1;
    for (long long j = 0; j < y; ++j) {
        if (__builtin_mul_overflow(count, static_cast<unsigned long long>(x - j), &count)) {
            // The exact count from math.perm, without the two factorials (x!
            // of a large x is out of reach), then the same true division.
            py::object exact = import("math").attr("perm")(x, y);
            py::object q = qvkit::steal(PyNumber_TrueDivide(exact.ptr(), py::int_(1).ptr()));
            return qvkit::steal(PyNumber_Long(q.ptr()));
        }
    }
    if (count <= (1ULL << 53)) return qvkit::steal(PyLong_FromUnsignedLongLong(count));
    return qvkit::steal(PyLong_FromDouble(static_cast<double>(count)));
}
}  // namespace

py::object qvn_permut(const qvkit::Args& a) {
    if (py::object r = permut_native(a[0].ptr(), a[1].ptr())) return r;
    py::object math = import("math");
    py::object x = qvkit::steal(PyNumber_Long(a[0].ptr()));
    py::object num = math.attr("factorial")(x);
    py::object x2 = qvkit::steal(PyNumber_Long(a[0].ptr()));
    py::object y = qvkit::steal(PyNumber_Long(a[1].ptr()));
    py::object rest = qvkit::steal(PyNumber_Subtract(x2.ptr(), y.ptr()));
    py::object den = math.attr("factorial")(rest);
    py::object q = qvkit::steal(PyNumber_TrueDivide(num.ptr(), den.ptr()));
    return qvkit::steal(PyNumber_Long(q.ptr()));
}

py::object qvn_permutationa(const qvkit::Args& a) {
    py::object x = qvkit::steal(PyNumber_Long(a[0].ptr()));
    py::object y = qvkit::steal(PyNumber_Long(a[1].ptr()));
    return qvkit::steal(PyNumber_Power(x.ptr(), y.ptr(), Py_None));
}

// Statistics: averages, percentiles and dispersion.
namespace {
// statistics' spread function over the converted values: natively where the
// exact sums fit, else through the module with the list convert() makes.
py::object spread(const qvkit::Args& a, Conv conv, const char* fn, bool sample, bool root) {
    py::tuple args = va(a);
    std::vector<Num> xs = convert_nums(args, conv, args.size());
    if (py::object r = spread_native(xs, sample, root)) return r;
    return stats_call(fn, convert(args, conv, args.size()));
}

py::object average(const qvkit::Args& a, Conv conv) {
    py::tuple args = va(a);
    std::vector<Num> xs = convert_nums(args, conv, args.size());
    if (xs.empty()) return mean_of(py::list());  // 0 / 0, the interpreter's error
    return mean_native(xs);
}
}  // namespace

py::object qvn_average(const qvkit::Args& a) { return average(a, Conv::Float); }
py::object qvn_averagea(const qvkit::Args& a) { return average(a, Conv::Logical); }
py::object qvn_mode(const qvkit::Args& a) {
    if (py::object r = mode_native(va(a))) return r;
    return stats_call("mode", convert(va(a), Conv::None, va(a).size()));
}
py::object qvn_mode_sngl(const qvkit::Args& a) { return qvn_mode(a); }
py::object qvn_harmean(const qvkit::Args& a) {
    if (py::object r = harmonic_native(va(a))) return r;
    return stats_call("harmonic_mean", convert(va(a), Conv::None, va(a).size()));
}
py::object qvn_percentile(const qvkit::Args& a) { return percentile(va(a)); }
py::object qvn_percentile_inc(const qvkit::Args& a) { return percentile(va(a)); }
py::object qvn_percentile_exc(const qvkit::Args& a) { return percentile(va(a)); }
py::object qvn_quartile(const qvkit::Args& a) { return quartile(va(a)); }
py::object qvn_quartile_inc(const qvkit::Args& a) { return quartile(va(a)); }
py::object qvn_quartile_exc(const qvkit::Args& a) { return quartile(va(a)); }

py::object qvn_avedev(const qvkit::Args& a) {
    py::tuple args = va(a);
    std::vector<Num> xs = convert_nums(args, Conv::Float, args.size());
    if (xs.empty()) return mean_of(py::list());
    const double avg = PyFloat_AS_DOUBLE(mean_native(xs).ptr());
    double num = 0;
    for (const Num& x : xs) num += std::fabs(x.v - avg);
    return py::float_(num / static_cast<double>(xs.size()));
}

py::object qvn_stdev(const qvkit::Args& a) { return spread(a, Conv::Float, "stdev", true, true); }
py::object qvn_stdev_s(const qvkit::Args& a) { return spread(a, Conv::Drop, "stdev", true, true); }
py::object qvn_stdeva(const qvkit::Args& a) { return spread(a, Conv::Logical, "stdev", true, true); }
py::object qvn_stdevp(const qvkit::Args& a) { return spread(a, Conv::Float, "pstdev", false, true); }
py::object qvn_stdev_p(const qvkit::Args& a) { return spread(a, Conv::Logical, "pstdev", false, true); }
py::object qvn_stdevpa(const qvkit::Args& a) { return spread(a, Conv::Logical, "pstdev", false, true); }
py::object qvn_var(const qvkit::Args& a) { return spread(a, Conv::Float, "variance", true, false); }
py::object qvn_var_s(const qvkit::Args& a) { return spread(a, Conv::Float, "variance", true, false); }
py::object qvn_vara(const qvkit::Args& a) { return spread(a, Conv::Logical, "variance", true, false); }
py::object qvn_varp(const qvkit::Args& a) { return spread(a, Conv::Float, "pvariance", false, false); }
py::object qvn_var_p(const qvkit::Args& a) { return spread(a, Conv::Float, "pvariance", false, false); }
py::object qvn_varpa(const qvkit::Args& a) { return spread(a, Conv::Logical, "pvariance", false, false); }

}  // namespace body
}  // namespace tabshaper2
