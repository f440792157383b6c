// Launch of one worker instance with its bootstrap user data.
#include "aws_manager.hpp"

namespace nimbushost::aws {
using namespace qvkit;

namespace {

// Launch settings as JSON, then UTF-8, then standard Base64: one shell word.
py::object encoded_settings(py::handle settings) {
    // An empty dict becomes "{}" and then "e30=". A value that JSON cannot write raises here,
    // before an instance is requested.
    py::object json = import_attr("json", "dumps")(settings);
    py::object raw = import_attr("base64", "b64encode")(json.attr("encode")("utf-8"));
    // b64encode returns bytes, while the script around it is put together as text.
    return raw.attr("decode")("ascii");
}

// Yields one shell line that writes the number of seconds to a file on the worker, or an empty
// text for zero and below. With 30 the line starts with echo '30'; with 0 the script just has a
// blank line in that place.
py::object profiler_line(py::handle self) {
    py::object seconds = self.attr("basesettings").attr("development_settings__profiler_node_second");
    if (!(seconds > py::int_(0))) return py::str("");
    log(self, "warning", cat({py::str("Profiler requested! Node will run profiler for "), seconds, py::str(" seconds and quit")}));
    return cat({py::str("echo '"), seconds, py::str("' > /home/ubuntu/.quorvane/profile.requested")});
}

// A custom subnet counts only from 10 characters on.
py::object subnet(py::handle self) {
    py::object custom = self.attr("basesettings").attr("network__aws_custom_subnet");
    // None, an empty text and a text of 9 characters all give "", which makes run_request leave
    // out SubnetId.
    if (custom.is_none() || !truthy(custom) || py::len(custom) < 10) return py::str("");
    return custom;
}

py::dict tag(const char* key, py::handle value) {
    py::dict t;
    t["Key"] = key;
    t["Value"] = value;
    return t;
}

// Builds the keyword arguments for run_instances. It gets launch_node's own argument list, so the
// positions must follow the declared parameters: a[1] is the type, a[2] the configuration, a[4]
// the username for the tag and a[5] the dry-run flag.
py::dict run_request(py::handle self, const Args& a, py::handle group_id, py::handle user_data) {
    py::handle type_def = a[1], config = a[2];
    py::dict request;
    py::dict ebs;
    ebs["VolumeSize"] = config.attr("disk_size");
    ebs["VolumeType"] = "gp3";
    py::dict device;
    device["DeviceName"] = "/dev/sda1";
    device["Ebs"] = ebs;
    request["BlockDeviceMappings"] = py::list(py::make_tuple(device));
    // On a dry run EC2 starts nothing and answers with the error DryRunOperation, which
    // launch_node turns into a result.
    request["DryRun"] = a[5];
    request["ImageId"] = config.attr("instance_template").attr("instance_template_id");
    request["InstanceType"] = type_def.attr("instance_type");
    request["KeyName"] = config.attr("key_pair_name");
    // Both counts are 1, so EC2 starts exactly one instance or fails; launch relies on this when
    // it reads the first entry of the answer.
    request["MaxCount"] = 1;
    request["MinCount"] = 1;
    // Passed as plain text, because boto3 does the Base64 encoding of user data for run_instances
    // itself.
    request["UserData"] = user_data;
    request["SecurityGroupIds"] = py::list(py::make_tuple(group_id));
    // EC2 refuses an empty profile name or subnet id: both are left out then.
    py::object profile = config.attr("get_safe_instance_profile_name")();
    if (truthy(profile)) {
        py::dict named;
        named["Name"] = profile;
        request["IamInstanceProfile"] = named;
    }
    py::object subnet_id = subnet(self);
    if (truthy(subnet_id)) request["SubnetId"] = subnet_id;
    py::dict tagging;
    tagging["ResourceType"] = "instance";
    // These keys are a contract with aws_nodes.cpp: list_instances filters on quorvane_username,
    // and node_of reads quorvane_uuid and Name back. Renaming one here would hide running workers
    // or show them with "-".
    tagging["Tags"] = py::list(py::make_tuple(tag("quorvane_uuid", config.attr("uuid")), tag("Name", config.attr("name")),
                                           tag("quorvane_username", a[4])));
    request["TagSpecifications"] = py::list(py::make_tuple(tagging));
    return request;
}

py::object launch(const Args& a) {
    py::handle self = a[0], type_def = a[1], config = a[2];
    py::object ec2 = client(self);
    // Checked ahead of the security group step, which may create a group or add rules, so a
    // missing or zero size is found before the account is changed.
    py_assert(truthy(config.attr("disk_size")), "No disk size provided");
    // Called through the instance, so a replacement in a subclass takes effect. A dry run passes
    // through this step too.
    py::object group_id = self.attr("_check_and_get_security_group_id")();
    py::object settings = encoded_settings(config.attr("launch_instance_settings"));
    py::object profiler = profiler_line(self);
    // The "#!" must be the very first characters, or the image's start-up would not run the text
    // as a script. The encoded settings are the single argument of the bootstrap script.
    py::object user_data = cat({py::str("#!/bin/bash\n\n"), profiler, py::str("\nsh /home/ubuntu/.quorvane/prepare_nimbushost.sh "),
                                 settings, py::str("\n\n")});
    py::object response = ec2.attr("run_instances")(**run_request(self, a, group_id, user_data));
    log(self, "debug", cat({py::str("Start new Cloud Worker response:\n "), response}));

    py::object instance = response["Instances"][py::int_(0)];
    py::object instance_id = instance["InstanceId"];
    // Built from the answer to the launch request and not refreshed later, so the state stays
    // STARTING and the DNS name is the one known at launch, even after the wait below.
    py::object node = global("AWSCloudNode")(
        py::arg("region") = self.attr("region"), py::arg("instance_id") = instance_id, py::arg("instance_type_def") = type_def,
        py::arg("uuid") = config.attr("uuid"), py::arg("name") = config.attr("name"),
        py::arg("dns_address") = dns_address(instance), py::arg("state") = global("NodeState").attr("STARTING"),
        py::arg("key_pair_name") = config.attr("key_pair_name"));
    // The waiter polls until the instance passes its status checks, which comes later than the
    // "running" state, so this call can block for minutes.
    if (truthy(a[6])) {
        log(self, "debug", py::str("Waiting until AWS states Cloud Worker is ready"));
        ec2.attr("get_waiter")("instance_status_ok").attr("wait")(py::arg("InstanceIds") = py::list(py::make_tuple(instance_id)));
        log(self, "debug", py::str("AWS stated Cloud Worker is ready"));
    }
    return py::make_tuple(node, success_result());
}

}  // namespace

// Wraps launch so that EC2's refusals come back as a tuple of None and an error result, while
// other exceptions go on to the caller.
py::object launch_node(const Args& a) {
    check_declared_texts("launch_node", a);
    try {
        return launch(a);
    } catch (py::error_already_set& e) {
        if (!is_client_error(e)) throw;
        py::object result = global("OPResult");
        py::object code = error_code(e);
        // Tested before the logging below, so a dry run that would have succeeded leaves no error
        // in the log, though its result still has error set to true.
        if (!code.is_none() && py::str("DryRunOperation").equal(code))
            return py::make_tuple(py::none(), result(py::arg("error") = true,
                                                     py::arg("error_code") = global("OPResultErrorCode").attr("DRY_RUN_OPERATION")));
        HandledScope handled(e);
        log(a[0], "error", py::str("Exception occurred when tyring to starting Cloud Worker"), true);
        // An answer without an "Error" map or message still names the failure.
        py::object err = error_map(e);
        py::object msg = err.is_none() ? py::none() : py::object(err.attr("get")("Message"));
        // With no "Error" map, or a map without "Message", the exception's own text becomes the
        // message.
        if (msg.is_none()) msg = py::str(e.value());
        return py::make_tuple(py::none(), result(py::arg("error") = true, py::arg("msg") = msg));
    }
}

}  // namespace nimbushost::aws
