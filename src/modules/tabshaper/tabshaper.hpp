// The step executor class TabshaperC: module start-up in module.cpp, the
// step methods by concern in the files beside it. Each file offers `add_*`
// functions that put its methods into the class namespace; module.cpp calls
// them in the order the class defines its methods.
#pragma once
#include <string>
#include <vector>

#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

namespace tabshaper {
namespace py = pybind11;
QV_MODULE_SCOPE("quorvanecore.tabshaper");
using qvkit::Args;
using qvkit::ClassBuilder;
using qvkit::Param;

// Annotations shared by the method table, built once at start-up.
struct Anns {
    py::object frame;  // Union[pd.DataFrame, "DaskDataFrame", ...]
    py::object step;   // Step
    py::object str, boolean, integer, engine, pd_frame;
    py::object list_of_str, list_of_steps;
    py::object optional_str, optional_int;
    py::object bool_triple;  // Tuple[bool, bool, bool]
};

py::object executor();  // TabshaperC
py::object engine_of(py::handle df);  // TabshaperC.get_eng(df)
bool eq(py::handle value, const char* text);

// step.step_params[StepParam.<name>] and `StepParam.<name> in step.step_params`.
py::object param(py::handle step, const char* name);
bool has_param(py::handle step, const char* name);

// The error of `e` raised again, of its type, with `words` after its own
// (the library's error, then what to do in the package's terms); a type
// that takes more than a message is raised as it was.
[[noreturn]] void raise_with_words(py::error_already_set& e, const py::str& words);

// `df[name]` and `df[name] = value`.
py::object column(py::handle df, py::handle name);
void set_column(py::handle df, py::handle name, py::handle value);
// A plain Python function defined by `source` with the given globals (and
// the interpreter's builtins), so Dask can ship it to the workers of a
// distributed cluster. What it needs is held in its globals rather than
// passed as arguments: Dask's tokenizing of arguments would leave marks on
// the classes.
py::object python_function(const char* source, const char* name, py::dict globals = py::dict());
// An attribute of quorvanecore._daskglue, the Python that Dask runs for the
// steps (partition functions, the sort's expression class).
py::object dask_glue(const char* name);
// A Dask frame after a step that may drop or add rows, its end partitions
// filled again to the sort's layout where a sort is below (ends_filled of
// quorvanecore._daskglue), so Dask's tail, which reads the last alone, and
// each partition give the frame's rows; a head or tail of it reads every
// partition's first or last rows.
inline py::object ends_filled(py::handle frame) { return dask_glue("ends_filled")(frame); }
// A Dask frame whose categorical `columns` have their categories read: a
// partition's own order is kept, sorted where every partition's are sorted.
py::object with_known_categories(py::handle df, py::handle columns);
// A Dask frame's rows numbered 0..n-1 over the whole frame, as pandas
// numbers a fresh index (Dask numbers each partition from 0), from the
// running count of the partitions' lengths: a partition waits for the
// lengths before it only.
py::object numbered_lazy(py::handle frame);
// A Dask frame or column declared, and every partition cast, with the types
// Dask's compute gives the whole (where partitions compute other types than
// declared, by their values), read in one pass: a row of each partition,
// as pandas joins empty pieces without looking at their types.
py::object typed_as_computed(py::handle lazy);
// The columns of a lazy frame whose computed type differs from the declared
// one (name: type), read as typed_as_computed reads them.
py::dict computed_types(py::handle lazy);
// `df[names]` of a Dask frame, read from below the column assignments of
// later steps that set none of those columns (lean_columns of
// quorvanecore._daskglue), so a step that computes a few columns at the
// step costs the same however many steps came before it. Another frame is
// given `df[names]`.
py::object lean_columns(py::handle df, py::handle names);
// `df[name]`, read as lean_columns reads it.
py::object lean_column(py::handle df, py::handle name);
// Has Dask name nullable pandas values (Int64, Float64, boolean, string)
// by their type as well as their values; once, when Dask is met.
void name_nullable_values_by_type();
// On Python 3.11, Dask's cached properties without their lock, as 3.12 has
// them (unlock_cached_properties of quorvanecore._daskglue), so frames
// computed in several threads never wait for each other for good; once,
// at the first Dask frame.
void unlock_dask_properties();
// print(text) to sys.stdout / sys.stderr.
void say(py::handle text, bool to_stderr = false);

// Registration of the methods, one function per concern (or per method
// where the class interleaves concerns).
void add_dispatch_head(ClassBuilder& cls, const Anns& a);      // __init__, get_eng
void add_catalogue_fill(ClassBuilder& cls, const Anns& a);     // populate_arr_f
void add_udf_lists_fill(ClassBuilder& cls, const Anns& a);     // populate_arr_udf_related, _get_udf_registration_code
void add_run_step(ClassBuilder& cls, const Anns& a);
void add_column_names(ClassBuilder& cls, const Anns& a);       // delete, rename, rename many
void add_change_type(ClassBuilder& cls, const Anns& a);
void add_filter(ClassBuilder& cls, const Anns& a);             // _replace_str_index, conversion, step
void add_save_join(ClassBuilder& cls, const Anns& a);
void add_encoding(ClassBuilder& cls, const Anns& a);           // one-hot, categorical map
void add_split(ClassBuilder& cls, const Anns& a);
void add_missing(ClassBuilder& cls, const Anns& a);            // handle missing, node infer
void add_update_values(ClassBuilder& cls, const Anns& a);
void add_validate_udf(ClassBuilder& cls, const Anns& a);
void add_remove_indents(ClassBuilder& cls, const Anns& a);
void add_run_code(ClassBuilder& cls, const Anns& a);
void add_rows(ClassBuilder& cls, const Anns& a);               // sort, group by, time sample
void add_custom_function_code(ClassBuilder& cls, const Anns& a);
void add_sample(ClassBuilder& cls, const Anns& a);
void add_formula_methods(ClassBuilder& cls, const Anns& a);    // _replace_function_names ... save_udf
void add_node_analysis(ClassBuilder& cls, const Anns& a);      // has_node_only_step, analyze_node_sync_steps
void add_docs(ClassBuilder& cls);  // after every method is added

// "Boolean" type change: texts true/false/1/0 (any case), truth values and
// the numbers 1 and 0; missing cells stay missing; a column holding
// anything else is returned as it was.
py::object truth_column(py::handle col);       // pandas
py::object truth_column_lazy(py::handle col);  // Dask
py::object truth_column_spark(py::handle col); // the pandas API on Spark

// Kernels with no Python types in their signatures.
// Text to truth value: "true"/"1" -> 1, "false"/"0" -> 0 (ASCII case-insensitive).
// Returns -1 for any other text.
int text_truth(const char* s, std::size_t n);

}  // namespace tabshaper
