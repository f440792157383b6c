// Threads started from C++, and sleeping as time.sleep does.
#include "qvkit/process.hpp"

namespace qvkit {

void sleep(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

// The thread is already running when it is returned; a name of None leaves the naming to
// threading.
py::object start_thread(py::object target, py::tuple args, bool daemon, py::object name) {
    py::object th = py::module_::import("threading")
                        .attr("Thread")(py::arg("target") = target, py::arg("args") = args,
                                        py::arg("daemon") = daemon, py::arg("name") = name);
    th.attr("start")();
    return th;
}

// Runs body between _carry_begin and _carry_end when client is a WebSocketClient; for None or
// another type, body runs with neither call made.
py::object carried_on(py::handle client, const std::function<py::object()>& body) {
    py::module_ socketlink = py::module_::import("quorvanecore.socketlink");
    if (client.is_none() || !py::isinstance(client, socketlink.attr("WebSocketClient"))) return body();
    // Kept outside the try: if this raises, body never runs and _carry_end is not called.
    socketlink.attr("_carry_begin")(client);
    py::object out;
    try {
        out = body();
    } catch (...) {
        try {
            socketlink.attr("_carry_end")(client);
        } catch (py::error_already_set&) {
            // The call's own error is the one to report.
        }
        throw;
    }
    // After a successful body, an error from _carry_end does reach the caller and the result is
    // dropped.
    socketlink.attr("_carry_end")(client);
    return out;
}

}  // namespace qvkit
