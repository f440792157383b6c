// Cloud Worker set-up for scripts: the local service check, launching an
// AWS worker from plain parameters, connecting and terminating.
#include "pipecore.hpp"

namespace pipecore {
using namespace qvkit;

namespace {

// Static methods receive no self, so they fetch the class from the module's globals at call time.
// This also makes a method replaced on the class take effect.
py::object facade_class() { return global(kClass); }
// Name mangling is done by Python's compiler and not for attribute lookups made from here, so the
// prefix is spelled out: "get_region" is looked up as "_DataPipelineInternal__get_region".
py::object private_static(const char* name) { return facade_class().attr((std::string("_DataPipelineInternal__") + name).c_str()); }

py::object create_auth(const Args& a) {
    // AWS is the one cloud with an auth class here; any other value ends in an OSError that
    // repeats it.
    if (!py_equal(py::str("AWS"), a[0]))
        raise_text(PyExc_OSError, cat({py::str("Cloud : "), a[0], py::str(" is not supported")}));
    return global("AWSCloudAuth")(py::arg("aws_access_key_id") = a[1], py::arg("aws_secret_access_key") = a[2]);
}

py::object get_region(const Args& a) {
    // Cloud and name must both match, and the first match wins. An unknown region raises instead
    // of returning None, so launch_node can use the result without a test.
    for (py::handle region : global("CloudRegions").attr("get_available_regions_list")())
        if (py_equal(region.attr("cloud"), a[0]) && py_equal(region.attr("name"), a[1]))
            return py::reinterpret_borrow<py::object>(region);
    raise_text(PyExc_AttributeError, cat({py::str("Region Name : "), a[1], py::str(" could not recognised")}));
}

py::object get_instance_type(const Args& a) {
    // The same search as in get_region, over an attribute holding the list and not over a method's
    // result. Its failure names the instance type asked for.
    for (py::handle def : global("CloudInstances").attr("instance_type_list"))
        if (py_equal(def.attr("cloud"), a[0]) && py_equal(def.attr("instance_type"), a[1]))
            return py::reinterpret_borrow<py::object>(def);
    raise_text(PyExc_AttributeError, cat({py::str("Instance Type Name : "), a[1], py::str(" could not recognised")}));
}

// Sends one ping to a client made for LocalTestCloudNode and gives back the truth of the reply's
// success. setup_node() chooses between the local service and a launch by this answer.
py::object is_local_svc_active(const Args&) {
    py::object node = import_attr("quorvanecore.nimbusmodel", "LocalTestCloudNode")();
    py::object client = import_attr("quorvanecore.socketlink", "WebSocketClient")(node);
    py::object request = import_attr("quorvanecore.wiredefs", "PingRequest")();
    return py::bool_(truthy(client.attr("api_get_op_result")(request).attr("success")));
}

// Works in the order parameters, lookups, certificates, key pair, launch. A missing parameter, an
// unknown region or an unknown instance type therefore raises before a key pair is requested or a
// worker started.
py::object launch_node(const Args& a) {
    py::handle params = a[0];
    // Only cloud and instance_name have defaults. The other parameters are read by index, so
    // leaving one out raises a KeyError, and kLaunchKeys has to list the same six in the same
    // order.
    py::object cloud = params.attr("get")("cloud", "AWS");
    py::object region_name = params[py::str("region_name")];
    py::object instance_type = params[py::str("instance_type")];
    // Python's int() takes a number as well as text, so "100" and 100 both give 100.
    py::object disk_size = builtin("int")(params[py::str("disk_size")]);
    py::object user_name = params[py::str("user_name")];
    py::object key_id = params[py::str("access_key_id")];
    py::object secret = params[py::str("secret_access_key")];
    // The index reads above only prove that the keys are there; this also refuses empty text and
    // None.
    py_assert(truthy(key_id) && truthy(secret), "access_key_id / secret_access_key not provided");
    py::object instance_name = params.attr("get")("instance_name", "Automation Cloud Worker for Quorvane AI");
    py_assert(cloud.attr("upper")().equal(py::str("AWS")), "Only AWS cloud is supported");
    // The user_name key is required but may be empty or None. The saved default settings then
    // supply the name, and without such settings the empty value is passed on as it is.
    if (!truthy(user_name)) {
        py::object conf = import_attr("quorvanecore.nimbussettings", "CloudConfManager")().attr("get_default_nimbussettings")();
        if (!conf.is_none()) user_name = conf.attr("user_name");
    }

    py::object auth = private_static("create_auth")(cloud, key_id, secret);
    py::object region = private_static("get_region")(cloud, region_name);
    py::object type_def = private_static("get_instance_type")(cloud, instance_type);

    py::object package = global("SSLSessionManager")().attr("get_final_package")();
    // The package is read by position, so this order must match what get_final_package() returns.
    // The first three go into the worker's launch settings; the root certificate and app_user go
    // to InstanceFilesManager further down.
    py::object srv_crt = package[py::int_(0)], srv_key = package[py::int_(1)], app_ca = package[py::int_(2)];
    py::object root_ca = package[py::int_(3)], app_user = package[py::int_(4)];
    py::dict settings;
    settings["srv.crt"] = srv_crt;
    settings["srv.key"] = srv_key;
    settings["app_ca.crt"] = app_ca;
    settings["hostprefs_text"] = global("hostprefs_glbl").attr("get_conf_text")();

    py::object keys = global("KeyPairManager")(global("basesettings_glbl").attr("get_key_pairs_dir")());
    // Asking for a temporary pair ties in with terminate_node(), which deletes a worker's key pair
    // only if it is marked temporary. The name goes into the instance configuration, the path to
    // the saved certificates.
    py::object key_pair = keys.attr("get_latest_key_pair_name_and_path")(region, auth, user_name, py::arg("is_temp") = true);
    py::object key_name = key_pair[py::int_(0)], key_path = key_pair[py::int_(1)];

    py::object config = global("CloudInstanceConfig")(py::arg("launch_instance_settings") = settings,
                                                 py::arg("disk_size") = disk_size, py::arg("key_pair_name") = key_name,
                                                 py::arg("name") = instance_name);
    // The files are filed under the configuration's uuid, so the configuration must exist first.
    // Saving them before the launch call means they are in place while that call waits for the
    // worker to be ready.
    global("InstanceFilesManager")().attr("save_certificates")(py::arg("uuid") = config.attr("uuid"),
                                                          py::arg("srv_rootCA_pem") = root_ca,
                                                          py::arg("app_user_pem") = app_user,
                                                          py::arg("key_pair_full_path") = key_path);
    // True for any instance type with at least one GPU core: 0 gives false, 1 gives true. Only
    // then is the launch also told to wait for the cloud provider.
    bool gpu = lt(py::int_(0), type_def.attr("gpu_cores"));
    py::object launched = global("callhub_glbl").attr("launch_node")(
        py::arg("region") = region, py::arg("auth") = auth, py::arg("instance_type_def") = type_def,
        py::arg("instance_config") = config, py::arg("username") = user_name, py::arg("wait_until_ready") = true,
        py::arg("wait_until_cloud_provider_ready") = gpu);
    py::object node = launched[py::int_(0)], result = launched[py::int_(1)];
    // launch_node answers with the node and a result; the node is used only after the result
    // reports success.
    if (!truthy(result.attr("success")))
        raise_text(PyExc_SystemError, cat({py::str("Couldn't start cloud worker. Error : "), result.attr("msg"),
                                           py::str(" "), result.attr("details")}));
    // The credentials travel with the node because terminate_node() later needs both and has
    // nothing but this configuration to take them from.
    return global("ActiveNodeConfig")(py::arg("node") = node, py::arg("auth") = auth);
}

// Parameters a whole-process launch reads, in the order it reads them.
constexpr const char* kLaunchKeys[] = {"region_name", "instance_type", "disk_size",
                                       "user_name",   "access_key_id", "secret_access_key"};

// A caller who asked for the local service and gets a launch instead is
// told why its parameters do not do, and what would.
void refuse_launch_without_keys(py::handle params) {
    // Stops at the first missing key. With only region_name given, the error names
    // 'instance_type'; with all six present the function simply returns. Values are not looked at,
    // so an empty one is left for launch_node() to judge.
    for (const char* key : kLaunchKeys) {
        // On a dict this tests the keys. It returns -1 with an exception set when the test itself
        // fails, which must not pass for "present".
        int has = PySequence_Contains(params.ptr(), py::str(key).ptr());
        if (has < 0) throw py::error_already_set();
        if (has) continue;
        std::string msg = std::string("'") + key +
                          "' is missing: the local Cloud Worker service did not answer, so setup_node() launches a "
                          "new AWS Cloud Worker, which needs task_params region_name, instance_type, disk_size, "
                          "user_name, access_key_id and secret_access_key. Start the local service, or give those";
        raise(PyExc_KeyError, msg);
    }
}

py::object setup_node(const Args& a) {
    py::handle params = a[0];
    py::object conf;
    py::str key("try_local_svc");
    // The key is optional, and its value is compared as lower-case text, so "TRUE" and "true" both
    // ask for the local service while "1" or "yes" does not.
    bool try_local = PySequence_Contains(params.ptr(), key.ptr()) == 1 &&
                     text(params[key]).attr("lower")().equal(py::str("true"));
    // The ping is sent only when the local service was asked for. If it answers, the launch
    // parameters are not read, so a caller needs to give none of them.
    if (try_local && truthy(facade_class().attr("is_local_quorvane_svc_active")())) {
        conf = global("ActiveNodeConfig")(py::arg("node") = global("LocalTestCloudNode")(), py::arg("auth") = global("LocalCloudAuth")());
    } else {
        // Without try_local_svc this check is skipped, and a missing parameter shows up as the
        // plain KeyError from launch_node().
        if (try_local) refuse_launch_without_keys(params);
        conf = facade_class().attr("launch_node")(params);
    }
    // The dict form is what connect_to_existing_node() and terminate_node() accept; both turn it
    // back with ActiveNodeConfig.from_dict.
    return conf.attr("to_dict")();
}

py::object terminate_node(const Args& a) {
    py::object conf = global("ActiveNodeConfig").attr("from_dict")(a[0]);
    py::object node = conf.attr("node"), auth = conf.attr("auth");
    // The local service is not ended here, so neither the cloud manager nor the key pairs are
    // touched for it.
    if (truthy(node.attr("is_local_container"))) {
        say(py::str("Skipping to terminate local Quorvane AI Cloud Worker service"));
        return py::none();
    }
    py::object hub = global("callhub_glbl");
    hub.attr("cloud_manager").attr("refresh_node_list")(py::arg("region") = node.attr("region"), py::arg("auth") = auth);
    py::object result = hub.attr("terminate_node")(py::arg("region") = node.attr("region"), py::arg("auth") = auth,
                                                   py::arg("instance_id") = node.attr("instance_id"),
                                                   py::arg("stop_reason") = "sdk_requested");
    // A worker still running keeps the key pair that lets one reach it.
    if (!truthy(result.attr("success")))
        raise_text(PyExc_SystemError, cat({py::str("Couldn't terminate cloud worker. Error : "), result.attr("msg"),
                                           py::str(" "), result.attr("details")}));
    py::object keys = global("KeyPairManager")(global("basesettings_glbl").attr("get_key_pairs_dir")());
    py::object key_name = node.attr("key_pair_name");
    // A node may carry no key pair name, and a pair not marked temporary may serve other workers,
    // so both are left alone. This runs only after a successful termination.
    if (truthy(key_name) && truthy(keys.attr("is_key_pair_temp")(key_name)))
        keys.attr("delete_key_pair")(node.attr("region"), auth, key_name);
    return py::none();
}

py::object terminate_active_node(const Args& a) {
    // The dict is the one connect_to_existing_node() stored, so None means that no connection was
    // made through the facade. The work itself is done by terminate_node(), reached through the
    // instance.
    py::object conf = a[0].attr("active_node_config_dict");
    if (conf.is_none())
        raise(PyExc_AttributeError, "No active Cloud Worker configuration defined. Are you using a Cloud Worker?");
    a[0].attr("terminate_node")(conf);
    return py::none();
}

py::object connect(const Args& a) {
    py::handle self = a[0];
    // The reader takes exactly a dict; a subclass is refused here, under this
    // argument's name, before the facade keeps it.
    check_exact(a[1], &PyDict_Type, "active_node_config_dict");
    self.attr("active_node_config_dict") = a[1];
    py::object conf = global("ActiveNodeConfig").attr("from_dict")(a[1]);
    // The new manager replaces the earlier one, and manager(self) returns it from now on. The dict
    // kept above is what terminate_active_node() reads later.
    self.attr("sheetkeeper") = global("WorksheetManager")(py::arg("node") = conf.attr("node"));
    return py::none();
}

// A class-private static method: stored under its mangled name, named and
// qualified as written in the class.
void add_private_static(ClassBuilder& cb, const char* name, std::vector<Param> params, Body body, py::object ret) {
    // The function itself keeps the unmangled name, such as "__get_region", as a method written in
    // a Python class would report it.
    std::string written = std::string("__") + name;
    py::object fn = cb.function(written, std::move(params), std::move(body), std::move(ret));
    // The key is "_DataPipelineInternal__get_region" for that example, which is what
    // private_static() and the member order list look up. The staticmethod wrapper keeps Python
    // from passing an instance as first argument.
    cb.ns()[py::str("_DataPipelineInternal" + written)] = builtin("staticmethod")(fn);
}

}  // namespace

void add_setup(ClassBuilder& cb) {
    // The types named here and below are fetched during registration, so the module's imports must
    // be done before this runs. Methods that need an open facade take self; launching, setting up
    // and terminating by configuration are static and work without one.
    py::object str_t = builtin("str"), dict_t = builtin("dict"), none = py::none();
    add_private_static(cb, "create_auth", {req("cloud", str_t), req("access_key_id", str_t), req("secret_access_key", str_t)},
                       create_auth, global("CloudAuth"));
    add_private_static(cb, "get_region", {req("cloud", str_t), req("region_name", str_t)}, get_region, global("CloudRegion"));
    add_private_static(cb, "get_instance_type", {req("cloud", str_t), req("instance_type_name", str_t)},
                       get_instance_type, global("CloudInstanceTypeDef"));
    cb.staticmethod("is_local_quorvane_svc_active", {}, is_local_svc_active, builtin("bool"))
        .staticmethod("terminate_node", {req("active_node_config_dict", dict_t).dict()}, terminate_node)
        .method("terminate_active_node", {"self"}, terminate_active_node)
        .method("connect_to_existing_node", {"self", req("active_node_config_dict", dict_t).dict()}, connect)
        .staticmethod("launch_node", {req("task_params", dict_t).dict()}, launch_node, global("ActiveNodeConfig"))
        .staticmethod("setup_node", {req("task_params", dict_t).dict()}, setup_node, dict_t);
}

}  // namespace pipecore
