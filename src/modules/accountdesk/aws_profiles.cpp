// AWS default policy lists, roles and EC2 instance profiles.
#include "accountdesk.hpp"
#include "qvkit/values.hpp"

namespace accountdesk {
using namespace qvkit;

namespace {

// The role's trust policy: EC2 may assume it.
constexpr const char* kTrustPolicy =
    R"({"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]})";

// Builds new objects at each call, so two requests do not share a tag list that one of them could
// change.
py::list name_tags() {
    py::dict tag;
    tag["Key"] = "Name";
    tag["Value"] = "quorvane";
    py::list tags;
    tags.append(tag);
    return tags;
}

// Reads each ARN from an attribute of self, so a subclass that overrides a constant changes the
// default lists that name it. The list is new at each call and the caller may alter it.
py::object policy_list(py::handle self, std::initializer_list<const char*> constants) {
    py::list arns;
    for (const char* constant : constants) arns.append(self.attr(constant));
    return arns;
}

// Runs one create request; an object that is there already counts as made.
// True when it was there.
bool create_or_accept(py::handle self, const char* step, py::handle name) {
    // step names a method of self and is looked up there, so an override in a subclass is used.
    try {
        self.attr(step)(name);
        return false;
    } catch (py::error_already_set& e) {
        // Only the error for an existing object counts as success. Anything else is thrown on,
        // because the later steps need the object that this one was meant to create.
        if (!e.matches(self.attr("iam_client").attr("exceptions").attr("EntityAlreadyExistsException"))) throw;
        return true;
    }
}

bool profile_holds_role(py::handle self, py::handle profile, py::handle role) {
    // Needed because a profile left by an interrupted run may still lack its role. IAM permits one
    // role per profile, so the list holds one entry or none, and an empty list gives false.
    py::object reply = self.attr("iam_client").attr("get_instance_profile")(py::arg("InstanceProfileName") = profile);
    for (py::handle entry : reply[py::str("InstanceProfile")][py::str("Roles")])
        if (py_equal(entry[py::str("RoleName")], role)) return true;
    return false;
}

}  // namespace

// Adds the operations meant for callers. They reach the underscore methods by name through self,
// and those are added by add_aws_profile_steps, so a working class needs both functions.
void add_aws_profiles(ClassBuilder& cb) {
    py::object str = str_t();
    py::object str_list = list_of(str);
    py::object none = py::none();
    cb.method("get_default_admin_policies", {"self"},
              [](const Args& a) {
                  return policy_list(a[0], {"EC2_FULL_ACCESS_POLICY_ARN", "S3_FULL_ACCESS_POLICY_ARN", "IAM_FULL_ACCESS_POLICY_ARN"});
              },
              str_list);
    cb.method("get_default_user_policies", {"self"},
              [](const Args& a) {
                  // The same three ARNs as in the admin list above; a change meant for users alone
                  // belongs in this list.
                  return policy_list(a[0], {"EC2_FULL_ACCESS_POLICY_ARN", "S3_FULL_ACCESS_POLICY_ARN", "IAM_FULL_ACCESS_POLICY_ARN"});
              },
              str_list);
    // Leaves out the IAM policy that the two lists above contain, so a profile given this list
    // does not receive full IAM access through it.
    cb.method("get_default_user_instance_profile_policies", {"self"},
              [](const Args& a) { return policy_list(a[0], {"EC2_FULL_ACCESS_POLICY_ARN", "S3_FULL_ACCESS_POLICY_ARN"}); },
              str_list);
    cb.method("instance_profile_exists", {req("self"), req("name", str)},
              [](const Args& a) {
                  check_str(a[1], "name");
                  py::object name = py::reinterpret_borrow<py::object>(a[1]);
                  py::object iam = a[0].attr("iam_client");
                  try {
                      // The reply is dropped, since only success or failure matters.
                      // NoSuchEntityException gives False and other errors are thrown on, so a
                      // refused request is not read as an absent profile.
                      iam.attr("get_instance_profile")(py::arg("InstanceProfileName") = name);
                  } catch (py::error_already_set& e) {
                      if (!e.matches(iam.attr("exceptions").attr("NoSuchEntityException"))) throw;
                      log(a[0].attr("logger"), "debug", str_cat({py::str("Instance Profile name : "), name, py::str(" not exists")}));
                      return py::object(py::bool_(false));
                  }
                  log(a[0].attr("logger"), "debug", str_cat({py::str("Instance Profile name : "), name, py::str(" already exists")}));
                  return py::object(py::bool_(true));
              },
              builtin("bool"));
    cb.method("create_instance_profile", {req("self"), req("name", str), req("policy_arn_list", str_list)},
              [](const Args& a) {
                  check_str(a[1], "name");
                  py::handle self = a[0];
                  py::handle name = a[1];
                  // A run that stopped half-way left some of these behind; the
                  // next run completes it instead of failing on them.
                  create_or_accept(self, "_create_role", name);
                  bool profile_was_there = create_or_accept(self, "_create_instance_profile", name);
                  // A profile made just now has no role, so the first test is enough and the
                  // lookup is skipped. One that was there is asked first, because IAM refuses a
                  // second role in a profile. Example: a run stopped after creating the profile;
                  // the next one finds it, sees no role in it and adds the role here.
                  if (!profile_was_there || !profile_holds_role(self, name, name))
                      self.attr("_add_role_to_instance_profile")(name, name);
                  // Policies hang on the role and not on the profile, so this step needs the role
                  // from above. Passing the profile's name works because role and profile share
                  // it.
                  self.attr("attach_policy_to_instance_profile")(name, a[2]);
                  return py::none();
              },
              none);
    cb.method("attach_policy_to_instance_profile", {req("self"), req("name", str), req("policy_arn_list", str_list)},
              [](const Args& a) {
                  check_str(a[1], "name");
                  // A copy of its own: each attachment runs Python code that may change the caller's list.
                  py::list arns = py::reinterpret_steal<py::list>(PySequence_List(text_list_arg(a[2], "policy_arn_list").ptr()));
                  // PySequence_List returns null with a Python error set when it fails; the loop
                  // below must not run on a null list.
                  if (!arns) throw py::error_already_set();
                  // Attaches in list order, using the profile's name as the role's name. An error
                  // stops the loop and leaves the earlier attachments in place, and an empty list
                  // sends no request.
                  for (py::handle arn : arns) a[0].attr("_attach_role_policy")(a[1], arn);
                  return py::none();
              },
              none);
}

// Each of these steps sends one request and lets the AWS error through unchanged. create_or_accept
// depends on that: it has to see EntityAlreadyExistsException itself to tell an existing object
// from a failure.
void add_aws_profile_steps(ClassBuilder& cb) {
    py::object str = str_t();
    py::object none = py::none();
    cb.method("_create_role", {req("self"), req("name", str)},
              [](const Args& a) {
                  check_str(a[1], "name");
                  // IAM expects the trust policy as JSON text, not as a dict, so the constant is
                  // passed as a string. Without that policy, EC2 instances could not take on the
                  // role.
                  a[0].attr("iam_client").attr("create_role")(py::arg("RoleName") = a[1],
                                                              py::arg("AssumeRolePolicyDocument") = py::str(kTrustPolicy),
                                                              py::arg("Tags") = name_tags());
                  return py::none();
              },
              none);
    cb.method("_create_instance_profile", {req("self"), req("name", str)},
              [](const Args& a) {
                  check_str(a[1], "name");
                  a[0].attr("iam_client").attr("create_instance_profile")(py::arg("InstanceProfileName") = a[1],
                                                                          py::arg("Tags") = name_tags());
                  return py::none();
              },
              none);
    cb.method("_add_role_to_instance_profile", {req("self"), req("role_name", str), req("instance_profile_name", str)},
              [](const Args& a) {
                  check_str(a[1], "role_name");
                  check_str(a[2], "instance_profile_name");
                  // The role comes first among this method's parameters and the profile second.
                  // create_instance_profile passes one name for both, so a mix-up would not show
                  // there.
                  a[0].attr("iam_client").attr("add_role_to_instance_profile")(py::arg("InstanceProfileName") = a[2],
                                                                               py::arg("RoleName") = a[1]);
                  return py::none();
              },
              none);
    cb.method("_attach_role_policy", {req("self"), req("role_name", str), req("policy_arn", str)},
              [](const Args& a) {
                  check_str(a[1], "role_name");
                  check_str(a[2], "policy_arn");
                  a[0].attr("iam_client").attr("attach_role_policy")(py::arg("RoleName") = a[1], py::arg("PolicyArn") = a[2]);
                  return py::none();
              },
              none);
}

}  // namespace accountdesk
