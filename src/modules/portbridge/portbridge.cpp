// Module start-up: the names the tunnels use, then the two classes.
#include "portbridge.hpp"

#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <set>
#include <string>

#ifdef __linux__
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace portbridge {
using namespace qvkit;

// Helpers for ssh processes, ports and weak references, then the module set-up that builds
// TCPTunnel and TCPTunnelManager. A started ssh process enters a table through track_ssh and
// leaves it through untrack_ssh; what this process still has there at interpreter exit is killed
// by the atexit hook. Whether a port belongs to a given ssh is decided on Linux by comparing the
// inodes of the listening sockets with those the process holds open.
bool starts_with(py::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

void start_plain_thread(py::object fn) { import_attr("_thread", "start_new_thread")(fn, py::tuple()); }

bool loopback_accepts(py::handle port) {
    py::object sock;
    bool accepted = false;
    try {
        py::module_ socket = py::module_::import("socket");
        sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
        sock.attr("settimeout")(kTcpProbeTimeoutSec);
        // connect_ex returns an error number for a refused connection instead of raising, and 0
        // for success. A port of the wrong type or range still raises and leaves the answer false.
        accepted = py_equal(sock.attr("connect_ex")(py::make_tuple("127.0.0.1", port)), py::int_(0));
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
    }
    // Empty when creating the socket failed. The close stands outside the first try so that a
    // failed connect reaches it too.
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
        // Running out of time is no error here: the kill has been sent and the process is only not
        // reaped yet.
        if (!e.matches(import_attr("subprocess", "TimeoutExpired"))) throw;
    }
}

namespace {

#ifdef __linux__
// Inodes of the TCP sockets that listen on `port`, from the kernel's tables
// (IPv4 and IPv6); false when neither table can be read.
bool listeners_of(long port, std::set<std::string>& inodes) {
    bool readable = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) continue;
        readable = true;
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            if (state != "0A") continue;  // LISTEN
            size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The port is the hexadecimal part after the last colon: 0100007F:1F90 gives 0x1F90,
            // which is 8080.
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
        }
    }
    return readable;
}

// Inodes of the sockets process `pid` holds open.
std::set<std::string> sockets_of(long pid) {
    std::set<std::string> inodes;
    std::error_code ec;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    // A process that has ended, or whose descriptors may not be read, yields an empty set, so
    // ssh_serves_port counts it as owning no listener.
    if (ec) return inodes;
    for (const auto& fd : fds) {
        std::error_code link_ec;
        std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        // For "socket:[12345]", 14 characters long, the prefix takes 8 and the bracket 1, so
        // substr(8, 5) leaves "12345".
        if (!link_ec && target.rfind("socket:[", 0) == 0 && target.back() == ']')
            inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}
#endif

// Running ssh processes and the process id of the interpreter that started
// each: a forked child must not kill its parent's tunnels when it exits.
py::dict& tracked() {
    static py::dict* live = new py::dict();  // left to the process: outlives every interpreter object
    return *live;
}

py::object getpid() { return import_attr("os", "getpid")(); }

}  // namespace

bool ssh_serves_port(py::handle proc, py::handle port) {
    if (proc.is_none() || !proc.attr("poll")().is_none()) return false;
#ifdef __linux__
    if (!PyLong_Check(port.ptr())) return true;
    long wanted = PyLong_AsLong(port.ptr());
    // -1 can be a real value or the mark of an overflow, and only the pending error tells them
    // apart. It is cleared because the answer is then true: ownership that cannot be checked is
    // not denied.
    if (wanted == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    std::set<std::string> listeners;
    if (!listeners_of(wanted, listeners)) return true;
    // Without this an ssh that is still connecting would pass, since the loop below finds no
    // foreign socket in an empty set.
    if (listeners.empty()) return false;
    std::set<std::string> own = sockets_of(py::cast<long>(proc.attr("pid")));
    for (const std::string& inode : listeners)
        if (!own.count(inode)) return false;
#endif
    return true;
}

py::object weak_proxy(py::handle tunnel) {
    if (PyWeakref_CheckProxy(tunnel.ptr())) return py::reinterpret_borrow<py::object>(tunnel);
    return import_attr("weakref", "proxy")(tunnel);
}

PyObject* referent(py::handle obj) {
    if (!PyWeakref_CheckProxy(obj.ptr())) return obj.ptr();
    // The pointer is borrowed, as in the branch above, so a caller that keeps the object must take
    // its own reference.
    PyObject* target = PyWeakref_GetObject(obj.ptr());
    return target == Py_None ? nullptr : target;
}

bool tunnel_gone(py::error_already_set& e) { return e.matches(PyExc_ReferenceError); }

void track_ssh(py::handle proc) { tracked()[proc] = getpid(); }

// The default makes removing a process that is not in the table harmless.
void untrack_ssh(py::handle proc) { tracked().attr("pop")(proc, py::none()); }

py::dict ssh_popen_options() {
    py::dict options;
#ifdef __linux__
    // Runs in the child before ssh starts: ssh gets SIGKILL when the thread
    // that started it ends, and so when the interpreter ends in any way.
    options["preexec_fn"] = py::cpp_function([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    return options;
}

void kill_tracked_at_exit() {
    py::object me = getpid();
    // The processes are copied out first: waiting for one lets other threads run, and an
    // untrack_ssh there would change the dict during iteration.
    py::list procs;
    for (auto item : tracked())
        if (py_equal(item.second, me)) procs.append(item.first);
    for (py::handle proc : procs) {
        // Caught for each process, so that one failed kill does not spare the rest.
        try {
            kill_and_reap(proc);
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
        }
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

    // Covers an orderly interpreter exit; on Linux the death signal from ssh_popen_options also
    // covers an abrupt one.
    import_attr("atexit", "register")(py::cpp_function(&portbridge::kill_tracked_at_exit));
}
