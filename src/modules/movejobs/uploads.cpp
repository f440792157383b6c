// Uploads over the worker connection: one app-to-worker stream of file
// chunks, to the worker's disk or, through the worker, into a bucket.
#include "movejobs.hpp"

#include "qvkit/files.hpp"

#include <algorithm>
#include <optional>

namespace movejobs {
using namespace qvkit;

namespace {

constexpr long kMiB = 1024 * 1024;

// The target rule: cut once, "\" and ":" to "/", appended to the folder, then
// "//" to "/" in one pass and spaces to "_". A worker folder is joined with
// one "/"; a key prefix is appended as it is (it may end mid-name).
py::object upload_path(py::handle dir, py::handle source, py::handle cut, bool folder) {
    py::object rest = cut_first(source, cut);
    rest = rest.attr("replace")(text("\\"), text("/")).attr("replace")(text(":"), text("/"));
    py::object head = py::reinterpret_borrow<py::object>(dir);
    if (folder && PyUnicode_Check(dir.ptr()) && truthy(dir) && !truthy(dir.attr("endswith")(text("/"))) &&
        !starts_with(rest, "/"))
        head = cat({dir, text("/")});
    py::object joined = steal(PyNumber_Add(head.ptr(), rest.ptr()));
    return joined.attr("replace")(text("//"), text("/")).attr("replace")(text(" "), text("_"));
}

bool targets_folder(py::handle self) {
    return py::str(self.attr("_get_footer_key_for_target_path")()).equal(fkey("NODE_PATH"));
}

py::object upload_target_for(py::handle self, py::handle source) {
    return upload_path(self.attr("target_dir_path"), source, self.attr("source_path_to_cut"), targets_folder(self));
}

// A failed stream leaves the client out of its stream state and, for an
// upload, with its connection closed; the first error is the one reported.
void abandon_stream(py::handle socketlink) {
    try {
        socketlink.attr("reset_multi_part_state")();
        if (py::hasattr(socketlink, "disconnect")) socketlink.attr("disconnect")();
    } catch (py::error_already_set& e) {
        if (is_fatal(e)) throw;
    }
}

py::object upload_init(const Args& a) {
    py::handle self = a[0];
    // "~" is expanded once, so listing, target paths and reading agree.
    init_of("FileTransferHandler", self, {user_paths(a[2]), a[3], a[4], home_expanded(a[5]), a[6]});
    self.attr("socketlink") = a[1];
    return py::none();
}

py::object upload_convert(const Args& a) {
    require_target_dir(a[0]);
    py::list out;
    for (py::handle source : a[0].attr("source_path_list")) out.append(upload_target_for(a[0], source));
    return std::move(out);
}

py::object upload_load_source(const Args& a) {
    return load_into(a[0], global("LocalFileStatusLoader")(), a[0].attr("source_path_list"), "source_file_status_list");
}

py::object upload_transfer(const Args& a) {
    py::handle self = a[0];
    // Each file checked, with its target, and no two files sent to one,
    // before anything is sent (a list never loaded fails where the files are
    // sent, as before).
    py::object sources = self.attr("source_file_status_list");
    py::list to_send;  // (status, target sent to, target as mapped)
    NotWhole unsent("Could not upload files. ", "sent", targets_folder(self) ? "on the worker" : "in the bucket");
    if (!sources.is_none()) {
        UploadTargets one_each(targets_folder(self));
        NamedPaths named(self.attr("source_path_list"));
        for (py::handle status : sources) {
            py::object path = status.attr("file_path");
            py::object target = upload_target_for(self, path);
            py::object sent = one_each.add(path, target, named.contains(path));
            if (!sent.is_none()) to_send.append(py::make_tuple(status, sent, target));
        }
        one_each.finish();
        for (py::handle path : one_each.gone()) unsent.add_gone(path);
    }
    py::object socketlink = self.attr("socketlink");
    py::object request = self.attr("create_api_request")();
    py::object result = socketlink.attr("api_start_multipart_app_to_node")(request, py::arg("reconnect") = false);
    if (!truthy(result.attr("success"))) {
        abandon_stream(socketlink);
        raise_with(PyExc_AssertionError, result.attr("msg"));
    }
    try {
        bool skip = truthy(self.attr("skip_unmodified_files"));
        std::optional<StatusIndex> targets;
        if (skip) targets.emplace(self.attr("target_file_status_list"));
        if (sources.is_none()) py::iter(sources);  // a list never loaded fails here, as before
        for (py::handle planned : to_send) {
            py::handle status = PyTuple_GET_ITEM(planned.ptr(), 0);
            py::handle target = PyTuple_GET_ITEM(planned.ptr(), 1);
            py::object source = status.attr("file_path");
            py::object modified = status.attr("file_epoch");
            if (skip) {
                // Listed as sent, or as the listing spelled it.
                py::object found = targets->first(target);
                if (found.is_none()) found = targets->first(PyTuple_GET_ITEM(planned.ptr(), 2));
                if (unchanged(found, status.attr("file_size"), modified)) {
                    debug(self, cat({text("File not changed, will not be sent. "), source}));
                    continue;
                }
            }
            // One file that would not hold still, went or could not be read:
            // the others go all the same.
            if (!unsent.whole(source, [&] { self.attr("_send_file_in_chunks")(source, target, modified); })) continue;
            debug(self, cat({text("Sent file: "), source}));
        }
    } catch (...) {
        abandon_stream(socketlink);
        throw;
    }
    // Ended as a whole upload's, also when a file was not sent whole: the
    // worker keeps every other file (a bucket gets them at the stream's end).
    socketlink.attr("reset_multi_part_state")();
    socketlink.attr("api_stop_multipart_app_to_node")();
    if (!unsent.empty()) unsent.raise();
    return py::none();
}

py::object send_file_in_chunks(const Args& a) {
    py::handle self = a[0], target = a[2], modified = a[3];
    py::object key = self.attr("_get_footer_key_for_target_path")();
    py::object path = home_expanded(a[1]);
    bool with_time = !modified.is_none() && truthy(modified);
    // The worker cannot drop a file: a file that changed while it was read is
    // sent again from its start, its first part replacing what the worker got.
    until_still(path, "Could not upload files. ", "sent", [&](int attempt) {
        int fd;
        try {
            fd = open_regular_fd(path);  // never waits on a FIFO put there since the check
        } catch (py::error_already_set& e) {
            mark_read_fault(e, path);
            throw;
        }
        bool still = false;
        try {
            py::object fstat = global("os").attr("fstat");
            py::object opened = fstat(fd);
            long long limit = read_limit(opened);
            // Sent again, it carries the time of this read, not the listing's.
            py::object epoch = attempt > 0 ? py::object(opened.attr("st_mtime")) : py::reinterpret_borrow<py::object>(modified);
            bool timed = with_time && truthy(epoch);
            long long read = 0;
            bool chunked = false;
            while (true) {
                long mb = py::cast<long>(global("basesettings_glbl").attr("cloud__upload_chunk_mb"));
                long long want = std::min<long long>(mb * kMiB, limit - read);
                py::bytes data("");
                try {
                    if (want > 0) data = read_chunk(fd, static_cast<size_t>(want), path);
                } catch (py::error_already_set& e) {
                    mark_read_fault(e, path);
                    throw;
                }
                size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
                // An empty file goes as one empty part: it replaces what the worker holds.
                if (n == 0 && chunked) break;
                read += static_cast<long long>(n);
                py::dict footer;
                footer[key] = target;
                if (chunked) footer[fkey("FILE_CHUNK")] = true;
                if (timed) footer[fkey("FILE_MODIFIED_EPOCH")] = epoch;
                debug(self, cat({text("Sending file "), path, text(" "), text(chunked ? " additional chunk" : "")}));
                self.attr("socketlink").attr("api_send_multipart_app_to_node")(data, footer);
                chunked = true;
                if (n == 0) break;
                self.attr("_send_file_transfer_info")(path, py::int_(n));
            }
            refuse_unsized_overflow(path, "Could not upload files. ", opened, read);
            still = held_still(opened, fstat(fd), read);
        } catch (...) {
            close_fd(fd);
            throw;
        }
        close_fd(fd);
        return still;
    });
    return py::none();
}

py::object make_request(const char* cls, py::dict kwargs) {
    return steal(PyObject_Call(global("wiredefs").attr(cls).ptr(), py::tuple().ptr(), kwargs.ptr()));
}

}  // namespace

void register_uploads(py::module_& m) {
    py::object none = py::none();
    ClassBuilder base(m, "UploadFileTransferHandler", py::make_tuple(m.attr("FileTransferHandler"), m.attr("ABC")),
                      import_attr("abc", "ABCMeta"));
    base.method("__init__", handler_params({"self", "socketlink"}), upload_init);
    base.method("create_api_request", {"self"}, abstract_body, {}, true);
    base.method("_get_footer_key_for_target_path", {"self"}, abstract_body, {}, true);
    base.method("convert_source_paths_to_target_paths", {"self"}, upload_convert);
    base.staticmethod("_generate_path_for_target", {"target_dir_path", "source_path", opt("source_path_to_cut", none)},
                      [](const Args& a) {
                          check_str(a[0], "target_dir_path");
                          check_str(a[1], "source_path");
                          return upload_path(a[0], a[1], a[2], false);
                      });
    base.method("load_source_file_status", {"self"}, upload_load_source);
    base.method("transfer", {"self"}, carried_transfer(upload_transfer));
    base.method("_send_file_in_chunks", {"self", "source_path", "path_for_target", opt("modified_epoch", none)},
                send_file_in_chunks);
    py::object base_cls = base.build();

    ClassBuilder node(m, "LocalToNodeFileTransferHandler", py::make_tuple(base_cls));
    node.method("load_target_file_status", {"self"}, [](const Args& a) {
        py::object loader = global("NodeFileStatusLoader")(a[0].attr("socketlink"));
        // Listed in the spelling files are sent to ("/in/./d" as "/in/d").
        py::list spelled;
        for (py::handle path : a[0].attr("target_path_list")) spelled.append(worker_spelling(path));
        return load_into(a[0], loader, spelled, "target_file_status_list");
    });
    node.method("create_api_request", {"self"}, [](const Args&) { return make_request("UploadFilesRequest", {}); });
    node.method("_get_footer_key_for_target_path", {"self"}, [](const Args&) { return fkey("NODE_PATH"); });
    node.build();

    ClassBuilder cloud(m, "LocalToCloudFileTransferHandler", py::make_tuple(base_cls));
    cloud.method("__init__", handler_params({"self", "socketlink", "target_conn_conf"}),
                 [](const Args& a) {
                     init_of("UploadFileTransferHandler", a[0], {a[1], a[3], a[4], a[5], a[6], a[7]});
                     a[0].attr("target_conn_conf") = a[2];
                     return py::none();
                 });
    cloud.method("load_target_file_status", {"self"}, [](const Args& a) {
        py::object loader = global("CloudFileStatusLoader")(a[0].attr("socketlink"), a[0].attr("target_conn_conf"));
        return load_into(a[0], loader, a[0].attr("target_path_list"), "target_file_status_list");
    });
    cloud.method("create_api_request", {"self"}, [](const Args& a) {
        py::dict kw;
        kw["conn_conf"] = a[0].attr("target_conn_conf");
        return make_request("UploadFilesToCloudRequest", kw);
    });
    cloud.method("_get_footer_key_for_target_path", {"self"}, [](const Args&) { return fkey("CLOUD_PATH"); });
    cloud.build();
}

}  // namespace movejobs
