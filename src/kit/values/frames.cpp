// Lazy frames brought into memory for writers: sampling where the frame
// lives, and the lazy engines' slice-wise CSV in pandas' whole-column date
// format.
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qvkit {

LazyEngine lazy_engine(py::handle df) {
    std::string path = type_path(df);
    if (path.rfind("dask", 0) == 0) return LazyEngine::Dask;  // dask_cudf too
    if (path.rfind("pyspark", 0) == 0) return LazyEngine::Spark;
    return LazyEngine::None;
}

Sampling sampling_of(py::handle method) {
    if (method.is_none() || py::len(method) == 0) return Sampling::All;
    std::string m = py::cast<std::string>(method.attr("upper")());
    if (m == "TOP") return Sampling::Top;
    if (m == "BOTTOM") return Sampling::Bottom;
    if (m == "RANDOM") return Sampling::Random;
    return Sampling::All;
}

py::object sample_size_arg(py::handle value, const char* arg_name) {
    PyObject* v = value.ptr();
    if (v == Py_None) return py::none();
    py::object whole = whole_arg(value, arg_name);
    if (!whole || PyObject_RichCompareBool(whole.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
        PyErr_Format(PyExc_ValueError, "Argument '%.200s' must be a whole number of rows, 0 or more, or None (got %R)",
                     arg_name, v);
        throw py::error_already_set();
    }
    return whole;
}

void check_random_size(py::handle size, py::handle rows, bool engine_counts) {
    int more = PyObject_RichCompareBool(size.ptr(), rows.ptr(), Py_GT);
    if (more < 0) throw py::error_already_set();
    if (!more) return;
    // pandas refuses in its own words while it can count the rows asked
    // for; past int64 it fails on the count itself.
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!overflow && engine_counts) return;
    raise_text(PyExc_ValueError, py::str("Cannot take a larger sample than population when 'replace=False': "
                                         "sample_size {} is more than the frame's {} rows; pass at most {}, or "
                                         "None for every row")
                                     .format(size, rows, rows));
}

py::object sampled_frame(py::handle df, Sampling how, py::handle size) {
    if (how == Sampling::All) return py::reinterpret_borrow<py::object>(df);
    // No size is no limit, whatever the method: every row, as head(None) gives.
    if (size.is_none() || how == Sampling::Top) return df.attr("head")(size);
    if (how == Sampling::Bottom) return df.attr("tail")(size);
    check_random_size(size, py::int_(py::len(df)), true);
    return df.attr("sample")(py::arg("n") = size);
}

py::object in_memory(py::handle df) {
    switch (lazy_engine(df)) {
        case LazyEngine::Dask: return df.attr("compute")();
        case LazyEngine::Spark: return df.attr("to_pandas")();
        default: return py::reinterpret_borrow<py::object>(df);
    }
}

namespace {

// pandas.concat, or cudf.concat for the partitions of dask_cudf.
py::object concat_like(const py::list& pieces) {
    std::string path = type_path(pieces[0]);
    return import_attr(path.substr(0, path.find('.')), "concat")(pieces);
}

// The first or last n rows of the whole lazy frame.
py::object end_rows(py::handle df, Py_ssize_t n, bool first) {
    if (lazy_engine(df) == LazyEngine::Spark) return df.attr(first ? "head" : "tail")(n).attr("to_pandas")();
    if (first) return df.attr("head")(n, py::arg("npartitions") = -1);
    // Dask's tail reads the last partition only: the rows are counted per
    // partition and taken from as many of the last ones as they fill. Both
    // passes read the partitions of one optimized graph: the frame itself,
    // optimized for each pass, could cut its partitions otherwise.
    py::list parts = df.attr("to_delayed")();
    py::object delayed_len = import_attr("dask", "delayed")(builtin("len"));
    py::list counts;
    for (py::handle part : parts) counts.append(delayed_len(part));
    py::tuple lengths = import_attr("dask", "compute")(*counts);
    py::list tails;
    Py_ssize_t left = n;
    for (Py_ssize_t j = py::len(lengths) - 1; j >= 0 && (left > 0 || py::len(tails) == 0); --j) {
        Py_ssize_t take = std::min(left, py::cast<Py_ssize_t>(lengths[j]));
        tails.insert(0, parts[j].attr("tail")(take));
        left -= take;
    }
    py::tuple computed = import_attr("dask", "compute")(*tails);
    return concat_like(py::list(computed));
}

// `size` rows drawn without replacement, in the order drawn; more than the
// frame holds are refused. The engines sample by fraction only: a fraction
// large enough to hold the rows wanted but for a chance of 1e-4 (the bound
// Spark's takeSample uses) is drawn, doubled while short, and the rows are
// drawn from it in memory.
py::object random_rows(py::handle df, py::handle size) {
    Py_ssize_t total = py::len(df);
    check_random_size(size, py::int_(total), false);
    Py_ssize_t n = py::cast<Py_ssize_t>(size);
    if (n <= 0) return end_rows(df, 0, true).attr("sample")(py::arg("n") = n);
    double f = double(n) / double(total), gamma = -std::log(1e-4) / double(total);
    double frac = std::min(1.0, f + gamma + std::sqrt(gamma * gamma + 2 * gamma * f));
    for (;;) {
        py::object drawn = frac >= 1.0 ? in_memory(df) : in_memory(df.attr("sample")(py::arg("frac") = frac));
        if (py::len(drawn) >= n) return drawn.attr("sample")(py::arg("n") = n);
        frac = std::min(1.0, frac * 2);
    }
}

}  // namespace

py::object sampled_in_memory(py::handle df, py::handle method, py::handle size) {
    Sampling how = sampling_of(method);
    if (how == Sampling::All || size.is_none()) return in_memory(df);
    // Any size but a count is the in-memory engine's to take or refuse.
    if (!PyLong_Check(size.ptr()) || PyBool_Check(size.ptr()) ||
        PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_LT) != 0)
        return sampled_frame(in_memory(df), how, size);
    if (how == Sampling::Random) return random_rows(df, size);
    // A count past the address space takes every row, as pandas' slices do.
    Py_ssize_t n = PyLong_AsSsize_t(size.ptr());
    if (n == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        n = py::len(df);
    }
    return end_rows(df, n, how == Sampling::Top);
}

namespace {

constexpr long long kMicrosPerDay = 86400LL * 1000000LL;

py::object spark_fn(const char* name) { return import_attr("pyspark.sql.functions", name); }

// 1 where `flag` holds, 0 elsewhere (a missing value included), at most.
py::object spark_any(py::handle flag) {
    return spark_fn("max")(spark_fn("when")(flag, 1).attr("otherwise")(0));
}

// Whether any row of `sdf` has each flag: one Spark job for them all.
std::vector<bool> spark_any_rows(py::handle sdf, const py::list& flags) {
    std::vector<bool> found;
    if (py::len(flags) == 0) return found;
    py::list rows = sdf.attr("agg")(*flags).attr("collect")();
    py::object row = rows[0];
    for (Py_ssize_t i = 0; i < py::len(flags); ++i) {
        py::object v = row[py::int_(i)];
        found.push_back(!v.is_none() && truthy(v));
    }
    return found;
}

// Three flags of a date-time column for date_unit: some time of day, some
// part of a millisecond, some part of a second.
void add_date_flags(py::list& flags, const py::object& c) {
    py::object sec = spark_fn("extract")(spark_fn("lit")("SECOND"), c);
    py::object micro = sec.attr("__mul__")(1000000).attr("cast")("long").attr("__mod__")(1000000);
    py::object timed = steal(PyNumber_Or(
        steal(PyNumber_Or(spark_fn("hour")(c).attr("__ne__")(0).ptr(), spark_fn("minute")(c).attr("__ne__")(0).ptr())).ptr(),
        sec.attr("__ne__")(0).ptr()));
    flags.append(spark_any(timed));
    flags.append(spark_any(micro.attr("__mod__")(1000).attr("__ne__")(0)));
    flags.append(spark_any(micro.attr("__ne__")(0)));
}

// The unit date_column_units gives from a column's three flags at `at`.
// Spark keeps microseconds, so "ns" never comes.
const char* date_unit(const std::vector<bool>& found, size_t at) {
    return !found[at] ? "D" : found[at + 1] ? "us" : found[at + 2] ? "ms" : "s";
}

// One flag of a duration column: some value that is not whole days.
void add_duration_flag(py::list& flags, const py::object& c) {
    flags.append(spark_any(spark_fn("pmod")(spark_duration_micros(c), py::int_(kMicrosPerDay)).attr("__ne__")(0)));
}

const char* duration_form(bool long_form) { return long_form ? "long" : "D"; }

// For each column, numpy's kind letter of its dtype ('\0' for an
// extension dtype).
std::vector<char> numpy_kinds(py::handle df) {
    py::object np_dtype = import_attr("numpy", "dtype");
    std::vector<char> kinds;
    for (py::handle dtype : py::list(df.attr("dtypes").attr("tolist")()))
        kinds.push_back(py::isinstance(dtype, np_dtype) ? py::cast<std::string>(dtype.attr("kind"))[0] : '\0');
    return kinds;
}

// The Spark frame behind series of the pandas API on Spark, and their columns.
py::object spark_columns_of(const std::vector<py::object>& series, std::vector<py::object>& cs) {
    for (const py::object& s : series) cs.push_back(s.attr("spark").attr("column"));
    return series[0].attr("_internal").attr("spark_frame");
}

}  // namespace

py::object spark_duration_micros(py::handle c) {
    py::object start = spark_fn("timestamp_micros")(spark_fn("lit")(0));
    return spark_fn("unix_micros")(steal(PyNumber_Add(start.ptr(), c.ptr())));
}

std::vector<const char*> duration_column_forms(const std::vector<py::object>& columns) {
    if (columns.empty()) return {};
    std::vector<py::object> cs;
    py::object sdf = spark_columns_of(columns, cs);
    py::list flags;
    for (const py::object& c : cs) add_duration_flag(flags, c);
    std::vector<const char*> forms;
    for (bool long_form : spark_any_rows(sdf, flags)) forms.push_back(duration_form(long_form));
    return forms;
}

std::vector<bool> spark_columns_with_missing(const std::vector<py::object>& columns) {
    if (columns.empty()) return {};
    std::vector<py::object> cs;
    py::object sdf = spark_columns_of(columns, cs);
    py::list flags;
    for (const py::object& c : cs) flags.append(spark_any(c.attr("isNull")()));
    return spark_any_rows(sdf, flags);
}

std::vector<const char*> date_column_units(const std::vector<py::object>& columns) {
    if (!columns.empty() && lazy_engine(columns[0]) == LazyEngine::Spark) {
        std::vector<py::object> cs;
        py::object sdf = spark_columns_of(columns, cs);
        py::list flags;
        for (const py::object& c : cs) add_date_flags(flags, c);
        std::vector<bool> found = spark_any_rows(sdf, flags);
        std::vector<const char*> units;
        for (size_t k = 0; k < cs.size(); ++k) units.push_back(date_unit(found, 3 * k));
        return units;
    }
    py::list checks;
    for (const py::object& s : columns) {
        py::object valid = s.attr("notnull")(), dt = s.attr("dt");
        py::object micro = dt.attr("microsecond");
        for (py::object differs : {dt.attr("normalize")().attr("__ne__")(s), dt.attr("nanosecond").attr("__ne__")(0),
                                   micro.attr("__mod__")(1000).attr("__ne__")(0), micro.attr("__ne__")(0)})
            checks.append(differs.attr("__and__")(valid).attr("any")());
    }
    std::vector<const char*> units;
    if (columns.empty()) return units;
    py::tuple found = import_attr("dask", "compute")(*checks);
    for (size_t k = 0; k < columns.size(); ++k) {
        auto any = [&](size_t j) { return truthy(found[py::int_(4 * k + j)]); };
        units.push_back(!any(0) ? "D" : any(1) ? "ns" : any(2) ? "us" : any(3) ? "ms" : "s");
    }
    return units;
}

namespace {

// a floor-divided by b (b > 0), and a's remainder, 0 <= r < b.
std::int64_t floor_div(std::int64_t a, std::int64_t b, std::int64_t& r) {
    std::int64_t q = a / b;
    r = a - q * b;
    if (r < 0) r += b, --q;
    return q;
}

char* put_digits(char* p, std::int64_t v, int width) {
    for (int k = width - 1; k >= 0; --k, v /= 10) p[k] = char('0' + v % 10);
    return p + width;
}

// The text of one value, written at p; gives its end. At most 40 bytes.
char* put_date_text(char* p, std::int64_t v, std::int64_t per_second, DateForm form) {
    std::int64_t frac, sod;
    std::int64_t days = floor_div(floor_div(v, per_second, frac), 86400, sod);
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    // pandas writes the year as a plain number: no leading zeros, a sign
    // only when negative.
    std::uint64_t year = y < 0 ? 0 - std::uint64_t(y) : std::uint64_t(y);
    if (y < 0) *p++ = '-';
    char digits[20];
    int count = 0;
    do digits[count++] = char('0' + year % 10); while ((year /= 10) != 0);
    while (count > 0) *p++ = digits[--count];
    *p++ = '-';
    p = put_digits(p, m, 2);
    *p++ = '-';
    p = put_digits(p, d, 2);
    if (form == DateForm::Date) return p;
    *p++ = ' ';
    p = put_digits(p, sod / 3600, 2);
    *p++ = ':';
    p = put_digits(p, sod / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, sod % 60, 2);
    std::int64_t ns = frac * (1000000000 / per_second);
    if (form == DateForm::Seconds) return p;
    *p++ = '.';
    if (form == DateForm::Millis) return put_digits(p, ns / 1000000, 3);
    if (form == DateForm::Micros) return put_digits(p, ns / 1000, 6);
    return put_digits(p, ns, 9);
}

}  // namespace

DateForm pandas_date_form(const std::int64_t* v, std::size_t n, std::int64_t per_second) {
    const std::int64_t per_day = 86400 * per_second, to_ns = 1000000000 / per_second;
    bool dates = true;
    DateForm finest = DateForm::Seconds;
    for (std::size_t i = 0; i < n && finest != DateForm::Nanos; ++i) {
        if (v[i] == kNaT) continue;
        if (v[i] % per_day != 0) dates = false;
        std::int64_t frac;
        floor_div(v[i], per_second, frac);
        std::int64_t ns = frac * to_ns;
        if (ns % 1000 != 0) finest = DateForm::Nanos;
        else if (ns % 1000000 != 0) finest = DateForm::Micros;
        else if (ns != 0 && finest == DateForm::Seconds) finest = DateForm::Millis;
    }
    return dates ? DateForm::Date : finest;
}

std::int64_t datetime_per_second(py::handle dtype) {
    py::object np_dtype = import_attr("numpy", "dtype");
    if (!py::isinstance(dtype, np_dtype) || py::cast<std::string>(dtype.attr("kind")) != "M") return 0;
    py::tuple unit = import_attr("numpy", "datetime_data")(dtype);
    if (py::cast<long long>(unit[1]) != 1) return 0;
    std::string name = py::cast<std::string>(unit[0]);
    return name == "s" ? 1 : name == "ms" ? 1000 : name == "us" ? 1000000 : name == "ns" ? 1000000000 : 0;
}

namespace {

// An object array of n ASCII texts: put(i, at) writes the i-th at `at` (room
// for 64 bytes) and gives its end, or null for None.
template <class Put>
py::object ascii_texts(std::size_t n, Put&& put) {
    py::array out = import_attr("numpy", "empty")(n, py::arg("dtype") = builtin("object"));
    auto** cells = static_cast<PyObject**>(out.mutable_data());
    char text[64];
    for (std::size_t i = 0; i < n; ++i) {
        const char* end = put(i, text);
        PyObject* cell = end == nullptr ? Py_NewRef(Py_None) : PyUnicode_New(end - text, 127);
        if (!cell) throw py::error_already_set();
        if (end != nullptr) std::memcpy(PyUnicode_DATA(cell), text, size_t(end - text));
        PyObject* old = cells[i];
        cells[i] = cell;
        Py_XDECREF(old);
    }
    return std::move(out);
}

constexpr std::int64_t kNsPerMinute = 60LL * 1000000000LL;

}  // namespace

py::object pandas_date_texts(const std::int64_t* v, std::size_t n, std::int64_t per_second, DateForm form) {
    return ascii_texts(n, [&](std::size_t i, char* at) {
        return v[i] == kNaT ? nullptr : put_date_text(at, v[i], per_second, form);
    });
}

py::object pandas_zoned_texts(const std::int64_t* utc, const std::int64_t* wall, std::size_t n) {
    bool whole = true;
    {
        py::gil_scoped_release unlocked;
        for (std::size_t i = 0; i < n && whole; ++i) {
            std::int64_t offset;
            whole = utc[i] == kNaT || (!__builtin_sub_overflow(wall[i], utc[i], &offset) &&
                                       offset % kNsPerMinute == 0 && std::abs(offset / kNsPerMinute) < 24 * 60);
        }
    }
    if (!whole) return py::object();
    return ascii_texts(n, [&](std::size_t i, char* at) -> char* {
        if (utc[i] == kNaT) return nullptr;
        std::int64_t ns;
        floor_div(wall[i], 1000000000, ns);
        DateForm form = ns % 1000 != 0 ? DateForm::Nanos : ns != 0 ? DateForm::Micros : DateForm::Seconds;
        char* p = put_date_text(at, wall[i], 1000000000, form);
        std::int64_t minutes = (wall[i] - utc[i]) / kNsPerMinute;
        *p++ = minutes < 0 ? '-' : '+';
        minutes = std::abs(minutes);
        p = put_digits(p, minutes / 60, 2);
        *p++ = ':';
        return put_digits(p, minutes % 60, 2);
    });
}

namespace {

// The form a unit date_column_units gives stands for.
DateForm date_form_of_unit(std::string_view unit) {
    return unit == "D" ? DateForm::Date : unit == "s" ? DateForm::Seconds : unit == "ms" ? DateForm::Millis
                                     : unit == "us" ? DateForm::Micros : DateForm::Nanos;
}

// Texts of a datetime64 array of values in the form of `unit` ("D", "s",
// "ms", "us" or "ns"), as pandas writes them.
py::object pandas_datetime_texts(py::handle values, const char* unit) {
    py::module_ np = py::module_::import("numpy");
    py::object contiguous = np.attr("ascontiguousarray")(values);
    std::int64_t per_second = datetime_per_second(contiguous.attr("dtype"));
    if (per_second == 0)
        raise_text(PyExc_TypeError,
                   cat({py::str("not a date-time type of pandas: "), py::str(contiguous.attr("dtype"))}));
    py::array_t<std::int64_t> raw = contiguous.attr("view")("i8");
    return pandas_date_texts(raw.data(), std::size_t(raw.size()), per_second, date_form_of_unit(unit));
}

// For each date-time column without a zone, its position and the unit that
// pandas' to_csv shows for the whole column.
std::vector<std::pair<Py_ssize_t, const char*>> whole_column_date_units(py::handle df) {
    std::vector<char> kinds = numpy_kinds(df);
    std::vector<Py_ssize_t> positions;
    std::vector<py::object> columns;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(kinds.size()); ++i) {
        if (kinds[i] != 'M') continue;
        columns.push_back(df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))]);
        positions.push_back(i);
    }
    std::vector<std::pair<Py_ssize_t, const char*>> units;
    if (positions.empty()) return units;
    std::vector<const char*> found = date_column_units(columns);
    for (size_t k = 0; k < positions.size(); ++k) units.emplace_back(positions[k], found[k]);
    return units;
}

}  // namespace

namespace {

// Runs on Spark's executors, so it is plain Python that travels by value.
// Each batch of rows becomes the pandas frame to_pandas() would give for
// it (Spark's own conversion, then the pandas API's dtypes), and then
// to_csv's text. Date-time and duration columns whose whole-column format
// a batch alone might not show get a first row that shows it, dropped again.
// Integer columns holding a missing value anywhere are decimals in
// to_pandas(), and so in every batch. Each text goes compressed with its
// partition and place in it.
const char* const kSparkCsvChunks = R"(
def _qv_csv_chunks(schema, timezone, restore, carriers, decimals, options, encoding):
    def write(batches):
        import io
        import zlib
        import pandas as pd
        from pyspark import TaskContext
        import pyarrow as pa
        from pyspark.pandas.internal import InternalFrame
        from pyspark.sql.pandas.conversion import _convert_arrow_table_to_pandas

        part = TaskContext.get().partitionId()
        for place, batch in enumerate(batches):
            pdf = _convert_arrow_table_to_pandas(pa.Table.from_batches([batch]), schema, timezone=timezone,
                                                 struct_handling_mode="row", date_as_object=True)
            frame = InternalFrame.restore_index(pdf, **restore)
            for i in decimals:
                frame.isetitem(i, frame.iloc[:, i].astype("float64"))
            for i, unit in carriers:
                col = frame.iloc[:, i]
                first = pd.Timedelta(1, "s") if unit == "long" else pd.Timestamp(0) + pd.Timedelta(1, unit)
                text = pd.concat([pd.Series([first], dtype=col.dtype), col], ignore_index=True)
                text = text.astype(str).to_numpy(dtype=object)[1:]
                text[col.isna().to_numpy()] = None
                frame.isetitem(i, text)
            out = io.StringIO()
            frame.to_csv(out, **options)
            chunk = zlib.compress(out.getvalue().encode(encoding), 1)
            yield pa.RecordBatch.from_pydict({"part": [part], "place": [place], "chunk": [chunk]})
    return write
)";

py::object spark_csv_chunks() {
    py::dict g;
    g["__builtins__"] = py::module_::import("builtins");
    builtin("exec")(kSparkCsvChunks, g);
    return g["_qv_csv_chunks"];
}

void write_csv_spark(py::handle df, py::handle file, const py::dict& kwargs) {
    py::object internal = df.attr("_internal");
    py::object sdf = internal.attr("to_internal_spark_frame");
    py::list names = internal.attr("data_spark_column_names");
    std::vector<char> kinds = numpy_kinds(df);
    std::vector<Py_ssize_t> date_pos, span_pos, int_pos;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(kinds.size()); ++i) {
        if (kinds[i] == 'M') date_pos.push_back(i);
        if (kinds[i] == 'm') span_pos.push_back(i);
        if (kinds[i] == 'i' || kinds[i] == 'u') int_pos.push_back(i);
    }
    py::list flags;
    for (Py_ssize_t i : date_pos) add_date_flags(flags, sdf[names[i]]);
    for (Py_ssize_t i : span_pos) add_duration_flag(flags, sdf[names[i]]);
    for (Py_ssize_t i : int_pos) flags.append(spark_any(sdf[names[i]].attr("isNull")()));
    // One Spark job reads the flags of every date-time and duration column.
    std::vector<bool> found = spark_any_rows(sdf, flags);
    py::list carriers;
    for (size_t k = 0; k < date_pos.size(); ++k) {
        const char* unit = date_unit(found, 3 * k);
        if (std::string_view(unit) != "D") carriers.append(py::make_tuple(date_pos[k], unit));
    }
    for (size_t k = 0; k < span_pos.size(); ++k)
        if (found[3 * date_pos.size() + k]) carriers.append(py::make_tuple(span_pos[k], duration_form(true)));
    py::list decimals;
    for (size_t k = 0; k < int_pos.size(); ++k)
        if (found[3 * date_pos.size() + span_pos.size() + k]) decimals.append(int_pos[k]);

    if (truthy(kwargs.attr("get")("header", true))) df.attr("head")(0).attr("to_pandas")().attr("to_csv")(file, **kwargs);
    py::dict options(kwargs);
    options["header"] = false;
    py::object timezone = sdf.attr("sparkSession").attr("conf").attr("get")("spark.sql.session.timeZone");
    py::object encoding = kwargs.attr("get")("encoding");
    if (encoding.is_none()) encoding = py::str("utf-8");
    py::object write = spark_csv_chunks()(sdf.attr("schema"), timezone, internal.attr("arguments_for_restore_index"),
                                          carriers, decimals, options, encoding);
    // Spark hands the driver one partition at a time, whole, however large
    // the frame made it. The texts are kept on the executors' disks once,
    // then cut in order into slices of a few batches each, fetched in turn.
    py::object chunks = sdf.attr("mapInArrow")(write, "part long, place long, chunk binary");
    chunks = chunks.attr("persist")(import_attr("pyspark", "StorageLevel").attr("DISK_ONLY"));
    struct Unpersist {
        py::object frame;
        ~Unpersist() {
            try {
                frame.attr("unpersist")();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("unpersisting the CSV texts of a Spark frame");
            }
        }
    } unpersist{chunks};
    long long count = py::cast<long long>(chunks.attr("count")());
    if (count == 0) return;
    // A slice of a few compressed batches stays near Spark's 1 MiB limit of
    // task results sent straight to the driver; larger ones pass through
    // the block manager, which took more memory than a 1 GiB driver had
    // left beside the pandas API's cached default index.
    constexpr long long kChunksPerSlice = 4;
    py::object sliced = chunks.attr("repartitionByRange")((count + kChunksPerSlice - 1) / kChunksPerSlice, "part", "place")
                            .attr("sortWithinPartitions")("part", "place");
    bool binary = !py::isinstance(file, import_attr("io", "TextIOBase"));
    py::object decompress = import_attr("zlib", "decompress");
    for (py::handle row : sliced.attr("select")("chunk").attr("toLocalIterator")()) {
        py::object data = decompress(row[py::int_(0)]);
        file.attr("write")(binary ? data : data.attr("decode")(encoding));
    }
}

}  // namespace

void write_csv(py::handle df, py::handle file, const py::dict& kwargs) {
    LazyEngine engine = lazy_engine(df);
    if (engine == LazyEngine::Spark) {
        write_csv_spark(df, file, kwargs);
        return;
    }
    if (engine != LazyEngine::Dask) {
        py::object frame = in_memory(df);
        refuse_unwritable_text(frame);
        frame.attr("to_csv")(file, **kwargs);
        return;
    }
    auto units = whole_column_date_units(df);
    py::object pandas_frame = import_attr("pandas", "DataFrame");
    py::dict each(kwargs);
    bool first = true;
    for (py::handle part : df.attr("to_delayed")()) {
        py::object rows = part.attr("compute")();
        refuse_unwritable_text(rows);  // before any of its rows is written
        if (!units.empty() && py::isinstance(rows, pandas_frame)) {
            rows = rows.attr("copy")(py::arg("deep") = false);
            for (auto& [i, unit] : units) {
                py::object column = rows.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
                rows.attr("isetitem")(i, pandas_datetime_texts(column.attr("to_numpy")(), unit));
            }
        }
        each["header"] = first ? kwargs.attr("get")("header", true) : py::object(py::bool_(false));
        rows.attr("to_csv")(file, **each);
        first = false;
    }
}

// ------------------------------------------------ texts UTF-8 cannot hold

namespace {

// Position of the first surrogate code point in a Python text, or -1.
Py_ssize_t surrogate_at(PyObject* s) {
    if (ready_text(s) < 0) throw py::error_already_set();
    if (PyUnicode_IS_ASCII(s)) return -1;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_2BYTE_KIND: {
            const Py_UCS2* p = PyUnicode_2BYTE_DATA(s);
            for (Py_ssize_t i = 0; i < n; ++i)
                if ((p[i] & 0xF800) == 0xD800) return i;
            return -1;
        }
        case PyUnicode_4BYTE_KIND: {
            const Py_UCS4* p = PyUnicode_4BYTE_DATA(s);
            for (Py_ssize_t i = 0; i < n; ++i)
                if ((p[i] & 0xFFFFF800u) == 0xD800) return i;
            return -1;
        }
        default: return -1;  // one byte a character: all below U+0100
    }
}

// The first text found that cannot be written: its position among the
// values, the text itself (the bytes of Arrow text) and where in it.
struct Unwritable {
    Py_ssize_t row = -1;
    py::object text;
    Py_ssize_t at = 0;
    bool arrow = false;
    explicit operator bool() const { return row >= 0; }
};

// pandas' JSON encoder goes no deeper than this into a cell.
constexpr size_t kJsonDepth = 1024;

// The first text with a surrogate among a cell's lists, tuples and dicts
// (keys too: the encoder crashes on such a key). Only C calls that run no
// Python code walk it, so the borrowed items stay alive; a container met
// twice is looked at once.
std::pair<py::object, Py_ssize_t> nested_surrogate(PyObject* cell) {
    std::vector<std::pair<PyObject*, size_t>> todo{{cell, 0}};
    std::unordered_set<PyObject*> seen;
    py::object found;
    Py_ssize_t found_at = -1;
    auto look = [&](PyObject* item, size_t depth) {
        if (PyUnicode_Check(item)) {
            Py_ssize_t at = surrogate_at(item);
            if (at >= 0) found = py::reinterpret_borrow<py::object>(item), found_at = at;
        } else if ((PyList_Check(item) || PyTuple_Check(item) || PyDict_Check(item)) && depth < kJsonDepth) {
            todo.emplace_back(item, depth);
        }
        return found_at >= 0;
    };
    while (!todo.empty()) {
        auto [o, depth] = todo.back();
        todo.pop_back();
        if (!seen.insert(o).second) continue;
        if (PyDict_Check(o)) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &key, &value))
                if (look(key, depth + 1) || look(value, depth + 1)) return {found, found_at};
        } else {
            Py_ssize_t n = PyList_Check(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
            for (Py_ssize_t i = 0; i < n; ++i)
                if (look(PyList_Check(o) ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i), depth + 1))
                    return {found, found_at};
        }
    }
    return {py::object(), -1};
}

// Texts of a one-dimensional object array; with `deep`, those inside cells too.
Unwritable scan_objects(py::handle values, bool deep) {
    py::array arr = py::array::ensure(values);
    if (!arr || arr.ndim() != 1 || arr.dtype().kind() != 'O') return {};
    const char* base = static_cast<const char*>(arr.data());
    const Py_ssize_t n = arr.shape(0), stride = arr.strides(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = *reinterpret_cast<PyObject* const*>(base + i * stride);
        if (PyUnicode_Check(o)) {
            Py_ssize_t at = surrogate_at(o);
            if (at >= 0) return {i, py::reinterpret_borrow<py::object>(o), at};
        } else if (deep && (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o))) {
            auto [text, at] = nested_surrogate(o);
            if (at >= 0) return {i, text, at};
        }
    }
    return {};
}

// Text chunks of an Arrow chunked array (string and large_string); Arrow
// checks UTF-8 where it makes text, but not every way in does.
Unwritable scan_arrow(py::handle chunked) {
    py::object types = py::module_::import("pyarrow").attr("types");
    Py_ssize_t first = 0;
    for (py::handle chunk : chunked.attr("chunks")) {
        const Py_ssize_t len = py::len(chunk);
        py::object type = chunk.attr("type");
        const bool large = truthy(types.attr("is_large_string")(type));
        if (len == 0 || (!large && !truthy(types.attr("is_string")(type)))) {
            first += len;
            continue;
        }
        py::list buffers = chunk.attr("buffers")();
        if (buffers[2].is_none()) {  // no text bytes at all
            first += len;
            continue;
        }
        const Py_ssize_t offset = py::cast<Py_ssize_t>(chunk.attr("offset"));
        py::buffer_info valid_buf, offsets_buf = py::buffer(buffers[1]).request(),
                                   data_buf = py::buffer(buffers[2]).request();
        const auto* valid = static_cast<const unsigned char*>(nullptr);
        if (!buffers[0].is_none()) {
            valid_buf = py::buffer(buffers[0]).request();
            valid = static_cast<const unsigned char*>(valid_buf.ptr);
        }
        const auto* data = static_cast<const unsigned char*>(data_buf.ptr);
        Py_ssize_t bad = -1;
        int64_t start = 0, end = 0, at = -1;
        {
            py::gil_scoped_release unlocked;
            auto bound = [&](Py_ssize_t i) -> int64_t {
                return large ? static_cast<const int64_t*>(offsets_buf.ptr)[i]
                             : static_cast<const int32_t*>(offsets_buf.ptr)[i];
            };
            for (Py_ssize_t i = 0; i < len && bad < 0; ++i) {
                const Py_ssize_t j = offset + i;
                if (valid && !(valid[j >> 3] & (1u << (j & 7)))) continue;
                start = bound(j), end = bound(j + 1);
                at = invalid_utf8_at(data + start, end - start);
                if (at >= 0) bad = i;
            }
        }
        if (bad >= 0) {
            py::bytes raw(reinterpret_cast<const char*>(data + start), size_t(end - start));
            return {first + bad, raw, Py_ssize_t(at), true};
        }
        first += len;
    }
    return {};
}

// The values of a Series or an Index.
Unwritable scan_values(py::handle values, bool deep) {
    py::module_ pd = py::module_::import("pandas"), np = py::module_::import("numpy");
    py::object dtype = values.attr("dtype");
    if (py::isinstance(dtype, np.attr("dtype"))) {
        if (py::cast<std::string>(dtype.attr("kind")) != "O") return {};
        return scan_objects(values.attr("to_numpy")(), deep);
    }
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) {
        // Only categories that some row holds are written.
        py::object codes = values.attr("array").attr("codes");
        py::object used = np.attr("unique")(codes[codes.attr("__ge__")(0)]);
        Unwritable bad = scan_values(dtype.attr("categories").attr("take")(used), deep);
        if (!bad) return bad;
        py::object code = used[py::int_(bad.row)];
        bad.row = py::cast<Py_ssize_t>(np.attr("flatnonzero")(codes.attr("__eq__")(code))[py::int_(0)]);
        return bad;
    }
    if (py::isinstance(dtype, pd.attr("StringDtype")) &&
        py::cast<std::string>(dtype.attr("storage")) == "python")
        return scan_objects(np.attr("asarray")(values.attr("array")), deep);
    if (py::isinstance(dtype, pd.attr("StringDtype")) || py::isinstance(dtype, pd.attr("ArrowDtype")))
        return scan_arrow(values.attr("array").attr("__arrow_array__")());
    return {};
}

// The label at `row` as its repr, in Python's own types (not numpy's).
py::object label_shown(py::handle labels, Py_ssize_t row) {
    py::list one = labels[py::slice(row, row + 1, 1)].attr("tolist")();
    return builtin("repr")(one[0]);
}

[[noreturn]] void raise_unwritable(const Unwritable& bad, py::handle where) {
    py::object reason = cat({py::str(bad.arrow ? "invalid UTF-8 (" : "surrogates not allowed ("), where, py::str(")")});
    py::object err = builtin(bad.arrow ? "UnicodeDecodeError" : "UnicodeEncodeError")("utf-8", bad.text, bad.at,
                                                                                     bad.at + 1, reason);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

// Column names or row labels; those of several levels level by level, where
// they are written so.
void refuse_in_labels(py::handle labels, TextTarget target, const char* what) {
    if (py::isinstance(labels, import_attr("pandas", "MultiIndex"))) {
        if (target == TextTarget::Json) return;
        Py_ssize_t levels = py::cast<Py_ssize_t>(labels.attr("nlevels"));
        for (Py_ssize_t k = 0; k < levels; ++k) {
            Unwritable bad = scan_values(labels.attr("get_level_values")(k), false);
            if (bad) raise_unwritable(bad, cat({py::str(what), py::str(" "), label_shown(labels, bad.row)}));
        }
        return;
    }
    Unwritable bad = scan_values(labels, false);
    if (bad) raise_unwritable(bad, cat({py::str(what), py::str(" "), label_shown(labels, bad.row)}));
}

}  // namespace

void refuse_unwritable_text(py::handle df, TextTarget target) {
    if (!py::isinstance(df, import_attr("pandas", "DataFrame"))) return;
    py::object columns = df.attr("columns"), index = df.attr("index");
    refuse_in_labels(columns, target, "column name");
    if (target == TextTarget::Json) refuse_in_labels(index, target, "row label");
    py::object np_dtype = import_attr("numpy", "dtype");
    py::list dtypes = df.attr("dtypes").attr("tolist")();
    const Py_ssize_t n = py::len(dtypes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle dtype = dtypes[i];
        // Numbers, truth values and dates hold no text.
        if (py::isinstance(dtype, np_dtype) && py::cast<std::string>(dtype.attr("kind")) != "O") continue;
        py::object column = df.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
        Unwritable bad = scan_values(column, target == TextTarget::Json);
        if (bad)
            raise_unwritable(bad, cat({py::str("column "), label_shown(columns, i), py::str(", row label "),
                                       label_shown(index, bad.row)}));
    }
}

int64_t invalid_utf8_at(const unsigned char* p, int64_t n, bool cut_end_ok) {
    int64_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else return i;
        const int64_t have = std::min<int64_t>(len, n - i);
        if (have < len && !cut_end_ok) return i;
        if (have > 1 && (p[i + 1] < lo || p[i + 1] > hi)) return i;
        for (int64_t k = 2; k < have; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return i;
        i += have;
    }
    return -1;
}

}  // namespace qvkit
