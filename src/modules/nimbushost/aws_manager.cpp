// The EC2 node manager of one region: construction, sessions and clients,
// the helpers every EC2 operation shares, and the class in its method order.
#include "aws_manager.hpp"

#include "qvkit/aws.hpp"

#include <optional>

namespace nimbushost {
using namespace qvkit;

namespace aws {

// Supplies the client, logging and error helpers for the EC2 operations and puts the
// AWSNodeManager class together. An operation asks for its client through self._get_client, which
// builds one from the stored auth and the proxy settings and keeps it on the instance. A
// process-wide lock guards the building, not the requests. When a request fails, operations use
// is_client_error, error_map and error_code to decide between a result and a rethrow.
py::object client(py::handle self) { return self.attr("_get_client")(); }

void log(py::handle self, const char* level, py::handle message, bool exc_info) {
    py::object method = self.attr("logger").attr(level);
    if (exc_info)
        method(message, py::arg("exc_info") = true);
    else
        method(message);
}

// Subclasses match as well, such as the exception classes a boto3 client makes for single error
// codes.
bool is_client_error(py::error_already_set& e) { return e.matches(import_attr("botocore.exceptions", "ClientError")); }

// Checks the type at each step, so an exception without a usable response gives None instead of
// raising a second error inside the caller's handler.
py::object error_map(py::error_already_set& e) {
    py::object response = py::getattr(e.value(), "response", py::none());
    if (!py::isinstance<py::dict>(response)) return py::none();
    py::object err = response.attr("get")("Error");
    return py::isinstance<py::dict>(err) ? err : py::object(py::none());
}

// None means either no map or a map without "Code", so callers test for None before they compare.
py::object error_code(py::error_already_set& e) {
    py::object err = error_map(e);
    return err.is_none() ? err : py::object(err.attr("get")("Code"));
}

// EC2 reports an empty public name for an instance without a public address; its length of 0 leads
// to the private name. The result is None when that key is missing too.
py::object dns_address(py::handle instance) {
    py::object public_name = instance.attr("get")("PublicDnsName");
    if (py::isinstance<py::str>(public_name) && py::len(public_name) >= 5) return public_name;
    return instance.attr("get")("PrivateDnsName");
}

// Changes the caller's list in place. EC2 joins separate filters with "and", so each added one
// narrows the answer.
void add_filter(py::list& filters, const char* name, py::handle value) {
    py::dict filter;
    filter["Name"] = name;
    py::list values;
    values.append(value);
    filter["Values"] = values;
    filters.append(filter);
}

// None passes through. An int given with the label "VpcId" raises "VpcId must be str or None, not
// int".
py::object checked_id(py::object id, const char* what) {
    if (!id.is_none() && !PyUnicode_Check(id.ptr()))
        raise(PyExc_TypeError, std::string(what) + " must be str or None, not " + Py_TYPE(id.ptr())->tp_name);
    return id;
}

}  // namespace aws

namespace {

// The username is checked before the base initialiser runs. The region goes to that initialiser
// and is not stored here; auth and username are set last, after the checks on auth.
py::object init(const Args& a) {
    py::handle self = a[0];
    check_str(a[3], "username");
    global("NodeManager").attr("__init__")(self, a[1]);
    py_assert(!a[2].is_none());
    py_assert(py::isinstance(a[2], global("AWSCloudAuth")));
    py_assert(!a[3].is_none());
    self.attr("auth") = a[2];
    self.attr("username") = a[3];
    return py::none();
}

// (proxy map, verify) and the EC2 client built with them.
constexpr const char* kClientCache = "_ec2_client";

// Registered as a static method, so a[0] is the auth object and not the manager.
py::object create_session(const Args& a) { return aws_session(a[0]); }

// Works out the proxy settings on each call, then looks for a client built with equal settings,
// first without the lock and again while holding it. A new one is built when both looks fail.
py::object get_client(const Args& a) {
    py::handle self = a[0];
    py::object settings = self.attr("basesettings");
    py::dict proxies;
    bool verify = true;
    if (truthy(settings.attr("proxy_enabled"))) {
        py::object urls = settings.attr("get_proxy_conf_tuple")();
        proxies["http"] = urls[py::int_(0)];
        proxies["https"] = urls[py::int_(1)];
        // Certificate checking can be switched off only together with an enabled proxy; without
        // one, verify stays true.
        verify = !truthy(settings.attr("network__proxy_disable_ssl"));
    }
    py::dict retries;
    // botocore counts retries here, not requests: 1 means one further try after the first, so two
    // requests at most.
    retries["max_attempts"] = 1;
    retries["mode"] = "standard";
    py::object config = import_attr("botocore.config", "Config")(py::arg("retries") = retries, py::arg("proxies") = proxies);

    // Clients are thread-safe; building one (a new session loads the service
    // model) is slow enough that concurrent calls queued on the process-wide
    // lock would time out. So each manager builds one per proxy setting.
    py::object key = py::make_tuple(proxies, py::bool_(verify));
    // Returns a null object, which tests as false, when there is no entry or its key differs.
    // After a change from ({}, True) to a key with proxy addresses, the old client is no longer
    // matched and the new one replaces it.
    auto cached = [&]() -> py::object {
        py::object entry = py::getattr(self, kClientCache, py::none());
        if (!py::isinstance<py::tuple>(entry) || py::len(entry) != 2) return py::object();
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        if (py_equal(pair[0], key)) return pair[1];
        return py::object();
    };
    // Reading without the lock works because key and client are stored as one tuple in a single
    // assignment, so a reader gets the old pair or the new one, not a mix.
    if (py::object client = cached()) return client;
    // Held only while the session and client are built, never during a request.
    std::optional<LockGuard> guard;
    // The guard is declared outside the try block so that it lives on to the end of the method;
    // inside, it would be gone before the client is built.
    try {
        guard.emplace(global("aws_node_manager_client_lock"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        raise(PyExc_TimeoutError, "Could not acquire aws_node_manager_client_lock within 3 seconds");
    }
    // Another thread may have built the client while this one waited for the lock.
    if (py::object client = cached()) return client;
    py::object session = self.attr("_create_session")(self.attr("auth"));
    py::object client = session.attr("client")("ec2", py::arg("region_name") = self.attr("region").attr("name"),
                                               py::arg("config") = config, py::arg("verify") = py::bool_(verify));
    // Stored after building has succeeded, so a failure leaves the former entry in place.
    self.attr(kClientCache) = py::make_tuple(key, client);
    return client;
}

}  // namespace

// NodeManager and CloudKeyPairManager must already be on the module, since they are read here as
// base classes.
void register_aws_manager(py::module_& m) {
    using namespace aws;
    ClassBuilder cb(m, "AWSNodeManager", py::make_tuple(m.attr("NodeManager"), m.attr("CloudKeyPairManager")),
                    import_attr("abc", "ABCMeta"));
    // The position of a name in this list is its index in the argument array: init reads region as
    // a[1], auth as a[2] and username as a[3]. Reordering a list means changing the function it
    // belongs to.
    cb.method("__init__", {"self", "region", "auth", "username"}, init);
    cb.staticmethod("_create_session", {"auth"}, create_session);
    cb.method("_get_client", {"self"}, get_client);
    cb.method("list_instance_templates", declared_params("list_instance_templates"), list_instance_templates);
    cb.method("launch_node", declared_params("launch_node"), launch_node);
    cb.method("list_instances", declared_params("list_instances"), list_instances);
    cb.method("start_node", declared_params("start_node"), start_node);
    cb.method("stop_node", declared_params("stop_node"), stop_node);
    cb.method("terminate_node", declared_params("terminate_node"), terminate_node);
    cb.method("create_key_pair", declared_params("create_key_pair"), create_key_pair);
    cb.method("delete_key_pair", declared_params("delete_key_pair"), delete_key_pair);
    cb.method("_get_default_vpc_id", {"self"}, get_default_vpc_id);
    cb.method("_get_security_group_id", {"self", "name"}, get_security_group_id);
    cb.method("_create_security_group", {"self", "name"}, create_security_group);
    cb.method("_list_inbound_security_group_rules", {"self", "security_group_id"}, list_inbound_security_group_rules);
    cb.method("_add_inbound_security_group_rules", {"self", "security_group_id", "rules"},
              add_inbound_security_group_rules);
    cb.method("list_instance_types", declared_params("list_instance_types"), list_instance_types);
    cb.method("_check_and_get_security_group_id", {"self"}, check_and_get_security_group_id);
    cb.method("_add_not_existing_inbound_rules", {"self", "security_group_id"}, add_not_existing_inbound_rules);
    cb.build();
}

}  // namespace nimbushost
