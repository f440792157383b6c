// Listing the user's worker instances and moving one through its life cycle.
#include "aws_manager.hpp"

namespace nimbushost::aws {
using namespace qvkit;

namespace {

// Turns EC2's instance records into AWSCloudNode objects and sends the start, reboot, stop and
// terminate requests. Listing finds the user's workers by the username tag set at launch, and
// node_of translates each record. The life-cycle calls act on one instance id, log EC2's answer
// and let a refused request reach the caller as an exception.
py::list one(py::handle value) { return py::list(py::make_tuple(value)); }

// First catalogue type of that name, or None (the node then takes the placeholder).
py::object catalogue_type(py::handle instance_type) {
    for (py::handle type_def : global("CloudInstances").attr("instance_type_list")) {
        // The comparison can run Python code; a negative value means it raised, and that exception
        // must be passed on.
        int same = PyObject_RichCompareBool(py::object(type_def.attr("instance_type")).ptr(), instance_type.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        // Takes a reference of its own, because the loop's handle does not keep the entry alive
        // after the return.
        if (same) return py::reinterpret_borrow<py::object>(type_def);
    }
    return py::none();
}

// "running" -> "Running", "shutting-down" -> "Shutting-down".
py::object capitalised(py::handle state) {
    // bytes have a capitalize method too, so without this check a wrong type could slip through to
    // the state lookup.
    if (!PyUnicode_Check(state.ptr()))
        raise(PyExc_TypeError, std::string("instance state name must be str, not ") + Py_TYPE(state.ptr())->tp_name);
    return state.attr("capitalize")();
}

// Type, state and instance id are required, and a record without one raises. Tags, profile and key
// pair are optional.
py::object node_of(py::handle self, py::handle instance) {
    py::object type_def = catalogue_type(instance["InstanceType"]);
    py::object state_text = capitalised(instance["State"]["Name"]);
    // "-" stays in place for an instance that lacks the tag.
    py::object uuid = py::str("-"), name = py::str("-");
    if (instance.contains("Tags")) {
        for (py::handle tag : instance["Tags"]) {
            py::object key = tag["Key"];
            if (py::str("quorvane_uuid").equal(key)) uuid = tag["Value"];
            else if (py::str("Name").equal(key)) name = tag["Value"];
        }
    }
    py::object dns = dns_address(instance);
    py::object profile = py::none();
    // EC2 reports the profile by its ARN, so the name has to be taken out of it.
    if (instance.contains("IamInstanceProfile"))
        profile = global("ObjectMetaTextUtil").attr("get_profile_name_from_arn")(instance["IamInstanceProfile"]["Arn"]);
    // None for an instance that was launched without a key pair.
    py::object key_pair = instance.attr("get")("KeyName");
    py::object state = global("NodeState").attr("from_aws_value")(state_text);
    return global("AWSCloudNode")(py::arg("region") = self.attr("region"), py::arg("instance_id") = instance["InstanceId"],
                                  py::arg("uuid") = uuid, py::arg("name") = name, py::arg("instance_type_def") = type_def,
                                  py::arg("dns_address") = dns, py::arg("state") = state,
                                  py::arg("instance_profile_name") = profile, py::arg("key_pair_name") = key_pair);
}

}  // namespace

py::object list_instances(const Args& a) {
    py::handle self = a[0];
    py::object ec2 = client(self);
    py::list filters;
    // The tag name must match the one written in aws_launch.cpp. There is no filter on state, so
    // stopped workers are listed, as are terminated ones for as long as EC2 still reports them.
    add_filter(filters, "tag:quorvane_username", self.attr("username"));
    py::object response = ec2.attr("describe_instances")(py::arg("Filters") = filters);
    py::list nodes;
    // EC2 groups instances by the launch request that made them; the two loops flatten the groups
    // into one list.
    for (py::handle reservation : response["Reservations"])
        for (py::handle instance : reservation["Instances"]) nodes.append(node_of(self, instance));
    return py::make_tuple(nodes, success_result());
}

// a[3] selects a reboot instead of a start, and a[2] asks to wait until the status checks pass.
py::object start_node(const Args& a) {
    check_declared_texts("start_node", a);
    py::handle self = a[0];
    py::object ec2 = client(self);
    const char* request = truthy(a[3]) ? "reboot_instances" : "start_instances";
    py::object response = ec2.attr(request)(py::arg("InstanceIds") = one(a[1]), py::arg("DryRun") = false);
    log(self, "debug", response);
    if (truthy(a[2])) {
        log(self, "debug", py::str("Waiting until AWS states Cloud Worker is ready"));
        // The request has already been accepted at this point, so a failed wait is logged and the
        // call still returns normally.
        try {
            ec2.attr("get_waiter")("instance_status_ok").attr("wait")(py::arg("InstanceIds") = one(a[1]));
            log(self, "debug", py::str("AWS stated Cloud Worker is ready"));
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
            HandledScope handled(e);
            log(self, "error", py::str("AWS wait failed."), true);
        }
    }
    return py::none();
}

py::object stop_node(const Args& a) {
    check_declared_texts("stop_node", a);
    py::handle self = a[0];
    // Force makes EC2 stop the instance without waiting for a clean shutdown, so data the worker
    // has not yet written to disk can be lost. The call returns before the instance has stopped.
    py::object response = client(self).attr("stop_instances")(py::arg("InstanceIds") = one(a[1]), py::arg("Hibernate") = false,
                                                             py::arg("DryRun") = false, py::arg("Force") = true);
    log(self, "debug", response);
    return py::none();
}

// Returns a bare result, not a tuple as the listing does. The answer arrives while the instance is
// still shutting down.
py::object terminate_node(const Args& a) {
    check_declared_texts("terminate_node", a);
    py::handle self = a[0];
    py::object response = client(self).attr("terminate_instances")(py::arg("InstanceIds") = one(a[1]), py::arg("DryRun") = false);
    log(self, "debug", response);
    return success_result();
}

py::object list_instance_types(const Args&) { return py::make_tuple(py::list(), success_result()); }

}  // namespace nimbushost::aws
