// The node managers and, later, the cloud manager. Each concern is one .cpp
// file with a register function; nimbushost.cpp binds the module's names and
// then calls the register functions in the module's class order:
//   node_manager.cpp   NodeManager, CloudKeyPairManager
//   (the client lock)  aws_node_manager_client_lock
//   aws_manager.cpp    AWSNodeManager
//   local_manager.cpp  LocalContainerNodeManager
//   k8s_manager.cpp    K8sNodeManager
//   cloud_manager.cpp  CloudManager, then cloud_manager_glbl
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

#include <initializer_list>
#include <vector>

namespace nimbushost {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.nimbushost");

// The declared parameters ("self" first) of an operation that NodeManager or
// CloudKeyPairManager declares abstract, so a concrete manager keeps the same
// names and defaults: launch_node, list_instances, start_node, stop_node,
// terminate_node, list_instance_templates, list_instance_types,
// create_key_pair, delete_key_pair.
std::vector<qvkit::Param> declared_params(const char* operation);
// The declared text arguments of that operation are checked (text or None)
// before anything else runs.
void check_declared_texts(const char* operation, const Args& a);

// node_manager.cpp
void register_node_manager(py::module_& m);
// aws_manager.cpp (and the aws_*.cpp files it joins)
void register_aws_manager(py::module_& m);
// local_manager.cpp
void register_local_manager(py::module_& m);
// k8s_manager.cpp
void register_k8s_manager(py::module_& m);
// cloud_manager.cpp (CloudManager, then cloud_manager_glbl)
void register_cloud_manager(py::module_& m);

}  // namespace nimbushost
