// AI models on the Cloud Worker: build and wait, register, search.
#include "pipecore.hpp"

namespace pipecore {
using namespace qvkit;

namespace {

// Seconds between two progress requests. The pause comes before each request, so a build not
// finished in the first reply takes at least this long to return.
constexpr double kProgressPauseSec = 20.0;
// Failed progress replies accepted in a row; the next one ends the wait.
constexpr int kFailuresTolerated = 3;

// Returns the whole response, since its callers need the model details or search results beside
// op_result. register_model needs only the outcome and calls get_op_result instead.
py::object send(py::handle self, py::handle request) {
    py::object link = worker_client(self);
    return manager(self).attr("callhub").attr("get_response")(py::arg("socketlink") = link,
                                                              py::arg("request") = request);
}

py::object state_of(py::handle response) { return response.attr("model_config").attr("state"); }

// Marked noreturn because it always raises, so callers may carry on after it as if the response
// had succeeded.
[[noreturn]] void build_failed(py::handle response) {
    raise_text(PyExc_SystemError, cat({py::str("Could not build model.\n"), response.attr("op_result").attr("msgs")}));
}

// Starts the build with one request, then polls until the state is completed. Each reply is stored
// in create_model_response, which is the only link to register_model: that method judges the
// latest reply, not the latest good one.
py::object build_model(const Args& a) {
    py::handle self = a[0];
    say(py::str("Starting to build AI model"));
    py::object conf_json = py::reinterpret_borrow<py::object>(a[2]);
    // The JSON wins when both arguments are given, and the file is then not read; load and save
    // refuse that combination. Empty values count as absent.
    if (conf_json.is_none() || !truthy(conf_json)) {
        if (a[1].is_none() || !truthy(a[1]))
            raise(PyExc_AttributeError,
                  "if model_conf_json parameter is not provided, model_conf_file parameter must be provided");
        conf_json = self.attr("_read_conn_conf_json")(a[1]);
    }
    py::object config = global("ModelConfFactory").attr("create_or_get")(conf_json);
    py::object request = global("CreateModelRequest")(py::arg("model_config") = config, py::arg("status_check") = false);
    py::object response = send(self, request);
    // Stored before the success test, so after a failed build register_model refuses instead of
    // registering an earlier model.
    self.attr("create_model_response") = response;
    if (!truthy(response.attr("op_result").attr("success"))) build_failed(response);

    py::object completed = global("CoreDef").attr("MODEL_STATE_COMPLETED");
    if (!state_of(response).equal(completed)) {
        // Uses the model_config returned by the worker, not the one sent, and status_check true
        // asks for progress instead of a new build. The same request object serves all rounds.
        py::object progress = global("CreateModelRequest")(py::arg("model_config") = response.attr("model_config"),
                                                      py::arg("status_check") = true);
        int failures = 0;
        double start = monotonic();
        while (true) {
            pause(kProgressPauseSec);
            response = send(self, progress);
            self.attr("create_model_response") = response;
            if (!truthy(response.attr("op_result").attr("success"))) {
                // Tested before counting: with a limit of 3, the first three failures in a row see
                // 0, 1 and 2 and are let pass, and the fourth sees 3 and raises. The continue
                // skips the time-out test, but this limit still bounds a run of failures.
                if (failures >= kFailuresTolerated) build_failed(response);
                ++failures;
                continue;
            }
            // A good reply clears the count, so scattered failures during a long build do not add
            // up.
            failures = 0;
            if (state_of(response).equal(completed)) break;
            // Minutes are cut to whole numbers and must exceed the limit: with timeout_min 300,
            // 300.9 minutes counts as 300 and goes on, and the error comes once 301 is reached.
            // Only the waiting ends; no stop request is sent to the worker from here.
            long elapsed_min = static_cast<long>((monotonic() - start) / 60.0);
            if (lt(a[3], py::int_(elapsed_min)))
                raise_text(PyExc_TimeoutError,
                           cat({py::str("AI Model building did not finish in "), py::int_(elapsed_min),
                                py::str(" minutes. Please do one or more of the following:\n"
                                        "- Increase time-out minutes by passing timeout_min=xxx parameter\n"
                                        "- Check model log files on Cloud Worker under ~/models/model_name/date/logs/*.log\n"
                                        "- Check model configuration and limit algorithms for complex problems to "
                                        "speed up training\n"
                                        "- Check training data to make sure it contains relevant and sufficient data\n")}));
        }
    }
    say(py::str("AI model build completed"));
    py::object model = response.attr("model_config");
    // A completed build can still carry errors. They are reported, not raised, and the model is
    // returned, so a caller should look at its errors field. register_model later refuses a model
    // with errors, while excel_errors do not block it.
    if (truthy(model.attr("errors")))
        say(cat({py::str("Error occurred while building full-fledged model:\n"), model.attr("errors")}), true);
    if (truthy(model.attr("excel_errors")))
        say(cat({py::str("Error occurred while building Excel model:\n"), model.attr("excel_errors")}), true);
    // Compared with None rather than tested for truth, so a score of 0 is still shown.
    if (!model.attr("score").is_none()) say({py::str("Model score: "), model.attr("score")});
    if (!model.attr("excel_score").is_none()) say({py::str("Excel model score: "), model.attr("excel_score")});
    return model;
}

// Works on the reply kept by build_model and takes no model argument. The three checks go from no
// build, to a failed one, to one with errors, and the order matters because the later ones read
// fields of the reply. They raise, whereas a registration the worker turns down is only reported
// and the method still returns None.
py::object register_model(const Args& a) {
    py::handle self = a[0];
    py::object last = self.attr("create_model_response");
    if (last.is_none()) raise(PyExc_SystemError, "Cannot register model. There is no previously built AI model");
    if (!truthy(last.attr("op_result").attr("success")))
        raise(PyExc_SystemError, "Cannot register model. The latest AI model build was not successful");
    if (truthy(last.attr("model_config").attr("errors")))
        raise(PyExc_SystemError, "Cannot register model. The latest AI model build had errors");
    say(py::str("Registering last built AI model\n(Using mlflow database which was configured during model build)"));
    // The model is identified to the worker by its model_dir alone.
    py::object request = global("RegisterModelRequest")(py::arg("model_dir") = last.attr("model_config").attr("model_dir"));
    py::object link = worker_client(self);
    py::object result = manager(self).attr("callhub").attr("get_op_result")(py::arg("socketlink") = link,
                                                                            py::arg("request") = request);
    if (truthy(result.attr("success")))
        say(py::str("AI model registered successfully"));
    else
        say(cat({py::str("Could not register AI model.\n"), result.attr("msgs")}), true);
    return py::none();
}

// The search text travels base64-encoded and at most 100 results are requested. The tracking
// address comes from the global settings, not from the last build.
py::object find_model(const Args& a) {
    py::object filter = b64_text(a[1]);
    py::object tracking = global("basesettings_glbl").attr("mlflow__db_conn_str");
    py::object request = global("SearchModelsRequest")(py::arg("mlflow_tracking_uri") = tracking,
                                                  py::arg("filter_string_b64") = filter, py::arg("max_results") = 100);
    py::object response = send(a[0], request);
    // A failed search gives None without any message, so callers have to test for None before
    // using the result.
    if (!truthy(response.attr("op_result").attr("success"))) return py::none();
    return response.attr("model_search_results");
}

}  // namespace

// As in add_loadsave, list order sets the argument indexes: build_model reads the file from a[1],
// the JSON from a[2] and the limit from a[3].
void add_models(ClassBuilder& cb) {
    py::object optional = global("Optional"), str_t = builtin("str"), none = py::none();
    py::object opt_str = optional[str_t];
    cb.method("build_model",
              {"self", opt("model_conf_file", none, opt_str).text(), opt("model_conf_json", none, opt_str),
               opt("timeout_min", py::int_(300))},
              build_model, optional[global("ModelConfig")])
        .method("register_model", {"self"}, register_model)
        .method("find_model", {"self", req("model_text", str_t).text().or_none()}, find_model, optional[global("ModelSearchResults")]);
}

}  // namespace pipecore
