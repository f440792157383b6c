// In-memory cache of one cluster console's access token: cached token, then
// a refresh, then a login with the stored credentials.
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;
using namespace qvkit;

namespace {

// A console that stops answering must not hold the caller for ever.
constexpr double kConnectTimeoutSec = 10.0;
// In requests the read timeout limits each wait for data from the server, not the length of the
// whole exchange.
constexpr double kReadTimeoutSec = 30.0;

py::object unauthorized_error() { return import_attr("quorvanecore.toolbelt", "UnauthorizedError"); }

// Builds the exception object first and raises it under its own type. The Python error must be set
// before the throw, because error_already_set picks up the pending one.
[[noreturn]] void raise_unauthorized(py::handle msg) {
    py::object err = unauthorized_error()(msg);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

// Sends the dictionary as a form body. Connection failures and timeouts leave as the exceptions of
// requests, not as UnauthorizedError, so get_access_token does not answer them with a login.
py::object post(py::handle url, py::dict form) {
    return import_attr("requests", "post")(url, py::arg("data") = form,
                                           py::arg("timeout") = py::make_tuple(kConnectTimeoutSec, kReadTimeoutSec));
}

std::string text_of(py::handle value) { return py::cast<std::string>(py::str(value)); }

// NaN of any number kind (a Decimal's quiet or signalling one too).
bool is_nan(py::handle number) {
    // Decimal is asked directly because converting a signalling NaN to float raises ValueError.
    if (py::isinstance(number, import_attr("decimal", "Decimal"))) return truthy(number.attr("is_nan")());
    PyObject* f = PyNumber_Float(number.ptr());
    if (!f) {
        // Too large for a float is a number all the same.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        // The overflow has been answered, so it must be cleared; a pending error would otherwise
        // surface in some later, unrelated Python call.
        PyErr_Clear();
        return false;
    }
    const bool nan = std::isnan(PyFloat_AS_DOUBLE(f));
    Py_DECREF(f);
    return nan;
}

// The reply body as the interpreter prints the parsed JSON value.
py::object reply_details(py::handle reply) { return reply.attr("json")(); }

}  // namespace

QV_MODULE(passmint, m) {
    py::object str_t = py::module_::import("builtins").attr("str");
    py::object bool_t = py::module_::import("builtins").attr("bool");

    ClassBuilder cls(m, "K8sTokenManager");
    // A margin is how many seconds a token must still have left to be reused: 60 unless the caller
    // says otherwise, and under 300 when it does. Both are read through self, so a subclass can
    // change them.
    cls.attr("DEFAULT_TOKEN_VALIDITY_SEC", py::int_(60))
        .attr("DEFAULT_MAX_TOKEN_VALIDITY_SEC", py::int_(300))
        .method("__init__",
                {req("self"), req("host_url", str_t), opt("refresh_token", py::none(), str_t),
                 opt("email", py::none(), str_t), opt("password", py::none(), str_t)},
                [](const Args& a) {
                    // Only host_url is checked. No request is made here; the first one waits for
                    // get_access_token.
                    check_str(a[1], "host_url");
                    py::handle self = a[0];
                    self.attr("logger") = import_attr("quorvanecore.basesettings", "log_manager_glbl").attr("get_logger")();
                    self.attr("host_url") = a[1];
                    self.attr("refresh_token") = a[2];
                    self.attr("email") = a[3];
                    self.attr("password") = a[4];
                    // The token and its expiry belong together: both None means nothing is cached
                    // yet, and afterwards _set_access_token updates the pair.
                    self.attr("_access_token") = py::none();
                    self.attr("_access_token_valid_until") = py::none();
                    return py::none();
                })
        .method("_existing_access_token_is_valid", {"self", opt("token_validity_sec", py::none()).number()},
                [](const Args& a) {
                    py::handle self = a[0];
                    py::object margin = py::reinterpret_borrow<py::object>(a[1]);
                    // No token is valid for more or fewer than NaN seconds.
                    if (!margin.is_none() && is_nan(margin))
                        raise_text(PyExc_ValueError,
                                   py::str("Argument 'token_validity_sec' must be a number of seconds under {}, or "
                                           "None for {} (got {!r})")
                                       .format(self.attr("DEFAULT_MAX_TOKEN_VALIDITY_SEC"),
                                               self.attr("DEFAULT_TOKEN_VALIDITY_SEC"), margin));
                    if (margin.is_none()) {
                        // The default margin is used as it stands; only a margin given by the
                        // caller goes through the limit check.
                        margin = self.attr("DEFAULT_TOKEN_VALIDITY_SEC");
                    } else if (assertions_enabled()) {
                        // This limit is checked only while assertions are enabled, unlike the NaN
                        // check above. It is exclusive: 299 passes and 300 is refused.
                        py::object max_sec = self.attr("DEFAULT_MAX_TOKEN_VALIDITY_SEC");
                        // Compared as Python objects, so a Decimal or a very large int is not
                        // rounded to a double first.
                        int below = PyObject_RichCompareBool(margin.ptr(), max_sec.ptr(), Py_LT);
                        if (below < 0) throw py::error_already_set();
                        if (!below) raise(PyExc_AssertionError, "token_validity_sec must be under " + text_of(max_sec));
                    }
                    py::object until = self.attr("_access_token_valid_until");
                    if (until.is_none()) return py::object(py::bool_(false));
                    // Compared as seconds since the epoch: a local wall-clock
                    // comparison goes wrong across clock and daylight-saving shifts.
                    py::object expiry = until.attr("timestamp")();
                    py::object now = import_attr("time", "time")();
                    // Any number (Decimal too) counts as its float seconds here.
                    py::object latest = steal(PyNumber_Subtract(expiry.ptr(), steal(PyNumber_Float(margin.ptr())).ptr()));
                    // The token counts as valid while expiry minus margin is strictly later than
                    // now. With expiry 1000 and margin 60, it is valid at 939 and no longer at
                    // 940.
                    return steal(PyObject_RichCompare(latest.ptr(), now.ptr(), Py_GT));
                },
                bool_t)
        .method("_get_api_url", {req("self"), req("api_name", str_t)},
                [](const Args& a) {
                    check_str(a[1], "api_name");
                    // Joined as plain text: "auth/refresh/" becomes the host followed by
                    // "/console/api/auth/refresh/". host_url should therefore have no slash at its
                    // end, and api_name none at its start.
                    return str_cat({a[0].attr("host_url"), py::str("/console/api/"), py::reinterpret_borrow<py::object>(a[1])});
                },
                str_t)
        .method("_update_token_validity", {"self"},
                [](const Args& a) {
                    // Works out the expiry from the token itself. The token is decoded without a
                    // key and its signature is not verified, so this payload serves for the expiry
                    // time and should not be used to decide who the user is.
                    py::handle self = a[0];
                    py::dict options;
                    options["verify_signature"] = false;
                    // Loaded on first use, not when the module is imported.
                    py::object payload = import_attr("jwt", "decode")(self.attr("_access_token"), py::arg("options") = options);
                    // "exp" is in seconds since the epoch. A token without it raises KeyError
                    // here.
                    py::object exp = payload[py::str("exp")];
                    py::object utc = import_attr("datetime", "timezone").attr("utc");
                    // Passing utc gives a datetime that knows its zone; without it the value would
                    // be in local time with no zone attached.
                    self.attr("_access_token_valid_until") =
                        import_attr("datetime", "datetime").attr("fromtimestamp")(exp, utc);
                    return py::none();
                })
        .method("_set_access_token", {req("self"), req("access_token", str_t)},
                [](const Args& a) {
                    check_str(a[1], "access_token");
                    // Stored first, because _update_token_validity decodes the token it finds on
                    // self.
                    a[0].attr("_access_token") = a[1];
                    a[0].attr("_update_token_validity")();
                    return py::none();
                })
        .method("_get_new_access_token_with_refresh_token", {"self"},
                [](const Args& a) {
                    // Returns the access token without caching it; get_access_token does that. The
                    // stored refresh token is not changed on this path.
                    py::handle self = a[0];
                    py::dict form;
                    form["refresh"] = self.attr("refresh_token");
                    py::object reply = post(self.attr("_get_api_url")("auth/refresh/"), form);
                    // In requests, ok is true for any status below 400. Every other status becomes
                    // UnauthorizedError, the one kind after which get_access_token goes on to a
                    // login.
                    if (!truthy(reply.attr("ok")))
                        raise_unauthorized(str_cat({py::str("Unable to get access token with refresh token. Details : "),
                                                 reply_details(reply)}));
                    // A null "access" comes back as None, which the caller treats as no token; a
                    // missing one raises KeyError.
                    return py::object(reply.attr("json")()[py::str("access")]);
                })
        .method("login_with_credentials", {"self"},
                [](const Args& a) {
                    // Returns both new tokens as a K8sAuthToken and changes nothing on self;
                    // get_access_token stores them.
                    py::handle self = a[0];
                    py::dict form;
                    form["email"] = self.attr("email");
                    form["password"] = self.attr("password");
                    py::object reply = post(self.attr("_get_api_url")("auth/"), form);
                    // The error text names the email and the server's reply, but not the password.
                    if (!truthy(reply.attr("ok")))
                        raise_unauthorized(str_cat({py::str("Unable to get access token with email "), self.attr("email"),
                                                 py::str(". Details : "), reply_details(reply)}));
                    py::object body = reply.attr("json")();
                    py::object refresh = body[py::str("refresh")];
                    py::object access = body[py::str("access")];
                    return import_attr("quorvanecore.wirepods", "K8sAuthToken")(py::arg("refresh_token") = refresh,
                                                                                py::arg("access_token") = access);
                })
        .method("get_access_token", {"self", opt("token_validity_sec", py::none()).number()},
                [](const Args& a) {
                    // Tries the cheapest source first: the cached token, then the refresh token,
                    // then a login. A margin that is refused raises in the first step, before any
                    // request is sent.
                    py::handle self = a[0];
                    if (truthy(self.attr("_existing_access_token_is_valid")(a[1]))) return py::object(self.attr("_access_token"));

                    if (truthy(self.attr("refresh_token"))) {
                        try {
                            py::object access = self.attr("_get_new_access_token_with_refresh_token")();
                            // With None instead of a token, control falls through to the login
                            // below, just as after a refused refresh.
                            if (!access.is_none()) {
                                self.attr("_set_access_token")(access);
                                return py::object(self.attr("_access_token"));
                            }
                        } catch (py::error_already_set& e) {
                            // Only a refused refresh is logged and followed by a login. A timeout
                            // or a malformed reply goes to the caller.
                            if (!e.matches(unauthorized_error())) throw;
                            HandledScope handled(e);
                            self.attr("logger").attr("error")("Couldn't refresh token", py::arg("exc_info") = true);
                        }
                    }

                    // Both are needed, and an empty text counts as missing.
                    if (truthy(self.attr("email")) && truthy(self.attr("password"))) {
                        py::object token = self.attr("login_with_credentials")();
                        self.attr("_set_access_token")(token.attr("access_token"));
                        // Kept so that once this access token runs out, the next call can refresh
                        // instead of sending the password again. It is replaced only after the new
                        // access token has been accepted and its expiry read.
                        self.attr("refresh_token") = token.attr("refresh_token");
                        return py::object(self.attr("_access_token"));
                    }

                    // Reached when there are no complete credentials and the refresh was skipped,
                    // refused or gave no token. The call does not return, so the lambda needs no
                    // value after it.
                    raise_unauthorized(py::str(
                        "Could not get a new access token since user name and password is not saved or provided. "
                        "\n\nPlease restart the app to enter your credentials again. If you are using the SDK, please "
                        "get a fresh access token."));
                },
                str_t);
    cls.build();
}
