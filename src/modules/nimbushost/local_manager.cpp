// The node manager of the local container region: its one node is the local
// worker container, reached through a ContainerHelper of its own.
#include "nimbushost.hpp"

namespace nimbushost {
using namespace qvkit;

namespace {

// Turns each life cycle operation into a call on the ContainerHelper that __init__ puts into the
// boxrunner field, and shapes listings as a pair of items and result. The node cache and its lock
// come from NodeManager, whose refresh_node_list calls list_instances here. Launch, start, stop
// and terminate check their declared text arguments before they reach the helper.
py::object helper(const Args& a) { return a[0].attr("boxrunner"); }

// Gives a list of one node or none. No container is still a success, so a refresh then empties the
// cache instead of keeping the old node.
py::object local_list_instances(const Args& a) {
    py::list nodes;
    py::object node = helper(a).attr("get_existing_node")();
    if (!node.is_none()) nodes.append(node);
    return py::make_tuple(nodes, success_result());
}

// True only for a version that is a non-empty str: "" and the number 2 both fail, as does a
// missing config or template.
bool has_version(py::handle config) {
    if (config.is_none()) return false;
    py::object tmpl = config.attr("instance_template");
    if (tmpl.is_none()) return false;
    py::object version = tmpl.attr("version");
    return PyUnicode_Check(version.ptr()) && truthy(version);
}

py::object local_launch_node(const Args& a) {
    check_declared_texts("launch_node", a);
    py::handle config = a[2];
    // Stands before the trial branch, so a trial without a version fails as a real launch would.
    // It is skipped when assertions are switched off.
    if (assertions_enabled()) py_assert(has_version(config), "Version must be provided to start a new local container");
    // A trial launch answers as an EC2 dry run does and starts no container.
    if (truthy(a[5]))
        return py::make_tuple(py::none(),
                              global("OPResult")(py::arg("error") = true,
                                                 py::arg("error_code") = global("OPResultErrorCode").attr("DRY_RUN_OPERATION")));
    // Only the version decides what is started; the instance type, auth, username and additional
    // parameters have no effect here.
    return helper(a).attr("run_qvn_container_image")(config.attr("instance_template").attr("version"));
}

py::object local_start_node(const Args& a) {
    check_declared_texts("start_node", a);
    // The reboot flag is a[3], after self, the instance id and the wait flag, in the declared
    // order.
    helper(a).attr("start_quorvane_container")(py::arg("reboot") = a[3]);
    return py::none();
}

py::object local_stop_node(const Args& a) {
    check_declared_texts("stop_node", a);
    helper(a).attr("stop_quorvane_container")();
    return py::none();
}

py::object local_terminate_node(const Args& a) {
    check_declared_texts("terminate_node", a);
    // The helper's result goes back unchanged, and CloudManager reads its success field to decide
    // whether to mark the node.
    return helper(a).attr("delete_quorvane_container")();
}

// Offers each image version as a template, with the version text as id, name and version, so a
// chosen template can go straight into launch_node. When the helper returns None the list is empty
// and still a success. The creation date is the moment of this call, not the age of the image.
py::object list_instance_templates(const Args& a) {
    py::object versions = helper(a).attr("list_qvn_container_image_versions")();
    py::list templates;
    if (!versions.is_none())
        for (py::handle v : versions)
            templates.append(global("InstanceTemplate")(
                py::arg("instance_template_id") = v, py::arg("name") = v,
                py::arg("created_date") = global("datetime").attr("datetime").attr("now")(),
                py::arg("region") = global("CloudRegions").attr("get_local_container_region")(), py::arg("version") = v));
    return py::make_tuple(templates, success_result());
}

// One fixed default type, found without asking the helper.
py::object list_instance_types(const Args&) {
    py::list types;
    types.append(global("CloudInstances").attr("get_default_local_instance_type")());
    return py::make_tuple(types, success_result());
}

}  // namespace

void register_local_manager(py::module_& m) {
    ClassBuilder cb(m, "LocalContainerNodeManager", py::make_tuple(m.attr("NodeManager")), import_attr("abc", "ABCMeta"));
    cb.method("__init__", {"self", "region"}, [](const Args& a) {
        // Must run: it creates the node list and the lock that the inherited methods use.
        global("NodeManager").attr("__init__")(a[0], a[1]);
        a[0].attr("boxrunner") = global("ContainerHelper")();
        return py::none();
    });
    // Names and defaults come from the shared declaration, which keeps the argument indices in the
    // bodies above valid.
    cb.method("list_instances", declared_params("list_instances"), local_list_instances);
    cb.method("launch_node", declared_params("launch_node"), local_launch_node);
    cb.method("start_node", declared_params("start_node"), local_start_node);
    cb.method("stop_node", declared_params("stop_node"), local_stop_node);
    cb.method("terminate_node", declared_params("terminate_node"), local_terminate_node);
    cb.method("list_instance_templates", declared_params("list_instance_templates"), list_instance_templates);
    cb.method("list_instance_types", declared_params("list_instance_types"), list_instance_types);
    cb.build();
}

}  // namespace nimbushost
