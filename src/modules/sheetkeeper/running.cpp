// Running steps: locally through the step executor, or on the worksheet's
// own worker process.
#include "sheetkeeper.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

py::object run_step(const Args& a) {
    py::handle self = a[0], step = a[1];
    py::object dpc = py::reinterpret_borrow<py::object>(a[2]);
    bool record = truthy(a[3]);
    return guarded(
        [&]() -> py::object {
            if (dpc.is_none()) dpc = global("TabshaperC")();
            py::object timer = self.attr("timer");
            timer.attr("start")();
            py::object sheetbook = self.attr("sheetbook");
            // The executor works on a copy: a step that fails half-way leaves
            // the worksheet's frame (and a caller's own frame) as it was.
            py::object new_df = dpc.attr("run_step")(sheetbook.attr("df").attr("copy")(), step);
            sheetbook.attr("df") = new_df;
            if (record) sheetbook.attr("step_list").attr("append")(step);
            return self.attr("success")(cat({step.attr("get_friendly_name")(), py::str(" completed in "),
                                             timer.attr("seconds_passed"), py::str(" seconds")}));
        },
        [&](py::error_already_set& err) -> py::object {
            py::str msg = cat({step.attr("get_friendly_name")(), py::str(" failed ("), err.value(), py::str(")")});
            return self.attr("error")(py::arg("msg") = msg, py::arg("details") = global("Err").attr("get_err_traceback")());
        });
}

py::object run_step_list(const Args& a) {
    py::handle self = a[0], steps = a[1], dpc = a[2], reset = a[3], record = a[4];
    py::list results;
    return guarded(
        [&]() -> py::object {
            if (truthy(reset)) self.attr("reset_steps")();
            for (py::handle step : steps) {
                results.append(self.attr("run_step")(py::arg("step") = step, py::arg("dpc") = dpc,
                                                     py::arg("record_step") = record));
                self.attr("refresh_col_view_stat")();
            }
            return std::move(results);
        },
        [&](py::error_already_set& err) -> py::object {
            log_exc(self, "error", py::str("Could not run steps"));
            results.append(global("OPResult")(py::arg("error") = true, py::arg("msg") = "Could not run steps",
                                         py::arg("details") = global("Err").attr("get_ex_details")(err.value())));
            return std::move(results);
        });
}

py::object upload_model_files(const Args& a) {
    py::handle self = a[0];
    py::object parser = global("ModelConfParser")(py::arg("model_conf_path") = a[1]);
    py::object files = parser.attr("get_model_artifact_list")();
    self.attr("callhub").attr("upload_files")(
        py::arg("client_path_list") = files, py::arg("node_path") = core_def("NODE_MODEL_CACHE_PATH"),
        py::arg("client_path_to_cut") = py::none(), py::arg("recursive") = false,
        py::arg("skip_unmodified_files") = true, py::arg("socketlink") = self.attr("socketlink"));
    return success_result();
}

py::object pre_processing(const Args& a) {
    py::handle self = a[0];
    py::object predict = global("StepType").attr("NODE_PREDICT");
    py::object conf_key = global("StepParam").attr("NODE_MODEL_CONF_PATH");
    for (py::handle step : a[1]) {
        if (!py_equal(step.attr("step_type"), predict)) continue;
        py::object params = step.attr("step_params");
        if (py_contains(params, conf_key)) self.attr("_upload_model_files")(params[conf_key]);
    }
    return success_result();
}

py::object run_on_node(const Args& a) {
    py::handle self = a[0], steps = a[1];
    self.attr("_run_step_list_on_node_pre_processing")(py::arg("step_list") = steps);
    py::list dicts;
    for (py::handle step : steps) dicts.append(step.attr("__dict__"));
    py::object request = global("RunStepsRequest")(py::arg("step_dict_list") = dicts, py::arg("reset_steps") = a[2]);
    return self.attr("callhub").attr("get_op_result")(py::arg("socketlink") = self.attr("socketlink"),
                                                      py::arg("request") = request);
}

}  // namespace

void add_running(ClassBuilder& cb) {
    py::object optional = import_attr("typing", "Optional"), list_t = import_attr("typing", "List");
    py::object step_t = global("Step"), dpc_t = optional[global("TabshaperC")], result_t = global("OPResult");
    py::object steps_t = list_t[step_t], str_t = builtin("str"), none = py::none();
    py::object yes = py::bool_(true), no = py::bool_(false);
    cb.method("run_step", {"self", req("step", step_t), opt("dpc", none, dpc_t), opt("record_step", yes)}, run_step,
              result_t)
        .method("run_step_list",
                {"self", req("step_list", steps_t), opt("dpc", none, dpc_t), opt("reset_steps", no),
                 opt("record_step", yes)},
                run_step_list, list_t[result_t])
        .method("_upload_model_files", {"self", req("model_conf_path", str_t)}, upload_model_files, result_t)
        .method("_run_step_list_on_node_pre_processing", {"self", req("step_list", steps_t)}, pre_processing, result_t)
        .method("run_step_list_on_node", {"self", req("step_list", steps_t), opt("reset_steps", no)}, run_on_node,
                result_t)
        .staticmethod(
            "has_node_only_step", {req("step_list", steps_t)},
            [](const Args& a) { return py::object(global("TabshaperC").attr("has_node_only_step")(a[0])); },
            builtin("bool"));
}

}  // namespace sheetkeeper
