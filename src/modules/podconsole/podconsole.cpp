// Module start-up: the names the client uses, then the reply converter and
// the client with their operations in order.
#include "podconsole.hpp"

#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace podconsole {
using namespace qvkit;


// Python's container[key] for a C string key. PyObject_GetItem works on any object with item
// access and returns a new reference, which steal takes over without adding another count.
py::object item(py::handle container, const char* key) {
    return steal(PyObject_GetItem(container.ptr(), py::str(key).ptr()));
}

// PyNumber_Add follows Python's own rules for +, so text plus something that is not text is a
// TypeError and nothing is converted silently. get_auth_header uses it to put "Bearer " before the
// token, and get_response_err_details to join messages.
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

}  // namespace podconsole

// Runs once when the module is imported. The names are placed first and the two classes after
// them. The operations ask for most of these names through global() inside their bodies, so the
// lookup happens when an operation is called, not here; renaming an entry breaks the operation and
// not the import.
QV_MODULE(podconsole, m) {
    using namespace podconsole;
    using qvkit::import_from;
    using qvkit::opt;
    using qvkit::req;

    import_from(m, "datetime", {"datetime"});
    // The whole module is bound and not single functions, because send_with picks get, post or
    // delete from it by name at call time.
    m.attr("requests") = py::module_::import("requests");
    import_from(m, "quorvanecore.wirebase", {"ConnConf", "ConnConfClassFactory"});
    import_from(m, "quorvanecore.wirepods", {"K8sClusterDefinition"});
    // K8sRegion is what client_init checks its argument against, NodeState translates pod states,
    // and K8sCloudNode is the class a pod record is turned into.
    import_from(m, "quorvanecore.nimbusmodel",
                {"K8sRegion", "CloudNode", "NodeState", "CloudInstanceTypeDef", "K8sCloudNode", "CloudInstanceConfig",
                 "InstanceTemplate", "DefinedConnection"});
    import_from(m, "quorvanecore.basesettings", {"log_manager_glbl"});
    // OPResult and OPResultErrorCode carry the outcome of a failed reply: get_exception_op_result
    // starts from UNKNOWN and moves to UNAUTHORIZED_OPERATION for a 401.
    import_from(m, "quorvanecore.basetypes", {"OPResult", "OPResultErrorCode", "QVNConn"});
    // client_init creates one of these for each client. The same object is later handed to every
    // node the client builds, as its passmint.
    import_from(m, "quorvanecore.passmint", {"K8sTokenManager"});
    // launch_node reads the automatic shutdown minutes from this object on each launch, so a
    // changed setting applies to the next worker.
    import_from(m, "quorvanecore.hostprefs", {"hostprefs_glbl"});
    // get_auth_header matches token errors against this class; it is the one error there that does
    // not stop the request.
    import_from(m, "quorvanecore.toolbelt", {"UnauthorizedError"});

    // Default values shared by the signatures below. None, True and the empty string are
    // immutable, so one object can serve many calls without a change leaking from one call to the
    // next.
    py::object none = py::none();
    py::object yes = py::bool_(true);
    py::object empty = py::str("");

    // client_init creates an instance of this class by name for each client, so the name given
    // here must match the one it passes to global().
    qvkit::ClassBuilder conv(m, "K8sResponseConverter");
    // The order of each parameter list is the order in which the C++ function reads its arguments.
    // For convert_pod_dict_to_nimbushost, a[1] is pod, a[2] port, a[3] region and a[4] passmint. A
    // static method has no self, so its first real argument is a[0]. Moving a parameter or
    // changing the kind of method means changing the indexes too.
    conv.method("__init__", {"self"}, converter_init)
        .method("convert_pod_dict_to_nimbushost",
                {"self", req("pod").dict(), req("port").integer(), "region", "passmint"},
                convert_pod_dict_to_nimbushost)
        .staticmethod("convert_pod_state_to_node_state", {"pod_state"}, convert_pod_state_to_node_state)
        .staticmethod("convert_worker_node_type_dict_to_instance_type", {req("wn_type_dict").dict()},
                      convert_worker_node_type)
        .staticmethod("convert_worker_node_template_dict_to_instance_template",
                      {req("wn_template_dict").dict(), "region"}, convert_worker_node_template)
        .staticmethod("convert_conn_dict_to_defined_connection", {req("conn_dict").dict(), "region"}, convert_conn_dict)
        .staticmethod("_get_conn_conf_class", {"conn_type"}, get_conn_conf_class)
        .staticmethod("get_response_err_details", {"response", opt("msg", empty), opt("details", empty)},
                      get_response_err_details)
        .method("get_exception_op_result", {"self", "response", opt("msg", empty), opt("details", empty)},
                get_exception_op_result);
    conv.build();

    qvkit::ClassBuilder cls(m, "K8sConsoleClient");
    // Here a[0] is self in each operation. Optional parameters reach the function as the default
    // given here: terminate_node sees None for a missing stop_reason and puts "api_requested" in
    // its place, and launch_node leaves additional_params out of the form when it is None.
    cls.method("__init__", {"self", "region"}, client_init)
        .method("_get_auth_header", {"self"}, get_auth_header)
        .method("_get_console_api_url", {"self", req("api_name").text().or_none()}, get_console_api_url)
        .method("_get_services_api_url", {"self", req("api_name").text().or_none()}, get_services_api_url)
        .method("get_nimbushosts", {"self"}, get_nimbushosts)
        .method("launch_node", {"self", "instance_type_def", "instance_config", opt("additional_params", none)},
                launch_node)
        .method("terminate_node", {"self", req("instance_id").text().or_none(), opt("stop_reason", none).text()},
                terminate_node)
        .method("get_cluster_definition", {"self"}, get_cluster_definition)
        .method("change_password",
                {"self", req("email").text().or_none(), req("old_password").text().or_none(),
                 req("new_password").text().or_none()},
                change_password)
        .method("reset_password",
                {"self", req("email").text().or_none(), opt("temp_code", empty), opt("new_password", none)},
                reset_password)
        .method("list_instance_types", {"self"}, list_instance_types)
        .method("list_instance_templates", {"self"}, list_instance_templates)
        .method("create_connection",
                {"self", req("name").text().or_none(), "conn_conf", "tree_path", opt("can_write", yes)},
                create_connection)
        .method("update_connection",
                {"self", req("conn_uuid").text().or_none(), req("name").text().or_none(), "conn_conf", "tree_path",
                 opt("can_write", yes)},
                update_connection)
        .method("get_connections", {"self"}, get_connections)
        .method("get_connection_by_uuid", {"self", req("conn_uuid").text().or_none()}, get_connection_by_uuid)
        .method("delete_connection", {"self", req("conn_uuid").text().or_none()}, delete_connection)
        .method("gpt_get_code",
                {"self", req("user_query").text().or_none(),
                 opt("code_language", py::str("python")).text().or_none(), opt("sample_data", none)},
                gpt_get_code);
    cls.build();
}
