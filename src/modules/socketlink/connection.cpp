// The client record, its multi-part state, and opening and closing the one
// connection to the worker process.
#include "socketlink.hpp"

#include "qvkit/values.hpp"

namespace socketlink {
using namespace qvkit;

py::object client_init(const Args& a) {
    py::handle self = a[0];
    self.attr("uuid") = py::str(global("uuid").attr("uuid4")());
    self.attr("node") = a[1];
    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    self.attr("ping_last_result_sec") = py::float_(-1.0);
    py::object settings = global("basesettings_glbl");
    self.attr("basesettings") = settings;
    self.attr("log_websocket_traffic_kb") = settings.attr("development_settings__log_websocket_traffic_kb");
    self.attr("refresh_system_stat_lock") = global("threading").attr("Lock")();
    self.attr("worker_id") = truthy(a[2]) ? py::reinterpret_borrow<py::object>(a[2]) : py::int_(0);
    self.attr("client_timeout_sec") = a[3];
    self.attr("webs") = py::none();
    self.attr("reset_multi_part_state")();
    return py::none();
}

py::object reset_multi_part_state(const Args& a) {
    py::handle self = a[0];
    self.attr("multi_part_app_to_node") = py::bool_(false);
    self.attr("multi_part_node_to_app") = py::bool_(false);
    self.attr("multi_part_node_to_app_receive_handler") = py::none();
    self.attr("_local_dir_to_download_files") = py::none();
    self.attr("_node_path_to_cut_for_download") = py::none();
    return py::none();
}

namespace {

// The connection's socket closed at once, without the closing handshake
// (nothing is sent or awaited); the library's own connection has the call.
void close_socket(py::handle webs) {
    if (py::hasattr(webs, "shutdown")) webs.attr("shutdown")();
}

constexpr const char* kCutWords =
    "The connection to the Cloud Worker was closed by disconnect() while this request or transfer was under way";

unsigned long this_thread() { return PyThread_get_thread_ident(); }

// [thread carrying the connection or 0, depth, cut by disconnect()], kept
// beside the client (its record holds no more fields); None when the client
// cannot be followed.
py::object carried_state(py::handle client, bool make) {
    py::object table = global("_carried");
    try {
        py::object state = table.attr("get")(client);
        if (!state.is_none() || !make) return state;
        py::list made;
        made.append(py::int_(0));
        made.append(py::int_(0));
        made.append(py::bool_(false));
        table[client] = made;
        return std::move(made);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
}

unsigned long carrier_of(py::handle state) { return py::cast<unsigned long>(state[py::int_(0)]); }

void begin_carrying(py::handle state) {
    long depth = py::cast<long>(state[py::int_(1)]);
    if (carrier_of(state) == this_thread() && depth > 0) {
        state[py::int_(1)] = py::int_(depth + 1);
        return;
    }
    state[py::int_(0)] = py::int_(this_thread());
    state[py::int_(1)] = py::int_(1);
    state[py::int_(2)] = py::bool_(false);
}

void end_carrying(py::handle state) {
    if (carrier_of(state) != this_thread()) return;  // another thread took the client over
    long depth = py::cast<long>(state[py::int_(1)]) - 1;
    if (depth > 0) {
        state[py::int_(1)] = py::int_(depth);
        return;
    }
    state[py::int_(0)] = py::int_(0);
    state[py::int_(1)] = py::int_(0);
    state[py::int_(2)] = py::bool_(false);  // the next call may connect again
}

// Wakes whatever thread waits on the connection's socket (a read, a send):
// it then finds the connection closed. The socket's own shutdown, below a
// TLS layer, which another thread may be inside.
void cut_socket(py::handle webs) {
    py::object sock = py::getattr(webs, "sock", py::none());
    if (sock.is_none()) return;
    py::object socket_mod = global("socket");
    try {
        socket_mod.attr("socket").attr("shutdown")(sock, socket_mod.attr("SHUT_RDWR"));
    } catch (py::error_already_set& e) {
        // Already closed, or never a socket: nothing waits on it.
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError)) throw;
    }
}

}  // namespace

Carrying::Carrying(py::handle client) : state_(carried_state(client, true)) {
    if (!state_.is_none()) begin_carrying(state_);
}

Carrying::~Carrying() {
    if (state_.is_none()) return;
    try {
        end_carrying(state_);
    } catch (py::error_already_set&) {
        // Nothing can be reported from here; the call's own outcome stands.
    }
}

void carry_begin(py::handle client) {
    py::object state = carried_state(client, true);
    if (!state.is_none()) begin_carrying(state);
}

void carry_end(py::handle client) {
    py::object state = carried_state(client, false);
    if (!state.is_none()) end_carrying(state);
}

qvkit::Body carried(qvkit::Body body) {
    return [body = std::move(body)](const Args& a) {
        Carrying carrying(a[0]);
        return body(a);
    };
}

bool cut_by_disconnect(py::handle client) {
    py::object state = carried_state(client, false);
    return !state.is_none() && carrier_of(state) == this_thread() && truthy(state[py::int_(2)]);
}

void raise_cut(py::error_already_set* cause) {
    py::object type = global("WebSocketConnectionClosedException");
    if (cause) py::raise_from(*cause, type.ptr(), kCutWords);
    else PyErr_SetString(type.ptr(), kCutWords);
    throw py::error_already_set();
}

void rethrow_unless_cut(py::handle client, py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) || !cut_by_disconnect(client)) throw e;
    // Said once: an error that already says so goes on as it is.
    if (e.matches(global("WebSocketConnectionClosedException")) && py::str(e.value()).equal(text(kCutWords))) throw e;
    raise_cut(&e);
}

py::object connect(const Args& a) {
    py::handle self = a[0];
    // A replaced connection is dropped, not closed: no closing handshake,
    // but its socket goes with it.
    py::object replaced = self.attr("webs");
    if (!replaced.is_none()) {
        self.attr("webs") = py::none();
        close_socket(replaced);
    }

    py::object node = self.attr("node");
    py_assert(truthy(node));

    py::object port = node.attr("port");
    // The number goes into the URL's path and the local port: nothing else may.
    py::object worker_id = as_int(self.attr("worker_id"), "worker_id");
    py::object range_begin = global("SysCmd").attr("INTERNAL_PORT_RANGE_BEGIN");
    const char* scheme = "wss";
    py::object port_to_use = port;
    if (py_equal(port, py::int_(80))) {
        scheme = "ws";
    } else if (py_equal(port, range_begin)) {
        // Each process of a local worker listens on a port of its own.
        scheme = "ws";
        port_to_use = steal(PyNumber_Add(range_begin.ptr(), worker_id.ptr()));
    }

    py::object timeout = self.attr("client_timeout_sec");
    if (!truthy(timeout)) timeout = global("CoreDef").attr("API_DEFAULT_TIMEOUT_SEC");
    // Reaching the worker (TCP, TLS, proxy tunnel, upgrade) has a bound of its
    // own: the operation time-out (two hours by default) would let a worker
    // that accepts and never answers hold the caller, a refill thread among
    // them, and with it the interpreter's exit. A shorter operation time-out
    // (pings) bounds connecting too.
    py::object connect_timeout = global("_CONNECT_TIMEOUT_SEC");
    int shorter = PyObject_RichCompareBool(timeout.ptr(), connect_timeout.ptr(), Py_LT);
    if (shorter < 0) throw py::error_already_set();
    if (shorter) connect_timeout = timeout;

    py::dict sslopt;
    if (std::string(scheme) == "wss" && truthy(node.attr("is_aws_ami"))) {
        py::object paths = global("InstanceFilesManager")().attr("get_certificate_full_paths")(node.attr("uuid"));
        // The worker's certificate is checked against its own root CA (the
        // library requires a certificate by default); the per-worker CA is
        // the pin, so the host name is not matched.
        sslopt["ssl_version"] = global("ssl").attr("PROTOCOL_TLSv1_2");
        sslopt["ca_certs"] = paths[py::int_(0)];
        sslopt["cert_chain"] = py::make_tuple(paths[py::int_(1)], py::none(), py::none());
        sslopt["check_hostname"] = py::bool_(false);
    }

    py::object proxy_host = py::none(), proxy_port = py::none(), proxy_auth = py::none();
    if (!truthy(node.attr("has_local_dns")())) {
        py::object settings = self.attr("basesettings");
        if (truthy(settings.attr("proxy_enabled"))) {
            proxy_host = settings.attr("network__proxy_host");
            proxy_port = settings.attr("network__proxy_port");
            py::object user = settings.attr("network__proxy_user");
            if (truthy(user)) proxy_auth = py::make_tuple(user, settings.attr("network__proxy_pwd"));
        }
    }

    py::object url = cat({text(scheme), text("://"), node.attr("dns_address"), text(":"), port_to_use});
    py::list header;
    if (truthy(node.attr("is_k8s"))) {
        url = cat({url, text("/wn/"), node.attr("instance_id")});
        py::object token = node.attr("get_jwt_access_token")();
        if (!token.is_none()) header.append(cat({text("Authorization: Bearer "), token}));
    }
    url = cat({url, text("/w"), worker_id});

    py::object webs;
    try {
        webs = global("create_connection")(url, py::arg("timeout") = connect_timeout, py::arg("sslopt") = sslopt,
                                           py::arg("http_proxy_host") = proxy_host,
                                           py::arg("http_proxy_port") = proxy_port,
                                           py::arg("http_proxy_auth") = proxy_auth, py::arg("header") = header);
    } catch (py::error_already_set& e) {
        // The error goes on as the library raised it; its traceback names
        // the address tried, which its own text ("Connection refused") does not.
        if (e.matches(PyExc_Exception)) {
            try {
                e.value().attr("add_note")(cat({text("Cloud Worker address tried: "), url}));
            } catch (py::error_already_set&) {
                // A note the error takes no note of changes nothing.
            }
        }
        throw;
    }
    // Sends and receives on the open connection get the operation time-out.
    webs.attr("settimeout")(timeout);
    self.attr("webs") = webs;
    return py::none();
}

py::object disconnect(const Args& a) {
    py::object webs = a[0].attr("webs");
    // Another thread carries a request or transfer on the connection: the
    // closing handshake would read the replies it waits for, and wait on a
    // worker busy sending. The connection is cut first, so the close below
    // returns at once, and that thread's call fails saying why. That thread
    // may be connecting, with no connection held yet: what it connects is
    // then never used.
    py::object state = carried_state(a[0], false);
    if (!state.is_none()) {
        unsigned long carrier = carrier_of(state);
        if (carrier != 0 && carrier != this_thread()) {
            state[py::int_(2)] = py::bool_(true);
            if (!webs.is_none()) cut_socket(webs);
        }
    }
    if (webs.is_none()) return py::none();
    webs.attr("close")();
    // The library's close does nothing once the connection is no longer
    // connected (the worker closed it, or a failure did): its socket would
    // stay open.
    close_socket(webs);
    return py::none();
}

py::object client_del(const Args& a) {
    // A client let go while connected takes its socket with it; a client
    // whose construction failed has no connection field.
    try {
        py::object webs = py::getattr(a[0], "webs", py::none());
        if (!webs.is_none()) close_socket(webs);
    } catch (py::error_already_set&) {
        // Nothing can be reported from a finalizer.
    }
    return py::none();
}

void drop_connection(py::handle self) {
    try {
        py::object webs = self.attr("webs");
        if (webs.is_none()) return;
        // At once, without the closing handshake: the worker may be the one
        // that stopped answering.
        if (py::hasattr(webs, "shutdown"))
            webs.attr("shutdown")();
        else
            webs.attr("close")();
    } catch (py::error_already_set&) {
        // The failure that got here is the one to report.
    }
}

}  // namespace socketlink
