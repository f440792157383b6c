// One message framed and sent; one request carried from connecting to its
// last reply; response objects built from their class name.
#include "socketlink.hpp"

namespace socketlink {
using namespace qvkit;

namespace {

bool traffic_logging(py::handle self, py::object& kb) {
    kb = self.attr("log_websocket_traffic_kb");
    int r = PyObject_RichCompareBool(kb.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// int(kb * 1024)
py::object traffic_items(py::handle kb) {
    py::object n = steal(PyNumber_Multiply(kb.ptr(), py::int_(1024).ptr()));
    return py::int_(n);
}

py::object head_of(py::handle seq, py::handle count) {
    py::object cut = steal(PySlice_New(nullptr, count.ptr(), nullptr));
    return steal(PyObject_GetItem(seq.ptr(), cut.ptr()));
}

py::object length(py::handle value) { return py::int_(py::len(value)); }

bool has(py::handle dict, const char* key) { return py::reinterpret_borrow<py::dict>(dict).contains(fkey(key)); }

py::object get(py::handle dict, const char* key) {
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), fkey(key).ptr());  // borrowed
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Waits `seconds` before connecting again, in short steps: a disconnect()
// from another thread meanwhile ends the wait, and the call, at once.
void pause_before_retry(py::handle self, double seconds) {
    constexpr double kStep = 0.05;
    for (double left = seconds; left > 0; left -= kStep) {
        if (cut_by_disconnect(self)) raise_cut();
        sleep(left < kStep ? left : kStep);
    }
    if (cut_by_disconnect(self)) raise_cut();
}

// Connects, retrying a refused or closed connection as configured.
void connect_with_retries(py::handle self, bool retry_connecting) {
    long counter = 0;
    for (;;) {
        try {
            self.attr("connect")();
            return;
        } catch (py::error_already_set& e) {
            bool retryable = e.matches(PyExc_ConnectionRefusedError) ||
                             e.matches(global("WebSocketConnectionClosedException"));
            py::object core = global("CoreDef");
            long limit = py::cast<long>(core.attr("RETRY_AFTER_CONNECTION_REFUSED"));
            if (!retryable || !retry_connecting || counter >= limit || cut_by_disconnect(self))
                rethrow_unless_cut(self, e);
            debug(self, text("Could not connect to Cloud Worker, will retry.."));
            pause_before_retry(self, py::cast<double>(core.attr("RETRY_SEC_AFTER_CONNECTION_REFUSED")));
            ++counter;
        }
    }
}

// The result a reply footer carries. A status that is null or empty is no
// status at all: the worker failed to say how the request went.
py::object footer_result(py::handle footer) {
    py::object status = get(footer, "OP_RESULT");
    py::object result = global("OPResult")(py::arg("status") = status.is_none() ? text("error") : status,
                                           py::arg("msg") = get(footer, "OP_RESULT_MSG"),
                                           py::arg("details") = get(footer, "OP_RESULT_DETAILS"));
    if (!status.is_none() && truthy(status)) return result;
    py::object msg = text("The worker's reply has no result status");
    if (truthy(result.attr("msg"))) msg = cat({msg, text(": "), result.attr("msg")});
    result.attr("status") = text("error");
    result.attr("msg") = msg;
    return result;
}

// Sends the request and reads its reply (body, result).
py::tuple exchange(py::handle self, py::handle request, py::handle request_footer, py::handle compress) {
    self.attr("_send_message")(py::arg("message") = request.attr("to_json")(), py::arg("footer_dict") = request_footer,
                               py::arg("compress") = compress);

    py::object footer_cls = global("APIFooter");
    py::object no_body = footer_cls.attr("NO_BODY");
    py::object body = py::none(), result = py::none();
    for (;;) {
        py::object message = self.attr("webs").attr("recv")();
        debug(self, cat({text("Received message. Size: "), length(message)}));

        py::tuple located = footer_cls.attr("locate")(message);
        py::object footer = located[0];
        // The worker writes the footer: anything but a JSON object is a bad reply.
        if (!footer.is_none()) footer = as_dict(footer, "The message footer");
        result = py::none();
        if (!footer.is_none() && truthy(footer)) {
            py::object pos = located[1];
            if (has(footer, "COMPRESSION")) {
                py_assert(get(footer, "COMPRESSION").equal(text("lz4")));
                // Bytes are decompressed in place: the body is never copied out.
                py::object compressed_body =
                    PyBytes_Check(message.ptr())
                        ? head_of(steal(PyMemoryView_FromObject(message.ptr())), pos)
                        : head_of(message, pos);
                body = global("lz4").attr("frame").attr("decompress")(compressed_body);
                if (truthy(get(footer, "IS_STR_BEFORE_COMPRESSION"))) body = body.attr("decode")("utf-8");
                debug(self, cat({text("Decompressed to "), length(body)}));
            } else {
                body = head_of(message, pos);
            }
            if (has(footer, "OP_RESULT")) result = footer_result(footer);
            if (has(footer, "STOP_MULTI_PART_NODE_TO_APP") && truthy(get(footer, "STOP_MULTI_PART_NODE_TO_APP")))
                self.attr("reset_multi_part_state")();
        } else {
            body = message;
        }
        if (PyUnicode_Check(body.ptr()) && body.equal(no_body)) body = py::none();

        // A stream ends with its stop footer or with a message without a body.
        if (!truthy(self.attr("multi_part_node_to_app")) || !truthy(body)) break;
        py::object handler = self.attr("multi_part_node_to_app_receive_handler");
        py_assert(!handler.is_none(), "Started multi_part_receive but not provided handler in init()");
        handler(body, result, footer);
    }
    return py::make_tuple(body, result);
}

}  // namespace

py::object create_response_obj(const Args& a) {
    check_str(a[0], "qvn_response_name");
    check_dict(a[1], "qvn_response_dict");
    py::object wiredefs = global("importlib").attr("import_module")("quorvanecore.wiredefs");
    py::object cls_name = steal(PyNumber_Add(a[0].ptr(), text("Response").ptr()));
    py::object cls = wiredefs.attr(cls_name);
    // The peer names the class: only response classes may be built from it.
    py::object base = global("QVNResponse");
    if (!PyType_Check(cls.ptr()) || PyObject_IsSubclass(cls.ptr(), base.ptr()) != 1) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetObject(PyExc_TypeError, cat({cls_name, text(" is not a response message class")}).ptr());
        throw py::error_already_set();
    }
    return cls.attr("from_dict")(a[1]);
}

py::object send_message(const Args& a) {
    py::handle self = a[0];
    py::object message = py::reinterpret_borrow<py::object>(a[1]);
    py::object webs = self.attr("webs");
    py_assert(!webs.is_none());

    py::object kb;
    py::object size = length(message);
    if (traffic_logging(self, kb))
        debug(self, cat({text("Sending message. Size: "), size, text(". Top "), kb, text("k:\n"),
                         head_of(message, traffic_items(kb))}));
    else
        debug(self, cat({text("Sending message. Size: "), size}));

    py::object footer = py::reinterpret_borrow<py::object>(a[2]);
    if (footer.is_none() || !truthy(footer)) footer = py::dict();

    bool is_text = PyUnicode_Check(message.ptr());
    bool compressed = false;
    long threshold = py::cast<long>(global("CoreDef").attr("API_AUTO_COMPRESS_SIZE"));
    if (truthy(a[3]) && static_cast<long>(py::len(message)) >= threshold) {
        py::object raw = message;
        if (is_text) {
            footer[fkey("IS_STR_BEFORE_COMPRESSION")] = py::bool_(true);
            raw = steal(PyUnicode_AsUTF8String(message.ptr()));
        }
        // A growable array, so the footer is appended in place.
        message = steal(PyByteArray_FromObject(global("lz4").attr("frame").attr("compress")(raw).ptr()));
        footer[fkey("COMPRESSION")] = text("lz4");
        debug(self, cat({text("Compressed to "), length(message), text(" bytes")}));
        compressed = true;
    }

    if (truthy(footer)) {
        py::object footer_text = global("APIFooter").attr("generate")(footer);
        debug(self, cat({text("Appending footer: "), footer_text}));
        if (compressed) {
            py::object tail = steal(PyUnicode_AsUTF8String(footer_text.ptr()));
            message = steal(PyNumber_InPlaceAdd(message.ptr(), tail.ptr()));
        } else if (is_text) {
            message = steal(PyNumber_Add(message.ptr(), footer_text.ptr()));
        } else {
            py::object tail = steal(PyUnicode_AsUTF8String(footer_text.ptr()));
            message = steal(PyNumber_Add(message.ptr(), tail.ptr()));
        }
    }

    py::object node = self.attr("node");
    if (truthy(node.attr("is_k8s"))) {
        py::object token = node.attr("get_jwt_access_token")();
        if (!token.is_none()) webs.attr("headers")[text("Authorization")] = cat({text("Bearer "), token});
    }

    py::object abnf = global("ABNF");
    py::object opcode = (is_text && !compressed) ? abnf.attr("OPCODE_TEXT") : abnf.attr("OPCODE_BINARY");
    // A part of a transfer that disconnect() cut goes nowhere.
    if (cut_by_disconnect(self)) raise_cut();
    try {
        webs.attr("send")(message, py::arg("opcode") = opcode);
    } catch (py::error_already_set& e) {
        rethrow_unless_cut(self, e);
    }
    return py::none();
}

py::object api_primitive(const Args& a) {
    py::handle self = a[0];
    py::handle request = a[1];
    bool reconnect = truthy(a[2]);
    bool start_app_to_node = truthy(a[4]);
    bool start_node_to_app = truthy(a[5]);

    py_assert(!(start_app_to_node && start_node_to_app),
              "Cannot start a multi-part send and receive in the same communication");

    // A transfer that disconnect() cut does not connect again for its next request.
    if (cut_by_disconnect(self)) raise_cut();
    py::object webs = self.attr("webs");
    if (reconnect || webs.is_none() || !truthy(webs.attr("connected"))) connect_with_retries(self, truthy(a[6]));

    py::dict request_footer;
    if (start_app_to_node) {
        self.attr("multi_part_app_to_node") = py::bool_(true);
        request_footer[fkey("START_MULTI_PART_APP_TO_NODE")] = py::bool_(true);
        debug(self, text("Starting multi-part app to node"));
    }
    if (start_node_to_app) {
        self.attr("multi_part_node_to_app") = py::bool_(true);
        request_footer[fkey("START_MULTI_PART_NODE_TO_APP")] = py::bool_(true);
        debug(self, text("Starting multi-part Cloud Worker to app"));
    }
    py::object body, result;
    try {
        py::tuple reply = exchange(self, request, request_footer, a[3]);
        body = reply[0];
        result = reply[1];
    } catch (py::error_already_set& e) {
        // Whatever of the reply is still on its way must not answer a later request.
        drop_connection(self);
        rethrow_unless_cut(self, e);
    } catch (...) {
        drop_connection(self);
        throw;
    }
    if (result.is_none()) result = success_result();
    // The upload stream is this thread's until it is stopped; one the worker
    // refused was never opened.
    if (start_app_to_node && truthy(result.attr("success"))) stream_opened(self);
    py::object kb;
    if (truthy(body) && traffic_logging(self, kb)) {
        try {
            // A decoded copy is logged; the caller gets the body as it came.
            py::object shown = PyUnicode_Check(body.ptr()) ? body : body.attr("decode")("utf-8");
            debug(self, cat({text("Top "), kb, text("Kb of message:\n"), head_of(shown, traffic_items(kb))}));
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
            HandledScope handled(e);
            self.attr("logger").attr("error")("Could not log traffic", py::arg("exc_info") = true);
        }
    }
    return py::make_tuple(body, result);
}

}  // namespace socketlink
