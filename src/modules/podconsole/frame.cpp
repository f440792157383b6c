// The frame every console operation shares: construction, addresses, the
// bearer header, sending, and failed replies turned into error results.
#include "podconsole.hpp"

namespace podconsole {
using namespace qvkit;

namespace {

// A console that stops answering must not hold the caller for ever; code
// generation may think for a while before it answers.
constexpr double kConnectTimeoutSec = 10.0;
constexpr double kReadTimeoutSec = 30.0;
constexpr double kCodeReadTimeoutSec = 300.0;

// Sends one HTTP request through the function of the requests module named by method, such as
// "get" or "delete". The header is asked for through self on each call, so a token renewed by the
// token manager is picked up without any caching here.
py::object send_with(py::handle self, const char* method, py::handle url, py::handle form, double read_timeout) {
    py::dict kwargs;
    // This tests for a null handle, not for Python truthiness: an empty dict is still passed as
    // data, while the default py::handle() leaves the keyword out altogether.
    if (form) kwargs["data"] = form;
    kwargs["headers"] = self.attr("_get_auth_header")();
    // requests reads a pair as (connect, read). The read part limits each wait for more data
    // rather than the whole transfer, so a reply that keeps trickling in can take longer than this
    // number.
    kwargs["timeout"] = py::make_tuple(kConnectTimeoutSec, read_timeout);
    py::object fn = global("requests").attr(method);
    return steal(PyObject_Call(fn.ptr(), py::make_tuple(url).ptr(), kwargs.ptr()));
}

py::object api_url(const Args& a, const char* base) {
    return cat({a[0].attr("region").attr("k8s_config").attr("host_url"), py::str(base), a[1]});
}


}  // namespace

py::object segment(py::handle value) {
    // An empty safe set makes quote escape "/" too, which it would otherwise keep: "a/b?c" becomes
    // "a%2Fb%3Fc" and stays one segment.
    py::object quoted = import_attr("urllib.parse", "quote")(text(value), py::arg("safe") = "");
    // "." and ".." survive quoting (and the HTTP library un-escapes "%2E"):
    // sent, they would resolve to another console path.
    if (quoted.equal(py::str(".")) || quoted.equal(py::str(".."))) {
        py::object msg = py::str("{!r} cannot be used as a console path segment").attr("format")(quoted);
        // The Python error is set by hand and then thrown, so the caller sees a ValueError before
        // any request has been sent.
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw py::error_already_set();
    }
    return quoted;
}

// Waits up to 30 seconds for data. Status codes are not checked here: callers test the reply with
// ok() and hand a bad one to failure().
py::object send(py::handle self, const char* method, py::handle url, py::handle form) {
    return send_with(self, method, url, form, kReadTimeoutSec);
}

py::object send_slow(py::handle self, const char* method, py::handle url, py::handle form) {
    return send_with(self, method, url, form, kCodeReadTimeoutSec);
}

// requests reports ok as false for a status of 400 or above, so a 401 caused by a missing bearer
// header ends up here as an ordinary failed reply.
bool ok(py::handle response) { return truthy(response.attr("ok")); }

// Details are not passed, so the converter starts from its empty default and fills them from the
// reply. The call goes through the converter stored on self by client_init, which must therefore
// have run.
py::object failure(py::handle self, py::handle response, const char* msg) {
    return self.attr("response_converter").attr("get_exception_op_result")(response, py::arg("msg") = msg);
}

py::object client_init(const Args& a) {
    py::handle self = a[0];
    // Behaves like a Python assert: the type of the region is checked only while assertions are
    // enabled.
    if (assertions_enabled()) {
        int r = PyObject_IsInstance(a[1].ptr(), global("K8sRegion").ptr());
        // PyObject_IsInstance gives -1 when the check itself raised. That error is passed on and
        // not mistaken for a plain "no", which is 0 and becomes the AssertionError.
        if (r < 0) throw py::error_already_set();
        if (!r) raise(PyExc_AssertionError);
    }
    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    self.attr("region") = a[1];
    py::object conf = a[1].attr("k8s_config");
    // The token manager gets the same host_url that api_url builds on, so tokens are requested
    // from the console they will be used with.
    self.attr("k8s_token_manager") =
        global("K8sTokenManager")(py::arg("host_url") = conf.attr("host_url"),
                                  py::arg("refresh_token") = conf.attr("refresh_token"),
                                  py::arg("email") = conf.attr("email"),
                                  py::arg("password") = conf.attr("password_in_plain_text"));
    self.attr("response_converter") = global("K8sResponseConverter")();
    return py::none();
}

// Returns a dict with the Authorization entry, or an empty dict when the token manager raises
// UnauthorizedError. Any other error leaves the method and no request is made.
py::object get_auth_header(const Args& a) {
    py::handle self = a[0];
    py::dict header;
    try {
        // The token is fetched before the header is touched, so a failure here cannot leave a
        // half-filled entry behind.
        py::object token = self.attr("k8s_token_manager").attr("get_access_token")();
        header["Authorization"] = add(py::str("Bearer "), token);
    } catch (py::error_already_set& e) {
        if (!e.matches(global("UnauthorizedError"))) throw;
        // Sent without the header: the console's own 401 then decides.
        HandledScope handled(e);
        self.attr("logger").attr("error")("Unauthorized error occurred", py::arg("exc_info") = true);
    }
    return std::move(header);
}

py::object get_console_api_url(const Args& a) { return api_url(a, "/console/api/"); }

py::object get_services_api_url(const Args& a) { return api_url(a, "/services/api/"); }

py::object converter_init(const Args& a) {
    a[0].attr("logger") = global("log_manager_glbl").attr("get_logger")();
    return py::none();
}

// Builds the pair (msg, details) for a failed reply in up to three steps: from the JSON body, from
// the bare status and text, and last from fixed wording. Each step runs when the one before it
// raised an ordinary exception.
py::object get_response_err_details(const Args& a) {
    py::handle response = a[0];
    try {
        py::object body = response.attr("json")();
        // These copies live inside the try block, so text added before a later failure is dropped
        // and the fallback starts afresh.
        py::object msg = py::reinterpret_borrow<py::object>(a[1]);
        py::object details = py::reinterpret_borrow<py::object>(a[2]);
        if (py_contains(body, "msg")) {
            // Turns the two characters backslash and n into a real line break. With msg "Could not
            // list Cloud Workers" and a server text of a\nb, the result has three lines: the
            // caller's text, then a, then b.
            py::object server = text(item(body, "msg")).attr("replace")("\\n", "\n");
            msg = add(add(msg, py::str("\n")), server);
        }
        // A body without "details" contributes the whole raw reply text instead. The addition
        // follows Python's rules, so a details value that is not text raises TypeError here and
        // leads to the fallback below.
        details = add(details, py_contains(body, "details") ? item(body, "details") : py::object(response.attr("text")));
        return py::make_tuple(msg, details);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
    }
    try {
        // Reached for a body that is not JSON, such as a proxy's HTML page: a 502 gives
        // "Connection error 502" with the page as details.
        return py::make_tuple(cat({py::str("Connection error "), response.attr("status_code")}),
                              response.attr("text"));
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        return py::make_tuple(py::str("Unknown connection error."), py::str(""));
    }
}

// Turns a failed reply into an OPResult with error set. Parsing is left to
// get_response_err_details; this method adds the error code, the user_error flag and a second way
// out if parsing or logging raises.
py::object get_exception_op_result(const Args& a) {
    py::handle self = a[0], response = a[1];
    py::object error_code = global("OPResultErrorCode").attr("UNKNOWN");
    py::object msg = py::reinterpret_borrow<py::object>(a[2]);
    py::object details = py::reinterpret_borrow<py::object>(a[3]);
    try {
        self.attr("logger").attr("error")(cat({py::str("Error response from api. msg: "), msg, py::str("\n details : "),
                                               details, py::str(".\n response :"), response.attr("text")}));
        py::object status = response.attr("status_code");
        // The comparison has three outcomes: 1 for equal, 0 for different and -1 for a raised
        // error, so the negative case must be handled before the value is used as a condition.
        int unauthorized = PyObject_RichCompareBool(status.ptr(), py::int_(401).ptr(), Py_EQ);
        if (unauthorized < 0) throw py::error_already_set();
        // Chosen before the body is parsed, so a 401 with an unreadable body still reports
        // UNAUTHORIZED_OPERATION from the handler below.
        if (unauthorized) error_code = global("OPResultErrorCode").attr("UNAUTHORIZED_OPERATION");
        py::object pair = self.attr("get_response_err_details")(response, msg, details);
        msg = steal(PySequence_GetItem(pair.ptr(), 0));
        details = steal(PySequence_GetItem(pair.ptr(), 1));
        // Searches the combined message, which includes the server's text, so this must come after
        // msg has been replaced by the parsed one.
        bool user_error = py_contains(msg, "CapacityError");
        return global("OPResult")(py::arg("error") = true, py::arg("msg") = msg.attr("strip")(),
                                  py::arg("details") = details.attr("strip")(), py::arg("error_code") = error_code,
                                  py::arg("user_error") = user_error);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        // Opened before logging because exc_info makes the logger record the exception currently
        // being handled.
        HandledScope handled(e);
        self.attr("logger").attr("error")(
            cat({py::str("Could not parse API error response. Response status: "), response.attr("status_code")}),
            py::arg("exc_info") = true);
        // msg and details hold whatever was assigned before the failure: the caller's values if
        // parsing raised, the parsed ones if a later step did. The raw text and status are
        // appended so the reply is not lost.
        py::object full = cat({details, response.attr("text"), py::str("\nResponse code:"), response.attr("status_code")});
        return global("OPResult")(py::arg("error") = true, py::arg("msg") = msg, py::arg("details") = full,
                                  py::arg("error_code") = error_code);
    }
}

}  // namespace podconsole
