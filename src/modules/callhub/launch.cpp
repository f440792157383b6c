// Node launch with the default worker image, the test launch, and the wait
// until a new node is listed as running and its worker process 0 answers.
#include "callhub.hpp"

#include <vector>

#include "qvkit/values.hpp"

namespace callhub {
using namespace qvkit;

namespace {

bool equals(py::handle a, py::handle b) { return py_equal(a, b); }

// Compares as Python would; op is one of the Py_LT family. The call answers -1 when the comparison
// itself raised, for example for a number against None, and that must be thrown on, not read as
// true.
bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `x, y = value`, with the interpreter's errors for another length.
std::vector<py::object> unpack(py::handle value, size_t n) {
    std::vector<py::object> items;
    py::iterator it = py::iter(value);
    for (; it != py::iterator::sentinel(); ++it) {
        if (items.size() == n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (items.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(items.size()) + ")");
    return items;
}

// Reads the constant anew at each call, so the loops below see a changed value on their next pass.
py::object core_def(const char* name) { return global("CoreDef").attr(name); }
py::object node_state(const char* name) { return global("NodeState").attr(name); }
py::object now() { return global("datetime").attr("datetime").attr("now")(); }
void sleep_secs(py::handle secs) { global("time").attr("sleep")(secs); }

// The first node of the list with that instance id, or None.
py::object find_in(py::handle nodes, py::handle instance_id) {
    for (py::handle node : nodes)
        if (equals(node.attr("instance_id"), instance_id)) return py::reinterpret_borrow<py::object>(node);
    return py::none();
}

// Fills in the newest fitting worker image when the configuration has none.
void default_image(py::handle self, py::handle region, py::handle auth, py::handle type_def, py::handle config) {
    // The caller's configuration object is changed in place. A template already set is kept, and
    // one filled in here is still there when the same configuration is used again.
    if (!config.attr("instance_template").is_none()) return;
    // More than zero GPU cores asks for a GPU image: 4 gives true, 0 gives false.
    bool is_gpu = compare(type_def.attr("gpu_cores"), py::int_(0), Py_GT);
    config.attr("instance_template") = self.attr("_get_default_instance_template")(region, auth, py::bool_(is_gpu));
}

constexpr const char* kLaunchFailed = "Could not start new Cloud Worker";

}  // namespace

// Answers with a pair of node and result. A refused launch or an exception gives no node with an
// error; a node that started but did not answer can come back together with an error, so callers
// must look at the result and not only at the node.
py::object launch_node(const Args& a) {
    // (self, region, instance_type_def, instance_config, auth, username, wait_until_ready,
    //  wait_until_cloud_provider_ready, additional_params)
    py::handle self = a[0], region = a[1];
    try {
        debug(self, text("Starting new cloud worker"));
        // Regions marked as local containers get no default image, so their configuration goes to
        // the cloud manager as it came.
        if (!truthy(region.attr("is_local_container"))) default_image(self, region, a[4], a[2], a[3]);
        py::object cloud = self.attr("cloud_manager");
        auto launched = unpack(cloud.attr("launch_node")(
                                   py::arg("region") = region, py::arg("auth") = a[4], py::arg("instance_type_def") = a[2],
                                   py::arg("instance_config") = a[3], py::arg("username") = a[5],
                                   py::arg("wait_until_cloud_provider_ready") = a[7], py::arg("additional_params") = a[8]),
                               2);
        py::object node = launched[0], result = launched[1];
        // The cloud manager's own result is handed on unchanged, so its message reaches the
        // caller.
        if (!truthy(result.attr("success"))) return py::make_tuple(py::none(), result);
        if (truthy(core_def("DEBUG")))
            global("CurrentNodeDeployUtil").attr("update_current_node")(region.attr("name"), node.attr("instance_id"));
        if (truthy(a[6])) {
            py::object instance_id = node.attr("instance_id");
            // No initial wait is passed, so the default from CoreDef applies. The answer is only
            // true or false; the node itself has to be fetched again.
            py::object ready = self.attr("wait_until_node_to_be_ready")(
                py::arg("region") = region, py::arg("auth") = a[4], py::arg("instance_id") = instance_id,
                py::arg("username") = a[5], py::arg("wait_until_cloud_provider_ready") = a[7]);
            // The node object from the launch may be out of date after the wait, so the list is
            // refreshed and the node looked up again by its id. The lookup can give None if the
            // node has gone meanwhile.
            cloud.attr("refresh_node_list")(py::arg("region") = region, py::arg("auth") = a[4], py::arg("username") = a[5]);
            node = cloud.attr("find_node_by_instance_id")(instance_id, region);
            // A node that never answered is launched but not started.
            if (!truthy(ready) || node.is_none())
                return py::make_tuple(node, error_result(text(kLaunchFailed),
                                                         cat({text("Cloud Worker "), instance_id,
                                                              text(" was launched but did not answer.")})));
        }
        return py::make_tuple(node, global("OPResult")(py::arg("success") = true, py::arg("msg") = "Started new Cloud Worker"));
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);
        // The exception ends here: it is logged and turned into an error result without a node.
        // This also covers a missing default image and a ConnectionError from the wait.
        self.attr("logger").attr("error")(kLaunchFailed, py::arg("exc_info") = true);
        return py::make_tuple(py::none(), global("OPResult")(py::arg("msg") = kLaunchFailed, py::arg("error") = true,
                                                             py::arg("exc_info") = true));
    }
}

// Fills in the image and passes the cloud manager's answer straight back. Nothing is caught, so
// unlike in launch_node a missing default image reaches the caller as an exception.
py::object try_launch_node(const Args& a) {
    // (self, region, auth, instance_type_def, instance_config, wait_until_cloud_provider_ready)
    py::handle self = a[0];
    default_image(self, a[1], a[2], a[3], a[4]);
    return self.attr("cloud_manager").attr("try_launching_node")(
        py::arg("region") = a[1], py::arg("auth") = a[2], py::arg("instance_type_def") = a[3],
        py::arg("instance_config") = a[4], py::arg("wait_until_cloud_provider_ready") = a[5]);
}

// Picks the newest listed image whose GPU flag equals the one asked for. A GPU image is not used
// as a substitute for a plain one, nor the other way round.
py::object get_default_instance_template(const Args& a) {
    // (self, region, auth, is_gpu)
    py::handle self = a[0];
    bool use_dev_ami = truthy(self.attr("basesettings").attr("development_settings__use_development_ami"));
    // The third argument is the opposite of the setting: with development images switched on,
    // False is passed.
    py::object listed = self.attr("cloud_manager").attr("list_current_instance_templates")(a[1], a[2],
                                                                                            py::bool_(!use_dev_ami));
    py::list fitting;
    // Keep the unpacked pair alive: its first item is what the loop walks.
    auto pair = unpack(listed, 2);
    for (py::handle t : pair[0])
        if (equals(t.attr("is_gpu"), a[3])) fitting.append(t);
    // A stable sort: of equally new images the one listed first wins.
    py::list newest_first = import_attr("builtins", "sorted")(
        fitting, py::arg("key") = import_attr("operator", "attrgetter")("created_date"), py::arg("reverse") = true);
    // Must come before the first item is taken; the list is empty when nothing was listed or no
    // image had the right GPU flag.
    if (newest_first.empty()) raise(PyExc_SystemError, "No Default Instance template found. Please select an instance template.");
    // If images A, B and C were created on days 1, 3 and 3, the sorted order is B, C, A and B is
    // chosen.
    py::object chosen = newest_first[0];
    debug(self, cat({text("Instance_template_id: "), chosen.attr("instance_template_id"), text(" will be used...")}));
    return chosen;
}

py::object wait_until_node_to_be_ready(const Args& a) {
    // (self, region, instance_id, auth, username, initial_wait_secs, wait_until_cloud_provider_ready)
    check_str(a[2], "instance_id");
    // The wait has two phases: poll the node list until the node runs, then ping it. Both are
    // bounded, and running out of attempts gives False. A node with an internal address is the
    // exception: failing to reach it raises.
    py::handle self = a[0], region = a[1], instance_id = a[2], auth = a[3], username = a[4];
    py::object cloud = self.attr("cloud_manager");

    py::object initial = py::reinterpret_borrow<py::object>(a[5]);
    if (initial.is_none()) initial = core_def("LAUNCHING_NODE_INITIAL_SLEEP_SEC");
    // With the cloud provider's own wait asked for, the length is not even compared.
    const bool own_wait = !truthy(a[6]);
    // The type is checked only when the value will be used. None has been replaced by the default
    // above, so it does not fail here.
    if (own_wait && !is_number(initial)) refuse_kind(initial, "initial_wait_secs", "int");
    // Zero or a negative number skips the sleep and starts polling at once.
    if (own_wait && compare(initial, py::int_(0), Py_GT)) {
        debug(self, cat({text("Waiting "), initial, text(" secs for new Cloud Worker to be running")}));
        sleep_secs(initial);
    }

    // Stays None until the node has been seen running, which is how the ping phase knows whether
    // to start.
    py::object node = py::none();
    // Besides holding the address for the message, this decides how failures end: once it is set,
    // exceptions leave the function instead of becoming False.
    py::object private_dns = py::none();
    // Taken after the initial sleep, so that sleep does not count toward the timeout: after an
    // initial wait of 20 seconds, a total of 10 means 30 seconds since the call.
    py::object start = now();
    auto refresh = [&] {
        cloud.attr("refresh_node_list")(py::arg("region") = region, py::arg("auth") = auth, py::arg("username") = username);
    };
    try {
        // Status phase: until the node is listed as running.
        long checks = 0;
        // Two limits apply, this count and the timeout further down, and whichever is reached
        // first ends the phase. Running out of checks raises nothing: the node stays None and the
        // result is False.
        while (compare(py::int_(checks), core_def("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT"), Py_LT)) {
            ++checks;
            refresh();
            py::object found = find_in(cloud.attr("get_node_list")(region), instance_id);
            // A node that is not listed yet is no failure; the loop just waits and looks again.
            if (!found.is_none()) {
                py::object state = found.attr("state");
                if (equals(state, node_state("RUNNING"))) {
                    node = found;
                    debug(self, text("New Cloud Worker is Running"));
                    break;
                }
                // These three states can still lead to a running node, including the one for
                // lacking capacity. Any other state ends the wait at once.
                if (!equals(state, node_state("STARTING")) && !equals(state, node_state("PENDING")) &&
                    !equals(state, node_state("CAPACITY_NOT_AVAILABLE"))) {
                    debug(self, text("Cloud Worker not starting, running, pending or capacity provisioning. User "
                                     "probably terminated/stopped before it became available"));
                    return py::bool_(false);
                }
            }
            // The elapsed time is tested only after the state, so a node found running on the last
            // pass is accepted even if the limit has passed.
            py::object total_wait = (now() - start).attr("total_seconds")();
            if (compare(total_wait, core_def("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS"), Py_GE))
                debug(self, cat({text("Waiting for "), total_wait, text(" seconds for the Cloud Worker to start.. ")}));
            // The TimeoutError does not reach the caller: no private address is known in this
            // phase, so the handler at the end logs it and returns False.
            if (compare(total_wait, core_def("TIMEOUT_NODE_CONNECTION_SECS"), Py_GE))
                raise(PyExc_TimeoutError, "Waited for too long for the Cloud Worker to start. Timing out");
            sleep_secs(py::int_(3));
        }

        // Ping phase: until worker process 0 answers.
        if (!node.is_none() && equals(node.attr("state"), node_state("RUNNING"))) {
            // Remembered before the first ping, because the node may later be replaced by a
            // refreshed one or by None, and the final message still needs the address.
            py::object dns = node.attr("dns_address");
            if (truthy(dns.attr("__contains__")(text("internal")))) private_dns = dns;
            long pings = 0;
            while (compare(py::int_(pings), core_def("LAUNCHING_NODE_PING_CHECK_MAX_COUNT"), Py_LT)) {
                ++pings;
                debug(self, cat({text("Pinging new node. Ping request #"), py::int_(pings)}));
                // Made anew for each attempt, since the node object can change after a refresh.
                // The short timeout keeps one silent attempt from using up much time.
                py::object client = global("WebSocketClient")(node, py::arg("client_timeout_sec") = 2);
                py::object ping_sec = py::none(), result;
                // A new node is expected to refuse connections for a while, so an exception from a
                // ping becomes a failed result and the loop goes on to the next attempt.
                try {
                    auto pinged = unpack(self.attr("ping")(py::arg("socketlink") = client), 2);
                    ping_sec = pinged[0];
                    result = pinged[1];
                } catch (py::error_already_set& e) {
                    rethrow_unless_exception(e);
                    result = error_result(py::str(e.value()));
                }
                if (truthy(result.attr("success"))) {
                    debug(self, cat({text("Pinged new node. Ping time: "), ping_sec}));
                    // Set on the node object itself; the test after the loop reads it from there,
                    // so success needs no separate flag.
                    node.attr("ready") = true;
                    break;
                }
                sleep_secs(core_def("LAUNCHING_NODE_PING_SLEEP_SEC"));
                // The list is refreshed after pings 3, 6, 9 and so on, not after each one. In
                // between, the test below looks at the node object already held, so a stopped node
                // may be noticed a few pings late.
                if (pings % 3 == 0) {
                    refresh();
                    node = find_in(cloud.attr("get_node_list")(region), instance_id);
                }
                // None means the node has vanished from the list. Both cases return False
                // directly, even for a node with a private address, as a VPN hint would not help
                // with a stopped node.
                if (node.is_none() || !equals(node.attr("state"), node_state("RUNNING"))) {
                    debug(self, text("Cloud Worker not running. user probably terminated/stopped before it became "
                                     "available"));
                    return py::bool_(false);
                }
            }
        }

        if (!node.is_none() && truthy(node.attr("ready"))) {
            // One more refresh, so that the cloud manager's list is current when the caller looks
            // the node up after True.
            cloud.attr("refresh_node_list")(region, auth, py::arg("username") = username);
            return py::bool_(true);
        }
        // Reached when the pings ran out. For an internal address the likely cause is the network
        // path, so an explanation is raised instead of a bare False.
        if (!private_dns.is_none()) {
            raise_text(PyExc_ConnectionError,
                       cat(
                      {text("Could not connect to the Cloud Worker.\nYou are using a custom VPC (Virtual Private "
                            "Cloud) which doesn't have external access through a public DNS. Please make sure your "
                            "computer has connectivity to this internal-only VPC, most likely through a VPN setup. If "
                            "you need to disable custom VPC, please open settings/network dialog of the app, or update "
                            "core.conf file directly.\nPrivate DNS address: "),
                       private_dns, text("\n")}));
        }
        return py::bool_(false);
    } catch (py::error_already_set& e) {
        // Lets the ConnectionError raised above through, and any other exception after a private
        // address was noted. Without one, the failure is logged and the caller sees only False.
        if (!private_dns.is_none()) throw;
        HandledScope handled(e);
        self.attr("logger").attr("error")("Could not reach node.", py::arg("exc_info") = true);
        return py::bool_(false);
    }
}

}  // namespace callhub
