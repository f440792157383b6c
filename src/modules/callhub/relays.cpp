// The client factory, the four request relays, ping and the worker logs.
// The relays add no protocol: they pick the client of the addressed worker
// process and hand the request to its matching operation.
#include "callhub.hpp"

namespace callhub {
using namespace qvkit;

namespace {

// Index of the relay arguments: (self, request, node, worker_id, socketlink,
// reconnect, auto_shutdown, compress).
py::object relay(const Args& a, const char* operation) {
    py::object client = client_for(a[0], a[4], a[2], a[3]);
    return client.attr(operation)(a[1], py::arg("reconnect") = a[5], py::arg("auto_shutdown") = a[6],
                                  py::arg("compress") = a[7]);
}

py::object datetime_now() { return import_attr("datetime", "datetime").attr("now")(); }

// Base64 text of UTF-8 bytes back to text; a field the worker left out stays None.
py::object decode_log(py::handle field) {
    if (field.is_none()) return py::none();
    py::object raw = global("base64").attr("b64decode")(field);
    return raw.attr("decode")("utf-8");
}

}  // namespace

py::object api_get_socketlink(const Args& a) { return global("WebSocketClient")(a[0], a[1], a[2]); }

py::object get_str(const Args& a) { return relay(a, "api_get_str"); }
py::object get_response(const Args& a) { return relay(a, "api_get_response"); }
py::object get_df(const Args& a) { return relay(a, "api_get_df"); }
py::object get_op_result(const Args& a) { return relay(a, "api_get_op_result"); }

py::object ping(const Args& a) {
    // (self, node, worker_id, socketlink, reconnect, auto_shutdown)
    py::object request = global("PingRequest")();
    py::object start = datetime_now();
    py::object result = a[0].attr("get_op_result")(request, a[1], a[2], a[3], py::arg("reconnect") = a[4],
                                                   py::arg("auto_shutdown") = a[5]);
    if (truthy(result.attr("success"))) {
        py::object elapsed = (datetime_now() - start).attr("total_seconds")();
        return py::make_tuple(elapsed, success_result());
    }
    return py::make_tuple(py::none(), result);
}

py::object view_logs(const Args& a) {
    // (self, view_quorvane_log, view_quorvane_audit_log, log_size_mb, node, worker_id, socketlink)
    py::object request = global("ViewLogsRequest")(py::arg("view_quorvane_log") = a[1],
                                                   py::arg("view_quorvane_audit_log") = a[2],
                                                   py::arg("log_size_mb") = a[3]);
    py::object response = a[0].attr("get_response")(request, a[4], a[5], a[6]);
    py::object result = response.attr("op_result");
    if (!truthy(result.attr("success"))) return py::make_tuple(py::none(), py::none(), result);
    py::object log = decode_log(response.attr("quorvane_log"));
    py::object audit = decode_log(response.attr("quorvane_audit_log"));
    return py::make_tuple(log, audit, result);
}

py::object is_webs_error(const Args& a) {
    py::handle result = a[0];
    if (truthy(result.attr("success"))) return py::bool_(false);
    py::object details = result.attr("details");
    // Nothing names the WebSocket library in a result without details.
    if (details.is_none()) return py::bool_(false);
    return py::bool_(truthy(details.attr("lower")().attr("__contains__")(text("websocket"))));
}

py::object clone_logs(const Args& a) {
    // static (socketlink, node, worker_id)
    py::object client = py::reinterpret_borrow<py::object>(a[0]);
    if (!truthy(client)) {
        require_address(a[0], a[1], a[2]);
        client = global("WebSocketClient")(py::arg("node") = a[1], py::arg("worker_id") = a[2]);
    }
    py::object result = client.attr("api_get_op_result")(global("CloneLogsRequest")());
    if (result.is_none() || truthy(result.attr("success"))) return py::none();
    return result.attr("msg");
}

}  // namespace callhub
