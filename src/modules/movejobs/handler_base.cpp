// The abstract base of every transfer handler: the inputs of one transfer,
// the target paths computed once, progress reports, the mapping of worker
// paths and keys to local paths, and the S3 client.
#include "movejobs.hpp"

namespace movejobs {
using namespace qvkit;

namespace {

// The base constructor, which runs convert_source_paths_to_target_paths last because the overrides
// read source_path_list, target_dir_path and source_path_to_cut from self. A subclass that calls
// it first, as storage_init does, has not yet stored its own attributes, so its override must get
// by with what is set here.
py::object handler_init(const Args& a) {
    py::handle self = a[0];
    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    self.attr("basesettings") = global("basesettings_glbl");
    self.attr("source_path_list") = a[1];
    self.attr("target_dir_path") = a[2];
    self.attr("on_file_package_transferred") = a[3];
    self.attr("source_path_to_cut") = a[4];
    self.attr("skip_unmodified_files") = a[5];
    // Both lists stay None until the load methods fill them. The transfers loop over the source
    // list, so loading has to come first.
    self.attr("source_file_status_list") = py::none();
    self.attr("target_file_status_list") = py::none();
    self.attr("target_path_list") = self.attr("convert_source_paths_to_target_paths")();
    return py::none();
}

// Passes progress on, or does nothing when the callback is None. Lengths are increments: boto3
// reports the bytes moved since its last call and the local copy reports a file's whole size once,
// so a receiver adds them up per path.
py::object send_file_transfer_info(const Args& a) {
    py::object callback = a[0].attr("on_file_package_transferred");
    if (!callback.is_none()) callback(a[1], a[2]);
    return py::none();
}

py::object create_s3_client(const Args& a) {
    py::handle self = a[0], conf = a[1];
    py::object session = import_attr("boto3.session", "Session")();
    py::object config = py::none();
    // Certificate checks stay on unless the proxy is enabled and its setting turns them off;
    // without a proxy that setting is not read, and config stays None, which leaves botocore's
    // defaults.
    bool verify = true;
    py::object settings = self.attr("basesettings");
    if (truthy(settings.attr("proxy_enabled"))) {
        py::object pair = settings.attr("get_proxy_conf_tuple")();
        py::dict proxies;
        proxies["http"] = pair[py::int_(0)];
        proxies["https"] = pair[py::int_(1)];
        config = import_attr("botocore.config", "Config")(py::arg("proxies") = proxies);
        verify = !truthy(settings.attr("network__proxy_disable_ssl"));
    }
    return session.attr("client")(text("s3"), py::arg("region_name") = conf.attr("aws_region"),
                                  py::arg("aws_access_key_id") = conf.attr("aws_access_key_id"),
                                  py::arg("aws_secret_access_key") = conf.attr("aws_secret_access_key"),
                                  py::arg("config") = config, py::arg("verify") = verify);
}

}  // namespace

void register_base(py::module_& m) {
    py::object none = py::none();
    ClassBuilder cb(m, "FileTransferHandler", py::make_tuple(m.attr("ABC")), import_attr("abc", "ABCMeta"));
    cb.method("__init__", handler_params({"self"}), handler_init);
    for (const char* name :
         {"convert_source_paths_to_target_paths", "load_source_file_status", "load_target_file_status", "transfer"})
        cb.method(name, {"self"}, abstract_body, {}, true);
    cb.method("_send_file_transfer_info", {"self", "file_path", "transferred_length"}, send_file_transfer_info);
    // Maps without the check. download_transfer therefore runs the checked mapping over its whole
    // listing before it calls this one.
    cb.staticmethod("_generate_path_for_local", {"node_path", "client_path", opt("node_path_to_cut", none)},
                    [](const Args& a) { return local_path_for(a[0], a[1], a[2], false); });
    cb.method("_create_s3_client", {"self", "conn_conf"}, create_s3_client);
    cb.build();
}

}  // namespace movejobs
