// AWS sessions from the package's credential objects.
#include "qvkit/aws.hpp"

#include "qvkit/values.hpp"

namespace qvkit {

// Builds a boto3 Session from the attributes of auth: a truthy aws_profile wins and the key
// attributes are then not read; otherwise key id, secret and session token are passed as they
// stand.
py::object aws_session(py::handle auth) {
    py::object session = import_attr("boto3", "Session");
    py::object profile = auth.attr("aws_profile");
    if (truthy(profile)) return session(py::arg("profile_name") = profile);
    return session(py::arg("aws_access_key_id") = auth.attr("aws_access_key_id"),
                   py::arg("aws_secret_access_key") = auth.attr("aws_secret_access_key"),
                   py::arg("aws_session_token") = auth.attr("aws_session_token"));
}

}  // namespace qvkit
