// Core configuration and logging: each concern registers its members; the
// module start-up file runs the start-up in its fixed order.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

namespace basesettings {
namespace py = pybind11;

QV_MODULE_SCOPE("quorvanecore.basesettings");

// The folder of this module's own file: the shipped settings files lie there.
std::string module_dir();
// str(h) as C++ text, for messages built in C++.
inline std::string text_of(py::handle h) { return py::cast<std::string>(py::str(h)); }

// Settings-object helpers shared by the member files.
void ensure_section(py::handle config, py::handle section);
// Stores a value in the parser with "%" doubled, so the parser's
// interpolation gives back exactly what was stored. Non-text values go to
// the parser unchanged and are refused there.
void store(py::handle config, py::handle section, py::handle key, py::handle value);
// ValueError for a text value with a carriage return, which the file cannot hold.
void refuse_carriage_return(py::handle key, py::handle value);
void save(py::handle self);
// The user copy's path, without creating anything.
std::string user_copy_path(py::handle self);
// A fresh parser of the user copy as the file at `path` holds it now.
py::object read_user_copy(const std::string& path);
// Writes `parser` over the user copy, holding the write lock (3 s). Every
// writer takes the file's own lock (qvkit::FileLock on the user copy) first.
void write_user_copy(py::handle self, py::handle parser);
// Puts core.conf's saved connections, when the file holds them, into the
// object's copy: they are changed straight in the file, by any process.
void take_file_connections(py::handle self, const std::string& path);
// self._get(section, key, key_type, *pairs) through the instance, so
// subclasses and patches apply.
py::object typed_get(py::handle self, const std::string& section, const std::string& key,
                     const std::string& type_name, py::tuple pairs = py::tuple());
// A validation pair (predicate, message) whose predicate compares the value
// with `bound` using `op` (Py_GT, Py_LE ...).
py::object bound_pair(int op, long bound, const char* message);

void register_log_manager(py::module_& m);
void register_conf_base(py::module_& m);
void register_core_conf(py::module_& m);

// Parts of CoreConf, added to its class body in declaration order.
void add_core_head(qvkit::ClassBuilder& cb);      // overrides, log_path, sizes
void add_sections(qvkit::ClassBuilder& cb);       // numbered sections, connections, node counter
void add_core_middle(qvkit::ClassBuilder& cb);    // org_config, waiting choices, mlflow
void add_network(qvkit::ClassBuilder& cb);        // proxy and network settings
void add_core_tail(qvkit::ClassBuilder& cb);      // debug mode, developer settings, container

// Property helpers for the plain settings.
// Getter: typed read with a fallback for every failure of the read.
qvkit::Body getter_with_fallback(std::string section, std::string key, std::string type_name,
                                 std::function<py::object()> fallback);
// Setter: compare with the property's current value, then store and save.
// A text setting takes None only where `none_ok`.
qvkit::Body compare_and_write(std::string prop, std::string section, std::string key, bool text_only,
                              bool through_save_value = false, bool none_ok = true);
// The text a setting stores for a value: a text as its plain text, else str(value).
py::object text_form(py::handle value);

}  // namespace basesettings
