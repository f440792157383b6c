// Stand-in for the outside utility module: only what the system calls.
// Each concern lives in a file of its own and registers itself here.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace toolbelt {
namespace py = pybind11;
void register_os(py::module_& m);
void register_errors(py::module_& m);
void register_text(py::module_& m);
void register_core_text(py::module_& m);
void add_arn_text(qvkit::ClassBuilder& text_util);
void register_dates(py::module_& m);
void register_numbers(py::module_& m);
void register_file_paths(py::module_& m);
void register_versions(py::module_& m);
void register_timer(py::module_& m);
}  // namespace toolbelt
