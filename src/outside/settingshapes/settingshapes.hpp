// Stand-in for the outside saved-connection module: only what the system calls.
// Each concern lives in a file of its own and registers itself in settingshapes.cpp.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace settingshapes {
namespace py = pybind11;
inline constexpr const char* kModule = "quorvanecore.settingshapes";
void register_connection_configurations(py::module_& m);
}  // namespace settingshapes
