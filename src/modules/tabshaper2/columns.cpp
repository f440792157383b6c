// Column helpers shared by the whole-column forms of every family, and the
// bodies of the three helper methods of TabshaperC2.
#include "columns.hpp"

#include "qvkit/binding.hpp"

namespace tabshaper2 {

PyObject* intern_text(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

py::object import_module(PyObject* name) {
    if (PyObject* m = PyDict_GetItemWithError(PyImport_GetModuleDict(), name)) {
        if (m != Py_None) return py::reinterpret_borrow<py::object>(m);
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return qvkit::steal(PyImport_Import(name));
}

py::object module_global(PyObject* name) {
    // The module's own namespace, as a Python function's globals: it stays
    // the same whether or not sys.modules still lists the module.
    if (PyObject* mod = loaded_module()) {
        if (PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(mod), name))
            return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* builtins = PyModule_GetDict(import_module(TS2_NAME("builtins")).ptr());
    if (PyObject* v = PyDict_GetItemWithError(builtins, name)) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw py::error_already_set();
}

py::object module_global(const char* name) { return module_global(py::str(name).ptr()); }

py::object formula_class() { return module_global("TabshaperC2"); }

py::object frame_module(py::handle engine) { return formula_class().attr("get_pdx")(engine); }

py::object as_column(py::handle pdx, py::handle row_count, const char* dtype, py::handle value) {
    return formula_class().attr("get_column")(pdx, row_count, py::str(dtype), value);
}

py::object partition_function(const qvkit::Args& a) {
    py::object form = formula_class().attr(py::str(a.fn_->name));
    return py::module_::import("functools").attr("partial")(form.attr("__per_partition__"), a[0]);
}

py::object python_values(py::handle col) {
    if (qvkit::type_path(col) != "pandas.core.series.Series") return {};
    py::object np = import("numpy");
    if (py::isinstance(col.attr("dtype"), np.attr("dtype"))) return {};
    py::handle object_type((PyObject*)&PyBaseObject_Type);
    if (py::isinstance(col.attr("dtype"), import("pandas").attr("CategoricalDtype"))) {
        // Through the categories' own values (pandas' reading goes through
        // floats where a row is missing); a missing row (code -1) the last,
        // NaN, as the column's own missing value.
        py::object values = col.attr("cat").attr("categories").attr("to_numpy")(py::arg("dtype") = object_type);
        py::list nan;
        nan.append(np.attr("nan"));
        values = np.attr("append")(values, np.attr("array")(nan, py::arg("dtype") = object_type));
        return values.attr("take")(col.attr("cat").attr("codes").attr("to_numpy")());
    }
    return col.attr("to_numpy")(py::arg("dtype") = object_type);
}

py::object column_texts(py::handle col) {
    py::handle text_type((PyObject*)&PyUnicode_Type);
    if (py::object values = python_values(col))
        return import("pandas").attr("Series")(values, py::arg("index") = col.attr("index"),
                                               py::arg("name") = col.attr("name"),
                                               py::arg("dtype") = "object").attr("astype")(text_type);
    return col.attr("astype")(text_type);
}

void pending(const char* name) {
    qvkit::raise(PyExc_NotImplementedError, std::string("TabshaperC2.") + name + " is not implemented yet");
}

namespace body {

// get_column(pdx, length, dtype, value)
py::object get_column(const qvkit::Args& a) {
    py::handle pdx = a[0], length = a[1], value = a[3];
    py::object dtype = py::reinterpret_borrow<py::object>(a[2]);
    try {
        // Only a column has a dtype; anything else goes to the fallback.
        py::object probe = value.attr("dtype");
        (void)probe;
        if (qvkit::truthy(dtype) && qvkit::truthy(dtype.attr("startswith")("datetime")))
            return pdx.attr("to_datetime")(value);
        return py::reinterpret_borrow<py::object>(value);
    } catch (py::error_already_set& e) {
        if (!swallowable(e)) throw;
    }
    if (!qvkit::truthy(dtype)) dtype = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    py::object index = py::module_::import("builtins").attr("range")(0, length);
    return pdx.attr("Series")(value, py::arg("dtype") = dtype, py::arg("index") = index);
}

// get_column_n(pdx, length, value): the value unchanged.
py::object get_column_n(const qvkit::Args& a) { return py::reinterpret_borrow<py::object>(a[2]); }

// get_pdx(engine): pandas for every engine.
py::object get_pdx(const qvkit::Args&) { return py::module_::import("pandas"); }

}  // namespace body
}  // namespace tabshaper2
