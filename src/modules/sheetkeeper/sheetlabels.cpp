// The labels record of a worksheet file (csv_column_labels): its writer,
// which refuses a label that would not come back as itself, and its reader,
// which believes a record only where the header agrees with it.
#include <cmath>
#include <string>
#include <string_view>

#include "qvkit/values.hpp"
#include "sheetfiles.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

// Tuples within tuples that a label may hold.
constexpr int kLabelDepth = 32;
// Of a label shown in a refusal.
constexpr Py_ssize_t kShownLabel = 80;

// Why a label would not come back as itself.
struct UnkeptLabel {
    py::object why;
};

// A record this reader does not read: written by a later version, or by hand.
struct UnreadLabels {};

py::list list_of(std::initializer_list<py::object> items) {
    py::list l;
    for (const py::object& item : items) l.append(item);
    return l;
}

// list(v)
py::list list_from(py::handle v) {
    PyObject* l = PySequence_List(v.ptr());
    if (l == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

bool same_type(py::handle a, py::handle b) { return Py_TYPE(a.ptr()) == Py_TYPE(b.ptr()); }
bool of_type(py::handle v, py::handle type) { return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr()); }

// "decimal.Decimal", "int".
py::str type_name(py::handle v) {
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())));
    py::object module = py::getattr(type, "__module__", py::none()), name = type.attr("__qualname__");
    if (!PyUnicode_Check(module.ptr()) || py_equal(module, "builtins")) return text(name);
    return cat({module, py::str("."), name});
}

// The label as a refusal shows it: its repr, cut short.
py::object shown_label(py::handle label) {
    py::object shown;
    try {
        shown = builtin("repr")(label);
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        return cat({py::str("<"), type_name(label), py::str(" that repr() cannot show>")});
    }
    if (py::len(shown) > kShownLabel) shown = cat({shown[py::slice(0, kShownLabel - 3, 1)], py::str("...")});
    return shown;
}

// The numpy scalar types a label may be of, by the name its record gives.
constexpr const char* kNumpyLabelKinds[] = {"bool",   "int8",   "int16",   "int32",   "int64",   "uint8", "uint16",
                                            "uint32", "uint64", "float16", "float32", "float64", "str_"};

py::object numpy_label_type(py::handle name) {
    for (const char* k : kNumpyLabelKinds)
        if (PyUnicode_Check(name.ptr()) && py_equal(name, k))
            return std::string_view(k) == "str_" ? import_attr("numpy", "str_")
                                                  : import_attr("numpy", "dtype")(k).attr("type");
    return py::none();
}

// The name of a numpy label's type, or None when it is not one kept.
py::object numpy_label_kind(py::handle label) {
    for (const char* k : kNumpyLabelKinds) {
        py::str name(k);
        if (of_type(label, numpy_label_type(name))) return std::move(name);
    }
    return py::none();
}

// A label's int as text, within the bound of step values: the file must
// reopen in a process of the interpreter's default limit, whatever this
// one's is.
py::object int_text(py::handle v) {
    py::object whole = builtin("int")(v);
    Unkept unkept = unkept_part(whole);
    if (unkept.why == Unkept::Why::LongInt)
        throw UnkeptLabel{cat({py::str("it is "), unkept.held(), py::str(", more than a new process reads back")})};
    return text(whole);
}

bool is_float_label(py::handle v) {
    return PyFloat_Check(v.ptr()) || PyObject_IsInstance(v.ptr(), import_attr("numpy", "floating").ptr()) == 1;
}

// The label a record gives back; UnreadLabels when it is not one of ours.
py::object label_from_record(py::handle record, int depth);

// The same label: the same type and value; a float with its sign (every
// NaN is NaN), a Timestamp with its unit and zone, a tuple item by item.
bool same_label(py::handle a, py::handle b, int depth = 0) {
    if (!same_type(a, b)) return false;
    if (PyTuple_Check(a.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(a.ptr());
        if (n != PyTuple_GET_SIZE(b.ptr()) || depth > kLabelDepth) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_label(PyTuple_GET_ITEM(a.ptr(), i), PyTuple_GET_ITEM(b.ptr(), i), depth + 1)) return false;
        return true;
    }
    if (is_float_label(a)) {
        double x = py::cast<double>(builtin("float")(a)), y = py::cast<double>(builtin("float")(b));
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        return py_equal(a, b) && std::signbit(x) == std::signbit(y);
    }
    if (of_type(a, import_attr("pandas", "Timestamp"))) {
        if (!py_equal(a, b) || !py_equal(a.attr("unit"), b.attr("unit"))) return false;
        py::object ta = a.attr("tz"), tb = b.attr("tz");
        if (ta.is_none() || tb.is_none()) return ta.is_none() && tb.is_none();
        return same_type(ta, tb) && py_equal(builtin("repr")(ta), builtin("repr")(tb)) &&
               py_equal(a.attr("utcoffset")(), b.attr("utcoffset")()) &&
               py_equal(a.attr("tzname")(), b.attr("tzname")());
    }
    return py_equal(a, b);
}

// A Timestamp's record: its zone as the text pandas names it by or as a zone
// record (csv_column_zones), the first that gives the zone back.
py::object timestamp_record(py::handle ts) {
    py::object tz = ts.attr("tz"), unit = ts.attr("unit");
    if (tz.is_none()) return list_of({py::str("timestamp"), ts.attr("isoformat")(), unit, py::none()});
    py::object iso = ts.attr("tz_convert")("UTC").attr("tz_localize")(py::none()).attr("isoformat")();
    py::list zones;
    try {
        py::object kind = text(import_attr("pandas", "DatetimeTZDtype")(py::arg("unit") = "ns", py::arg("tz") = tz));
        py::object prefix = py::str("datetime64[ns, ");
        if (truthy(kind.attr("startswith")(prefix)) && truthy(kind.attr("endswith")("]")))
            zones.append(list_of({py::str("pandas"), kind[py::slice(py::len(prefix), -1, 1)]}));
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
    }
    py::object record = zone_record(tz);
    if (!record.is_none()) zones.append(list_from(record));
    for (py::handle zone : zones) {
        py::list candidate = list_of({py::str("timestamp"), iso, unit, py::reinterpret_borrow<py::object>(zone)});
        try {
            if (same_label(label_from_record(candidate, 0), ts)) return std::move(candidate);
        } catch (UnreadLabels&) {
        }
    }
    throw UnkeptLabel{
        cat({py::str("its time zone "), shown_label(tz), py::str(" is one a worksheet file cannot name")})};
}

// A label's record (above); UnkeptLabel for a label of another kind.
py::object label_record(py::handle label, int depth) {
    PyObject* p = label.ptr();
    if (PyUnicode_CheckExact(p) || p == Py_None) return py::reinterpret_borrow<py::object>(label);
    if (PyBool_Check(p)) return list_of({py::str("bool"), py::reinterpret_borrow<py::object>(label)});
    if (PyLong_CheckExact(p)) return list_of({py::str("int"), int_text(label)});
    if (PyFloat_CheckExact(p)) return list_of({py::str("float"), builtin("repr")(label)});
    if (PyTuple_CheckExact(p)) {
        if (depth >= kLabelDepth)
            throw UnkeptLabel{py::str("it holds tuples within tuples more than {} deep").format(kLabelDepth)};
        py::list items;
        for (py::handle item : py::reinterpret_borrow<py::tuple>(label)) items.append(label_record(item, depth + 1));
        return list_of({py::str("tuple"), items});
    }
    if (of_type(label, import_attr("pandas", "Timestamp"))) return timestamp_record(label);
    py::object numpy = numpy_label_kind(label);
    if (!numpy.is_none()) {
        std::string kind = py::cast<std::string>(label.attr("dtype").attr("kind"));
        if (kind == "b") return list_of({py::str("bool"), py::bool_(truthy(label)), numpy});
        if (kind == "i" || kind == "u") return list_of({py::str("int"), int_text(label), numpy});
        if (kind == "f") return list_of({py::str("float"), builtin("repr")(builtin("float")(label)), numpy});
        return list_of({py::str("text"), text(label), numpy});
    }
    throw UnkeptLabel{cat({py::str("a label of kind "), type_name(label), py::str(" would reopen as its text")})};
}

py::object label_from_record(py::handle record, int depth) {
    PyObject* p = record.ptr();
    if (PyUnicode_CheckExact(p) || p == Py_None) return py::reinterpret_borrow<py::object>(record);
    if (!PyList_Check(p)) throw UnreadLabels{};
    py::list r = py::reinterpret_borrow<py::list>(record);
    Py_ssize_t n = py::len(r);
    if (n < 2 || !PyUnicode_Check(r[0].ptr())) throw UnreadLabels{};
    py::object kind = r[0], value = r[1];
    try {
        if (py_equal(kind, "tuple") && n == 2 && PyList_Check(value.ptr()) && depth < kLabelDepth) {
            py::list items;
            for (py::handle item : value) items.append(label_from_record(item, depth + 1));
            return py::tuple(items);
        }
        if (py_equal(kind, "timestamp") && n == 4 && PyUnicode_Check(value.ptr()) && PyUnicode_Check(r[2].ptr())) {
            py::object unit = r[2], zone = r[3];
            bool known_unit = false;
            for (const char* u : {"s", "ms", "us", "ns"}) known_unit = known_unit || py_equal(unit, u);
            if (!known_unit) throw UnreadLabels{};
            py::object ts = import_attr("pandas", "Timestamp")(value).attr("as_unit")(unit);
            if (!py::object(ts.attr("tz")).is_none()) throw UnreadLabels{};  // the zone is the record's
            if (zone.is_none()) return ts;
            py::object tz = py::none();
            if (PyList_Check(zone.ptr()) && py::len(zone) == 2 && py_equal(zone[py::int_(0)], "pandas") &&
                PyUnicode_Check(py::object(zone[py::int_(1)]).ptr()))
                tz = zone_of_kind(
                    py::cast<std::string>(cat({py::str("datetime64[ns, "), zone[py::int_(1)], py::str("]")})));
            else
                tz = zone_from_record(zone);
            if (tz.is_none()) throw UnreadLabels{};
            return ts.attr("tz_localize")("UTC").attr("tz_convert")(tz);
        }
        // The scalars: [kind, value] or [kind, value, numpy type].
        if (n > 3) throw UnreadLabels{};
        py::object numpy = n == 3 ? numpy_label_type(r[2]) : py::object(py::none());
        if (n == 3 && numpy.is_none()) throw UnreadLabels{};
        py::object label;
        if (py_equal(kind, "bool") && PyBool_Check(value.ptr()))
            label = value;
        else if (py_equal(kind, "int") && PyUnicode_Check(value.ptr()))
            label = builtin("int")(value);
        else if (py_equal(kind, "float") && PyUnicode_Check(value.ptr()))
            label = builtin("float")(value);
        else if (py_equal(kind, "text") && PyUnicode_Check(value.ptr()) && n == 3)
            label = value;
        else
            throw UnreadLabels{};
        return numpy.is_none() ? label : numpy(label);
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        throw UnreadLabels{};
    } catch (py::cast_error&) {
        throw UnreadLabels{};
    }
}

// Index types rebuilt by their name alone.
constexpr const char* kPlainIndexKinds[] = {
    "bool",   "int8",    "int16",   "int32",   "int64",   "uint8",   "uint16", "uint32",         "uint64",
    "float32", "float64", "boolean", "Int8",    "Int16",   "Int32",   "Int64",  "UInt8",          "UInt16",
    "UInt32", "UInt64",  "Float32", "Float64", "string[python]", "string[pyarrow]", "string[pyarrow_numpy]"};

bool plain_index_kind(py::handle kind) {
    for (const char* k : kPlainIndexKinds)
        if (py_equal(kind, k)) return true;
    return false;
}

py::object index_kind(py::handle index) {
    py::object dtype = index.attr("dtype");
    if (py::isinstance(dtype, import_attr("pandas", "StringDtype")))
        return cat({py::str("string["), dtype.attr("storage"), py::str("]")});
    return text(dtype);
}

// The label a record gives back, where the record is the very one the
// writer makes of that label: no other text of the same value ("01", "1_0",
// " 1"), no text read as the time it is read ("now"), and a numpy type of
// the record's own kind. UnreadLabels otherwise.
py::object label_as_written(py::handle record) {
    py::object label = label_from_record(record, 0);
    try {
        if (py_equal(label_record(label, 0), record)) return label;
    } catch (UnkeptLabel&) {
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
    }
    throw UnreadLabels{};
}

// Each label of the index is the decoded one: an index type that makes
// other labels of them (truth values or dates of ints) does not keep them.
bool same_labels(const py::list& a, const py::list& b) {
    Py_ssize_t n = py::len(a);
    if (n != Py_ssize_t(py::len(b))) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!same_label(a[i], b[i])) return false;
    return true;
}

void check_keeps(py::handle index, const py::list& decoded) {
    if (!same_labels(list_from(index), decoded)) throw UnreadLabels{};
}

// The index a labels record gives back, of `width` labels (any number for
// categories, below the top); UnreadLabels when it is not one of ours. A
// record is checked before anything is built from it.
py::object index_from_record(py::handle record, Py_ssize_t width, int depth) {
    if (!PyDict_Check(record.ptr()) || depth > 1) throw UnreadLabels{};
    py::dict d = py::reinterpret_borrow<py::dict>(record);
    py::object kind = d.attr("get")("dtype"), labels = d.attr("get")("labels");
    if (!PyUnicode_Check(kind.ptr()) || !PyList_Check(labels.ptr())) throw UnreadLabels{};
    if (width >= 0 && PyList_GET_SIZE(labels.ptr()) != width) throw UnreadLabels{};
    py::object pd = global("pd");
    try {
        py::object range = d.attr("get")("range");
        if (!range.is_none()) {
            // Its length is counted before any label of it is made.
            if (!py_equal(kind, "int64") || !PyList_Check(range.ptr()) || py::len(range) != 3) throw UnreadLabels{};
            for (py::handle v : range)
                if (!PyLong_CheckExact(v.ptr())) throw UnreadLabels{};
            py::object span = builtin("range")(range[py::int_(0)], range[py::int_(1)], range[py::int_(2)]);
            if (Py_ssize_t(py::len(span)) != PyList_GET_SIZE(labels.ptr())) throw UnreadLabels{};
        }
        py::list decoded;
        for (py::handle label : labels) decoded.append(label_as_written(label));
        py::object index;
        if (!range.is_none()) {
            index = pd.attr("RangeIndex")(range[py::int_(0)], range[py::int_(1)], range[py::int_(2)]);
            check_keeps(index, decoded);
            return index;
        }
        if (py_equal(kind, "object")) {
            index = pd.attr("Index")(decoded, py::arg("dtype") = builtin("object"), py::arg("tupleize_cols") = false);
        } else if (truthy(kind.attr("startswith")("datetime64["))) {
            py::object freq = d.attr("get")("freq");
            if (!freq.is_none() && !PyUnicode_Check(freq.ptr())) throw UnreadLabels{};
            // The unit: "datetime64[ns]", "datetime64[us, UTC]".
            py::object unit =
                kind[py::slice(11, PY_SSIZE_T_MAX, 1)].attr("split")(",")[py::int_(0)].attr("rstrip")("]");
            index = pd.attr("DatetimeIndex")(decoded, py::arg("freq") = freq).attr("as_unit")(unit);
        } else if (py_equal(kind, "category")) {
            py::object ordered = d.attr("get")("ordered");
            if (!PyBool_Check(ordered.ptr())) throw UnreadLabels{};
            py::object categories = index_from_record(d.attr("get")("categories"), -1, depth + 1);
            index = pd.attr("CategoricalIndex")(
                decoded, py::arg("dtype") = pd.attr("CategoricalDtype")(categories, py::arg("ordered") = ordered));
        } else if (plain_index_kind(kind)) {
            index = pd.attr("Index")(decoded, py::arg("dtype") = import_attr("pandas.api.types", "pandas_dtype")(kind));
        } else {
            throw UnreadLabels{};
        }
        if (!py_equal(index_kind(index), kind)) throw UnreadLabels{};
        check_keeps(index, decoded);
        return index;
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        throw UnreadLabels{};
    }
}

// The same index: of the same class and type, label by label the same
// (same_label), at the same frequency or with the same categories.
bool same_index(py::handle a, py::handle b) {
    if (!same_type(a, b) || !py_equal(a.attr("dtype"), b.attr("dtype")) || !py_equal(index_kind(a), index_kind(b)))
        return false;
    if (!same_labels(list_from(a), list_from(b))) return false;
    py::object dates = import_attr("pandas", "DatetimeIndex"), categories = import_attr("pandas", "CategoricalIndex");
    if (py::isinstance(a, dates)) return py_equal(a.attr("freqstr"), b.attr("freqstr"));
    if (py::isinstance(a, categories))
        return same_index(a.attr("categories"), b.attr("categories")) && py_equal(a.attr("ordered"), b.attr("ordered"));
    return true;
}

// The frame a data part holds, as refusals name it, and what to do instead.
struct LabelledFrame {
    const char* name;
    const char* instead;
};

LabelledFrame labelled_frame(const char* attr) {
    // A step cannot name such a label so that its replay finds it: the way
    // out is labels of text from the start.
    if (std::string_view(attr) == "original_df")
        return {"the original data", "make the labels text on the frame before the pipeline is made "
                                     "(df.columns = [str(c) for c in df.columns]), or save without data"};
    return {"the present data", "make the labels text on the frame before the pipeline is made "
                                "(df.columns = [str(c) for c in df.columns])"};
}

[[noreturn]] void refuse_label(py::handle label, Py_ssize_t at, const LabelledFrame& frame, py::handle why) {
    raise_text(PyExc_ValueError,
               cat({py::str("Column label "), shown_label(label), py::str(" (position "), py::str(py::int_(at)),
                    py::str(" of "), py::str(frame.name), py::str(") cannot be saved in a worksheet file: "), why,
                    py::str("; the file keeps labels of text, int, float, truth value, Timestamp, None and tuples "
                            "of them, so "),
                    py::str(frame.instead),
                    // An int is refused only for its length, which str() refuses too.
                    py::str(PyLong_Check(label.ptr()) ? "; str() of an int this long needs "
                                                        "sys.set_int_max_str_digits(0) first"
                                                      : "")}));
}

}  // namespace

py::object labels_record(py::handle index, const char* frame, int depth) {
    Py_ssize_t n = py::len(index);
    py::list labels = list_from(index);
    py::object kind = index_kind(index);
    bool texts = py_equal(kind, "object");
    for (Py_ssize_t i = 0; texts && i < n; ++i) texts = PyUnicode_CheckExact(labels[i].ptr());
    if (n == 0 || (texts && depth == 0)) return py::none();
    py::list records;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object label = labels[i];
        try {
            py::object record = label_record(label, 0);
            py::object back;
            try {
                back = label_from_record(record, 0);
            } catch (UnreadLabels&) {
                throw UnkeptLabel{py::str("it would not reopen")};
            }
            if (!same_label(back, label)) throw UnkeptLabel{cat({py::str("it would reopen as "), shown_label(back)})};
            records.append(record);
        } catch (UnkeptLabel& unkept) {
            refuse_label(label, i, labelled_frame(frame), unkept.why);
        }
    }
    py::dict record;
    record["dtype"] = kind;
    record["labels"] = records;
    py::object pd = global("pd");
    if (of_type(index, pd.attr("RangeIndex")))
        record["range"] = list_of({index.attr("start"), index.attr("stop"), index.attr("step")});
    if (py::isinstance(index, pd.attr("DatetimeIndex")) && !index.attr("freqstr").is_none())
        record["freq"] = index.attr("freqstr");
    if (py::isinstance(index, pd.attr("CategoricalIndex"))) {
        // Categories are labels too, in an index of their own.
        record["categories"] = labels_record(index.attr("categories"), frame, depth + 1);
        record["ordered"] = py::bool_(truthy(index.attr("ordered")));
    }
    // As the reader will see it.
    py::object json = py::module_::import("json");
    py::object read = json.attr("loads")(json.attr("dumps")(record));
    bool same = false;
    try {
        same = same_index(index_from_record(read, depth == 0 ? n : -1, depth), index);
    } catch (UnreadLabels&) {
    }
    if (!same)
        raise_text(PyExc_ValueError, cat({py::str("Column labels in an index of kind "), shown_label(kind),
                                          py::str(" ("), py::str(labelled_frame(frame).name),
                                          py::str(") cannot be saved in a worksheet file: they would not reopen as "
                                                  "that kind; make them an index of objects first "
                                                  "(df.columns = list(df.columns))")}));
    return std::move(read);
}

namespace {

// Whether the part's text begins with the header the writer writes for
// `index`: a record applies only where each label, written as the writer
// writes it, is the name at its position. Only the header's bytes are read.
bool header_agrees(py::handle index, py::handle buffer) {
    const Py_ssize_t n = py::len(index);
    py::dict options = csv_part_options(n);
    // One block of no rows: a frame of columns alone makes a block for each.
    py::object none_of = import_attr("numpy", "empty")(py::make_tuple(0, n));
    py::object empty = global("pd").attr("DataFrame")(none_of, py::arg("columns") = index);
    py::object header = steal(PyObject_Call(empty.attr("to_csv").ptr(), py::tuple().ptr(), options.ptr()));
    py::bytes want = header.attr("encode")("utf-8");
    buffer.attr("seek")(0);
    py::object got = buffer.attr("read")(py::len(want));
    buffer.attr("seek")(0);
    return PyBytes_Check(got.ptr()) && got.equal(want);
}

}  // namespace

void restore_labels(py::handle self, py::handle df, py::handle meta, const char* part, py::handle buffer) {
    if (!PyDict_Check(meta.ptr())) return;
    py::object all = py::reinterpret_borrow<py::dict>(meta).attr("get")(kColumnLabels);
    if (!PyDict_Check(all.ptr())) return;
    py::object record = py::reinterpret_borrow<py::dict>(all).attr("get")(part);
    if (record.is_none()) return;
    try {
        py::object index = index_from_record(record, py::len(df.attr("columns")), 0);
        bool agrees = false;
        try {
            agrees = header_agrees(index, buffer);
        } catch (py::error_already_set& err) {
            rethrow_unless_exception(err);
        }
        if (!agrees) throw UnreadLabels{};
        df.attr("columns") = index;
    } catch (UnreadLabels&) {
        logger(self).attr("warning")(cat({py::str("The column labels of "), py::str(part), py::str(" in the worksheet "
                                          "file's metadata (csv_column_labels) could not be read; its header's names "
                                          "stand")}));
    }
}

}  // namespace sheetkeeper
