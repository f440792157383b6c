// The custom code step: the user's function text is defined and called
// with the frame, and its result brought into frame shape.
#include "tabshaper.hpp"

namespace tabshaper {
using namespace qvkit;

namespace {

// The indentation in front of the first definition line is removed once
// from that line and every later one.
py::object remove_indents(const Args& a) {
    take_text(a, 0, "code");
    py::object code = py::reinterpret_borrow<py::object>(a[0]);
    py::object lines = code.attr("splitlines")();
    bool found = false;
    py::object indent = py::str("");
    py::list out;
    for (py::handle line : lines) {
        if (!found) {
            py::object rest = line.attr("lstrip")();
            if (truthy(rest.attr("startswith")("def "))) {
                found = true;
                indent = line[py::slice(0, py::len(line) - py::len(rest), 1)];
            }
        }
        py::object kept = py::reinterpret_borrow<py::object>(line);
        if (py::len(indent) > 0) kept = kept.attr("replace")(indent, "", 1);
        out.append(kept);
        out.append("\n");
    }
    return steal(PyUnicode_Join(py::str("").ptr(), out.ptr()));
}

// print(message + error text) to standard error: the run goes on.
void report(const char* message, py::error_already_set& e) {
    if (is_fatal(e)) throw;
    say(py::str(message) + py::str(e.value()), true);
}

}  // namespace

py::object numbered_lazy(py::handle frame) {
    py::object ends = frame.attr("map_partitions")(dask_glue("partition_length"), py::arg("meta") = global("pd").attr("Series")(
                                                                       py::arg("dtype") = "int64"))
                          .attr("cumsum")();
    // Each partition keeps its own types: Dask would give an empty one its
    // meta, whose categories not read yet are Dask's stand-in.
    return frame.attr("map_partitions")(dask_glue("numbered"), ends, py::arg("meta") = frame.attr("_meta"),
                                        py::arg("align_dataframes") = false, py::arg("clear_divisions") = true,
                                        py::arg("enforce_metadata") = false);
}

namespace {

py::object run_code(const Args& a) {
    py::handle df = a[0], step = a[1];
    py::object code_block = py::str(param(step, "CODE_BLOCK"));
    bool encoded = truthy(param(step, "CODE_BLOCK_IS_ENCODED"));
    if (encoded) {
        py::object raw = py::module_::import("base64").attr("b64decode")(code_block);
        code_block = raw.attr("decode")("utf-8");
    }
    code_block = executor().attr("remove_indents")(code_block);
    py::object main_method = global("Step").attr("get_method_name_in_code")(code_block);
    if (py::len(main_method) == 0)
        raise(PyExc_AttributeError,
              "Could not locate a main function name not starting with underscore (_) e.g.\n def some_function(df): \n"
              "    return df");
    global("pd").attr("set_option")("mode.chained_assignment", py::none());
    py::list registry;
    code_block = code_block + py::str("\n\n__func_registry.append({})").format(main_method);

    // One namespace per run: a copy of the module namespace taken now, so
    // top-level names of the text are visible inside its functions and
    // nothing the text binds reaches the module.
    py::module_ module = py::module_::import("quorvanecore.tabshaper");
    py::dict ns = steal(PyDict_Copy(module.attr("__dict__").ptr()));
    ns["__func_registry"] = registry;
    py::module_::import("builtins").attr("exec")(code_block, ns);
    if (py::len(registry) != 1)
        raise_text(PyExc_SystemError, py::str("Could not register function {}(). Please try again").format(main_method));

    bool converted_from_series = false;
    py::object result = registry[0](df);
    py::object pd = global("pd");
    try {
        std::string type_text = py::str(py::type::of(result)).attr("lower")().cast<std::string>();
        // A Dask series (its type's module names "dataframe" too) becomes
        // the one-column frame pandas makes of a series.
        if (eq(engine_of(df), "DASK") && py::isinstance(result, import_attr("dask.dataframe", "Series"))) {
            converted_from_series = true;
            result = result.attr("to_frame")(py::arg("name") = "result");
        } else if (type_text.find("dataframe") == std::string::npos) {
            if (type_text.find("sequence") != std::string::npos || type_text.find("series") != std::string::npos) {
                converted_from_series = true;
                py::dict data;
                data["result"] = result;
                result = pd.attr("DataFrame")(data);
            } else {
                py::dict data;
                py::list cell;
                cell.append(result);
                data["result"] = cell;
                result = pd.attr("DataFrame")(data);
            }
        }
    } catch (py::error_already_set& e) {
        report("The result is not a dataframe and could not turn it into one ", e);
    }
    try {
        if (py::isinstance(result.attr("index"), pd.attr("MultiIndex")))
            result = result.attr("reset_index")();
        else
            result = result.attr("reset_index")(py::arg("drop") = !converted_from_series);
        if (eq(engine_of(result), "DASK")) result = numbered_lazy(result);
    } catch (py::error_already_set& e) {
        report("Could not reset index. ", e);
    }
    try {
        py::object columns = result.attr("columns");
        Py_ssize_t n = py::len(columns);
        bool has_tuple = false;
        for (Py_ssize_t i = 0; i < n && !has_tuple; ++i) has_tuple = PyTuple_Check(py::object(columns[py::int_(i)]).ptr());
        if (has_tuple) {
            py::list names;
            for (py::handle col : columns) {
                if (!PyTuple_Check(col.ptr())) {
                    names.append(col);
                    continue;
                }
                py::tuple parts = py::reinterpret_borrow<py::tuple>(col);
                auto present = [&](std::size_t i) {
                    return i < parts.size() && !parts[i].is_none() && truthy(parts[i]);
                };
                py::object name = py::str("");
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    if (!present(i)) continue;
                    name = steal(PyNumber_Add(name.ptr(), parts[i].ptr()));
                    if (present(i + 1)) name = name + py::str("_");
                }
                names.append(name);
            }
            result.attr("columns") = names;
        }
    } catch (py::error_already_set& e) {
        report("Could not handle tuple columns.  ", e);
    }
    // A result that is still no frame is refused rather than handed back
    // as the worksheet's new frame.
    try {
        executor().attr("get_eng")(result);
    } catch (py::error_already_set& e) {
        if (is_fatal(e)) throw;
        raise_text(PyExc_TypeError,
                   py::str("The result of {}() is not a dataframe and could not turn it into one ({})")
                       .format(main_method, py::str(py::type::of(result))));
    }
    return result;
}

py::object custom_function_code(const Args& a) {
    py::object result = py::str("");
    try {
        py::object inspect = py::module_::import("inspect");
        if (PyCallable_Check(a[0].ptr())) result = inspect.attr("getsource")(a[0]);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception))
            say(py::str("Could not capture code, and therefore cannot create a step. Code execution completed as usual. ") +
                py::str(e.value()));
    }
    return result;
}

}  // namespace

void add_remove_indents(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("remove_indents", {req("code", a.str)}, remove_indents, a.str);
}

void add_run_code(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("_step_run_code", {req("df", a.frame), req("step", a.step)}, run_code);
}

void add_custom_function_code(ClassBuilder& cls, const Anns& a) {
    cls.staticmethod("_get_custom_function_code", {"custom_function"}, custom_function_code, a.str);
}

}  // namespace tabshaper
