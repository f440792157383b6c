// The abstract node manager: the region's node cache behind one lock, the
// refresh of one node and of the whole list, and the declared life cycle.
#include "nimbushost.hpp"

#include <cstring>
#include <string>

#include "qvkit/values.hpp"

namespace nimbushost {
using namespace qvkit;

namespace {

// Builds the abstract Python classes NodeManager and CloudKeyPairManager, from which the concrete
// managers derive. One table describes the declared operations, and both the abstract methods here
// and the concrete managers take their parameters and text checks from it. The node list lives on
// the Python object and is read and written under its lock; nodes are copied on the way in and
// out, so callers cannot alter the cache through objects they hold. A list refresh does its slow
// work, the listing and the pings, before it takes the lock to store the outcome.
constexpr const char* kListAttr = "_NodeManager__node_list";
// Both names have the form Python gives to private fields of a class NodeManager, so a subclass
// with its own __node_list would not collide with them.
constexpr const char* kLockAttr = "_NodeManager__node_list_lock";
// Applies to each client separately. The list refresh pings one node after another, so five silent
// nodes can hold it up for about ten seconds.
constexpr double kPingTimeoutSec = 2.0;

// The slots in texts count from self at 0, so {1, "instance_id"} checks the first real argument.
struct Declared {
    const char* name;
    std::vector<Param> params;
    std::vector<std::pair<size_t, const char*>> texts;  // checked text slots
};

const std::vector<Declared>& declared() {
    // Built on the first call and kept. The defaults are Python objects, so that call needs a
    // running interpreter and the GIL.
    static const std::vector<Declared> table = [] {
        py::object none = py::none(), yes = py::bool_(true), no = py::bool_(false);
        return std::vector<Declared>{
            {"launch_node",
             {"self", "instance_type_def", "instance_config", opt("auth", none), opt("username", none),
              opt("dry_run", no), opt("wait_until_cloud_provider_ready", no), opt("additional_params", none)},
             {}},
            {"list_instances", {"self"}, {}},
            {"start_node", {"self", "instance_id", opt("wait_until_cloud_provider_ready", no), opt("reboot", no)},
             {{1, "instance_id"}}},
            {"stop_node", {"self", "instance_id"}, {{1, "instance_id"}}},
            {"terminate_node", {"self", "instance_id", opt("stop_reason", none)}, {{1, "instance_id"}}},
            {"list_instance_templates", {"self", opt("is_public", yes)}, {}},
            {"list_instance_types", {"self"}, {}},
            {"create_key_pair", {"self", "key_pair_name", "username"}, {{1, "key_pair_name"}, {2, "username"}}},
            {"delete_key_pair", {"self", "key_pair_name"}, {{1, "key_pair_name"}}},
        };
    }();
    return table;
}

const Declared& declared_of(const char* operation) {
    for (const Declared& d : declared())
        if (std::strcmp(d.name, operation) == 0) return d;
    // For declared_params a misspelt name shows up when the class is registered; for
    // check_declared_texts only when the method is called.
    throw std::logic_error(std::string("not a declared node manager operation: ") + operation);
}


py::object deepcopy(py::handle obj) { return global("copy").attr("deepcopy")(obj); }

// The very list in the cache, not a copy: hold the lock while using it, since changes made through
// it are changes to the cache.
py::list cached(py::handle self) { return py::reinterpret_borrow<py::list>(self.attr(kListAttr)); }

// Index of the first cached node whose `attr` equals `value`, or -1.
Py_ssize_t first_match(const py::list& nodes, const char* attr, py::handle value) {
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(nodes.size()); ++i)
        if (py_equal(nodes[i].attr(attr), value)) return i;
    return -1;
}

// `a, b = value` with the interpreter's errors.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    // Takes any iterable, as Python's unpacking does. A None from list_instances raises TypeError
    // here, which refresh_node_list turns into a failed result.
    py::object items = steal(PySequence_Tuple(value.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (n < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {items[py::int_(0)], items[py::int_(1)]};
}

// Every error kind of a refresh, interruptions included, becomes its result.
py::object refresh_failure(py::handle self, py::error_already_set& e, const char* msg) {
    // Both calls below pass exc_info as True, which logging resolves from the exception being
    // handled, so the scope must stay open across them.
    HandledScope handled(e);
    self.attr("logger").attr("debug")(msg, py::arg("exc_info") = true);
    return global("OPResult")(py::arg("error") = true, py::arg("msg") = msg, py::arg("exc_info") = true);
}

// A ping of worker process 0; on an answer the node (and `also`, when given)
// is ready and the node's statistics are read into it.
bool ping(py::handle node, py::handle also = py::handle()) {
    py::object client = global("WebSocketClient")(node, py::arg("client_timeout_sec") = kPingTimeoutSec);
    py::object result = client.attr("api_get_op_result")(global("PingRequest")());
    // No success leaves the ready flags as they were; they are not set to False. An exception is
    // not caught here and ends the caller's refresh.
    if (!truthy(result.attr("success"))) return false;
    node.attr("ready") = true;
    if (also) also.attr("ready") = true;
    client.attr("refresh_system_stat")();
    return true;
}

py::object refresh_node(const Args& a) {
    py::handle self = a[0];
    try {
        // The caller's node gets the ready flag only; statistics go to the stored copy.
        py::object copy = deepcopy(a[1]);
        // The answer is not needed: without success the copy is stored all the same, with the
        // ready flag it came with. If the ping raises, set_node is skipped and the cache keeps its
        // entry.
        ping(copy, a[1]);
        self.attr("set_node")(copy);
        return success_result();
    } catch (py::error_already_set& e) {
        return refresh_failure(self, e, "Error occurred while refreshing Cloud Worker");
    }
}

// Writes the new list, carrying worker ids over from the cache as it stands
// now: ids other threads added or removed since the listing began are kept.
void store_listed(py::handle self, py::handle listed) {
    // Taken only now, so readers of the cache do not wait for the listing or the pings.
    LockGuard guard(self.attr(kLockAttr));
    py::list current = cached(self);
    // Example: the cache holds i-1 with ids [0, 1] and i-2, and the listing brings i-1 and i-3.
    // Then i-1 gets a new list [0, 1], i-3 keeps what it came with, and i-2 disappears.
    for (py::handle old : current) {
        py::object ids = old.attr("worker_id_list");
        if (!truthy(ids)) continue;
        py::object key = old.attr("instance_id");
        for (py::handle node : listed)
            if (py_equal(node.attr("instance_id"), key)) node.attr("worker_id_list") = steal(PySequence_List(ids.ptr()));
    }
    // Stores a copy, since the listed nodes may still be held elsewhere. The order of the listing
    // becomes the order in which ready nodes are searched.
    self.attr(kListAttr) = deepcopy(listed);
}

py::object refresh_node_list(const Args& a) {
    py::handle self = a[0];
    try {
        auto [listed, result] = unpack_pair(self.attr("list_instances")());
        // A failed listing says nothing about the region's nodes: the cache
        // and its worker ids stay as they are.
        if (listed.is_none() || truthy(result.attr("error"))) return result;

        py::object running = global("NodeState").attr("RUNNING");
        // Runs before the list is stored, so flags and statistics enter the cache with it. Nodes
        // in other states keep the ready flag from the listing. If one ping raises, the whole
        // refresh fails and the cache is not replaced.
        for (py::handle node : listed)
            if (py_equal(node.attr("state"), running)) ping(node);

        store_listed(self, listed);
        return result;
    } catch (py::error_already_set& e) {
        return refresh_failure(self, e, "Error occurred while refreshing Cloud Worker list");
    }
}

// Checks the texts and returns None, so an override that calls up to it gets the same checks and
// no other effect.
Body abstract_body(const char* operation) {
    return [operation](const Args& a) {
        check_declared_texts(operation, a);
        return py::object(py::none());
    };
}

void add_abstract(ClassBuilder& cb, const char* operation) {
    cb.method(operation, declared_params(operation), abstract_body(operation), {}, true);
}

}  // namespace

std::vector<Param> declared_params(const char* operation) { return declared_of(operation).params; }

// The slots index the arguments in declared order, so a method using this must be registered with
// declared_params of the same operation. For create_key_pair, slots 1 and 2 are checked.
void check_declared_texts(const char* operation, const Args& a) {
    for (const auto& [slot, name] : declared_of(operation).texts) check_str(a[slot], name);
}

void register_node_manager(py::module_& m) {
    // Fetched directly, since the module itself binds only ABC and abstractmethod.
    py::object abc_meta = import_attr("abc", "ABCMeta");
    py::object abc_base = py::make_tuple(m.attr("ABC"));

    ClassBuilder cb(m, "NodeManager", abc_base, abc_meta);
    // A subclass with its own __init__ has to call this one, because the cache methods below rely
    // on the list and lock made here.
    cb.method("__init__", {"self", "region"}, [](const Args& a) {
        py::handle self = a[0];
        self.attr("basesettings") = global("basesettings_glbl");
        self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
        self.attr("region") = a[1];
        self.attr(kListAttr) = py::list();
        self.attr(kLockAttr) = global("threading").attr("Lock")();
        return py::none();
    });
    cb.method("get_node_list", {"self"}, [](const Args& a) {
        LockGuard guard(a[0].attr(kLockAttr));
        // Copied under the lock, so no other thread can change the list halfway through.
        return deepcopy(a[0].attr(kListAttr));
    });
    // Replaces the whole list as given; worker ids are not carried over from the old one, as
    // store_listed does.
    cb.method("set_node_list", {"self", "node_list"}, [](const Args& a) {
        LockGuard guard(a[0].attr(kLockAttr));
        a[0].attr(kListAttr) = deepcopy(a[1]);
        return py::none();
    });
    cb.method("set_node", {"self", "node"}, [](const Args& a) {
        LockGuard guard(a[0].attr(kLockAttr));
        py::object copy = deepcopy(a[1]);
        py::list nodes = cached(a[0]);
        // Nodes are matched by instance_id. A known node is replaced at its place, which keeps the
        // search order, and a new one goes to the end.
        Py_ssize_t at = first_match(nodes, "instance_id", copy.attr("instance_id"));
        if (at < 0)
            nodes.append(copy);
        else
            nodes[at] = copy;
        return py::none();
    });
    // Registers two finders that differ only in the attribute compared. The lambdas keep the
    // pointers, which stay valid because they point to string literals.
    for (const char* attr : {"instance_id", "uuid"}) {
        std::string name = std::string("find_node_by_") + attr;
        cb.method(name, {"self", attr}, [attr](const Args& a) {
            check_str(a[1], attr);
            LockGuard guard(a[0].attr(kLockAttr));
            py::list nodes = cached(a[0]);
            Py_ssize_t at = first_match(nodes, attr, a[1]);
            return at < 0 ? py::object(py::none()) : deepcopy(nodes[at]);
        });
    }
    // Returns a copy of the first ready node in list order, or None. There is no rotation:
    // repeated calls give the same node while it stays ready and first.
    cb.method("get_ready_node_next_in_line", {"self"}, [](const Args& a) {
        LockGuard guard(a[0].attr(kLockAttr));
        for (py::handle node : cached(a[0]))
            if (truthy(node.attr("ready"))) return deepcopy(node);
        return py::object(py::none());
    });
    cb.method("change_node_state", {"self", "instance_id", "node_state", opt("ready", py::bool_(false))},
              [](const Args& a) {
                  check_str(a[1], "instance_id");
                  LockGuard guard(a[0].attr(kLockAttr));
                  py::list nodes = cached(a[0]);
                  Py_ssize_t at = first_match(nodes, "instance_id", a[1]);
                  // An unknown id is ignored without an error. A known node is changed in place,
                  // and ready becomes False unless the caller passes something else.
                  if (at >= 0) {
                      py::object node = nodes[at];
                      node.attr("state") = a[2];
                      node.attr("ready") = a[3];
                  }
                  return py::none();
              });
    cb.method("refresh_node", {"self", "node"}, refresh_node);
    cb.method("refresh_node_list", {"self"}, refresh_node_list);
    for (const char* op : {"launch_node", "list_instances", "start_node", "stop_node", "terminate_node",
                           "list_instance_templates", "list_instance_types"})
        add_abstract(cb, op);
    cb.build();

    // A class of its own, so that managers without key pairs need not implement these operations;
    // CloudManager tests for it before it forwards one.
    ClassBuilder keys(m, "CloudKeyPairManager", abc_base, abc_meta);
    add_abstract(keys, "create_key_pair");
    add_abstract(keys, "delete_key_pair");
    keys.build();
}

}  // namespace nimbushost
