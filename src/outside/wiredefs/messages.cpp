// Worker request and response messages. One row per class: its name (the
// suffix "Request" or "Response" picks the base of wirebase) and its fields
// in order, each with its codec (see wirebase/messages.cpp) and the JSON
// text of its default. Writing and reading come from the bases.
#include "wiredefs.hpp"

namespace wiredefs {
using namespace qvkit;

namespace {

// The defaults let a row state only what differs: {"prefix"} is a plain value defaulting to None,
// and {"port", "int"} adds a codec but still defaults to None.
struct FieldDef {
    const char* name;
    const char* codec = "";
    const char* default_json = "null";  // immutable defaults only
};

// Fields inherited from the base, such as op_result of a response, are not listed here;
// add_message puts them in front.
struct MessageDef {
    const char* cls;
    std::vector<FieldDef> fields;
};

const std::vector<MessageDef>& messages() {
    // Field order is also the positional argument order of the constructor, so inserting or
    // reordering fields changes what positional callers pass. The class name matters too: without
    // its suffix it becomes meta_name in the JSON form.
    static const std::vector<MessageDef> table = {
        {"GetFileStatusRequest", {{"node_path_list"}, {"recursive", "", "false"}}},
        {"GetFileStatusResponse", {{"file_status_list", "[FileStatus]"}}},
        {"UploadFilesRequest", {}},
        {"DownloadFilesRequest", {{"node_path_list"}, {"recursive", "", "false"}}},
        {"UploadFilesToCloudRequest", {{"conn_conf", "conn_conf"}}},
        {"GetObjectStorageMetaRequest", {{"conn_conf", "conn_conf"}, {"prefix"}}},
        {"GetObjectStorageMetaResponse", {{"meta_list", "[ObjectStorageMeta]"}}},
        {"CopyFilesRequest", {{"source_path_list"}, {"target_dir_path"}, {"source_path_to_cut"}}},
        {"UploadNodeFilesToCloudRequest",
         {{"conn_conf", "conn_conf"}, {"source_path_list"}, {"target_dir_path"}, {"source_path_to_cut"}}},
        {"GetSystemStatRequest", {}},
        {"GetSystemStatResponse", {{"system_stat", "dict"}, {"node_version", "str"}}},
        {"PingRequest", {}},
        {"RunStepsRequest", {{"step_dict_list"}, {"reset_steps", "", "false"}}},
        {"LoadRequest", {{"conn_conf", "conn_conf"}, {"eng_conf", "eng_conf"}, {"sheetbook_uuid"}}},
        {"XLImportRequest", {{"file_name"}}},
        {"XLImportResponse", {{"dp_content", "str"}, {"dp_err_warning", "str"}}},
        {"XLModelRequest", {{"model_conf_path"}, {"xl_name"}, {"num_rows"}}},
        {"XLModelResponse", {{"xl_path", "str"}}},
        {"ProfileSheetbookRequest", {{"profile_uuid"}, {"title"}, {"compare_to_original", "", "false"}}},
        {"CreateWorkerRequest", {}},
        {"CreateWorkerResponse", {{"worker_id", "int"}}},
        {"KillWorkerRequest", {{"worker_id"}, {"worker_uuid"}}},
        {"KillWorkersRequest", {{"worker_id_list"}}},
        {"RestartNodeSvcRequest", {{"restart_reason_to_log"}}},
        {"ReplicateNodeRequest", {{"source_node_name"}, {"source_node_dns"}, {"source_node_pem_data"}}},
        {"ViewLogsRequest",
         {{"view_quorvane_log", "", "true"}, {"view_quorvane_audit_log", "", "true"}, {"log_size_mb", "", "10"}}},
        {"ViewLogsResponse", {{"quorvane_log", "str"}, {"quorvane_audit_log", "str"}}},
        {"CloneLogsRequest", {}},
        {"StartExtSvcRequest",
         {{"svc_name"}, {"port"}, {"dark_mode", "", "true"}, {"auto_start_after_failure", "", "false"},
          {"singleton_service_per_node", "", "true"}, {"additional_start_args"}}},
        {"StartExtSvcResponse", {{"port", "int"}, {"options", "dict"}}},
        {"GetSheetbookStateRequest", {{"wait_for_free_sec"}}},
        {"GetSheetbookStateResponse", {{"busy", "bool", "false"}, {"step_dict_list", "[dict]"}}},
        {"GetDFRequest", {}},
        {"ExportDataRequest",
         {{"source_conn_conf", "conn_conf"}, {"conn_conf", "conn_conf"}, {"eng_conf", "eng_conf"}, {"step_dict_list"}}},
        {"CreateModelRequest", {{"model_config", "ModelConfig"}, {"status_check", "", "false"}}},
        {"CreateModelResponse", {{"model_config", "ModelConfig"}}},
        {"RegisterModelRequest", {{"model_dir"}}},
        {"SearchModelsRequest", {{"mlflow_tracking_uri"}, {"filter_string_b64"}, {"max_results", "", "100"}}},
        {"SearchModelsResponse", {{"model_search_results", "ModelSearchResults"}}},
    };
    return table;
}

// The size test must come first, because the subtraction is unsigned and would wrap around for a
// string shorter than the suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void add_message(py::module_& m, const MessageDef& def) {
    // Only the ending "Response" is tested; a name with any other ending gets the request base.
    bool response = ends_with(def.cls, "Response");
    py::object base = import_attr("quorvanecore.wirebase", response ? "QVNResponse" : "QVNRequest");
    ClassBuilder cb(m, def.cls, py::make_tuple(base));

    py::list fields;
    // The _fields set on the new class hides the one of its base, and to_dict and from_dict read
    // only the one they find. Without this copy a response would lose op_result in both
    // directions.
    for (py::handle f : base.attr("_fields")) fields.append(f);
    std::vector<Param> params{"self"};
    std::vector<std::string> names;
    // Inherited fields come first, so GetFileStatusResponse takes op_result and then
    // file_status_list. The request base has no fields and adds nothing here.
    for (py::handle f : base.attr("_fields")) {
        names.push_back(py::cast<std::string>(f[py::int_(0)]));
        params.push_back(opt(names.back(), py::none()));
    }
    for (const FieldDef& f : def.fields) {
        fields.append(py::make_tuple(f.name, f.codec));
        names.emplace_back(f.name);
        // The JSON text is parsed once, at registration: "false" becomes False and "10" becomes
        // 10. Each instance made without the argument gets that same object, so a list or
        // dictionary as default would be shared between messages. These defaults also fill in
        // fields missing from a dictionary, as from_dict passes on only the keys it finds.
        params.push_back(opt(f.name, import_attr("json", "loads")(f.default_json)));
    }
    cb.attr("_fields", py::tuple(fields));
    // names is captured by value because it is a local of this function. It runs parallel to the
    // parameters but without self, hence a[i + 1]: names[0] belongs to a[1]. The base initialiser
    // is not called, so op_result is set here along with the rest.
    cb.method("__init__", std::move(params), [names](const Args& a) {
        for (size_t i = 0; i < names.size(); ++i) a[0].attr(names[i].c_str()) = a[i + 1];
        return py::none();
    });
    cb.build();
}

}  // namespace

// The bases in quorvanecore.wirebase must be importable by now, since add_message reads their
// _fields. Codecs are only stored as text at this point, so a record class such as ModelConfig is
// first needed when a message is written or read.
void register_messages(py::module_& m) {
    for (const MessageDef& def : messages()) add_message(m, def);
}

}  // namespace wiredefs
