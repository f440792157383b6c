// Stopwatch: seconds since the last start, read through time.perf_counter.
#include "toolbelt.hpp"

namespace toolbelt {
using namespace qvkit;

namespace {
py::object now() { return import_attr("time", "perf_counter")(); }
}  // namespace

void register_timer(py::module_& m) {
    ClassBuilder cb(m, "QVNTimer");
    cb.method("__init__", {"self"},
              [](const Args& a) {
                  a[0].attr("start_time") = now();
                  return py::object(py::none());
              })
        .method("start", {"self"},
                [](const Args& a) {
                    a[0].attr("start_time") = now();
                    return py::object(py::none());
                })
        // Seconds to the millisecond, as messages show them.
        .property("seconds_passed", [](const Args& a) {
            py::object elapsed = steal(PyNumber_Subtract(now().ptr(), a[0].attr("start_time").ptr()));
            return py::object(py::module_::import("builtins").attr("round")(elapsed, 3));
        });
    cb.build();
}

}  // namespace toolbelt
