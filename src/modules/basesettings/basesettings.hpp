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

// Saving beside other processes (saving.cpp). Every save and every change
// that reads, changes and writes back takes qvkit::FileLock on the user copy
// (the lock file beside it), reads the file as it stands and writes into it
// only the keys this object set since its last save or changed since it last
// read the file; the object's parser then holds the file's keys too.
// The path the lock is taken on: the user copy's.
std::string settings_lock_path(py::handle self);
// Notes the parser's contents as the file held them (after the first read).
void note_file_copy(py::handle self);
// Notes that the user copy was made anew from the shipped copy: what the
// object holds beyond it (or without it) is its own, to be saved.
void note_recreated(py::handle self, const std::string& path);
// The _save of every settings object: the merge above, then the write under
// `write_lock` (3 s).
void save_merged(py::handle self);
// Takes into the parser, under the lock, every key of the file as it stands
// that this object did not change (nothing when the file is missing or does
// not read). A read-change-write holds the lock across this and its save.
void refresh(py::handle self);
// refresh, with this object's copy serving when the file cannot be read.
// Saved connections and cloud accounts are changed by reading, changing and
// writing back, by any process, and a setter compares with the value as it
// stands: read from the file, so a change made under the file's lock starts
// from what every process saved.
void from_file(py::handle self);
// Stores a value this object fills in for a missing or broken one (a
// shipped default, a correction): one that another process saved meanwhile
// stays in the file.
void fill(py::handle self, py::handle section, py::handle key, py::handle value);
// Notes that this object writes the sections of `prefix` as one list: a
// change of any of them replaces the file's whole list. Called by a set of
// the list, which the next save writes even when it equals the list read.
void note_section_list(py::handle self, py::handle prefix);
// Notes that this object set (or removed) section/key: the next save writes
// it into the file as this object holds it, whatever the file holds.
void note_set(py::handle self, py::handle section, py::handle key);
// A setter's store and save of one value as one step: under the file's lock
// (which excludes this process's other threads too), the value is stored,
// noted as set and saved.
void store_own(py::handle self, py::handle section, py::handle key, py::handle value);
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
