// Worksheet manager: one worksheet's operations. Each concern adds its
// methods to the one class from a file of its own; the start-up file binds
// the names the manager uses and builds the class.
#pragma once
#include <functional>
#include <initializer_list>

#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace sheetkeeper {
namespace py = pybind11;

QV_MODULE_SCOPE("quorvanecore.sheetkeeper");

// isinstance(obj, <class bound in this module>)
inline bool is_a(py::handle obj, const char* cls) { return py::isinstance(obj, global(cls)); }

// Runs `body`; an ordinary exception it raises (not an interrupt) becomes
// the exception being handled while `on_error` builds the answer.
py::object guarded(const std::function<py::object()>& body,
                   const std::function<py::object(py::error_already_set&)>& on_error);

// Words naming the columns a frame holds more than once (a rename to a
// taken name keeps both); null when none repeats.
py::object repeated_columns_note(py::handle df);

// OPResult(msg=msg, exc_info=True) for the exception being handled.
py::object result_from_error(py::handle msg, bool also_error_flag = false);

// self.logger.<level>(msg, exc_info=True)
void log_exc(py::handle self, const char* level, py::handle msg);

// The main logger adapter of the manager.
inline py::object logger(py::handle self) { return self.attr("logger"); }

// CoreDef.<name>
inline py::object core_def(const char* name) { return global("CoreDef").attr(name); }


// A step's parameters made the plain values they mean, before it runs or
// is sent, so the first run and every replay of the saved worksheet see the
// same values: plain_params reads them (any mapping: a dict, a dict
// subclass, a UserDict, a MappingProxyType) and makes each value plain
// (qvkit::plain_kept; the summary method through qvkit::plain_method)
// without changing the step; put_plain_params then puts them in: an exact
// dict stays the step's own, its changed values replaced (every list and
// dict by a copy of the step's own; a formula's list of function texts, the
// pipeline's, is left shared), anything else is replaced by a dict. Nothing
// to change for a step without parameters.
//
// Refused: parameters that are no mapping (TypeError), and a value with no
// kept form that no step means otherwise (a list that holds itself,
// nesting past the limit, an int too long for a file, a number with no plain form; ValueError). With
// `doing` the words are the rule's, "Cannot <doing>: step <place> (<name>)
// keeps <parameter> as <what>, ...; pass ..."; without, "step parameter
// <parameter> (step_params) is <what>, ...", for the caller to put beside the
// step's name.
struct PlainParams {
    py::object params;     // null: nothing to change
    bool replace = false;  // a new dict for the step, else changed values
};
PlainParams plain_params(py::handle step, const char* doing = nullptr, Py_ssize_t place = 0);
void put_plain_params(py::handle step, const PlainParams& plain);

// Refuses the steps of `steps` whose parameters a worksheet file would not
// read back as they are: parameters that are no dict (they would be written
// as an attribute dictionary; TypeError), a key that is no text (TypeError),
// or a value with a part that is not read back (qvkit::unkept_part: a kind
// JSON does not read back, TypeError; a list that holds itself, nesting past
// the depth limit, an int too long for a new process to read, ValueError).
// The words name `doing`, the step's place and name, the parameter and what
// the part is. None among `steps` is skipped.
void refuse_unkept_steps(py::handle steps, const char* doing);

// Refuses column labels of several levels where only one header row of
// names is written: "Column labels of N levels cannot be <cannot_be>:
// <because>; join the levels into one first" (ValueError).
void check_one_level_labels(py::handle df, const char* cannot_be, const char* because);

void add_core(qvkit::ClassBuilder& cb);
void add_running(qvkit::ClassBuilder& cb);
void add_colstats(qvkit::ClassBuilder& cb);
void add_loading(qvkit::ClassBuilder& cb);
void add_viewstate(qvkit::ClassBuilder& cb);
void add_exports(qvkit::ClassBuilder& cb);
void add_workbooks(qvkit::ClassBuilder& cb);
void add_dp_commands(qvkit::ClassBuilder& cb);
void add_sheetfiles(qvkit::ClassBuilder& cb);
void add_docs(qvkit::ClassBuilder& cb);  // after every member is added

}  // namespace sheetkeeper
