// The user's cloud account configurations, kept in core.conf, and their manager.
#pragma once
#include "qvkit/kit.hpp"

namespace nimbussettings {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvanecore.nimbussettings";

// A global of this module, read at call time so callers can replace it.
py::object global(const char* name);

void register_cloud_conf(py::module_& m);
void register_manager(py::module_& m);

}  // namespace nimbussettings
