// Credentials of a cloud: the abstract base, the local kind (none needed),
// AWS keys or a named AWS profile, and the reader of their dictionary form.
#include "nimbusmodel.hpp"

namespace nimbusmodel {
using namespace qvkit;

namespace {

// These names serve twice: to_dict reads them as attributes of AWSCloudAuth, and from_dict passes
// them as keyword arguments to its constructor. A name changed here must therefore change in both
// places. The order matters too, as to_dict reads the key id before the session token.
constexpr const char* kAwsKeys[] = {"aws_access_key_id", "aws_secret_access_key", "aws_session_token",
                                    "aws_profile"};

// Secrets never appear in text forms, which end up in logs and tracebacks.
py::object masked(py::handle secret) {
    // None stays visible, so a log still tells a missing secret from a set one. The mask has a
    // fixed length and does not give away the length of the secret.
    if (secret.is_none()) return py::str("None");
    return py::str("********");
}

void populate_keys_from_profile(py::handle self) {
    // The test is whether a profile is named, not whether keys are missing. With a profile, each
    // call reads it again and overwrites the three stored values, including keys given to the
    // constructor; without one, the call changes nothing.
    if (!truthy(self.attr("_needs_populating_access_key")())) return;
    // The SDK is loaded on first need, never for local or key-based credentials.
    py::object session_cls = import_attr("boto3", "Session");
    py::object credentials_cls = import_attr("botocore.credentials", "Credentials");
    py::object token_load_error = import_attr("botocore.exceptions", "SSOTokenLoadError");
    py::object unauthorized_error = import_attr("botocore.exceptions", "UnauthorizedSSOTokenError");
    py::object session = session_cls(py::arg("profile_name") = self.attr("aws_profile"));
    try {
        py::object creds = session.attr("get_credentials")();
        // boto3 gives None when it finds no credentials for the profile, and None fails this test.
        // Refreshable credentials derive from Credentials and pass it.
        check_assertion([&] { return isinstance_of(creds, credentials_cls); });
        // For SSO profiles botocore may fetch the token only when a key is first read, so these
        // reads belong inside the try as much as get_credentials does. The values are copied as
        // they are now; a later refresh inside botocore does not reach these fields.
        self.attr("_aws_access_key_id") = creds.attr("access_key");
        self.attr("_aws_secret_access_key") = creds.attr("secret_key");
        self.attr("_aws_session_token") = creds.attr("token");
    } catch (py::error_already_set& e) {
        // Just these two SSO failures are turned into SSOError. Other errors, such as an unknown
        // profile name, go on unchanged.
        if (!e.matches(token_load_error) && !e.matches(unauthorized_error)) throw;
        // Raised while the SDK's error is being handled, so it becomes the context.
        HandledScope handled(e);
        raise_text(global("SSOError").ptr(), global("SSOError")(e.value()));
    }
}

// Reads a key that may still have to come from the profile.
py::object filled(py::handle self, const char* field) {
    // The profile is consulted only while the field is None. With neither key nor profile the
    // populate call returns at once and the caller gets None, so None is a normal result here.
    if (self.attr(field).is_none()) self.attr("_populate_keys_from_profile")();
    return self.attr(field);
}

}  // namespace

void register_credentials(py::module_& m) {
    py::object str_t = builtin("str");
    py::object bool_t = builtin("bool");
    py::object dict_t = builtin("dict");
    py::object opt_str = ann_optional(str_t);
    py::object abc_meta = import_attr("abc", "ABCMeta");

    // The base has to be built before the local and AWS classes, which take the built class in
    // their tuple of bases. The module must already hold ABC when this runs.
    ClassBuilder base(m, "CloudAuth", py::make_tuple(m.attr("ABC")), abc_meta);
    base.method("to_dict", {"self"}, [](const Args&) -> py::object { raise(PyExc_NotImplementedError); }, dict_t,
                true)
        .method("get_ready", {"self"}, [](const Args&) { return py::none(); }, {}, true)
        .property("is_ready", [](const Args&) { return py::none(); }, nullptr, bool_t, true);
    py::object base_cls = base.build();

    ClassBuilder local(m, "LocalCloudAuth", py::make_tuple(base_cls));
    local.method("__init__", {"self"},
                 [](const Args& a) {
                     // from_dict compares this value in lower case, so the dictionary written by
                     // to_dict leads back to this class.
                     a[0].attr("cloud") = "local";
                     return py::none();
                 })
        .method("to_dict", {"self"},
                [](const Args& a) {
                    py::dict d;
                    d["cloud"] = a[0].attr("cloud");
                    return py::object(d);
                },
                dict_t)
        .method("__str__", {"self"}, [](const Args&) { return py::object(py::str("Local Cloud Auth - none needed")); },
                str_t)
        .method("get_ready", {"self"}, [](const Args&) { return py::none(); })
        .property("is_ready", [](const Args&) { return py::object(py::bool_(true)); }, nullptr, bool_t);
    local.build();

    ClassBuilder aws(m, "AWSCloudAuth", py::make_tuple(base_cls));
    aws.method("__init__",
               {req("self"), opt("aws_access_key_id", py::none(), opt_str),
                opt("aws_secret_access_key", py::none(), opt_str), opt("aws_session_token", py::none(), opt_str),
                opt("aws_profile", py::none(), opt_str)},
               [](const Args& a) {
                   // Nothing is checked or loaded here. The keys go into underscored fields
                   // because the public names are properties without a setter, while aws_profile
                   // is a plain attribute.
                   py::handle self = a[0];
                   self.attr("cloud") = "AWS";
                   self.attr("aws_profile") = a[4];
                   self.attr("_aws_access_key_id") = a[1];
                   self.attr("_aws_secret_access_key") = a[2];
                   self.attr("_aws_session_token") = a[3];
                   return py::none();
               })
        .method("get_ready", {"self"},
                [](const Args& a) {
                    // With a profile this replaces the stored keys even if they are already set,
                    // which is how a caller gets fresh ones.
                    a[0].attr("_populate_keys_from_profile")();
                    return py::none();
                })
        .property("is_ready",
                  [](const Args& a) {
                      // Reads the underscored fields, since the public properties could load the
                      // profile just to answer. An object made with only aws_profile="dev" is
                      // False here until its keys have been populated. The session token is not
                      // required, because long-term AWS keys have none.
                      return py::object(py::bool_(!a[0].attr("_aws_access_key_id").is_none() &&
                                                  !a[0].attr("_aws_secret_access_key").is_none()));
                  },
                  nullptr, bool_t)
        .property("aws_access_key_id", [](const Args& a) { return filled(a[0], "_aws_access_key_id"); }, nullptr,
                  opt_str)
        .property("aws_secret_access_key", [](const Args& a) { return filled(a[0], "_aws_secret_access_key"); },
                  nullptr, opt_str)
        .property("aws_session_token", [](const Args& a) { return py::object(a[0].attr("_aws_session_token")); },
                  nullptr, opt_str)
        .method("to_dict", {"self"},
                [](const Args& a) {
                    py::dict d;
                    d["cloud"] = a[0].attr("cloud");
                    // The values are the real ones, not masked, since from_dict rebuilds the
                    // object from them. Reading through the properties can load the profile and so
                    // can raise SSOError. The token property is a plain read, but the key id comes
                    // first and, if it was None, has already filled the token from the profile.
                    for (const char* key : kAwsKeys) d[key] = a[0].attr(key);
                    return py::object(d);
                },
                dict_t)
        .method("__str__", {"self"},
                [](const Args& a) {
                    py::handle self = a[0];
                    // A braced list is evaluated from left to right, so the key id is read, and
                    // the profile loaded if needed, before the token. Even turning the object into
                    // text can thus reach the SDK and fail.
                    return join({py::str("aws_access_key_id: "), text(self.attr("aws_access_key_id")),
                                 py::str(" - aws_secret_access_key: "), masked(self.attr("aws_secret_access_key")),
                                 py::str(" - aws_session_token : "), masked(self.attr("aws_session_token")),
                                 py::str(" - aws_profile: "), text(self.attr("aws_profile"))});
                },
                str_t)
        .method("_populate_keys_from_profile", {"self"},
                [](const Args& a) {
                    populate_keys_from_profile(a[0]);
                    return py::none();
                })
        .method("_needs_populating_access_key", {"self"},
                [](const Args& a) { return py::object(py::bool_(!a[0].attr("aws_profile").is_none())); }, bool_t);
    aws.build();

    ClassBuilder factory(m, "CloudAuthFactory");
    factory.staticmethod("from_dict", {req("d", dict_t).dict()},
                         [](const Args& a) {
                             check_dict(a[0], "d");
                             py::object cloud = text(item(a[0], "cloud"));
                             // Case is ignored: "aws" and "Aws" both end up here.
                             if (py_equal(cloud.attr("upper")(), "AWS")) {
                                 py::dict kw;
                                 for (const char* key : kAwsKeys) kw[key] = item(a[0], key);
                                 // PyObject_Call wants a real tuple for the positional arguments,
                                 // even an empty one; the values all travel by keyword. The call
                                 // returns a new reference, hence steal.
                                 return steal(PyObject_Call(global("AWSCloudAuth").ptr(), py::tuple().ptr(), kw.ptr()));
                             }
                             if (py_equal(cloud.attr("lower")(), "local")) return global("LocalCloudAuth")();
                             // The message carries the cloud as it was given, not the upper or
                             // lower case form used for comparing.
                             raise_text(PyExc_SystemError, join({py::str("Unknown cloud "), cloud}));
                         },
                         py::str("CloudAuth"));
    factory.build();
}

}  // namespace nimbusmodel
