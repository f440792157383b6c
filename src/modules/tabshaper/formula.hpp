// The formula service of TabshaperC: bodies shared between the formula
// files, registered in the class's method order by add_formula_methods.
#pragma once
#include "formula_scan.hpp"
#include "tabshaper.hpp"

namespace tabshaper {

// Rewriting and the text check (formula_text.cpp).
py::object replace_function_names(const Args& a);
py::object replace_column_names(const Args& a);
py::object convert_to_pandas_function(const Args& a);
py::object validate_eval(const Args& a);
py::object get_python_safe_name(const Args& a);
py::object get_spark_final_formula_name(const Args& a);
py::object get_spark_eval(const Args& a);
py::object get_formula_col_args(const Args& a);
// Lower-case names of the user-defined functions a formula calls ("UDF_X("
// where a name starts, outside quoted text and column references); empty
// for a value that is not text.
py::set udf_calls(py::handle formula);
// What to write instead of a call of `name` that is no formula function as
// written (round, Round, udf_net), and of the bare name `name` (price):
// `written` is the name as the user wrote it, `name` as the interpreter
// reads it (folded: the micro sign read as the Greek mu, "ﬁ" as "fi").
py::str call_spelling(const U32& name);
// The formula function `name` names in capitals (round: ROUND), empty when
// it names none.
U32 formula_function_spelling(const U32& name);
py::str name_spelling(const U32& written, const U32& name);
// What to write instead of the formula functions `formula` writes as Python
// keywords (not(...), if(...)): empty when it writes none.
py::str keyword_call_note(const U32& formula);

// Habits of other tools in `formula` (formula_slips.cpp): what to write
// instead, for a formula the interpreter cannot read (`syntax`) or for one
// it read and refused or failed on with `error` (the notes the error's
// words call for); empty when none is seen.
py::list formula_slips(py::handle formula, bool syntax, py::handle error);
// The interpreter's SyntaxError `e` for the code of `formula` raised again
// quoting the formula as written, at its place there, with the notes.
[[noreturn]] void raise_formula_syntax(py::error_already_set& e, py::handle formula);

// Catalogue look-ups (catalogue.cpp).
py::object has_fast_f(const Args& a);
py::object find_f(const Args& a);
py::object all_f_has_fast(const Args& a);

// Evaluation (formula_eval.cpp).
py::object instant_eval(const Args& a);
py::object get_lambda_compiled(const Args& a);
py::object run_formula(const Args& a);

// User-defined functions (udf.cpp, udf_files.cpp).
py::object get_udf_name(const Args& a);
py::object register_udf_code(const Args& a);
py::object get_registered_udf_code_list(const Args& a);
py::object reset_registered_udf_code_list(const Args& a);
py::object get_udf_function_metadata(const Args& a);
py::object get_udf_lists(const Args& a);
py::object get_udf_code(const Args& a);
py::object delete_udf(const Args& a);
py::object save_udf(const Args& a);

// The whole text of a file opened in text mode with the platform's
// encoding (udf_files.cpp).
py::object read_text_file(py::handle path);

}  // namespace tabshaper
