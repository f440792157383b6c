// The record of one cloud user.
#include "accountdesk.hpp"

namespace accountdesk {
using namespace qvkit;

// CloudUser has to be registered before the manager classes, because they look it up for their
// annotations while being built.
void register_cloud_user(py::module_& m) {
    ClassBuilder cb(m, "CloudUser");
    cb.method("__init__", {req("self"), req("username", str_t()), req("account_id", optional_of(str_t()))},
              [](const Args& a) {
                  check_str(a[1], "username");
                  a[0].attr("username") = a[1];
                  // Stored as given, without a check: _get_user_from_aws_user_dict passes None
                  // when the ARN shows no account id.
                  a[0].attr("account_id") = a[2];
                  return py::none();
              });
    cb.method("__str__", {"self"}, [](const Args& a) {
        return str_cat({py::str("User - username: "), a[0].attr("username"), py::str(" , account_id: "),
                     a[0].attr("account_id")});
    });
    cb.build();
}

}  // namespace accountdesk
