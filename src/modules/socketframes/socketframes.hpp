// Message footer and system command names.
#pragma once
#include "qvkit/kit.hpp"

namespace socketframes {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvanecore.socketframes";

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

void register_api_footer(py::module_& m);
void register_sys_cmd(py::module_& m);

}  // namespace socketframes
