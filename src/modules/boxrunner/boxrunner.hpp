// The local container helper. One .cpp file per concern supplies the bodies
// of ContainerHelper's operations; boxrunner.cpp builds the class from them
// in the class's order:
//   runner.cpp      engine command runner, thread variant, proxy settings
//   containers.cpp  state listings, start/stop/removal of the container
//   launch.cpp      image versions, port probe, the container launch
//   catalogue.cpp   image catalogue, code-host registry, recommendation
//   pull.cpp        image pull in a terminal window
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

#include <functional>
#include <initializer_list>
#include <string>

namespace boxrunner {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.boxrunner");
inline constexpr const char* kContainerName = "quorvane";

// Logs through the helper's logger, with the error being handled when `exc_info`.
void log(py::handle self, const char* level, py::handle message, bool exc_info = false);
// Runs `body`; an ordinary error is made the handled one and given to
// `on_error`, whose result is returned. Interruptions pass through.
py::object guarded(const std::function<py::object()>& body,
                   const std::function<py::object(py::error_already_set&)>& on_error);

// runner.cpp
// The argument vector of an engine command: the engine setting as one
// executable, then `args`.
py::list engine_argv(py::handle self, std::initializer_list<const char*> args);
// Runs an argument vector (or a text, split without a shell) and returns its
// standard output; `extra_env` (a dict or None) is added to the child's
// environment.
py::object run_engine(py::handle self, py::handle command, py::handle extra_env);
void check_command(py::handle command);
py::object run_command(const Args& a);
py::object run_command_async(const Args& a);
py::object get_proxy_settings(const Args& a);

// containers.cpp
py::object get_existing_node(const Args& a);
py::object get_version_from_full_image_name(const Args& a);
py::object get_local_node(const Args& a);
py::object container_is_running(const Args& a);
py::object has_running_qvn_container(const Args& a);
py::object has_not_running_qvn_container(const Args& a);
py::object contains_quorvane_container_name(const Args& a);
py::object start_quorvane_container(const Args& a);
py::object stop_quorvane_container(const Args& a);
py::object delete_quorvane_container(const Args& a);

// launch.cpp
py::object list_qvn_container_image_versions(const Args& a);
py::object port_already_used(const Args& a);
py::object run_qvn_container_image(const Args& a);

// catalogue.cpp
py::object parse_k8s_template(const Args& a);
py::object get_all_images_tags(const Args& a);
py::object get_all_images_tags_ghub(const Args& a);
py::object get_image_tags(const Args& a);

// pull.cpp
py::object save_pull_cmd(const Args& a);
py::object run_pull_cmd(const Args& a);
py::object pull_image(const Args& a);

}  // namespace boxrunner
