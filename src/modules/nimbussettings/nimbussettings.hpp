// The user's cloud account configurations, kept in core.conf, and their manager.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace nimbussettings {
namespace py = pybind11;

QV_MODULE_SCOPE("quorvanecore.nimbussettings");

void register_cloud_conf(py::module_& m);
void register_manager(py::module_& m);

}  // namespace nimbussettings
