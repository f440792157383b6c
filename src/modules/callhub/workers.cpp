// Worker processes of a node: made by a create request to process 0, handed
// out from the spare pool when one is parked, the pool refilled on a thread
// of its own, and killed by a request to the process itself (one) or to
// process 0 (several), waiting or in the background.
#include "callhub.hpp"

namespace callhub {
using namespace qvkit;

namespace {

// A dead worker must not hold a kill thread for the default two hours.
constexpr int kKillTimeoutSec = 30;

// A plain thread: no daemon flag, so it inherits its starter's.
void start_plain_thread(py::object target, py::tuple args) {
    import_attr("threading", "Thread")(py::arg("target") = target, py::arg("args") = args).attr("start")();
}

py::object client_of(py::handle self, py::handle node, py::handle worker_id, bool kill) {
    if (kill)
        return self.attr("api_get_socketlink")(py::arg("node") = node, py::arg("worker_id") = worker_id,
                                               py::arg("client_timeout_sec") = kKillTimeoutSec);
    return self.attr("api_get_socketlink")(py::arg("node") = node, py::arg("worker_id") = worker_id);
}

// Removes the first occurrence of `worker_id` from the node's list; false
// when it is not there.
bool remove_id(py::handle ids, py::handle worker_id) {
    int r = PySequence_Contains(ids.ptr(), worker_id.ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) return false;
    ids.attr("remove")(worker_id);
    return true;
}

}  // namespace

py::object create_worker_impl(const Args& a) {
    py::handle self = a[0], node = a[1];
    try {
        py::object client0 = client_of(self, node, py::int_(0), false);
        py::object response = client0.attr("api_get_response")(global("CreateWorkerRequest")());
        py::object result = response.attr("op_result");
        if (!truthy(result.attr("success"))) return py::make_tuple(py::none(), py::none(), result);
        // The worker names the id: it becomes a URL path and, on a local
        // node, a port, so it must be a worker number.
        py::object worker_id = as_int(response.attr("worker_id"), "worker_id");
        if (PyObject_RichCompareBool(worker_id.ptr(), py::int_(0).ptr(), Py_LT) == 1)
            raise_text(PyExc_ValueError, cat({text("worker_id must be a worker number, not "), py::str(worker_id)}));
        py::object client = client_of(self, node, worker_id, false);
        node.attr("worker_id_list").attr("append")(worker_id);
        return py::make_tuple(client, worker_id, success_result());
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        py::object err = import_attr("builtins", "SystemError")("Could not create Node worker");
        err.attr("__cause__") = e.value();
        err.attr("__context__") = e.value();
        PyErr_SetObject(PyExc_SystemError, err.ptr());
        throw py::error_already_set();
    }
}

py::object obtain_worker(py::handle self, py::handle node, bool take_spare, bool refill) {
    py::object spare = py::none();
    if (take_spare) spare = self.attr("cloud_manager").attr("get_from_socketlink_pool")(node.attr("uuid"));
    py::object got;
    const char* source;
    if (truthy(spare)) {
        got = py::make_tuple(spare, spare.attr("worker_id"), success_result());
        source = " (from client pool)";
    } else {
        got = self.attr("_create_worker")(py::arg("node") = node);
        source = " (fresh)";
    }
    if (refill) self.attr("_add_to_worker_pool")(node);
    py::tuple parts = got;
    self.attr("logger").attr("debug")(cat({text("Client is returning worker: "), parts[1], text(source)}));
    return got;
}

py::object create_worker(const Args& a) {
    bool pool = truthy(a[2]);
    return obtain_worker(a[0], a[1], pool, pool);
}

py::object add_to_worker_pool(const Args& a) {
    start_plain_thread(a[0].attr("_add_to_worker_pool_async"), py::make_tuple(a[1]));
    return py::none();
}

py::object add_to_worker_pool_async(const Args& a) {
    py::handle self = a[0];
    py::object logger = self.attr("logger");
    try {
        py::tuple got = self.attr("_create_worker")(py::arg("node") = a[1]);
        py::object result = got[2];
        if (truthy(result.attr("success"))) {
            self.attr("cloud_manager").attr("add_to_socketlink_pool")(got[0]);
        } else {
            logger.attr("error")(cat({text("Could not create worker for worker pool. "), result.attr("msg"),
                                      text("\n"), result.attr("details")}));
        }
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);
        logger.attr("error")("Could not create worker", py::arg("exc_info") = true);
    }
    return py::none();
}

py::object kill_worker(const Args& a) {
    // (self, node, worker_id, kill_async, worker_uuid)
    py::handle self = a[0];
    // A process asked to be killed is never handed out again.
    drop_spares(self, a[1].attr("uuid"), py::make_tuple(a[2]));
    if (truthy(a[3])) {
        start_plain_thread(self.attr("_kill_worker_sync"), py::make_tuple(a[1], a[2], a[4]));
        return success_result();
    }
    return self.attr("_kill_worker_sync")(py::arg("node") = a[1], py::arg("worker_id") = a[2],
                                          py::arg("worker_uuid") = a[4]);
}

py::object set_node(const Args& a) {
    a[0].attr("cloud_manager").attr("set_node")(a[1]);
    return py::none();
}

py::object kill_worker_sync(const Args& a) {
    // (self, node, worker_id, worker_uuid)
    py::handle self = a[0], node = a[1];
    py::object client = client_of(self, node, a[2], true);
    py::object request = global("KillWorkerRequest")(py::arg("worker_id") = a[2], py::arg("worker_uuid") = a[3]);
    py::object result = client.attr("api_get_op_result")(request);
    if (truthy(result.attr("success")) && remove_id(node.attr("worker_id_list"), a[2])) self.attr("set_node")(node);
    return result;
}

py::object kill_workers(const Args& a) {
    // (self, node, worker_id_list, kill_async)
    py::handle self = a[0];
    drop_spares(self, a[1].attr("uuid"), a[2]);
    if (truthy(a[3])) {
        start_plain_thread(self.attr("_kill_workers_sync"), py::make_tuple(a[1], a[2]));
        return success_result();
    }
    return self.attr("_kill_workers_sync")(py::arg("node") = a[1], py::arg("worker_id_list") = a[2]);
}

py::object kill_workers_sync(const Args& a) {
    // (self, node, worker_id_list)
    py::handle self = a[0], node = a[1];
    py::object client = client_of(self, node, py::int_(0), true);
    py::object request = global("KillWorkersRequest")(py::arg("worker_id_list") = a[2]);
    py::object result = client.attr("api_get_op_result")(request);
    if (truthy(result.attr("success"))) {
        py::object ids = node.attr("worker_id_list");
        for (py::handle worker_id : a[2]) remove_id(ids, worker_id);
        self.attr("set_node")(node);
    }
    return result;
}

}  // namespace callhub
