// The saved connections of AWS regions and the local container region: one
// collection in core.conf, read whole, changed and written back whole, with
// the file locked against every other writer from the read to the write.
#include "qvkit/files.hpp"
#include "sourcebook.hpp"

namespace sourcebook {
using namespace qvkit;

namespace {

constexpr const char* kList = "sourcebook_conf_list";

py::object settings(py::handle self) { return self.attr("basesettings"); }

py::object read_collection(py::handle self) { return settings(self).attr("sourcebook_confs"); }

// Held from reading the collection to writing it back: a change another
// process saves meanwhile would otherwise be written over. The settings read
// the collection from the file itself.
std::string locked_file(py::handle self) { return py::cast<std::string>(settings(self).attr("get_config_file_path")()); }

// The stored text as the file holds it, or None when there is none.
py::object stored_text(py::handle conf) {
    py::object config = conf.attr("config");
    if (!truthy(config.attr("has_section")("connections")) || !truthy(config.attr("has_option")("connections", "data")))
        return py::none();
    return config.attr("get")("connections", "data", py::arg("raw") = true);
}

bool decodes(py::handle text) {
    try {
        import_attr("quorvanecore.settingshapes", "DefinedConnectionConfigurations").attr("from_base64_str")(text);
        return true;
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        return false;
    }
}

// A stored collection that no longer decodes reads as empty; writing back
// would replace it for good, so its text is kept beside core.conf first.
void keep_undecodable(py::handle self) {
    py::object conf = settings(self);
    py::object text = stored_text(conf);
    if (text.is_none() || !truthy(text) || decodes(text)) return;
    py::object os_path = import_attr("os", "path");
    py::object folder = os_path.attr("dirname")(conf.attr("get_config_file_path")());
    py::object datetime = import_attr("datetime", "datetime");
    py::object utc = import_attr("datetime", "timezone").attr("utc");
    py::object stamp = datetime.attr("now")(utc).attr("strftime")("%Y%m%dT%H%M%S.%fZ");
    py::object path = os_path.attr("join")(folder, cat({py::str("connections."), stamp, py::str(".backup")}));
    // Owner-only like core.conf: the text can hold storage secrets.
    replace_file(path, [&](py::handle file) { file.attr("write")(text); });
    self.attr("logger").attr("warning")(
        cat({py::str("Saved connections could not be read; their stored text was kept in "), path}));
}

void write_back(py::handle self, py::handle collection) {
    keep_undecodable(self);
    settings(self).attr("sourcebook_confs") = collection;
}

// The position of the first record with `conn_uuid`, or -1; every element
// must be a saved connection record.
Py_ssize_t first_with_uuid(py::handle records, py::handle conn_uuid) {
    Py_ssize_t n = py::len(records);
    py::object record_t = global("DefinedConnectionConfiguration");
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object record = records[py::int_(i)];
        if (assertions_enabled()) {
            int ok = PyObject_IsInstance(record.ptr(), record_t.ptr());
            if (ok < 0) throw py::error_already_set();
            py_assert(ok != 0);
        }
        if (py_equal(record.attr("uuid"), conn_uuid)) return i;
    }
    return -1;
}

py::object init(const Args& a) {
    a[0].attr("basesettings") = import_attr("quorvanecore.basesettings", "basesettings_glbl");
    a[0].attr("logger") = import_attr("quorvanecore.basesettings", "log_manager_glbl").attr("get_logger")();
    return py::none();
}

py::object get_connections(const Args& a) {
    py::handle region = a[1];
    py::list result;
    py::object records = read_collection(a[0]).attr(kList);
    py::object cloud = region.attr("cloud");
    py::object name = region.attr("name");
    py::object convert = global("DefinedConnection").attr("from_sourcebook_conf");
    for (auto record : records) {
        if (!py_equal(record.attr("cloud"), cloud) || !py_equal(record.attr("region_name"), name)) continue;
        result.append(convert(record));
    }
    return std::move(result);
}

py::object add_connection(const Args& a) {
    if (a[1].is_none()) {
        a[0].attr("logger").attr("warning")("Can not add None connection!");
        return py::none();
    }
    FileLock file_lock(locked_file(a[0]));
    py::object collection = read_collection(a[0]);
    collection.attr(kList).attr("append")(a[1].attr("to_sourcebook_conf")());
    write_back(a[0], collection);
    return py::none();
}

py::object update_connection(const Args& a) {
    if (a[1].is_none()) {
        a[0].attr("logger").attr("warning")("Can not update None connection!");
        return py::none();
    }
    FileLock file_lock(locked_file(a[0]));
    py::object collection = read_collection(a[0]);
    py::object records = collection.attr(kList);
    py::object conn_uuid = a[1].attr("uuid");
    Py_ssize_t at = first_with_uuid(records, conn_uuid);
    // Reporting success for a record that is not there would lose the change.
    if (at < 0) {
        py::object msg = cat({py::str("Connection with uuid: "), conn_uuid, py::str(" not found")});
        PyErr_SetObject(PyExc_LookupError, msg.ptr());
        throw py::error_already_set();
    }
    records[py::int_(at)] = a[1].attr("to_sourcebook_conf")();
    write_back(a[0], collection);
    return py::none();
}

py::object delete_connection(const Args& a) {
    FileLock file_lock(locked_file(a[0]));
    py::object collection = read_collection(a[0]);
    py::object records = collection.attr(kList);
    Py_ssize_t at = first_with_uuid(records, a[1]);
    if (at >= 0 && PySequence_DelItem(records.ptr(), at) < 0) throw py::error_already_set();
    write_back(a[0], collection);
    return py::none();
}

}  // namespace

void register_reader_writer(py::module_& m) {
    py::object str_t = py::module_::import("builtins").attr("str");
    py::object list_t = import_attr("typing", "List");
    py::object conn_t = m.attr("DefinedConnection");
    py::object opt_conn = import_attr("typing", "Optional")[conn_t];
    ClassBuilder cb(m, "DefinedConnectionLocalReaderWriter");
    cb.method("__init__", {"self"}, init)
        .method("get_connections", {req("self"), req("region", m.attr("CloudRegion"))}, get_connections,
                list_t[conn_t])
        .method("add_connection", {req("self"), req("sourcebook", opt_conn)}, add_connection, py::none())
        .method("update_connection", {req("self"), req("sourcebook", opt_conn)}, update_connection, py::none())
        .method("delete_connection", {req("self"), req("conn_uuid", str_t).text().or_none()}, delete_connection,
                py::none());
    cb.build();
}

}  // namespace sourcebook
