// The API manager: worker requests, worker processes, node launch and life
// cycle, and the per-owner worker process. Each concern is one .cpp file;
// callhub.cpp binds the module's names and assembles the two classes in
// their member order:
//   relays.cpp     client factory, the four relays, ping and logs
//   streams.cpp    node-to-app streams, uploads and downloads
//   launch.cpp     node launch, default worker image, the wait for a new node
//   lifecycle.cpp  start, stop, terminate, service restart, replication
//   workers.cpp    worker processes: creation, pool refill, kills
//   owner.cpp      WebsClientManager
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <initializer_list>

namespace callhub {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.callhub");

// The worker address rule of the relays: without a client, a node and a
// worker id (0 passes) are required.
void require_address(py::handle socketlink, py::handle node, py::handle worker_id);
// The given client, or a new one of `node`/`worker_id` made by the
// manager's client factory.
py::object client_for(py::handle self, py::handle socketlink, py::handle node, py::handle worker_id);
// Spares of the node parked in the pool whose processes are gone: every
// spare of `node_uuid`, or those with the given ids.
void drop_spares(py::handle self, py::handle node_uuid, py::handle worker_ids = py::none());

// relays.cpp
py::object api_get_socketlink(const Args& a);
py::object get_str(const Args& a);
py::object get_response(const Args& a);
py::object ping(const Args& a);
py::object view_logs(const Args& a);
py::object is_webs_error(const Args& a);
py::object get_df(const Args& a);
py::object get_op_result(const Args& a);
py::object clone_logs(const Args& a);

// streams.cpp
py::object start_multipart_node_to_app(const Args& a);
py::object upload_files(const Args& a);
py::object download_files(const Args& a);

// launch.cpp
py::object launch_node(const Args& a);
py::object try_launch_node(const Args& a);
py::object get_default_instance_template(const Args& a);
py::object wait_until_node_to_be_ready(const Args& a);

// lifecycle.cpp
py::object start_node(const Args& a);
py::object stop_node(const Args& a);
py::object terminate_node(const Args& a);
py::object restart_node_svc(const Args& a);
py::object replicate_node(const Args& a);

// workers.cpp
py::object add_to_worker_pool(const Args& a);
py::object add_to_worker_pool_async(const Args& a);
py::object create_worker_impl(const Args& a);
py::object create_worker(const Args& a);
py::object kill_worker(const Args& a);
py::object set_node(const Args& a);
py::object kill_worker_sync(const Args& a);
py::object kill_workers(const Args& a);
py::object kill_workers_sync(const Args& a);
// create_worker's body: a spare when `take_spare`, else a new process; a
// refill thread when `refill`.
py::object obtain_worker(py::handle self, py::handle node, bool take_spare, bool refill);

// owner.cpp
void register_owner(py::module_& m);

}  // namespace callhub
