// Helpers shared by the handlers and loaders: call-time names, text and path
// operations done on Python strings, the unchanged-file test.
#include "movejobs.hpp"

#include "qvkit/downloads.hpp"
#include "qvkit/files.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

namespace movejobs {
using namespace qvkit;

// Looked up by name at each call, so the footer keys are not cached here.
py::object fkey(const char* name) { return global("APIFooter").attr(name); }

// Calls the named class's __init__ with self passed explicitly, as Base.__init__(self, ...) would
// in Python. Derived handlers use it to run their base constructor.
void init_of(const char* cls, py::handle self, std::initializer_list<py::handle> args) {
    py::list call_args;
    call_args.append(self);
    for (py::handle a : args) call_args.append(a);
    steal(PyObject_Call(global(cls).attr("__init__").ptr(), py::tuple(call_args).ptr(), nullptr));
}

Param paths_param(const char* name) {
    return req(name, import_attr("typing", "List")[py::module_::import("builtins").attr("str")]).text_list();
}

// Handler bodies read arguments by position, so this order is a contract. With the lead "self",
// "socketlink", the paths are argument 2, the target folder 3 and the skip flag 6; a parameter
// inserted here shifts those after it.
std::vector<Param> handler_params(std::initializer_list<const char*> lead) {
    std::vector<Param> params(lead.begin(), lead.end());
    params.push_back(paths_param("source_path_list"));
    params.push_back(req("target_dir_path").text().or_none());
    params.push_back(opt("on_file_package_transferred", py::none()));
    params.push_back(opt("source_path_to_cut", py::none()).text());
    params.push_back(opt("skip_unmodified_files", py::bool_(true)));
    return params;
}

// A target folder of None is accepted only while there are no source paths to place in it.
void require_target_dir(py::handle self) {
    py::object dir = self.attr("target_dir_path");
    if (dir.is_none() && py::len(self.attr("source_path_list")) > 0) refuse_kind(dir, "target_dir_path", "str");
}

// Removes the first match wherever it occurs, not just at the start: cutting "/data" from
// "/data/run/a" leaves "/run/a". A None or empty cut returns the path unchanged.
py::object cut_first(py::handle path, py::handle cut) {
    if (cut.is_none() || !truthy(cut)) return py::reinterpret_borrow<py::object>(path);
    return path.attr("replace")(cut, text(""), 1);
}

// Unlike cut_first, it removes each occurrence: cutting "a/" from "a/x/a/y" leaves "x/y".
py::object cut_all(py::handle path, py::handle cut) {
    if (cut.is_none() || !truthy(cut)) return py::reinterpret_borrow<py::object>(path);
    return path.attr("replace")(cut, text(""));
}

// The body is moved into the returned callable, which then owns it. An object without a socketlink
// attribute is handled as if it were None.
Body carried_transfer(Body body) {
    return [body = std::move(body)](const Args& a) -> py::object {
        return carried_on(py::getattr(a[0], "socketlink", py::none()), [&] { return body(a); });
    };
}

bool starts_with(py::handle s, const char* prefix) { return truthy(s.attr("startswith")(text(prefix))); }

// Slicing makes an empty string come back empty instead of raising an index error.
py::object drop_first(py::handle s) { return steal(PySequence_GetSlice(s.ptr(), 1, PY_SSIZE_T_MAX)); }

py::object os_path_join(py::handle a, py::handle b) { return global("os").attr("path").attr("join")(a, b); }

py::object home_expanded(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) return py::reinterpret_borrow<py::object>(path);
    return user_path(path);
}

// Sizes must be equal and the times less than 0.0001 apart, so a gap of 0.00005 counts as
// unchanged and a gap of one second does not. No target status means the file is to be
// transferred.
bool unchanged(py::handle target_status, py::handle size, py::handle epoch) {
    if (target_status.is_none()) return false;
    int same = PyObject_RichCompareBool(target_status.attr("file_size").ptr(), size.ptr(), Py_EQ);
    // The comparison returns -1 when Python raised, which would otherwise read as true.
    if (same < 0) throw py::error_already_set();
    if (!same) return false;
    py::object gap = steal(PyNumber_Absolute(steal(PyNumber_Subtract(epoch.ptr(), target_status.attr("file_epoch").ptr())).ptr()));
    int close = PyObject_RichCompareBool(gap.ptr(), py::float_(0.0001).ptr(), Py_LT);
    if (close < 0) throw py::error_already_set();
    return close != 0;
}

// The loader's pair is split: the first item goes back to the caller as the outcome, the second is
// stored on self. It is stored even when the outcome reports a failure.
py::object load_into(py::handle self, py::handle loader, py::handle paths, const char* attr) {
    py::object pair = loader.attr("load")(paths);
    py::object result = pair[py::int_(0)];
    self.attr(attr) = pair[py::int_(1)];
    return result;
}

// The Python error has to be set before the throw, because error_already_set takes over the
// pending one. A None message raises the type without arguments.
[[noreturn]] void raise_with(PyObject* type, py::handle msg) {
    if (msg.is_none()) {
        PyErr_SetNone(type);
    } else {
        PyErr_SetObject(type, py::str(msg).ptr());
    }
    throw py::error_already_set();
}

void require_inside(py::handle name, py::handle rest, py::handle target_dir) {
    bool absolute = starts_with(rest, "/") || starts_with(rest, "\\");
    // The length test guards the two index reads below, since a one-character name has no second
    // character.
    if (!absolute && py::len(rest) >= 2) {
        // A drive ("C:") keeps a Windows path absolute.
        py::object second = rest[py::int_(1)];
        absolute = py::str(second).equal(text(":")) && truthy(rest[py::int_(0)].attr("isalpha")());
    }
    refuse_dot_dot(name, rest);
    if (absolute)
        raise_with(PyExc_ValueError,
                   cat({text("Refusing to write "), name, text(": it lies outside "), target_dir}));
}

// With cut "/data" and client path "/home/u", "/data/run/a.csv" becomes "/run/a.csv", then
// "run/a.csv", then "/home/u/run/a.csv".
py::object local_path_for(py::handle node_path, py::handle client_path, py::handle cut, bool checked) {
    check_str(node_path, "node_path");
    check_str(client_path, "client_path");
    py::object rest = cut_first(node_path, cut);
    // A leading slash would make join discard client_path. One slash is dropped, so "//x" still
    // starts with one and is refused when checked is set.
    if (starts_with(rest, "/")) rest = drop_first(rest);
    bool windows = truthy(global("OSHelper").attr("is_windows")());
    if (windows) rest = rest.attr("replace")(text("/"), text("\\"));
    // Runs on the cut and converted text, the form that is actually joined. Without checked, the
    // path is computed with no such refusal.
    if (checked) require_inside(node_path, rest, client_path);
    py::object join = windows ? import_attr("ntpath", "join") : global("os").attr("path").attr("join");
    return join(client_path, rest);
}

}  // namespace movejobs
