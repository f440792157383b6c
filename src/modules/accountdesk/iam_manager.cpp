// The abstract identity manager: the operations a cloud's manager offers,
// and the state every manager holds.
#include "accountdesk.hpp"

#include <vector>

namespace accountdesk {
using namespace qvkit;

namespace {

// One parameter of an operation after self. ann stays a null object where a row gives {}, as for
// user_name of get_user.
struct Arg {
    const char* name;
    bool text;  // declared text: checked on entry
    py::object ann;
};

// One row of the table in register_iam_manager, holding what is needed to declare a method on the
// base class.
struct Op {
    const char* name;
    std::vector<Arg> args;
    py::object ret;
    bool abstract;
};

}  // namespace

void register_iam_manager(py::module_& m) {
    py::object str = str_t();
    py::object str_list = list_of(str);
    py::object none = py::none();
    py::object user = global("CloudUser");
    py::object pair = import_attr("typing", "Tuple")[py::make_tuple(optional_of(user), basetypes("OPResult"))];

    // ABCMeta is what makes Python refuse to create an instance while abstract methods are left
    // without an override.
    ClassBuilder cb(m, "IAMManager", py::make_tuple(import_attr("abc", "ABC")), import_attr("abc", "ABCMeta"));
    cb.method("__init__", {req("self"), req("region", model_type("CloudRegion")), req("auth", model_type("CloudAuth"))},
              [](const Args& a) {
                  py::handle self = a[0];
                  import_attr("abc", "ABC").attr("__init__")(self);
                  self.attr("region") = a[1];
                  self.attr("auth") = a[2];
                  // Takes the name of the actual class of self, so a subclass logs under its own
                  // name and not under IAMManager.
                  py::object name = py::type::handle_of(self).attr("__name__");
                  self.attr("logger") = import_attr("logging", "getLogger")(name);
                  return py::none();
              });

    // A row marked true must be overridden by a concrete manager. Only
    // attach_policy_to_instance_profile is marked false: a manager may leave it out and then
    // inherits a body that checks name and returns None.
    const std::vector<Op> ops = {
        {"create_group", {{"group_name", true, str}}, none, true},
        {"has_group", {{"group_name", true, str}}, builtin("bool"), true},
        {"get_group_policy_resource_uri", {{"group_name", true, str}, {"policy_arn", true, str}}, optional_of(str), true},
        {"attach_group_policy", {{"group_name", true, str}, {"policy_arn", true, str}}, none, true},
        {"create_user", {{"user_name", true, str}, {"email", true, str}}, user, true},
        {"who_am_i", {}, pair, true},
        {"get_user", {{"user_name", false, {}}}, optional_of(user), true},
        {"add_user_to_group", {{"user_name", true, str}, {"group_name", true, str}}, none, true},
        {"get_groups_for_user", {{"user_name", true, str}}, str_list, true},
        {"create_auth", {{"user_name", false, {}}}, model_type("CloudAuth"), true},
        {"get_default_admin_policies", {}, str_list, true},
        {"get_default_user_policies", {}, str_list, true},
        {"get_default_user_instance_profile_policies", {}, str_list, true},
        {"instance_profile_exists", {{"name", true, str}}, builtin("bool"), true},
        {"create_instance_profile", {{"name", true, str}, {"policy_arn_list", false, str_list}}, none, true},
        {"attach_policy_to_instance_profile", {{"name", true, str}, {"policy_arn_list", false, str_list}}, none, false},
    };
    for (const Op& op : ops) {
        std::vector<Param> params{req("self")};
        std::vector<std::pair<size_t, const char*>> checked;
        for (const Arg& arg : op.args) {
            // The slot is taken before push_back, when the size equals the index the argument will
            // have, with self at 0. For attach_group_policy this gives group_name slot 1 and
            // policy_arn slot 2; for create_instance_profile only name, slot 1, is recorded.
            if (arg.text) checked.emplace_back(params.size(), arg.name);
            params.push_back(req(arg.name, arg.ann));
        }
        // The base bodies do nothing beyond the checks every caller relies on.
        cb.method(op.name, params,
                  [checked](const Args& a) {
                      // The list is captured by value because the local one ends with this pass of
                      // the loop while the method lives on. The names in it point to string
                      // literals and stay valid.
                      for (const auto& [slot, name] : checked) check_str(a[slot], name);
                      return py::none();
                  },
                  op.ret, op.abstract);
    }
    cb.build();
}

}  // namespace accountdesk
