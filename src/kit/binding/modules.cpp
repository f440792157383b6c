// One name taken from another module at start-up, failing as the interpreter does.
#include "qvkit/fromimport.hpp"

#include "qvkit/kit.hpp"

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

}  // namespace qvkit
