// Stand-in for the outside cluster-settings module: only what the system calls.
// Each concern lives in a file of its own and registers itself in wirepods.cpp.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace wirepods {
namespace py = pybind11;
void register_k8s_config(py::module_& m);
void register_auth_token(py::module_& m);
void register_cluster_definition(py::module_& m);
}  // namespace wirepods
