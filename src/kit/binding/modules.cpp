// A module's start-up: the entry every QV_MODULE runs, and the names it takes
// from other modules, failing as the interpreter does.
#include <pybind11/detail/exception_translation.h>

#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"
#include "process/forks.hpp"

namespace qvkit {

py::object from_import(const char* module, const char* name) {
    py::object mod = py::module_::import(module);
    if (py::hasattr(mod, name)) return mod.attr(name);
    py::object file = py::getattr(mod, "__file__", py::none());
    // Built as text objects: a path the file system gave with odd bytes stays printable.
    py::object where = file.is_none() ? py::str("unknown location") : py::str(file);
    py::object text = py::str("cannot import name '{}' from '{}' ({})").attr("format")(name, module, where);
    py::object err = py::handle(PyExc_ImportError)(text, py::arg("name") = module, py::arg("path") = file);
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw py::error_already_set();
}

void import_from(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    py::module_ src = py::module_::import(module);
    for (const char* name : names) {
        if (!py::hasattr(src, name)) {
            py::object file = py::getattr(src, "__file__", py::str("unknown location"));
            py::object text = py::str("cannot import name '{}' from '{}' ({})").attr("format")(name, module, file);
            py::object err = import_attr("builtins", "ImportError")(text, py::arg("name") = module);
            PyErr_SetObject(PyExc_ImportError, err.ptr());
            throw py::error_already_set();
        }
        m.attr(name) = src.attr(name);
    }
}

int detail_exec(PyObject* m, ModuleBody body) {
    try {
        auto mod = py::reinterpret_borrow<py::module_>(m);
        fork_hooks_at_start();
        body(mod);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();  // the importer sees the body's own error
        return -1;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return -1;
    }
}

}  // namespace qvkit
