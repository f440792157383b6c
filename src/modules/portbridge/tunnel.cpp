// TCPTunnel: one ssh port forward. ssh runs from an argument list (never a
// shell); `ssh_conn_str` is the quoted join of that list, for display.
#include "portbridge.hpp"

#include "qvkit/values.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace portbridge {
using namespace qvkit;

namespace {

constexpr const char* kHopModule = "quorvanecore._connecthop";
// Environment names the CONNECT hop reads the proxy from, so the password
// never reaches a command line.
constexpr const char* kEnvHost = "QV_PROXY_HOST";
constexpr const char* kEnvPort = "QV_PROXY_PORT";
constexpr const char* kEnvUser = "QV_PROXY_USER";
constexpr const char* kEnvPwd = "QV_PROXY_PWD";

// Tunnels whose ssh thread is started but has not stored its process yet,
// with the generation of that start. Only touched while holding the GIL.
std::unordered_map<PyObject*, std::uint64_t>& starting() {
    static std::unordered_map<PyObject*, std::uint64_t> table;
    return table;
}
std::uint64_t next_generation = 0;

void forget_start(PyObject* tunnel) {
    if (tunnel) starting().erase(tunnel);
}

bool label_ok(const std::string& label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
        if (!std::isalnum(c) && c != '-') return false;
    return true;
}

// A host name (RFC 1123, a trailing dot allowed) or an IP address: nothing
// that ssh could read as an option or as more than a host.
bool valid_host(py::handle host) {
    try {
        import_attr("ipaddress", "ip_address")(host);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (!truthy(host.attr("isascii")())) return false;
    std::string h = py::cast<std::string>(host);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h.empty() || h.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = h.find('.', start);
        if (!label_ok(h.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// A value of an ssh -o option: ssh splits option values on blanks and
// expands '%' tokens in file names.
py::object ssh_option_path(py::handle path) {
    py::object text = py::str(path).attr("replace")("\\", "\\\\").attr("replace")("\"", "\\\"").attr("replace")("%", "%%");
    return cat({py::str("\""), text, py::str("\"")});
}

py::object shlex(const char* fn) { return import_attr("shlex", fn); }

py::object hop_command() {
    // '%' is doubled for ssh's own expansion, then the word is quoted for the
    // shell that ssh runs the proxy command with.
    py::object exe = py::str(import_attr("sys", "executable")).attr("replace")("%", "%%");
    return cat({shlex("quote")(exe), py::str(" -P -m "), py::str(kHopModule), py::str(" %h %p")});
}

bool custom_proxy_set(py::handle settings) {
    py::object custom = settings.attr("network__proxy_custom_ssh");
    return !custom.is_none() && truthy(custom);
}

// The ssh process's environment: the caller's, plus the proxy for the hop.
py::object ssh_environment(py::handle self) {
    py::dict env = import_attr("builtins", "dict")(import_attr("os", "environ"));
    py::object settings = self.attr("basesettings");
    try {
        if (!truthy(settings.attr("proxy_enabled")) || custom_proxy_set(settings)) return std::move(env);
        py::tuple setup = settings.attr("_get_proxy_setup")();
        if (setup[1].is_none() || !truthy(setup[1])) return std::move(env);
        env[kEnvHost] = py::str(setup[1]);
        env[kEnvPort] = py::str(setup[2]);
        if (truthy(setup[0])) {
            env[kEnvUser] = py::str(settings.attr("network__proxy_user"));
            env[kEnvPwd] = py::str(settings.attr("network__proxy_pwd"));
        }
    } catch (py::error_already_set& e) {
        // Already logged when the tunnel was built; the hop then fails and ssh ends.
        rethrow_unless_exception(e);
    }
    return std::move(env);
}

py::object tunnel_init(const Args& a) {
    py::handle self = a[0];
    const char* texts[] = {"svc_name", "instance_id", "host_dns", "key_path"};
    for (size_t i = 0; i < 4; ++i) check_str(a[i + 1], texts[i]);
    py::object host = py::str(a[3]);
    if (!valid_host(host))
        raise(PyExc_ValueError, "Not a valid host name or IP address: " + py::cast<std::string>(py::repr(a[3])));

    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    py::object settings = global("basesettings_glbl");
    self.attr("basesettings") = settings;
    self.attr("ssh_proc") = py::none();
    self.attr("svc_name") = a[1];
    self.attr("instance_id") = a[2];
    self.attr("host_dns") = a[3];
    self.attr("key_path") = a[4];
    self.attr("remote_port") = a[5];
    self.attr("local_port") = a[6];
    self.attr("keep_alive") = a[7];
    self.attr("keep_alive_thread_working") = py::bool_(false);
    self.attr("open_browser") = a[8];

    py::list proxy;
    bool masked = false;
    if (truthy(settings.attr("proxy_enabled"))) {
        py::object text = settings.attr("get_proxy_conf_for_ssh")();
        if (!text.is_none() && truthy(text)) {
            if (custom_proxy_set(settings)) {
                // Split as the shell the option was written for would.
                for (const std::string& word : shell_words(py::cast<std::string>(text))) proxy.append(py::str(word));
                masked = true;
            } else {
                proxy.append(cat({py::str("-oProxyCommand="), hop_command()}));
            }
        }
    }

    py::object key = py::str(a[4]);
    py::object known_hosts = import_attr("os.path", "join")(import_attr("os.path", "dirname")(key), "known_hosts");
    py::list argv;
    argv.append("ssh");
    argv.append("-N");
    if (truthy(a[9])) argv.append("-C");
    argv.append("-L");
    // The forward listens on the loopback interface only.
    argv.append(cat({py::str("127.0.0.1:"), a[6], py::str(":localhost:"), a[5]}));
    argv.append(cat({py::str("ubuntu@"), host}));
    argv.append("-oStrictHostKeyChecking=accept-new");
    argv.append(cat({py::str("-oUserKnownHostsFile="), ssh_option_path(known_hosts)}));
    argv.append("-oExitOnForwardFailure=yes");
    argv.append("-oBatchMode=yes");
    argv.append("-oConnectTimeout=" + std::to_string(kSshConnectTimeoutSec));
    argv.append("-i");
    argv.append(key);
    py::object shown = shlex("join")(argv);
    for (py::handle word : proxy) argv.append(word);
    self.attr("ssh_conn_str") = shlex("join")(argv);

    if (truthy(global("CoreDef").attr("DEBUG"))) {
        // The user's own proxy option may carry a password.
        py::object line = masked ? cat({shown, py::str(" ***")}) : py::object(self.attr("ssh_conn_str"));
        debug(self, cat({py::str("Opening SStunnel using command:"), line}));
    }

    self.attr("is_http_connection") = py::none();
    self.attr("healthy_connection") = py::none();
    self.attr("start_disconnect") = py::bool_(false);
    self.attr("std_out") = py::bytes("");
    self.attr("std_err") = py::bytes("");
    return py::none();
}

py::object decoded(py::handle raw) { return raw.attr("decode")("utf-8", "replace"); }

// Runs on the tunnel itself or, on the tunnel's own threads, on a weak proxy
// of it: then a tunnel destroyed meanwhile ends the call quietly, its
// destructor having killed the process (or this call kills a process it
// started too late for that).
py::object connect_worker(const Args& a) {
    py::handle self = a[0];
    py::object proc;
    try {
        // The stop signal is cleared by connect, on the caller's thread: a
        // disconnect made while this thread starts ssh must stay in force.
        if (truthy(self.attr("start_disconnect"))) {
            forget_start(referent(self));
            return py::none();
        }
        debug(self, py::str("Connecting to TCP tunnel"));
        py::object argv = shlex("split")(self.attr("ssh_conn_str"));
        py::object subprocess = py::module_::import("subprocess");
        py::dict options = ssh_popen_options();
        options["stdin"] = subprocess.attr("DEVNULL");
        options["stdout"] = subprocess.attr("PIPE");
        options["stderr"] = subprocess.attr("PIPE");
        options["env"] = ssh_environment(self);
        proc = subprocess.attr("Popen")(argv, **options);
    } catch (py::error_already_set& e) {
        forget_start(referent(self));
        if (tunnel_gone(e)) return py::none();
        throw;
    } catch (...) {
        forget_start(referent(self));
        throw;
    }
    track_ssh(proc);
    try {
        self.attr("ssh_proc") = proc;
    } catch (py::error_already_set& e) {
        if (!tunnel_gone(e)) throw;
        kill_and_reap(proc);
        untrack_ssh(proc);
        return py::none();
    }
    forget_start(referent(self));
    py::tuple outputs;
    try {
        // A disconnect that ran while ssh started found no process to kill.
        if (truthy(self.attr("start_disconnect"))) kill_and_reap(proc);
        outputs = proc.attr("communicate")();
    } catch (...) {
        untrack_ssh(proc);
        throw;
    }
    untrack_ssh(proc);
    try {
        self.attr("std_out") = outputs[0];
        self.attr("std_err") = outputs[1];
        debug(self, cat({py::str("Stopped TCP tunnel. std_out:"), decoded(outputs[0]), py::str(" std_err:"),
                         decoded(outputs[1])}));
    } catch (py::error_already_set& e) {
        if (!tunnel_gone(e)) throw;
    }
    return py::none();
}

bool ssh_running(py::handle self) {
    if (starting().count(referent(self))) return true;
    py::object proc = self.attr("ssh_proc");
    return !proc.is_none() && proc.attr("poll")().is_none();
}

// Calls the class's `name` on a weak proxy of the tunnel; a tunnel destroyed
// meanwhile ends the call quietly.
void call_weakly(const py::object& proxy, const char* name) {
    try {
        proxy.attr("__class__").attr(name)(proxy);
    } catch (py::error_already_set& e) {
        if (!tunnel_gone(e)) throw;
    }
}

void start_ssh_thread(py::handle self) {
    std::uint64_t generation = ++next_generation;
    PyObject* key = referent(self);
    starting()[key] = generation;
    py::object proxy = weak_proxy(self);
    py::cpp_function run([proxy, key, generation]() {
        auto clear = [&] {
            auto it = starting().find(key);
            if (it != starting().end() && it->second == generation) starting().erase(it);
        };
        try {
            call_weakly(proxy, "_connect_worker");
        } catch (...) {
            clear();
            throw;
        }
        clear();
    });
    try {
        start_plain_thread(run);
    } catch (...) {
        forget_start(key);
        throw;
    }
}

py::object connect(const Args& a) {
    py::handle self = a[0];
    self.attr("start_disconnect") = py::bool_(false);
    // A second ssh for the same port would be orphaned by the first.
    if (!ssh_running(self)) start_ssh_thread(self);
    if (truthy(self.attr("keep_alive")) && !truthy(self.attr("keep_alive_thread_working"))) {
        debug(self, py::str("Keeping tcp tunnel alive"));
        // Set here, before the loop starts, so a quick second connect starts no second loop.
        self.attr("keep_alive_thread_working") = py::bool_(true);
        py::object proxy = weak_proxy(self);
        try {
            start_plain_thread(py::cpp_function([proxy]() { call_weakly(proxy, "_keep_alive_async"); }));
        } catch (...) {
            self.attr("keep_alive_thread_working") = py::bool_(false);
            throw;
        }
    }
    if (truthy(self.attr("open_browser")))
        import_attr("webbrowser", "open_new_tab")(cat({py::str("http://localhost:"), self.attr("local_port"), py::str("/")}));
    return py::none();
}

py::object disconnect(const Args& a) {
    py::handle self = a[0];
    try {
        self.attr("start_disconnect") = py::bool_(true);
        py::object proc = self.attr("ssh_proc");
        if (!proc.is_none()) kill_and_reap(proc);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);
        self.attr("logger").attr("debug")("Could not disconnect tcp tunnel", py::arg("exc_info") = true);
    }
    return py::none();
}

py::object destroy(const Args& a) {
    py::handle self = a[0];
    try {
        forget_start(self.ptr());
        if (py::hasattr(self, "disconnect")) self.attr("disconnect")();
    } catch (py::error_already_set&) {
    } catch (...) {
    }
    return py::none();
}

}  // namespace

void add_tunnel(ClassBuilder& cls) {
    cls.method("__init__",
               {"self", "svc_name", "instance_id", "host_dns", "key_path", "remote_port", "local_port",
                opt("keep_alive", py::bool_(true)), opt("open_browser", py::bool_(false)), opt("compress", py::bool_(true))},
               tunnel_init)
        .method("connect", {"self"}, connect)
        .method("disconnect", {"self"}, disconnect)
        .method("_connect_worker", {"self"}, connect_worker)
        .method("__del__", {"self"}, destroy);
}

}  // namespace portbridge
