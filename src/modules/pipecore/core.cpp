// Construction, running one step, the recorded steps, the worker's worksheet
// state, worksheet files, the activity log and the engine look-up.
#include "pipecore.hpp"
#include "qvkit/values.hpp"

namespace pipecore {
using namespace qvkit;

namespace {

// Looks the sheetbook up through manager(self) on each call and keeps no copy, so the step
// functions below work on the one the manager holds at that moment.
py::object sheetbook(py::handle self) { return manager(self).attr("sheetbook"); }

// Without a frame the pipeline works on the node and returns early: sheetkeeper stays None and no
// TabshaperC is made. With a frame it builds both here. run_step later picks its path by the
// using_node flag set here.
py::object init(const Args& a) {
    py::handle self = a[0], df = a[1], given_logger = a[2];
    self.attr("logger") = truthy(given_logger) ? py::reinterpret_borrow<py::object>(given_logger)
                                               : py::object(global("log_manager_glbl").attr("get_logger")());
    self.attr("sheetkeeper") = py::none();
    self.attr("active_node_config_dict") = py::none();
    self.attr("create_model_response") = py::none();
    // The identity of this list matters: register_udf appends to it in place, and shared_functions
    // recognises it by pointer. Putting a new list here would cut off steps that already hold the
    // old one.
    self.attr("_arr_non_gui_udf_code") = py::list();
    // Tests for None and not for truth: a pandas frame raises when asked for its truth value, and
    // an empty frame is still a frame to work on.
    if (df.is_none()) {
        self.attr("using_node") = true;
        return py::none();
    }
    self.attr("using_node") = false;
    // The script's own frame object is held, not a copy: the first step
    // replaces it.
    py::object worksheet = global("Worksheet")(false);
    worksheet.attr("load_df")(py::arg("df") = df);
    self.attr("sheetkeeper") = global("WorksheetManager")(py::arg("sheetbook") = worksheet);
    // Python mangles a private __dpc inside a class to this form, but attribute access from C++
    // does not, so the full spelling is needed here and in run_step.
    self.attr("_DataPipelineInternal__dpc") = global("TabshaperC")();
    return py::none();
}

// Asks the worker for its state over the keeper's socketlink, replaces the keeper's steps with
// those in the reply and returns the reply's busy value. A failed reply raises before
// update_steps, so the steps held here stay as they were.
py::object refresh_state(const Args& a) {
    py::handle self = a[0];
    py::object request = import_attr("quorvanecore.wiredefs", "GetSheetbookStateRequest")(
        py::arg("wait_for_free_sec") = a[1]);
    import_attr("quorvanecore.wiredefs", "GetSheetbookStateResponse");
    py::object keeper = manager(self);
    py::object response = keeper.attr("callhub").attr("get_response")(py::arg("socketlink") = keeper.attr("socketlink"),
                                                                       py::arg("request") = request);
    py::object result = response.attr("op_result");
    if (!truthy(result.attr("success")))
        raise_text(PyExc_SystemError, cat({py::str("Could not load state from Cloud Worker. "), result.attr("msg"),
                                           py::str(" "), result.attr("details")}));
    py::object busy = response.attr("busy");
    py::object steps = keeper.attr("get_steps_from_dict")(response.attr("step_dict_list"));
    keeper.attr("update_steps")(py::arg("new_step_list") = steps);
    return busy;
}

// The pipeline's own list of function texts, where the step holds it (a
// formula step does, so functions registered later travel with it).
py::object shared_functions(py::handle self, py::handle step) {
    py::object functions = self.attr("_arr_non_gui_udf_code");
    py::object params = step.attr("step_params");
    if (!PyDict_Check(params.ptr())) return py::object();
    // The reference is borrowed, and null can mean either a missing key or a failed look-up; only
    // the error indicator tells them apart.
    PyObject* held = PyDict_GetItemWithError(params.ptr(), param("UDF_DEF_CODE_LIST").ptr());
    if (!held && PyErr_Occurred()) throw py::error_already_set();
    // Compares pointers, not contents: a caller's list with the same texts would be equal, yet
    // must not be swapped for the pipeline's own. The empty object tells PutBack to do nothing.
    return held == functions.ptr() ? functions : py::object();
}

py::object run_step(const Args& a) {
    py::handle self = a[0], step = a[1], record = a[2];
    py::object keeper = manager(self);
    py::object result;
    // Running gives the step copies of every list it holds; the pipeline's
    // own list is put back, and only that one: a list the caller made stays
    // the step's own copy.
    py::object functions = shared_functions(self, step);
    // Declared before the step runs, so its destructor acts on success, on a reported failure and
    // on an exception alike. The key is worked out beforehand because param could throw, which a
    // destructor must not do.
    struct PutBack {
        py::handle step;
        py::object functions, key;
        // Runs while an error may be on its way out: raw calls, nothing thrown.
        ~PutBack() {
            if (!functions) return;
            PyObject *type, *value, *trace;
            // Sets a pending error aside so the calls below start with a clean indicator. If none
            // is pending, the three pointers are null and the restore leaves none set.
            PyErr_Fetch(&type, &value, &trace);
            // Reads step_params again, so the list goes into the dict the step holds after the
            // run, even if that is no longer the one seen before.
            PyObject* params = PyObject_GetAttrString(step.ptr(), "step_params");
            if (params && PyDict_Check(params) && PyDict_SetItem(params, key.ptr(), functions.ptr()) != 0) PyErr_Clear();
            Py_XDECREF(params);
            PyErr_Clear();
            PyErr_Restore(type, value, trace);
        }
    } put_back{step, functions, param("UDF_DEF_CODE_LIST")};
    // On the node the step travels as a list of one and is recorded here, only after success and
    // only if record is true. On the local path the keeper's run_step is handed the record flag
    // instead.
    if (truthy(self.attr("using_node"))) {
        py::list one;
        one.append(step);
        result = keeper.attr("run_step_list_on_node")(py::arg("step_list") = one);
        if (truthy(result.attr("success")) && truthy(record))
            keeper.attr("sheetbook").attr("step_list").attr("append")(step);
    } else {
        result = keeper.attr("run_step")(py::arg("step") = step, py::arg("dpc") = self.attr("_DataPipelineInternal__dpc"),
                                         py::arg("record_step") = record);
    }
    if (truthy(result.attr("success"))) {
        keeper.attr("add_sys_log_success")(quiet_friendly_name(step));
        return py::none();
    }
    py::object details = result.attr("details");
    // With msg "a" and details "b" the reason is "a", a newline, then "b"; with empty details it
    // is msg alone.
    py::str reason = truthy(details) ? cat({result.attr("msg"), py::str("\n"), details}) : text(result.attr("msg"));
    raise_text(PyExc_SystemError, cat({py::str("Error occurred while running step: "), reason}));
}

py::object show_steps(const Args& a) {
    // Counts from 1, the same numbering delete_steps takes.
    long n = 0;
    for (py::handle step : sheetbook(a[0]).attr("step_list")) {
        ++n;
        say(cat({py::int_(n), py::str(") "), quiet_friendly_name(step)}));
    }
    return py::none();
}

// Numbers refer to positions before the call, so deleting 1 and 3 from A, B, C leaves B; repeats
// change nothing. The kept steps go into a new list that is assigned last, so an error on the way
// leaves step_list untouched.
py::object delete_steps(const Args& a) {
    py::object worksheet = sheetbook(a[0]);
    py::object steps = worksheet.attr("step_list");
    py::tuple numbers = py::reinterpret_borrow<py::tuple>(a[1]);
    Py_ssize_t count = py::len(steps);
    py::object int_t = builtin("int");
    py::list kept;
    for (Py_ssize_t i = 0; i < count; ++i) {
        bool dropped = false;
        for (py::handle n : numbers) {
            py::object v = int_t(n);
            // The comparison with the converted value rejects 2.5, which becomes 2, and the text
            // "2", which is not equal to 2; 2.0 passes. With three steps, 0 and 4 are out of
            // range.
            if (!v.equal(n) || lt(v, py::int_(1)) || lt(py::int_(count), v))
                raise_text(PyExc_AttributeError, cat({py::str("Step number needs to be between 1 and "), py::int_(count)}));
            if (py::int_(i + 1).equal(n)) {
                dropped = true;
                break;
            }
        }
        if (!dropped) kept.append(steps[py::int_(i)]);
    }
    worksheet.attr("step_list") = kept;
    return py::none();
}

// Empties the recorded steps and the activity log; the data stays, so later
// steps go on working on it.
py::object reset_steps(const Args& a) {
    py::object worksheet = sheetbook(a[0]);
    worksheet.attr("step_list") = py::list();
    worksheet.attr("activity_log_list") = py::list();
    return py::none();
}

// Goes through the object's own run_step, so a step that fails raises and the remaining ones do
// not run.
py::object replay_steps(const Args& a) {
    py::handle self = a[0];
    // Walks a copy, so a change to step_list during the replay cannot disturb the loop. Recording
    // is off, so three steps are still three afterwards.
    py::list steps(sheetbook(self).attr("step_list"));
    for (py::handle step : steps) self.attr("run_step")(step, py::arg("record_step") = false);
    return py::none();
}

py::object save_sheetbook(const Args& a) {
    py::handle self = a[0];
    // Comes first, so an error raised here stops the call before data is fetched or a file is
    // written.
    sample_size_arg(a[3], "sample_size");
    py::object keeper = manager(self);
    // In node mode init loaded no frame here, so the data is fetched into the keeper's sheetbook
    // before saving. A sampling_method of None skips that fetch.
    if (truthy(self.attr("using_node")) && !a[2].is_none()) keeper.attr("sheetbook").attr("df") = self.attr("get_df_copy")();
    py::object conf = global("LocalFileConnConf")(py::arg("file_path") = a[1], py::arg("sampling_method") = a[2],
                                             py::arg("sample_size") = a[3]);
    py::object result = keeper.attr("save_sheetbook")(conf);
    // A failed save is the caller's to know: scripts go on as if the file
    // were written otherwise.
    if (!truthy(result.attr("success")))
        raise_text(PyExc_SystemError, cat({py::str("Couldn't save worksheet. Error: "), result.attr("msgs")}));
    return py::none();
}

}  // namespace

// The order of names in each braces list is the order of a[0], a[1] and so on in the function
// bound to it: for save_sheetbook, a[2] is sampling_method and a[3] is sample_size. Change both
// sides together. The static get_eng has no self, so its a[0] is df.
void add_core(ClassBuilder& cb) {
    py::object optional = global("Optional"), str_t = builtin("str"), int_t = builtin("int"), bool_t = builtin("bool");
    py::object none = py::none(), df_t = global("pd").attr("DataFrame");
    cb.method("__init__", {"self", opt("df", none, optional[df_t]), opt("logger", none)}, init)
        .method("_refresh_node_sheetbook_state", {"self", opt("wait_for_free_sec", py::int_(600))}, refresh_state, bool_t)
        .method("run_step", {"self", req("step", global("Step")), opt("record_step", py::bool_(true))}, run_step, none)
        .staticmethod("get_eng", {"df"}, [](const Args& a) { return py::object(global("QVNEng").attr("get_eng")(a[0])); },
                      global("QVNEng"))
        .method("show_recorded_steps", {"self"}, show_steps, none)
        .method("delete_recorded_steps", {"self", varargs("args")}, delete_steps, none)
        .method("reset_recorded_steps", {"self"}, reset_steps, none)
        .method("run_recorded_steps", {"self"}, replay_steps, none)
        .method("save_sheetbook",
                {"self", req("file_path", str_t), opt("sampling_method", py::str("TOP"), optional[str_t]),
                 opt("sample_size", py::int_(1000), optional[int_t])},
                save_sheetbook, none)
        .method("get_sheetbook_activity_log", {"self", opt("use_markdown", py::bool_(false))},
                [](const Args& a) {
                    return py::object(sheetbook(a[0]).attr("get_activity_text")(py::arg("use_markdown") = a[1]));
                },
                str_t);
}

}  // namespace pipecore
