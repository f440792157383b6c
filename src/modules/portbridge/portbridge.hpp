// ssh port forwards to services on Cloud Workers and the known worker
// services reached through them.
//   tunnel.cpp     TCPTunnel: the ssh argument list, connect, disconnect
//   probes.cpp     TCPTunnel: TCP and HTTP probes, service addresses
//   keepalive.cpp  TCPTunnel: the keep-alive loop
//   manager.cpp    TCPTunnelManager: the tunnel list and port rules
//   services.cpp   TCPTunnelManager: starting and checking worker services
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

#include <initializer_list>

namespace portbridge {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.portbridge");

// Probe and port-test limits: a peer that accepts and never answers must not
// hold a caller (or a keep-alive loop) for ever.
inline constexpr double kTcpProbeTimeoutSec = 3.0;
inline constexpr double kHttpConnectTimeoutSec = 5.0;
inline constexpr double kHttpReadTimeoutSec = 10.0;
inline constexpr int kSshConnectTimeoutSec = 15;
// How long a killed ssh process is waited for, so its port is free again.
inline constexpr double kKillWaitSec = 3.0;

bool starts_with(py::handle text, const char* prefix);
// Runs fn() as a plain thread (the interpreter's low-level primitive).
void start_plain_thread(py::object fn);
// Whether something accepts a TCP connection on 127.0.0.1:port, within the
// probe time-out; every failure is false.
bool loopback_accepts(py::handle port);
// Kills a process at once and waits briefly for it; errors pass on.
void kill_and_reap(py::handle proc);
// Whether `proc` still runs and, where the system shows which process holds
// a socket (Linux), every listener on `port` is one of its sockets.
bool ssh_serves_port(py::handle proc, py::handle port);

// The tunnel's threads hold it through a weak proxy, so a tunnel dropped by
// everybody else is destroyed (and kills its ssh) while they run.
py::object weak_proxy(py::handle tunnel);
// The object a weak proxy stands for (nullptr once it is gone); any other
// object is itself.
PyObject* referent(py::handle obj);
// True for the ReferenceError of a tunnel destroyed meanwhile.
bool tunnel_gone(py::error_already_set& e);
// Running ssh processes, killed when the interpreter exits.
void track_ssh(py::handle proc);
void untrack_ssh(py::handle proc);
// Options of subprocess.Popen that tie ssh's life to the thread that
// starts it (Linux); empty elsewhere.
py::dict ssh_popen_options();
void kill_tracked_at_exit();

// Ports a search may take. claim() holds a port before it is probed (the
// probe lets other threads run, whose searches must then skip it) and is
// false when the port is somebody else's; release() gives back a port the
// probe found in use.
class PortClaims {
public:
    virtual ~PortClaims() = default;
    virtual bool claim(py::handle port) = 0;
    virtual void release() = 0;
};

// The first local port of the service's search range (from its default port
// up) that `claims` grants and on which nothing answers, left claimed;
// raises ConnectionError naming the range when there is none.
py::object free_local_port(py::handle svc_name, PortClaims& claims);

void add_tunnel(qvkit::ClassBuilder& cls);
void add_probes(qvkit::ClassBuilder& cls);
void add_keep_alive(qvkit::ClassBuilder& cls);
void add_manager(qvkit::ClassBuilder& cls);
void add_services(qvkit::ClassBuilder& cls);
}  // namespace portbridge
