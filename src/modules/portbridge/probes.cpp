// TCPTunnel probes (every failure answers false) and the address of a worker
// service.
#include "portbridge.hpp"

namespace portbridge {
using namespace qvkit;

namespace {

// Tests whether a port or URL answers and builds the address of a worker service, all registered
// on TCPTunnel by add_probes. The static probes take a port or URL, and the two instance methods
// hand them the tunnel's local_port. service_url asks service_suffix for the path on Kubernetes
// workers; for other workers it returns a localhost template.
py::object answer(bool value) { return py::bool_(value); }

// requests reads the pair as connect and read limits. The read limit applies to each wait for
// data, not to the whole reply.
py::object http_timeout() { return py::make_tuple(kHttpConnectTimeoutSec, kHttpReadTimeoutSec); }

py::object tcp_probe(const Args& a) { return answer(loopback_accepts(a[0])); }

// The status is not looked at: a 404 or 500 that carries one of the wanted headers still shows
// that an HTTP server is there. A reply without them gives false.
py::object http_probe(const Args& a) {
    try {
        py::object reply = import_attr("requests", "head")(cat({py::str("http://localhost:"), a[0]}),
                                                          py::arg("timeout") = http_timeout());
        // Header names are compared as HTTP defines them: without regard to case.
        for (py::handle name : reply.attr("headers").attr("keys")()) {
            py::object lower = py::str(name).attr("lower")();
            for (const char* wanted : {"server", "content-type", "content-length"})
                if (py_equal(lower, py::str(wanted))) return answer(true);
        }
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
    }
    return answer(false);
}

py::object remote_probe(const Args& a) {
    try {
        py::object headers = py::reinterpret_borrow<py::object>(a[1]);
        py::object reply = import_attr("requests", "get")(a[0], py::arg("headers") = headers,
                                                         py::arg("timeout") = http_timeout());
        // Stricter than the local probe: a 401 or 503 is false. requests.get follows redirects, so
        // the 200 may come from the page a redirect led to.
        return answer(py_equal(reply.attr("status_code"), py::int_(200)));
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
    }
    return answer(false);
}

py::object service_suffix(const Args& a) {
    check_str(a[0], "svc_name");
    static const std::pair<const char*, const char*> table[] = {
        {"jupyter_lab", "jupyter"}, {"airflow", "airflow"}, {"mlflow", "mlflow/"}};
    // None is kept out of the name comparison and matches no entry.
    if (!a[0].is_none())
        for (const auto& [name, suffix] : table)
            if (py_equal(a[0], py::str(name))) return py::str(suffix);
    raise(PyExc_NotImplementedError, py::cast<std::string>(cat({a[0], py::str(" not implemented")})));
}

py::object service_url(const Args& a) {
    check_str(a[0], "svc_name");
    check_str(a[2], "url_suffix");
    py::handle node = a[1];
    py::object url;
    if (truthy(node.attr("is_k8s"))) {
        // The scheme follows the node's port: 443 gives https, any other http. With instance id
        // "abc" and service "airflow" the path becomes /wn/abc/airflow.
        const char* scheme = py_equal(node.attr("port"), py::int_(443)) ? "https" : "http";
        py::object suffix = global("TCPTunnel").attr("get_k8s_ext_service_suffix")(a[0]);
        url = cat({py::str(scheme), py::str("://"), node.attr("dns_address"), py::str("/wn/"), node.attr("instance_id"),
                   py::str("/"), suffix});
    } else {
        // {port} stays in the result as literal text, as {token} does below; neither value is
        // among the arguments.
        url = py::str("http://localhost:{port}");
    }
    url = cat({url, a[2]});
    // The None test must come first, because starts_with calls a string method on the name.
    if (truthy(a[3]) && !a[0].is_none() && starts_with(a[0], "jupyter")) {
        // A url_suffix such as "?a=1" has already opened the query, so the token joins with "&";
        // without one it has to open the query with "?".
        bool has_query = truthy(py::reinterpret_borrow<py::object>(url).attr("__contains__")("?"));
        url = cat({url, py::str(has_query ? "&token={token}" : "?token={token}")});
    }
    return url;
}

// The probe is looked up on the tunnel object, so a subclass that overrides the static method
// changes this one too.
py::object tcp_probe_of_tunnel(const Args& a) {
    return a[0].attr("test_tcp_connection_on_port")(a[0].attr("local_port"));
}

py::object http_probe_of_tunnel(const Args& a) {
    return a[0].attr("test_http_connection_on_port")(a[0].attr("local_port"));
}

}  // namespace

void add_probes(ClassBuilder& cls) {
    py::object bool_t = import_attr("builtins", "bool");
    py::object str_t = import_attr("builtins", "str");
    // For a static method a[0] is the first listed parameter, for a method it is the tunnel; the
    // parameter lists must keep the order in which the functions index their arguments.
    cls.staticmethod("test_tcp_connection_on_port", {"local_port"}, tcp_probe, bool_t)
        .method("test_tcp_connection", {"self"}, tcp_probe_of_tunnel, bool_t)
        .staticmethod("test_http_connection_on_port", {"local_port"}, http_probe, bool_t)
        .method("test_http_connection", {"self"}, http_probe_of_tunnel, bool_t)
        .staticmethod("test_remote_http_connection", {"http_url", opt("headers", py::none())}, remote_probe, bool_t)
        .staticmethod("get_k8s_ext_service_suffix", {"svc_name"}, service_suffix, str_t)
        .staticmethod("generate_ext_svc_url",
                      {"svc_name", "node", opt("url_suffix", py::str("")), opt("token_auth_required", py::bool_(false))},
                      service_url, str_t);
}

}  // namespace portbridge
