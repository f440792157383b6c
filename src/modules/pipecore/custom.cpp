// Code that a script's author wrote: user-defined formula functions, custom
// code steps and custom SQL steps.
#include "pipecore.hpp"

namespace pipecore {
using namespace qvkit;

namespace {

bool is_callable(py::handle value) { return PyCallable_Check(value.ptr()) != 0; }

py::object source_of(py::handle fn) { return import_attr("inspect", "getsource")(fn); }

// AttributeError with `message`, raised as from `cause` when one is given,
// so the reason stays in the cause.
[[noreturn]] void raise_attribute_error(py::handle message, py::handle cause = py::handle(),
                                       const char* note = nullptr) {
    py::object error = builtin("AttributeError")(message);
    if (note) error.attr("add_note")(note);
    if (cause) {
        PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    PyErr_SetObject(PyExc_AttributeError, error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void refuse_udf(py::handle why, py::handle cause = py::handle()) {
    raise_attribute_error(py::str("The passed function cannot be used in formulas: {}").format(why), cause);
}

// A formula's UDF_X( calls the function named udf_x: X is upper-case
// letters, digits and "_", lower-cased. A function named udf_... in any
// other way would be kept and never reached. Other names stay allowed:
// every registered source is defined together, so a UDF may call them.
void refuse_unreachable_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr()) || !truthy(name.attr("lower")().attr("startswith")("udf_"))) return;
    if (truthy(import_attr("re", "fullmatch")("udf_[a-z0-9_]+", name))) return;
    refuse_udf(py::str("no formula can reach a function named {!r}: a formula's UDF_... call reaches the function "
                       "whose name is udf_ followed by lower-case letters, digits and '_'")
                   .format(name));
}

// Every formula that calls a UDF defines all registered sources together,
// each on its own as it stands in its file: a source that cannot be
// defined so would break every later formula and the replay of earlier
// ones. It is refused here instead, by defining it the same way. Only a
// text that is one function definition gets that far, so nothing else of
// its source file runs.
void refuse_undefinable(py::handle udf, py::handle code) {
    if (py::getattr(udf, "__name__", py::none()).equal(py::str("<lambda>")))
        refuse_udf(py::str("a lambda has no definition of its own; define the function with def"));
    if (PyType_Check(udf.ptr()))
        refuse_udf(py::str("a class is not a function a formula can call; register a function defined with def"));
    if (PyMethod_Check(udf.ptr()))
        refuse_udf(py::str("a bound method takes its object as first argument, which a formula cannot pass; register "
                           "a function defined with def outside a class"));
    py::list one;
    one.append(code);
    py::object registration =
        import_attr("quorvanecore.tabshaper", "TabshaperC").attr("_get_udf_registration_code")(one);
    py::object ast = py::module_::import("ast");
    py::object tree;
    try {
        tree = parse_source(registration, "<unknown>", "exec");
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        refuse_udf(py::str("its source does not read as a definition on its own ({}: {})")
                       .format(py::type::of(err.value()).attr("__name__"), err.value()),
                   err.value());
    }
    py::list body(tree.attr("body"));
    Py_ssize_t definitions = 0, others = 0;
    for (py::handle statement : body) {
        if (py::isinstance(statement, ast.attr("FunctionDef")) || py::isinstance(statement, ast.attr("AsyncFunctionDef")))
            ++definitions;
        else if (!py::isinstance(statement, ast.attr("ImportFrom")) && !py::isinstance(statement, ast.attr("Assign")))
            ++others;
    }
    if (definitions != 1 || others != 0)
        refuse_udf(py::str("its source is not one function definition"));
    py::dict defined;
    py::dict space;
    space["__udf_dict"] = defined;
    try {
        builtin("exec")(registration, space);
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        refuse_udf(py::str("its source cannot be defined on its own ({}: {}); decorators and defaults must be "
                           "defined in the function's own source")
                       .format(py::type::of(err.value()).attr("__name__"), err.value()),
                   err.value());
    }
    for (auto [name, item] : defined) {
        if (!is_callable(item)) refuse_udf(py::str("its definition does not give a function"));
        refuse_unreachable_name(name);
    }
}

py::object register_udf(const Args& a) {
    if (!is_callable(a[1])) raise(PyExc_AttributeError, "The passed parameter is not a function");
    py::object code = source_of(a[1]);
    refuse_undefinable(a[1], code);
    a[0].attr("_arr_non_gui_udf_code").attr("append")(code);
    return py::none();
}

py::object capture(const Args& a) {
    try {
        if (!is_callable(a[0]))
            raise(PyExc_AttributeError, "Parameter passed as custom code is not a function (not callable)");
        return source_of(a[0]);
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        // Code given as a text is told how a function is given, in a note
        // the traceback shows after the words.
        const char* note = PyUnicode_Check(a[0].ptr())
                               ? "custom_function is a function that takes the frame and returns it, not a text of "
                                 "code; define it and pass it by name: def add_total(df): ...; return df, then "
                                 "run_custom_code(add_total)"
                               : nullptr;
        raise_attribute_error(py::str("Could not capture custom code"), err.value(), note);
    }
}

py::object run_custom_code(const Args& a) {
    py::handle self = a[0];
    py::object code = self.attr("_get_custom_function_code")(a[1]);
    if (code.is_none() || !truthy(code)) return py::none();
    bool on_node = truthy(self.attr("using_node"));
    py::dict params;
    params[param("CODE_BLOCK")] = on_node ? b64_text(code) : code;
    params[param("CODE_BLOCK_IS_ENCODED")] = py::bool_(on_node);
    run_new_step(self, "RUN_CODE", params);
    return py::none();
}

py::object run_custom_sql(const Args& a) {
    py::dict params;
    params[param("CODE_BLOCK")] = b64_text(a[1]);
    params[param("TABLE_NAME")] = a[2];
    run_new_step(a[0], "NODE_RUN_SQL", params);
    return py::none();
}

}  // namespace

void add_custom(ClassBuilder& cb) {
    py::object str_t = builtin("str");
    cb.method("register_udf_code", {"self", "udf"}, register_udf)
        .method("get_registered_udf_code_list", {"self"},
                [](const Args& a) { return py::object(a[0].attr("_arr_non_gui_udf_code")); }, global("List")[str_t])
        .method("run_custom_code", {"self", "custom_function"}, run_custom_code)
        .method("run_custom_sql", {"self", req("custom_sql", str_t).text().or_none(), req("sql_table_name", str_t).text().or_none()}, run_custom_sql)
        .staticmethod("_get_custom_function_code", {"custom_function"}, capture, str_t);
}

}  // namespace pipecore
