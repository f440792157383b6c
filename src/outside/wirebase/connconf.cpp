// Connection configurations: one table row per kind, and the factory that
// reads a configuration back from its dictionary or JSON text.
#include "qvkit/values.hpp"
#include "wirebase.hpp"

namespace wirebase {
using namespace qvkit;

namespace {

// What the long description adds to the short one.
enum class Detail { None, Sampling, Region };

// One row drives everything specific to a kind: build_kind makes the Python class and its
// descriptions from it, and create_or_get and kind_class search the rows by conn_type. That text
// must therefore be unique, since both searches stop at the first match.
struct Kind {
    const char* cls;        // class name
    const char* conn_type;  // QVNConn member
    const char* label;      // start of the short description
    const char* locator;    // field shown after the label, or null
    std::vector<Field> fields;
    std::vector<const char*> secrets;  // fields left out of the secure copy
    Detail detail;
    const char* doc;
};

// Copied into both file rows when kinds() first runs, so that call has to come after this file's
// globals are initialised.
const std::vector<Field> kFileFields = {
    {"file_path"}, {"is_qvn_file", Field::Init::False}, {"sampling_method"}, {"sample_size"}};

const std::vector<Kind>& kinds() {
    // Built on the first call and kept until the process ends. The rows must keep their addresses,
    // because the lambdas made in build_kind hold references to them.
    static const std::vector<Kind> table = {
        {"LocalFileConnConf", "DISKITEM", "Local Files", "file_path", kFileFields, {}, Detail::Sampling,
         "A file on this machine, all fields keywords:\n"
         "file_path: the path, text or a path object kept as its text (a leading \"~\" is the home\n"
         "  folder); loaded on this machine, a path ending in \".csv\" or \".part\" is read as CSV,\n"
         "  \".xlsx\" as an Excel workbook and \".json\" as JSON (endings as written, case counts);\n"
         "  \".pickle\" files are refused (unpickling can run code the file carries), and so is any other\n"
         "  ending (\"File type not supported yet\");\n"
         "is_qvn_file: True for a .qvn worksheet file, which loads with its steps, else False (the\n"
         "  default; a .qvn path without it is refused);\n"
         "sampling_method, sample_size: the rows a CSV file gives: \"TOP\", \"BOTTOM\", \"RANDOM\" or \"ALL\" in\n"
         "  any case, and how many (None: 1000; a whole number of any kind is kept as the plain number it is);\n"
         "  sampling_method None reads every row, another word fails.\n"
         "  A worksheet file saved here keeps that many rows, every row for a sample_size of None."},
        {"NodeFileConnConf", "NODE_FILE", "Cloud Worker Files", "file_path", kFileFields, {}, Detail::Sampling,
         "A file on the Cloud Worker, read there, all fields keywords: file_path (its path on the Cloud\n"
         "Worker), is_qvn_file, sampling_method and sample_size as in LocalFileConnConf."},
        {"S3ConnConf", "S3", "Amazon S3", "s3_bucket",
         {{"aws_region"}, {"aws_access_key_id"}, {"aws_secret_access_key"}, {"s3_bucket"}},
         {"aws_secret_access_key"}, Detail::Region,
         "An S3 bucket: aws_region, aws_access_key_id, aws_secret_access_key (blanked by copy_secure), s3_bucket."},
        {"InMemoryConnConf", "IN_MEMORY", "In Memory", nullptr, {{"df"}}, {}, Detail::None,
         "A frame already in memory: df, the frame (pandas, Dask, ...), taken as it is, not copied."},
    };
    return table;
}

using qvkit::text;

// PyUnicode_Join accepts only str items and raises TypeError for others, so callers pass field
// values through text() first.
py::object concat(std::initializer_list<py::object> parts) {
    py::list l;
    for (const auto& p : parts) l.append(p);
    return steal(PyUnicode_Join(py::str("").ptr(), l.ptr()));
}

// For an S3 configuration whose s3_bucket is "data" this gives "Amazon S3: data"; with s3_bucket
// None it is just "Amazon S3".
py::object short_desc(py::handle self, const Kind& k) {
    // A null locator must be caught before the attribute lookup below, which needs a name;
    // InMemoryConnConf takes this exit.
    if (!k.locator) return py::str(k.label);
    py::object where = self.attr(k.locator);
    if (where.is_none()) return py::str(k.label);
    return concat({py::str(k.label), py::str(": "), text(where)});
}

// Extends the short description, so a change there shows here too. With file_path "a.csv",
// sampling_method "TOP" and sample_size 50 the result is "Local Files: a.csv (sampling: TOP, 50)".
// A sampling_method or aws_region of None adds nothing, and sample_size alone is not shown.
py::object long_desc(py::handle self, const Kind& k) {
    py::object desc = short_desc(self, k);
    if (k.detail == Detail::Sampling) {
        py::object method = self.attr("sampling_method");
        if (!method.is_none())
            return concat({desc, py::str(" (sampling: "), text(method), py::str(", "), text(self.attr("sample_size")),
                           py::str(")")});
    } else if (k.detail == Detail::Region) {
        py::object region = self.attr("aws_region");
        if (!region.is_none()) return concat({desc, py::str(" ("), text(region), py::str(")")});
    }
    return desc;
}

// The row is captured by reference in the lambdas below, which run long after this call returns.
// Pass only rows of the static table, not a temporary or a local copy.
void build_kind(py::module_& m, py::object base, const Kind& k) {
    ClassBuilder cb(m, k.cls, py::make_tuple(base));
    cb.doc(std::string(k.doc) + "\nconn_type: QVNConn." + k.conn_type + ", set by the class.");
    add_conf_init(cb, k.fields, k.conn_type);
    cb.property("friendly_desc", [&k](const Args& a) { return short_desc(a[0], k); });
    cb.property("friendly_long_desc", [&k](const Args& a) { return long_desc(a[0], k); });
    cb.method("copy_secure", {"self"}, [&k](const Args& a) {
        // Same kind, same fields, secrets blanked; the original is untouched.
        py::object self = py::reinterpret_borrow<py::object>(a[0]);
        // The type is taken from the object itself and not from the row, so an instance of a
        // Python subclass is copied as that subclass.
        py::object cls = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(self.ptr()));
        // Calling __new__ alone skips __init__, so no arguments are needed; the state comes from
        // the attribute dictionary instead.
        py::object copy = cls.attr("__new__")(cls);
        // This is a shallow copy: both objects share the field values, so the df of an
        // InMemoryConnConf is the same frame in each. It has to run before the loop below, or it
        // would put the secrets back.
        copy.attr("__dict__").attr("update")(self.attr("__dict__"));
        // Secrets are set to None and not deleted, so reading the field on the copy still works.
        for (const char* s : k.secrets) copy.attr(s) = py::none();
        return copy;
    });
    cb.build();
}

// Turns whatever the caller holds into a configuration object: the conn_type in the mapping picks
// the row, and the row supplies the class and the fields to read.
py::object create_or_get(const Args& a) {
    py::object base = import_attr("quorvanecore.wirebase", "ConnConf");
    // An existing configuration, including one of a subclass, comes back as the same object, so
    // later changes to it are seen by the caller as well.
    if (py::isinstance(a[0], base)) return py::reinterpret_borrow<py::object>(a[0]);
    py::dict mapping = record_mapping(a[0], "a connection configuration", "conf");
    // A missing conn_type is treated as None, which equals no row's text and so ends in the
    // ValueError below.
    py::object conn_type = mapping.contains("conn_type") ? py::object(mapping["conn_type"]) : py::object(py::none());
    for (const Kind& k : kinds()) {
        // Python equality is used so that a conn_type of another type simply fails to match. The
        // call returns 1, 0 or -1, and -1 means that the comparison itself raised, so it must be
        // checked before the result is read as a truth value.
        int eq = PyObject_RichCompareBool(conn_type.ptr(), py::str(k.conn_type).ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) continue;
        // conn_type is passed separately because no row lists it among its fields, although the
        // mapping carries it.
        return record_from_mapping(import_attr("quorvanecore.wirebase", k.cls), mapping, k.fields, {"conn_type"},
                                   k.cls);
    }
    py::object msg = concat({text(conn_type), py::str(" is not a supported connection type")});
    // The Python error must be set before the throw, because error_already_set picks up the
    // pending one.
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw py::error_already_set();
}

}  // namespace

// The match is exact and case-sensitive: "S3" gives "S3ConnConf", while "s3" gives null. The
// result points to a string literal, so the caller must not free it.
const char* kind_class(const std::string& conn_type) {
    for (const Kind& k : kinds())
        if (conn_type == k.conn_type) return k.cls;
    return nullptr;
}

void register_connections(py::module_& m) {
    ClassBuilder base(m, "ConnConf");
    base.doc("Base of the connection configurations (LocalFileConnConf, NodeFileConnConf, S3ConnConf,\n"
             "InMemoryConnConf); made without arguments. Field: conn_type, the connection kind (a QVNConn\n"
             "member's value text in each kind, None here). ConnConfFactory.create_or_get reads one back.");
    base.method("__init__", {"self"}, [](const Args& a) {
        a[0].attr("conn_type") = py::none();
        return py::none();
    });
    base.property("friendly_desc", [](const Args& a) { return text(a[0].attr("conn_type")); });
    // Reads friendly_desc through the object, so a subclass that overrides only that property
    // changes both descriptions.
    base.property("friendly_long_desc", [](const Args& a) { return py::object(a[0].attr("friendly_desc")); });
    py::object base_cls = base.build();
    // The base has to be built by now, since each kind's class is created with it as parent.
    for (const Kind& k : kinds()) build_kind(m, base_cls, k);

    ClassBuilder factory(m, "ConnConfFactory");
    factory.doc("create_or_get(conf): a connection configuration as it is, or one read from its dictionary or JSON\n"
                "text by its \"conn_type\"; another kind raises ValueError \"... is not a supported connection type\".");
    factory.staticmethod("create_or_get", {"conf"}, create_or_get);
    factory.build();
}

}  // namespace wirebase
