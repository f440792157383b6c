// The user manager: the front end's entry to cloud users, one new identity
// manager per call.
#include "accountdesk.hpp"

namespace accountdesk {
using namespace qvkit;

namespace {

// A caller of a failed operation gets this fixed sentence as msg, not the exception's own text,
// and the same sentence is the message of the log entry.
constexpr const char* kCredentialsFailed = "An error occurred. Please check your credentials and try again";

// Builds the second half of the (value, result) pair that an operation returns when it succeeds;
// reported_failure builds the whole pair for the other outcome.
py::object success() {
    py::kwargs kw;
    kw["success"] = true;
    return op_result(kw);
}

// The failure path of the operations that report through a result: every
// exception is logged and returned, its texts cleared of secrets first.
py::object reported_failure(py::handle self, py::error_already_set& e, py::list forms) {
    // This has to stay ahead of the log call, since an entry that is already written cannot be
    // cleared afterwards.
    scrub_exception(e.value(), forms);
    HandledScope handled(e);
    log(self.attr("logger"), "error", py::str(kCredentialsFailed), true);
    py::kwargs kw;
    kw["msg"] = py::str(kCredentialsFailed);
    kw["exc_info"] = true;
    // The value half is None, so a caller has to look at the result before using the value; no
    // exception reaches it from here.
    return py::make_tuple(py::none(), op_result(kw));
}

// Goes through the instance's attribute and not straight to the C++ body, so an override in a
// subclass or a patched method is used by every operation below.
py::object iam_manager(py::handle self, py::handle region, py::handle auth) {
    return self.attr("_get_iam_manager")(region, auth);
}

}  // namespace

// CloudUser and IAMManager are looked up while the class is being registered, so both must already
// exist in the module by then. AWSIAMManager is looked up inside the method body and is needed
// only at the first call.
void register_user_manager(py::module_& m) {
    py::object str = str_t();
    py::object region_t = model_type("CloudRegion");
    py::object auth_t = model_type("CloudAuth");
    py::object user = global("CloudUser");
    py::object typing_tuple = import_attr("typing", "Tuple");
    py::object opres = basetypes("OPResult");

    ClassBuilder cb(m, "UserManager");
    // The methods read these names through self, so a subclass can replace them. The last one is a
    // format string whose braces take the user name: "alice" gives "quorvane-ec2-role-alice".
    cb.attr("QVN_USER_GROUP", py::str("quorvane-user-group"))
        .attr("QVN_ADMIN_GROUP", py::str("quorvane-admin-group"))
        .attr("QVN_GROUP_CONFIG_POLICY", py::str("quorvane-org-config-policy"))
        .attr("QVN_USER_INSTANCE_PROFILE_NAME_FORMAT", py::str("quorvane-ec2-role-{}"));

    cb.method("__init__", {"self"}, [](const Args& a) {
        a[0].attr("logger") = import_attr("logging", "getLogger")("UserManager");
        return py::none();
    });
    cb.method("_get_iam_manager", {req("self"), req("region", region_t), req("auth", auth_t)},
              [](const Args& a) {
                  py::object cloud = a[1].attr("cloud");
                  // Picks the manager class by the region's cloud. "AWS" is the one value with a
                  // manager, and any other ends in the NotImplementedError below, so a further
                  // cloud needs its own branch here.
                  if (py_equal(cloud, py::str("AWS"))) {
                      // Follows Python's assert: with assertions switched off the check is skipped
                      // and the auth object goes to the manager as it is. The error carries the
                      // type that was passed, which shows what the caller handed in.
                      if (assertions_enabled() && !py::isinstance(a[2], nimbus("AWSCloudAuth"))) {
                          PyErr_SetObject(PyExc_AssertionError, py::type::handle_of(a[2]).ptr());
                          throw py::error_already_set();
                      }
                      return global("AWSIAMManager")(a[1], a[2]);
                  }
                  raise_text(PyExc_NotImplementedError, str_cat({py::str("Cloud Region "), cloud, py::str(" is not supported")}));
              },
              global("IAMManager"));
    cb.method("create_qvn_user",
              {req("self"), req("region", region_t), req("auth", auth_t), req("username", str), req("email", str),
               opt("is_qvn_admin", py::bool_(false), builtin("bool"))},
              [](const Args& a) -> py::object {
                  // Both texts are checked before a manager is built, so a wrong argument raises
                  // to the caller and no cloud call has been made yet.
                  check_str(a[3], "username");
                  check_str(a[4], "email");
                  py::handle self = a[0];
                  // Stands before the try, so an unsupported cloud or a wrong auth type raises to
                  // the caller, while a failure in the steps below comes back as (None, result).
                  py::object iam = iam_manager(self, a[1], a[2]);
                  py::object logger = self.attr("logger");
                  log(logger, "info", py::str("Creating new user started"));
                  try {
                      // Group and policies are chosen together: the ordinary group with the user
                      // policies, or, for an administrator, the admin group with the admin
                      // policies. Changing one without the other would attach the wrong rights to
                      // a group.
                      py::object group = self.attr("QVN_USER_GROUP");
                      py::object policies;
                      if (truthy(a[5])) {
                          group = self.attr("QVN_ADMIN_GROUP");
                          policies = iam.attr("get_default_admin_policies")();
                      } else {
                          policies = iam.attr("get_default_user_policies")();
                      }
                      log(logger, "debug", str_cat({py::str("Checking group: "), group, py::str(" if exists")}));
                      if (!truthy(iam.attr("has_group")(group))) {
                          log(logger, "debug", str_cat({py::str("group: "), group, py::str(" will be created")}));
                          iam.attr("create_group")(group);
                      }
                      // Runs for a group that already existed too, so a policy added to the
                      // defaults later reaches it with the next user created. The group must exist
                      // by now, hence the check and creation above.
                      for (py::handle arn : policies) iam.attr("attach_group_policy")(group, arn);
                      // An existing user is taken over and not created again, and the email is
                      // then left unused. Together with the has_group check this lets a call that
                      // failed halfway be repeated: what it had already created is found, not made
                      // twice.
                      py::object user = iam.attr("get_user")(a[3]);
                      if (user.is_none()) {
                          log(logger, "debug", str_cat({py::str("Creating user : "), py::reinterpret_borrow<py::object>(a[3])}));
                          user = iam.attr("create_user")(a[3], a[4]);
                      }
                      // Comes last because it needs both the group and the user to exist.
                      iam.attr("add_user_to_group")(a[3], group);
                      log(logger, "info", py::str("Creating new user finished"));
                      return py::make_tuple(user, success());
                  } catch (py::error_already_set& e) {
                      return reported_failure(self, e, secret_forms_of(a[2], iam));
                  }
              },
              typing_tuple[py::make_tuple(optional_of(user), opres)]);
    cb.method("create_user_auth", {req("self"), req("region", region_t), req("auth", auth_t), req("user_name", str)},
              [](const Args& a) -> py::object {
                  check_str(a[3], "user_name");
                  // Declared outside the try because the handler needs it: if building the manager
                  // is what failed, secret_forms_of receives None in its place.
                  py::object iam = py::none();
                  try {
                      // Built inside the try, unlike in create_qvn_user, so an unsupported cloud
                      // is reported through the result here and does not raise.
                      iam = iam_manager(a[0], a[1], a[2]);
                      py::object credentials = iam.attr("create_auth")(a[3]);
                      return py::make_tuple(credentials, success());
                  } catch (py::error_already_set& e) {
                      return reported_failure(a[0], e, secret_forms_of(a[2], iam));
                  }
              },
              typing_tuple[py::make_tuple(optional_of(auth_t), opres)]);
    // Hands on the manager's own (user, result) pair unchanged. There is no try here, so an
    // exception from building the manager or from the call reaches the caller.
    cb.method("who_am_i", {req("self"), req("region", region_t), req("auth", auth_t)},
              [](const Args& a) { return py::object(iam_manager(a[0], a[1], a[2]).attr("who_am_i")()); },
              typing_tuple[py::make_tuple(optional_of(user), opres)]);
    cb.method("get_user_org_config_resource_uri", {req("self"), req("region", region_t), req("auth", auth_t)},
              [](const Args& a) -> py::object {
                  py::handle self = a[0];
                  py::object logger = self.attr("logger");
                  log(logger, "debug", py::str("Getting user org config resource address "));
                  py::object iam = iam_manager(self, a[1], a[2]);
                  auto [caller, result] = unpack2(iam.attr("who_am_i")());
                  // The failed result is turned into an OSError, because this method returns a
                  // bare address or None and has no result object to carry the message.
                  if (!truthy(result.attr("success")))
                      raise_text(PyExc_OSError, str_cat({py::str("Unable to get user org config.\n"), result.attr("msg")}));
                  // A caller that is no IAM user (the account's root) has no groups to look in.
                  if (caller.is_none()) raise(PyExc_OSError, "Unable to get user org config.\nThe caller is not an IAM user");
                  py::object username = caller.attr("username");
                  py::object groups = iam.attr("get_groups_for_user")(username);
                  py::object user_group = self.attr("QVN_USER_GROUP");
                  py::object admin_group = self.attr("QVN_ADMIN_GROUP");
                  // Membership in either group is enough. Being in neither is no error: the method
                  // warns and returns None, which callers must read as "no organization
                  // configuration applies".
                  if (!groups.contains(user_group) && !groups.contains(admin_group)) {
                      log(logger, "warning",
                          str_cat({py::str("User: "), username, py::str(" is not included in group : "), user_group,
                                py::str(" or "), admin_group, py::str(". No Organization config to use")}));
                      return py::none();
                  }
                  return iam.attr("get_group_policy_resource_uri")(user_group, self.attr("QVN_GROUP_CONFIG_POLICY"));
              },
              optional_of(str));
    // Returns the name of the caller's own instance profile and makes sure it exists with the
    // default policies, so it can be called repeatedly. An unsuccessful who_am_i gives None with a
    // warning; exceptions along the way become a SystemError.
    cb.method("get_my_instance_profile", {req("self"), req("region", region_t), req("auth", auth_t)},
              [](const Args& a) -> py::object {
                  py::handle self = a[0];
                  py::object logger = self.attr("logger");
                  log(logger, "debug", py::str("Getting user instance profile name"));
                  try {
                      py::object iam = iam_manager(self, a[1], a[2]);
                      auto [caller, result] = unpack2(iam.attr("who_am_i")());
                      if (!truthy(result.attr("success"))) {
                          log(logger, "warning", str_cat({py::str("Unable to get user. message : "), result.attr("msg")}));
                          return py::none();
                      }
                      py::object name = self.attr("QVN_USER_INSTANCE_PROFILE_NAME_FORMAT").attr("format")(caller.attr("username"));
                      py::object policies = iam.attr("get_default_user_instance_profile_policies")();
                      // A profile that exists still gets the current default policies attached; a
                      // missing one is created with them. Both branches end with the same name
                      // being returned.
                      if (truthy(iam.attr("instance_profile_exists")(name)))
                          iam.attr("attach_policy_to_instance_profile")(name, policies);
                      else
                          iam.attr("create_instance_profile")(name, policies);
                      return name;
                  } catch (py::error_already_set& e) {
                      rethrow_unless_exception(e);
                      HandledScope handled(e);
                      // The instance is made before raising because a cause can only be set on an
                      // exception object. This has the effect of Python's "raise ... from e", so
                      // the first error stays visible in the traceback.
                      py::object error = import_attr("builtins", "SystemError")("Could not get instance profile name");
                      // PyException_SetCause takes over a reference to the cause, so one is added
                      // first; without it the object would be released once too often.
                      PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
                      PyErr_SetObject(PyExc_SystemError, error.ptr());
                      throw py::error_already_set();
                  }
              },
              optional_of(str));
    cb.build();
}

}  // namespace accountdesk
