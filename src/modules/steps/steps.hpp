// The step model: step types and parameters, the step record, its
// validation, friendly names, code helpers and configuration readers.
// Each concern lives in a file of its own; steps.cpp assembles the module.
#pragma once
#include <string>
#include <vector>

#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace steps {
namespace py = pybind11;
QV_MODULE_SCOPE("quorvanecore.steps");

extern const std::vector<const char*> kStepTypes;   // 22, in declaration order
extern const std::vector<const char*> kStepParams;  // 45, in declaration order

// step_type == text, with the interpreter's comparison rules.
bool type_is(py::handle step_type, const char* text);
// text in step_params, with the interpreter's containment rules.
bool has_param(py::handle step_params, const char* name);
py::object get_param(py::handle step_params, const char* name);
// "".join(parts)
py::object join_texts(const py::list& parts, const char* sep = "");

void add_enum_methods(qvkit::ClassBuilder& cb, bool is_step_type);

// Bodies of the Step operations, one file per concern.
py::object validate_step(const qvkit::Args& a);
py::object get_friendly_name(const qvkit::Args& a);
py::object is_valid_method_name(const qvkit::Args& a);
py::object remove_code_comments(const qvkit::Args& a);
py::object get_method_name_in_code(const qvkit::Args& a);
py::object get_developer_friendly_type(const qvkit::Args& a);
py::object rename_col_for_spark(const qvkit::Args& a);
py::object get_conn_conf(const qvkit::Args& a);
py::object get_model_conf(const qvkit::Args& a);

// Pure text kernels behind the code helpers (code points in, code points out).
std::u32string strip_comments(const std::u32string& code);
bool valid_method_name(const std::u32string& name);

}  // namespace steps
