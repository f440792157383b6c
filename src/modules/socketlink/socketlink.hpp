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

// One request, stream or transfer carried on the client's connection by the
// calling thread, for as long as the object lives (nested ones count once).
// A client carries one call at a time: a call while another thread carries
// one, or holds an upload stream open, is refused before anything is sent
// (RuntimeError saying so and what to do; with `refuse` false the object
// carries nothing and refused() gives the words instead). A disconnect()
// from another thread meanwhile (a Cancel button) shuts the connection down
// at once instead of waiting on its closing handshake, connecting included;
// what this thread then does with the client fails saying so, and the socket
// is closed as the call ends. Clients that cannot be weakly referenced are
// not followed.
// What a call is to an upload stream left open by another thread: a call of
// its own (refused meanwhile), a part of it or its stop (taken in turn).
enum class Turn { kCall, kStream, kStop };
class Carrying {
public:
    explicit Carrying(py::handle client, bool refuse = true, Turn turn = Turn::kCall);
    ~Carrying();
    Carrying(const Carrying&) = delete;
    Carrying& operator=(const Carrying&) = delete;
    // The words of a refusal, or None.
    const py::object& refused() const { return refused_; }

private:
    py::handle client_;
    py::object state_;
    py::object refused_ = py::none();
};
// The module's _carry_begin(client) / _carry_end(client): the same for a
// transfer run by another module over this client.
void carry_begin(py::handle client);
void carry_end(py::handle client);
// A method whose whole call (self: the client) is carried so.
qvkit::Body carried(qvkit::Body body, Turn turn = Turn::kCall);
// Whether a disconnect() from another thread ended the connection this
// thread carries.
bool cut_by_disconnect(py::handle client);
// Raises the library's connection-closed error saying disconnect() closed
// the connection, with `cause` (when given) as its cause.
[[noreturn]] void raise_cut(py::error_already_set* cause = nullptr);
// `e` as it is, or as raise_cut when the connection was cut meanwhile.
[[noreturn]] void rethrow_unless_cut(py::handle client, py::error_already_set& e);
// An upload stream opened by this thread, open until it is stopped or its
// connection goes; whether one is open.
void stream_opened(py::handle client);
// Once per process: follows the sockets that clients' connects open.
void install_connect_hook();
// The module's _reset_after_fork(), run in each child made by fork.
void install_fork_reset(py::module_& m);
// A stop from a thread refused on the client since its last call there,
// holding no stream of its own: it has nothing to stop, and returns quietly
// so its call's refusal reaches the caller.
bool stop_is_idle(py::handle client);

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
