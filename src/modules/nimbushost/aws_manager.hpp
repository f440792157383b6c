// The EC2 node manager, split by concern: the class frame and the shared
// helpers (aws_manager.cpp), worker images, launch, listing and life cycle,
// key pairs and the workers' security group. Every operation builds its own
// client through the instance's `_get_client`, so tests and subclasses that
// replace it see every request.
#pragma once
#include "nimbushost.hpp"

#include <initializer_list>

namespace nimbushost::aws {
using qvkit::Body;

// self._get_client()
py::object client(py::handle self);
// self.logger.<level>(message[, exc_info=True])
void log(py::handle self, const char* level, py::handle message, bool exc_info = false);
// True for botocore's ClientError (a request that EC2 refused or failed).
bool is_client_error(py::error_already_set& e);
// The "Error" map of a client error's answer, or None when it has none.
py::object error_map(py::error_already_set& e);
// The "Code" of that map, or None.
py::object error_code(py::error_already_set& e);
// "PublicDnsName" when it is a text of at least 5 characters, else "PrivateDnsName".
py::object dns_address(py::handle instance);
// [{"Name": name, "Values": [value]}] appended to `filters`.
void add_filter(py::list& filters, const char* name, py::handle value);
// The identifier a request answered with: text or None, anything else a TypeError.
py::object checked_id(py::object id, const char* what);

// aws_images.cpp
py::object list_instance_templates(const qvkit::Args& a);
// aws_launch.cpp
py::object launch_node(const qvkit::Args& a);
// aws_nodes.cpp
py::object list_instances(const qvkit::Args& a);
py::object start_node(const qvkit::Args& a);
py::object stop_node(const qvkit::Args& a);
py::object terminate_node(const qvkit::Args& a);
py::object list_instance_types(const qvkit::Args& a);
// aws_key_pairs.cpp
py::object create_key_pair(const qvkit::Args& a);
py::object delete_key_pair(const qvkit::Args& a);
// aws_security_group.cpp
py::object get_default_vpc_id(const qvkit::Args& a);
py::object get_security_group_id(const qvkit::Args& a);
py::object create_security_group(const qvkit::Args& a);
py::object list_inbound_security_group_rules(const qvkit::Args& a);
py::object add_inbound_security_group_rules(const qvkit::Args& a);
py::object check_and_get_security_group_id(const qvkit::Args& a);
py::object add_not_existing_inbound_rules(const qvkit::Args& a);

}  // namespace nimbushost::aws
