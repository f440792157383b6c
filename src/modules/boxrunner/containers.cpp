// The one local worker container: is it there, does it run; start, stop and
// removal by its fixed name.
#include "boxrunner.hpp"

namespace boxrunner {
using namespace qvkit;

namespace {

// The node stands for the container on this machine, hence the fixed instance id; only the state
// varies.
py::object node_in_state(const char* state) {
    return global("LocalTestCloudNode")(py::arg("state") = global("NodeState").attr(state),
                                        py::arg("instance_id") = "localhost");
}

// A listing answered through the helper's own runner and parser.
py::object listed_by_name(const Args& a, bool all, const char* debug_message) {
    // Both listings share this path: build the command, run it, look for the name. An error
    // answers false and is logged at debug level only, so an engine that cannot be reached looks
    // the same as a container that is not there.
    py::handle self = a[0];
    return guarded(
        [&] {
            py::list argv = all ? engine_argv(self, {"ps", "-a"}) : engine_argv(self, {"ps"});
            // Called through self and not directly, so a replaced _run_command or name check on
            // the Python object is honoured.
            py::object out = self.attr("_run_command")(argv);
            return py::object(py::bool_(truthy(self.attr("_contains_quorvane_container_name")(out))));
        },
        [&](py::error_already_set&) {
            log(self, "debug", py::str(debug_message), true);
            return py::object(py::bool_(false));
        });
}

// The command handed to its own thread; its outcome is the engine's affair.
py::object on_thread(py::handle self, const std::function<py::list()>& make_argv, const char* done,
                     const char* failed) {
    // The command is built by a callback so that a failure in building it is logged here as well.
    // The info message means that the command was handed over, not that the engine has finished
    // it.
    return guarded(
        [&] {
            self.attr("_run_command_async")(make_argv());
            log(self, "info", py::str(done));
            return py::none().cast<py::object>();
        },
        [&](py::error_already_set&) -> py::object {
            log(self, "error", py::str(failed), true);
            // Rethrows the error that guarded is still handling. This works only while the handler
            // runs inside that catch block, and it means that callers of start and stop see the
            // error after it is logged.
            throw;
        });
}

}  // namespace

py::object get_existing_node(const Args& a) { return a[0].attr("_get_local_node")(); }

// "repo:2.4.1" gives "2.4.1". None, an empty text and a name without a colon all give None.
py::object get_version_from_full_image_name(const Args& a) {
    check_str(a[0], "image_full_name");
    if (a[0].is_none()) return py::none();
    py::list pieces = a[0].attr("split")(":");
    if (pieces.size() < 2) return py::none();
    return pieces[1];
}

py::object get_local_node(const Args& a) {
    py::handle self = a[0];
    return guarded(
        [&] {
            // The order of the two questions matters. The second listing uses "ps -a", which
            // includes running containers, so it means stopped only once the first has ruled out a
            // running one.
            if (truthy(self.attr("has_running_qvn_container")())) return node_in_state("RUNNING");
            if (truthy(self.attr("has_not_running_qvn_container")())) return node_in_state("STOPPED");
            return py::none().cast<py::object>();
        },
        [&](py::error_already_set&) {
            log(self, "error",
                py::str("Exception occurred while getting quorvane container status from container engine."), true);
            return py::none().cast<py::object>();
        });
}

// Looks for the word CONTAINER in the output of "ps", not for the container's name, so it can be
// true when no container called quorvane is listed. An error answers false.
py::object container_is_running(const Args& a) {
    py::handle self = a[0];
    return guarded(
        [&] {
            py::object out = self.attr("_run_command")(engine_argv(self, {"ps"}));
            return py::object(py::bool_(truthy(out.attr("__contains__")("CONTAINER"))));
        },
        [&](py::error_already_set&) {
            log(self, "debug", py::str("Error occurred while getting container status."), true);
            return py::object(py::bool_(false));
        });
}

py::object has_running_qvn_container(const Args& a) {
    return listed_by_name(a, false, "Error occurred while getting running containers image name.");
}

py::object has_not_running_qvn_container(const Args& a) {
    return listed_by_name(a, true, "Error occurred while getting not running containers image name.");
}

// Expects the engine's table with the name in the last column. Index 0 is the heading and is
// skipped, so a listing with nothing below it gives false. The last word must equal the name in
// full: a row ending in "quorvane-old" does not match.
py::object contains_quorvane_container_name(const Args& a) {
    check_str(a[0], "container_list_str");
    py::list lines = a[0].attr("split")("\n");
    const size_t n = lines.size();
    for (size_t i = 1; i < n; ++i) {
        py::object line = lines[i];
        if (!truthy(line)) continue;
        // A blank-only line has no last word: the index error is the caller's to handle.
        py::object words = line.attr("split")();
        py::object last = words[py::int_(-1)];
        int same = PyObject_RichCompareBool(last.ptr(), py::str(kContainerName).ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same) return py::object(py::bool_(true));
    }
    return py::object(py::bool_(false));
}

py::object start_quorvane_container(const Args& a) {
    py::handle self = a[0];
    py::handle reboot = a[1];
    // The reboot flag only chooses the engine's verb, "restart" or "start"; both act on an
    // existing container and do not create one.
    return on_thread(
        self, [&] { return engine_argv(self, {truthy(reboot) ? "restart" : "start", kContainerName}); },
        "Started/Restarted quorvane container.", "Error occurred while start/restart quorvane container");
}

py::object stop_quorvane_container(const Args& a) {
    py::handle self = a[0];
    return on_thread(
        self, [&] { return engine_argv(self, {"stop", kContainerName}); }, "Stopped quorvane container.",
        "Error occurred while stopping quorvane container");
}

// Runs the command directly, not on a thread as start and stop do, so the returned result reflects
// how the removal went. Errors are logged and returned as a result with error set; they are not
// raised.
py::object delete_quorvane_container(const Args& a) {
    py::handle self = a[0];
    const char* failed = "Error occurred while deleting quorvane container";
    return guarded(
        [&] {
            // With -f the engine removes the container even while it runs, so no stop is needed
            // first.
            self.attr("_run_command")(engine_argv(self, {"rm", "-f", kContainerName}));
            log(self, "info", py::str("Deleted quorvane container."));
            return success_result();
        },
        [&](py::error_already_set&) {
            log(self, "error", py::str(failed), true);
            return global("OPResult")(py::arg("error") = true, py::arg("msg") = failed);
        });
}

}  // namespace boxrunner
