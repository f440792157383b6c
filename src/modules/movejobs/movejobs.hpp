// File transfer handlers: one handler class per transfer kind over a shared
// abstract base, the file status loaders they list with, and the native
// copies and reads they move files with.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/downloads.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace movejobs {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.movejobs");

py::object fkey(const char* name);  // an APIFooter key
// Calls `cls.__init__(self, *args)` of a class of this module.
void init_of(const char* cls, py::handle self, std::initializer_list<py::handle> args);
// `path` without the first (or every) occurrence of `cut`; unchanged when
// `cut` is None or empty.
py::object cut_first(py::handle path, py::handle cut);
py::object cut_all(py::handle path, py::handle cut);
bool starts_with(py::handle s, const char* prefix);
py::object drop_first(py::handle s);  // s[1:]
py::object os_path_join(py::handle a, py::handle b);
// A leading "~" or "~user" expanded as the readers expand it (the kit's
// user_path); anything but text unchanged. Lists go through the kit's user_paths.
py::object home_expanded(py::handle path);
// Same size and times less than 0.0001 s apart.
bool unchanged(py::handle target_status, py::handle size, py::handle epoch);
// loader.load(paths) -> (result, list): stores the list on self.<attr>, returns the result.
py::object load_into(py::handle self, py::handle loader, py::handle paths, const char* attr);
// Refuses, before anything is written, a relative remainder that would leave
// the target folder (a ".." segment) or that is still absolute.
void require_inside(py::handle name, py::handle rest, py::handle target_dir);
// The base's mapping of a worker path or key to a local path, checked or not.
py::object local_path_for(py::handle node_path, py::handle client_path, py::handle cut, bool checked);
// Raises the type with a message (the object's str) or, for None, bare.
[[noreturn]] void raise_with(PyObject* type, py::handle msg);
// A required list of path texts, annotated List[str].
qvkit::Param paths_param(const char* name);
// The parameters of a handler's constructor: `lead` (self and the handler's
// own), then source_path_list, target_dir_path, the progress callback, the
// cut text and the skip flag, each declaring the kind it takes.
std::vector<qvkit::Param> handler_params(std::initializer_list<const char*> lead);
// Refuses a None target folder, naming target_dir_path, once there is a
// source path to place under it.
void require_target_dir(py::handle self);
// A handler's transfer carried as one on its worker connection (a
// WebSocketClient's): a disconnect() of that client from another thread ends
// it at once, and it fails saying so.
qvkit::Body carried_transfer(qvkit::Body body);
// The body of an abstract method: returns None.
inline py::object abstract_body(const Args&) { return py::none(); }

// staging.cpp --------------------------------------------------------------
// Copies content and permission bits by way of a copy beside `target`, sets
// its times to the source's modification time read after the copy, then
// moves it over `target`.
void copy_file_in_place(py::handle source, py::handle target);
void close_fd(int fd);

// registration --------------------------------------------------------------
void register_loaders(py::module_& m);
void register_base(py::module_& m);
void register_uploads(py::module_& m);
void register_download(py::module_& m);
void register_local_copy(py::module_& m);
void register_object_storage(py::module_& m);
void register_worker_side(py::module_& m);

}  // namespace movejobs
