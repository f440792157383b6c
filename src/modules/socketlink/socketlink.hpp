// The client of one worker process: connection set-up, message exchange,
// request operations, multi-part streams, file transfers and statistics.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

#include <initializer_list>

namespace socketlink {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.socketlink");

// An APIFooter key (each key's text is its own name).
py::object fkey(const char* name);

// connection.cpp
py::object client_init(const Args& a);
py::object reset_multi_part_state(const Args& a);
py::object connect(const Args& a);
py::object disconnect(const Args& a);
// __del__: a client dropped while connected closes its socket.
py::object client_del(const Args& a);
// Closes the connection after a failed exchange: replies still on their way
// to it can then never be read as the answer to a later request, and the
// next request connects anew.
void drop_connection(py::handle self);

// exchange.cpp
py::object create_response_obj(const Args& a);
py::object send_message(const Args& a);
py::object api_primitive(const Args& a);

// requests.cpp
py::object api_get_response(const Args& a);
py::object api_get_op_result(const Args& a);
py::object api_get_str(const Args& a);
py::object api_get_df(const Args& a);
// A reply whose body is a response's JSON text must name `request`.
void require_kind_of_body(py::handle request, py::handle body);

// streams.cpp
py::object api_start_multipart_app_to_node(const Args& a);
py::object api_start_multipart_node_to_app(const Args& a);
py::object api_send_multipart_app_to_node(const Args& a);
py::object api_stop_multipart_app_to_node(const Args& a);

// transfers.cpp
py::object generate_path_for_node(const Args& a);
py::object generate_path_for_local(const Args& a);
py::object api_upload_files(const Args& a);
py::object send_file_in_chunks(const Args& a);
py::object download_files_request_handler(const Args& a);
py::object api_download_files(const Args& a);

// stats.cpp
py::object refresh_system_stat(const Args& a);

}  // namespace socketlink
