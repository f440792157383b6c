// The formula and user-defined function methods that follow `sample` in
// the class, in their order.
#include "formula.hpp"

namespace tabshaper {
using namespace qvkit;

// Binds the free functions that implement formula handling to the Python class being built, giving
// each its Python name, parameter list, defaults and, for most, a return annotation. Nothing is
// evaluated on formulas here: the function runs once through the builder, and the bound functions
// do the work when Python calls them. Most are static and take all they need as arguments; the
// three that deal with registered UDF code take self instead.
void add_formula_methods(ClassBuilder& cls, const Anns& a) {
    // One False object serves as the default of every optional flag below; sharing it is harmless
    // because a bool is immutable.
    py::object f = py::bool_(false);
    // Kept in a variable because _replace_function_names and _convert_to_pandas_function take the
    // same five parameters, so a change here alters both signatures.
    std::vector<Param> engine_rows = {req("engine", a.engine), req("row_count", a.integer), req("formula_str", a.str),
                                      opt("use_fast", f, a.boolean), opt("has_udf", f, a.boolean)};
    cls.staticmethod("_replace_function_names", engine_rows, replace_function_names, a.str);
    cls.staticmethod("_has_fast_f", {req("f_name", a.str)}, has_fast_f, a.boolean);
    cls.staticmethod("_replace_column_names_for_pandas",
                     {req("formula_str", a.str), opt("use_fast", f, a.boolean), opt("remove_col_names", f, a.boolean)},
                     replace_column_names, a.str);
    // The annotation is looked up while the methods are being added, so the QVNFunction name has
    // to resolve by then.
    cls.staticmethod("_find_f", {req("f_name", a.str)}, find_f, global("QVNFunction"));
    cls.staticmethod("_all_f_has_fast", {req("formula_str", a.str)}, all_f_has_fast, a.boolean);
    cls.staticmethod("_convert_to_pandas_function", engine_rows, convert_to_pandas_function, a.str);
    cls.staticmethod("_validate_eval", {req("formula", a.str)}, validate_eval);
    cls.staticmethod("instant_eval",
                     {req("formula_statement", a.str), req("df", a.pd_frame), req("row_no", a.integer),
                      req("arr_udf_code", a.list_of_str)},
                     instant_eval);
    cls.staticmethod("_get_lambda_compiled", {req("eval_statement", a.str)}, get_lambda_compiled);
    cls.staticmethod("_get_udf_name", {req("udf_code", a.str)}, get_udf_name, a.str);
    // These three are instance methods, so self is named first in the list.
    cls.method("register_udf_code", {"self", "udf"}, register_udf_code);
    cls.method("get_registered_udf_code_list", {"self"}, get_registered_udf_code_list, a.list_of_str);
    cls.method("reset_registered_udf_code_list", {"self"}, reset_registered_udf_code_list);
    cls.staticmethod("_step_run_formula",
                     {req("df", a.frame), req("step", a.step), opt("all_udf_registration_code", py::str(""), a.str)},
                     run_formula);
    cls.staticmethod("_get_python_safe_name", {req("statement", a.str)}, get_python_safe_name, a.str);
    cls.staticmethod("_get_spark_final_formula_name", {req("new_column_name", a.str)}, get_spark_final_formula_name,
                     a.str);
    cls.staticmethod("_get_spark_eval", {req("formula_str", a.str)}, get_spark_eval, a.str);
    cls.staticmethod("_get_formula_col_args", {req("formula_str", a.str)}, get_formula_col_args, a.str);
    py::object typing_union = global("Union"), typing_tuple = global("Tuple");
    // PyList_Type is a static type object that this code does not own, so a borrowed reference is
    // taken, which adds a count of its own.
    py::object list_type = py::reinterpret_borrow<py::object>((PyObject*)&PyList_Type);
    py::object none = py::none();
    // Subscripting with a tuple passes several arguments, as in Tuple[Union[list, None],
    // Union[str, None]]: a pair in which either half may be None.
    cls.staticmethod("_get_udf_function_metadata", {req("udf_file_path", a.str)}, get_udf_function_metadata,
                     typing_tuple[py::make_tuple(typing_union[py::make_tuple(list_type, none)],
                                                 typing_union[py::make_tuple(a.str, none)])]);
    cls.staticmethod("_get_udf_lists", {}, get_udf_lists, typing_tuple[py::make_tuple(list_type, list_type)]);
    cls.staticmethod("get_udf_code", {req("udf_name", a.str)}, get_udf_code, a.str);
    cls.staticmethod("delete_udf", {req("udf_name", a.str)}, delete_udf, a.boolean);
    cls.staticmethod("save_udf", {req("udf_name", a.str), req("udf_code", a.str)}, save_udf);
}

}  // namespace tabshaper
