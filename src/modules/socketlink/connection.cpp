// The client record, its multi-part state, and opening and closing the one
// connection to the worker process.
#include "socketlink.hpp"

#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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

// Fields of a client's carried state, a list kept beside the client (its
// record holds no more fields).
enum Field : Py_ssize_t {
    kCarrier = 0,     // the thread inside a call on the client, or 0
    kDepth = 1,       // its nested calls
    kCut = 2,         // a disconnect() from another thread ended the connection meanwhile
    kConnecting = 3,  // our own descriptor of the socket being connected, or -1
    kStreamHolder = 4,  // a weak reference to the mark of the thread that opened the upload stream still open, or None
    kHolderIdent = 5,   // that thread's number, for the words
    kOpenedBy = 6,      // the process whose connect opened the connection, or 0
    kFields = 7
};

py::object field(py::handle state, Field f) { return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(state.ptr(), f)); }
long long int_field(py::handle state, Field f) { return py::cast<long long>(field(state, f)); }
void set_field(py::handle state, Field f, py::object value) {
    if (PyList_SetItem(state.ptr(), f, value.release().ptr()) != 0) throw py::error_already_set();
}

// The state, made when missing (`make`); None when the client cannot be
// followed. setdefault keeps one list when two threads make it at once.
py::object carried_state(py::handle client, bool make) {
    py::object table = global("_carried");
    try {
        py::object state = table.attr("get")(client);
        if (!state.is_none() || !make) return state;
        py::list made(static_cast<size_t>(kFields));
        for (Py_ssize_t i = 0; i < kFields; ++i) PyList_SET_ITEM(made.ptr(), i, py::int_(0).release().ptr());
        set_field(made, kCut, py::bool_(false));
        set_field(made, kConnecting, py::int_(-1));
        set_field(made, kStreamHolder, py::none());
        return table.attr("setdefault")(client, made);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
}

unsigned long carrier_of(py::handle state) { return static_cast<unsigned long>(int_field(state, kCarrier)); }

// This thread's mark: an object its thread-local storage alone holds, so
// it goes when the thread ends (a thread threading does not list included),
// and a later thread given the same number has another. It is the set of
// clients this thread was refused on since its last call on them.
py::object thread_mark() {
    py::object local = global("_thread_marks");
    py::object mark = py::getattr(local, "mark", py::none());
    if (mark.is_none()) {
        mark = import_attr("weakref", "WeakSet")();
        local.attr("mark") = mark;
    }
    return mark;
}

// The mark of the living thread holding the client's upload stream, or None.
py::object stream_holder(py::handle state) {
    py::object ref = field(state, kStreamHolder);
    return ref.is_none() ? ref : ref();
}

// Why this thread may not use the client now, or None. Replies carry no
// request identifier: two threads on one connection would read each
// other's replies. A call of another thread is refused while a call is
// under way, and while an upload stream another living thread opened waits
// for its stop, unless the call is that stream's own (a part, the stop):
// a request or transfer would land inside the stream.
py::object refusal(py::handle state, py::handle client, Turn turn) {
    unsigned long me = this_thread(), carrier = carrier_of(state);
    bool busy = carrier != 0 && int_field(state, kDepth) > 0;
    if (busy && carrier == me) return py::none();  // a call inside its own call
    const char* what = nullptr;
    py::object other;
    py::object mark = thread_mark();
    if (busy) {
        what = "is carrying a call on another thread";
        other = py::int_(carrier);
    } else if (turn == Turn::kCall) {
        py::object holder = stream_holder(state);
        if (!holder.is_none() && !holder.is(mark)) {
            what = "holds an upload stream that another thread opened and has not stopped";
            other = field(state, kHolderIdent);
        }
    }
    if (!what) return py::none();
    mark.attr("add")(client);
    return cat({text("Refused: this WebSocketClient "), text(what), text(" (thread "), other,
                text("). A client carries one call at a time: give each thread a client of its own, or wait "
                     "until that thread's call (or upload stream) has ended. Nothing was sent.")});
}

void begin_carrying(py::handle state, py::handle client) {
    long long depth = int_field(state, kDepth);
    if (carrier_of(state) == this_thread() && depth > 0) {
        set_field(state, kDepth, py::int_(depth + 1));
        return;
    }
    thread_mark().attr("discard")(client);
    set_field(state, kCarrier, py::int_(this_thread()));
    set_field(state, kDepth, py::int_(1));
    set_field(state, kCut, py::bool_(false));
}

// A socket of the connection (the library's `webs.sock`, or our own
// descriptor of one being connected) shut down, which wakes whatever thread
// waits on it (connecting, a TLS handshake, a read, a send) without closing
// its descriptor: that thread may be inside a call on it, and a number
// closed under it could be reused by another file meanwhile. Done holding
// the GIL, which closing a Python socket takes first, so the descriptor is
// still the socket's own.
void shut_down(int fd, bool connecting) {
    if (fd < 0) return;
    // A connect not yet begun is not stopped by a shutdown: it then gives
    // up at its first retransmission (about a second).
    if (connecting) {
        unsigned int ms = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    ::shutdown(fd, SHUT_RDWR);
}

int socket_fd(py::handle webs) {
    py::object sock = py::getattr(webs, "sock", py::none());
    if (sock.is_none()) return -1;
    int fd = PyObject_AsFileDescriptor(sock.ptr());
    if (fd < 0) PyErr_Clear();  // closed already, or never a socket: nothing waits on it
    return fd;
}

// The connecting thread's state, for the audit hook below.
thread_local PyObject* connecting_state = nullptr;

// Called for every audit event of the process; acts only on the thread
// connecting for a client, at the library's socket.connect: it keeps a
// descriptor of its own of that socket (which survives the library's TLS
// wrapping and closing), so a disconnect() from another thread can abandon
// the connect, and refuses to begin one once disconnect() was called.
int connect_hook(const char* event, PyObject* args, void*) {
    if (!connecting_state || std::strcmp(event, "socket.connect") != 0) return 0;
    PyObject* state = connecting_state;
    int cut = PyObject_IsTrue(PyList_GET_ITEM(state, kCut));
    if (cut != 0) {
        if (cut > 0) PyErr_SetString(PyExc_ConnectionAbortedError, kCutWords);
        return -1;
    }
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
    int fd = PyObject_AsFileDescriptor(PyTuple_GET_ITEM(args, 0));
    if (fd < 0) {
        PyErr_Clear();
        return 0;
    }
    int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) return 0;
    long old = PyLong_AsLong(PyList_GET_ITEM(state, kConnecting));
    if (old >= 0) ::close(static_cast<int>(old));
    PyObject* num = PyLong_FromLong(mine);
    if (!num) {
        ::close(mine);
        return -1;
    }
    PyList_SetItem(state, kConnecting, num);
    return 0;
}

// Follows the socket a connect of `state`'s client opens on this thread,
// for as long as the object lives.
class ConnectWatch {
public:
    explicit ConnectWatch(py::object state) : state_(std::move(state)) {
        if (!state_.is_none()) connecting_state = state_.ptr();
    }
    ~ConnectWatch() {
        if (state_.is_none()) return;
        connecting_state = nullptr;
        long fd = PyLong_AsLong(PyList_GET_ITEM(state_.ptr(), kConnecting));
        if (fd >= 0) ::close(static_cast<int>(fd));
        PyErr_Clear();
        PyObject* none = PyLong_FromLong(-1);
        if (none) PyList_SetItem(state_.ptr(), kConnecting, none);
        else PyErr_Clear();
    }
    ConnectWatch(const ConnectWatch&) = delete;
    ConnectWatch& operator=(const ConnectWatch&) = delete;

private:
    py::object state_;
};

void end_carrying(py::handle state, py::handle client) {
    if (carrier_of(state) != this_thread()) return;  // another thread took the client over
    long long depth = int_field(state, kDepth) - 1;
    if (depth > 0) {
        set_field(state, kDepth, py::int_(depth));
        return;
    }
    bool cut = truthy(field(state, kCut));
    set_field(state, kCarrier, py::int_(0));
    set_field(state, kDepth, py::int_(0));
    set_field(state, kCut, py::bool_(false));  // the next call may connect again
    // A disconnect() from another thread only shut the socket down: it is
    // closed here, once this thread is out of every call on it.
    if (cut && client) {
        py::object webs = py::getattr(client, "webs", py::none());
        if (!webs.is_none()) close_socket(webs);
    }
}

void hold_stream(py::handle client, bool held) {
    py::object state = carried_state(client, false);
    if (state.is_none()) return;
    set_field(state, kStreamHolder, held ? import_attr("weakref", "ref")(thread_mark()) : py::none());
    set_field(state, kHolderIdent, py::int_(held ? this_thread() : 0));
}

// A child made by fork has only the thread that forked: the calls of the
// others are not under way there.
void reset_after_fork() {
    for (py::handle state : global("_carried").attr("values")()) {
        if (carrier_of(state) == this_thread()) continue;
        set_field(state, kCarrier, py::int_(0));
        set_field(state, kDepth, py::int_(0));
        set_field(state, kCut, py::bool_(false));
        long long fd = int_field(state, kConnecting);
        if (fd >= 0) ::close(static_cast<int>(fd));
        set_field(state, kConnecting, py::int_(-1));
    }
}

// Whether the client's connection was opened by another process (a parent
// before fork): its socket is shared with that process.
bool inherited(py::handle client) {
    py::object state = carried_state(client, false);
    if (state.is_none()) return false;
    long long pid = int_field(state, kOpenedBy);
    return pid != 0 && pid != static_cast<long long>(::getpid());
}

}  // namespace

Carrying::Carrying(py::handle client, bool refuse, Turn turn) : client_(client), state_(carried_state(client, true)) {
    if (state_.is_none()) return;
    refused_ = refusal(state_, client, turn);
    if (!refused_.is_none()) {
        py::object words = refused_;
        state_ = py::none();
        if (refuse) {
            PyErr_SetObject(PyExc_RuntimeError, words.ptr());
            throw py::error_already_set();
        }
        return;
    }
    begin_carrying(state_, client);
}

Carrying::~Carrying() {
    if (state_.is_none()) return;
    try {
        end_carrying(state_, client_);
    } catch (py::error_already_set&) {
        // Nothing can be reported from here; the call's own outcome stands.
    }
}

void carry_begin(py::handle client) {
    py::object state = carried_state(client, true);
    if (state.is_none()) return;
    py::object words = refusal(state, client, Turn::kCall);
    if (!words.is_none()) {
        PyErr_SetObject(PyExc_RuntimeError, words.ptr());
        throw py::error_already_set();
    }
    begin_carrying(state, client);
}

void carry_end(py::handle client) {
    py::object state = carried_state(client, false);
    if (!state.is_none()) end_carrying(state, client);
}

qvkit::Body carried(qvkit::Body body, Turn turn) {
    return [body = std::move(body), turn](const Args& a) -> py::object {
        if (turn == Turn::kStop && stop_is_idle(a[0])) return py::none();
        Carrying carrying(a[0], true, turn);
        return body(a);
    };
}

bool stop_is_idle(py::handle client) {
    py::object state = carried_state(client, false);
    if (state.is_none()) return false;
    py::object mark = thread_mark();
    return truthy(mark.attr("__contains__")(client)) && !stream_holder(state).is(mark);
}

bool cut_by_disconnect(py::handle client) {
    py::object state = carried_state(client, false);
    return !state.is_none() && carrier_of(state) == this_thread() && truthy(field(state, kCut));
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

void stream_opened(py::handle client) { hold_stream(client, true); }


void install_connect_hook() {
    static bool installed = false;
    if (installed) return;
    if (PySys_AddAuditHook(connect_hook, nullptr) != 0) throw py::error_already_set();
    installed = true;
}

void install_fork_reset(py::module_& m) {
    qvkit::FnSpec fs;
    fs.name = "_reset_after_fork";
    fs.module = "quorvanecore.socketlink";
    fs.body = [](const Args&) {
        reset_after_fork();
        return py::object(py::none());
    };
    m.attr("_reset_after_fork") = qvkit::make_function(std::move(fs));
    import_attr("os", "register_at_fork")(py::arg("after_in_child") = m.attr("_reset_after_fork"));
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
    hold_stream(self, false);  // a stream left open went with its connection
    // A call that disconnect() cut connects no more.
    if (cut_by_disconnect(self)) raise_cut();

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
        // A disconnect() from another thread meanwhile abandons the connect.
        ConnectWatch watch(carried_state(self, false));
        webs = global("create_connection")(url, py::arg("timeout") = connect_timeout, py::arg("sslopt") = sslopt,
                                           py::arg("http_proxy_host") = proxy_host,
                                           py::arg("http_proxy_port") = proxy_port,
                                           py::arg("http_proxy_auth") = proxy_auth, py::arg("header") = header);
    } catch (py::error_already_set& e) {
        if (cut_by_disconnect(self)) rethrow_unless_cut(self, e);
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
    // What connects after a disconnect() is never used.
    if (cut_by_disconnect(self)) {
        close_socket(webs);
        raise_cut();
    }
    // Sends and receives on the open connection get the operation time-out.
    webs.attr("settimeout")(timeout);
    self.attr("webs") = webs;
    py::object state = carried_state(self, false);
    if (!state.is_none()) set_field(state, kOpenedBy, py::int_(::getpid()));
    return py::none();
}

py::object disconnect(const Args& a) {
    py::object webs = a[0].attr("webs");
    hold_stream(a[0], false);
    // Another thread carries a request or transfer on the connection: the
    // closing handshake would read the replies it waits for, and wait on a
    // worker busy sending. The connection is shut down instead, which wakes
    // that thread at once, connecting included, and its call fails saying
    // why; it closes the socket once out of its call.
    py::object state = carried_state(a[0], false);
    if (!state.is_none()) {
        unsigned long carrier = carrier_of(state);
        if (carrier != 0 && carrier != this_thread()) {
            set_field(state, kCut, py::bool_(true));
            shut_down(static_cast<int>(int_field(state, kConnecting)), true);
            if (!webs.is_none()) shut_down(socket_fd(webs), false);
            return py::none();
        }
    }
    if (webs.is_none()) return py::none();
    // A connection a parent opened before fork is the parent's: its socket
    // is only let go here, with no closing handshake or shutdown on it.
    if (inherited(a[0])) {
        close_socket(webs);
        a[0].attr("webs") = py::none();
        return py::none();
    }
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
        hold_stream(self, false);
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
