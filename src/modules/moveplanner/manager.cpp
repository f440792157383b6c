// FileTransferStatus and FileTransferManager: a worker connection obtained
// from the API manager, the handler of the definition's kind, its status
// loads and its transfer. The worker process behind a connection is given
// back once the manager is done with it.
#include "moveplanner.hpp"

#include <array>

namespace moveplanner {
using namespace qvkit;

namespace {

// Drives one transfer from definition to finished copy while tracking the worker process it
// borrows. get_ready builds the handler for the definition's kind, which may open a connection,
// then loads source and target statuses; transfer calls it first if the manager is still INITIAL.
// A newly obtained worker is noted as "fresh" while its handler is being built and becomes "held"
// once that handler takes over. The held worker is given back after a failed load, a failed
// transfer or a finished one.
py::object status_member(const char* name) { return global("FileTransferStatus").attr(name); }

bool status_is(py::handle self, const char* name) { return py_equal(self.attr("status"), status_member(name)); }

// The worker processes a manager obtained, kept outside its attributes:
// {"fresh": (node, worker_id) obtained by the handler being built,
//  "held": (node, worker_id) behind the current handler}.
py::dict workers_of(py::handle manager) {
    py::object registry = global("_worker_processes");
    py::object entry = registry.attr("get")(manager);
    if (entry.is_none()) {
        entry = py::dict();
        entry["fresh"] = py::none();
        entry["held"] = py::none();
        registry[manager] = entry;
    }
    // This is the stored dict, not a copy: what _create_socketlink writes into it is seen by a
    // get_ready that fetched it earlier.
    return entry;
}

// Asks the API manager to end the held worker process, once.
void give_back(py::handle self) {
    py::dict workers = workers_of(self);
    py::object held = workers["held"];
    if (held.is_none()) return;
    // Cleared before the call, so a kill_worker that raises is not repeated by the next clean-up,
    // and a second give_back does nothing.
    workers["held"] = py::none();
    self.attr("callhub").attr("kill_worker")(py::arg("node") = held[py::int_(0)], py::arg("worker_id") = held[py::int_(1)]);
}

// Gives the worker back while `err` travels on: the caller needs that error,
// not one of the clean-up.
void give_back_quietly(py::handle self) {
    try {
        give_back(self);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
    }
}

// (connection, worker id, result) as the interpreter unpacks three values.
std::array<py::object, 3> unpack3(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    std::array<py::object, 3> out;
    for (int i = 0; i < 3; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        // A null item means either the end or an error raised by the iterator, so the error state
        // is checked before the value is called too short. Two items fail at i = 2 and report "got
        // 2".
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw py::error_already_set();
        }
        out[i] = steal(item);
    }
    // One further item is enough to refuse the value; the rest is not drawn, so an endless
    // iterator cannot hang here.
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::object create_socketlink(const Args& a) {
    py::handle self = a[0], node = a[1];
    auto [connection, worker_id, result] = unpack3(self.attr("callhub").attr("create_worker")(node));
    if (truthy(result.attr("error"))) raise_with(PyExc_SystemError, result.attr("msg"));
    // A result without a connection is no connection, whatever its status says.
    if (connection.is_none()) raise_with(PyExc_SystemError, result.attr("msg"));
    // Noted as "fresh", not "held", because "held" may still name the worker of the handler about
    // to be replaced. It is written only after both checks, so a refused connection leaves no
    // entry.
    workers_of(self)["fresh"] = py::make_tuple(node, worker_id);
    return connection;
}

py::object get_handler(const Args& a) {
    py::handle self = a[0];
    py::object d = self.attr("file_transfer_def");
    py::object kind = d.attr("file_transfer_type");
    py::object types = global("FileTransferType");
    // These five close every handler's argument list, in this order. LOCAL_TO_CLOUD, for one, is
    // called with the connection, the target configuration and then these; changing the order here
    // means changing every handler constructor.
    py::object common[] = {d.attr("source_path_list"), d.attr("target_dir_path"), self.attr("on_file_package_transferred"),
                           d.attr("source_path_to_cut"), d.attr("skip_unmodified_files")};
    // Builds `cls(*leading, *common)`.
    auto build = [&](const char* cls, std::initializer_list<py::handle> leading) {
        // The leading handles own nothing. Temporaries passed by a caller last until its whole
        // build call ends, and the list takes its own references.
        py::list args;
        for (py::handle h : leading) args.append(h);
        for (const py::object& c : common) args.append(c);
        return steal(PyObject_CallObject(global(cls).ptr(), py::tuple(args).ptr()));
    };
    // Goes through the Python attribute, so a subclass that overrides _create_socketlink is
    // respected.
    auto connect = [&](const char* node_field) { return self.attr("_create_socketlink")(d.attr(node_field)); };
    auto is = [&](const char* name) { return kind.is(types.attr(name)); };

    if (is("LOCAL_TO_NODE")) return build("LocalToNodeFileTransferHandler", {connect("target_node")});
    if (is("NODE_TO_LOCAL")) return build("NodeToLocalFileTransferHandler", {connect("source_node")});
    // No connection is made, so "fresh" stays None and later clean-ups have nothing to end.
    if (is("LOCAL_TO_LOCAL")) return build("LocalToLocalFileTransferHandler", {});
    if (is("LOCAL_TO_CLOUD"))
        return build("LocalToCloudFileTransferHandler", {connect("target_node"), d.attr("target_conn_conf")});
    if (is("CLOUD_TO_CLOUD")) {
        py::object conn = connect("source_node");
        py_assert(is_instance(d.attr("source_conn_conf"), "S3ConnConf"));
        py_assert(is_instance(d.attr("target_conn_conf"), "S3ConnConf"));
        return build("CloudToCloudFileTransferHandler", {conn, d.attr("source_conn_conf"), d.attr("target_conn_conf")});
    }
    if (is("CLOUD_TO_LOCAL")) {
        py::object conn = connect("source_node");
        py_assert(is_instance(d.attr("source_conn_conf"), "S3ConnConf"));
        py_assert(is_instance(d.attr("target_conn_conf"), "LocalFileConnConf"));
        return build("CloudToLocalFileTransferHandler", {conn, d.attr("source_conn_conf"), d.attr("target_conn_conf")});
    }
    if (is("NODE_TO_SAME_NODE")) {
        // The kind was fixed when the definition was made, but its attributes can be reassigned
        // since. These checks catch a mismatch, and they come before connect so that a failed one
        // starts no worker.
        py_assert(py_equal(d.attr("source_node"), d.attr("target_node")));
        py_assert(is_instance(d.attr("source_conn_conf"), "NodeFileConnConf"));
        py_assert(is_instance(d.attr("target_conn_conf"), "NodeFileConnConf"));
        return build("NodeToSameNodeFileTransferHandler", {connect("source_node"), d.attr("source_conn_conf")});
    }
    if (is("NODE_TO_CLOUD")) {
        py_assert(is_instance(d.attr("source_conn_conf"), "NodeFileConnConf"));
        py_assert(is_instance(d.attr("target_conn_conf"), "S3ConnConf"));
        return build("NodeToCloudFileTransferHandler", {connect("source_node"), d.attr("target_conn_conf")});
    }
    raise_unsupported_kind(kind);
}

// Runs one status load; a load that raises gives the worker back first.
py::object load(py::handle self, py::handle handler, const char* method) {
    try {
        // Only a raised error is handled here; a load that returns an unsuccessful result is left
        // to get_ready.
        return handler.attr(method)();
    } catch (py::error_already_set&) {
        give_back_quietly(self);
        throw;
    }
}

py::object get_ready(const Args& a) {
    py::handle self = a[0];
    py::dict workers = workers_of(self);
    // Reset first, so that a handler needing no connection is not credited with a worker noted
    // earlier.
    workers["fresh"] = py::none();
    py::object handler = self.attr("_get_handler")();
    py::object obtained = workers["fresh"];
    workers["fresh"] = py::none();
    // Runs after the new handler is built, so a failure to build leaves the previous handler and
    // its worker in place. It must come before "held" is overwritten, or the old worker's id would
    // be lost and its process could not be ended.
    give_back(self);  // the worker of the handler being replaced
    workers["held"] = obtained;
    self.attr("handler") = handler;

    py::object source = load(self, handler, "load_source_file_status");
    if (!truthy(source.attr("success"))) {
        give_back(self);
        // The unsuccessful result goes back to the caller as it is, without raising; the target is
        // not listed and READY is not set.
        return source;
    }
    py::object target = load(self, handler, "load_target_file_status");
    if (truthy(target.attr("success")))
        self.attr("status") = status_member("READY");
    else
        give_back(self);
    return target;
}

py::object transfer(const Args& a) {
    py::handle self = a[0];
    try {
        // The result of get_ready is not looked at. If a load was unsuccessful the status is still
        // INITIAL, and the next check turns that into an error.
        if (status_is(self, "INITIAL")) self.attr("get_ready")();
        // A manager left IN_PROGRESS by a failed run, or FINISHED by a good one, is refused here
        // until get_ready has made it READY again.
        if (!status_is(self, "READY") || self.attr("handler").is_none())
            raise(PyExc_SystemError, "Couldn't start transfer");
        self.attr("status") = status_member("IN_PROGRESS");
        self.attr("handler").attr("transfer")();
        self.attr("status") = status_member("FINISHED");
    } catch (py::error_already_set&) {
        give_back_quietly(self);
        throw;
    }
    // Outside the try, because no other error is travelling: a failure to end the worker is raised
    // to the caller, with the status already FINISHED.
    give_back(self);
    return py::none();
}

}  // namespace

void register_manager(py::module_& m) {
    py::object enum_t = py::module_::import("enum").attr("Enum");
    make_enum(m, "FileTransferStatus", py::make_tuple(enum_t),
              {{"INITIAL", py::int_(1)}, {"READY", py::int_(2)}, {"IN_PROGRESS", py::int_(3)}, {"FINISHED", py::int_(4)}},
              nullptr, false);
    // Keys are weak, so an entry does not keep its manager alive and disappears with it.
    m.attr("_worker_processes") = py::module_::import("weakref").attr("WeakKeyDictionary")();

    ClassBuilder cb(m, "FileTransferManager");
    cb.method("__init__", {"self", "file_transfer_def", opt("on_file_package_transferred", py::none())},
              [](const Args& a) {
                  py::handle self = a[0];
                  // Taken once at construction; replacing the global later does not affect
                  // managers already made, which end their workers through the same object that
                  // created them.
                  self.attr("callhub") = global("callhub_glbl");
                  self.attr("file_transfer_def") = a[1];
                  self.attr("on_file_package_transferred") = a[2];
                  self.attr("status") = status_member("INITIAL");
                  self.attr("handler") = py::none();
                  return py::none();
              });
    cb.method("get_ready", {"self"}, get_ready);
    cb.method("transfer", {"self"}, transfer);
    cb.method("_get_handler", {"self"}, get_handler);
    cb.method("_create_socketlink", {"self", "node"}, create_socketlink);
    cb.build();
}

}  // namespace moveplanner
