// FileTransferType and FileTransferDef: the kind of a transfer derived from
// its two connection configurations, and its display labels.
#include "moveplanner.hpp"

#include "qvkit/values.hpp"

namespace moveplanner {
using namespace qvkit;

// Turns a pair of connection configurations into one transfer kind and builds display labels from
// it. The constructor of FileTransferDef stores its arguments as attributes, then walks an ordered
// table of class pairs to set file_transfer_type. The two label properties read that stored kind
// on each access to choose between a fixed word and a node address. The error helpers at the top
// raise Python exceptions by setting the interpreter's error and throwing it through C++.
bool is_instance(py::handle obj, const char* global_class) {
    int r = PyObject_IsInstance(obj.ptr(), global(global_class).ptr());
    // A negative result means the check itself raised; that Python error is passed on instead of
    // being read as "no".
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void raise_with(PyObject* type, py::handle message) {
    // The exception is built from the message object itself, so a message that is not a string
    // reaches the exception's constructor unconverted.
    py::object err = py::handle(type)(message);
    PyErr_SetObject(type, err.ptr());
    throw py::error_already_set();
}

void raise_unsupported_kind(py::handle kind) {
    raise_with(PyExc_NotImplementedError, cat({py::str("File transfer type: "), kind, py::str(" not supported.")}));
}

namespace {

// Classes and kind are held as names and looked up only when a row is tested or matched, so a
// misspelt one shows up at run time, not at build time.
struct Row {
    const char* source;
    const char* target;
    const char* kind;
    bool same_node;
};

// Tested in this order; the first match wins.
constexpr Row kRows[] = {
    {"LocalFileConnConf", "LocalFileConnConf", "LOCAL_TO_LOCAL", false},
    {"LocalFileConnConf", "NodeFileConnConf", "LOCAL_TO_NODE", false},
    {"NodeFileConnConf", "LocalFileConnConf", "NODE_TO_LOCAL", false},
    {"LocalFileConnConf", "S3ConnConf", "LOCAL_TO_CLOUD", false},
    {"S3ConnConf", "S3ConnConf", "CLOUD_TO_CLOUD", false},
    {"S3ConnConf", "LocalFileConnConf", "CLOUD_TO_LOCAL", false},
    {"NodeFileConnConf", "NodeFileConnConf", "NODE_TO_SAME_NODE", true},
    {"NodeFileConnConf", "S3ConnConf", "NODE_TO_CLOUD", false},
};

// A local source with an S3 target fails the first three rows on the target class and matches the
// fourth, giving LOCAL_TO_CLOUD. The isinstance test also accepts subclasses, so if one
// configuration class derives from another, row order decides.
py::object derive_kind(py::handle self) {
    py::object source = self.attr("source_conn_conf");
    py::object target = self.attr("target_conn_conf");
    for (const Row& row : kRows) {
        if (!is_instance(source, row.source) || !is_instance(target, row.target)) continue;
        // Two different nodes end the search: no later row is tried, and the pair is refused with
        // the error below.
        if (row.same_node && !py_equal(self.attr("source_node"), self.attr("target_node"))) break;
        return global("FileTransferType").attr(row.kind);
    }
    raise_with(PyExc_SystemError, cat({py::str("Transfer from "), source.attr("conn_type"), py::str(" to "),
                                       target.attr("conn_type"), py::str(" is not supported")}));
}

enum class Side { Source, Target };

// "Local", "Cloud" or the node's address, by kind and side.
py::object location(py::handle self, Side side) {
    py::object kind = self.attr("file_transfer_type");
    py::object types = global("FileTransferType");
    auto is = [&](const char* name) { return kind.is(types.attr(name)); };
    // The address is read only when a branch asks for it. The local side's node may be None, as in
    // the definitions the factory makes, and must not be touched.
    auto node = [&](const char* field) { return py::object(self.attr(field).attr("dns_address")); };
    py::str local("Local"), cloud("Cloud");
    const bool src = side == Side::Source;
    if (is("NODE_TO_LOCAL")) return src ? node("source_node") : py::object(local);
    if (is("LOCAL_TO_NODE")) return src ? py::object(local) : node("target_node");
    if (is("LOCAL_TO_LOCAL")) return py::object(local);
    if (is("LOCAL_TO_CLOUD")) return py::object(src ? local : cloud);
    if (is("CLOUD_TO_CLOUD")) return py::object(cloud);
    if (is("CLOUD_TO_LOCAL")) return py::object(src ? cloud : local);
    if (is("NODE_TO_SAME_NODE")) return node(src ? "source_node" : "target_node");
    if (is("NODE_TO_CLOUD")) return src ? node("source_node") : py::object(cloud);
    raise_unsupported_kind(kind);
}

}  // namespace

void register_definitions(py::module_& m) {
    py::object enum_t = py::module_::import("enum").attr("Enum");
    std::vector<EnumMember> kinds;
    // Values follow the order of this list, from NODE_TO_LOCAL as 1 to NODE_TO_CLOUD as 8.
    // Inserting or moving a name renumbers those after it; append new ones.
    long value = 1;
    for (const char* name : {"NODE_TO_LOCAL", "LOCAL_TO_NODE", "LOCAL_TO_LOCAL", "LOCAL_TO_CLOUD", "CLOUD_TO_CLOUD",
                             "CLOUD_TO_LOCAL", "NODE_TO_SAME_NODE", "NODE_TO_CLOUD"})
        kinds.push_back({name, py::int_(value++)});
    make_enum(m, "FileTransferType", py::make_tuple(enum_t), kinds, nullptr, false);

    py::object str_t = py::module_::import("builtins").attr("str");
    ClassBuilder cb(m, "FileTransferDef");
    cb.method("__init__",
              {req("self"), req("source_conn_conf"), req("source_node"), req("target_conn_conf"), req("target_node"),
               req("source_path_list"), req("target_dir_path", str_t).text().or_none(),
               opt("source_path_to_cut", py::none()),
               opt("skip_unmodified_files", py::bool_(true))},
              [](const Args& a) {
                  py::handle self = a[0];
                  const char* fields[] = {"source_conn_conf", "source_node",     "target_conn_conf",
                                          "target_node",      "source_path_list", "target_dir_path",
                                          "source_path_to_cut", "skip_unmodified_files"};
                  // Names are in parameter order, shifted by one because a[0] is self: fields[0]
                  // takes a[1] and fields[7] takes a[8]. A new parameter needs both the name and
                  // the loop bound changed.
                  for (size_t i = 0; i < 8; ++i) self.attr(fields[i]) = a[i + 1];
                  // Must follow the loop, since the kind is derived from the attributes just
                  // stored. Replacing a configuration later does not derive it again.
                  self.attr("file_transfer_type") = derive_kind(self);
                  return py::none();
              });
    cb.property("source_text", [](const Args& a) {
        return cat({location(a[0], Side::Source), py::str(" : "), a[0].attr("source_path_to_cut")});
    }, nullptr, str_t);
    cb.property("target_text", [](const Args& a) {
        return cat({location(a[0], Side::Target), py::str(" : "), a[0].attr("target_dir_path")});
    }, nullptr, str_t);
    cb.build();
}

}  // namespace moveplanner
