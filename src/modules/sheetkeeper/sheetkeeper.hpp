// Worksheet manager: one worksheet's operations. Each concern adds its
// methods to the one class from a file of its own; the start-up file binds
// the names the manager uses and builds the class.
#pragma once
#include <functional>
#include <initializer_list>

#include "qvkit/kit.hpp"

namespace sheetkeeper {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvanecore.sheetkeeper";

// A name bound in this module, looked up at call time so that callers and
// tests can replace it as they would a module global.
inline py::object g(const char* name) { return qvkit::import_attr(kModule, name); }

// str(o)
inline py::str text(py::handle o) { return py::reinterpret_steal<py::str>(qvkit::steal(PyObject_Str(o.ptr())).release()); }

// The str() forms of the parts joined: texts stay Python texts, so file
// names with lone surrogates pass through.
py::str cat(std::initializer_list<py::handle> parts);

inline bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// isinstance(obj, <class bound in this module>)
inline bool is_a(py::handle obj, const char* cls) { return py::isinstance(obj, g(cls)); }

// key in mapping
inline bool contains(py::handle mapping, py::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Runs `body`; an ordinary exception it raises (not an interrupt) becomes
// the exception being handled while `on_error` builds the answer.
py::object guarded(const std::function<py::object()>& body,
                   const std::function<py::object(py::error_already_set&)>& on_error);

// OPResult(msg=msg, exc_info=True) for the exception being handled.
py::object result_from_error(py::handle msg, bool also_error_flag = false);

// self.logger.<level>(msg, exc_info=True)
void log_exc(py::handle self, const char* level, py::handle msg);

// The main logger adapter of the manager.
inline py::object logger(py::handle self) { return self.attr("logger"); }

// CoreDef.<name>
inline py::object core_def(const char* name) { return g("CoreDef").attr(name); }

void add_core(qvkit::ClassBuilder& cb);
void add_running(qvkit::ClassBuilder& cb);
void add_colstats(qvkit::ClassBuilder& cb);
void add_loading(qvkit::ClassBuilder& cb);
void add_viewstate(qvkit::ClassBuilder& cb);
void add_exports(qvkit::ClassBuilder& cb);
void add_workbooks(qvkit::ClassBuilder& cb);
void add_dp_commands(qvkit::ClassBuilder& cb);
void add_sheetfiles(qvkit::ClassBuilder& cb);

}  // namespace sheetkeeper
