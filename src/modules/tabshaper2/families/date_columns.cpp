// Arguments of the whole-column date forms as buffers, results as columns.
#include "date_columns.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace tabshaper2::dates {

namespace {

py::object numpy() { return py::module_::import("numpy"); }
py::object pandas() { return py::module_::import("pandas"); }

bool is_dask(py::handle v) { return qvkit::type_path(v).rfind("dask.", 0) == 0; }

bool has_dtype(py::handle v) { return PyObject_HasAttrString(v.ptr(), "dtype") == 1; }

// The numpy dtype kind of a column, or 0 for pandas' extension dtypes.
char numpy_kind(py::handle dtype) {
    if (!py::isinstance(dtype, numpy().attr("dtype"))) return 0;
    return dtype.attr("kind").cast<std::string>()[0];
}

bool numeric_extension(py::handle dtype) {
    py::object types = pandas().attr("api").attr("types");
    return qvkit::truthy(types.attr("is_numeric_dtype")(dtype)) || qvkit::truthy(types.attr("is_bool_dtype")(dtype));
}

py::object index_of(py::handle col) {
    if (PyObject_HasAttrString(col.ptr(), "index") == 1) {
        py::object idx = col.attr("index");
        if (py::isinstance(idx, pandas().attr("Index"))) return idx;
    }
    return py::object();
}

}  // namespace

bool is_missing(py::handle v) {
    if (v.is_none()) return true;
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyLong_Check(v.ptr())) return false;
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    // NaT, NA, numpy NaN and NaT: whatever pandas calls missing, for a scalar.
    py::object r = pandas().attr("isna")(v);
    return r.ptr() == Py_True || (py::isinstance(r, numpy().attr("bool_")) && qvkit::truthy(r));
}

std::vector<py::object> column_args(const qvkit::Args& a, std::size_t first) {
    std::vector<py::object> out;
    for (std::size_t i = first; i < a.size(); ++i) out.push_back(py::reinterpret_borrow<py::object>(a[i]));
    return out;
}

std::optional<py::object> over_dask(const qvkit::Args& a, std::size_t first, const char* name, ColumnImpl impl) {
    bool any = false;
    for (std::size_t i = first; i < a.size(); ++i) any = any || is_dask(a[i]);
    if (!any) return std::nullopt;
    py::object engine = py::reinterpret_borrow<py::object>(a[0]);
    // Each partition, a plain pandas column, is computed by the form itself
    // (see partition_function); `impl` gives the empty result Dask infers
    // the output from.
    (void)name;
    py::object part = partition_function(a);

    std::vector<py::object> metas;
    py::list call_args;
    call_args.append(part);
    for (std::size_t i = first; i < a.size(); ++i) {
        metas.push_back(is_dask(a[i]) ? py::object(a[i].attr("_meta")) : py::reinterpret_borrow<py::object>(a[i]));
        call_args.append(a[i]);
    }
    py::object meta = impl(engine, py::int_(0), metas);
    py::dict kw;
    kw["meta"] = meta;
    py::object map_partitions = py::module_::import("dask.dataframe").attr("map_partitions");
    return qvkit::steal(PyObject_Call(map_partitions.ptr(), py::tuple(call_args).ptr(), kw.ptr()));
}

IntColumn int_column(py::handle value) {
    IntColumn c;
    if (!has_dtype(value) || PyObject_HasAttrString(value.ptr(), "__len__") != 1) {
        // A single value: int() as the per-row form converts it.
        if (is_missing(value)) {
            c.part.value_missing = true;
        } else {
            py::object i = qvkit::steal(PyNumber_Long(value.ptr()));
            long long v = PyLong_AsLongLong(i.ptr());
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            c.part.value = v;
        }
        return c;
    }
    c.is_column = true;
    c.length = py::len(value);
    c.index = index_of(value);
    py::object np = numpy();
    py::object dtype = value.attr("dtype");
    char kind = numpy_kind(dtype);
    if (kind == 'i' || kind == 'u' || kind == 'b') {
        py::object arr = np.attr("asarray")(value);
        // A cast would wrap counts past the int64 range into small ones.
        if (kind == 'u' && py::len(arr) > 0 &&
            qvkit::truthy(qvkit::steal(PyObject_RichCompare(arr.attr("max")().ptr(),
                                                            py::int_(INT64_MAX).ptr(), Py_GT))))
            qvkit::raise(PyExc_OverflowError, "Python int too large to convert to C long");
        c.keep = np.attr("ascontiguousarray")(arr, py::arg("dtype") = "int64");
        c.part.i64 = static_cast<const std::int64_t*>(py::array(c.keep).data());
        return c;
    }
    if (kind == 'f' || (kind == 0 && numeric_extension(dtype))) {
        py::object arr = kind == 'f' ? np.attr("asarray")(value)
                                     : value.attr("to_numpy")(py::arg("dtype") = "float64",
                                                              py::arg("na_value") = np.attr("nan"));
        c.keep = np.attr("ascontiguousarray")(arr, py::arg("dtype") = "float64");
        c.part.f64 = static_cast<const double*>(py::array(c.keep).data());
        return c;
    }
    // Text or mixed values: int() of each, as per row.
    py::object objs = np.attr("asarray")(value, py::arg("dtype") = "object");
    c.values.resize(c.length);
    c.mask.assign(c.length, 0);
    py::list items = objs.attr("tolist")();
    for (std::size_t i = 0; i < c.length; ++i) {
        py::handle v = items[i];
        if (is_missing(v)) {
            c.mask[i] = 1;
            continue;
        }
        py::object iv = qvkit::steal(PyNumber_Long(v.ptr()));
        long long x = PyLong_AsLongLong(iv.ptr());
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        c.values[i] = x;
    }
    c.part.i64 = c.values.data();
    c.part.missing = c.mask.data();
    return c;
}

FloatColumn float_column(py::handle value) {
    FloatColumn c;
    py::object np = numpy();
    if (!has_dtype(value) || PyObject_HasAttrString(value.ptr(), "__len__") != 1) {
        if (is_missing(value)) {
            c.value_missing = true;
        } else {
            c.value = PyFloat_AsDouble(value.ptr());
            if (c.value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        }
        return c;
    }
    c.is_column = true;
    c.length = py::len(value);
    c.index = index_of(value);
    py::object dtype = value.attr("dtype");
    char kind = numpy_kind(dtype);
    if (kind == 'i' || kind == 'u' || kind == 'b' || kind == 'f') {
        c.array = np.attr("asarray")(value, py::arg("dtype") = "float64");
    } else if (kind == 0 && numeric_extension(dtype)) {
        c.array = value.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
    } else {
        py::list items = np.attr("asarray")(value, py::arg("dtype") = "object").attr("tolist")();
        py::array_t<double> out(static_cast<py::ssize_t>(c.length));
        double* o = out.mutable_data();
        for (std::size_t i = 0; i < c.length; ++i) {
            py::handle v = items[i];
            if (is_missing(v)) {
                o[i] = NAN;
            } else {
                o[i] = PyFloat_AsDouble(v.ptr());
                if (o[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            }
        }
        c.array = out;
    }
    return c;
}

py::object date_series(py::handle pdx, py::handle row_count, py::handle value) {
    py::object s = as_column(pdx, row_count, "datetime64[ns]", value);
    if (PyObject_HasAttrString(s.ptr(), "dt") == 1) return s;
    // A scalar with a dtype (numpy's datetime64, as NOW and TODAY give) comes
    // back from to_datetime as one time stamp: it stands for every row.
    if (PyObject_HasAttrString(s.ptr(), "__len__") != 1)
        return pdx.attr("Series")(s, py::arg("index") = pdx.attr("RangeIndex")(row_count));
    return pdx.attr("Series")(s);  // an index or array
}

DateColumn date_column(py::handle pdx, py::handle row_count, py::handle value) {
    DateColumn c;
    py::object s = date_series(pdx, row_count, value);
    c.series = s;
    c.tz = s.attr("dt").attr("tz");
    // Calendar arithmetic and ISO weeks work on the wall-clock time.
    py::object plain = c.tz.is_none() ? s : s.attr("dt").attr("tz_localize")(py::none());
    plain = plain.attr("dt").attr("as_unit")("ns");
    py::object np = numpy();
    c.keep = np.attr("ascontiguousarray")(plain.attr("to_numpy")().attr("view")("i8"));
    c.data = static_cast<const std::int64_t*>(py::array(c.keep).data());
    c.length = py::len(c.keep);
    c.index = s.attr("index");
    return c;
}

Shape common_shape(py::handle row_count,
                   const std::vector<std::pair<bool, std::pair<std::size_t, py::object>>>& cols) {
    Shape sh;
    bool have = false;
    for (const auto& [is_col, info] : cols) {
        if (!is_col) continue;
        if (!have) {
            sh.length = info.first;
            sh.index = info.second;
            have = true;
        } else if (info.first != sh.length) {
            qvkit::raise(PyExc_ValueError, "columns of different lengths: " + std::to_string(sh.length) + " and " +
                                               std::to_string(info.first));
        }
    }
    if (!have) sh.length = row_count.cast<std::size_t>();
    if (!sh.index) sh.index = pandas().attr("RangeIndex")(sh.length);
    return sh;
}

py::object ns_column(py::array_t<std::int64_t>& ns, py::handle index, py::handle tz) {
    py::object values = ns.attr("view")("M8[ns]");
    py::object s = pandas().attr("Series")(values, py::arg("index") = index);
    if (!tz.is_none()) s = s.attr("dt").attr("tz_localize")(tz);
    return s;
}

void raise_fault(const Outcome& o) {
    switch (o.fault) {
        case Fault::Year: qvkit::raise(PyExc_ValueError, "year " + std::to_string(o.a) + " is out of range");
        case Fault::Month: qvkit::raise(PyExc_ValueError, "month must be in 1..12");
        case Fault::Day: qvkit::raise(PyExc_ValueError, "day is out of range for month");
        case Fault::Hour: qvkit::raise(PyExc_ValueError, "hour must be in 0..23");
        case Fault::Minute: qvkit::raise(PyExc_ValueError, "minute must be in 0..59");
        case Fault::Second: qvkit::raise(PyExc_ValueError, "second must be in 0..59");
        case Fault::NotFinite: qvkit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        case Fault::TooLarge: qvkit::raise(PyExc_OverflowError, "Python int too large to convert to C long");
        case Fault::NotWhole:
            qvkit::raise(PyExc_ValueError, "Non-integer years and months are ambiguous and not currently supported.");
        case Fault::SpanTooLarge: {
            py::object err = pandas().attr("errors").attr("OutOfBoundsTimedelta");
            std::string msg = "Day count out of bounds for a nanosecond time span (row " + std::to_string(o.row) + ")";
            PyErr_SetString(err.ptr(), msg.c_str());
            throw py::error_already_set();
        }
        case Fault::OutOfBounds:
        case Fault::OutOfBoundsDate: {
            std::string msg = "Out of bounds nanosecond timestamp";
            if (o.fault == Fault::OutOfBoundsDate) {
                char buf[64];
                std::snprintf(buf, sizeof buf, ": %04lld-%02lld-%02lld 00:00:00", static_cast<long long>(o.a),
                              static_cast<long long>(o.b), static_cast<long long>(o.c));
                msg += buf;
            }
            msg += " (row " + std::to_string(o.row) + ")";
            py::object err = pandas().attr("errors").attr("OutOfBoundsDatetime");
            PyErr_SetString(err.ptr(), msg.c_str());
            throw py::error_already_set();
        }
        case Fault::None: break;
    }
    qvkit::raise(PyExc_SystemError, "date kernel reported no fault");
}

}  // namespace tabshaper2::dates
