// Start-up of tabshaper2: imports the libraries the formulas use and builds
// the formula class TabshaperC2 from the catalogue tables, once per process.
#include <pybind11/detail/exception_translation.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "catalogue_gen.hpp"
#include "qvkit/process.hpp"

namespace tabshaper2 {
namespace {

using qvkit::Param;
using qvkit::steal;

// The module object whose body has run. The interpreter keeps the module for
// the life of the process once imported; a second creation (a reload, or an
// import after the entry left sys.modules) hands the same object back.
PyObject* g_module = nullptr;
std::int64_t g_interpreter = -1;

// A name as a class body finds it: module globals, then builtins.
py::object lookup(const py::dict& globals, const char* name) {
    if (PyObject* v = PyDict_GetItemString(globals.ptr(), name)) return py::reinterpret_borrow<py::object>(v);
    py::dict builtins = py::module_::import("builtins").attr("__dict__");
    if (PyObject* v = PyDict_GetItemString(builtins.ptr(), name)) return py::reinterpret_borrow<py::object>(v);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

// `from <module> import <name>`: a name the module lacks is looked for as a
// submodule, then refused with the interpreter's ImportError.
py::object import_from(const char* module, const char* name) {
    py::module_ src = py::module_::import(module);
    if (py::hasattr(src, name)) return src.attr(name);
    std::string sub = std::string(module) + "." + name;
    if (PyObject* v = PyImport_GetModule(py::str(sub).ptr())) return py::reinterpret_steal<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object file = py::getattr(src, "__file__", py::none());
    std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
    py::object err = py::handle(PyExc_ImportError)(
        std::string("cannot import name '") + name + "' from '" + module + "' (" + where + ")",
        py::arg("name") = module, py::arg("path") = file);
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw py::error_already_set();
}

py::object union_of(const py::dict& g, py::tuple members) { return lookup(g, "Union")[members]; }

py::object annotation(const py::dict& g, const AnnSpec& a) {
    py::handle int_t((PyObject*)&PyLong_Type), float_t((PyObject*)&PyFloat_Type);
    switch (a.kind) {
        case Ann::None: return py::object();
        case Ann::Text: return py::str(a.text);
        case Ann::UnionIntFloat: return union_of(g, py::make_tuple(int_t, float_t));
        case Ann::UnionIntFloatBool:
            return union_of(g, py::make_tuple(int_t, float_t, py::handle((PyObject*)&PyBool_Type)));
        case Ann::UnionIntFloatStr:
            return union_of(g, py::make_tuple(int_t, float_t, py::handle((PyObject*)&PyUnicode_Type)));
        case Ann::UnionIntFloatNone: return union_of(g, py::make_tuple(int_t, float_t, py::none()));
        case Ann::Bool: return lookup(g, "bool");
        case Ann::Any: return lookup(g, "Any");
        case Ann::Datetime: return lookup(g, "datetime");
        case Ann::Pandas: return lookup(g, "pd");
        case Ann::Engine: return lookup(g, "QVNEng");
        case Ann::FrameUnion:
            // The four engine frame types stay forward references: none of
            // those packages is needed to import the module.
            return union_of(g, py::make_tuple(lookup(g, "pd").attr("DataFrame"), "DaskDataFrame", "RapidsDataFrame",
                                              "RapidsDaskDataFrame", "SparkPandasDataFrame"));
    }
    return py::object();
}

py::object default_value(const DefaultSpec& d) {
    switch (d.kind) {
        case Default::Required: return py::object();
        case Default::Int: return py::int_(d.int_value);
        case Default::Str: return py::str(d.str_value);
        case Default::None: return py::none();
    }
    return py::object();
}

// A value in the machine's byte order (qvkit::native_order), the values of
// a tuple (a variable number of arguments) each; null when nothing changes.
py::object native_argument(PyObject* v) {
    if (PyTuple_Check(v)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(v);
        std::vector<py::object> items(static_cast<std::size_t>(n));
        bool any = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            items[i] = native_argument(PyTuple_GET_ITEM(v, i));
            any = any || items[i];
        }
        if (!any) return {};
        py::tuple out(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            out[i] = items[i] ? items[i] : py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, i));
        return std::move(out);
    }
    py::object made = qvkit::native_order(v);
    return made.ptr() == v ? py::object() : made;
}

// A whole-column form reads its columns in the machine's byte order: a
// column of another order is copied once, here, before the form sees it.
qvkit::Body native_order_body(qvkit::Body body) {
    return [body](const qvkit::Args& a) {
        std::vector<py::object> made(a.size());
        bool any = false;
        for (std::size_t i = 2; i < a.size(); ++i) {
            made[i] = native_argument(a[i].ptr());
            any = any || made[i];
        }
        if (!any) return body(a);
        std::vector<PyObject*> slots(a.slots_, a.slots_ + a.size());
        for (std::size_t i = 2; i < a.size(); ++i)
            if (made[i]) slots[i] = made[i].ptr();
        qvkit::Args native = a;
        native.slots_ = slots.data();
        return body(native);
    };
}

void add_form(qvkit::ClassBuilder& cls, const py::dict& g, const FormSpec& f, bool column_form) {
    std::vector<Param> params;
    params.reserve(f.nargs);
    for (std::size_t i = 0; i < f.nargs; ++i) {
        const ArgSpec& a = f.args[i];
        params.emplace_back(a.name, default_value(a.def), annotation(g, a.ann),
                            a.varargs ? qvkit::Kind::VarArgs : qvkit::Kind::Normal);
    }
    // A whole-column form opens with the engine's name and the frame's row
    // count (the catalogue checks it); the formula's own values that follow
    // may be of any kind.
    if (column_form) {
        params[0].expect = qvkit::Expect::Text;
        params[1].expect = qvkit::Expect::Index;
    }
    // The row count a column form hands on, the length of the column built.
    if (std::string_view(f.name) == "get_column") params[1].expect = qvkit::Expect::Index;
    cls.staticmethod(f.name, std::move(params), column_form ? native_order_body(f.body) : qvkit::Body(f.body),
                     annotation(g, f.ret));
}

py::list make_row(const RowSpec& r) {
    py::list entries;
    for (std::size_t i = 0; i < r.nparams; ++i) {
        py::list e;
        e.append(py::str(r.params[i].name));
        e.append(py::str(r.params[i].type));
        e.append(py::str(r.params[i].help));
        entries.append(e);
    }
    py::list row;
    row.append(py::str(r.category));
    row.append(py::str(r.name));
    row.append(py::str(r.description));
    row.append(py::str(r.example));
    row.append(py::str(r.help_url));
    row.append(py::str(r.keywords));
    row.append(entries);
    row.append(py::str(r.return_type));
    return row;
}

// `line` follows the step being run, for the traceback entry of a failure.
void run_body(py::module_& m, int& line) {
    py::dict g = m.attr("__dict__");
    line = __LINE__;
    g["datetime"] = import_from("datetime", "datetime");
    line = __LINE__;
    for (const char* name : {"Union", "Any", "TYPE_CHECKING"}) g[name] = import_from("typing", name);
    line = __LINE__;
    g["pd"] = py::module_::import("pandas");
    line = __LINE__;
    g["QVNEng"] = import_from("quorvanecore.basetypes", "QVNEng");
    line = __LINE__;
    if (qvkit::truthy(g["TYPE_CHECKING"])) {
        g["DaskDataFrame"] = import_from("dask.dataframe", "DataFrame");
        g["RapidsDataFrame"] = import_from("cudf.core.dataframe", "DataFrame");
        g["RapidsDaskDataFrame"] = import_from("dask_cudf.core", "DataFrame");
        g["SparkPandasDataFrame"] = import_from("pyspark.pandas.frame", "DataFrame");
    }

    // The class body: each row, then its per-row form, then its
    // whole-column form, so the namespace follows the catalogue.
    line = __LINE__;
    qvkit::ClassBuilder cls(m, "TabshaperC2");
    cls.arg_style(qvkit::ArgStyle::Compiled);  // argument errors worded as for compiled functions
    for (std::size_t i = 0; i < kRowCount; ++i) {
        const RowSpec& r = kRows[i];
        line = __LINE__;
        py::list row = make_row(r);
        if (i == 0) {
            py::list arr_fn;
            arr_fn.append(row);
            cls.attr("arr_fn", arr_fn);
        } else {
            py::object arr_fn = cls.ns().contains("arr_fn") ? py::object(cls.ns()["arr_fn"]) : lookup(g, "arr_fn");
            arr_fn.attr("append")(row);
        }
        line = __LINE__;
        add_form(cls, g, r.per_row, false);
        line = __LINE__;
        if (r.has_column) add_form(cls, g, r.column, true);
    }
    line = __LINE__;
    for (std::size_t i = 0; i < kHelperCount; ++i) add_form(cls, g, kHelpers[i], false);
    // Bound only now: a failure above leaves no partly built class behind.
    line = __LINE__;
    g["TabshaperC2"] = cls.build(false);
}

PyObject* create(PyObject* module_spec, PyModuleDef*) {
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current < 0) return nullptr;
    if (g_interpreter == -1) {
        g_interpreter = current;
    } else if (g_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* name = PyObject_GetAttrString(module_spec, "name");
    if (!name) return nullptr;
    PyObject* mod = PyModule_NewObject(name);
    Py_DECREF(name);
    return mod;
}

int exec(PyObject* module) {
    if (g_module) {
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'tabshaper2' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    Py_INCREF(module);
    g_module = module;
    int line = __LINE__;
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        run_body(m, line);
        return 0;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    qvkit::add_traceback_entry("init tabshaper2", "tabshaper2/module.cpp", line);
    // The importer drops the module; the next import starts from scratch.
    Py_CLEAR(g_module);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, (void*)create}, {Py_mod_exec, (void*)exec}, QVKIT_ONE_INTERPRETER_SLOT{0, nullptr}};
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "tabshaper2", nullptr, 0, nullptr, slots, nullptr, nullptr,
                          nullptr};

}  // namespace

PyObject* loaded_module() { return g_module; }

}  // namespace tabshaper2

extern "C" PYBIND11_EXPORT PyObject* PyInit_tabshaper2() { return PyModuleDef_Init(&tabshaper2::module_def); }
