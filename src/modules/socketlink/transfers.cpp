// Files and folders moved in chunks between the local disk and the worker,
// with the two path mappings and the skipping of unchanged files.
#include "socketlink.hpp"

#include "qvkit/files.hpp"
#include "qvkit/pyops.hpp"

#include <iterator>
#include <map>
#include <memory>
#include <string>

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

// The first entry of `listing` whose file_path equals `path`, or None.
py::object find_path(py::handle listing, py::handle path) {
    for (py::handle entry : listing)
        if (py_equal(entry.attr("file_path"), path)) return py::reinterpret_borrow<py::object>(entry);
    return py::none();
}

py::object local_listing(py::handle path, py::handle recursive) {
    return global("LocalFile").attr("get_file_status")(path, py::arg("recursive") = recursive);
}

// After an error of its own: the first error is the one to report.
void close_quietly(py::handle file) {
    try {
        file.attr("close")();
    } catch (py::error_already_set&) {
    }
}

py::object wiredefs_class(const char* name) { return global("wiredefs").attr(name); }

py::object listing_response(py::handle self, py::handle paths, py::handle recursive) {
    py::object request = wiredefs_class("GetFileStatusRequest")(py::arg("node_path_list") = paths,
                                                                 py::arg("recursive") = recursive);
    return self.attr("api_get_response")(request, py::arg("reconnect") = true, py::arg("auto_shutdown") = false);
}

[[noreturn]] void download_failed(py::handle result) {
    PyErr_SetObject(PyExc_SystemError, cat({text("Cloud not download files. "), result.attr("msg")}).ptr());
    throw py::error_already_set();
}

// The local path of a downloaded part must stay inside the download folder:
// the worker names the path, and ".." or a second leading "/" would leave it.
void require_inside(py::handle folder, py::handle path) {
    py::object realpath = global("os").attr("path").attr("realpath");
    py::object base = realpath(folder);
    py::object target = realpath(path);
    bool inside = !py_equal(base, target) &&
                  py_equal(global("os").attr("path").attr("commonpath")(py::make_tuple(base, target)), base);
    if (!inside) {
        PyErr_SetObject(PyExc_ValueError, cat({text("Refusing to write "), path, text(": it lies outside "), folder}).ptr());
        throw py::error_already_set();
    }
}

// A download in progress on one client. Each file goes to a copy beside its
// target that replaces the target only once the file is whole: when the
// worker moves on to the next file or the stream ends, and only when it holds
// every byte the worker's listing declared. A stream that breaks off never
// costs the user the copy they had.
struct StagedFile {
    std::unique_ptr<TempCopy> copy;
    py::object file;  // the copy, open for writing
    py::object node_path;
    py::object epoch = py::int_(-1);
    long long bytes = 0;
};

struct Download {
    std::map<std::string, StagedFile> files;   // by local path, as bytes
    std::map<std::string, long long> placed;   // files moved in place, with their sizes
    py::dict declared;                         // worker path -> size the listing gave

    ~Download() {
        for (auto& entry : files) close_quietly(entry.second.file);  // the copies go with them
    }
};

std::map<PyObject*, Download*>& downloads() {
    static std::map<PyObject*, Download*> active;
    return active;
}

// Registers a download for the client for as long as it lives.
class DownloadScope {
public:
    DownloadScope(py::handle client, Download& d) : client_(client.ptr()) { downloads()[client_] = &d; }
    ~DownloadScope() { downloads().erase(client_); }
    DownloadScope(const DownloadScope&) = delete;
    DownloadScope& operator=(const DownloadScope&) = delete;

private:
    PyObject* client_;
};

[[noreturn]] void download_failed_with(py::handle reason) {
    PyErr_SetObject(PyExc_SystemError, cat({text("Cloud not download files. "), reason}).ptr());
    throw py::error_already_set();
}

// Fewer bytes than the worker's listing declared: the file was cut short.
bool cut_short(const Download& d, const StagedFile& f) {
    PyObject* declared = PyDict_GetItemWithError(d.declared.ptr(), f.node_path.ptr());
    if (!declared && PyErr_Occurred()) throw py::error_already_set();
    if (!declared || !PyLong_Check(declared)) return false;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(declared, &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow > 0 || n > f.bytes;
}

void place(Download& d, std::map<std::string, StagedFile>::iterator it) {
    StagedFile& f = it->second;
    f.file.attr("flush")();
    int later = PyObject_RichCompareBool(f.epoch.ptr(), py::int_(0).ptr(), Py_GT);
    if (later < 0) throw py::error_already_set();
    if (later) global("os").attr("utime")(f.file.attr("fileno")(), py::make_tuple(f.epoch, f.epoch));
    f.file.attr("close")();
    f.copy->commit();
    d.placed[it->first] = f.bytes;
    d.files.erase(it);
}

// Moves every whole file but `except` in place; the names of those cut short.
py::list place_whole(Download& d, const std::string* except) {
    py::list short_files;
    for (auto it = d.files.begin(); it != d.files.end();) {
        auto next = std::next(it);
        if (!except || it->first != *except) {
            if (cut_short(d, it->second))
                short_files.append(py::str(it->second.node_path));
            else
                place(d, it);
        }
        it = next;
    }
    return short_files;
}

StagedFile& new_stage(Download& d, const std::string& key, py::handle local, py::handle node_path) {
    StagedFile f;
    f.copy = std::make_unique<TempCopy>(local, kUserFileMode);
    f.file = global("os").attr("fdopen")(f.copy->fd(), "wb");
    f.copy->fd_taken();
    f.node_path = py::reinterpret_borrow<py::object>(node_path);
    return d.files.insert_or_assign(key, std::move(f)).first->second;
}

void write_staged(Download& d, py::handle local, py::handle node_path, py::handle data, bool append,
                  py::handle epoch) {
    std::string key = py::cast<std::string>(py::bytes(global("os").attr("fsencode")(local)));
    auto found = d.files.find(key);
    StagedFile* f = found == d.files.end() ? nullptr : &found->second;
    if (!append) {
        // The worker sends files one after another: a new file means the
        // ones before it are whole (those cut short wait for the end).
        place_whole(d, &key);
        if (f) close_quietly(f->file);  // the worker starts the file over
        f = &new_stage(d, key, local, node_path);
        d.placed.erase(key);
    } else if (!f) {
        auto placed = d.placed.find(key);
        if (placed == d.placed.end())  // what is there is the user's old copy
            download_failed_with(cat({text("A chunk of "), node_path, text(" came without the start of the file")}));
        // More of a file already moved in place: it goes on from that file.
        long long before = placed->second;
        f = &new_stage(d, key, local, node_path);
        py::object done = import_attr("builtins", "open")(local, "rb");
        try {
            import_attr("shutil", "copyfileobj")(done, f->file);
        } catch (py::error_already_set&) {
            close_quietly(done);
            throw;
        }
        done.attr("close")();
        f->bytes = before;
        d.placed.erase(placed);
    }
    f->file.attr("write")(data);
    f->bytes += static_cast<long long>(py::len(data));
    f->epoch = py::reinterpret_borrow<py::object>(epoch);
}

// At the end of the stream: every whole file is moved in place; a file with
// fewer bytes than the listing declared replaces nothing and fails the download.
void commit_download(Download& d) {
    py::list short_files = place_whole(d, nullptr);
    if (truthy(short_files))
        download_failed_with(
            cat({text("Fewer bytes arrived than the worker listed for "), text(", ").attr("join")(short_files)}));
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

py::object api_upload_files(const Args& a) {
    py::handle self = a[0], client_paths = a[1], node_dir = a[2], cut = a[3], recursive = a[4];
    check_str(node_dir, "node_dir_path");

    py::list local;
    for (py::handle path : client_paths) local.attr("extend")(local_listing(path, recursive));

    py::object on_node = py::none();
    if (truthy(a[5])) {
        py::list node_paths;
        for (py::handle path : client_paths) node_paths.append(self.attr("_generate_path_for_node")(node_dir, path, cut));
        py::object response = listing_response(self, node_paths, recursive);
        if (truthy(response.attr("op_result").attr("success"))) on_node = response.attr("file_status_list");
    }

    py::object started = self.attr("api_start_multipart_app_to_node")(wiredefs_class("UploadFilesRequest")(),
                                                                       py::arg("reconnect") = false);
    py_assert(truthy(started.attr("success")));

    for (py::handle entry : local) {
        py::object path = entry.attr("file_path"), size = entry.attr("file_size"), epoch = entry.attr("file_epoch");
        py::object node_path = self.attr("_generate_path_for_node")(node_dir, path, cut);
        if (truthy(on_node)) {
            py::object found = find_path(on_node, node_path);
            if (!found.is_none() && unchanged(size, epoch, found)) {
                debug(self, cat({text("File not changed, will not be sent. "), path}));
                continue;
            }
        }
        self.attr("_send_file_in_chunks")(path, node_path, epoch);
        debug(self, cat({text("Sent file: "), path}));
    }
    self.attr("reset_multi_part_state")();
    return py::none();
}

py::object send_file_in_chunks(const Args& a) {
    py::handle self = a[0], client_path = a[1], node_path = a[2], modified = a[3];
    py::object file = import_attr("builtins", "open")(client_path, "rb");
    try {
        py::object fstat = global("os").attr("fstat");
        py::object opened = fstat(file.attr("fileno")());
        py::object read = py::int_(0);
        bool file_chunk = false;
        for (;;) {
            // Read anew for every chunk: the setting may change meanwhile.
            py::object mb = global("basesettings_glbl").attr("cloud__upload_chunk_mb");
            py::object size = steal(PyNumber_Multiply(mb.ptr(), py::int_(1024 * 1024).ptr()));
            py::object data = file.attr("read")(size);
            if (!truthy(data)) break;
            read = steal(PyNumber_Add(read.ptr(), py::int_(py::len(data)).ptr()));
            py::dict footer;
            footer[fkey("NODE_PATH")] = node_path;
            if (file_chunk) footer[fkey("FILE_CHUNK")] = py::bool_(true);
            if (truthy(modified)) footer[fkey("FILE_MODIFIED_EPOCH")] = modified;
            debug(self, cat({text("Sending file "), client_path, text(" "), text(file_chunk ? " additional chunk" : "")}));
            self.attr("api_send_multipart_app_to_node")(data, footer);
            file_chunk = true;
        }
        require_sent_whole(opened, fstat(file.attr("fileno")()), read, client_path);
    } catch (py::error_already_set&) {
        close_quietly(file);
        throw;
    }
    file.attr("close")();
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
    require_inside(folder, local);
    py::object os_path = global("os").attr("path");
    py::object parent = os_path.attr("dirname")(local);
    if (!truthy(os_path.attr("exists")(parent))) global("os").attr("makedirs")(parent);

    auto running = downloads().find(self.ptr());
    if (running != downloads().end()) {
        write_staged(*running->second, local, node_path, data, mode[0] == 'a', epoch);
    } else {
        py::object file = import_attr("builtins", "open")(local, mode);
        try {
            file.attr("write")(data);
        } catch (py::error_already_set&) {
            close_quietly(file);
            throw;
        }
        file.attr("close")();
        int later = PyObject_RichCompareBool(epoch.ptr(), py::int_(0).ptr(), Py_GT);
        if (later < 0) throw py::error_already_set();
        if (later) global("os").attr("utime")(local, py::make_tuple(epoch, epoch));
    }
    debug(self, cat({text("Saved file "), local, text(" file op: "), text(mode)}));
    return py::none();
}

py::object api_download_files(const Args& a) {
    py::handle self = a[0], node_paths = a[1], folder = a[2], cut = a[3], recursive = a[4];
    check_str(folder, "client_dir_path");
    self.attr("_local_dir_to_download_files") = folder;
    self.attr("_node_path_to_cut_for_download") = cut;
    Download download;
    try {
        py::object wanted;
        if (truthy(a[5])) {
            py::object response = listing_response(self, node_paths, recursive);
            py::object listed = response.attr("op_result");
            // A listing that failed is not "everything is current".
            if (!truthy(listed.attr("success"))) download_failed(listed);
            py::object on_node = response.attr("file_status_list");
            py::list local;
            for (py::handle path : node_paths)
                local.attr("extend")(local_listing(
                    self.attr("_generate_path_for_local")(py::arg("node_path") = path, py::arg("client_path") = folder,
                                                          py::arg("node_path_to_cut") = cut),
                    recursive));
            py::list files;
            for (py::handle entry : on_node) {
                py::object local_path =
                    self.attr("_generate_path_for_local")(py::arg("node_path") = entry.attr("file_path"),
                                                          py::arg("client_path") = folder, py::arg("node_path_to_cut") = cut);
                py::object found = find_path(local, local_path);
                if (!found.is_none() && unchanged(entry.attr("file_size"), entry.attr("file_epoch"), found)) continue;
                files.append(entry.attr("file_path"));
                download.declared[entry.attr("file_path")] = entry.attr("file_size");
            }
            wanted = files;
        } else {
            wanted = py::reinterpret_borrow<py::object>(node_paths);
        }
        if (!truthy(wanted)) {
            debug(self, text("Have no files to download"));
        } else {
            self.attr("multi_part_node_to_app_receive_handler") = self.attr("_api_download_files_request_handler");
            py::object request = wiredefs_class("DownloadFilesRequest")(py::arg("node_path_list") = wanted,
                                                                         py::arg("recursive") = recursive);
            py::object result;
            {
                DownloadScope scope(self, download);
                result = self.attr("api_start_multipart_node_to_app")(request);
            }
            if (!truthy(result.attr("success"))) download_failed(result);
            commit_download(download);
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
