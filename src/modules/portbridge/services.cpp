// TCPTunnelManager: starting the known worker services, checking that they
// answer, and waiting for a service just started.
#include "portbridge.hpp"

#include <string>
#include <map>

namespace portbridge {
using namespace qvkit;

namespace {

constexpr double kPollSec = 3.0;

bool is_kind(py::handle node, const char* flag) { return truthy(node.attr(flag)); }

py::object default_port_of(py::handle svc_name) { return global("CoreDef").attr("EXT_SVC_DEFAULT_PORTS")[svc_name]; }

bool same_node_pair(py::handle tunnel, py::handle node, py::handle svc_name) {
    return py_equal(tunnel.attr("instance_id"), node.attr("instance_id")) && py_equal(tunnel.attr("svc_name"), svc_name);
}

// Ports held by starts under way, by manager: from before the probe that
// finds the port free (the probe lets other threads run) until the start's
// tunnel is in the manager's list. A multimap, whose entries stay where they
// are while others come and go. Only touched while holding the GIL.
using PendingTable = std::multimap<const PyObject*, long>;
PendingTable& pending() {
    static PendingTable table;
    return table;
}

// Whether a tunnel of this manager, not disconnected, has `port`, whether or
// not its ssh could listen there (an ssh that has not yet bound its port must
// not lose it to the next tunnel).
bool tunnel_has_port(py::handle self, py::handle port) {
    for (py::handle tunnel : self.attr("portbridge_list"))
        if (!truthy(tunnel.attr("start_disconnect")) && py_equal(tunnel.attr("local_port"), port)) return true;
    return false;
}

// The port one start of a manager holds; released when the start ends.
class PendingPort final : public PortClaims {
public:
    explicit PendingPort(py::handle manager) : manager_(manager) {}
    ~PendingPort() override { release(); }
    PendingPort(const PendingPort&) = delete;
    PendingPort& operator=(const PendingPort&) = delete;

    // Holds the port of the tunnel this start replaces.
    void hold(py::handle port) {
        release();
        long number = port_number(port);
        if (number < 0) return;  // no port a tunnel could listen on
        at_ = pending().emplace(manager_.ptr(), number);
        held_ = true;
    }
    // Holds `port` unless a tunnel or another start of the manager has it.
    // The hold is made before the others are looked at, so of two starts
    // looking at once at least one sees the other's.
    bool claim(py::handle port) override {
        hold(port);
        if (!held_) return true;
        auto [first, last] = pending().equal_range(manager_.ptr());
        bool taken = false;
        for (auto it = first; it != last && !taken; ++it) taken = it != at_ && it->second == at_->second;
        if (taken || tunnel_has_port(manager_, port)) {
            release();
            return false;
        }
        return true;
    }
    void release() override {
        if (held_) pending().erase(at_);
        held_ = false;
    }

private:
    static long port_number(py::handle port) {
        if (!PyLong_Check(port.ptr())) return -1;
        long number = PyLong_AsLong(port.ptr());
        if (number == -1 && PyErr_Occurred()) PyErr_Clear();
        return number;
    }
    py::handle manager_;
    bool held_ = false;
    PendingTable::iterator at_;
};

// The local port of this service's last tunnel to this worker, taken over
// by the new tunnel once that one is disconnected; -1 unless that tunnel is
// up and its own ssh listens there. A port its ssh never held belongs to
// somebody else.
py::object previous_port(py::handle self, py::handle svc_name, py::handle node) {
    py::object last;
    for (py::handle tunnel : self.attr("portbridge_list"))
        if (same_node_pair(tunnel, node, svc_name)) last = py::reinterpret_borrow<py::object>(tunnel);
    if (!last || truthy(last.attr("start_disconnect"))) return py::int_(-1);
    py::object port = last.attr("local_port");
    if (!ssh_serves_port(last.attr("ssh_proc"), port)) return py::int_(-1);
    return port;
}

py::object start_known_service(const Args& a) {
    check_str(a[1], "svc_name");
    py::handle self = a[0], svc_name = a[1], node = a[2];
    const bool singleton = truthy(a[4]);
    const bool ec2 = is_kind(node, "is_aws_ami");

    py::object port;
    PendingPort reserved(self);
    if (ec2) {
        // The earlier tunnels stay up until the worker has accepted the start.
        port = singleton ? previous_port(self, svc_name, node) : py::object(py::int_(-1));
        if (truthy(steal(PyObject_RichCompare(port.ptr(), py::int_(0).ptr(), Py_GT))))
            reserved.hold(port);
        else
            port = free_local_port(svc_name, reserved);
    } else if (is_kind(node, "is_local_container") || is_kind(node, "is_k8s")) {
        port = default_port_of(svc_name);
    } else {
        raise(PyExc_NotImplementedError, "Using external service on this type of Cloud Worker is not supported yet");
    }

    py::object request = import_attr("quorvanecore.wiredefs", "StartExtSvcRequest")(
        py::arg("svc_name") = svc_name, py::arg("port") = port, py::arg("dark_mode") = self.attr("dark_mode"),
        py::arg("auto_start_after_failure") = a[3], py::arg("singleton_service_per_node") = a[4],
        py::arg("additional_start_args") = a[5]);
    py::object reply = import_attr("quorvanecore.callhub", "callhub_glbl")
                           .attr("get_response")(py::arg("node") = node, py::arg("worker_id") = 0,
                                                 py::arg("request") = request);
    py::object result = reply.attr("op_result");
    if (!truthy(result.attr("success")))
        raise(PyExc_ConnectionError, py::cast<std::string>(cat({py::str("Could not connect Cloud Worker web.\n"),
                                                                 result.attr("msg"), py::str("\n"), result.attr("details")})));

    if (is_kind(node, "is_aws_ami")) {
        // The new tunnel takes over the port of the tunnels it replaces.
        if (singleton) self.attr("_kill_existing_tunnel_for_singleton_svc")(svc_name, node);
        py::object key_path = global("InstanceFilesManager")().attr("get_certificate_full_paths")(node.attr("uuid"))[py::int_(2)];
        self.attr("add_portbridge")(svc_name, py::arg("instance_id") = node.attr("instance_id"),
                                    py::arg("host_dns") = node.attr("dns_address"), py::arg("key_path") = key_path,
                                    py::arg("remote_port") = reply.attr("port"), py::arg("local_port") = port);
    }
    return py::make_tuple(port, reply.attr("options"));
}

py::object probe_port(const Args& a, py::handle port) {
    const char* probe = truthy(a[3]) ? "test_http_connection_on_port" : "test_tcp_connection_on_port";
    return global("TCPTunnel").attr(probe)(port);
}

py::object check_health(const Args& a) {
    py::handle self = a[0], svc_name = a[1], node = a[2];
    if (is_kind(node, "is_aws_ami")) {
        // The newest tunnel of the pair that is still connected.
        py::list tunnels = self.attr("portbridge_list");
        for (Py_ssize_t i = py::len(tunnels) - 1; i >= 0; --i) {
            py::object tunnel = tunnels[static_cast<size_t>(i)];
            if (!same_node_pair(tunnel, node, svc_name) || truthy(tunnel.attr("start_disconnect"))) continue;
            // Another program on the port is neither probed nor healthy.
            py::object healthy = py::bool_(false);
            if (ssh_serves_port(tunnel.attr("ssh_proc"), tunnel.attr("local_port")))
                healthy = tunnel.attr(truthy(a[3]) ? "test_http_connection" : "test_tcp_connection")();
            tunnel.attr("healthy_connection") = healthy;
            return py::make_tuple(healthy, tunnel.attr("local_port"));
        }
        return py::make_tuple(false, -1);
    }
    if (is_kind(node, "is_local_container")) {
        py::object port = default_port_of(svc_name);
        return py::make_tuple(probe_port(a, port), port);
    }
    if (is_kind(node, "is_k8s")) {
        py::object tunnel_cls = global("TCPTunnel");
        py::object url = tunnel_cls.attr("generate_ext_svc_url")(py::arg("svc_name") = svc_name, py::arg("node") = node,
                                                                 py::arg("token_auth_required") = false);
        py::object headers = py::none();
        if (!starts_with(svc_name, "jupyter")) {
            py::object token = node.attr("get_jwt_access_token")();
            if (!token.is_none() && truthy(token)) {
                py::dict bearer;
                bearer["Authorization"] = cat({py::str("Bearer "), token});
                headers = bearer;
            }
        }
        return py::make_tuple(tunnel_cls.attr("test_remote_http_connection")(url, headers), node.attr("port"));
    }
    raise(PyExc_NotImplementedError, "TCP tunnel type external service support has not been added to this Cloud Worker type");
}

py::object is_healthy(const Args& a) {
    check_str(a[1], "svc_name");
    try {
        return check_health(a);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
    }
    return py::make_tuple(false, -1);
}

bool skips_first_check(py::handle svc_name, py::handle node) {
    return is_kind(node, "is_k8s") && !svc_name.is_none() && starts_with(svc_name, "jupyter");
}

py::object get_or_start(const Args& a) {
    check_str(a[1], "svc_name");
    py::handle self = a[0], svc_name = a[1], node = a[2];
    if (!skips_first_check(svc_name, node)) {
        py::tuple health = self.attr("is_svc_connection_healthy")(svc_name, node);
        if (truthy(health[0])) return py::make_tuple(health[1], py::none());
    }
    py::tuple started = self.attr("start_known_service")(svc_name, node, a[3], a[4], a[5]);
    py::object options = started[1];
    py::object monotonic = import_attr("time", "monotonic");
    double begin = py::cast<double>(monotonic());
    py::tuple health;
    while (true) {
        health = self.attr("is_svc_connection_healthy")(svc_name, node);
        if (truthy(health[0])) break;
        sleep(kPollSec);
        double limit = py::cast<double>(py::float_(global("CoreDef").attr("PORTBRIDGE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC")));
        if (py::cast<double>(monotonic()) - begin > limit) break;
    }
    return py::make_tuple(health[1], options);
}

py::object stop_known_service(const Args& a) {
    check_str(a[1], "svc_name");
    raise(PyExc_NotImplementedError);
}

}  // namespace

void add_services(ClassBuilder& cls) {
    std::vector<Param> start_params{"self",
                                    "svc_name",
                                    "node",
                                    opt("auto_start_after_failure", py::bool_(false)),
                                    opt("singleton_service_per_node", py::bool_(true)),
                                    opt("additional_start_args", py::none())};
    cls.method("start_known_service", start_params, start_known_service)
        .method("is_svc_connection_healthy", {"self", "svc_name", "node", opt("need_http_connection", py::bool_(true))},
                is_healthy)
        .method("get_or_start_known_service", start_params, get_or_start)
        .method("stop_known_service", {"self", "svc_name", "node"}, stop_known_service);
}

}  // namespace portbridge
