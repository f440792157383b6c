// Object-storage transfers: bucket to bucket through S3's managed copy, and
// bucket to this machine through the client's download. Listings go through
// the worker; the data never does.
#include "movejobs.hpp"

namespace movejobs {
using namespace qvkit;

namespace {

// Fixes the argument positions storage_init relies on: self and the three connection arguments are
// 0 to 3, the five shared ones 4 to 8. A new leading parameter would shift them all.
std::vector<Param> init_params() {
    return handler_params({"self", "socketlink", "source_conn_conf", "target_conn_conf"});
}

// Constructor of both object-storage handlers. The base part runs first and already computes the
// target paths, so the path conversion cannot use the socketlink, the connections or the S3 client
// set after it.
py::object storage_init(const Args& a) {
    py::handle self = a[0];
    init_of("FileTransferHandler", self, {a[4], a[5], a[6], a[7], a[8]});
    self.attr("socketlink") = a[1];
    self.attr("source_conn_conf") = a[2];
    self.attr("target_conn_conf") = a[3];
    // The one client is made from the source connection. In a bucket-to-bucket copy the source's
    // credentials therefore also need the right to write to the target bucket.
    self.attr("s3_client") = self.attr("_create_s3_client")(a[2]);
    self.attr("current_source_key") = py::none();
    return py::none();
}

py::object load_source(const Args& a) {
    py::object loader = global("CloudFileStatusLoader")(a[0].attr("socketlink"), a[0].attr("source_conn_conf"));
    return load_into(a[0], loader, a[0].attr("source_path_list"), "source_file_status_list");
}

// boto3 calls back with a byte count alone, so the key comes from current_source_key. That works
// because the transfers handle one key at a time and each S3 call returns only when its object is
// done; running keys in parallel would credit bytes to the wrong one.
py::object on_cloud_transfer(const Args& a) {
    py::object key = a[0].attr("current_source_key");
    if (!key.is_none() && truthy(key)) a[0].attr("_send_file_transfer_info")(key, a[1]);
    return py::none();
}

// Key rule: the cut text removed once, one leading "/" dropped, the rest
// appended to the prefix as it is.
py::object target_key(py::handle dir, py::handle source, py::handle cut) {
    // The first occurrence goes wherever it stands, not just at the start: cutting "x/" from
    // "data/x/1.txt" leaves "data/1.txt".
    py::object rest = cut_first(source, cut);
    if (starts_with(rest, "/")) rest = drop_first(rest);
    // No separator is added. With "data" cut from "data/x/1.txt" the rest is "x/1.txt", so the
    // prefix "backup/" gives "backup/x/1.txt" but "backup" gives "backupx/1.txt".
    return steal(PyNumber_Add(dir.ptr(), rest.ptr()));
}

// Needs both status lists loaded. Keys are copied one after another; an S3 error ends the loop as
// an exception, and the objects copied before it stay in the target bucket.
py::object copy_transfer(const Args& a) {
    py::handle self = a[0];
    py::object source_bucket = self.attr("source_conn_conf").attr("s3_bucket");
    py::object target_bucket = self.attr("target_conn_conf").attr("s3_bucket");
    // Built once before the loop, so that each source key is looked up in the index and not
    // searched for through the whole target listing.
    StatusIndex targets(self.attr("target_file_status_list"));
    for (py::handle status : self.attr("source_file_status_list")) {
        py::object key = status.attr("file_path");
        py::object target = self.attr("_generate_path_for_target")(self.attr("target_dir_path"), key,
                                                                    self.attr("source_path_to_cut"));
        py::object found = targets.first(target);
        if (truthy(self.attr("skip_unmodified_files")) &&
            unchanged(found, status.attr("file_size"), status.attr("file_epoch"))) {
            // A skipped key sends no progress, so the reported bytes can add up to less than the
            // listing's total size.
            debug(self, cat({text("File not changed, will not be copied. "), key}));
            continue;
        }
        // Set before the copy starts, because the callback reads it while the copy is running.
        self.attr("current_source_key") = key;
        py::dict copy_source;
        copy_source["Bucket"] = source_bucket;
        copy_source["Key"] = key;
        self.attr("s3_client").attr("copy")(copy_source, target_bucket, target,
                                            py::arg("Callback") = self.attr("_on_cloud_transfer"));
        debug(self, cat({text("Saved file "), target}));
    }
    return py::none();
}

// Goes over the listing twice. The first pass computes each local path only for the refusal it may
// raise and drops the result; the second creates folders and downloads. Merging the two would
// leave files on disk before a bad key further down is refused.
py::object download_transfer(const Args& a) {
    py::handle self = a[0];
    py::object statuses = self.attr("source_file_status_list");
    // Keys that would land outside the target folder are refused before the
    // first download.
    for (py::handle status : statuses)
        local_path_for(status.attr("file_path"), self.attr("target_dir_path"), self.attr("source_path_to_cut"), true);
    py::object bucket = self.attr("source_conn_conf").attr("s3_bucket");
    py::object os_path = global("os").attr("path");
    for (py::handle status : statuses) {
        py::object key = status.attr("file_path");
        py::object local = self.attr("_generate_path_for_local")(key, self.attr("target_dir_path"),
                                                                 self.attr("source_path_to_cut"));
        // A key ending in "/" is a folder marker ("create folder"): it makes
        // the folder and is no file of its own.
        if (PyUnicode_Check(key.ptr()) && truthy(key.attr("endswith")(text("/")))) {
            // The folder may already be there, from an earlier run or as the parent of a key
            // handled before its marker, hence exist_ok.
            global("os").attr("makedirs")(local, py::arg("exist_ok") = true);
            continue;
        }
        // For a bare name such as "report.txt" this is an empty string, and makedirs would raise
        // on it.
        py::object parent = os_path.attr("dirname")(local);
        // A file straight in the working folder needs no folder.
        if (truthy(parent) && !truthy(os_path.attr("exists")(parent))) global("os").attr("makedirs")(parent);
        self.attr("current_source_key") = key;
        // Blocks until the file is complete. A failure ends the whole transfer, leaving the files
        // already downloaded in place.
        self.attr("s3_client").attr("download_file")(bucket, key, local,
                                                     py::arg("Callback") = self.attr("_on_cloud_transfer"));
    }
    return py::none();
}

}  // namespace

// The two classes share their constructor, source listing and progress callback. They differ in
// how a target is named, a key by plain appending or a local path by the base's mapping, and in
// where existing targets are listed.
void register_object_storage(py::module_& m) {
    py::object none = py::none();
    ClassBuilder c2c(m, "CloudToCloudFileTransferHandler", py::make_tuple(m.attr("FileTransferHandler")));
    c2c.method("__init__", init_params(), storage_init);
    // The listing prefixes follow the key rule, so the unchanged test finds
    // the objects it compares with.
    c2c.method("convert_source_paths_to_target_paths", {"self"}, [](const Args& a) {
        // The base constructor calls this method, so a None target folder with at least one source
        // path already fails when the handler is created.
        require_target_dir(a[0]);
        py::list out;
        for (py::handle key : a[0].attr("source_path_list"))
            out.append(a[0].attr("_generate_path_for_target")(a[0].attr("target_dir_path"), key,
                                                              a[0].attr("source_path_to_cut")));
        return py::object(std::move(out));
    });
    c2c.method("load_source_file_status", {"self"}, load_source);
    c2c.method("load_target_file_status", {"self"}, [](const Args& a) {
        // Lists with the target's connection and the target keys computed at construction, not
        // with the source paths.
        py::object loader = global("CloudFileStatusLoader")(a[0].attr("socketlink"), a[0].attr("target_conn_conf"));
        return load_into(a[0], loader, a[0].attr("target_path_list"), "target_file_status_list");
    });
    // The target folder comes first here, while the local copy handler's method of the same name
    // takes the source path first. Both are text, so swapped arguments would pass the checks and
    // build a wrong key.
    c2c.staticmethod("_generate_path_for_target", {"target_dir_path", "source_path", opt("source_path_to_cut", none)},
                     [](const Args& a) {
                         check_str(a[0], "target_dir_path");
                         check_str(a[1], "source_path");
                         return target_key(a[0], a[1], a[2]);
                     });
    c2c.method("_on_cloud_transfer", {"self", "transferred_length"}, on_cloud_transfer);
    c2c.method("transfer", {"self"}, copy_transfer);
    c2c.build();

    ClassBuilder c2l(m, "CloudToLocalFileTransferHandler", py::make_tuple(m.attr("FileTransferHandler")));
    c2l.method("__init__", init_params(), storage_init);
    c2l.method("convert_source_paths_to_target_paths", {"self"}, [](const Args& a) {
        require_target_dir(a[0]);
        py::list out;
        for (py::handle key : a[0].attr("source_path_list"))
            out.append(a[0].attr("_generate_path_for_local")(key, a[0].attr("target_dir_path"),
                                                             a[0].attr("source_path_to_cut")));
        return py::object(std::move(out));
    });
    c2l.method("load_source_file_status", {"self"}, load_source);
    // The targets are files on this machine, so they are listed from the disk without asking the
    // worker.
    c2l.method("load_target_file_status", {"self"}, [](const Args& a) {
        return load_into(a[0], global("LocalFileStatusLoader")(), a[0].attr("target_path_list"),
                         "target_file_status_list");
    });
    c2l.method("transfer", {"self"}, download_transfer);
    c2l.method("_on_cloud_transfer", {"self", "transferred_length"}, on_cloud_transfer);
    c2l.build();
}

}  // namespace movejobs
