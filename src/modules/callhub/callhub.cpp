// Module start-up: the names the API manager uses, the two classes with
// their members in order, then the process-wide callhub_glbl. Also the
// small helpers every concern shares.
#include "callhub.hpp"

#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace callhub {
using namespace qvkit;

// A client that is given makes the other two irrelevant. The node is tested for truth but the
// worker id only for None, because worker 0 is a real worker: a node with id 0 passes, a node with
// id None fails.
void require_address(py::handle socketlink, py::handle node, py::handle worker_id) {
    if (truthy(socketlink)) return;
    py_assert(truthy(node) && !worker_id.is_none(),
              "If no socketlink is provided Cloud Worker and worker_id must be provided");
}

// Checks the address first, so the factory is never called with an incomplete one. A given client
// is returned as it is, even if a node or worker id came with it. The factory is looked up on
// self, so a replacement set on the instance or a subclass is used.
py::object client_for(py::handle self, py::handle socketlink, py::handle node, py::handle worker_id) {
    require_address(socketlink, node, worker_id);
    if (truthy(socketlink)) return py::reinterpret_borrow<py::object>(socketlink);
    return self.attr("api_get_socketlink")(node, worker_id);
}

// Passes the ids through unchanged; the None default is how a caller asks for the whole node.
void drop_spares(py::handle self, py::handle node_uuid, py::handle worker_ids) {
    self.attr("cloud_manager").attr("drop_from_socketlink_pool")(node_uuid, worker_ids);
}

namespace {

// The shared objects are looked up once, at construction, and kept on the instance. They must
// already be bound in the module by then, and rebinding a module name later does not affect an
// existing manager.
py::object init(const Args& a) {
    py::handle self = a[0];
    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    self.attr("basesettings") = global("basesettings_glbl");
    self.attr("hostprefs") = global("hostprefs_glbl");
    self.attr("cloud_manager") = global("cloud_manager_glbl");
    return py::none();
}

// The order of each parameter list is a contract with its handler, which reads its arguments by
// index. In launch_node, for example, self is a[0] and wait_until_ready is a[6]; inserting a
// parameter before it would shift that index without any compile error.
void register_api_manager(py::module_& m) {
    py::object none = py::none(), yes = py::bool_(true), no = py::bool_(false);
    // One signature shared by get_str, get_response, get_df and get_op_result. A change here
    // changes all four, and their handlers must follow.
    std::vector<Param> relay = {"self",          "request",           opt("node", none),   opt("worker_id", none),
                                opt("socketlink", none), opt("reconnect", yes), opt("auto_shutdown", yes),
                                opt("compress", yes)};
    // The common end of the upload and download signatures. There is no worker_id in it, unlike in
    // the relays.
    std::vector<Param> transfer_tail = {opt("recursive", no), opt("skip_unmodified_files", yes), opt("node", none),
                                        opt("socketlink", none)};
    // The head is taken by value, so appending leaves the shared tail intact for the next call.
    // For upload_files the four head entries take indexes 0 to 3, which puts recursive at 4 and
    // socketlink at 7.
    auto with_tail = [&](std::vector<Param> head) {
        head.insert(head.end(), transfer_tail.begin(), transfer_tail.end());
        return head;
    };

    ClassBuilder cb(m, "APIManager");
    cb.method("__init__", {"self"}, init);
    // A static method has no self, so its handler finds node at a[0]. client_for can still call it
    // through an instance with just the node and the worker id.
    cb.staticmethod("api_get_socketlink", {"node", opt("worker_id", none), opt("client_timeout_sec", none)},
                    api_get_socketlink);
    cb.method("get_str", relay, get_str);
    cb.method("get_response", relay, get_response);
    cb.method("ping",
              {"self", opt("node", none), opt("worker_id", none), opt("socketlink", none), opt("reconnect", yes),
               opt("auto_shutdown", yes)},
              ping);
    cb.method("view_logs",
              {"self", opt("view_quorvane_log", yes), opt("view_quorvane_audit_log", yes), opt("log_size_mb", py::int_(10)),
               opt("node", none), opt("worker_id", none), opt("socketlink", none)},
              view_logs);
    // Its one argument is given by position only.
    cb.arg_style(ArgStyle::Compiled);
    cb.staticmethod("is_webs_error", {"op_result"}, is_webs_error);
    // The style stays in force for the registrations that follow, so it has to be set back before
    // get_df and the rest, which accept keywords.
    cb.arg_style(ArgStyle::Python);
    cb.method("get_df", relay, get_df);
    cb.method("get_op_result", relay, get_op_result);
    cb.method("start_multipart_node_to_app",
              {"self", "request", "node_to_app_receive_handler", opt("node", none), opt("worker_id", none),
               opt("socketlink", none), opt("reconnect", yes), opt("compress", yes)},
              start_multipart_node_to_app);
    cb.method("upload_files", with_tail({"self", "client_path_list", "node_path", opt("client_path_to_cut", none)}),
              upload_files);
    cb.method("download_files",
              with_tail({"self", "node_path_list", "client_dir_path", opt("node_path_to_cut", none)}), download_files);
    // Here socketlink comes first, before node and worker_id, the reverse of the relays.
    // Positional callers depend on that order.
    cb.staticmethod("clone_logs", {opt("socketlink", none), opt("node", none), opt("worker_id", none)}, clone_logs);
    cb.method("launch_node",
              {"self", "region", "instance_type_def", "instance_config", opt("auth", none), opt("username", none),
               opt("wait_until_ready", no), opt("wait_until_cloud_provider_ready", no), opt("additional_params", none)},
              launch_node);
    // auth is required here and comes right after region, so it is a[2]; in launch_node it is
    // optional and sits at a[4]. The two handlers therefore cannot share index numbers.
    cb.method("try_launch_node",
              {"self", "region", "auth", "instance_type_def", "instance_config",
               opt("wait_until_cloud_provider_ready", no)},
              try_launch_node);
    cb.method("_get_default_instance_template", {"self", "region", "auth", "is_gpu"}, get_default_instance_template);
    cb.method("wait_until_node_to_be_ready",
              {"self", "region", "instance_id", opt("auth", none), opt("username", none), opt("initial_wait_secs", none),
               opt("wait_until_cloud_provider_ready", no)},
              wait_until_node_to_be_ready);
    cb.method("start_node",
              {"self", "region", "auth", "instance_id", opt("wait_until_cloud_provider_ready", no), opt("reboot", no)},
              start_node);
    cb.method("stop_node", {"self", "region", "auth", "instance_id"}, stop_node);
    cb.method("terminate_node", {"self", "region", "auth", "instance_id", opt("stop_reason", none)}, terminate_node);
    cb.method("_add_to_worker_pool", {"self", "node"}, add_to_worker_pool);
    cb.method("_add_to_worker_pool_async", {"self", "node"}, add_to_worker_pool_async);
    cb.method("_create_worker", {"self", "node"}, create_worker_impl);
    cb.method("create_worker", {"self", "node", opt("pool", yes)}, create_worker);
    cb.method("kill_worker", {"self", "node", "worker_id", opt("kill_async", yes), opt("worker_uuid", none)},
              kill_worker);
    cb.method("set_node", {"self", "node"}, set_node);
    // Without kill_async the later arguments move up: worker_uuid is a[3] here but a[4] in
    // kill_worker.
    cb.method("_kill_worker_sync", {"self", "node", "worker_id", opt("worker_uuid", none)}, kill_worker_sync);
    cb.method("kill_workers", {"self", "node", "worker_id_list", opt("kill_async", yes)}, kill_workers);
    cb.method("_kill_workers_sync", {"self", "node", "worker_id_list"}, kill_workers_sync);
    cb.method("restart_node_svc", {"self", "node", opt("restart_reason_to_log", none)}, restart_node_svc);
    cb.method("replicate_node", {"self", "source_node", "target_node"}, replicate_node);
    cb.build();
}

}  // namespace
}  // namespace callhub

// Start-up runs in a fixed order: imported names first, then the two classes, then the shared
// manager. The method bodies look names up in the module when they run, so a name missing here
// fails at the first call that needs it and not at import.
QV_MODULE(callhub, m) {
    using namespace callhub;
    using qvkit::import_from;
    // Whole modules are bound under their own names because the code reaches them that way;
    // launch.cpp, for instance, takes its clock and its sleep from the datetime and time bound
    // here.
    for (const char* name : {"base64", "datetime", "threading", "time"}) m.attr(name) = py::module_::import(name);
    import_from(m, "pandas", {"DataFrame"});
    import_from(m, "quorvanecore.wirebase", {"QVNRequest", "QVNResponse"});
    import_from(m, "quorvanecore.wiredefs",
                {"PingRequest", "ViewLogsRequest", "ViewLogsResponse", "CloneLogsRequest", "CreateWorkerRequest",
                 "CreateWorkerResponse", "KillWorkerRequest", "KillWorkersRequest", "RestartNodeSvcRequest",
                 "ReplicateNodeRequest"});
    // NodeState is read by name in launch.cpp while it waits for a node, so it must stay bound
    // although nothing in this function uses it.
    import_from(m, "quorvanecore.nimbusmodel",
                {"CloudNode", "CloudRegion", "CloudAuth", "CloudInstanceTypeDef", "CloudInstanceConfig", "NodeState",
                 "InstanceTemplate"});
    // The manager's constructor reads this name, as it does the logger, settings and host
    // preferences imported below.
    import_from(m, "quorvanecore.nimbushost", {"cloud_manager_glbl"});
    import_from(m, "quorvanecore.basesettings", {"log_manager_glbl", "basesettings_glbl"});
    import_from(m, "quorvanecore.basetypes", {"OPResult", "CoreDef", "CurrentNodeDeployUtil"});
    import_from(m, "quorvanecore.hostfiles", {"InstanceFilesManager"});
    import_from(m, "quorvanecore.hostprefs", {"hostprefs_glbl"});
    import_from(m, "quorvanecore.socketlink", {"WebSocketClient"});
    register_api_manager(m);
    register_owner(m);
    // Has to be the last step: constructing the manager needs both the finished class and the
    // globals its constructor copies. An exception from the constructor makes the import of the
    // whole module fail.
    m.attr("callhub_glbl") = m.attr("APIManager")();
}
