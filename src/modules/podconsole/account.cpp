// The cluster's definition, password change and reset, and code generation.
#include "podconsole.hpp"

#include <functional>

namespace podconsole {
using namespace qvkit;

namespace {

// Errors on the way become the operation's logged result; interruptions pass.
py::object guarded_failure(py::handle self, py::error_already_set& e, py::handle log_msg, py::handle msg) {
    // Has to come first: whatever it rethrows must reach the caller without being logged or turned
    // into a result.
    rethrow_unless_exception(e);
    HandledScope handled(e);
    // Logged inside the handled scope, since exc_info=True reads the exception being handled at
    // that moment.
    self.attr("logger").attr("error")(log_msg, py::arg("exc_info") = true);
    return global("OPResult")(py::arg("error") = true, py::arg("msg") = msg, py::arg("exc_info") = true,
                              py::arg("exc_msg_in_details_only") = true);
}

// The password operations: a form posted under a guard, the reply's text as
// the success message.
py::object guarded_text_post(py::handle self, const char* api, const char* failure_msg,
                             const std::function<py::dict()>& build_form) {
    // Built outside the guard, so an error while forming the address reaches the caller as an
    // exception. Errors from here on come back as a result.
    py::object url = self.attr("_get_console_api_url")(api);
    try {
        // The form is built inside the guard, so a failure in build_form is reported the same way
        // as a failed request.
        py::object response = send(self, "post", url, build_form());
        // A reply that arrived but reports an error takes this path, with no exception involved;
        // failure() gets the reply itself to work from.
        if (!ok(response)) return failure(self, response, failure_msg);
        return global("OPResult")(py::arg("success") = true, py::arg("msg") = response.attr("text"));
    } catch (py::error_already_set& e) {
        return guarded_failure(self, e, py::str(failure_msg), py::str(failure_msg));
    }
}

}  // namespace

// Gives back a pair, definition and result. The definition is None whenever the result is a
// failure, whether the console refused the request or an exception was caught.
py::object get_cluster_definition(const Args& a) {
    py::handle self = a[0];
    py::object url = self.attr("_get_console_api_url")("central/clusterdefinition/");
    try {
        py::object response = send(self, "get", url);
        if (!ok(response))
            return py::make_tuple(py::none(), failure(self, response, "Could not get kubernetes cluster metadata."));
        py::object body = response.attr("json")();
        py::object definition = global("K8sClusterDefinition")();
        // Each field is copied only if the reply has it; otherwise the definition keeps what its
        // constructor set.
        if (py_contains(body, "NAME")) definition.attr("name") = item(body, "NAME");
        if (py_contains(body, "REGION_NAME")) definition.attr("region_name") = item(body, "REGION_NAME");
        return py::make_tuple(definition, success_result());
    } catch (py::error_already_set& e) {
        py::object host = self.attr("region").attr("k8s_config").attr("host_dns");
        return py::make_tuple(
            py::none(),
            guarded_failure(self, e, cat({py::str("Could not load k8s details for "), host}),
                            cat({py::str("Could not load Quorvane AI service information for "), host})));
    }
}

py::object change_password(const Args& a) {
    // The lambda refers to the arguments without copying them. That holds because
    // guarded_text_post calls it before returning and does not keep it.
    return guarded_text_post(a[0], "auth/change/", "Could not change password", [&a] {
        py::dict form;
        form["email"] = a[1];
        form["old_password"] = a[2];
        form["new_password"] = a[3];
        return form;
    });
}

py::object reset_password(const Args& a) {
    return guarded_text_post(a[0], "auth/reset/", "Could not reset password", [&a] {
        py::dict form;
        form["email"] = a[1];
        // The code and the new password go together or not at all. With the e-mail alone the form
        // carries one field; with only one of the two given, that one is left out as well.
        if (truthy(a[2]) && truthy(a[3])) {
            form["temp_code"] = a[2];
            form["new_password"] = a[3];
        }
        return form;
    });
}

py::object gpt_get_code(const Args& a) {
    py::handle self = a[0];
    py::object url = self.attr("_get_services_api_url")("ml/gpt/");
    py::dict form;
    form["user_query"] = a[1];
    form["code_language"] = a[2];
    // Only None leaves the field out; empty text is still sent.
    if (!a[3].is_none()) form["sample_data"] = a[3];
    // Uses send_slow where the other requests here use send. There is no guard around it, so an
    // exception on the way reaches the caller; only an error reply becomes a (None, failure) pair.
    py::object response = send_slow(self, "post", url, form);
    if (!ok(response)) return py::make_tuple(py::none(), failure(self, response, "Could not generate code."));
    return py::make_tuple(response.attr("text"), success_result());
}

}  // namespace podconsole
