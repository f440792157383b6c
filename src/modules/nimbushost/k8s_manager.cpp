// The node manager of one Kubernetes cluster: the life cycle goes to the
// cluster's console client; workers there cannot be stopped or started.
#include "nimbushost.hpp"

namespace nimbushost {
using namespace qvkit;

namespace {

py::object console(const Args& a) { return a[0].attr("console_client"); }

py::object k8s_launch_node(const Args& a) {
    check_declared_texts("launch_node", a);
    // A trial launch must not start a real worker: it answers as an EC2 dry
    // run does, with nothing sent to the cluster.
    if (truthy(a[5]))
        return py::make_tuple(py::none(),
                              global("OPResult")(py::arg("error") = true,
                                                 py::arg("error_code") = global("OPResultErrorCode").attr("DRY_RUN_OPERATION")));
    return console(a).attr("launch_node")(py::arg("instance_type_def") = a[1], py::arg("instance_config") = a[2],
                                          py::arg("additional_params") = a[7]);
}

py::object k8s_terminate_node(const Args& a) {
    check_declared_texts("terminate_node", a);
    return console(a).attr("terminate_node")(py::arg("instance_id") = a[1], py::arg("stop_reason") = a[2]);
}

// start_node and stop_node: nothing to do on a cluster.
Body nothing(const char* operation) {
    return [operation](const Args& a) {
        check_declared_texts(operation, a);
        return py::object(py::none());
    };
}

Body forward(const char* console_operation) {
    return [console_operation](const Args& a) { return py::object(console(a).attr(console_operation)()); };
}

}  // namespace

void register_k8s_manager(py::module_& m) {
    ClassBuilder cb(m, "K8sNodeManager", py::make_tuple(m.attr("NodeManager")), import_attr("abc", "ABCMeta"));
    cb.method("__init__", {"self", "region"}, [](const Args& a) {
        global("NodeManager").attr("__init__")(a[0], a[1]);
        a[0].attr("console_client") = global("K8sConsoleClient")(a[1]);
        return py::none();
    });
    cb.method("launch_node", declared_params("launch_node"), k8s_launch_node);
    cb.method("list_instances", declared_params("list_instances"), forward("get_nimbushosts"));
    cb.method("start_node", declared_params("start_node"), nothing("start_node"));
    cb.method("stop_node", declared_params("stop_node"), nothing("stop_node"));
    cb.method("terminate_node", declared_params("terminate_node"), k8s_terminate_node);
    cb.method("list_instance_templates", declared_params("list_instance_templates"),
              forward("list_instance_templates"));
    cb.method("list_instance_types", declared_params("list_instance_types"), forward("list_instance_types"));
    cb.build();
}

}  // namespace nimbushost
