// Multi-part streams: many messages for one request, app to node (parts
// follow without replies until a stop message) or node to app (parts go to
// the receive handler until the worker's stop footer).
#include "socketlink.hpp"

namespace socketlink {
using namespace qvkit;

namespace {

// The start's answer (the acknowledgement, or the message that ended the
// stream) names the request it answers when its body is a response.
py::object start(const Args& a, const char* flag) {
    py::tuple pair = a[0].attr("_api_primitive")(a[1], py::arg("reconnect") = a[2], py::arg(flag) = true,
                                                 py::arg("compress") = a[3]);
    try {
        require_kind_of_body(a[1], pair[0]);
    } catch (py::error_already_set&) {
        drop_connection(a[0]);
        throw;
    }
    return pair[1];
}

}  // namespace

py::object api_start_multipart_app_to_node(const Args& a) { return start(a, "start_multi_part_app_to_node"); }

py::object api_start_multipart_node_to_app(const Args& a) { return start(a, "start_multi_part_node_to_app"); }

py::object api_send_multipart_app_to_node(const Args& a) {
    a[0].attr("_send_message")(py::arg("message") = a[1], py::arg("footer_dict") = a[2], py::arg("compress") = a[3]);
    return py::none();
}

py::object api_stop_multipart_app_to_node(const Args& a) {
    // Without a connection there is nothing to end (a failed upload closed
    // it): quiet, as disconnect() is, so the first error reaches the caller.
    py::object webs = a[0].attr("webs");
    if (webs.is_none() || !truthy(webs.attr("connected"))) {
        a[0].attr("disconnect")();
        return py::none();
    }
    py::dict footer;
    footer[fkey("STOP_MULTI_PART_APP_TO_NODE")] = py::bool_(true);
    a[0].attr("_send_message")(py::arg("message") = global("APIFooter").attr("NO_BODY"), py::arg("footer_dict") = footer);
    a[0].attr("disconnect")();
    return py::none();
}

}  // namespace socketlink
