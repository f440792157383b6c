// Worksheet files: saving the worksheet with samples of its data, loading it
// back, and moving the file to and from the manager's Cloud Worker through
// local copies in the sync folders.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <string_view>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "qvkit/files.hpp"
#include "qvkit/values.hpp"
#include "sheetfiles.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

py::object os_path(const char* name) { return import_attr("os.path", name); }

[[noreturn]] void fail(PyObject* type, py::handle msg) {
    PyErr_SetObject(type, msg.ptr());
    throw py::error_already_set();
}

// The worker's name as a folder of its own below the sync folders.
py::object worker_folder_name(py::handle node) {
    py::object name = node.attr("name");
    std::string n = py::cast<std::string>(name);
    if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        fail(PyExc_ValueError, cat({py::str("Cloud Worker name cannot name a local folder: "), builtin("repr")(name)}));
    return name;
}

// The worker path below the worker's sync folder: without a leading home
// prefix, or without its leading "/" when it lies elsewhere; never with "..".
py::object relative_worker_path(py::handle worker_path) {
    py::str path = py::reinterpret_borrow<py::str>(text(worker_path));
    py::object prefix = cat({core_def("NODE_HOME_PATH"), py::str("/")});
    py::object rel = path;
    if (truthy(path.attr("startswith")(prefix)))
        rel = path[py::slice(py::len(prefix), PY_SSIZE_T_MAX, 1)];
    else
        rel = path.attr("lstrip")("/");
    for (py::handle part : rel.attr("split")("/"))
        if (py_equal(part, py::str("..")))
            fail(PyExc_ValueError, cat({py::str("Cloud Worker path leaves its sync folder: "), path}));
    return rel;
}

py::object sync_path(py::handle self, const char* folder, py::handle rel) {
    return os_path("join")(core_def(folder), worker_folder_name(self.attr("node")), rel);
}

constexpr const char* kOriginalPart = "original_data.csv";
constexpr const char* kPresentPart = "present_data.csv";
// Metadata key: per data part, each column's type, which CSV text cannot tell.
constexpr const char* kColumnTypes = "csv_column_types";
// An object column of texts only (or of nothing) is read back as text.
constexpr const char* kTextKind = "str";
// An object column of Python integers (and missing values), as a formula
// makes one past 64 bits, is read back as Python integers: CSV text alone
// would come back as texts, or as floats rounded past 2**53.
constexpr const char* kIntegersKind = "object:int";

// Column types read back exactly as written; any other type (object columns
// of other values, categories, durations, periods ...) is inferred as before.
bool typed_on_reload(const std::string& kind) {
    static const char* const kinds[] = {kTextKind, "bool", "boolean", "string", "float32", "float64", "Float32",
                                        "Float64", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
                                        "uint64", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32",
                                        "UInt64"};
    for (const char* k : kinds)
        if (kind == k) return true;
    return false;
}

// A pyarrow integer column ("int64[pyarrow]") is read by the nullable
// parser of its width ("Int64"), which reads every digit, and made the
// pyarrow type again; empty for any other kind. Inferred, a column with a
// gap came back as floats rounded past 2**53 (as text past 2**63).
std::string arrow_integer_reader(const std::string& kind) {
    static const std::regex arrow(R"((u?)int(8|16|32|64)\[pyarrow\])");
    std::smatch m;
    if (!std::regex_match(kind, m, arrow)) return {};
    return (m[1].length() ? "UInt" : "Int") + m[2].str();
}

// A numpy number column of the other byte order than the machine's (">i4",
// as FITS files and network buffers give) is read as the machine's type of
// that width and turned back; empty for any other kind.
std::string foreign_order_reader(const std::string& kind) {
    static const std::regex foreign(R"([<>][iuf][1248])");
    if (!std::regex_match(kind, foreign)) return {};
    std::string native = py::str(import_attr("numpy", "dtype")(kind).attr("newbyteorder")("="));
    return typed_on_reload(native) ? native : std::string();
}

bool is_datetime_kind(const std::string& kind) {
    return kind == "datetime64[ns]" || kind.rfind("datetime64[ns, ", 0) == 0;
}

// Metadata key: per data part, for each zoned date-time column whose zone the
// type text cannot name exactly, how to rebuild that zone (null otherwise).
constexpr const char* kColumnZones = "csv_column_zones";

// The class `name` of `module`, or None when the module is not installed.
py::object optional_class(const char* module, const char* name) {
    try {
        return import_attr(module, name);
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        return py::none();
    }
}

bool is_instance(py::handle value, const char* module, const char* name) {
    py::object cls = optional_class(module, name);
    return !cls.is_none() && PyObject_IsInstance(value.ptr(), cls.ptr()) == 1;
}

// Whole seconds of a fixed zone's offset.
py::object offset_seconds(py::handle tz) {
    py::object seconds = tz.attr("utcoffset")(py::none()).attr("total_seconds")();
    return builtin("int")(seconds);
}

// A dateutil zone file's name below one of dateutil's zone folders, so that
// it is looked up there again and never read from a path the file gives.
py::object zone_file_name(py::handle tz) {
    py::object filename = py::getattr(tz, "_filename", py::none());
    if (!PyUnicode_Check(filename.ptr())) return py::none();
    for (py::handle folder : import_attr("dateutil.tz", "TZPATHS")) {
        py::object prefix = cat({text(folder), py::str("/")});
        if (truthy(filename.attr("startswith")(prefix)))
            return filename[py::slice(py::len(prefix), PY_SSIZE_T_MAX, 1)];
    }
    return py::none();
}

}  // namespace

py::object zone_record(py::handle tz) {
    if (is_instance(tz, "zoneinfo", "ZoneInfo") && PyUnicode_Check(tz.attr("key").ptr()))
        return py::make_tuple("zoneinfo", tz.attr("key"));
    if (is_instance(tz, "dateutil.tz", "tzutc")) return py::make_tuple("dateutil-utc");
    if (is_instance(tz, "dateutil.tz", "tzoffset"))
        return py::make_tuple("dateutil-offset", tz.attr("tzname")(py::none()), offset_seconds(tz));
    if (is_instance(tz, "dateutil.tz", "tzstr")) return py::make_tuple("dateutil-rule", py::getattr(tz, "_s", py::none()));
    if (is_instance(tz, "dateutil.tz", "tzfile")) return py::make_tuple("dateutil", zone_file_name(tz));
    if (is_instance(tz, "pytz", "_FixedOffset"))
        return py::make_tuple("pytz-offset", builtin("int")(offset_seconds(tz).attr("__floordiv__")(60)));
    if (is_instance(tz, "datetime", "timezone"))
        return py::make_tuple("offset", offset_seconds(tz), tz.attr("tzname")(py::none()));
    return py::none();
}

namespace {

bool is_text_or_none(py::handle v) { return v.is_none() || PyUnicode_Check(v.ptr()); }
bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// A zone file's name that is a path of its own (or climbs out of the zone
// folders), which dateutil would open wherever it points.
bool zone_name_is_path(py::handle name) {
    return truthy(name.attr("startswith")("/")) || truthy(name.attr("startswith")("\\")) ||
           py_contains(name, py::str("..")) || py_contains(name, py::str(":"));
}

}  // namespace

py::object zone_from_record(py::handle record) {
    if (!PyList_Check(record.ptr()) && !PyTuple_Check(record.ptr())) return py::none();
    py::sequence r = py::reinterpret_borrow<py::sequence>(record);
    Py_ssize_t n = py::len(r);
    if (n == 0 || !PyUnicode_Check(r[0].ptr())) return py::none();
    std::string kind = py::cast<std::string>(r[0]);
    auto seconds = [](py::handle s) {
        return import_attr("datetime", "timedelta")(py::arg("seconds") = s);
    };
    if (kind == "zoneinfo" && n == 2 && PyUnicode_Check(r[1].ptr())) return import_attr("zoneinfo", "ZoneInfo")(r[1]);
    if (kind == "dateutil-utc" && n == 1) return import_attr("dateutil.tz", "tzutc")();
    if (kind == "dateutil-offset" && n == 3 && is_text_or_none(r[1]) && is_int(r[2]))
        return import_attr("dateutil.tz", "tzoffset")(r[1], r[2]);
    if (kind == "dateutil-rule" && n == 2 && PyUnicode_Check(r[1].ptr())) return import_attr("dateutil.tz", "tzstr")(r[1]);
    if (kind == "dateutil" && n == 2 && PyUnicode_Check(r[1].ptr())) {
        // Only a name looked up in the zone folders, never a path of its own.
        py::object name = r[1];
        if (zone_name_is_path(name)) return py::none();
        return import_attr("dateutil.tz", "gettz")(name);
    }
    if (kind == "pytz-offset" && n == 2 && is_int(r[1])) return import_attr("pytz", "FixedOffset")(r[1]);
    if (kind == "offset" && n == 3 && is_int(r[1]) && is_text_or_none(r[2]))
        return import_attr("datetime", "timezone")(seconds(r[1]), r[2]);
    return py::none();
}

namespace {

// pandas' to_csv formats 100,000 cells at a time, and the format of naive
// date-times and durations follows the values of each such chunk: a frame
// holding durations (or other types pandas formats a chunk at a time) goes
// in slices of whole chunks, which give the text of one call. Numbers, truth
// values, objects and zoned date-times (written as their texts) are
// formatted value by value, and naive date-times by our own formatting in
// the form pandas picks for their chunk: those go in slices of a tenth of a
// chunk. Each slice of a date-time column is checked and written alone, so a
// save holds the text and one slice's, not every row's.
constexpr Py_ssize_t kChunkCells = 100000;

Py_ssize_t slice_rows(Py_ssize_t columns, bool by_value = true) {
    Py_ssize_t chunk = std::max<Py_ssize_t>(1, kChunkCells / std::max<Py_ssize_t>(1, columns));
    return by_value ? std::max<Py_ssize_t>(1, chunk / 10) : chunk;
}

// `ours`: the positions of the columns written by our own formatting.
bool written_value_by_value(py::handle frame, const std::vector<Py_ssize_t>& ours) {
    py::object np_dtype = import_attr("numpy", "dtype"), zoned = import_attr("pandas", "DatetimeTZDtype");
    Py_ssize_t at = -1;
    for (py::handle dtype : py::list(frame.attr("dtypes").attr("tolist")())) {
        ++at;
        if (py::isinstance(dtype, zoned) || std::find(ours.begin(), ours.end(), at) != ours.end()) continue;
        if (!py::isinstance(dtype, np_dtype)) return false;
        std::string kind = py::cast<std::string>(dtype.attr("kind"));
        if (kind != "i" && kind != "u" && kind != "f" && kind != "b" && kind != "O") return false;
    }
    return true;
}

py::object rows_of(py::handle frame, Py_ssize_t from, Py_ssize_t to) {
    return frame.attr("iloc")[py::slice(from, to, 1)];
}

// Calls `each(slice)` on a column's slices in order, until it returns
// false; gives false when it did.
template <class Each>
bool every_slice(py::handle column, Each&& each) {
    Py_ssize_t n = py::len(column), step = slice_rows(1);
    for (Py_ssize_t at = 0; at < n; at += step)
        if (!each(rows_of(column, at, std::min(n, at + step)))) return false;
    return true;
}

// The column's dates show the same wall time in `zone` at every row.
bool same_offsets(py::handle column, py::handle zone) {
    return every_slice(column, [&](py::handle part) {
        py::object dt = part.attr("dt");
        py::object again = dt.attr("tz_convert")(zone).attr("dt").attr("tz_localize")(py::none());
        return truthy(dt.attr("tz_localize")(py::none()).attr("equals")(again));
    });
}

// The zone gives back the column's own type and each row's offset; false
// also for a zone pandas cannot convert with (a dateutil rule zone).
bool zone_keeps(py::handle column, py::handle zone) {
    if (zone.is_none()) return false;
    try {
        py::object dtype = import_attr("pandas", "DatetimeTZDtype")(py::arg("unit") = "ns", py::arg("tz") = zone);
        return py_equal(dtype, column.attr("dtype")) && same_offsets(column, zone);
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        return false;
    }
}

// A private-use character that the UTF-8 text does not hold, as UTF-8; empty
// when it holds every one looked for.
std::string absent_private_char(const unsigned char* p, size_t n) {
    constexpr uint32_t kBmpFirst = 0xE000, kBmpLast = 0xF8FF, kPlaneFirst = 0xF0000, kPlaneLast = 0xFFFFD;
    std::vector<bool> seen(kBmpLast - kBmpFirst + 1 + kPlaneLast - kPlaneFirst + 1, false);
    for (size_t i = 0; i < n; ++i) {
        if ((p[i] == 0xEE || p[i] == 0xEF) && i + 2 < n) {
            uint32_t cp = (uint32_t(p[i] & 0x0F) << 12) | (uint32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            if (cp >= kBmpFirst && cp <= kBmpLast) seen[cp - kBmpFirst] = true;
        } else if (p[i] == 0xF3 && i + 3 < n) {
            uint32_t cp = (uint32_t(p[i] & 0x07) << 18) | (uint32_t(p[i + 1] & 0x3F) << 12) |
                          (uint32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            if (cp >= kPlaneFirst && cp <= kPlaneLast) seen[cp - kPlaneFirst + (kBmpLast - kBmpFirst + 1)] = true;
        }
    }
    for (size_t k = 0; k < seen.size(); ++k) {
        if (seen[k]) continue;
        uint32_t cp = k <= kBmpLast - kBmpFirst ? kBmpFirst + uint32_t(k) : kPlaneFirst + uint32_t(k) - (kBmpLast - kBmpFirst + 1);
        std::string out;
        if (cp <= 0xFFFF) {
            out = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
        } else {
            out = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
                   char(0x80 | (cp & 0x3F))};
        }
        return out;
    }
    return {};
}

// Whether UTF-8 text holds NUL and, when it does, the private-use character
// that stands in for it when the text is read (empty when none is left).
std::pair<bool, std::string> nul_stand_in(const char* p, size_t n) {
    py::gil_scoped_release unlocked;
    if (std::memchr(p, 0, n) == nullptr) return {false, {}};
    return {true, absent_private_char(reinterpret_cast<const unsigned char*>(p), n)};
}

std::pair<bool, std::string> nul_stand_in(const py::bytes& data) {
    return nul_stand_in(PyBytes_AS_STRING(data.ptr()), size_t(PyBytes_GET_SIZE(data.ptr())));
}

// The reader reads NUL through a stand-in (stand_in_for_nul): a part with
// NUL that holds every private-use character could not be reopened, so the
// save is refused, naming the first column that holds NUL. `csv` is the
// part's UTF-8 text (a BytesIO), looked at where it lies.
void refuse_nul_without_stand_in(py::handle csv, py::handle sample, const char* part) {
    py::object view = csv.attr("getbuffer")();
    std::pair<bool, std::string> found;
    {
        py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(view).request();
        found = nul_stand_in(static_cast<const char*>(bytes.ptr), size_t(bytes.size));
    }
    view.attr("release")();  // the buffer may grow again
    if (!found.first || !found.second.empty()) return;
    py::object nul = py::str("\0", 1), names = sample.attr("columns");
    Py_ssize_t n = py::len(names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object name = names[py::int_(i)];
        py::object column = sample.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(i))];
        if (!truthy(text(name).attr("__contains__")(nul)) &&
            !truthy(column.attr("astype")(builtin("str")).attr("str").attr("contains")(nul, py::arg("regex") = false).attr("any")()))
            continue;
        raise_text(PyExc_ValueError,
                   cat({py::str("Column "), builtin("repr")(name), py::str(" holds NUL characters and "), py::str(part),
                        py::str(" holds every private-use character, so none is left to stand in for NUL and the "
                                "worksheet file could not be reopened")}));
    }
    raise(PyExc_ValueError, "A data part holds NUL characters and every private-use character");
}

using Int64s = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// A date-time column's values as counts since the epoch (NaT as kNaT): a
// zoned column's instants, a naive column's wall times, in its own unit.
Int64s instants(py::handle column) { return Int64s(column.attr("array").attr("asi8")); }

// A naive date-time column that we format, a slice at a time, in the form
// pandas picks for each of its chunks.
struct NaiveDates {
    Py_ssize_t at;
    Int64s values;
    int64_t per_second;
    DateForm form = DateForm::Date;
};

// The naive date-time columns whose texts our formatting gives as pandas
// does: of pandas' units, with every year of four digits (for the date
// alone pandas goes through strftime, whose years differ by platform).
std::vector<NaiveDates> naive_dates(py::handle frame) {
    std::vector<NaiveDates> found;
    py::list dtypes = frame.attr("dtypes").attr("tolist")();
    const Py_ssize_t n = py::len(dtypes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        int64_t per_second = datetime_per_second(dtypes[py::int_(i)]);
        if (per_second == 0) continue;
        Int64s values = instants(frame.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(i))]);
        const int64_t *v = values.data(), per_day = 86400 * per_second;
        const int64_t first = days_from_civil(1000, 1, 1), last = days_from_civil(9999, 12, 31);
        const py::ssize_t rows = values.size();
        bool fits = true;
        {
            py::gil_scoped_release unlocked;
            for (py::ssize_t k = 0; k < rows && fits; ++k) {
                if (v[k] == kNaT) continue;
                int64_t day = v[k] / per_day - (v[k] % per_day < 0);
                fits = day >= first && day <= last;
            }
        }
        if (fits) found.push_back({i, std::move(values), per_second});
    }
    return found;
}

// pandas computes local times without a range check: an instant near either
// end of the range, in a zone far from UTC, gets a local time pandas cannot
// hold, which it wraps round to the other end. Such a column cannot be
// written (nor shown) and is refused, naming the first such instant.
void refuse_local_times_out_of_range(py::handle column, py::handle name) {
    int64_t bad = kNaT;
    bool before = false;
    every_slice(column, [&](py::handle part) {
        Int64s utc = instants(part);
        Int64s wall(part.attr("dt").attr("tz_localize")(py::none()).attr("array").attr("asi8"));
        const int64_t *u = utc.data(), *w = wall.data();
        py::ssize_t n = utc.size();
        py::gil_scoped_release unlocked;
        for (py::ssize_t i = 0; i < n; ++i) {
            if (u[i] == kNaT) continue;
            // The offset pandas applied: the wrapped difference, taken modulo 2**64.
            int64_t offset = int64_t(uint64_t(w[i]) - uint64_t(u[i])), local = 0;
            if (__builtin_add_overflow(u[i], offset, &local) || local == kNaT) {
                bad = u[i], before = offset < 0;
                return false;
            }
        }
        return true;
    });
    if (bad == kNaT) return;
    py::object ts = import_attr("pandas", "Timestamp");
    py::object instant = ts(py::int_(bad), py::arg("tz") = "UTC");
    raise_text(PyExc_ValueError,
               cat({py::str("Column "), builtin("repr")(name), py::str(" holds the date-time "), py::str(instant),
                    py::str(", whose local time in the time zone "), builtin("repr")(column.attr("dtype").attr("tz")),
                    py::str(before ? " falls before the earliest date-time pandas can hold, "
                                   : " falls after the latest date-time pandas can hold, "),
                    py::str(ts.attr(before ? "min" : "max"))}));
}

// Digits [at, at + count) of `t` as a number; false when any is not a digit.
bool digits(std::string_view t, size_t at, size_t count, int64_t& out) {
    out = 0;
    if (at + count > t.size()) return false;
    for (size_t i = at; i < at + count; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}

// The instant a text of the form pandas writes zoned date-times in,
// "YYYY-MM-DD HH:MM:SS[.fraction]+HH:MM", stands for; false for any other
// form (an offset of seconds among them, which is not read back whole).
bool instant_of_text(std::string_view t, int64_t& out) {
    int64_t y, mo, d, h, mi, sec, oh, om, frac = 0;
    if (t.size() < 25 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
    if (!digits(t, 0, 4, y) || !digits(t, 5, 2, mo) || !digits(t, 8, 2, d) || !digits(t, 11, 2, h) ||
        !digits(t, 14, 2, mi) || !digits(t, 17, 2, sec))
        return false;
    size_t at = 19;
    if (t[at] == '.') {
        size_t end = at + 1;
        while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
        size_t count = end - at - 1;
        if (count == 0 || count > 9 || !digits(t, at + 1, count, frac)) return false;
        for (size_t k = count; k < 9; ++k) frac *= 10;
        at = end;
    }
    if (t.size() != at + 6 || (t[at] != '+' && t[at] != '-') || t[at + 3] != ':' || !digits(t, at + 1, 2, oh) ||
        !digits(t, at + 4, 2, om))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59 || oh > 23 || om > 59) return false;
    int64_t offset = (oh * 3600 + om * 60) * (t[at] == '-' ? -1 : 1);
    return to_ns(days_from_civil(y, unsigned(mo), unsigned(d)),
                 __int128(h * 3600 + mi * 60 + sec - offset) * 1000000000 + frac, out);
}

// What a slice of a zoned column is written as: its texts, once each is
// found to read back as its own instant; otherwise null, and the column is
// written as its instants in UTC, which the reader converts back into the
// column's zone. pandas writes some texts that do not:
// an offset of seconds (local mean time before the zones were standardised)
// cut to minutes or garbled, and past the last change a dateutil zone file
// lists, a local time of one offset beside the other.
// `known_offsets`: the zone is one whose offsets pandas' local times and
// Timestamps agree on. Its texts are then made natively from those local
// times, the very texts pandas writes, and they read back unless an offset
// is not whole minutes, which is all there is to check.
py::object written_dates(py::handle column, bool known_offsets) {
    Int64s utc = instants(column);
    if (known_offsets) {
        Int64s wall = instants(column.attr("dt").attr("tz_localize")(py::none()));
        if (wall.size() != utc.size()) return py::object();
        return pandas_zoned_texts(utc.data(), wall.data(), size_t(utc.size()));
    }
    py::array texts = py::array::ensure(column.attr("astype")(builtin("str")).attr("to_numpy")(
                                            py::arg("dtype") = builtin("object")),
                                        py::array::c_style);
    if (!texts || texts.dtype().kind() != 'O' || texts.size() != utc.size()) return py::object();
    auto* items = static_cast<PyObject* const*>(texts.data());
    const int64_t* u = utc.data();
    py::ssize_t n = utc.size();
    py::list written(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject* item = u[i] == kNaT ? Py_None : items[i];
        if (item != Py_None) {
            Py_ssize_t size = 0;
            const char* p = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
            if (p == nullptr) PyErr_Clear();
            int64_t back = 0;
            if (p == nullptr || !instant_of_text(std::string_view(p, size_t(size)), back) || back != u[i])
                return py::object();
        }
        PyList_SET_ITEM(written.ptr(), i, Py_NewRef(item));
    }
    return import_attr("pandas", "Series")(written, py::arg("index") = column.attr("index"),
                                           py::arg("name") = column.attr("name"), py::arg("dtype") = builtin("object"));
}

// Each Timestamp of these zones takes its offset from the transition (or
// the fixed offset) that pandas' local times come from; a dateutil zone
// computes its own, which past its last listed change differs.
bool zone_of_known_offsets(py::handle tz) {
    return is_instance(tz, "pytz.tzinfo", "BaseTzInfo") || is_instance(tz, "zoneinfo", "ZoneInfo") ||
           is_instance(tz, "datetime", "timezone");
}

// The zone a type text names, or None when pandas cannot read it.
}  // namespace

py::object zone_of_kind(const std::string& kind) {
    // pandas opens the file a "dateutil/" zone names, wherever it lies. Its
    // zone is the text after the last ", ".
    const size_t comma = kind.rfind(", ");
    const std::string tz = comma == std::string::npos ? std::string() : kind.substr(comma + 2);
    if (tz.rfind("dateutil/", 0) == 0 && zone_name_is_path(py::str(tz.substr(9))))
        return py::none();
    try {
        return py::getattr(import_attr("pandas.api.types", "pandas_dtype")(kind), "tz", py::none());
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        return py::none();
    }
}

namespace {

// A zoned column's type text and, when no text names its zone exactly, the
// record that rebuilds it; a zone neither can keep is refused.
std::pair<py::object, py::object> zoned_kind(py::handle column, py::handle name, const std::string& kind) {
    py::object tz = column.attr("dtype").attr("tz");
    std::vector<std::string> texts{kind};
    if (is_instance(tz, "dateutil.tz", "tzfile")) {
        py::object file = zone_file_name(tz);
        if (!file.is_none()) texts.push_back("datetime64[ns, dateutil/" + py::cast<std::string>(file) + "]");
    }
    for (const std::string& t : texts)
        if (zone_keeps(column, zone_of_kind(t))) return {py::str(t), py::none()};
    py::object record = zone_record(tz);
    if (record.is_none() || !zone_keeps(column, zone_from_record(record)))
        raise_text(PyExc_ValueError, cat({py::str("Column "), builtin("repr")(name),
                                          py::str(" holds date-times in the time zone "), builtin("repr")(tz),
                                          py::str(", which a worksheet file cannot name")}));
    // Readers without the record still get the instants, in a zone of text
    // that pandas reads: the zone's own, its fixed offset, or else UTC.
    if (!zone_of_kind(kind).is_none()) return {py::str(kind), record};
    py::object offset = tz.attr("utcoffset")(py::none());
    if (!offset.is_none()) {
        std::string fixed = "datetime64[ns, " + py::cast<std::string>(text(import_attr("datetime", "timezone")(offset))) + "]";
        if (!zone_of_kind(fixed).is_none()) return {py::str(fixed), record};
    }
    return {py::str("datetime64[ns, UTC]"), record};
}

// Each column's type as text, in column order (names may repeat), and the
// zone records of zoned date-time columns (None when no column needs one).
std::pair<py::list, py::object> column_kinds(py::handle df) {
    py::object infer = import_attr("pandas.api.types", "infer_dtype");
    py::list kinds, zones;
    bool any_zone = false;
    py::object dtypes = df.attr("dtypes");
    py::object names = df.attr("columns");
    Py_ssize_t n = py::len(dtypes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string kind = py::cast<std::string>(text(dtypes.attr("iloc")[py::int_(i)]));
        py::object column = df.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(i))];
        py::object zone = py::none();
        py::object shown = py::str(kind);
        if (kind == "object") {
            std::string held = py::cast<std::string>(infer(column, py::arg("skipna") = true));
            if (held == "string" || held == "empty") shown = py::str(kTextKind);
            else if (held == "integer") shown = py::str(kIntegersKind);
        } else if (kind.rfind("datetime64[ns, ", 0) == 0) {
            std::tie(shown, zone) = zoned_kind(column, names[py::int_(i)], kind);
            refuse_local_times_out_of_range(column, names[py::int_(i)]);
            any_zone = any_zone || !zone.is_none();
        }
        kinds.append(shown);
        zones.append(zone);
    }
    return {kinds, any_zone ? py::object(zones) : py::none()};
}

// A BytesIO for a part's text, whose store begins as one block of this
// size, its pages untouched until written. glibc's malloc serves requests
// from its heap below a threshold that it raises, up to 32 MiB, as large
// blocks are freed; a block above it is mapped alone and grows by
// remapping. Grown from the heap a little at a time, each step copied the
// text into a new block and left the old one resident: up to half the text
// more.
constexpr Py_ssize_t kTextStoreBytes = Py_ssize_t(64) << 20;

// The store is taken for a part of a chunk of cells or more; a smaller one
// has little text to copy. Where the block cannot be had (a limit on the
// process's address space, as batch schedulers set), the text grows in
// place as a small one's does.
py::object text_bytes_io(Py_ssize_t cells) {
    py::object bytes_io = import_attr("io", "BytesIO");
    if (cells < kChunkCells) return bytes_io();
    PyObject* store = PyBytes_FromStringAndSize(nullptr, kTextStoreBytes);
    if (store == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
        PyErr_Clear();
        return bytes_io();
    }
    // Held by the BytesIO alone, the store is written in place; its unused
    // end goes once the text is complete (truncate).
    return bytes_io(steal(store));
}

// What a save was doing, for a MemoryError to say what could not be had:
// the interpreter's own carries no text. `held` is noted before each slice
// of a part's text: a BytesIO that cannot grow drops its text and counts as
// closed.
struct SaveProgress {
    const char* part = nullptr;  // the data part being made; null after them
    Py_ssize_t from = 0, to = 0, total = 0;
    py::object held = py::int_(0);

    void begin(const char* name) {
        part = name;
        from = to = total = 0;
        held = py::int_(0);
    }

    [[noreturn]] void refuse(py::error_already_set& err, py::handle path) const {
        py::str cause = text(err.value());
        py::object what;
        if (part == nullptr)
            what = cat({py::str("write the worksheet file "), text(path)});
        else if (to == 0)
            what = py::str("take the rows of {} for the worksheet file").format(part);
        else
            what = py::str("write rows {} to {} of {} into the text of {}, which held {} bytes")
                       .format(from + 1, to, total, part, held);
        HandledScope scope(err);
        raise_text(PyExc_MemoryError, cat({py::str("could not get the memory to "), what,
                                           py::len(cause) > 0 ? cat({py::str(": "), cause}) : py::str("")}));
    }
};

}  // namespace

// Line ends of CR LF make the writer quote every field holding either
// character, so a bare "\r" cannot end a row; one column is quoted whole, so
// that a blank or white-space-only field (or name) is not a blank line that
// readers skip.
py::dict csv_part_options(Py_ssize_t columns) {
    const char* quoting = columns == 1 ? "QUOTE_ALL" : "QUOTE_MINIMAL";
    return py::dict(py::arg("index") = false, py::arg("encoding") = "utf-8", py::arg("lineterminator") = "\r\n",
                    py::arg("quoting") = import_attr("csv", quoting));
}

namespace {

// A part's sample as CSV text, its column types into `types` and its zone
// records into `zones`. A frame without rows keeps its header; one with rows
// but no columns has nothing a CSV text could hold them by, and is refused.
py::object csv_buffer(py::handle df, py::handle method, py::handle size, py::dict& types, py::dict& zones,
                      const char* part, SaveProgress& progress) {
    if (df.is_none()) return py::none();
    progress.begin(part);
    Py_ssize_t columns = py::len(df.attr("columns"));
    py::object sample = py::reinterpret_borrow<py::object>(df);
    Py_ssize_t rows;
    if (lazy_engine(df) != LazyEngine::None) {
        // Sampled where the frame lives, as from the computed frame; its
        // rows are counted only where the sample cannot tell them.
        sample = sampled_in_memory(df, method, size);
        rows = py::len(sample);
        if ((rows == 0 || columns == 0) && sampling_of(method) != Sampling::All) rows = py::len(df);
    } else {
        rows = py::len(df);
    }
    if (rows == 0 && columns == 0) return py::none();
    if (columns == 0)
        raise_text(PyExc_ValueError, cat({py::str(part), py::str(": "), py::str(py::int_(rows)),
                                          py::str(" rows without columns cannot be saved")}));
    if (rows > 0) {
        if (sample.is(df))
            sample = global("TabshaperC").attr("sample")(py::arg("df") = df, py::arg("sampling_method") = method,
                                                         py::arg("sample_size") = size);
        if (py::len(sample) <= 0) return py::none();
    }
    refuse_unwritable_text(sample);
    auto [kinds, zone_list] = column_kinds(sample);
    std::vector<Py_ssize_t> zoned;
    for (Py_ssize_t i = 0; i < columns; ++i)
        if (py::cast<std::string>(text(kinds[py::int_(i)])).starts_with("datetime64[ns, ")) zoned.push_back(i);
    std::vector<bool> in_utc(zoned.size(), false), known_offsets;
    for (Py_ssize_t i : zoned)
        known_offsets.push_back(zone_of_known_offsets(
            sample.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(i))].attr("dtype").attr("tz")));
    py::dict options = csv_part_options(columns);
    std::vector<NaiveDates> naive = naive_dates(sample);
    std::vector<Py_ssize_t> ours;
    for (const NaiveDates& d : naive) ours.push_back(d.at);
    const Py_ssize_t chunk = slice_rows(columns, false), total = py::len(sample);
    const Py_ssize_t step = slice_rows(columns, written_value_by_value(sample, ours));
    progress.total = total;
    // The text is kept as the UTF-8 bytes the file stores, which the file
    // writer streams as they lie. A zoned column with a text that does not
    // read back is written in UTC from its first row: the text is begun again.
    py::object bytes, buf;
    bool again = true;
    while (again) {
        again = false;
        bytes = text_bytes_io(total * columns);
        buf = import_attr("io", "TextIOWrapper")(bytes, py::arg("encoding") = "utf-8", py::arg("newline") = "");
        for (Py_ssize_t from = 0; !again && (from == 0 || from < total); from += chunk) {
            const Py_ssize_t to = std::min(total, from + chunk);
            {
                py::gil_scoped_release unlocked;
                for (NaiveDates& d : naive)
                    d.form = pandas_date_form(d.values.data() + from, size_t(to - from), d.per_second);
            }
            for (Py_ssize_t at = from; !again && (at == from || at < to); at += step) {
                const Py_ssize_t end = std::min(to, at + step);
                progress.from = at;
                progress.to = end;
                progress.held = bytes.attr("tell")();
                py::object rows_now = rows_of(sample, at, end);
                if (!zoned.empty() || !naive.empty()) rows_now = rows_now.attr("copy")(py::arg("deep") = false);
                for (const NaiveDates& d : naive)
                    rows_now.attr("isetitem")(
                        d.at, pandas_date_texts(d.values.data() + at, size_t(end - at), d.per_second, d.form));
                for (size_t k = 0; k < zoned.size() && !again; ++k) {
                    py::object column =
                        rows_now.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(zoned[k]))];
                    py::object written = in_utc[k] ? py::object() : written_dates(column, known_offsets[k]);
                    if (!written && !in_utc[k]) {
                        again = at > 0;
                        in_utc[k] = true;
                    }
                    if (!written) written = column.attr("dt").attr("tz_convert")("UTC");
                    rows_now.attr("isetitem")(zoned[k], written);
                }
                if (again) break;
                options["header"] = py::bool_(at == 0);
                rows_now.attr("to_csv")(buf, **options);
            }
        }
    }
    buf.attr("flush")();
    bytes.attr("truncate")(bytes.attr("tell")());
    refuse_nul_without_stand_in(bytes, sample, part);
    buf.attr("seek")(0);
    types[py::str(part)] = kinds;
    if (!zone_list.is_none()) zones[py::str(part)] = zone_list;
    return buf;
}

py::object replace_home_dir(const Args& a) {
    py::handle self = a[0];
    py::object steps = self.attr("sheetbook").attr("step_list");
    py::object load = global("StepType").attr("LOAD"), save = global("StepType").attr("SAVE");
    py::object sep = import_attr("os", "sep");
    Py_ssize_t n = py::len(steps);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object step = steps[py::int_(i)];
        py::object type = step.attr("step_type");
        if (!py_equal(type, load) && !py_equal(type, save)) continue;
        py::object conf = step.attr("get_conn_conf")();
        if (conf.is_none() || !is_a(conf, "LocalFileConnConf")) continue;
        py::str home = text(global("Path").attr("home")());
        py::object path = conf.attr("file_path");
        if (!truthy(path.attr("startswith")(home))) continue;
        // Only a whole folder name counts: /home/anna is not below /home/ann.
        py::object rest = path[py::slice(py::len(home), PY_SSIZE_T_MAX, 1)];
        if (truthy(rest) && !truthy(rest.attr("startswith")(sep)) && !truthy(rest.attr("startswith")("/"))) continue;
        conf.attr("file_path") = cat({py::str("~"), rest});
        step.attr("step_params")[global("StepParam").attr("CONN_CONF")] = conf;
        steps[py::int_(i)] = step;
    }
    return py::none();
}

py::object save_to_local_path(const Args& a) {
    py::handle self = a[0], path = a[1], method = a[2];
    py::object size = sample_size_arg(a[3], "sample_size");
    return guarded(
        [&]() -> py::object {
            // A file that would reopen to other steps is no save.
            py::object sheetbook_now = self.attr("sheetbook");
            // A list of its own: the export and model steps go after the steps.
            py::list kept_steps = py::reinterpret_borrow<py::list>(steal(PySequence_List(sheetbook_now.attr("step_list").ptr())));
            kept_steps.append(sheetbook_now.attr("export_data_step"));
            kept_steps.append(sheetbook_now.attr("build_model_step"));
            refuse_unkept_steps(kept_steps, "save the worksheet");
            // The labels record of each frame that needs one (labels_record).
            py::dict label_records;
            if (truthy(a[4])) {
                // A data part has one header row of names, which cannot hold
                // labels of several levels, and holds other labels as their
                // texts: refused before anything changes.
                for (const char* frame : {"original_df", "df"}) {
                    py::object df = self.attr("sheetbook").attr(frame);
                    if (df.is_none()) continue;
                    check_one_level_labels(df, "saved in a worksheet file",
                                           "its data parts have one header row of names");
                    py::object record = labels_record(df.attr("columns"), frame);
                    if (!record.is_none()) label_records[frame] = record;
                }
            }
            self.attr("_replace_home_dir")();
            py::object sheetbook = self.attr("sheetbook");
            py::object trimmed = sheetbook.attr("get_trimmed_sheetbook_for_json")();
            py::object original = py::none(), present = py::none();
            py::dict types, zones, labels;
            SaveProgress progress;
            try {
                if (truthy(a[4])) {
                    original = csv_buffer(sheetbook.attr("original_df"), method, size, types, zones, kOriginalPart,
                                          progress);
                    present = csv_buffer(sheetbook.attr("df"), method, size, types, zones, kPresentPart, progress);
                    progress.begin(nullptr);
                    if (!original.is_none() && label_records.contains("original_df"))
                        labels[kOriginalPart] = label_records["original_df"];
                    if (!present.is_none() && label_records.contains("df")) labels[kPresentPart] = label_records["df"];
                }
                // Keys more in the worksheet's JSON; readers that do not know
                // them read the rest as before (the labels as the header's texts).
                if (py::len(types) > 0) trimmed.attr(kColumnTypes) = types;
                if (py::len(zones) > 0) trimmed.attr(kColumnZones) = zones;
                if (py::len(labels) > 0) trimmed.attr(kColumnLabels) = labels;
                // json.dumps' text, written natively: with an indent the json
                // module writes each value through Python code of its own.
                py::object json = json_text(trimmed, global("Worksheet").attr("json_converter"), 2);
                global("SheetbookFile").attr("save_sheetbook_file")(py::arg("path") = path,
                                                                  py::arg("sheetbook_data_json") = json,
                                                                  py::arg("original_df_str_io") = original,
                                                                  py::arg("present_df_str_io") = present);
            } catch (py::error_already_set& err) {
                if (!err.matches(PyExc_MemoryError)) throw;
                progress.refuse(err, path);
            }
            logger(self).attr("debug")("Completed saving Worksheet");
            return global("OPResult")(py::arg("msg") = "Completed saving Worksheet", py::arg("success") = true);
        },
        [&](py::error_already_set&) -> py::object {
            log_exc(self, "error", py::str("Could not save Worksheet"));
            return result_from_error(py::str("Could not save Worksheet"));
        });
}

py::object factory() { return import_attr("quorvanecore.moveplanner", "FileTransferManagerFactory"); }

py::object save_sheetbook(const Args& a) {
    py::handle self = a[0], dest = a[1];
    bool local = is_a(dest, "LocalFileConnConf");
    if (local || is_a(dest, "NodeFileConnConf")) sample_size_arg(dest.attr("sample_size"), "sample_size");
    py::object path;
    if (local) {
        path = dest.attr("file_path");
        logger(self).attr("debug")(cat({py::str("Saving Worksheet to "), path}));
    } else if (is_a(dest, "NodeFileConnConf")) {
        path = sync_path(self, "SYNC_UPLOAD_FOLDER_IN_LOCAL", relative_worker_path(dest.attr("file_path")));
    } else {
        raise(PyExc_NotImplementedError, "Saving worksheets to cloud locations is not supported yet");
    }
    self.attr("add_sys_log_success")(cat({py::str("Saving to "), dest.attr("friendly_desc")}));
    py::object result = self.attr("save_sheetbook_to_local_path")(
        py::arg("file_path") = path, py::arg("sampling_method") = dest.attr("sampling_method"),
        py::arg("sample_size") = dest.attr("sample_size"), py::arg("include_data") = a[2]);
    if (!truthy(result.attr("success")) || local) return result;
    py::object worker_path = dest.attr("file_path");
    return guarded(
        [&]() -> py::object {
            py::object node = self.attr("node");
            py::object transfer = factory().attr("create_upload_to_node_file_transfer_manager")(
                py::arg("file_path") = path, py::arg("target_dir_path") = os_path("dirname")(worker_path),
                py::arg("node") = node);
            transfer.attr("get_ready")();
            transfer.attr("transfer")();
            if (py::len(transfer.attr("handler").attr("target_file_status_list")) == 0)
                fail(PyExc_SystemError, cat({py::str("Unable to upload file : "), path, py::str(" to node : "),
                                             node.attr("name")}));
            return global("OPResult")(py::arg("success") = true,
                                 py::arg("msg") = cat({py::str("Worksheet successfully saved to location : "), worker_path}));
        },
        [&](py::error_already_set&) -> py::object {
            return result_from_error(cat({py::str("Save to location : "), worker_path, py::str(" failed.")}), true);
        });
}

// The header's names as written (read_csv would rename repeated ones); None
// when the part has no header row. Read as a row of texts by pandas' own
// parser, which wrote them and, unlike csv.reader, takes fields of any length.
py::object header_names(py::handle buffer) {
    // pandas drops a byte-order mark at the start, which here is the first
    // name's own first character.
    bool mark = py::bytes(buffer.attr("read")(3)).equal(py::bytes("\xEF\xBB\xBF"));
    buffer.attr("seek")(0);
    py::object names = py::none();
    try {
        py::object row = global("pd").attr("read_csv")(buffer, py::arg("encoding") = "utf-8", py::arg("header") = py::none(),
                                                       py::arg("nrows") = 1, py::arg("dtype") = builtin("str"),
                                                       py::arg("na_filter") = false, py::arg("engine") = "c");
        if (py::len(row) == 1) names = row.attr("iloc")[py::int_(0)].attr("tolist")();
    } catch (py::error_already_set& err) {
        if (!err.matches(import_attr("pandas.errors", "EmptyDataError"))) throw;
    }
    buffer.attr("seek")(0);
    if (mark && !names.is_none()) names[py::int_(0)] = cat({py::str("\ufeff"), names[py::int_(0)]});
    return names;
}

// The list saved under `key` for a part, when the metadata has one.
py::object saved_list(py::handle meta, const char* key, const char* part) {
    if (!PyDict_Check(meta.ptr())) return py::none();
    py::object lists = py::reinterpret_borrow<py::dict>(meta).attr("get")(key);
    if (!PyDict_Check(lists.ptr())) return py::none();
    py::object list = lists.attr("get")(part);
    return PyList_Check(list.ptr()) ? list : py::none();
}

// Files written before the zone records name some zones only by their
// text form, which pandas cannot read back; the record those forms stand for.
py::object zone_record_of_text(const std::string& kind) {
    static const std::regex offset(R"(datetime64\[ns, tzoffset\((None|'([^'\\]*)'), (-?[0-9]{1,6})\)\])");
    static const std::regex fixed(R"(datetime64\[ns, pytz\.FixedOffset\((-?[0-9]{1,4})\)\])");
    static const std::regex file(R"(datetime64\[ns, tzfile\('(?:[^']*/zoneinfo/)?([A-Za-z0-9_+\-]+(?:/[A-Za-z0-9_+\-]+)*)'\)\])");
    std::smatch m;
    if (kind == "datetime64[ns, tzutc()]") return py::make_tuple("dateutil-utc");
    if (std::regex_match(kind, m, offset))
        return py::make_tuple("dateutil-offset", m[1] == "None" ? py::object(py::none()) : py::object(py::str(m[2].str())),
                              py::int_(std::stol(m[3].str())));
    if (std::regex_match(kind, m, fixed)) return py::make_tuple("pytz-offset", py::int_(std::stol(m[1].str())));
    if (std::regex_match(kind, m, file)) return py::make_tuple("dateutil", py::str(m[1].str()));
    return py::none();
}

// The column types a part was saved with, when the metadata has them for it.
py::object saved_kinds(py::handle meta, const char* part) {
    py::object kinds = saved_list(meta, kColumnTypes, part);
    if (kinds.is_none()) return kinds;
    for (py::handle kind : kinds)
        if (!PyUnicode_Check(kind.ptr())) return py::none();
    return kinds;
}

// The CSV reader ends a field at a NUL character, quoted or not: a part
// holding one is read with a character it does not hold standing in for
// NUL, which `restore_nul` puts back in names and texts.
py::object stand_in_for_nul(py::object& buffer) {
    py::bytes data = buffer.attr("getvalue")();
    auto [has_nul, stand_in] = nul_stand_in(data);
    if (!has_nul) return py::none();
    if (stand_in.empty()) raise(PyExc_ValueError, "A data part holds NUL characters and every private-use character");
    buffer = import_attr("io", "BytesIO")(data.attr("replace")(py::bytes("\0", 1), py::bytes(stand_in)));
    return py::str(stand_in);
}

void restore_nul(py::handle df, py::handle stand_in) {
    py::object nul = py::str("\0", 1);
    py::list names;
    for (py::handle name : df.attr("columns"))
        names.append(PyUnicode_Check(name.ptr()) ? name.attr("replace")(stand_in, nul) : py::object(py::reinterpret_borrow<py::object>(name)));
    Py_ssize_t n = py::len(names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object column = df.attr("iloc")[py::make_tuple(py::slice(0, PY_SSIZE_T_MAX, 1), py::int_(i))];
        std::string kind = py::cast<std::string>(text(column.attr("dtype")));
        if (kind != "object" && kind != "string") continue;
        df.attr("isetitem")(i, column.attr("str").attr("replace")(stand_in, nul, py::arg("regex") = false));
    }
    df.attr("columns") = global("pd").attr("Index")(names, py::arg("dtype") = builtin("object"));
}

// A column of integer texts read back as an object column of Python
// integers, an empty field (missing) as None.
py::object integers_of_texts(py::handle column) {
    py::list items = column.attr("tolist")();
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* v = PyList_GET_ITEM(items.ptr(), r);
        PyObject* i = PyUnicode_Check(v) ? PyLong_FromUnicodeObject(v, 10) : (Py_INCREF(Py_None), Py_None);
        if (!i) throw py::error_already_set();
        PyList_SetItem(items.ptr(), r, i);
    }
    py::object out = import_attr("numpy", "empty")(n, py::arg("dtype") = builtin("object"));
    out[py::slice(py::none(), py::none(), py::none())] = items;
    return global("pd").attr("Series")(out, py::arg("index") = column.attr("index"), py::arg("name") = column.attr("name"),
                                       py::arg("dtype") = builtin("object"));
}

// Floats are parsed to the value they were written from (round trip). With
// the saved column types, texts stay texts (only an empty field is missing)
// and numbers, truth values and date-times come back as their own type.
py::object read_csv_part(py::handle part, py::handle limit, py::handle kinds, py::handle zones) {
    py::object pd = global("pd");
    py::object buffer = py::reinterpret_borrow<py::object>(part);
    py::object stand_in = stand_in_for_nul(buffer);
    py::dict kwargs(py::arg("encoding") = "utf-8", py::arg("nrows") = limit,
                    py::arg("float_precision") = "round_trip");
    py::object names = kinds.is_none() ? py::none() : header_names(buffer);
    if (names.is_none() || py::len(names) != py::len(kinds)) {
        py::object df = steal(PyObject_Call(pd.attr("read_csv").ptr(), py::make_tuple(buffer).ptr(), kwargs.ptr()));
        if (!stand_in.is_none()) restore_nul(df, stand_in);
        return df;
    }
    bool zoned = !zones.is_none() && py::len(zones) == py::len(kinds);
    py::dict dtypes;
    std::vector<std::pair<Py_ssize_t, std::string>> dates, retyped;
    std::vector<Py_ssize_t> integers;
    Py_ssize_t n = py::len(kinds);
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string kind = py::cast<std::string>(py::handle(PyList_GET_ITEM(kinds.ptr(), i)));
        if (is_datetime_kind(kind)) {
            dtypes[py::int_(i)] = builtin("object");
            dates.emplace_back(i, kind);
        } else if (kind == "Float64" || kind == "Float32") {
            // The nullable float parser rounds; the plain one reads exactly.
            dtypes[py::int_(i)] = py::str("float64");
            retyped.emplace_back(i, kind);
        } else if (kind == kIntegersKind) {
            dtypes[py::int_(i)] = builtin("object");
            integers.push_back(i);
        } else if (std::string read_as = arrow_integer_reader(kind); !read_as.empty() ||
                   !(read_as = foreign_order_reader(kind)).empty()) {
            dtypes[py::int_(i)] = py::str(read_as);
            retyped.emplace_back(i, kind);
        } else if (typed_on_reload(kind)) {
            dtypes[py::int_(i)] = kind == kTextKind ? builtin("object") : py::object(py::str(kind));
        }
    }
    kwargs["header"] = py::int_(0);
    kwargs["names"] = builtin("range")(n);
    kwargs["dtype"] = dtypes;
    kwargs["keep_default_na"] = false;
    kwargs["na_values"] = py::make_tuple("");
    py::object df = steal(PyObject_Call(pd.attr("read_csv").ptr(), py::make_tuple(buffer).ptr(), kwargs.ptr()));
    for (auto& [i, kind] : retyped) df.attr("isetitem")(i, df[py::int_(i)].attr("astype")(kind));
    for (Py_ssize_t i : integers) df.attr("isetitem")(i, integers_of_texts(df[py::int_(i)]));
    for (auto& [i, kind] : dates) {
        py::object tz = py::none(), dtype;
        if (kind == "datetime64[ns]") {
            dtype = py::str(kind);
        } else {
            py::object record = zoned ? py::object(py::reinterpret_borrow<py::list>(zones)[py::int_(i)]) : py::none();
            if (record.is_none()) record = zone_record_of_text(kind);
            tz = record.is_none() ? zone_of_kind(kind) : zone_from_record(record);
            if (tz.is_none()) raise_text(PyExc_ValueError, cat({py::str("Unknown time zone: "), py::str(kind)}));
            dtype = pd.attr("DatetimeTZDtype")(py::arg("unit") = "ns", py::arg("tz") = tz);
        }
        py::object when = pd.attr("to_datetime")(df[py::int_(i)], py::arg("format") = "ISO8601",
                                                 py::arg("utc") = !tz.is_none());
        if (!tz.is_none()) when = when.attr("dt").attr("tz_convert")(tz);
        df.attr("isetitem")(i, when.attr("astype")(dtype));
    }
    df.attr("columns") = pd.attr("Index")(names, py::arg("dtype") = builtin("object"));
    if (!stand_in.is_none()) restore_nul(df, stand_in);
    return df;
}

// A local copy that no part of the download wrote is the worker's file only
// when its size and time are those the worker listed (it was left alone as
// unchanged); otherwise it is an older copy.
bool local_copy_is_current(py::handle handler, py::handle local) {
    py::object listed = handler.attr("source_file_status_list");
    if (listed.is_none() || py::len(listed) != 1) return false;
    py::object worker = py::reinterpret_borrow<py::list>(listed)[0];
    py::object now = global("LocalFile").attr("get_file_status")(local, py::arg("recursive") = false);
    if (py::len(now) != 1) return false;
    py::object mine = py::reinterpret_borrow<py::list>(now)[0];
    py::object size = worker.attr("file_size");
    if (!PyLong_Check(size.ptr()) || !py_equal(mine.attr("file_size"), size)) return false;
    py::object gap = steal(PyNumber_Absolute(
        steal(PyNumber_Subtract(mine.attr("file_epoch").ptr(), worker.attr("file_epoch").ptr())).ptr()));
    int close = PyObject_RichCompareBool(gap.ptr(), py::float_(0.0001).ptr(), Py_LT);
    if (close < 0) throw py::error_already_set();
    return close == 1;
}

// The rows read from each data part of a worksheet file: the first
// sample_size, every row for None, 0 or less. Checked before the file is
// fetched or read.
py::object row_limit(py::handle source) {
    py::object size = source.attr("sample_size");
    if (size.is_none()) return py::none();
    py::object whole = whole_arg(size, "sample_size");
    if (!whole)
        raise_text(PyExc_ValueError, py::str("Argument 'sample_size' must be a whole number of rows, or None (or 0 or "
                                             "less) for every row (got {!r})")
                                         .format(size));
    return truthy(steal(PyObject_RichCompare(whole.ptr(), py::int_(0).ptr(), Py_GT))) ? whole : py::none();
}

// Whether the archive reader refused `path` as no archive at all (a
// regular file without a ZIP directory: a CSV file, a spreadsheet), rather
// than as a damaged or unreadable one. Only the file's kind is looked up:
// a pipe or a device is never opened here.
// Whether the file at `path` is of another kind: no zip archive at all (a
// damaged worksheet file still starts as one), or an archive without the
// version a worksheet file holds (a spreadsheet).
bool no_archive(py::handle path) {
    if (!truthy(import_attr("os.path", "isfile")(path))) return false;
    try {
        py::object head = builtin("open")(path, "rb");
        py::bytes magic = head.attr("read")(4);
        head.attr("close")();
        if (magic.cast<std::string>() != std::string("PK\x03\x04", 4)) return true;
        if (!truthy(import_attr("zipfile", "is_zipfile")(path))) return false;
        py::object archive = import_attr("zipfile", "ZipFile")(path);
        py::list names = archive.attr("namelist")();
        archive.attr("close")();
        return !names.contains("core_version");
    } catch (py::error_already_set&) {
        return false;
    }
}

py::object load_sheetbook(const Args& a) {
    py::handle self = a[0], source = a[1];
    py::object saved = py::none(), path;
    return guarded(
        [&]() -> py::object {
            const bool file = is_a(source, "LocalFileConnConf") || is_a(source, "NodeFileConnConf");
            py::object limit = file ? row_limit(source) : py::none();
            if (is_a(source, "LocalFileConnConf")) {
                path = user_path(source.attr("file_path"));
            } else if (is_a(source, "NodeFileConnConf")) {
                py::object worker_path = source.attr("file_path");
                py::object rel = relative_worker_path(worker_path);
                py::object folder = sync_path(self, "SYNC_DOWNLOAD_FOLDER_IN_LOCAL", import_attr("posixpath", "dirname")(rel));
                py::object transfer = factory().attr("create_download_from_node_file_transfer_manager")(
                    py::arg("file_path") = worker_path, py::arg("target_dir_path") = folder,
                    py::arg("node") = self.attr("node"));
                // Whether any part of the file arrived in this download.
                auto arrived = std::make_shared<bool>(false);
                transfer.attr("on_file_package_transferred") =
                    py::cpp_function([arrived](py::object, py::object) { *arrived = true; });
                transfer.attr("get_ready")();
                transfer.attr("transfer")();
                py::object statuses = transfer.attr("handler").attr("target_file_status_list");
                if (py::len(statuses) == 0 ||
                    !(*arrived || local_copy_is_current(transfer.attr("handler"), statuses[py::int_(0)].attr("file_path"))))
                    fail(PyExc_SystemError,
                         cat({py::str("Unable to download file(s) : "),
                              transfer.attr("file_transfer_def").attr("source_path_list"), py::str(" from node")}));
                path = statuses[py::int_(0)].attr("file_path");
                self.attr("_create_socketlink_if_needed")();
            } else {
                fail(PyExc_SystemError, cat({py::str("Loading Quorvane AI worksheet from "),
                                             py::handle((PyObject*)Py_TYPE(source.ptr())), py::str(" is not supported yet")}));
            }
            py::object record = global("SheetbookFile").attr("read_sheetbook_file")(path);
            saved = record.attr("saving_core_version");
            // The new worksheet is made whole before it takes the old one's place.
            py::object meta = record.attr("sheetbook_data_dict");
            py::object sheetbook = global("Worksheet").attr("create_from_dict")(meta);
            py::object original = record.attr("original_data_bytes_io");
            if (original.is_none()) {
                sheetbook.attr("original_df") = global("pd").attr("DataFrame")();
                sheetbook.attr("keep_original_df") = false;
            } else {
                sheetbook.attr("original_df") = read_csv_part(original, limit, saved_kinds(meta, kOriginalPart), saved_list(meta, kColumnZones, kOriginalPart));
                restore_labels(self, sheetbook.attr("original_df"), meta, kOriginalPart, original);
                sheetbook.attr("keep_original_df") = true;
                record.attr("original_data_bytes_io") = py::none();
            }
            py::object present = record.attr("present_data_bytes_io");
            if (!present.is_none()) {
                sheetbook.attr("df") = read_csv_part(present, limit, saved_kinds(meta, kPresentPart), saved_list(meta, kColumnZones, kPresentPart));
                restore_labels(self, sheetbook.attr("df"), meta, kPresentPart, present);
                record.attr("present_data_bytes_io") = py::none();
            }
            self.attr("sheetbook") = sheetbook;
            return success_result();
        },
        [&](py::error_already_set& err) -> py::object {
            // A file refused after its version was read names it.
            if (saved.is_none()) {
                py::object told = py::getattr(err.value(), "saving_core_version", py::none());
                if (PyUnicode_Check(told.ptr())) saved = told;
            }
            py::object msg = py::str("Could not load Worksheet");
            // A file of another kind (a CSV file, a spreadsheet) is named as
            // such, not by the archive reader's words; a damaged archive
            // keeps them.
            if (saved.is_none() && path && no_archive(path)) {
                msg = py::str("{}: {} is not a worksheet file (.qvn)").format(msg, path);
                log_exc(self, "debug", msg);
                return global("OPResult")(py::arg("msg") = msg, py::arg("error") = true);
            }
            if (!saved.is_none()) {
                msg = cat({msg, py::str("\nWorksheet saved by app version: "), saved});
                if (!py_equal(saved, core_def("CORE_VERSION")))
                    msg = cat({msg, py::str(", please consider upgrading your app to the latest version.")});
            }
            log_exc(self, "debug", msg);
            return result_from_error(msg);
        });
}

}  // namespace

void add_sheetfiles(ClassBuilder& cb) {
    py::object optional = import_attr("typing", "Optional");
    py::object str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool"), none = py::none();
    py::object result_t = global("OPResult"), conn_t = global("ConnConf");
    cb.method("_replace_home_dir", {"self"}, replace_home_dir)
        .method("save_sheetbook", {"self", req("dest_conn_conf", conn_t), opt("include_data", py::bool_(true), bool_t)},
                save_sheetbook, result_t)
        .method("save_sheetbook_to_local_path",
                {"self", req("file_path", str_t), opt("sampling_method", none, optional[str_t]),
                 opt("sample_size", none, optional[int_t]), opt("include_data", py::bool_(true), bool_t)},
                save_to_local_path, result_t)
        .method("load_sheetbook", {"self", req("source_conn_conf", conn_t)}, load_sheetbook, result_t);
}

}  // namespace sheetkeeper
