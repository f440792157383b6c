// Module start-up: the names the tunnels use, then the two classes.
#include "portbridge.hpp"

#include "qvkit/imports.hpp"
#include "qvkit/pyops.hpp"
#include "qvkit/pytext.hpp"

namespace portbridge {
using namespace qvkit;

bool starts_with(py::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

void start_plain_thread(py::object fn) { import_attr("_thread", "start_new_thread")(fn, py::tuple()); }

bool loopback_accepts(py::handle port) {
    py::object sock;
    bool accepted = false;
    try {
        py::module_ socket = py::module_::import("socket");
        sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
        sock.attr("settimeout")(kTcpProbeTimeoutSec);
        accepted = py_equal(sock.attr("connect_ex")(py::make_tuple("127.0.0.1", port)), py::int_(0));
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
    }
    if (sock) {
        try {
            sock.attr("close")();
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
        }
    }
    return accepted;
}

void kill_and_reap(py::handle proc) {
    proc.attr("kill")();
    try {
        proc.attr("wait")(py::arg("timeout") = kKillWaitSec);
    } catch (py::error_already_set& e) {
        if (!e.matches(import_attr("subprocess", "TimeoutExpired"))) throw;
    }
}

}  // namespace portbridge

QV_MODULE(portbridge, m) {
    using namespace qvkit;
    import_from(m, "quorvanecore.basetypes", {"CoreDef"});
    import_from(m, "quorvanecore.basesettings", {"log_manager_glbl", "basesettings_glbl"});
    import_from(m, "quorvanecore.hostfiles", {"InstanceFilesManager"});

    ClassBuilder tunnel(m, "TCPTunnel");
    portbridge::add_tunnel(tunnel);
    portbridge::add_probes(tunnel);
    portbridge::add_keep_alive(tunnel);
    tunnel.build();

    ClassBuilder manager(m, "TCPTunnelManager");
    portbridge::add_manager(manager);
    portbridge::add_services(manager);
    manager.build();
}
