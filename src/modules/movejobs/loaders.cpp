// File status loaders: this machine, a worker's disk (one request for all
// paths), object storage through a worker (one request per path). `load`
// returns (result, list): result first.
#include "movejobs.hpp"

namespace movejobs {
using namespace qvkit;

namespace {

bool succeeded(py::handle result) { return truthy(result.attr("success")); }

// Builds a wire message by class name, looked up in wiredefs at each call. PyObject_Call returns a
// new reference, which steal takes over; borrowing it instead would leak one message per request.
py::object request(const char* cls, py::dict kwargs) {
    return steal(PyObject_Call(global("wiredefs").attr(cls).ptr(), py::tuple().ptr(), kwargs.ptr()));
}

py::object ask(py::handle socketlink, py::handle req) {
    return socketlink.attr("api_get_response")(req, py::arg("reconnect") = true, py::arg("auto_shutdown") = false);
}

// Lists straight from the disk, so the result is a success whenever it returns; trouble shows as
// an exception. Overlapping paths are not merged: a file reached through two entries of the path
// list appears twice.
py::object local_load(const Args& a) {
    py::list out;
    for (py::handle path : a[1])
        out.attr("extend")(global("LocalFile").attr("get_file_status")(path, py::arg("recursive") = true));
    return py::make_tuple(success_result(), out);
}

// A failed request is not raised: it comes back as the worker's own result with an empty list. The
// caller has to look at the result, since an empty list alone could also mean that nothing was
// found.
py::object node_load(const Args& a) {
    py::dict kw;
    kw["node_path_list"] = a[1];
    kw["recursive"] = true;
    py::object reply = ask(a[0].attr("socketlink"), request("GetFileStatusRequest", kw));
    py::object result = reply.attr("op_result");
    // A successful reply without a body carries no list.
    if (succeeded(result) && py::hasattr(reply, "file_status_list"))
        return py::make_tuple(result, reply.attr("file_status_list"));
    return py::make_tuple(result, py::list());
}

// Stops at the first path that fails and returns that result with the entries gathered so far.
// With three paths and the second failing, the list holds the first path's files and the third is
// never asked for. load_into stores the list either way, so the result must be checked before a
// transfer. An empty path list sends no request and succeeds.
py::object cloud_load(const Args& a) {
    py::handle self = a[0];
    py::list out;
    for (py::handle path : a[1]) {
        py::dict kw;
        kw["conn_conf"] = self.attr("conn_conf");
        kw["prefix"] = path;
        py::object reply = ask(self.attr("socketlink"), request("GetObjectStorageMetaRequest", kw));
        py::object result = reply.attr("op_result");
        if (!succeeded(result)) return py::make_tuple(result, out);
        if (py::hasattr(reply, "meta_list"))
            out.attr("extend")(self.attr("_convert_recursive")(reply.attr("meta_list")));
    }
    return py::make_tuple(success_result(), out);
}

// Flattens the tree depth first, keeping its order. Folders give no entry of their own, so an
// empty one vanishes: a folder holding a/1 and a subfolder with a/b/2, followed by a file c, gives
// a/1, a/b/2, c.
py::object convert_recursive(const Args& a) {
    py::list out;
    // Covers a folder whose children are None as well as a reply whose meta_list is None.
    if (a[1].is_none()) return std::move(out);
    for (py::handle node : a[1]) {
        if (truthy(node.attr("is_folder")))
            out.attr("extend")(a[0].attr("_convert_recursive")(node.attr("children")));
        else
            out.append(a[0].attr("_convert_to_file_status")(node));
    }
    return std::move(out);
}

// Turns one object's metadata into the same FileStatus form that the transfers compare by size and
// time. An object without a modification time keeps None as its epoch.
py::object convert_to_file_status(const Args& a) {
    py::handle meta = a[0];
    py::object when = meta.attr("last_modified");
    // A time without a zone is read as UTC, as object storage reports it.
    if (!when.is_none() && when.attr("tzinfo").is_none())
        when = when.attr("replace")(py::arg("tzinfo") = import_attr("datetime", "timezone").attr("utc"));
    py::dict kw;
    kw["file_path"] = meta.attr("key");
    kw["file_size"] = meta.attr("size");
    // Python's timestamp() takes a time without a zone as local time, so the zone has to be set
    // before this. On a machine at UTC+2, 12:00 would otherwise come out 7200 seconds too early,
    // far beyond the 0.0001 s the unchanged test allows.
    kw["file_epoch"] = when.is_none() ? when : py::object(py::float_(when.attr("timestamp")()));
    return steal(PyObject_Call(global("FileStatus").ptr(), py::tuple().ptr(), kw.ptr()));
}

}  // namespace

// The base has to be built first, because its class object is the parent handed to the three
// loaders below.
void register_loaders(py::module_& m) {
    py::object abc_meta = import_attr("abc", "ABCMeta");
    ClassBuilder base(m, "FileStatusLoader", py::make_tuple(m.attr("ABC")), abc_meta);
    base.method("__init__", {"self"}, [](const Args& a) {
        a[0].attr("logger") = global("log_manager_glbl").attr("get_logger")();
        return py::none();
    });
    base.method("load", {"self", paths_param("path_list")}, [](const Args&) { return py::none(); }, {}, true);
    py::object base_cls = base.build();

    ClassBuilder local(m, "LocalFileStatusLoader", py::make_tuple(base_cls));
    local.method("load", {"self", paths_param("path_list")}, local_load);
    local.build();

    ClassBuilder node(m, "NodeFileStatusLoader", py::make_tuple(base_cls));
    // The base constructor sets the logger, so a loader with its own __init__ has to call it;
    // LocalFileStatusLoader has none and inherits it.
    node.method("__init__", {"self", "socketlink"}, [](const Args& a) {
        init_of("FileStatusLoader", a[0], {});
        a[0].attr("socketlink") = a[1];
        return py::none();
    });
    node.method("load", {"self", paths_param("path_list")}, node_load);
    node.build();

    ClassBuilder cloud(m, "CloudFileStatusLoader", py::make_tuple(base_cls));
    cloud.method("__init__", {"self", "socketlink", "conn_conf"}, [](const Args& a) {
        init_of("FileStatusLoader", a[0], {});
        a[0].attr("socketlink") = a[1];
        a[0].attr("conn_conf") = a[2];
        return py::none();
    });
    cloud.method("load", {"self", paths_param("path_list")}, cloud_load);
    cloud.method("_convert_recursive", {"self", "meta_list"}, convert_recursive);
    // Static, so the metadata arrives as the first argument even though convert_recursive calls it
    // through self.
    cloud.staticmethod("_convert_to_file_status", {"meta"}, convert_to_file_status);
    cloud.build();
}

}  // namespace movejobs
