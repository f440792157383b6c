// One cloud account configuration: its region and credentials are made when
// it is built; its dictionary form is one "cloud_config_" section.
#include "nimbussettings.hpp"

namespace nimbussettings {
using namespace qvkit;

namespace {

// Dictionary keys in stored order, with the field each one holds.
const std::pair<const char*, const char*> kStored[] = {
    {"cloud", "cloud"},
    {"cloud_region", "cloud_region_name"},
    {"profile", "profile"},
    {"account_id", "account_id"},
    {"user_name", "user_name"},
    {"access_key", "access_key"},
    {"secret_key", "secret_key"},
    {"instance_profile_name", "instance_profile_name"},
    {"mfa_device", "mfa_device"},
};

// Constructor arguments 2 to 9, in order (the region name is the 7th).
const char* const kArgs[] = {"profile",    "account_id",        "user_name",             "access_key",
                             "secret_key", "cloud_region_name", "instance_profile_name", "mfa_device"};

// Builds the object in dependency order: plain fields first, then the region, then the
// credentials. With neither a profile nor a full key pair the constructor raises, so a finished
// CloudConf has had its cloud_auth assigned.
py::object init(const Args& a) {
    py::handle self = a[0];
    check_str(a[1], "cloud");
    self.attr("cloud") = a[1];
    for (const char* field : {"profile", "account_id", "user_name", "access_key", "secret_key",
                              "instance_profile_name", "mfa_device"})
        self.attr(field) = a.get(field);
    // cloud_auth and cloud_region exist as None before the next steps run, because set_region
    // returns without assigning anything when there is no region name.
    self.attr("cloud_auth") = py::none();
    self.attr("cloud_region_name") = a.get("cloud_region_name");
    self.attr("cloud_region") = py::none();

    // Reads cloud and cloud_region_name from self, so both must be set by now. An error from the
    // region lookup ends construction before any credentials are made.
    self.attr("set_nimbussettings_cloud_region")();

    py::object auth = global("AWSCloudAuth");
    py::object profile = self.attr("profile");
    py::object access_key = self.attr("access_key");
    py::object secret_key = self.attr("secret_key");
    // A profile wins over keys. With profile "dev" and both keys given, only "dev" is passed on;
    // an empty profile counts as absent and falls through to the keys, which are tested against
    // None alone.
    if (truthy(profile)) {
        self.attr("cloud_auth") = auth(py::arg("aws_profile") = profile);
    } else if (!access_key.is_none() && !secret_key.is_none()) {
        self.attr("cloud_auth") = auth(py::arg("aws_access_key_id") = access_key,
                                       py::arg("aws_secret_access_key") = secret_key);
    } else {
        raise(PyExc_OSError, "AWS local profile or QVN profile is not valid");
    }
    return py::none();
}

// Turns cloud_region_name into a region object through CloudRegions.find. Without a name it leaves
// cloud_region untouched, which during construction means None.
py::object set_region(const Args& a) {
    py::handle self = a[0];
    py::object name = self.attr("cloud_region_name");
    if (name.is_none()) return py::none();
    py::object cloud = self.attr("cloud");
    if (cloud.is_none()) {
        // A section without "cloud" cannot name a region.
        py::object msg = py::str("Cloud region {!r} is given without a cloud").attr("format")(name);
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw py::error_already_set();
    }
    // The registry takes plain text: a text subclass gives the text it holds.
    if (!PyUnicode_Check(name.ptr())) refuse_kind(name, "cloud_region_name", "str");
    self.attr("cloud_region") = global("CloudRegions").attr("find")(cloud, exact_text(name));
    return py::none();
}

// Falsy fields are left out, so None and an empty text are stored alike and both come back from
// from_conf_dict as None. The "cloud_region" key holds the region's name, not the region object: a
// region name "r1" with profile "dev" gives {"cloud": "AWS", "cloud_region": "r1", "profile":
// "dev"}.
py::object to_conf_dict(const Args& a) {
    py::dict d;
    for (const auto& [key, field] : kStored) {
        py::object value = a[0].attr(field);
        if (truthy(value)) d[key] = value;
    }
    return d;
}

// Inverse of to_conf_dict: None in gives None out, and keys outside kStored are ignored. The
// result goes through the constructor, so a section without usable credentials raises here.
py::object from_conf_dict(const Args& a) {
    py::handle config = a[0];
    check_dict(config, "config_dict");
    if (config.is_none()) return py::none();
    py::dict kwargs;
    for (const auto& [key, field] : kStored) {
        py::str k(key);
        PyObject* value = PyDict_GetItemWithError(config.ptr(), k.ptr());
        // The lookup returns null both for a missing key and for a failed lookup; only a pending
        // Python error tells them apart.
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        // A missing key is passed as an explicit None, so the constructor's "AWS" default does not
        // fill in a section that lacks "cloud".
        kwargs[field] = value ? py::reinterpret_borrow<py::object>(value) : py::none();
    }
    return global("CloudConf")(**kwargs);
}

// The fields that make two configurations the same. Keys, instance profile and MFA device are not
// among them, so changing only an access key leaves the hash, unique_id and equality as they were.
py::object identity(const Args& a) {
    py::handle self = a[0];
    return py::make_tuple(self.attr("cloud"), self.attr("cloud_region_name"), self.attr("profile"),
                          self.attr("account_id"), self.attr("user_name"));
}

py::object hash_of(const Args& a) {
    // Python mangles `__key` only inside a class body, so from C++ the mangled name has to be
    // spelled out.
    py::object key = a[0].attr("_CloudConf__key")();
    return py::int_(py::hash(key));
}

// The hash as decimal text. Python's text hashes differ between interpreter runs by default, so
// this id is for use within one process.
py::object unique_id(const Args& a) { return py::str(a[0].attr("__hash__")()); }

py::object equals(const Args& a) {
    // Comparing with another type, None included, raises instead of answering False, so callers
    // must rule None out first.
    if (!py::isinstance(a[1], global("CloudConf"))) raise(PyExc_AttributeError, "'other' must be type of CloudConf");
    return py::bool_(truthy(a[0].attr("unique_id").attr("__eq__")(a[1].attr("unique_id"))));
}

// The secret key stays out of every text form: these end up in logs.
py::object text_form(const Args& a) {
    py::handle self = a[0];
    py::list parts;
    for (const char* field : {"cloud", "cloud_region_name", "profile", "account_id", "user_name", "access_key",
                              "secret_key", "instance_profile_name", "mfa_device"}) {
        py::object value = self.attr(field);
        // The mask carries its own quotes to look like a repr. It replaces only a non-empty
        // secret; an unset one still prints as None, which shows whether a secret was given.
        py::object shown = std::string(field) == "secret_key" && truthy(value) ? py::str("'********'") : py::repr(value);
        parts.append(py::str(field) + py::str("=") + shown);
    }
    return py::str("CloudConf(") + py::str(", ").attr("join")(parts) + py::str(")");
}

}  // namespace

void register_cloud_conf(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object opt_str = import_attr("typing", "Optional")[str_t];
    std::vector<Param> params = {"self", opt("cloud", py::str("AWS"), str_t)};
    // The order of kArgs is the positional order callers see, so reordering it changes what
    // positional arguments mean.
    for (const char* name : kArgs) params.push_back(opt(name, py::none(), opt_str));

    ClassBuilder cb(m, "CloudConf");
    cb.method("__init__", params, init)
        .property("is_ready", [](const Args& a) { return py::object(a[0].attr("cloud_auth").attr("is_ready")); },
                  nullptr, builtins.attr("bool"))
        .method("set_nimbussettings_cloud_region", {"self"}, set_region)
        .method("to_conf_dict", {"self"}, to_conf_dict, builtins.attr("dict"))
        .staticmethod("from_conf_dict", {req("config_dict", builtins.attr("dict"))}, from_conf_dict,
                      py::str("CloudConf"))
        .attr("_CloudConf__key", cb.function("__key", {"self"}, identity))  // class-private, as `__key`
        .method("__hash__", {"self"}, hash_of)
        .property("unique_id", unique_id, nullptr, str_t)
        .method("__eq__", {"self", "other"}, equals)
        .method("__repr__", {"self"}, text_form, str_t);
    cb.build();
}

}  // namespace nimbussettings
