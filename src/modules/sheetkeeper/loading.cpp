// Loading a worksheet: worksheet files, local files, frames in memory, and
// every other source through the worksheet's own worker process.
#include "qvkit/files.hpp"
#include "qvkit/values.hpp"
#include "sheetkeeper.hpp"

namespace sheetkeeper {
using namespace qvkit;

namespace {

// Loads data into a worksheet by one of four routes, chosen in load from the kind of connection:
// worksheet files go to load_sheetbook, other local files to _load_from_local, frames in memory
// straight to load_df, and the rest to the worker process through _load_from_node. The connection
// travels inside a LOAD step, from which the two _load_from methods read it back. Those two hand
// their exceptions to loader_error, and load then writes the outcome to the system log and records
// the step on success. The timer that load starts is shared: the success messages and the worker's
// log entry both read it.
py::object seconds(py::handle self) { return self.attr("timer").attr("seconds_passed"); }

// The checks that raise come first, so a refused connection starts no timer, builds no step and
// reaches no loader. Later failures that arrive as a result are logged and returned instead.
py::object load(const Args& a) {
    py::handle self = a[0], conn = a[1], eng = a[2];
    // This comes before the worksheet-file test, so a worksheet file reached through
    // NodeFileConnConf needs a node too.
    if (!is_a(conn, "LocalFileConnConf") && !is_a(conn, "InMemoryConnConf") && self.attr("node").is_none()) {
        PyErr_SetObject(PyExc_SystemError, cat({py::str("Need a Cloud Worker for connection: "),
                                                conn.attr("friendly_desc")}).ptr());
        throw py::error_already_set();
    }
    // A file's sample size, checked before anything is read. A worksheet
    // file reads it as a row limit, where 0 or below means every row.
    const bool file_conn = is_a(conn, "LocalFileConnConf") || is_a(conn, "NodeFileConnConf");
    // Nothing is taken from the call but its check; the connection keeps sample_size as it was
    // given.
    if (file_conn && !truthy(self.attr("_conn_conf_is_qvn_file")(conn)))
        sample_size_arg(conn.attr("sample_size"), "sample_size");
    // Must start before a loader runs, since append_latency may read the timer while the load is
    // still under way.
    self.attr("timer").attr("start")();
    py::dict params;
    params[global("StepParam").attr("CONN_CONF")] = conn;
    // The key is left out when there is no engine; load_from_node tests for the key and puts None
    // in the request itself.
    if (!eng.is_none()) params[global("StepParam").attr("NODE_ENG_CONF")] = eng;
    py::object step = global("Step")(global("StepType").attr("LOAD"), py::arg("step_params") = params);

    py::object result;
    // Tested ahead of the local branch because a worksheet file can be a LocalFileConnConf as
    // well; the other order would send it to _load_from_local, which refuses a .qvn path.
    if (truthy(self.attr("_conn_conf_is_qvn_file")(conn))) {
        // None marks a load that adds no LOAD step: below, nothing is appended to step_list and
        // the messages carry no step name.
        step = py::none();
        result = self.attr("load_sheetbook")(conn);
    } else if (is_a(conn, "LocalFileConnConf")) {
        result = self.attr("_load_from_local")(py::arg("load_step") = step, py::arg("encoding") = a[3],
                                               py::arg("estimated_row_count") = a[4]);
    } else if (is_a(conn, "InMemoryConnConf")) {
        // No guard surrounds this call, so an exception from load_df leaves load without a log
        // entry from the code below.
        self.attr("load_df")(py::arg("df") = conn.attr("df"));
        result = success_result();
    } else {
        result = self.attr("_load_from_node")(py::arg("load_step") = step, py::arg("pool") = a[5]);
    }

    if (truthy(result.attr("success"))) {
        py::str msg;
        if (!step.is_none()) {
            // Appended only after the loader reports success, so a failed load does not record its
            // LOAD step here.
            self.attr("sheetbook").attr("step_list").attr("append")(step);
            msg = cat({quiet_friendly_name(step), py::str(" completed in "), seconds(self), py::str(" seconds")});
        } else {
            msg = cat({py::str("Worksheet load completed in "), seconds(self), py::str(" seconds")});
        }
        // Replaces the loader's own message, so the caller and the system log get the same text.
        result.attr("msg") = msg;
        self.attr("add_sys_log_loading_success")(msg);
    } else {
        py::object msg = result.attr("msg");
        // Only the log entry gets the step's name in front; the returned result keeps the loader's
        // message.
        if (!step.is_none()) msg = cat({quiet_friendly_name(step), py::str(". "), msg});
        self.attr("add_sys_log_err")(msg);
    }
    return result;
}

// Registered as a static method, so a[0] is the connection and not the worksheet manager. Kinds
// other than the two file connections need no is_qvn_file attribute.
py::object conn_conf_is_qvn_file(const Args& a) {
    if (is_a(a[0], "LocalFileConnConf") || is_a(a[0], "NodeFileConnConf"))
        return py::reinterpret_borrow<py::object>(a[0].attr("is_qvn_file"));
    return py::bool_(false);
}

// Failure of a loader: logged with the traceback only in debug mode.
py::object loader_error(py::handle self, const char* text_value) {
    py::str msg(text_value);
    if (truthy(core_def("DEBUG"))) log_exc(self, "error", msg);
    return result_from_error(msg);
}

// The reader's own refusal, with the way such a path does load as a note
// of the error: the failed result quotes the error's text in its message,
// again in its details, and once more at the end of the traceback, which
// alone shows the note.
[[noreturn]] void refuse_file_type(py::handle path, const char* how) {
    // Built as an instance first, because the note has to be attached to the very object that is
    // raised.
    py::object err = py::reinterpret_borrow<py::object>(PyExc_NotImplementedError)(
        py::str("File type not supported yet. {}").format(path));
    err.attr("add_note")(py::str(how));
    // error_already_set picks up the pending Python error, so the error must be set before the
    // throw.
    PyErr_SetObject(PyExc_NotImplementedError, err.ptr());
    throw py::error_already_set();
}

// The tests run in order: .csv or .part, then .qvn, then a folder, and what remains goes to
// load_non_csv. So "parts.csv/" reaches load_csv even when it is a folder, while an existing
// folder "data/" is refused. The first test is case sensitive and the .qvn test is not: "book.QVN"
// is refused as a worksheet file.
py::object load_from_local(const Args& a) {
    py::handle self = a[0], step = a[1];
    return guarded(
        [&]() -> py::object {
            py::object conn = step.attr("step_params")[global("StepParam").attr("CONN_CONF")];
            // Inside the guard, so a wrong kind of connection goes to loader_error like a failed
            // read.
            py_assert(is_a(conn, "LocalFileConnConf"));
            py::object path = conn.attr("file_path");
            // "~" and "~user" expand as the saves and exports expand them.
            if (PyUnicode_Check(path.ptr()) && truthy(path.attr("startswith")("~"))) {
                path = user_path(path);
                // Written back so that the step's connection names the path actually read, not its
                // "~" form.
                conn.attr("file_path") = path;
            }
            py::object frame;
            // A folder named with a closing separator ("parts.csv/") is named by what comes before it.
            py::object name = path;
            if (PyUnicode_Check(path.ptr())) {
                py::object os_mod = py::module_::import("os");
                py::object seps = os_mod.attr("sep");
                // altsep is None on POSIX systems and "/" on Windows. rstrip takes the joined text
                // as a set of characters, so any mix of closing separators is removed.
                if (!os_mod.attr("altsep").is_none()) seps = seps + os_mod.attr("altsep");
                py::object stripped = path.attr("rstrip")(seps);
                // A path of separators alone, such as "/", strips to nothing and keeps its full
                // form as the name.
                if (truthy(stripped)) name = stripped;
            }
            // The stripped name only picks the route; load_csv still receives the path with its
            // closing separator.
            if (truthy(name.attr("endswith")(".csv")) || truthy(name.attr("endswith")(".part")))
                frame = self.attr("diskitem").attr("load_csv")(
                    py::arg("file_path") = path, py::arg("encoding") = a[2],
                    py::arg("sampling") = conn.attr("sampling_method"), py::arg("samples") = conn.attr("sample_size"),
                    py::arg("estimated_row_count") = a[3]);
            else if (truthy(path.attr("lower")().attr("endswith")(".qvn")))
                // The reader's own refusal, with the way a worksheet file does load.
                refuse_file_type(path, "a worksheet file: pass is_qvn_file=True in its LocalFileConnConf, or use "
                                       "load_sheetbook");
            else if (truthy(import_attr("os.path", "isdir")(path)))
                // The reader's own refusal, with the way a folder's CSV files do load.
                refuse_file_type(path, "a folder: only a path ending in '.csv' or '.part' is read as CSV; read the "
                                       "CSV files under it into one frame with diskitem.load_csv(file_path=...) of "
                                       "the worksheet manager (a pipeline's pipe.sheetkeeper.diskitem), then load it "
                                       "with InMemoryConnConf(df=frame)");
            else
                frame = self.attr("diskitem").attr("load_non_csv")(path);
            self.attr("load_df")(py::arg("df") = frame);
            return success_result();
        },
        [&](py::error_already_set&) { return loader_error(self, "Error while loading file"); });
}

// Makes sure a worker link exists, sends one LoadRequest over it and takes back a frame and a
// result. The frame goes into the worksheet only when the result reports success.
py::object load_from_node(const Args& a) {
    py::handle self = a[0], step = a[1];
    return guarded(
        [&]() -> py::object {
            py::object params = step.attr("step_params");
            py::object conn = params[global("StepParam").attr("CONN_CONF")];
            py::object eng_key = global("StepParam").attr("NODE_ENG_CONF");
            py::object eng = py_contains(params, eng_key) ? py::object(params[eng_key]) : py::object(py::none());
            py::object refused = self.attr("_create_socketlink_if_needed")(a[2]);
            // Anything but None is already a failed result with its message, so it is returned
            // before a request is built.
            if (!refused.is_none()) return refused;
            py::object request = import_attr("quorvanecore.wiredefs", "LoadRequest")(
                py::arg("conn_conf") = conn, py::arg("eng_conf") = eng,
                py::arg("sheetbook_uuid") = self.attr("sheetbook").attr("sheetbook_uuid"));
            // The link is read here, after the call above, because that call may have just set it.
            py::tuple reply = self.attr("callhub").attr("get_df")(py::arg("request") = request,
                                                                  py::arg("socketlink") = self.attr("socketlink"));
            py::object frame = reply[0], result = reply[1];
            bool ok = truthy(result.attr("success"));
            // A frame that comes with a failed result is not the source's data.
            if (ok && !frame.is_none()) self.attr("load_df")(py::arg("df") = frame);
            // Kept after a failed load too; a reply without an id leaves the earlier one in place.
            if (!result.attr("worker_uuid").is_none()) self.attr("worker_uuid") = result.attr("worker_uuid");
            if (ok) return result;
            // On a failure load adds the step's name for the log, which then reads: step name,
            // request name, "had an issue", cause.
            result.attr("msg") = cat({request.attr("name"), py::str(" had an issue. Message: "), result.attr("msg")});
            logger(self).attr("debug")(result.attr("msg"));
            return result;
        },
        [&](py::error_already_set&) { return loader_error(self, "Error while loading from Cloud Worker."); });
}

// Returns None when a link is ready and a failed result otherwise. An existing link is reused, and
// then the pool argument has no effect.
py::object create_socketlink_if_needed(const Args& a) {
    py::handle self = a[0];
    if (!self.attr("socketlink").is_none()) return py::none();
    py::tuple made = self.attr("callhub").attr("create_worker")(py::arg("node") = self.attr("node"),
                                                                py::arg("pool") = a[1]);
    py::object client = made[0], result = made[2];
    // On failure socketlink stays None, so the next load tries to create a worker again.
    if (truthy(result.attr("error"))) {
        result.attr("msg") = cat({py::str("Could not get new process from Cloud Worker. Message :  "), result.attr("msg")});
        return result;
    }
    // Stored before the latency entry is written, so an exception while logging does not lose the
    // link.
    self.attr("socketlink") = client;
    self.attr("_append_latency_activity_log")(client);
    return py::none();
}

// Each bound belongs to the faster class: 30 is "very fast", 31 "fast", 300 "slow" and 301 "very
// slow".
const char* latency_class(long long ms) {
    if (ms <= 30) return "very fast";
    if (ms <= 50) return "fast";
    if (ms <= 100) return "medium";
    if (ms <= 300) return "slow";
    return "very slow";
}

py::object append_latency(const Args& a) {
    py::handle self = a[0], client = a[1];
    // The ping is in seconds: 0.0305 becomes 30 milliseconds and counts as "very fast", while
    // 0.0004 becomes 0 and is still logged.
    double ping = py::cast<double>(client.attr("ping_last_result_sec"));
    // Without a positive ping the whole entry is skipped, worker address and instance id included.
    if (ping <= 0) return py::none();
    // Truncated toward zero, as int() does.
    long long ms = py::cast<long long>(builtin("int")(py::float_(ping) * py::int_(1000)));
    py::object node = client.attr("node");
    self.attr("add_sys_log_success")(cat({py::str("Created a dedicated Cloud Worker for this data tab in "),
                                          seconds(self), py::str(" seconds.\nDNS: "), node.attr("dns_address"),
                                          py::str(" Instance id: "), node.attr("instance_id"),
                                          py::str("\nTested network connection quality, API latency is "),
                                          py::int_(ms), py::str(" milliseconds ("), py::str(latency_class(ms)),
                                          py::str(").")}));
    return py::none();
}

}  // namespace

// The order of the parameters here fixes the a[] indexes used above: pool is a[5] in load, a[2] in
// load_from_node and a[1] in create_socketlink_if_needed. A parameter added in the middle shifts
// those after it.
void add_loading(ClassBuilder& cb) {
    py::object optional = import_attr("typing", "Optional");
    py::object str_t = builtin("str"), int_t = builtin("int"), none = py::none(), yes = py::bool_(true);
    py::object result_t = global("OPResult"), step_t = global("Step");
    // encoding and estimated_row_count matter only to the local file route, and pool only to the
    // worker route.
    cb.method("load",
              {"self", req("conn_conf", optional[global("ConnConf")]), opt("node_eng_conf", none, optional[global("EngConf")]),
               opt("encoding", py::str("utf-8"), optional[str_t]), opt("estimated_row_count", py::int_(0)),
               opt("pool", yes)},
              load, result_t)
        .staticmethod("_conn_conf_is_qvn_file", {req("conn_conf", global("ConnConf"))}, conn_conf_is_qvn_file,
                      builtin("bool"))
        .method("_load_from_node", {"self", req("load_step", step_t), opt("pool", yes)}, load_from_node, result_t)
        .method("_create_socketlink_if_needed", {"self", opt("pool", yes)}, create_socketlink_if_needed)
        .method("_load_from_local",
                {"self", req("load_step", step_t), req("encoding", str_t), req("estimated_row_count", int_t)},
                load_from_local, result_t)
        .method("_append_latency_activity_log", {"self", req("socketlink", global("WebSocketClient"))}, append_latency);
}

}  // namespace sheetkeeper
