// The worker's worksheet in Cloud Worker mode: waiting until it is free,
// fetching its frame, copying the frame in either mode, ending the worker
// process.
#include "pipecore.hpp"

namespace pipecore {
using namespace qvkit;

namespace {

// Allowance handed to the state refresh on the first pass; later passes get kLaterAllowanceSec, so
// a free worksheet is found quickly and a busy one is given more time to answer.
constexpr int kFirstAllowanceSec = 3;
constexpr int kLaterAllowanceSec = 60;
constexpr double kPauseSec = 3.0;

// Returns at once outside Cloud Worker mode. Otherwise it probes first and tests the limit last,
// so even a timeout_min of 0 gets one probe and one pause before the TimeoutError.
py::object wait_until_free(const Args& a) {
    py::handle self = a[0], timeout_min = a[1];
    if (!truthy(self.attr("using_node"))) return py::none();
    int allowance = kFirstAllowanceSec;
    double start = monotonic();
    // Multiplied by Python's own rules, so whole and fractional minutes both work: the default 600
    // gives 36000 seconds, 0.5 gives 30.0.
    py::object limit_sec = steal(PyNumber_Multiply(timeout_min.ptr(), py::int_(60).ptr()));
    while (true) {
        if (!truthy(self.attr("_refresh_node_sheetbook_state")(allowance))) return py::none();
        say(py::str(std::string("Cloud Worker is ") + (allowance > kFirstAllowanceSec ? "still " : "") +
                    "busy executing steps. Waiting.. "));
        // Has to come after the message, which tells the first pass from later ones by the
        // allowance still being 3.
        allowance = kLaterAllowanceSec;
        pause(kPauseSec);
        // The elapsed time includes the probes as well as the pauses. Only a strictly larger value
        // ends the wait; reaching the limit exactly allows one more round.
        if (lt(limit_sec, py::float_(monotonic() - start)))
            raise(PyExc_TimeoutError,
                  "Timed out waiting for Cloud Worker to be free. Please fix or change using timeout_min=");
    }
}

py::object df_from_node(const Args& a) {
    py::object keeper = manager(a[0]);
    py::object request = import_attr("quorvanecore.wiredefs", "GetDFRequest")();
    py::object pair = keeper.attr("callhub").attr("get_df")(py::arg("socketlink") = keeper.attr("socketlink"),
                                                            py::arg("request") = request);
    // get_df answers with a pair, the frame and then the result. The frame is handed out only once
    // the result reports success; otherwise the result's msg and details go into the SystemError.
    py::object df = pair[py::int_(0)], result = pair[py::int_(1)];
    if (truthy(result.attr("success"))) return df;
    raise_text(PyExc_SystemError, cat({py::str("Could not load dataframe from Cloud Worker. \n"), result.attr("msg"),
                                       py::str(" "), result.attr("details")}));
}

py::object df_copy(const Args& a) {
    py::handle self = a[0];
    if (truthy(self.attr("using_node"))) {
        // The wait and the fetch go through the facade's attributes, so an override of either
        // takes part. The timeout in a[1] matters only in this branch; local mode copies the
        // manager's own frame at once.
        self.attr("wait_until_sheetbook_is_free")(a[1]);
        return self.attr("_get_df_from_node")();
    }
    return manager(self).attr("sheetbook").attr("df").attr("copy")();
}

py::object kill_worker(const Args& a) {
    py::handle self = a[0];
    py::object log = self.attr("logger");
    py::object keeper = self.attr("sheetkeeper");
    // The tests run left to right and stop at the first false one, so a None manager is never
    // asked for its callhub. Any missing piece gives a warning, not an error.
    if (!(truthy(keeper) && truthy(keeper.attr("callhub")) && truthy(keeper.attr("node")) &&
          truthy(keeper.attr("socketlink")))) {
        log.attr("warning")("Could not kill worker process! Have missing params for pipecore");
        return py::none();
    }
    // From here on a failed request, a refused one and a successful one all end in a log line and
    // None, so callers learn the outcome only from the log.
    try {
        py::object result = keeper.attr("callhub").attr("kill_worker")(
            py::arg("node") = keeper.attr("node"), py::arg("worker_id") = keeper.attr("socketlink").attr("worker_id"),
            py::arg("kill_async") = a[1]);
        if (truthy(result.attr("success")))
            log.attr("info")("Killed worker process..");
        else
            log.attr("warning")(cat({py::str("Could not kill worker process! "), result.attr("msgs")}));
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        // The scope has to be open before the warning is logged, because exc_info=True makes a
        // standard logger read the exception currently being handled.
        HandledScope handled(err);
        log.attr("warning")("Could not kill worker process!", py::arg("exc_info") = true);
    }
    return py::none();
}

}  // namespace

void add_nodestate(ClassBuilder& cb) {
    // Reads pd from the module's globals while the class is being put together, so module start-up
    // must have bound pandas by then.
    py::object none = py::none(), df_t = global("pd").attr("DataFrame");
    cb.method("_get_df_from_node", {"self"}, df_from_node, df_t)
        .method("wait_until_sheetbook_is_free", {"self", opt("timeout_min", py::int_(600)).number()}, wait_until_free, none)
        .method("get_df_copy", {"self", opt("timeout_min", py::int_(600)).number()}, df_copy, df_t)
        .method("kill_worker", {"self", opt("kill_async", py::bool_(false))}, kill_worker, none);
}

}  // namespace pipecore
