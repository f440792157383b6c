// The workers' security group: found by name in the VPC new workers go to,
// created when missing, and given the required inbound rules it lacks.
#include "aws_manager.hpp"

namespace nimbushost::aws {
using namespace qvkit;

namespace {

// Users' accounts already hold groups of exactly this name.
constexpr const char* kGroupName = "self.quorvane_security_group_name";
constexpr const char* kGroupDescription = "Quorvane AI security group";

bool code_is(py::error_already_set& e, const char* code) {
    py::object found = error_code(e);
    return !found.is_none() && py::str(code).equal(found);
}

// The custom VPC when the custom VPC and subnet are both set, else None.
py::object custom_vpc(py::handle self) {
    py::object settings = self.attr("basesettings");
    py::object vpc = settings.attr("network__aws_custom_vpc");
    if (!truthy(vpc) || !truthy(settings.attr("network__aws_custom_subnet"))) return py::none();
    return vpc;
}

// The VPC a new group goes to; the lookup is narrowed to it too, so a group
// of that name left in another VPC is never paired with this VPC's subnets.
py::object target_vpc(py::handle self) {
    py::object vpc = custom_vpc(self);
    return vpc.is_none() ? py::object(self.attr("_get_default_vpc_id")()) : vpc;
}

py::object not_exists(py::handle name) { return cat({py::str("Security Group : "), name, py::str(" Not Exists")}); }

py::dict permission(py::handle rule) {
    py::dict range;
    range["CidrIp"] = "0.0.0.0/0";
    range["Description"] = rule.attr("description");
    py::dict p;
    p["FromPort"] = rule.attr("from_port");
    p["IpProtocol"] = rule.attr("ip_protocol");
    p["ToPort"] = rule.attr("to_port");
    p["IpRanges"] = py::list(py::make_tuple(range));
    return p;
}

// The required rules the group lacks, each logged as found or not.
py::list missing_rules(py::handle self, py::handle group_id, bool log_each) {
    py::object existing = self.attr("_list_inbound_security_group_rules")(group_id);
    py::list missing;
    for (py::handle required : global("SecurityGroupRules").attr("inbound_list")) {
        py::object match = py::none();
        for (py::handle rule : existing) {
            int same = PyObject_RichCompareBool(rule.ptr(), required.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same) {
                match = py::reinterpret_borrow<py::object>(rule);
                break;
            }
        }
        if (match.is_none()) {
            if (log_each) log(self, "debug", cat({py::str("Inbound Rule Not Found : "), required}));
            missing.append(required);
        } else if (log_each) {
            log(self, "debug", cat({py::str("Inbound Rule Found : "), match}));
        }
    }
    return missing;
}

}  // namespace

py::object get_default_vpc_id(const Args& a) {
    py::list filters;
    add_filter(filters, "isDefault", py::str("true"));
    py::object response = client(a[0]).attr("describe_vpcs")(py::arg("Filters") = filters);
    return checked_id(response["Vpcs"][py::int_(0)]["VpcId"], "VpcId");
}

py::object get_security_group_id(const Args& a) {
    check_str(a[1], "name");
    py::handle self = a[0], name = a[1];
    try {
        py::list filters;
        add_filter(filters, "group-name", name);
        add_filter(filters, "vpc-id", target_vpc(self));
        py::object response = client(self).attr("describe_security_groups")(py::arg("Filters") = filters);
        py::object groups = response.attr("get")("SecurityGroups");
        if (!groups.is_none() && truthy(groups)) return groups[py::int_(0)]["GroupId"];
        log(self, "debug", not_exists(name));
        return py::none();
    } catch (py::error_already_set& e) {
        if (!is_client_error(e)) throw;
        HandledScope handled(e);
        log(self, "debug", not_exists(name), true);
        return py::none();
    }
}

py::object create_security_group(const Args& a) {
    check_str(a[1], "name");
    py::handle self = a[0], name = a[1];
    py::object vpc = target_vpc(self);
    py::object response = client(self).attr("create_security_group")(
        py::arg("Description") = kGroupDescription, py::arg("GroupName") = name, py::arg("VpcId") = vpc);
    log(self, "info", cat({py::str("Security Group : "), name, py::str(" created")}));
    return checked_id(response["GroupId"], "GroupId");
}

py::object list_inbound_security_group_rules(const Args& a) {
    check_str(a[1], "security_group_id");
    py::list filters;
    add_filter(filters, "group-id", a[1]);
    py::object response = client(a[0]).attr("describe_security_group_rules")(py::arg("Filters") = filters);
    py::object rule_type = global("SecurityGroupRule");
    py::list rules;
    for (py::handle rule : response["SecurityGroupRules"]) {
        if (truthy(rule.attr("get")("IsEgress"))) continue;
        rules.append(rule_type(rule["FromPort"], rule["ToPort"], rule["IpProtocol"]));
    }
    return rules;
}

py::object add_inbound_security_group_rules(const Args& a) {
    check_str(a[1], "security_group_id");
    py::list permissions;
    for (py::handle rule : a[2]) permissions.append(permission(rule));
    client(a[0]).attr("authorize_security_group_ingress")(py::arg("GroupId") = a[1], py::arg("IpPermissions") = permissions);
    return py::none();
}

py::object add_not_existing_inbound_rules(const Args& a) {
    check_str(a[1], "security_group_id");
    py::handle self = a[0], group_id = a[1];
    py::list missing = missing_rules(self, group_id, true);
    if (py::len(missing) == 0) {
        log(self, "debug", py::str("All rules exists. Nothing to do"));
        return py::none();
    }
    try {
        self.attr("_add_inbound_security_group_rules")(group_id, missing);
    } catch (py::error_already_set& e) {
        // Another launch added a rule first; EC2 then adds none of the
        // request's rules, so the ones still missing are sent once more.
        if (!is_client_error(e) || !code_is(e, "InvalidPermission.Duplicate")) throw;
        py::list still = missing_rules(self, group_id, false);
        if (py::len(still) > 0) self.attr("_add_inbound_security_group_rules")(group_id, still);
    }
    log(self, "debug", py::str("Added not existing rules"));
    return py::none();
}

py::object check_and_get_security_group_id(const Args& a) {
    py::handle self = a[0];
    py::str name(kGroupName);
    py::object group_id = self.attr("_get_security_group_id")(name);
    if (group_id.is_none() || !truthy(group_id)) {
        log(self, "debug", cat({py::str("Security Group does not exist. Creating : "), name}));
        try {
            group_id = self.attr("_create_security_group")(name);
        } catch (py::error_already_set& e) {
            // A launch racing in a fresh region made it first: take that one.
            if (!is_client_error(e) || !code_is(e, "InvalidGroup.Duplicate")) throw;
            py::object made = self.attr("_get_security_group_id")(name);
            if (made.is_none() || !truthy(made)) throw;
            group_id = made;
        }
    }
    self.attr("_add_not_existing_inbound_rules")(group_id);
    return checked_id(group_id, "security group id");
}

}  // namespace nimbushost::aws
