// The client of a Kubernetes cluster's console service: the request frame
// and error replies, workers, worker types and images, saved connections,
// and the account and code-generation operations, one file per concern.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <initializer_list>

namespace podconsole {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.podconsole");

py::object item(py::handle container, const char* key);
// Python's a + b.
py::object add(py::handle a, py::handle b);

// frame.cpp: the request convention.
enum class Api { Console, Services };
// An identifier or query value as one escaped path segment: "/", ".." and
// "?" stay inside it.
py::object segment(py::handle value);
// One request with a fresh bearer header and the time-outs; `form` is sent
// form-encoded when given.
py::object send(py::handle self, const char* method, py::handle url, py::handle form = py::handle());
// The same with the long read time-out that code generation needs.
py::object send_slow(py::handle self, const char* method, py::handle url, py::handle form);
bool ok(py::handle response);
// The error result of a failed reply, led by `msg`.
py::object failure(py::handle self, py::handle response, const char* msg);
py::object client_init(const Args& a);
py::object get_auth_header(const Args& a);
py::object get_console_api_url(const Args& a);
py::object get_services_api_url(const Args& a);
py::object converter_init(const Args& a);
py::object get_response_err_details(const Args& a);
py::object get_exception_op_result(const Args& a);

// workers.cpp
py::object get_nimbushosts(const Args& a);
py::object launch_node(const Args& a);
py::object terminate_node(const Args& a);
py::object convert_pod_dict_to_nimbushost(const Args& a);
py::object convert_pod_state_to_node_state(const Args& a);

// catalogues.cpp
py::object list_instance_types(const Args& a);
py::object list_instance_templates(const Args& a);
py::object convert_worker_node_type(const Args& a);
py::object convert_worker_node_template(const Args& a);

// connections.cpp
py::object create_connection(const Args& a);
py::object update_connection(const Args& a);
py::object get_connections(const Args& a);
py::object get_connection_by_uuid(const Args& a);
py::object delete_connection(const Args& a);
py::object convert_conn_dict(const Args& a);
py::object get_conn_conf_class(const Args& a);

// account.cpp
py::object get_cluster_definition(const Args& a);
py::object change_password(const Args& a);
py::object reset_password(const Args& a);
py::object gpt_get_code(const Args& a);

}  // namespace podconsole
