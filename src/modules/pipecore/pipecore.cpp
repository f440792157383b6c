// Module start-up of the data pipeline facade: the names it uses, bound as
// module globals in the order scripts rely on, then the class.
#include <string>

#include "pipecore.hpp"
#include "qvkit/binding.hpp"

namespace pipecore {
using namespace qvkit;

// The comparison yields 1, 0, or -1 with a Python exception set. The -1 must be thrown, since read
// as a truth value it would count as "less".
bool lt(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Hands the items to Python's print as separate positional arguments, so print itself turns them
// into text and puts its separator between them.
void say(std::initializer_list<py::handle> items, bool to_err) {
    py::tuple args(items.size());
    size_t i = 0;
    // The list holds bare handles without ownership; the tuple needs a reference of its own for
    // each item.
    for (py::handle item : items) args[i++] = py::reinterpret_borrow<py::object>(item);
    py::dict kwargs;
    // With no file argument print chooses sys.stdout itself, so kwargs stays empty in the ordinary
    // case.
    if (to_err) kwargs["file"] = import_attr("sys", "stderr");
    steal(PyObject_Call(builtin("print").ptr(), args.ptr(), kwargs.ptr()));
}

constexpr const char* kNoWorker =
    "No Cloud Worker connected. Connect to a Cloud Worker with connect_to_existing_node() first";

py::object manager(py::handle self) {
    // The attribute is read on every call, so a manager replaced by connect_to_existing_node() is
    // the one used from then on. Only None is refused here.
    py::object keeper = self.attr("sheetkeeper");
    if (keeper.is_none()) raise(PyExc_ConnectionError, kNoWorker);
    return keeper;
}

py::object worker_client(py::handle self) {
    // Two states lead to the same ConnectionError: no manager at all, raised inside manager(), and
    // a manager whose socketlink is None, raised below.
    py::object link = manager(self).attr("socketlink");
    if (link.is_none()) raise(PyExc_ConnectionError, kNoWorker);
    return link;
}

// Only the difference between two readings means anything; a single value is no time of day.
double monotonic() { return py::cast<double>(import_attr("time", "monotonic")()); }

void pause(double seconds) {
    // The module's own `sleep` is time.sleep as imported; a replacement of
    // either one (by a test or a caller) is the one used.
    py::object fn = global("sleep");
    py::object original = import_attr("time", "sleep");
    // Tells the untouched built-in from a replacement. A Python function put in the module's
    // `sleep` fails the first test and is called as it stands. The built-in gives way to whatever
    // time.sleep is now, so a patch made on the time module after import works too.
    if (PyCFunction_Check(fn.ptr()) && py::str(fn.attr("__name__")).equal(py::str("sleep")) &&
        py::hasattr(fn, "__module__") && py::str(fn.attr("__module__")).equal(py::str("time")))
        fn = original;
    fn(seconds);
}

// The value needs an encode method, as str has. Example: "ab" becomes two bytes and then "YWI=",
// padded to four characters.
py::object b64_text(py::handle value) {
    py::object raw = value.attr("encode")("utf-8");
    return import_attr("base64", "b64encode")(raw).attr("decode")("utf-8");
}

py::object param(const char* name) { return global("StepParam").attr(name); }

// Goes through the run_step attribute of the instance, so an override sees these steps as well.
// What run_step returns is dropped; a failure reaches the caller as an exception.
void run_new_step(py::handle self, const char* type, py::dict params) {
    py::object step = global("Step")(global("StepType").attr(type), params);
    self.attr("run_step")(step);
}

namespace {

// The class members in the order of the class body.
const char* const kMemberOrder[] = {
    "__init__", "_DataPipelineInternal__create_auth", "_DataPipelineInternal__get_region",
    "_DataPipelineInternal__get_instance_type", "_refresh_node_sheetbook_state", "run_step", "get_eng",
    "show_recorded_steps", "delete_recorded_steps", "reset_recorded_steps", "run_recorded_steps", "save_sheetbook",
    "get_sheetbook_activity_log", "is_local_quorvane_svc_active", "terminate_node", "terminate_active_node",
    "connect_to_existing_node", "launch_node", "setup_node", "_load_from_node", "_save_on_node",
    "_read_conn_conf_json", "load", "save", "delete_columns", "rename_column", "rename_columns",
    "change_column_type", "filter", "one_hot", "categorical_map", "split_column", "handle_missing", "sort_column",
    "group_by_column", "time_sample", "update_values", "run_formula", "register_udf_code",
    "get_registered_udf_code_list", "run_custom_code", "run_custom_sql", "_get_custom_function_code",
    "build_model", "register_model", "find_model", "predict", "join", "_get_df_from_node",
    "wait_until_sheetbook_is_free", "get_df_copy", "kill_worker",
};

}  // namespace

}  // namespace pipecore

QV_MODULE(pipecore, m) {
    using namespace pipecore;
    // All names are bound before the class is built, because the add_ functions read some of them
    // while registering methods: add_nodestate needs pd, and add_setup needs CloudAuth,
    // CloudRegion, CloudInstanceTypeDef and ActiveNodeConfig.
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    import_from(m, "datetime", {"datetime"});
    // This binding is the `sleep` that pause() looks up, so replacing it on the module changes how
    // the facade waits.
    import_from(m, "time", {"sleep"});
    import_from(m, "typing", {"List", "Optional", "cast"});
    m.attr("pd") = py::module_::import("pandas");
    import_from(m, "quorvanecore.wirebase",
                {"ConnConf", "EngConf", "ConnConfFactory", "EngConfFactory", "LocalFileConnConf"});
    import_from(m, "quorvanecore.wiredefs",
                {"ExportDataRequest", "CreateModelRequest", "CreateModelResponse", "RegisterModelRequest",
                 "ModelConfFactory", "SearchModelsRequest", "SearchModelsResponse", "ModelSearchResults",
                 "ModelConfig"});
    import_from(m, "quorvanecore.callhub", {"callhub_glbl"});
    import_from(m, "quorvanecore.nimbusmodel",
                {"CloudInstanceConfig", "AWSCloudAuth", "CloudRegion", "CloudRegions", "CloudInstanceTypeDef",
                 "CloudInstances", "CloudAuth", "LocalTestCloudNode", "ActiveNodeConfig", "LocalCloudAuth"});
    import_from(m, "quorvanecore.basesettings", {"log_manager_glbl", "basesettings_glbl"});
    import_from(m, "quorvanecore.basetypes", {"QVNEng", "CoreDef"});
    import_from(m, "quorvanecore.tabshaper", {"TabshaperC"});
    import_from(m, "quorvanecore.hostfiles", {"InstanceFilesManager"});
    import_from(m, "quorvanecore.keychest", {"KeyPairManager"});
    import_from(m, "quorvanecore.tlsdesk", {"SSLSessionManager"});
    import_from(m, "quorvanecore.steps", {"Step", "StepType", "StepParam"});
    import_from(m, "quorvanecore.hostprefs", {"hostprefs_glbl"});
    import_from(m, "quorvanecore.sheetbook", {"Worksheet"});
    import_from(m, "quorvanecore.sheetkeeper", {"WorksheetManager"});

    // One builder collects the members from all the add_ functions. It is registered under kClass,
    // the name by which the static methods later find the class again.
    ClassBuilder cb(m, kClass);
    add_core(cb);
    add_setup(cb);
    add_loadsave(cb);
    add_builders(cb);
    add_custom(cb);
    add_models(cb);
    add_nodestate(cb);
    add_docs(cb);
    // The methods were registered grouped by concern, which differs from the class body:
    // launch_node, for one, stands before load in the list. The entries must be spelled as the
    // class namespace has them, with the private statics under their mangled names. The order has
    // to be set before build().
    cb.order_first(kMemberOrder);
    cb.build();
}
