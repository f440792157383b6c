// Files and folders moved in chunks between the local disk and the worker,
// with the two path mappings and the skipping of unchanged files.
#include "socketlink.hpp"

#include "qvkit/downloads.hpp"
#include "qvkit/files.hpp"
#include "qvkit/values.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>

namespace socketlink {
using namespace qvkit;

namespace {

py::object replace(py::handle s, const char* old, const char* with, int count = -1) {
    return s.attr("replace")(text(old), text(with), count);
}

// "\" and ":" become "/", then "//" becomes "/" in one pass.
py::object slashes(py::handle s) { return replace(replace(replace(s, "\\", "/"), ":", "/"), "//", "/"); }

bool starts_with(py::handle s, const char* prefix) { return truthy(s.attr("startswith")(text(prefix))); }

// Same size and modification times less than 0.0001 seconds apart.
bool unchanged(py::handle size, py::handle epoch, py::handle other) {
    if (!py_equal(size, other.attr("file_size"))) return false;
    py::object diff = steal(PyNumber_Subtract(epoch.ptr(), py::object(other.attr("file_epoch")).ptr()));
    py::object gap = steal(PyNumber_Absolute(diff.ptr()));
    int r = PyObject_RichCompareBool(gap.ptr(), py::float_(0.0001).ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object local_listing(py::handle path, py::handle recursive) {
    return global("LocalFile").attr("get_file_status")(path, py::arg("recursive") = recursive);
}

py::object wiredefs_class(const char* name) { return global("wiredefs").attr(name); }

py::object listing_response(py::handle self, py::handle paths, py::handle recursive) {
    py::object request = wiredefs_class("GetFileStatusRequest")(py::arg("node_path_list") = paths,
                                                                 py::arg("recursive") = recursive);
    return self.attr("api_get_response")(request, py::arg("reconnect") = true, py::arg("auto_shutdown") = false);
}

[[noreturn]] void download_failed(py::handle result) {
    PyErr_SetObject(PyExc_SystemError, cat({text(kDownloadFailed), result.attr("msg")}).ptr());
    throw py::error_already_set();
}

}  // namespace

py::object generate_path_for_node(const Args& a) {
    check_str(a[0], "node_path");
    check_str(a[1], "client_path");
    py::object client_path = py::reinterpret_borrow<py::object>(a[1]);
    if (truthy(a[2])) client_path = client_path.attr("replace")(a[2], text(""), 1);
    client_path = slashes(client_path);
    if (!starts_with(client_path, "/")) client_path = cat({text("/"), client_path});
    return slashes(steal(PyNumber_Add(a[0].ptr(), client_path.ptr())));
}

py::object generate_path_for_local(const Args& a) {
    check_str(a[0], "node_path");
    check_str(a[1], "client_path");
    py::object node_path = py::reinterpret_borrow<py::object>(a[0]);
    if (truthy(a[2])) node_path = node_path.attr("replace")(a[2], text(""), 1);
    if (starts_with(node_path, "/")) node_path = steal(PySequence_GetSlice(node_path.ptr(), 1, PY_SSIZE_T_MAX));
    bool windows = truthy(global("OSHelper").attr("is_windows")());
    if (windows) node_path = replace(node_path, "/", "\\");
    py::object join = windows ? import_attr("ntpath", "join") : global("os").attr("path").attr("join");
    return join(a[1], node_path);
}

namespace {

// A failed upload ends its stream and connection, so the next request on
// this client starts afresh; the first error is the one reported.
void abandon_stream(py::handle self) {
    try {
        self.attr("reset_multi_part_state")();
        self.attr("disconnect")();
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
    }
}

}  // namespace

py::object api_upload_files(const Args& a) {
    py::handle self = a[0], node_dir = a[2], recursive = a[4];
    // Local paths as the readers take them: "~" is the home folder.
    py::object client_paths = user_paths(a[1]);
    py::object cut = PyUnicode_Check(a[3].ptr()) ? user_path(a[3]) : py::reinterpret_borrow<py::object>(a[3]);

    py::list local;
    for (py::handle path : client_paths) local.attr("extend")(local_listing(path, recursive));
    // Each file checked, with its worker path, and no two files sent to one,
    // before anything is asked or sent.
    py::list to_send;  // (entry, worker path sent to, worker path as mapped)
    UploadTargets targets(true);
    NamedPaths named(client_paths);
    for (py::handle entry : local) {
        py::object path = entry.attr("file_path");
        py::object node_path = self.attr("_generate_path_for_node")(node_dir, path, cut);
        py::object sent = targets.add(path, node_path, named.contains(path));
        if (!sent.is_none()) to_send.append(py::make_tuple(entry, sent, node_path));
    }
    targets.finish();
    NotWhole unsent("Could not upload files. ", "sent", "on the worker");
    for (py::handle path : targets.gone()) unsent.add_gone(path);

    py::object on_node = py::none();
    std::optional<StatusIndex> on_node_index;
    if (truthy(a[5])) {
        py::list node_paths;
        for (py::handle path : client_paths)
            node_paths.append(worker_spelling(self.attr("_generate_path_for_node")(node_dir, path, cut)));
        py::object response = listing_response(self, node_paths, recursive);
        if (truthy(response.attr("op_result").attr("success"))) on_node = response.attr("file_status_list");
    }
    if (truthy(on_node)) on_node_index.emplace(on_node);

    py::object started = self.attr("api_start_multipart_app_to_node")(wiredefs_class("UploadFilesRequest")(),
                                                                       py::arg("reconnect") = false);
    try {
        // Refused by the worker: its words, on the assertion the upload makes.
        if (!truthy(started.attr("success"))) {
            py::object msg = started.attr("msg");
            if (msg.is_none()) PyErr_SetNone(PyExc_AssertionError);
            else PyErr_SetObject(PyExc_AssertionError, py::str(msg).ptr());
            throw py::error_already_set();
        }
        for (py::handle planned : to_send) {
            py::handle entry = PyTuple_GET_ITEM(planned.ptr(), 0);
            py::handle node_path = PyTuple_GET_ITEM(planned.ptr(), 1);
            py::object path = entry.attr("file_path"), size = entry.attr("file_size"), epoch = entry.attr("file_epoch");
            if (on_node_index) {
                // Listed as sent, or as the listing spelled it.
                py::object found = on_node_index->first(node_path);
                if (found.is_none()) found = on_node_index->first(PyTuple_GET_ITEM(planned.ptr(), 2));
                if (!found.is_none() && unchanged(size, epoch, found)) {
                    debug(self, cat({text("File not changed, will not be sent. "), path}));
                    continue;
                }
            }
            // One file that would not hold still, went or could not be read:
            // the others go all the same.
            if (!unsent.whole(path, [&] { self.attr("_send_file_in_chunks")(path, node_path, epoch); })) continue;
            debug(self, cat({text("Sent file: "), path}));
        }
    } catch (py::error_already_set&) {
        abandon_stream(self);
        throw;
    }
    self.attr("reset_multi_part_state")();
    if (!unsent.empty()) {
        // The stream is ended as a whole upload's is (every other file kept),
        // since a caller that gets an error does not end it.
        try {
            self.attr("api_stop_multipart_app_to_node")();
        } catch (py::error_already_set&) {
            abandon_stream(self);
            throw;
        }
        unsent.raise();
    }
    return py::none();
}

py::object send_file_in_chunks(const Args& a) {
    py::handle self = a[0], client_path = a[1], node_path = a[2], modified = a[3];
    // The worker cannot drop a file: a file that changed while it was read is
    // sent again from its start, its first part replacing what the worker got.
    until_still(client_path, "Could not upload files. ", "sent", [&](int attempt) {
        int fd;
        try {
            // Never waits on a FIFO put in a file's place since the listing.
            fd = open_regular_fd(client_path);
        } catch (py::error_already_set& e) {
            mark_read_fault(e, client_path);
            throw;
        }
        bool still = false;
        try {
            py::object fstat = global("os").attr("fstat");
            py::object opened = fstat(fd);
            long long left = read_limit(opened);
            // Sent again, it carries the time of this read, not the listing's.
            py::object epoch = attempt > 0 && truthy(modified) ? py::object(opened.attr("st_mtime"))
                                                               : py::reinterpret_borrow<py::object>(modified);
            long long read = 0;
            bool file_chunk = false;
            for (;;) {
                // Read anew for every chunk: the setting may change meanwhile.
                long long mb = py::cast<long long>(global("basesettings_glbl").attr("cloud__upload_chunk_mb"));
                long long size = std::min(mb * 1024 * 1024, left);
                py::object data;
                try {
                    data = size > 0 ? py::object(read_chunk(fd, static_cast<size_t>(size), client_path))
                                    : py::object(py::bytes(""));
                } catch (py::error_already_set& e) {
                    mark_read_fault(e, client_path);
                    throw;
                }
                left -= static_cast<long long>(py::len(data));
                bool empty = !truthy(data);
                // An empty file goes as one empty part: it replaces what the worker holds.
                if (empty && file_chunk) break;
                read += static_cast<long long>(py::len(data));
                py::dict footer;
                footer[fkey("NODE_PATH")] = node_path;
                if (file_chunk) footer[fkey("FILE_CHUNK")] = py::bool_(true);
                if (truthy(epoch)) footer[fkey("FILE_MODIFIED_EPOCH")] = epoch;
                debug(self,
                      cat({text("Sending file "), client_path, text(" "), text(file_chunk ? " additional chunk" : "")}));
                self.attr("api_send_multipart_app_to_node")(data, footer);
                file_chunk = true;
                if (empty) break;
            }
            refuse_unsized_overflow(client_path, "Could not upload files. ", opened, read);
            still = held_still(opened, fstat(fd), read);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return still;
    });
    return py::none();
}

py::object download_files_request_handler(const Args& a) {
    py::handle self = a[0], data = a[1], footer = a[3];
    py::object folder = self.attr("_local_dir_to_download_files");
    py_assert(truthy(folder));
    py_assert(!footer.is_none() && truthy(footer));
    py::dict f = as_dict(footer, "The message footer");
    py_assert(f.contains(fkey("NODE_PATH")));

    const char* mode = "wb";
    py::object epoch = py::int_(-1);
    py::object node_path = f[fkey("NODE_PATH")];
    if (f.contains(fkey("FILE_CHUNK")) && py::object(f[fkey("FILE_CHUNK")]).is(py::bool_(true))) mode = "ab";
    if (f.contains(fkey("FILE_MODIFIED_EPOCH"))) epoch = f[fkey("FILE_MODIFIED_EPOCH")];

    py::object local = self.attr("_generate_path_for_local")(node_path, py::arg("client_path") = folder,
                                                             py::arg("node_path_to_cut") =
                                                                 self.attr("_node_path_to_cut_for_download"));
    write_part(self, folder, node_path, local, data, mode[0] == 'a', epoch);
    debug(self, cat({text("Saved file "), local, text(" file op: "), text(mode)}));
    return py::none();
}

py::object api_download_files(const Args& a) {
    py::handle self = a[0], node_paths = a[1], cut = a[3], recursive = a[4];
    check_str(a[2], "client_dir_path");
    // The local folder as the readers take it: "~" is the home folder.
    py::object folder = PyUnicode_Check(a[2].ptr()) ? user_path(a[2]) : py::reinterpret_borrow<py::object>(a[2]);
    self.attr("_local_dir_to_download_files") = folder;
    self.attr("_node_path_to_cut_for_download") = cut;
    try {
        DownloadStage stage(self, folder);
        auto local_of = [&](py::handle path) {
            return self.attr("_generate_path_for_local")(py::arg("node_path") = path, py::arg("client_path") = folder,
                                                         py::arg("node_path_to_cut") = cut);
        };
        bool skip = truthy(a[5]);
        // Names asked for as they are: refused before anything is asked.
        if (!skip)
            for (py::handle path : node_paths) stage.check(local_of(path), path);
        // The worker's listing tells a path it does not have, with either
        // setting: such a download is refused before anything is written.
        py::object on_node = py::list();
        if (skip || truthy(node_paths)) {
            py::object response = listing_response(self, node_paths, recursive);
            py::object listed = response.attr("op_result");
            // A listing that failed is not "everything is current".
            if (!truthy(listed.attr("success"))) download_failed(listed);
            on_node = response.attr("file_status_list");
        }
        refuse_missing_on_worker(on_node);
        // The whole listing is checked before anything is compared or asked for.
        py::list local_paths;
        for (py::handle entry : on_node) {
            py::object local_path = local_of(entry.attr("file_path"));
            stage.listed(local_path, entry.attr("file_path"), entry.attr("file_size"), entry.attr("file_epoch"));
            local_paths.append(local_path);
        }
        py::object wanted;
        if (skip) {
            py::list local;
            for (py::handle path : node_paths) local.attr("extend")(local_listing(local_of(path), recursive));
            StatusIndex local_index(local);
            py::list files;
            size_t i = 0;
            for (py::handle entry : on_node) {
                py::object local_path = local_paths[i++];
                py::object found = local_index.first(local_path);
                if (same_as_listed(found, entry.attr("file_size"), entry.attr("file_epoch"))) continue;
                files.append(entry.attr("file_path"));
                stage.asked(local_path);
            }
            wanted = files;
        } else {
            // Every path as given, folders included; each may bring what it holds.
            wanted = py::reinterpret_borrow<py::object>(node_paths);
            for (py::handle path : wanted) stage.asked(local_of(path));
        }
        if (!truthy(wanted)) {
            debug(self, text("Have no files to download"));
        } else {
            self.attr("multi_part_node_to_app_receive_handler") = self.attr("_api_download_files_request_handler");
            py::object request = wiredefs_class("DownloadFilesRequest")(py::arg("node_path_list") = wanted,
                                                                         py::arg("recursive") = recursive);
            py::object result = self.attr("api_start_multipart_node_to_app")(request);
            if (!truthy(result.attr("success"))) download_failed(result);
            stage.finish();
        }
    } catch (py::error_already_set&) {
        // A pooled client must not hand its next reply to a stale handler.
        self.attr("reset_multi_part_state")();
        throw;
    }
    self.attr("reset_multi_part_state")();
    return py::none();
}

}  // namespace socketlink
