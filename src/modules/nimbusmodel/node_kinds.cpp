// The node kinds (local container, EC2, Kubernetes) and the reader of the
// node dictionary.
#include "nimbusmodel.hpp"

namespace nimbusmodel {
using namespace qvkit;

namespace {

// Runs the CloudNode constructor on an object of a derived kind by calling it unbound, with self
// as the sole positional argument. Everything else goes by keyword, so kwargs must not hold a
// "self" key, which would be a duplicate argument.
void init_node(py::handle self, py::dict kwargs) {
    py::object init = global("CloudNode").attr("__init__");
    py::tuple args = py::make_tuple(self);
    steal(PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr()));
}

py::object constant(bool value) { return py::bool_(value); }

// PyObject_Call needs a real tuple even when there are no positional arguments, hence the empty
// one.
py::object call_kw(py::handle callable, const py::dict& kwargs) {
    return steal(PyObject_Call(callable.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

// The credentials a Kubernetes node read back from its dictionary signs in
// with: its own, or else those of the configured cluster at the same address
// (never another cluster's).
void k8s_credentials(py::handle d, py::handle host_url, py::object& refresh_token, py::object& email,
                     py::object& password) {
    // The caller passes in null objects, so all three are set to None first. That way each of them
    // is a valid Python value on every path out, including the one where no cluster matches.
    refresh_token = py::none();
    email = py::none();
    password = py::none();
    // These keys are optional in the dictionary. Each is tested before it is read, because item()
    // on a missing key raises KeyError.
    if (py_contains(d, py::str("refresh_token"))) refresh_token = item(d, "refresh_token");
    if (py_contains(d, py::str("email"))) email = item(d, "email");
    if (py_contains(d, py::str("password"))) password = item(d, "password");
    // A refresh token or an email is enough to keep the node's own set, even if the rest is None.
    // A password alone is not: the search still runs, and a match replaces all three values
    // together, so a node's own values are never mixed with those of a configured cluster. Without
    // a match, what was read above stands.
    if (truthy(refresh_token) || truthy(email)) return;
    for (auto conf : py::iter(global("basesettings_glbl").attr("k8s_config_list"))) {
        // The address is compared exactly as stored, unlike the catalogue look-ups, which ignore
        // case. The first configured cluster with this address wins.
        if (!py_equal(conf.attr("host_url"), host_url)) continue;
        refresh_token = conf.attr("refresh_token");
        email = conf.attr("email");
        password = conf.attr("password");
        return;
    }
}

}  // namespace

void register_node_kinds(py::module_& m) {
    py::object str_t = builtin("str");
    py::object int_t = builtin("int");
    py::object bool_t = builtin("bool");
    py::object opt_str = ann_optional(str_t);
    py::object opt_int = ann_optional(int_t);
    py::object region_t = m.attr("CloudRegion");
    py::object type_t = m.attr("CloudInstanceTypeDef");
    py::object state_t = m.attr("NodeState");
    py::object unknown = state_t.attr("UNKNOWN");
    py::object node_cls = m.attr("CloudNode");
    py::str localhost("localhost");

    // Every argument but self has a default, so a local node can be made with no arguments. Slots
    // in the lambda count self as 0: region is a[1], instance_id a[2], and so on up to use_proxy
    // at a[9].
    ClassBuilder local(m, "LocalTestCloudNode", py::make_tuple(node_cls));
    local
        .method("__init__",
                {req("self"), opt("region", py::none(), ann_optional(region_t)), opt("instance_id", localhost, str_t),
                 opt("instance_type_def", py::none(), ann_optional(type_t)), opt("uuid", localhost),
                 opt("name", localhost), opt("dns_address", localhost, str_t), opt("port", py::int_(80), int_t),
                 opt("state", unknown, state_t), opt("use_proxy", py::bool_(false))},
                [](const Args& a) {
                    // Only the two arguments declared as str are checked. The uuid and name are
                    // declared without a type here, so check_node_texts, which also covers slots 4
                    // and 5, is not used.
                    check_str(a[2], "instance_id");
                    check_str(a[6], "dns_address");
                    py::handle self = a[0];
                    py::object region = py::reinterpret_borrow<py::object>(a[1]);
                    // Any falsy region, not just None, is replaced by the registry's local
                    // container region. This look-up builds and caches the list of available
                    // regions if that has not happened yet.
                    if (!truthy(region)) region = global("CloudRegions").attr("find")("local", "container");
                    // The comparison is exact, so "Local" would fail here although the registry
                    // look-ups ignore case.
                    check_assertion([&] { return py_equal(region.attr("cloud"), "local"); });
                    py::object type = py::reinterpret_borrow<py::object>(a[3]);
                    if (!truthy(type)) type = global("CloudInstances").attr("find")("local", "local.container");
                    py::dict kw;
                    kw["region"] = region;
                    kw["instance_id"] = a[2];
                    kw["instance_type_def"] = type;
                    kw["uuid"] = a[4];
                    kw["name"] = a[5];
                    kw["dns_address"] = a[6];
                    kw["port"] = a[7];
                    kw["state"] = a[8];
                    init_node(self, kw);
                    self.attr("use_proxy") = a[9];
                    // Without the proxy the port argument does not last: the default 80, or
                    // whatever the caller gave, gives way to the start of the internal port range.
                    // This follows init_node because that call is handed the caller's port. A port
                    // of one's own therefore needs use_proxy set to true.
                    if (!truthy(a[9])) self.attr("port") = global("SysCmd").attr("INTERNAL_PORT_RANGE_BEGIN");
                    return py::none();
                })
        .property("is_free_tier", [](const Args&) { return constant(false); }, nullptr, bool_t)
        .property("total_mem_bytes", [](const Args& a) { return reported_figure(a[0], "TOTAL_MEMORY"); }, nullptr, opt_int)
        .property("total_mem_gb",
                  [](const Args& a) {
                      py::object bytes = a[0].attr("total_mem_bytes");
                      // A missing figure and a zero both give None, so callers must be ready for
                      // None rather than 0.0. The explicit py::object keeps both returns of the
                      // lambda the same type.
                      if (!truthy(bytes)) return py::object(py::none());
                      // Converts bytes to units of 2^30 and keeps two decimals: 8000000000 /
                      // 1073741824 is 7.4505..., which becomes 7.45.
                      return py_round(steal(PyNumber_TrueDivide(bytes.ptr(), py::float_(kGiB).ptr())), 2);
                  },
                  nullptr, ann_optional(builtin("float")))
        .property("cpu_cores", [](const Args& a) { return reported_figure(a[0], "CPU_CORES"); }, nullptr, opt_int)
        .property("is_local_container", [](const Args&) { return constant(true); }, nullptr, bool_t);
    local.build();

    ClassBuilder aws(m, "AWSCloudNode", py::make_tuple(node_cls));
    aws.method("__init__",
               {req("self"), req("region", region_t), req("instance_id", str_t), req("instance_type_def", type_t),
                req("uuid", str_t), req("name", str_t), req("dns_address", str_t), opt("state", unknown, state_t),
                opt("instance_profile_name", py::none(), opt_str), opt("key_pair_name", py::none(), opt_str)},
               [](const Args& a) {
                   check_node_texts(a);
                   // Exact match, case included; AWSRegion stores its cloud as "AWS" in just this
                   // form.
                   check_assertion([&] { return py_equal(a[1].attr("cloud"), "AWS"); });
                   // The names must follow the order of the declared parameters after self:
                   // names[0] goes with a[1] and names[8], the key pair name, with a[9]. A new
                   // parameter has to be added at the same place in both lists, and the loop bound
                   // of 9 raised with it. No port is passed on to CloudNode for this kind.
                   const char* names[] = {"region", "instance_id", "instance_type_def", "uuid", "name",
                                          "dns_address", "state", "instance_profile_name", "key_pair_name"};
                   py::dict kw;
                   for (size_t i = 0; i < 9; ++i) kw[names[i]] = a[i + 1];
                   init_node(a[0], kw);
                   return py::none();
               })
        .property("is_free_tier", [](const Args& a) { return py::object(a[0].attr("instance_type_def").attr("is_free_tier")); },
                  nullptr, bool_t)
        .property("is_aws_ami", [](const Args&) { return constant(true); }, nullptr, bool_t);
    aws.build();

    ClassBuilder k8s(m, "K8sCloudNode", py::make_tuple(node_cls));
    k8s.method("__init__",
               {req("self"), req("region", region_t), req("instance_id", str_t),
                req("instance_type_def", ann_optional(type_t)), req("uuid", str_t), req("name", str_t),
                req("dns_address", str_t), req("passmint", m.attr("K8sTokenManager")), opt("port", py::int_(443), int_t),
                opt("state", unknown, state_t), opt("instance_profile_name", py::none(), opt_str),
                opt("key_pair_name", py::none(), opt_str)},
               [](const Args& a) {
                   check_node_texts(a);
                   // The null at index 6 holds the place of a[7], the passmint argument, so that
                   // the later names stay aligned: names[7], "port", still pairs with a[8]. The
                   // loop skips it because passmint is not handed to the CloudNode constructor but
                   // set on the node afterwards.
                   const char* names[] = {"region", "instance_id", "instance_type_def", "uuid",
                                          "name", "dns_address", nullptr, "port",
                                          "state", "instance_profile_name", "key_pair_name"};
                   py::dict kw;
                   for (size_t i = 0; i < 11; ++i)
                       if (names[i]) kw[names[i]] = a[i + 1];
                   init_node(a[0], kw);
                   a[0].attr("passmint") = a[7];
                   return py::none();
               })
        .property("is_free_tier", [](const Args&) { return constant(false); }, nullptr, bool_t)
        .property("is_k8s", [](const Args&) { return constant(true); }, nullptr, bool_t)
        .method("get_jwt_access_token", {"self", opt("token_validity_sec", py::none(), opt_int)},
                [](const Args& a) {
                    // With assertions disabled this check is skipped, and a node whose passmint is
                    // None fails on the attribute look-up below with an AttributeError instead.
                    check_assertion([&] { return truthy(a[0].attr("passmint")); },
                                    "k8s Cloud Worker manager does not have a token manager but was asked for a token");
                    // The validity is handed on as given, including None when the caller named no
                    // period.
                    return py::object(a[0].attr("passmint").attr("get_access_token")(a[1]));
                },
                opt_str);
    k8s.build();
}

void register_node_factory(py::module_& m) {
    py::object dict_t = builtin("dict");
    ClassBuilder cb(m, "CloudNodeFactory");
    cb.staticmethod(
        "from_dict", {req("d", dict_t).dict()},
        [](const Args& a) {
            check_dict(a[0], "d");
            py::handle d = a[0];
            py::object type = global("CloudInstances")
                                  .attr("find")(py::arg("cloud") = item(d, "instance_type_cloud"),
                                                py::arg("instance_type") = item(d, "instance_type_name"));
            // The result is a plain CloudRegion whatever the cloud, so its is_aws and is_k8s flags
            // are False. That is why the kind is chosen below from the cloud text and not from the
            // flags.
            py::object region = global("CloudRegion").attr("from_dict")(item(d, "region"));
            // Kept as a lambda so that the state is read only after the identity keys, and not at
            // all for an unknown cloud. A dictionary with several defects thus reports the
            // identity key first.
            auto state = [&] { return global("NodeState").attr("from_value")(item(d, "state")); };
            py::dict kw;
            kw["region"] = region;
            // Keys in the order each kind's arguments are read.
            auto identity = [&](py::object dns_address) {
                kw["instance_id"] = item(d, "instance_id");
                kw["instance_type_def"] = type;
                kw["uuid"] = item(d, "uuid");
                kw["name"] = item(d, "name");
                // This tests for a null C++ object, not for Python truth. identity({}) passes null
                // and so reads the key from the dictionary, while the Kubernetes branch passes the
                // address it has already read.
                kw["dns_address"] = dns_address ? dns_address : item(d, "dns_address");
            };
            if (py_equal(region.attr("cloud").attr("upper")(), "AWS")) {
                identity({});
                kw["state"] = state();
                kw["key_pair_name"] = item(d, "key_pair_name");
                return call_kw(global("AWSCloudNode"), kw);
            }
            if (py_equal(region.attr("cloud").attr("lower")(), "local")) {
                identity({});
                kw["state"] = state();
                // Neither port nor use_proxy is taken from the dictionary. The constructor
                // therefore sees use_proxy as False and sets the internal port itself.
                return call_kw(global("LocalTestCloudNode"), kw);
            }
            if (py_equal(region.attr("cloud").attr("lower")(), "k8s")) {
                // A Kubernetes node's dns_address doubles as the address of its cluster: it
                // selects the configured credentials, goes to the token manager, and is stored on
                // the node.
                py::object host_url = item(d, "dns_address");
                py::object refresh_token, email, password;
                k8s_credentials(d, host_url, refresh_token, email, password);
                py::object manager = global("K8sTokenManager")(py::arg("host_url") = host_url,
                                                               py::arg("refresh_token") = refresh_token,
                                                               py::arg("email") = email, py::arg("password") = password);
                identity(host_url);
                kw["passmint"] = manager;
                kw["state"] = state();
                return call_kw(global("K8sCloudNode"), kw);
            }
            // Reached only when no branch matched. The text shows the cloud as the dictionary
            // spelled it, not in the changed case used for comparing.
            raise_text(PyExc_SystemError, join({py::str("Unknown cloud "), text(region.attr("cloud"))}));
        },
        py::str("CloudNode"));
    cb.build();
}

}  // namespace nimbusmodel
