// Message footer and system command names.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace socketframes {
namespace py = pybind11;

QV_MODULE_SCOPE("quorvanecore.socketframes");

void register_api_footer(py::module_& m);
void register_sys_cmd(py::module_& m);

}  // namespace socketframes
