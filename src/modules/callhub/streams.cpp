// Node-to-app streams on any worker process, and file transfers, each on a
// worker process of its own that is killed once the transfer is over.
#include "callhub.hpp"

#include "qvkit/process.hpp"

#include <functional>

namespace callhub {
using namespace qvkit;

namespace {

// Runs `transfer` on a process of the chosen node taken for this one call;
// the process is killed afterwards whatever the outcome.
void on_own_process(const Args& a, py::handle node, py::handle socketlink, const char* create_failed,
                    const std::function<void(py::handle)>& transfer) {
    py::handle self = a[0];
    py::object chosen;
    if (!truthy(socketlink)) {
        py_assert(truthy(node), "If no socketlink is provided Cloud Worker must be provided");
        chosen = py::reinterpret_borrow<py::object>(node);
    } else {
        chosen = socketlink.attr("node");
    }
    py::tuple got = self.attr("create_worker")(chosen);
    py::object client = got[0];
    if (!truthy(py::object(got[2]).attr("success"))) raise(PyExc_RuntimeError, create_failed);
    auto kill = [&] {
        self.attr("kill_worker")(py::arg("node") = client.attr("node"), py::arg("worker_id") = client.attr("worker_id"));
    };
    try {
        transfer(client);
    } catch (py::error_already_set& e) {
        kill();
        throw;
    }
    kill();
}

}  // namespace

py::object start_multipart_node_to_app(const Args& a) {
    // (self, request, handler, node, worker_id, socketlink, reconnect, compress)
    py_assert(truthy(a[2]), "Message receiving handler is required for a multi part Cloud Worker to app api call");
    py::object client = client_for(a[0], a[5], a[3], a[4]);
    // Refused before the handler is set while another thread's call runs on
    // the client: that call's parts would go to this handler.
    return carried_on(client, [&] {
        client.attr("multi_part_node_to_app_receive_handler") = a[2];
        return client.attr("api_start_multipart_node_to_app")(a[1], py::arg("reconnect") = a[6],
                                                              py::arg("compress") = a[7]);
    });
}

py::object upload_files(const Args& a) {
    // (self, client_path_list, node_path, client_path_to_cut, recursive, skip_unmodified_files, node, socketlink)
    check_str(a[2], "node_path");
    on_own_process(a, a[6], a[7], "Could not create worker for upload operation", [&](py::handle client) {
        client.attr("api_upload_files")(a[1], a[2], a[3], a[4], a[5]);
        client.attr("api_stop_multipart_app_to_node")();
    });
    return py::none();
}

py::object download_files(const Args& a) {
    // (self, node_path_list, client_dir_path, node_path_to_cut, recursive, skip_unmodified_files, node, socketlink)
    check_str(a[2], "client_dir_path");
    on_own_process(a, a[6], a[7], "Could not create worker for download operation", [&](py::handle client) {
        client.attr("api_download_files")(a[1], a[2], a[3], a[4], a[5]);
    });
    return py::none();
}

}  // namespace callhub
