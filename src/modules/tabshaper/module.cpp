// Start-up of tabshaper: the module's imports and the assembly of the step
// executor class TabshaperC. The methods come from the concern files; they
// are added here in the order the class defines them.
#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

py::object executor() { return global("TabshaperC"); }
py::object engine_of(py::handle df) { return executor().attr("get_eng")(df); }

bool eq(py::handle value, const char* text) {
    int r = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object param(py::handle step, const char* name) {
    py::object key = global("StepParam").attr(name);
    return steal(PyObject_GetItem(step.attr("step_params").ptr(), key.ptr()));
}

bool has_param(py::handle step, const char* name) {
    py::object key = global("StepParam").attr(name);
    int r = PySequence_Contains(step.attr("step_params").ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void raise_with_words(py::error_already_set& e, const py::str& words) {
    py::object err;
    try {
        err = e.type()(py::str("{}: {}").format(py::str(e.value()), words));
    } catch (py::error_already_set&) {
        throw e;
    }
    PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
    PyErr_SetObject(e.type().ptr(), err.ptr());
    throw py::error_already_set();
}

py::object column(py::handle df, py::handle name) { return steal(PyObject_GetItem(df.ptr(), name.ptr())); }

void set_column(py::handle df, py::handle name, py::handle value) {
    if (PyObject_SetItem(df.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object python_function(const char* source, const char* name, py::dict globals) {
    // Dask names a task by its function: without a token of its own, it
    // pickles the function, globals and all, every time it names one.
    // Modules and library functions given as globals read the same in every
    // call, so the source and name tell what it computes; a function given
    // other values, or one carrying a token already, is left as it is.
    py::object module_type = py::module_::import("types").attr("ModuleType");
    bool by_source = true;
    for (auto item : globals) {
        PyObject* value = item.second.ptr();
        if (!py::isinstance(item.second, module_type) && !PyFunction_Check(value) && !PyCFunction_Check(value) &&
            !PyType_Check(value))
            by_source = false;
    }
    globals["__builtins__"] = py::module_::import("builtins");
    builtin("exec")(source, globals);
    py::object fn = globals[name];
    if (by_source && PyFunction_Check(fn.ptr()) && !py::hasattr(fn, "__dask_tokenize__"))
        fn.attr("__dask_tokenize__") =
            import_attr("functools", "partial")(builtin("tuple"), py::make_tuple("qvn-function", name, source));
    return fn;
}

py::object lean_columns(py::handle df, py::handle names) {
    if (!PyObject_HasAttrString(df.ptr(), "expr")) return column(df, names);
    return dask_glue("lean_columns")(df, names);
}

py::object dask_glue(const char* name) { return import_attr("quorvanecore._daskglue", name); }

py::object lean_column(py::handle df, py::handle name) {
    py::list names;
    names.append(name);
    return column(lean_columns(df, names), name);
}

// Dask names a pandas frame or column by its values, and a nullable
// column's values alone do not tell its type: frames alike but for one
// (Int64 and UInt8, Float32 and Float64) share a name, and while the first
// lives Dask hands it back for the second, types and all (a join with the
// second, a frame made from it). The type is made part of the name.
void name_nullable_values_by_type() {
    static bool done = false;
    if (done) return;
    py::object normalize_token = import_attr("dask.base", "normalize_token");
    py::object typed = dask_glue("typed_token");
    py::object arrays = import_attr("pandas", "arrays");
    for (const char* kind : {"IntegerArray", "FloatingArray", "BooleanArray", "StringArray"})
        normalize_token.attr("register")(arrays.attr(kind), typed);
    done = true;
}

void unlock_dask_properties() {
    static bool done = false;
    if (done) return;
    dask_glue("unlock_cached_properties")();
    done = true;
}

void say(py::handle text, bool to_stderr) {
    py::object stream = import_attr("sys", to_stderr ? "stderr" : "stdout");
    py::module_::import("builtins").attr("print")(text, py::arg("file") = stream);
}

}  // namespace tabshaper

QV_MODULE(tabshaper, m) {
    using namespace qvkit;
    using namespace tabshaper;
    py::object builtins = py::module_::import("builtins");

    // The module's imports, bound as module names like a Python module's.
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("datetime") = import_attr("datetime", "datetime");
    for (const char* name : {"List", "Tuple", "Union", "Optional", "cast", "TYPE_CHECKING"})
        m.attr(name) = import_attr("typing", name);
    m.attr("pd") = py::module_::import("pandas");
    for (const char* name : {"ConnConfFactory", "InMemoryConnConf", "LocalFileConnConf"})
        m.attr(name) = import_attr("quorvanecore.wirebase", name);
    for (const char* name : {"QVNCoreType", "QVNFunction", "QVNEng", "CoreDef"})
        m.attr(name) = import_attr("quorvanecore.basetypes", name);
    m.attr("TabshaperC2") = import_attr("quorvanecore.tabshaper2", "TabshaperC2");
    // Frames made before the first Dask step are named so too when Dask is
    // loaded already; the engine probe covers the rest.
    if (PySequence_Contains(import_attr("sys", "modules").ptr(), py::str("dask").ptr()) == 1)
        name_nullable_values_by_type();
    for (const char* name : {"Step", "StepType", "StepParam"}) m.attr(name) = import_attr("quorvanecore.steps", name);
    if (truthy(m.attr("TYPE_CHECKING"))) {
        m.attr("DaskDataFrame") = import_attr("dask.dataframe", "DataFrame");
        m.attr("RapidsDataFrame") = import_attr("cudf.core.dataframe", "DataFrame");
        m.attr("RapidsDaskDataFrame") = import_attr("dask_cudf.core", "DataFrame");
        m.attr("SparkPandasDataFrame") = import_attr("pyspark.pandas.frame", "DataFrame");
    }

    Anns a;
    py::object typing_union = m.attr("Union"), typing_list = m.attr("List"), typing_optional = m.attr("Optional");
    a.pd_frame = m.attr("pd").attr("DataFrame");
    a.frame = typing_union[py::make_tuple(a.pd_frame, "DaskDataFrame", "RapidsDataFrame", "RapidsDaskDataFrame",
                                          "SparkPandasDataFrame")];
    a.step = m.attr("Step");
    a.str = builtins.attr("str");
    a.boolean = builtins.attr("bool");
    a.integer = builtins.attr("int");
    a.engine = m.attr("QVNEng");
    a.list_of_str = typing_list[a.str];
    a.list_of_steps = typing_list[a.step];
    a.optional_str = typing_optional[a.str];
    a.optional_int = typing_optional[a.integer];
    a.bool_triple = m.attr("Tuple")[py::make_tuple(a.boolean, a.boolean, a.boolean)];

    ClassBuilder cls(m, "TabshaperC");
    cls.attr("FORMULA_REGEX", py::str("[A-Z]+[A-Z0-9\\.\\_]*\\("));
    cls.attr("UDF_FORMULA_REGEX", py::str("\\bUDF_[A-Z0-9\\_]+\\("));
    add_dispatch_head(cls, a);   // __init__, get_eng
    add_catalogue_fill(cls, a);  // populate_arr_f
    add_udf_lists_fill(cls, a);  // populate_arr_udf_related, _get_udf_registration_code
    add_run_step(cls, a);
    add_column_names(cls, a);
    add_change_type(cls, a);
    add_filter(cls, a);
    add_save_join(cls, a);
    add_encoding(cls, a);
    add_split(cls, a);
    add_missing(cls, a);
    add_update_values(cls, a);
    add_validate_udf(cls, a);
    add_remove_indents(cls, a);
    add_run_code(cls, a);
    add_rows(cls, a);
    add_custom_function_code(cls, a);
    add_sample(cls, a);
    add_formula_methods(cls, a);  // _replace_function_names ... save_udf
    add_node_analysis(cls, a);
    add_docs(cls);
    cls.build();
}
