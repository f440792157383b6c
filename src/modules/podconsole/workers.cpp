// Workers on the console: list, launch and terminate pods, and a pod record
// turned into a node.
#include "podconsole.hpp"

namespace podconsole {
using namespace qvkit;

namespace {

// Relative to the console base address. The trailing slash matters, since terminate_node appends
// the worker's identifier directly to it.
constexpr const char* kWorkers = "workernode/workernode/";

// Every worker of a cluster answers on the cluster's own port.
py::object port_of(py::handle self) {
    // The port follows the region's ssl setting: 443 when it is truthy, 80 otherwise.
    return py::int_(truthy(self.attr("region").attr("k8s_config").attr("ssl")) ? 443 : 80);
}

// Passes the values by name, so the call does not depend on the converter's parameter order. The
// node gets the client's own token manager and region, not copies made here.
py::object to_node(py::handle self, py::handle pod) {
    return self.attr("response_converter").attr("convert_pod_dict_to_nimbushost")(
        py::arg("pod") = pod, py::arg("region") = self.attr("region"), py::arg("port") = port_of(self),
        py::arg("passmint") = self.attr("k8s_token_manager"));
}

}  // namespace

// Returns a pair of node list and result. On a failed reply the list is empty but still a list, so
// callers can loop over it without a None check.
py::object get_nimbushosts(const Args& a) {
    py::handle self = a[0];
    py::object url = self.attr("_get_console_api_url")(kWorkers);
    py::object response = send(self, "get", url);
    py::list nodes;
    if (!ok(response)) return py::make_tuple(nodes, failure(self, response, "Could not list Cloud Workers"));
    // An error while converting one pod leaves the method, so no partial list is returned.
    for (py::handle pod : response.attr("json")()) nodes.append(to_node(self, pod));
    return py::make_tuple(nodes, success_result());
}

// a[1] is the instance type and a[2] the instance configuration. Returns the new node with a
// success result, or None with the error result.
py::object launch_node(const Args& a) {
    py::handle self = a[0];
    py::object url = self.attr("_get_console_api_url")(kWorkers);
    py::dict form;
    form["container_image"] = a[2].attr("instance_template").attr("instance_template_id");
    form["display_name"] = a[2].attr("name");
    form["worker_node_type"] = a[1].attr("instance_type");
    form["auto_shut_down_minutes"] = global("hostprefs_glbl").attr("user_settings__auto_shut_down_minutes");
    // Form fields are flat, so the parameters travel as their Python str() text. None and an empty
    // container are both left out.
    if (truthy(a[3])) form["additional_params"] = steal(PyObject_Str(a[3].ptr()));
    py::object response = send(self, "post", url, form);
    if (!ok(response)) return py::make_tuple(py::none(), failure(self, response, "Could not start a new Cloud Worker."));
    // The reply to the launch is itself a pod record, so it goes through the same conversion as a
    // listed worker.
    return py::make_tuple(to_node(self, response.attr("json")()), success_result());
}

py::object terminate_node(const Args& a) {
    py::handle self = a[0];
    py::object reason = truthy(a[2]) ? py::reinterpret_borrow<py::object>(a[2]) : py::str("api_requested");
    // Spaces are removed before escaping: "user asked stop" is sent as "useraskedstop", not with
    // "%20" in it.
    reason = reason.attr("replace")(" ", "");
    // Both values are escaped separately, and the "?" and "=" between them are not. Identifier
    // "abc" without a reason gives "workernode/workernode/abc/?stop_reason=api_requested". An
    // identifier of ".." raises in segment() and nothing is deleted.
    py::object url = self.attr("_get_console_api_url")(
        cat({py::str(kWorkers), segment(a[1]), py::str("/?stop_reason="), segment(reason)}));
    py::object response = send(self, "delete", url);
    if (!ok(response)) return failure(self, response, "Could not terminate Cloud Worker.");
    return success_result();
}

py::object convert_pod_dict_to_nimbushost(const Args& a) {
    py::handle self = a[0], pod = a[1], port = a[2], region = a[3], passmint = a[4];
    py::object name = item(pod, "name");
    // The display name wins when the record has one; "name" must be present either way, because it
    // is read first.
    if (py_contains(pod, "display_name")) name = item(pod, "display_name");
    py::object wn_type = item(pod, "wn_type");
    // The type conversion gets a record that always has "default". The entry is written into the
    // nested dict of the pod itself, so the caller's record changes as well.
    if (!py_contains(wn_type, "default")) wn_type[py::str("default")] = py::bool_(false);
    py::object type_def = self.attr("convert_worker_node_type_dict_to_instance_type")(wn_type);
    py::object instance_id = item(pod, "instance_id");
    py::dict kw;
    kw["region"] = region;
    kw["instance_id"] = instance_id;
    kw["instance_type_def"] = type_def;
    // The console's instance identifier serves as the node's uuid too, so the same pod gives the
    // same uuid on each listing.
    kw["uuid"] = instance_id;
    kw["name"] = name;
    // The address is the cluster's host and not one of the pod's own, which fits the shared port
    // chosen by port_of.
    kw["dns_address"] = region.attr("k8s_config").attr("host_dns");
    kw["port"] = port;
    kw["passmint"] = passmint;
    kw["state"] = self.attr("convert_pod_state_to_node_state")(item(pod, "state"));
    py::object cls = global("K8sCloudNode");
    return steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
}

py::object convert_pod_state_to_node_state(const Args& a) {
    return global("NodeState").attr("from_k8s_value")(a[0]);
}

}  // namespace podconsole
