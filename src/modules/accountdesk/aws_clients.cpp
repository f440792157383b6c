// The AWS identity manager's construction: credentials check and the IAM
// and STS clients, each from a session of its own, with the proxy settings.
#include "accountdesk.hpp"

#include "qvkit/aws.hpp"

namespace accountdesk {
using namespace qvkit;

namespace {

// Settings are read on each call, so a later change to them needs a new client. Without a proxy,
// config stays None and verify stays true; network__proxy_disable_ssl is read only when the proxy
// is enabled.
py::object make_client(py::handle self, const char* service) {
    py::object config = py::none();
    bool verify = true;
    py::object settings = self.attr("basesettings");
    if (truthy(settings.attr("proxy_enabled"))) {
        auto [http, https] = unpack2(settings.attr("get_proxy_conf_tuple")());
        py::dict proxies;
        proxies["http"] = http;
        proxies["https"] = https;
        // Loaded on first use, not when the module is imported.
        config = import_attr("botocore.config", "Config")(py::arg("proxies") = proxies);
        verify = !truthy(settings.attr("network__proxy_disable_ssl"));
    }
    // Called through the instance, so a subclass that overrides _create_session supplies the
    // session for both clients.
    py::object session = self.attr("_create_session")();
    return session.attr("client")(service, py::arg("region_name") = self.attr("region").attr("name"),
                                  py::arg("config") = config, py::arg("verify") = py::bool_(verify));
}

}  // namespace

void add_aws_clients(ClassBuilder& cb) {
    // The aws in the account position of these ARNs marks policies managed by AWS, and the arn:aws
    // prefix names its standard partition.
    cb.attr("EC2_FULL_ACCESS_POLICY_ARN", py::str("arn:aws:iam::aws:policy/AmazonEC2FullAccess"))
        .attr("S3_FULL_ACCESS_POLICY_ARN", py::str("arn:aws:iam::aws:policy/AmazonS3FullAccess"))
        .attr("IAM_FULL_ACCESS_POLICY_ARN", py::str("arn:aws:iam::aws:policy/IAMFullAccess"));

    cb.method("__init__", {req("self"), req("region", model_type("CloudRegion")), req("auth", model_type("AWSCloudAuth"))},
              [](const Args& a) {
                  py::handle self = a[0];
                  // Runs first: nothing in this constructor sets region or auth itself, yet
                  // building the clients reads both from self.
                  global("IAMManager").attr("__init__")(self, a[1], a[2]);
                  if (assertions_enabled()) py_assert(py::isinstance(a[2], nimbus("AWSCloudAuth")));
                  // Must come before the two client calls, since make_client reads basesettings
                  // from self.
                  self.attr("basesettings") = import_attr("quorvanecore.basesettings", "basesettings_glbl");
                  self.attr("iam_client") = self.attr("_get_iam_client")();
                  self.attr("sts_client") = self.attr("_get_sts_client")();
                  return py::none();
              });
    // Session and BaseClient are named, not imported: the AWS library loads on first use.
    cb.method("_get_iam_client", {"self"}, [](const Args& a) { return make_client(a[0], "iam"); }, py::str("BaseClient"));
    cb.method("_get_sts_client", {"self"}, [](const Args& a) { return make_client(a[0], "sts"); }, py::str("BaseClient"));
    cb.method("_create_session", {"self"},
              [](const Args& a) { return aws_session(a[0].attr("auth")); },
              py::str("Session"));
}

void register_aws_iam_manager(py::module_& m) {
    // The base class is looked up right here, so register_iam_manager must have run before, as the
    // module start-up order ensures.
    ClassBuilder cb(m, "AWSIAMManager", py::make_tuple(global("IAMManager")), import_attr("abc", "ABCMeta"));
    add_aws_clients(cb);
    add_aws_identity(cb);
    add_aws_profiles(cb);
    add_aws_converters(cb);
    add_aws_profile_steps(cb);
    // Comes last, once the add_ calls have put their members into the builder.
    cb.build();
}

}  // namespace accountdesk
