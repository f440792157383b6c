// Download from a worker: one request for every changed file, answered by a
// worker-to-app stream whose chunks the receive callback writes.
#include "movejobs.hpp"

#include "qvkit/downloads.hpp"

namespace movejobs {
using namespace qvkit;

namespace {

py::object local_of(py::handle self, py::handle node_path, bool checked) {
    return local_path_for(node_path, self.attr("target_dir_path"), self.attr("source_path_to_cut"), checked);
}

// The worker's listing, when there is one, and the paths asked for: only
// those files may arrive, each with the bytes listed.
void declare_listing(py::handle self, DownloadStage& stage, py::handle wanted) {
    py::object listed = self.attr("source_file_status_list");
    if (listed.is_none()) {
        for (py::handle path : wanted) stage.check(local_of(self, path, false), path);
        return;
    }
    for (py::handle status : listed) {
        py::object path = status.attr("file_path");
        stage.listed(local_of(self, path, false), path, status.attr("file_size"), status.attr("file_epoch"));
    }
    for (py::handle path : wanted) stage.asked(local_of(self, path, false));
}

py::object transfer(const Args& a) {
    py::handle self = a[0];
    bool skip = truthy(self.attr("skip_unmodified_files"));
    py::object listed = self.attr("source_file_status_list");
    if (!skip) {
        // Names that would land outside the target folder are refused before
        // anything is asked for, the listing included.
        for (py::handle path : self.attr("source_path_list")) local_of(self, path, true);
        if (listed.is_none() && truthy(self.attr("source_path_list"))) {
            py::object result = self.attr("load_source_file_status")();
            if (!truthy(result.attr("success")))
                raise_with(PyExc_SystemError, cat({text(kDownloadFailed), result.attr("msg")}));
            listed = self.attr("source_file_status_list");
        }
    }
    // A path the worker does not have is refused before anything is written,
    // with either setting (with the skip it would count as unchanged).
    if (!listed.is_none()) refuse_missing_on_worker(listed);
    py::list changed, locals;
    py::object wanted = changed;
    if (skip) {
        StatusIndex targets(self.attr("target_file_status_list"));
        for (py::handle status : self.attr("source_file_status_list")) {
            py::object local = local_of(self, status.attr("file_path"), false);
            locals.append(local);
            py::object target = targets.first(local);
            if (!same_as_listed(target, status.attr("file_size"), status.attr("file_epoch")))
                changed.append(status.attr("file_path"));
        }
    } else {
        wanted = self.attr("source_path_list");
    }
    if (py::len(wanted) == 0) {
        remove_stage_leftovers(self.attr("target_dir_path"), locals);
        debug(self, text("Have no files to download"));
        return py::none();
    }
    // Names that would land outside the target folder are refused before
    // anything is asked for.
    for (py::handle path : wanted) local_of(self, path, true);
    py::object request_obj;
    {
        py::dict kw;
        kw["node_path_list"] = wanted;
        kw["recursive"] = true;
        request_obj = steal(PyObject_Call(global("wiredefs").attr("DownloadFilesRequest").ptr(), py::tuple().ptr(),
                                          kw.ptr()));
    }
    DownloadStage stage(self, self.attr("target_dir_path"));
    declare_listing(self, stage, wanted);
    py::object socketlink = self.attr("socketlink");
    socketlink.attr("multi_part_node_to_app_receive_handler") = self.attr("_api_download_files_request_handler");
    py::object result;
    try {
        result = socketlink.attr("api_start_multipart_node_to_app")(request_obj);
        if (!truthy(result.attr("success")))
            raise_with(PyExc_SystemError, cat({text(kDownloadFailed), result.attr("msg")}));
        stage.finish();
    } catch (...) {
        // A broken stream leaves no half file and no stream state behind (one
        // that ended without its stop marker still holds it); the first error
        // is the one reported. The stage's copies go with it.
        try {
            socketlink.attr("reset_multi_part_state")();
        } catch (py::error_already_set& again) {
            if (is_fatal(again)) throw;
        }
        throw;
    }
    return py::none();
}

py::object receive(const Args& a) {
    py::handle self = a[0], data = a[1], footer = a[3];
    py::object node_key = fkey("NODE_PATH");
    if (footer.is_none() || !truthy(footer)) raise(PyExc_AssertionError);
    py::dict f = as_dict(footer, "The message footer");
    if (!f.contains(node_key)) raise(PyExc_AssertionError);
    py::object node_path = f[node_key];
    bool append = false;
    if (f.contains(fkey("FILE_CHUNK"))) append = py::object(f[fkey("FILE_CHUNK")]).ptr() == Py_True;
    py::object epoch = py::int_(-1);
    if (f.contains(fkey("FILE_MODIFIED_EPOCH"))) epoch = f[fkey("FILE_MODIFIED_EPOCH")];
    py::object local = local_of(self, node_path, true);
    write_part(self, self.attr("target_dir_path"), node_path, local, data, append, epoch);
    const char* mode = append ? "ab" : "wb";
    debug(self, cat({text("Saved file "), local, text(" file op: "), text(mode)}));
    self.attr("_send_file_transfer_info")(node_path, py::int_(py::len(data)));
    return py::none();
}

}  // namespace

void register_download(py::module_& m) {
    ClassBuilder cb(m, "NodeToLocalFileTransferHandler", py::make_tuple(m.attr("FileTransferHandler")));
    cb.method("__init__", handler_params({"self", "socketlink"}),
              [](const Args& a) {
                  // The local folder as the readers take it: "~" is the home folder.
                  init_of("FileTransferHandler", a[0], {a[2], home_expanded(a[3]), a[4], a[5], a[6]});
                  a[0].attr("socketlink") = a[1];
                  return py::none();
              });
    cb.method("convert_source_paths_to_target_paths", {"self"}, [](const Args& a) {
        require_target_dir(a[0]);
        py::list out;
        for (py::handle path : a[0].attr("source_path_list"))
            out.append(a[0].attr("_generate_path_for_local")(py::arg("node_path") = path,
                                                              py::arg("client_path") = a[0].attr("target_dir_path"),
                                                              py::arg("node_path_to_cut") =
                                                                  a[0].attr("source_path_to_cut")));
        return py::object(std::move(out));
    });
    cb.method("load_source_file_status", {"self"}, [](const Args& a) {
        py::object loader = global("NodeFileStatusLoader")(a[0].attr("socketlink"));
        return load_into(a[0], loader, a[0].attr("source_path_list"), "source_file_status_list");
    });
    cb.method("load_target_file_status", {"self"}, [](const Args& a) {
        return load_into(a[0], global("LocalFileStatusLoader")(), a[0].attr("target_path_list"),
                         "target_file_status_list");
    });
    cb.method("transfer", {"self"}, carried_transfer(transfer));
    cb.method("_api_download_files_request_handler", {"self", "file_data", "_", "footer_dict"}, receive);
    cb.build();
}

}  // namespace movejobs
