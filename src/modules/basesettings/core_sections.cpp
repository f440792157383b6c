// Numbered sections (cloud accounts, Kubernetes clusters), the default cloud
// account, saved connections and the node counter.
#include "basesettings.hpp"
#include "qvkit/files.hpp"

namespace basesettings {
using namespace qvkit;

namespace {

// There is no fallback here, so an index that makes typed_get throw raises in the callers too.
py::object default_index(py::handle self) { return typed_get(self, "cloud", "default_config", "int"); }

// Puts the new index into the config in memory, lets the typed read judge it, and then either
// saves it or restores the old text. The lock is held throughout, and the file is reloaded under
// it before the comparison.
py::object set_default_index(const Args& a) {
    py::handle self = a[0];
    py::handle value = a[1];
    FileLock file_lock(settings_lock_path(self));
    from_file(self);
    int same = PyObject_RichCompareBool(py::object(self.attr("cloud__default_config_index")).ptr(), value.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same) return py::none();
    py::object config = self.attr("config");
    py::str cloud("cloud"), key("default_config");
    // raw=True fetches the text without interpolation, so it can be put back exactly. None stands
    // for "no such option", which the restore below answers by removing the key rather than
    // writing an empty one.
    py::object previous = config.attr("get")(cloud, key, py::arg("raw") = true, py::arg("fallback") = py::none());
    store(config, cloud, key, text_form(value));
    // Cleared first, because a message left by an earlier read would make a good index look
    // refused.
    self.attr("validation_error") = py::str("");
    // Called for its effect only: a broken rule shows up in validation_error, and the number
    // itself is not needed.
    default_index(self);
    if (truthy(self.attr("validation_error"))) {
        // A refused index: the previous text comes back and nothing is saved.
        if (previous.is_none())
            config.attr("remove_option")(cloud, key);
        else
            config.attr("set")(cloud, key, previous);
        return py::none();
    }
    // The value went in through store rather than store_own, so the key is recorded here before
    // the save.
    note_set(self, cloud, key);
    save(self);
    return py::none();
}

// Reading can write: when the counter cannot be read, it is created as "0" and saved, then read
// again. If that second read fails as well, 0 is returned.
py::object node_number(py::handle self) {
    try {
        return typed_get(self, "cloud", "latest_node_number", "int");
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        py::object config = self.attr("config");
        // The counter starts afresh; its section is made when missing. A
        // counter another process saved meanwhile stays.
        ensure_section(config, py::str("cloud"));
        fill(self, py::str("cloud"), py::str("latest_node_number"), py::str("0"));
        save(self);
        // The counter is read back instead of assuming 0, because the value kept may be one that
        // another process saved.
        try {
            return typed_get(self, "cloud", "latest_node_number", "int");
        } catch (py::error_already_set& again) {
            rethrow_unless_exception(again);
            return py::int_(0);
        }
    }
}

// The counter only moves forward. With 7 in the file, setting 9 stores 9, while setting 5 or 7
// returns quietly without a write, so callers get no sign that their number was passed over.
py::object set_node_number(const Args& a) {
    py::handle self = a[0];
    py::handle value = a[1];
    FileLock file_lock(settings_lock_path(self));
    from_file(self);
    py::object current = node_number(self);
    int same = PyObject_RichCompareBool(current.ptr(), value.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same) return py::none();
    // The type is checked only after the equality test, so 7.0 against a current 7 has already
    // returned; a differing float stops here.
    py_assert(PyLong_Check(value.ptr()));
    // Numbers up to the file's counter may have been handed out by another
    // process: the counter never goes back.
    int behind = PyObject_RichCompareBool(value.ptr(), current.ptr(), Py_LT);
    if (behind < 0) throw py::error_already_set();
    if (behind) return py::none();
    store_own(self, py::str("cloud"), py::str("latest_node_number"), py::str(value));
    return py::none();
}

// Each call builds a new object with its own list, so a caller that adds to the result does not
// affect later reads.
py::object empty_connections() {
    py::object cls = import_attr("quorvanecore.settingshapes", "DefinedConnectionConfigurations");
    return cls(py::arg("sourcebook_conf_list") = py::list());
}

py::object get_connections(const Args& a) {
    py::handle self = a[0];
    // The reload stands outside the try block, so its errors reach the caller, whereas a failure
    // to read or decode the stored text is logged and gives an empty set.
    from_file(self);
    try {
        py::object config = self.attr("config");
        // Testing for the section and the option first keeps the ordinary case of no saved
        // connections out of the error path and its log entry.
        if (truthy(config.attr("has_section")("connections")) && truthy(config.attr("has_option")("connections", "data"))) {
            py::object text = typed_get(self, "connections", "data", "str");
            if (truthy(text)) {
                py::object cls = import_attr("quorvanecore.settingshapes", "DefinedConnectionConfigurations");
                return py::object(cls.attr("from_base64_str")(text));
            }
        }
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);
        self.attr("logger").attr("debug")("Could not read connections", py::arg("exc_info") = true);
    }
    return empty_connections();
}

py::object set_connections(const Args& a) {
    py::handle self = a[0];
    // Encoding comes before the store, so a failure in to_base64_str leaves the saved connections
    // as they were.
    py::object text = a[1].attr("to_base64_str")();
    store_own(self, py::str("connections"), py::str("data"), text);
    return py::none();
}

// Runs `change` holding the settings file's lock, on the object's copy
// brought up to the file as it stands: a read-change-write of one value.
py::object changed_in_file(py::handle self, const std::function<void()>& change) {
    // The setters that change() runs take a FileLock on the same path while this one is still
    // held, so the code relies on the lock being re-entrant within the process.
    FileLock file_lock(settings_lock_path(self));
    // The refresh must come after the lock and before change(), or the change would build on
    // values that another process has since replaced.
    refresh(self);
    change();
    return py::none();
}

}  // namespace

void add_sections(ClassBuilder& cb) {
    py::object int_t = builtin("int");
    py::object dict_t = builtin("dict");
    py::object list_t = import_attr("typing", "List");
    py::object optional = import_attr("typing", "Optional");
    cb.property("cloud__default_config_index", [](const Args& a) { return default_index(a[0]); }, set_default_index,
                int_t)
        .property(
            "cloud_config_list",
            [](const Args& a) {
                // The file is reloaded first so that the list includes accounts saved by other
                // processes.
                from_file(a[0]);
                return py::object(a[0].attr("_get_section_list")("cloud_config_"));
            },
            [](const Args& a) {
                a[0].attr("_save_section_list")("cloud_config_", a[1]);
                return py::none().cast<py::object>();
            },
            list_t[dict_t])
        .typed_property(
            "k8s_config_list", Expect::List,
            [](const Args& a) {
                py::object from_dict = import_attr("quorvanecore.wirepods", "K8sConfig").attr("from_dict");
                py::list out;
                for (auto entry : py::object(a[0].attr("_get_section_list")("k8s_config_"))) out.append(from_dict(entry));
                return py::object(out);
            },
            [](const Args& a) {
                // All entries are converted before the save call, so an item whose to_dict fails
                // leaves the saved clusters untouched.
                py::list dicts;
                for (auto item : a[1]) dicts.append(item.attr("to_dict")());
                a[0].attr("_save_section_list")("k8s_config_", dicts);
                return py::none().cast<py::object>();
            },
            false, list_t[import_attr("quorvanecore.wirepods", "K8sConfig")])
        .property(
            "sourcebook_confs", get_connections, set_connections,
            import_attr("quorvanecore.settingshapes", "DefinedConnectionConfigurations"))
        .property(
            "cloud_default_config",
            [](const Args& a) {
                py::object n = default_index(a[0]);
                // Index 2 selects the section "cloud_config_2". An index whose section does not
                // exist gives None rather than an error.
                py::str name("cloud_config_" + text_of(n));
                py::object config = a[0].attr("config");
                bool non_negative = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_GE) == 1;
                if (!non_negative || !truthy(config.attr("has_section")(name))) return py::none().cast<py::object>();
                py::object proxy = config[name];
                // The section is copied into a plain dict, so a caller's edits do not reach the
                // config. Iterating over a configparser section also yields the keys of its
                // default section.
                py::dict out;
                for (auto k : proxy) out[k] = proxy[k];
                return py::object(out);
            },
            nullptr, optional[dict_t])
        .method("add_cloud_config", {"self", req("nimbussettings_dict", dict_t).dict()},
                [](const Args& a) {
                    // The argument is checked before the lock is taken, so a wrong type fails
                    // without touching the file.
                    check_dict(a[1], "nimbussettings_dict");
                    return changed_in_file(a[0], [&] {
                        py::object configs = a[0].attr("cloud_config_list");
                        configs.attr("append")(a[1]);
                        // The assignment is what saves: it runs the property's setter with the
                        // whole list, while append alone would not call it.
                        a[0].attr("cloud_config_list") = configs;
                    });
                })
        .method("add_cloud_config_as_default", {"self", req("nimbussettings_dict", dict_t).dict()},
                [](const Args& a) {
                    check_dict(a[1], "nimbussettings_dict");
                    return changed_in_file(a[0], [&] {
                        // The outer lock spans the append, the count and the new default, so no
                        // other process holding to the lock can add an account in between and
                        // shift the last position.
                        a[0].attr("add_cloud_config")(a[1]);
                        py::ssize_t n = py::len(a[0].attr("cloud_config_list"));
                        // Positions start at 0, so with three accounts the new one is 2. The
                        // assignment goes through set_default_index, which can still refuse the
                        // index and keep the old default.
                        a[0].attr("cloud__default_config_index") = py::int_(n - 1);
                    });
                })
        .property("cloud__latest_node_number", [](const Args& a) { return node_number(a[0]); }, set_node_number, int_t)
        // Counted on the file's counter, so a number handed out by any process is never handed out again.
        .method("increment_cloud_latest_node_number", {"self"}, [](const Args& a) {
            return changed_in_file(a[0], [&] {
                // The read, the addition and the write happen under one lock: a counter of 7
                // becomes 8 before another process can read it. The method returns None, so the
                // new number has to be read from the property.
                py::object n = a[0].attr("cloud__latest_node_number");
                // steal takes over the new reference that PyNumber_Add returns. Python integers do
                // not overflow, and the sum is above the current value, so set_node_number does
                // not pass it over.
                a[0].attr("cloud__latest_node_number") = steal(PyNumber_Add(n.ptr(), py::int_(1).ptr()));
            });
        });
}

}  // namespace basesettings
