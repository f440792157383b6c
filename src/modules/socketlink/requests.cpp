// The four request operations: one request, its reply in the form the
// caller wants, every ordinary error turned into an error result, and the
// connection closed afterwards unless told otherwise.
#include "socketlink.hpp"

#include <functional>
#include <optional>

namespace socketlink {
using namespace qvkit;

namespace {

// (body, result) of the request through the exchange.
std::pair<py::object, py::object> exchange(const Args& a) {
    py::tuple pair = a[0].attr("_api_primitive")(a[1], py::arg("reconnect") = a[2], py::arg("compress") = a[4]);
    return {pair[0], pair[1]};
}

// Runs `step`; an ordinary error becomes `on_error(<error result>)`. The
// connection is closed afterwards when `auto_shutdown` is set.
py::object guarded(const Args& a, const char* phrase, const std::function<py::object()>& step,
                   const std::function<py::object(py::object)>& on_error) {
    py::handle self = a[0];
    auto error_result = [&](py::handle error) {
        py::object msg = cat({text("Could not run "), a[1].attr("name"), text(" API to "), text(phrase),
                              text(". Error: "), error});
        py::object details = global("Err").attr("get_ex_details")(error);
        return on_error(global("OPResult")(py::arg("error") = true, py::arg("msg") = msg,
                                           py::arg("details") = details));
    };
    // Refused while another thread uses the client: its connection is left alone.
    Carrying carrying(self, false);
    if (!carrying.refused().is_none())
        return error_result(steal(PyObject_CallOneArg(PyExc_RuntimeError, carrying.refused().ptr())));
    py::object outcome;
    std::optional<py::error_already_set> caught;
    try {
        outcome = step();
    } catch (py::error_already_set& e) {
        caught.emplace(std::move(e));
    } catch (py::builtin_exception& e) {
        // A reply of an unexpected shape met a C++ conversion: an ordinary error too.
        e.set_error();
        caught.emplace();
    }
    if (caught) {
        // A reply of another request, or one cut short, leaves this one's
        // still to come.
        drop_connection(self);
        py::error_already_set& e = *caught;
        if (is_fatal(e)) throw e;
        HandledScope handled(e);
        outcome = error_result(e.value());
    }
    if (truthy(a[3])) self.attr("disconnect")();
    return outcome;
}

py::object empty_response(py::object result) { return global("EmptyResponse")(py::arg("op_result") = result); }

// A reply answers the request it names: the reply of another request (one
// that came late, or a worker that mixed them up) is no answer to this one.
void require_kind(py::handle request, py::handle reply_name) {
    py::object asked = request.attr("name");
    if (py_equal(reply_name, asked)) return;
    PyErr_SetObject(PyExc_AssertionError, cat({text("Received the reply of a "), py::str(reply_name),
                                               text(" request instead of "), py::str(asked)}).ptr());
    throw py::error_already_set();
}

}  // namespace

// For replies whose body is not a response object: a body that still is a
// response's JSON text names the request it answers.
void require_kind_of_body(py::handle request, py::handle body) {
    if (!PyUnicode_Check(body.ptr())) return;
    Py_ssize_t n = PyUnicode_GET_LENGTH(body.ptr()), i = 0;
    while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(body.ptr(), i))) ++i;
    if (i == n || PyUnicode_READ_CHAR(body.ptr(), i) != '{') return;  // CSV or plain text
    py::object parsed;
    try {
        parsed = global("json").attr("loads")(body);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return;
    }
    if (!PyDict_Check(parsed.ptr())) return;
    py::object meta = parsed.attr("get")(text("meta"));
    if (!PyDict_Check(meta.ptr())) return;
    py::object type = meta.attr("get")(text("meta_type")), name = meta.attr("get")(text("meta_name"));
    if (!py_equal(type, text("Response")) || !PyUnicode_Check(name.ptr()) || !truthy(name)) return;
    require_kind(request, name);
}

py::object api_get_response(const Args& a) {
    return guarded(
        a, "get response",
        [&]() -> py::object {
            auto [body, result] = exchange(a);
            if (!truthy(body)) return empty_response(result);
            py_assert(PyUnicode_Check(body.ptr()), "Expecting none or a string response object");
            py::object parsed = global("json").attr("loads")(body);
            py::object meta = parsed[text("meta")];
            py_assert(py::object(meta[text("meta_type")]).equal(text("Response")), "Did not receive an QVN response json");
            py::object meta_name = meta[text("meta_name")];
            py_assert(truthy(meta_name), "Could not locate Response name");
            py::object response = a[0].attr("_create_response_obj")(meta_name, parsed);
            require_kind(a[1], meta_name);
            debug(a[0], cat({text("Returning "), py::type::handle_of(response).attr("__name__")}));
            response.attr("op_result") = result;
            return response;
        },
        empty_response);
}

py::object api_get_op_result(const Args& a) {
    return guarded(
        a, "get op_result",
        [&]() {
            auto [body, result] = exchange(a);
            require_kind_of_body(a[1], body);
            return result;
        },
        [](py::object err) { return err; });
}

py::object api_get_str(const Args& a) {
    return guarded(
        a, "receive string",
        [&]() -> py::object {
            auto [body, result] = exchange(a);
            require_kind_of_body(a[1], body);
            return py::make_tuple(body, result);
        },
        [](py::object err) -> py::object { return py::make_tuple(py::none(), err); });
}

py::object api_get_df(const Args& a) {
    return guarded(
        a, "receive df",
        [&]() -> py::object {
            auto [body, result] = exchange(a);
            py::object df = py::none();
            if (truthy(body)) {
                py_assert(PyUnicode_Check(body.ptr()), "Expecting none, or a csv string response object");
                require_kind_of_body(a[1], body);
                df = global("pd").attr("read_csv")(global("io").attr("StringIO")(body));
            }
            return py::make_tuple(df, result);
        },
        [](py::object err) -> py::object { return py::make_tuple(py::none(), err); });
}

}  // namespace socketlink
