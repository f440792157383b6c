// Start, stop and termination of a node through the cloud manager, the
// worker service restart and node replication.
#include "callhub.hpp"

namespace callhub {
using namespace qvkit;

namespace {


// Spares of the cached node with that instance id: its processes are gone
// once the node was stopped, started again or terminated.
void drop_spares_of_instance(py::handle self, py::handle region, py::handle instance_id) {
    py::object node = self.attr("cloud_manager").attr("find_node_by_instance_id")(instance_id, region);
    if (!node.is_none()) drop_spares(self, node.attr("uuid"));
}

void developer_hook(py::handle region, py::handle instance_id) {
    if (truthy(global("CoreDef").attr("DEBUG")))
        global("CurrentNodeDeployUtil").attr("update_current_node")(region.attr("name"), instance_id);
}

}  // namespace

py::object start_node(const Args& a) {
    // (self, region, auth, instance_id, wait_until_cloud_provider_ready, reboot)
    check_str(a[3], "instance_id");
    py::handle self = a[0];
    debug(self, text(truthy(a[5]) ? "reboot Cloud Worker operation started" : "start Cloud Worker operation started"));
    self.attr("cloud_manager").attr("start_node")(py::arg("region") = a[1], py::arg("auth") = a[2],
                                                  py::arg("instance_id") = a[3],
                                                  py::arg("wait_until_cloud_provider_ready") = a[4],
                                                  py::arg("reboot") = a[5]);
    drop_spares_of_instance(self, a[1], a[3]);
    developer_hook(a[1], a[3]);
    return py::none();
}

py::object stop_node(const Args& a) {
    // (self, region, auth, instance_id)
    check_str(a[3], "instance_id");
    py::handle self = a[0];
    debug(self, text("Stopping Cloud Worker started"));
    self.attr("cloud_manager").attr("stop_node")(py::arg("region") = a[1], py::arg("auth") = a[2],
                                                 py::arg("instance_id") = a[3]);
    drop_spares_of_instance(self, a[1], a[3]);
    return py::none();
}

py::object terminate_node(const Args& a) {
    // (self, region, auth, instance_id, stop_reason)
    check_str(a[3], "instance_id");
    py::handle self = a[0], region = a[1], instance_id = a[3];
    py::object cloud = self.attr("cloud_manager");
    debug(self, cat({text("Terminating Cloud Worker started instance_id = "), instance_id}));
    py::object node = py::none();
    bool k8s = truthy(region.attr("is_k8s"));
    if (!k8s) {
        node = cloud.attr("find_node_by_instance_id")(instance_id, region);
        if (node.is_none()) {
            py::object msg = cat({text("Could not find Cloud Worker with instance "), instance_id, text(" to terminate")});
            self.attr("logger").attr("warning")(msg);
            return global("OPResult")(py::arg("warning") = true, py::arg("msg") = msg);
        }
    }
    py::object result = cloud.attr("terminate_node")(py::arg("region") = region, py::arg("auth") = a[2],
                                                     py::arg("instance_id") = instance_id, py::arg("stop_reason") = a[4]);
    if (!truthy(result.attr("success"))) return result;
    if (k8s) {
        drop_spares_of_instance(self, region, instance_id);
    } else {
        drop_spares(self, node.attr("uuid"));
    }
    if (truthy(region.attr("is_aws"))) {
        py::object uuid = node.attr("uuid");
        // The files manager refuses a uuid that is not one (a cloud tag can
        // hold anything); the termination itself has succeeded all the same.
        try {
            global("InstanceFilesManager")().attr("delete_instance_dir")(uuid);
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
            HandledScope handled(e);
            self.attr("logger").attr("error")(cat({text("Couldn't delete instance directory. instance uuid: "), uuid}),
                                              py::arg("exc_info") = true);
        }
    }
    return result;
}

py::object restart_node_svc(const Args& a) {
    // (self, node, restart_reason_to_log)
    py::handle self = a[0], node = a[1];
    // No refill: a spare made now would die with the restart.
    py::tuple got = obtain_worker(self, node, true, false);
    py::object client = got[0];
    if (client.is_none()) return got[2];
    py::object request = global("RestartNodeSvcRequest")(py::arg("restart_reason_to_log") = a[2]);
    py::object result = client.attr("api_get_op_result")(py::arg("request") = request);
    if (truthy(result.attr("success"))) drop_spares(self, node.attr("uuid"));
    return result;
}

py::object replicate_node(const Args& a) {
    // (self, source_node, target_node)
    py::handle self = a[0], source = a[1], target = a[2];
    py::object pem = global("InstanceFilesManager")().attr("get_key_pair_pem_content")(source.attr("uuid"));
    if (pem.is_none())
        return error_result(text("Unable to find source Cloud Worker pem data. Replication aborted."));
    py::object request = global("ReplicateNodeRequest")(py::arg("source_node_name") = source.attr("name"),
                                                        py::arg("source_node_dns") = source.attr("dns_address"),
                                                        py::arg("source_node_pem_data") = pem);
    py::tuple got = self.attr("create_worker")(target);
    py::object worker_id = got[1];
    if (worker_id.is_none()) worker_id = py::int_(0);
    return self.attr("get_op_result")(py::arg("request") = request, py::arg("node") = target,
                                      py::arg("worker_id") = worker_id);
}

}  // namespace callhub
