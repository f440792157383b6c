// Transfers run by the worker: a copy within its disk, or an upload of its
// files into a bucket. One request; the worker moves the bytes.
#include "movejobs.hpp"

namespace movejobs {
using namespace qvkit;

namespace {

// Registers two handler classes whose transfers pass no file bytes through the app: each is one
// request that the worker carries out itself. A row of kinds supplies what differs between the two
// classes, while path conversion, source loading and the transfer itself are shared functions. The
// transfer walks the source status list after the worker reports success, so the source statuses
// have to be loaded before it is called.
py::object worker_convert(const Args& a) {
    require_target_dir(a[0]);
    py::list out;
    for (py::handle source : a[0].attr("source_path_list"))
        out.append(os_path_join(a[0].attr("target_dir_path"), cut_all(source, a[0].attr("source_path_to_cut"))));
    return std::move(out);
}

py::object worker_load_source(const Args& a) {
    py::object loader = global("NodeFileStatusLoader")(a[0].attr("socketlink"));
    return load_into(a[0], loader, a[0].attr("source_path_list"), "source_file_status_list");
}

py::object run(py::handle self, const char* request_cls, bool with_conf) {
    py::dict kw;
    if (with_conf) kw["conn_conf"] = self.attr("target_conn_conf");
    // The worker gets the uncut paths, the folder and the cut, not the list worker_convert
    // returns, so it works out the targets itself.
    kw["source_path_list"] = self.attr("source_path_list");
    kw["target_dir_path"] = self.attr("target_dir_path");
    kw["source_path_to_cut"] = self.attr("source_path_to_cut");
    py::object request = steal(PyObject_Call(global("wiredefs").attr(request_cls).ptr(), py::tuple().ptr(), kw.ptr()));
    py::object result = self.attr("socketlink").attr("api_get_op_result")(request, py::arg("reconnect") = true,
                                                                         py::arg("auto_shutdown") = false);
    py::object ok = result.attr("success");
    debug(self, cat({text("Success : "), ok, text(" \n Msg : "), result.attr("msg")}));
    if (!truthy(ok)) raise_with(PyExc_SystemError, cat({text("Worker could not transfer files. "), result.attr("msg")}));
    // Progress comes only after the request has succeeded, one call per file with its full size:
    // files of 10 and 20 bytes give two calls, 10 and then 20.
    for (py::handle status : self.attr("source_file_status_list"))
        self.attr("_send_file_transfer_info")(status.attr("file_path"), status.attr("file_size"));
    return py::none();
}

}  // namespace

// One kind: the configuration it keeps, whether its target is a bucket, and
// the request that runs it.
struct Kind {
    const char* cls;
    // Used both as constructor parameter and as attribute name. A row with to_bucket set must say
    // target_conn_conf, because the target loader and run read that fixed name.
    const char* conf;
    bool to_bucket;
    const char* request;
};

void register_worker_side(py::module_& m) {
    // Static because the methods below keep a reference to their row and run long after
    // registration has returned.
    static const Kind kinds[] = {
        {"NodeToSameNodeFileTransferHandler", "source_conn_conf", false, "CopyFilesRequest"},
        {"NodeToCloudFileTransferHandler", "target_conn_conf", true, "UploadNodeFilesToCloudRequest"},
    };
    for (const Kind& k : kinds) {
        ClassBuilder cb(m, k.cls, py::make_tuple(m.attr("FileTransferHandler")));
        cb.method("__init__", handler_params({"self", "socketlink", k.conf}), [&k](const Args& a) {
            // a[2] is the configuration, so the five shared handler arguments start at a[3].
            init_of("FileTransferHandler", a[0], {a[3], a[4], a[5], a[6], a[7]});
            a[0].attr("socketlink") = a[1];
            a[0].attr(k.conf) = a[2];
            return py::none();
        });
        cb.method("convert_source_paths_to_target_paths", {"self"}, worker_convert);
        cb.method("load_source_file_status", {"self"}, worker_load_source);
        cb.method("load_target_file_status", {"self"}, [&k](const Args& a) {
            py::object link = a[0].attr("socketlink");
            py::object loader = k.to_bucket ? global("CloudFileStatusLoader")(link, a[0].attr("target_conn_conf"))
                                            : global("NodeFileStatusLoader")(link);
            return load_into(a[0], loader, a[0].attr("target_path_list"), "target_file_status_list");
        });
        cb.method("transfer", {"self"}, [&k](const Args& a) { return run(a[0], k.request, k.to_bucket); });
        cb.build();
    }
}

}  // namespace movejobs
