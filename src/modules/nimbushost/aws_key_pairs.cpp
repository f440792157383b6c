// EC2 key pairs: refusals of a creation are results, of a deletion errors.
#include "aws_manager.hpp"

namespace nimbushost::aws {
using namespace qvkit;

// Creates and deletes EC2 key pairs through the client the manager instance supplies. Creation
// tags the pair with the username and returns a tuple of key material and result, with None in the
// first place when EC2 refuses. Deletion returns None and lets each exception reach the caller.
py::object create_key_pair(const Args& a) {
    check_declared_texts("create_key_pair", a);
    py::handle self = a[0], name = a[1], username = a[2];
    try {
        py::dict tag;
        tag["Key"] = "quorvane_username";
        tag["Value"] = username;
        py::dict tagging;
        tagging["ResourceType"] = "key-pair";
        tagging["Tags"] = py::list(py::make_tuple(tag));
        py::object response = client(self).attr("create_key_pair")(py::arg("KeyName") = name,
                                                                   py::arg("TagSpecifications") = py::list(py::make_tuple(tagging)));
        // EC2 hands out the private key in this answer and cannot be asked for it again, so it
        // must reach the caller here.
        return py::make_tuple(response["KeyMaterial"], success_result());
    } catch (py::error_already_set& e) {
        // Connection failures and a timeout while getting the client are not ClientError and pass
        // through unchanged.
        if (!is_client_error(e)) throw;
        HandledScope handled(e);
        log(self, "error",
            cat({py::str("Exception occurred when tyring to create key_pair_name: "), name, py::str(" username: "), username}),
            true);
        py::object err = py::getattr(e.value(), "response")["Error"];
        py::object result = global("OPResult");
        // Lacking permission gets its own error code, so callers can tell it from other refusals,
        // which carry just EC2's message.
        if (err.contains("Code") && py::str("UnauthorizedOperation").equal(err["Code"]))
            return py::make_tuple(py::none(),
                                  result(py::arg("error") = true,
                                         py::arg("error_code") = global("OPResultErrorCode").attr("UNAUTHORIZED_OPERATION"),
                                         py::arg("msg") = err["Message"]));
        return py::make_tuple(py::none(), result(py::arg("error") = true, py::arg("msg") = err["Message"]));
    }
}

py::object delete_key_pair(const Args& a) {
    check_declared_texts("delete_key_pair", a);
    client(a[0]).attr("delete_key_pair")(py::arg("KeyName") = a[1]);
    return py::none();
}

}  // namespace nimbushost::aws
