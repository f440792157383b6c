// TCPTunnelManager: the list of tunnels and the port rules of the known
// worker services.
#include "portbridge.hpp"

#include <string>

namespace portbridge {
using namespace qvkit;

namespace {

// Number of ports tried from a service's default upwards, the default included: from 8888 the last
// one tried is 8987.
constexpr int kPortSearchSpan = 100;

py::object init(const Args& a) {
    py::handle self = a[0];
    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    self.attr("portbridge_list") = py::list();
    self.attr("dark_mode") = a[1];
    return py::none();
}

// A tunnel is identified by instance and service together, so one instance can have tunnels for
// several services. Both values are compared with Python equality.
bool same_pair(py::handle tunnel, py::handle instance_id, py::handle svc_name) {
    return py_equal(tunnel.attr("instance_id"), instance_id) && py_equal(tunnel.attr("svc_name"), svc_name);
}

py::object add_portbridge(const Args& a) {
    const char* texts[] = {"svc_name", "instance_id", "host_dns", "key_path"};
    // a[0] is the manager, so the name at index i belongs to argument i + 1. The checks run before
    // the tunnel is created.
    for (size_t i = 0; i < 4; ++i) check_str(a[i + 1], texts[i]);
    py::object tunnel = global("TCPTunnel")(
        py::arg("svc_name") = a[1], py::arg("instance_id") = a[2], py::arg("host_dns") = a[3], py::arg("key_path") = a[4],
        py::arg("remote_port") = a[5], py::arg("local_port") = a[6], py::arg("keep_alive") = a[7],
        py::arg("open_browser") = a[8], py::arg("compress") = a[9]);
    // Connected before it is listed: if connect raises, portbridge_list is unchanged.
    tunnel.attr("connect")();
    a[0].attr("portbridge_list").attr("append")(tunnel);
    return py::none();
}

// Removes the first tunnel that matches both values. When none matches, nothing happens and no
// error is raised.
py::object remove_portbridge(const Args& a) {
    check_str(a[1], "instance_id");
    check_str(a[2], "svc_name");
    py::handle self = a[0];
    // For a Python list this refers to the same object and makes no copy, so the removal below
    // changes the manager's own list.
    py::list tunnels = self.attr("portbridge_list");
    for (py::handle tunnel : tunnels) {
        if (!same_pair(tunnel, a[1], a[2])) continue;
        // The loop variable is a borrowed handle. This counted reference keeps the tunnel alive
        // after the list lets go of it.
        py::object kept = py::reinterpret_borrow<py::object>(tunnel);
        // Disconnecting comes first, so a tunnel whose disconnect raises is still listed and can
        // be tried again.
        kept.attr("disconnect")();
        tunnels.attr("remove")(kept);
        debug(self, cat({py::str("Removed tcp tunnel for instance id: "), a[1]}));
        // The list has just been changed while being looped over, so the loop must end here; going
        // on could skip an entry.
        break;
    }
    return py::none();
}

// None for instance_id selects all tunnels, any other value just those of that instance. Unlike
// remove_portbridge, this leaves the entries in the list.
py::object disconnect_all(const Args& a) {
    py::handle self = a[0];
    py::list tunnels = self.attr("portbridge_list");
    for (py::handle tunnel : tunnels) {
        if (!a[1].is_none() && !py_equal(tunnel.attr("instance_id"), a[1])) continue;
        debug(self, cat({py::str("Disconnecting tcp tunnel for "), tunnel.attr("svc_name")}));
        tunnel.attr("disconnect")();
    }
    return py::none();
}

// Disconnects each tunnel of this service on the given node and returns the local port it used, or
// -1 if there was none. With several matches the port of the last one is returned.
py::object kill_singleton(const Args& a) {
    check_str(a[1], "svc_name");
    py::object port = py::int_(-1);
    py::object instance_id = a[2].attr("instance_id");
    py::list tunnels = a[0].attr("portbridge_list");
    for (py::handle tunnel : tunnels) {
        if (!same_pair(tunnel, instance_id, a[1])) continue;
        // Read before disconnecting, so the result does not depend on what disconnect does to the
        // tunnel's fields.
        port = tunnel.attr("local_port");
        tunnel.attr("disconnect")();
    }
    return port;
}

py::object port_already_used(const Args& a) { return py::bool_(loopback_accepts(a[0])); }

py::object find_port(const Args& a) {
    check_str(a[0], "svc_name");
    // Accepts every port and has nothing to give back, so the search rests on the port probe
    // alone. The port returned is not reserved: another program can take it before it is used.
    struct Any final : PortClaims {
        bool claim(py::handle) override { return true; }
        void release() override {}
    } any;
    return free_local_port(a[0], any);
}

py::object default_port(const Args& a) {
    // No kind check: a value without lower() fails there. A text subclass is
    // read as the text it holds.
    py::object name = exact_text(a[0]).attr("lower")();
    // Matches by prefix on the lower-cased name, so "Jupyter-Lab" gives 8888 just as "jupyter"
    // does. A name matching none of the three prefixes raises NotImplementedError.
    if (starts_with(name, "jupyter")) return py::int_(8888);
    if (starts_with(name, "mlflow")) return py::int_(5000);
    if (starts_with(name, "airflow")) return py::int_(8585);
    raise(PyExc_NotImplementedError, py::cast<std::string>(cat({py::str("Unknown service "), name})));
}

// Probes the default port of each known service and collects the names whose port is in use. Only
// the default is tried, so a service running on a higher port from free_local_port is not noticed
// by it.
py::object used_port_names(const Args&) {
    py::object cls = global("TCPTunnelManager");
    py::list names;
    for (py::handle item : global("CoreDef").attr("EXT_SVC_DEFAULT_PORTS").attr("items")())
        if (truthy(cls.attr("_port_already_used")(item[py::int_(1)]))) names.append(item[py::int_(0)]);
    return std::move(names);
}

}  // namespace

// Tries ports upwards from the service's default. Each is claimed first and probed after, so a
// caller with real claims keeps two searches from settling on the same port. On success the claim
// stays held and is the caller's to release; a refused, used or failed port leaves no claim
// behind.
py::object free_local_port(py::handle svc_name, PortClaims& claims) {
    py::object cls = global("TCPTunnelManager");
    // The service name must be a key of the default ports; an unknown one raises the mapping's
    // lookup error before anything is claimed.
    py::object start = global("CoreDef").attr("EXT_SVC_DEFAULT_PORTS")[svc_name];
    for (int i = 0; i < kPortSearchSpan; ++i) {
        py::object port = steal(PyNumber_Add(start.ptr(), py::int_(i).ptr()));
        // A refused claim was not obtained, so it must not be released; the search just moves on.
        if (!claims.claim(port)) continue;
        bool used;
        try {
            // Looked up on the Python class, so a replacement set there is used by this search and
            // by get_used_port_service_names alike.
            used = truthy(cls.attr("_port_already_used")(port));
        } catch (...) {
            // The probe can raise while the claim is held. Without this release the port would
            // stay claimed although nobody received it.
            claims.release();
            throw;
        }
        if (!used) return port;
        claims.release();
    }
    // This bound is one past the last port tried: for a start of 8888 the message names 8988.
    py::object end = steal(PyNumber_Add(start.ptr(), py::int_(kPortSearchSpan).ptr()));
    raise(PyExc_ConnectionError,
          py::cast<std::string>(cat({py::str("Could not find a suitable local port in range "), start, py::str(" - "), end})));
}

void add_manager(ClassBuilder& cls) {
    py::object bool_t = import_attr("builtins", "bool");
    py::object int_t = import_attr("builtins", "int");
    // add_portbridge reads its arguments by position, a[1] for svc_name up to a[9] for compress,
    // while remove_portbridge takes instance_id before svc_name. The static methods have no self,
    // so their port or service name is a[0].
    cls.method("__init__", {"self", opt("dark_mode", py::bool_(true))}, init)
        .method("add_portbridge",
                {"self", "svc_name", "instance_id", "host_dns", "key_path", "remote_port", "local_port",
                 opt("keep_alive", py::bool_(true)), opt("open_browser", py::bool_(false)), opt("compress", py::bool_(true))},
                add_portbridge)
        .method("remove_portbridge", {"self", "instance_id", "svc_name"}, remove_portbridge)
        .method("disconnect_all_portbridges", {"self", opt("instance_id", py::none())}, disconnect_all)
        .method("_kill_existing_tunnel_for_singleton_svc", {"self", "svc_name", "node"}, kill_singleton, int_t)
        .staticmethod("_port_already_used", {"port"}, port_already_used, bool_t)
        .staticmethod("_find_port", {"svc_name"}, find_port, int_t)
        .staticmethod("get_default_port", {"svc_name"}, default_port, int_t)
        .staticmethod("get_used_port_service_names", {}, used_port_names, import_attr("builtins", "list"));
}

}  // namespace portbridge
