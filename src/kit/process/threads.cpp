// Threads started from C++, and sleeping as time.sleep does.
#include "qvkit/process.hpp"

namespace qvkit {

void sleep(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

py::object start_thread(py::object target, py::tuple args, bool daemon, py::object name) {
    py::object th = py::module_::import("threading")
                        .attr("Thread")(py::arg("target") = target, py::arg("args") = args,
                                        py::arg("daemon") = daemon, py::arg("name") = name);
    th.attr("start")();
    return th;
}

}  // namespace qvkit
