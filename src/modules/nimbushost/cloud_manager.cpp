// The cloud manager: one node manager per region, created on first use and
// kept, the pool of spare worker processes, and the forwards to the region's
// node manager. It catches nothing: what the node managers return or raise
// reaches the caller unchanged.
#include "nimbushost.hpp"

namespace nimbushost {
using namespace qvkit;

namespace {

// Builds the Python class CloudManager from C++ bodies and puts one instance of it into the module
// as cloud_manager_glbl. A call for a region first goes through _get_node_manager, which looks in
// the registry under the region's hash_key, builds a manager chosen by the region's cloud on a
// miss and stores it; the operation then runs on that manager. The registry and the pool are
// separate state, each behind its own lock. Neither lock is held while a manager is built or a
// forwarded operation runs, so a slow cloud call for one region does not block the others.
constexpr const char* kRegistry = "_node_manager_hashset";
constexpr const char* kRegistryLock = "_node_manager_hashset_lock";
constexpr const char* kPool = "socketlink_pool";
constexpr const char* kPoolLock = "socketlink_pool_lock";

// The region's node manager through the (patchable) method, region alone.
py::object manager_of(py::handle self, py::handle region) { return self.attr("_get_node_manager")(region); }

// ------------------------------------------------------------ registry

py::object cloud_manager_init(const Args& a) {
    py::handle self = a[0];
    self.attr("basesettings") = global("basesettings_glbl");
    self.attr("nimbussettings_manager") = global("CloudConfManager")();
    self.attr(kRegistry) = py::dict();
    // A threading.Lock is not reentrant: a body that holds it must not call another method that
    // takes it. That is why get_node_manager_impl calls the look-up and the store one after the
    // other and holds no lock itself.
    self.attr(kRegistryLock) = global("threading").attr("Lock")();
    self.attr(kPool) = py::list();
    self.attr(kPoolLock) = global("threading").attr("Lock")();
    self.attr("logger") = global("logging").attr("getLogger")("CloudManager");
    self.attr("is_cloud_vendor_ready") = false;
    return py::none();
}

// None means either no region or a region not stored yet. For a None region get_node_manager_impl
// therefore goes on and fails with AttributeError when it reads the region's cloud.
py::object get_cached_node_manager(const Args& a) {
    py::handle self = a[0], region = a[1];
    if (region.is_none()) return py::none();
    LockGuard guard(self.attr(kRegistryLock));
    // The key is the region's hash_key and not the object, so two region objects with equal keys
    // share one manager and its node cache.
    py::object key = region.attr("hash_key");
    py::object registry = self.attr(kRegistry);
    return registry.attr("get")(key);
}

py::object cache_node_manager(const Args& a) {
    py::handle self = a[0];
    LockGuard guard(self.attr(kRegistryLock));
    py::object key = a[1].attr("hash_key");
    self.attr(kRegistry)[key] = a[2];
    return py::none();
}

// Creates the node manager outside the registry lock; the store replaces, so
// concurrent first uses each get a working manager and the last one stays.
py::object get_node_manager_impl(const Args& a) {
    py::handle self = a[0], region = a[1];
    // On a hit the auth and username arguments are not looked at: they matter only to the call
    // that builds the manager.
    py::object existing = self.attr("_get_cached_node_manager")(region);
    if (!existing.is_none()) return existing;

    py::object cloud = region.attr("cloud");
    py::object manager;
    // The comparison is exact, so the text "aws" would match no branch and end in the
    // NotImplementedError below.
    if (cloud.equal(py::str("AWS"))) {
        py::object auth = py::reinterpret_borrow<py::object>(a[2]);
        py::object username = py::reinterpret_borrow<py::object>(a[3]);
        if (auth.is_none() || username.is_none()) {
            // Both come from the configured account when it exists, also when only one was missing.
            py::object conf = self.attr("nimbussettings_manager").attr("get_nimbussettings")(region);
            // Without a configured account the manager is built from the arguments as they came,
            // None included.
            if (!conf.is_none()) {
                auth = conf.attr("cloud_auth");
                username = conf.attr("user_name");
            }
        }
        manager = global("AWSNodeManager")(region, py::arg("auth") = auth, py::arg("username") = username);
    } else if (cloud.equal(py::str("local"))) {
        manager = global("LocalContainerNodeManager")(region);
    } else if (cloud.equal(py::str("k8s"))) {
        // The text in the cloud field is not enough here: the object must be a K8sRegion, because
        // K8sNodeManager hands it on to its console client.
        py_assert(py::isinstance(region, global("K8sRegion")));
        manager = global("K8sNodeManager")(region);
    } else {
        // The Python error is set first and then picked up by the throw. Nothing has been stored
        // at this point, so a later call for the region starts over.
        py::object msg = py::str("Cloud Region {} is not supported").attr("format")(cloud);
        PyErr_SetObject(PyExc_NotImplementedError, msg.ptr());
        throw py::error_already_set();
    }
    // Stored only after the constructor has returned; if that raises, the registry stays as it
    // was.
    self.attr("_cache_node_manager")(region, manager);
    return manager;
}

// ------------------------------------------------------------ look-ups

py::object forward_region(const Args& a, const char* op) { return manager_of(a[0], a[1]).attr(op)(); }

// The assertion stops a None region here, before it can reach the manager look-up and fail there
// on a missing attribute.
py::object get_ready_node_next_in_line(const Args& a) {
    py_assert(!a[1].is_none());
    return forward_region(a, "get_ready_node_next_in_line");
}

// The finders take the identifier first and the region second.
py::object find_node_by_instance_id(const Args& a) {
    check_str(a[1], "instance_id");
    py_assert(!a[2].is_none());
    return manager_of(a[0], a[2]).attr("find_node_by_instance_id")(a[1]);
}

// The text check comes first, so a wrong argument raises before a manager is created for the
// region.
py::object find_node_by_uuid(const Args& a) {
    check_str(a[1], "uuid");
    return manager_of(a[0], a[2]).attr("find_node_by_uuid")(a[1]);
}

// Makes the body for operations on a node, taking the region from the node itself. The lambda
// keeps only the pointer, so op has to be a string literal or live as long as the class.
Body forward_node(const char* op) {
    return [op](const Args& a) { return py::object(manager_of(a[0], a[1].attr("region")).attr(op)(a[1])); };
}

// Passes auth and username along, so a first use can build the manager with them. The forwards
// through manager_of give the region alone and leave an AWS manager to the configured account.
py::object cloud_refresh_node_list(const Args& a) {
    return a[0].attr("_get_node_manager")(a[1], a[2], a[3]).attr("refresh_node_list")();
}

// ------------------------------------------------------------ pool

py::object add_to_pool(const Args& a) {
    LockGuard guard(a[0].attr(kPoolLock));
    // There is no check for duplicates: a client added twice is in the pool twice and can be
    // handed out twice.
    a[0].attr(kPool).attr("append")(a[1]);
    return py::none();
}

// Takes the client out of the pool and gives it to the caller, or returns None when the node has
// no spare. The oldest spare goes first: with the pool [A1, B1, A2] and the uuid of A, the call
// returns A1 and leaves [B1, A2]; the next one returns A2.
py::object get_from_pool(const Args& a) {
    check_str(a[1], "node_uuid");
    py::handle self = a[0];
    // Held from the search to the replacement of the list, so two callers cannot be given the same
    // entry.
    LockGuard guard(self.attr(kPoolLock));
    py::list pool = self.attr(kPool);
    py::object node_uuid = py::reinterpret_borrow<py::object>(a[1]);
    py::object chosen = py::none();
    py::list kept;
    for (py::handle client : pool) {
        if (chosen.is_none() && py::object(client.attr("node").attr("uuid")).equal(node_uuid))
            chosen = py::reinterpret_borrow<py::object>(client);
        else
            kept.append(client);
    }
    // The remaining clients were gathered in a new list, so the pool is not altered while it is
    // walked, and an error while reading a client's uuid leaves it whole.
    if (!chosen.is_none()) self.attr(kPool) = kept;
    return chosen;
}

// Spares of a node whose processes are gone (killed, stopped, restarted) must
// never be handed out: drops them all, or those with the given worker ids.
py::object drop_from_pool(const Args& a) {
    check_str(a[1], "node_uuid");
    py::handle self = a[0], worker_ids = a[2];
    LockGuard guard(self.attr(kPoolLock));
    py::list pool = self.attr(kPool);
    py::object node_uuid = py::reinterpret_borrow<py::object>(a[1]);
    py::list kept, dropped;
    for (py::handle client : pool) {
        bool drop = py::object(client.attr("node").attr("uuid")).equal(node_uuid);
        // None selects all of the node's spares, while an empty list selects none. With spares 1,
        // 2 and 3 of the node, the ids [2] drop the second and keep the other two.
        if (drop && !worker_ids.is_none()) {
            // The answer is 1, 0 or -1; with -1 a Python error is already set, for instance
            // because worker_ids is no container, and it is passed on before the pool changes.
            int r = PySequence_Contains(worker_ids.ptr(), client.attr("worker_id").ptr());
            if (r < 0) throw py::error_already_set();
            drop = r != 0;
        }
        (drop ? dropped : kept).append(client);
    }
    if (!dropped.empty()) self.attr(kPool) = kept;
    // The clients are only removed from the pool; nothing is called on them here, and the caller
    // gets them in pool order.
    return dropped;
}

// ------------------------------------------------------------ life cycle

py::object launch_node(const Args& a) {
    check_str(a[5], "username");
    // The manager is fetched by region alone: auth and username are arguments of this launch and
    // do not become the manager's own.
    return manager_of(a[0], a[1]).attr("launch_node")(
        py::arg("auth") = a[2], py::arg("instance_type_def") = a[3], py::arg("instance_config") = a[4],
        py::arg("username") = a[5], py::arg("wait_until_cloud_provider_ready") = a[6],
        py::arg("additional_params") = a[7]);
}

// Asks whether a launch would be accepted without starting anything. A dry run that passes is
// reported as an error with the code DRY_RUN_OPERATION, which is turned into a success here; other
// results go back as they are.
py::object try_launching_node(const Args& a) {
    py::object pair = manager_of(a[0], a[1]).attr("launch_node")(
        py::arg("auth") = a[2], py::arg("instance_type_def") = a[3], py::arg("instance_config") = a[4],
        py::arg("username") = "dry_run", py::arg("dry_run") = true, py::arg("wait_until_cloud_provider_ready") = a[5]);
    // launch_node answers with a pair of node and result, and only the result matters for a trial.
    py::object result = pair[py::int_(1)];
    if (result.attr("error_code").equal(global("OPResultErrorCode").attr("DRY_RUN_OPERATION")))
        return success_result();
    return result;
}

// Returns the manager's answer directly and does not store the nodes; refresh_node_list is the
// call that updates the cache.
py::object list_instances(const Args& a) {
    return a[0]
        .attr("_get_node_manager")(a[1], py::arg("auth") = a[2], py::arg("username") = a[3])
        .attr("list_instances")();
}

// Gives auth but no username. If this call is the first for an AWS region and an account is
// configured, the missing username makes both values come from that account: auth X with the
// account (Y, u) builds the manager with Y and u.
py::object manager_with_auth(const Args& a) { return a[0].attr("_get_node_manager")(a[1], py::arg("auth") = a[2]); }

// Leaves out the ready argument, whose default is False, so the node is no longer offered by
// get_ready_node_next_in_line until a later update sets the flag again.
void mark(py::handle manager, py::handle instance_id, const char* state) {
    manager.attr("change_node_state")(instance_id, global("NodeState").attr(state));
}

py::object start_node(const Args& a) {
    check_str(a[3], "instance_id");
    py::object manager = manager_with_auth(a);
    manager.attr("start_node")(py::arg("instance_id") = a[3], py::arg("wait_until_cloud_provider_ready") = a[4],
                               py::arg("reboot") = a[5]);
    // Comes after the call, so a start that raises leaves the cached state alone. A reboot is
    // marked STARTING as well.
    mark(manager, a[3], "STARTING");
    return py::none();
}

py::object stop_node(const Args& a) {
    check_str(a[3], "instance_id");
    py::object manager = manager_with_auth(a);
    manager.attr("stop_node")(py::arg("instance_id") = a[3]);
    // As in start_node, the cached state changes only once the manager's call has returned.
    mark(manager, a[3], "STOPPING");
    return py::none();
}

py::object terminate_node(const Args& a) {
    check_str(a[3], "instance_id");
    py::object manager = manager_with_auth(a);
    py::object result = manager.attr("terminate_node")(py::arg("instance_id") = a[3], py::arg("stop_reason") = a[4]);
    // A failed termination leaves the cached node usable, and the caller learns of it from the
    // result. On success the node stays in the cache with its new state until a listing replaces
    // the list.
    if (truthy(result.attr("success"))) mark(manager, a[3], "SHUTTING_DOWN");
    return result;
}

// ------------------------------------------------------------ key pairs, images, types

py::object create_key_pair(const Args& a) {
    check_str(a[3], "key_pair_name");
    check_str(a[4], "username");
    py::object manager = a[0].attr("_get_node_manager")(a[1], py::arg("auth") = a[2], py::arg("username") = a[4]);
    // The local and Kubernetes managers derive from NodeManager alone and are refused here. The
    // manager was already created and stored by then, and it stays in the registry.
    py_assert(py::isinstance(manager, global("CloudKeyPairManager")), "Creating key pair is only supported for Cloud regions");
    return manager.attr("create_key_pair")(a[3], a[4]);
}

py::object delete_key_pair(const Args& a) {
    check_str(a[3], "key_pair_name");
    py::object manager = manager_with_auth(a);
    // The same test as for creation, made before the manager's method is looked up, since only a
    // CloudKeyPairManager declares it.
    py_assert(py::isinstance(manager, global("CloudKeyPairManager")), "Deleting key pair is only supported for Cloud regions");
    return manager.attr("delete_key_pair")(a[3]);
}

py::object list_current_instance_templates(const Args& a) {
    return manager_with_auth(a).attr("list_instance_templates")(py::arg("is_public") = a[3]);
}

}  // namespace

// The order of the names in each parameter list fixes the index a body reads: in start_node
// "instance_id" is fourth, so it is a[3]. Moving or inserting a parameter means changing the body
// too.
void register_cloud_manager(py::module_& m) {
    py::object none = py::none(), yes = py::bool_(true), no = py::bool_(false);
    ClassBuilder cb(m, "CloudManager");
    cb.attr("quorvane_security_group_name", py::str("quorvane-security-group"));
    cb.method("__init__", {"self"}, cloud_manager_init);
    cb.method("get_node_list", {"self", "region"}, [](const Args& a) { return forward_region(a, "get_node_list"); });
    cb.method("set_node", {"self", "node"}, forward_node("set_node"));
    cb.method("get_node_manager", {"self", "region"}, [](const Args& a) { return manager_of(a[0], a[1]); });
    cb.method("get_ready_node_next_in_line", {"self", "region"}, get_ready_node_next_in_line);
    cb.method("add_to_socketlink_pool", {"self", "socketlink"}, add_to_pool);
    cb.method("get_from_socketlink_pool", {"self", "node_uuid"}, get_from_pool);
    cb.method("find_node_by_instance_id", {"self", "instance_id", "region"}, find_node_by_instance_id);
    cb.method("find_node_by_uuid", {"self", "uuid", "region"}, find_node_by_uuid);
    cb.method("refresh_node", {"self", "node"}, forward_node("refresh_node"));
    cb.method("refresh_node_list", {"self", "region", opt("auth", none), opt("username", none)}, cloud_refresh_node_list);
    // The other bodies look this method and the two cache methods up on self by name, so a rename
    // here must be made in those calls as well.
    cb.method("_get_node_manager", {"self", "region", opt("auth", none), opt("username", none)},
              get_node_manager_impl);
    cb.method("_get_cached_node_manager", {"self", "region"}, get_cached_node_manager);
    cb.method("_cache_node_manager", {"self", "region", "node_manager"}, cache_node_manager);
    cb.method("launch_node",
              {"self", "region", "auth", "instance_type_def", "instance_config", "username",
               opt("wait_until_cloud_provider_ready", no), opt("additional_params", none)},
              launch_node);
    cb.method("try_launching_node",
              {"self", "region", "auth", "instance_type_def", "instance_config",
               opt("wait_until_cloud_provider_ready", no)},
              try_launching_node);
    cb.method("list_instances", {"self", "region", opt("auth", none), opt("username", none)}, list_instances);
    cb.method("start_node",
              {"self", "region", "auth", "instance_id", opt("wait_until_cloud_provider_ready", no), opt("reboot", no)},
              start_node);
    cb.method("stop_node", {"self", "region", "auth", "instance_id"}, stop_node);
    cb.method("terminate_node", {"self", "region", "auth", "instance_id", opt("stop_reason", none)}, terminate_node);
    cb.method("create_key_pair", {"self", "region", "auth", "key_pair_name", "username"}, create_key_pair);
    cb.method("delete_key_pair", {"self", "region", "auth", "key_pair_name"}, delete_key_pair);
    cb.method("list_current_instance_templates", {"self", "region", opt("auth", none), opt("is_public", yes)},
              list_current_instance_templates);
    cb.method("list_instance_types", {"self", "region"},
              [](const Args& a) { return forward_region(a, "list_instance_types"); });
    cb.method("drop_from_socketlink_pool", {"self", "node_uuid", opt("worker_ids", none)}, drop_from_pool);
    cb.build();

    // Has to follow build(), which provides the class. The constructor also uses names such as
    // CloudConfManager and threading, so these must be bound in the module before this function is
    // called.
    m.attr("cloud_manager_glbl") = m.attr("CloudManager")();
}

}  // namespace nimbushost
