// FileTransferManagerFactory: one file between this machine and a Cloud
// Worker, moved whether or not the target copy is unchanged.
#include "moveplanner.hpp"

#include "qvkit/values.hpp"

namespace moveplanner {
using namespace qvkit;

namespace {

// Builds a ready-made manager for moving a single file to or from a worker. Both static methods
// take the same three arguments and differ only in the direction they pass on, which decides the
// side that gets the node and the node configuration.
enum class Way { Download, Upload };

py::object one_file_manager(const Args& a, Way way) {
    // None passes the declared check, but a file is needed to cut its folder from.
    if (a[0].is_none()) refuse_kind(a[0], "file_path", "str");
    py::handle file_path = a[0], target_dir_path = a[1], node = a[2];
    py::list paths;
    paths.append(file_path);
    // The file's own folder is what gets cut, so only the name is carried over: for an upload,
    // "/data/in/a.csv" less "/data/in" leaves "/a.csv", which under "/out" becomes "/out/a.csv".
    py::object prefix = global("os").attr("path").attr("dirname")(file_path);
    const bool down = way == Way::Download;
    py::dict kw;
    kw["source_conn_conf"] = global(down ? "NodeFileConnConf" : "LocalFileConnConf")();
    // Only the worker's side has a node. The manager connects through source_node for a download
    // and target_node for an upload, so swapping these would connect to None.
    kw["source_node"] = down ? node : py::none();
    kw["target_conn_conf"] = global(down ? "LocalFileConnConf" : "NodeFileConnConf")();
    kw["target_node"] = down ? py::none() : node;
    kw["source_path_list"] = paths;
    kw["target_dir_path"] = target_dir_path;
    kw["source_path_to_cut"] = prefix;
    kw["skip_unmodified_files"] = py::bool_(false);
    py::object definition = steal(PyObject_Call(global("FileTransferDef").ptr(), py::tuple().ptr(), kw.ptr()));
    return global("FileTransferManager")(definition);
}

}  // namespace

void register_factory(py::module_& m) {
    py::object str_t = py::module_::import("builtins").attr("str");
    ClassBuilder cb(m, "FileTransferManagerFactory");
    cb.staticmethod("create_download_from_node_file_transfer_manager",
                    {req("file_path", str_t).text().or_none(), req("target_dir_path", str_t).text().or_none(),
                     req("node")},
                    [](const Args& a) { return one_file_manager(a, Way::Download); });
    cb.staticmethod("create_upload_to_node_file_transfer_manager",
                    {req("file_path", str_t).text().or_none(), req("target_dir_path", str_t).text().or_none(),
                     req("node")},
                    [](const Args& a) { return one_file_manager(a, Way::Upload); });
    cb.build();
}

}  // namespace moveplanner
