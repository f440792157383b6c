// WebsClientManager: one worker process of one node kept for one owner,
// handed out again while its last request has closed its connection, and
// replaced (the old one killed) otherwise.
#include "callhub.hpp"

namespace callhub {
using namespace qvkit;

namespace {

constexpr const char* kHelp =
    "One of the following can help: "
    "\n- Close unused worksheets"
    "\n- Cancel active connections in Explore tab"
    "\n- Restart the app"
    "\n- Create a new Cloud Worker"
    "\n- Use larger Cloud Workers with more capacity";

// Builds the log line shared by the reuse and the new-process branch of get_socketlink. The class
// name comes from the runtime type of self, so a Python subclass shows up under its own name.
py::object process_line(py::handle self, const char* lead, py::handle client) {
    return cat({text(lead), self.attr("node").attr("instance_id"), text(" - process id: "), client.attr("worker_id"),
                text(" - class: "), py::type::handle_of(self).attr("__name__")});
}

// A new owner holds no process: _socketlink starts as None, and the first get_socketlink call that
// succeeds fills it.
py::object owner_init(const Args& a) {
    py::handle self = a[0];
    self.attr("node") = a[1];
    py_assert(!a[1].is_none(), "Cloud Worker must be provided to create socketlink");
    self.attr("callhub") = global("callhub_glbl");
    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    self.attr("_socketlink") = py::none();
    return py::none();
}

// Returns a pair (client, result), with None as the client on failure. The capacity check runs
// before the kept process is looked at, so it also applies to a call that could have reused that
// process.
py::object get_socketlink(const Args& a) {
    py::handle self = a[0];
    py::object node = self.attr("node");
    py::object msg = cat({text("Cloud Worker "), node.attr("name"),
                          text(" does not have any free process capacity left. Please view details for more info.")});
    py::object help = text(kHelp);
    try {
        // No count (no statistics yet) fails the comparison like a count
        // that cannot be read.
        int r = PyObject_RichCompareBool(py::object(node.attr("free_workers")).ptr(), py::int_(0).ptr(), Py_LE);
        // A negative r means the comparison itself raised; throwing hands the pending Python error
        // to the catch below, which logs it and lets the call go on. With free_workers 0, r is 1
        // and the call is refused; with 3, r is 0 and it continues.
        if (r < 0) throw py::error_already_set();
        if (r) return py::make_tuple(py::none(), error_result(msg, help));
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);
        self.attr("logger").attr("error")("Could not check for free processes", py::arg("exc_info") = true);
    }
    // Tells the failure paths below whether _socketlink still names a process that was already
    // asked to die.
    bool killed = false;
    try {
        py::object kept = self.attr("_socketlink");
        py::object hub = self.attr("callhub");
        if (!kept.is_none()) {
            py::object webs = kept.attr("webs");
            // Reuse needs a webs object that exists and is no longer connected. A client whose
            // webs is None, or is still connected, is replaced instead.
            if (!webs.is_none() && !truthy(webs.attr("connected"))) {
                self.attr("logger").attr("debug")(process_line(self, "Using existing process for cloud worker: ", kept));
                return py::make_tuple(kept, success_result());
            }
            // The returned result is not examined, so a kill that merely reports failure does not
            // hold up the replacement. If the call raises, killed stays false and the kept client
            // remains in place.
            hub.attr("kill_worker")(py::arg("node") = node, py::arg("worker_id") = kept.attr("worker_id"));
            killed = true;
        }
        py::tuple got = hub.attr("create_worker")(node);
        py::object client = got[0], result = got[2];
        if (truthy(result.attr("error"))) {
            // The killed process is not kept once its replacement failed.
            if (killed) self.attr("_socketlink") = py::none();
            return py::make_tuple(py::none(), result);
        }
        self.attr("logger").attr("debug")(process_line(self, "New process for cloud worker: ", client));
        self.attr("_socketlink") = client;
        return py::make_tuple(client, success_result());
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        if (killed) self.attr("_socketlink") = py::none();
        HandledScope handled(e);
        return py::make_tuple(py::none(), global("OPResult")(py::arg("msg") = msg, py::arg("details") = help,
                                                             py::arg("error") = true, py::arg("exc_info") = true));
    }
}

// Shared body of delete and delete_async. With wait true, kill_async is false and the hub sends
// the kill request on the calling thread; otherwise the hub starts a thread for it and returns at
// once. An exception skips the reset of _socketlink, so a later delete can try the same process
// again.
py::object kill_kept(py::handle self, bool wait) {
    try {
        py::object kept = self.attr("_socketlink");
        if (kept.is_none()) return py::none();
        py::object node = self.attr("node");
        self.attr("logger").attr("info")(cat({text(wait ? "SYNC" : "ASYNC"), text(" Killing process id : "),
                                              kept.attr("worker_id"), text(" @ node_uuid : "), node.attr("uuid")}));
        self.attr("callhub").attr("kill_worker")(py::arg("node") = node, py::arg("worker_id") = kept.attr("worker_id"),
                                                 py::arg("kill_async") = !wait);
        // Its process is gone: the next get_socketlink takes a new one.
        self.attr("_socketlink") = py::none();
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);
        self.attr("logger").attr("error")("Couldn't kill worker.", py::arg("exc_info") = true);
    }
    return py::none();
}

}  // namespace

void register_owner(py::module_& m) {
    ClassBuilder cb(m, "WebsClientManager");
    cb.method("__init__", {"self", "node"}, owner_init);
    cb.method("get_socketlink", {"self"}, get_socketlink);
    // Both delete methods return None, so a caller learns of a failed kill from the log at most.
    cb.method("delete", {"self"}, [](const Args& a) { return kill_kept(a[0], true); });
    cb.method("delete_async", {"self"}, [](const Args& a) { return kill_kept(a[0], false); });
    cb.build();
}

}  // namespace callhub
