// TCPTunnel keep-alive loop: probes the forward every few seconds, restarts a
// dead ssh on this same thread, gives up after a while without health.
#include "portbridge.hpp"

namespace portbridge {
using namespace qvkit;

namespace {

constexpr double kFirstWaitSec = 3.0;

double monotonic() { return py::cast<double>(import_attr("time", "monotonic")()); }

double seconds(py::handle value) { return py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(value))); }

void watch(py::handle self) {
    if (self.attr("is_http_connection").is_none()) {
        sleep(kFirstWaitSec);
        py::object http = self.attr("test_http_connection")();
        self.attr("is_http_connection") = http;
        if (truthy(http)) debug(self, py::str("HTTP connection detected"));
    }
    self.attr("keep_alive_thread_working") = py::bool_(true);
    long long loop_counter = 0;
    // The give-up clock starts with the loop, so a tunnel that never becomes
    // healthy is given up too; a monotonic clock ignores wall-clock jumps.
    double last_healthy = monotonic();

    while (true) {
        if (truthy(self.attr("start_disconnect"))) return;
        py::object core = global("CoreDef");
        // Whoever else answers on the port, only the tunnel's own ssh makes it
        // healthy; another program there is not even probed.
        py::object healthy = ssh_serves_port(self.attr("ssh_proc"), self.attr("local_port"))
                                 ? py::object(self.attr("test_tcp_connection")())
                                 : py::object(py::bool_(false));
        self.attr("healthy_connection") = healthy;
        if (truthy(healthy) && truthy(self.attr("is_http_connection")) &&
            truthy(steal(PyObject_RichCompare(py::int_(loop_counter).ptr(),
                                              py::object(core.attr("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME")).ptr(), Py_GE)))) {
            loop_counter = 0;
            healthy = self.attr("test_http_connection")();
            self.attr("healthy_connection") = healthy;
        }
        if (truthy(healthy)) {
            last_healthy = monotonic();
        } else {
            debug(self, py::str("Connection issue detected"));
            py::object proc = self.attr("ssh_proc");
            // Reaped before the restart, so the new ssh finds its port free.
            if (!proc.is_none()) kill_and_reap(proc);
            // Through the class: a bound method would hold the tunnel for the
            // life of the new ssh.
            if (!truthy(self.attr("start_disconnect"))) self.attr("__class__").attr("_connect_worker")(self);
        }
        py::object limit = core.attr("TRY_RECONNECTING_FOR_SEC");
        if (monotonic() - last_healthy > seconds(limit)) {
            debug(self, cat({py::str("Cannot reconnect tcp tunnel "), self.attr("svc_name"), py::str(" for "), limit,
                             py::str(" seconds. Giving up")}));
            return;
        }
        ++loop_counter;
        sleep(seconds(core.attr("TEST_TUNNEL_CONNECTION_SEC")));
    }
}

// On the tunnel's own thread `self` is a weak proxy: the loop ends when the
// tunnel is destroyed.
py::object keep_alive(const Args& a) {
    py::handle self = a[0];
    try {
        watch(self);
    } catch (py::error_already_set& e) {
        if (tunnel_gone(e)) return py::none();
        // Cleared on every exit, so a later connect gets a loop again.
        self.attr("keep_alive_thread_working") = py::bool_(false);
        throw;
    } catch (...) {
        self.attr("keep_alive_thread_working") = py::bool_(false);
        throw;
    }
    try {
        self.attr("keep_alive_thread_working") = py::bool_(false);
    } catch (py::error_already_set& e) {
        if (!tunnel_gone(e)) throw;
    }
    return py::none();
}

}  // namespace

void add_keep_alive(ClassBuilder& cls) { cls.method("_keep_alive_async", {"self"}, keep_alive); }

}  // namespace portbridge
