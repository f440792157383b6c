// Operation results, their error codes and the error-text helpers.
#include "basetypes.hpp"

namespace basetypes {
using namespace qvkit;

namespace {

// Formats the exception being handled at the moment of the call. With none being handled, Python
// returns the text "NoneType: None" and a newline, not an empty string.
py::object format_exc() { return import_attr("traceback", "format_exc")(); }

// "Could not receive error details. " + text of the error that stopped us. That
// error's own text may fail too; these helpers must still answer with text.
py::object details_failure(py::error_already_set& e) {
    py::object why;
    try {
        why = text(e.value());
    } catch (py::error_already_set& again) {
        rethrow_unless_exception(again);
        // A fixed text ends the chain here, because asking the second error for its text could
        // fail in the same way.
        why = py::str("<exception str() failed>");
    }
    return add(py::str("Could not receive error details. "), why);
}

}  // namespace

void register_err(py::module_& m) {
    ClassBuilder c(m, "Err");
    c.staticmethod("get_err_traceback", {}, [](const Args&) -> py::object {
        try {
            return format_exc();
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
            return details_failure(e);
        }
    });
    // For ValueError("bad") the result starts with "ValueError: bad", then a newline and the
    // traceback. The traceback belongs to the exception being handled, not to ex, so the two agree
    // only when this is called while ex is being handled. With ex None, the heading is left out.
    c.staticmethod("get_ex_details", {"ex"}, [](const Args& a) -> py::object {
        try {
            py::object out = py::str("");
            if (!a[0].is_none()) {
                out = add(out, py::type::handle_of(a[0]).attr("__name__"));
                out = add(out, py::str(": "));
                out = add(out, text(a[0]));
            }
            out = add(out, py::str("\n"));
            return add(out, format_exc());
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
            return details_failure(e);
        }
    });
    // The argument e only selects the form: None prints the message alone, anything else adds a
    // traceback. That traceback comes from the exception being handled, and e's own text is not
    // added separately.
    c.staticmethod("print_err", {"m", opt("e", py::none())}, [](const Args& a) -> py::object {
        try {
            if (a[1].is_none()) {
                print_to("stderr", py::make_tuple(py::str("Error: "), a[0]));
            } else {
                py::object tb = global("Err").attr("get_err_traceback")();
                py::object message = add(add(add(py::str("Error: "), text(a[0])), py::str("\n")), tb);
                print_to("stderr", py::make_tuple(message));
            }
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
            // If building or printing the message fails, both arguments go to stdout as they are,
            // so the caller's information still has a way out.
            print_to("stdout", py::make_tuple(a[0], a[1]));
        }
        return py::none();
    });
    c.staticmethod("print_warning", {"m"}, [](const Args& a) -> py::object {
        print_to("stderr", py::make_tuple(a[0]));
        return py::none();
    });
    c.build();
}

void register_error_code(py::module_& m) {
    make_enum(m, "OPResultErrorCode", py::tuple(),
              same_named({"DRY_RUN_OPERATION", "UNAUTHORIZED_OPERATION", "ACCESS_DENIED", "SSO_ERROR", "UNKNOWN"}));
}

namespace {

// Indices into the arguments of OPResult.__init__, self included. The order must follow the
// parameter list in register_op_result, as op_result_init finds its values only by position.
enum ResultSlot : size_t {
    kSelf, kUnknown, kSuccess, kWarning, kError, kStillWorking, kStatus, kMsg, kDetails,
    kExcInfo, kExcMsgInDetailsOnly, kErrorCode, kWorkerUuid, kUserError
};

// Settles on one status word from either the status text or the flags, and adds exception details
// when asked. Msg, details and error_code are stored last, after the status has been accepted.
py::object op_result_init(const Args& a) {
    check_str(a[kStatus], "status");
    check_str(a[kMsg], "msg");
    check_str(a[kDetails], "details");
    check_str(a[kWorkerUuid], "worker_uuid");
    py::handle self = a[kSelf];
    self.attr("worker_uuid") = a[kWorkerUuid];
    self.attr("user_error") = a[kUserError];

    py::object msg = py::reinterpret_borrow<py::object>(a[kMsg]);
    py::object details = py::reinterpret_borrow<py::object>(a[kDetails]);

    // A non-empty status takes full precedence: the flags and exc_info are not looked at, so no
    // traceback is added. It must be one of the five listed words. None or "" leads to the flags
    // instead.
    if (truthy(a[kStatus])) {
        bool known = false;
        for (const char* s : {"success", "warning", "error", "still_working", "unknown"}) known = known || py_equal(a[kStatus], s);
        py_assert(known);
        self.attr("status") = a[kStatus];
    } else {
        py::handle success = a[kSuccess], warning = a[kWarning], still_working = a[kStillWorking];
        py::object error = py::reinterpret_borrow<py::object>(a[kError]);
        // With exc_info set, the error flag is forced on whatever the caller passed, so combining
        // it with success, warning or still_working breaks the one-flag rule checked below.
        if (truthy(a[kExcInfo])) {
            error = py::bool_(true);
            py::tuple info = import_attr("sys", "exc_info")();
            // Nothing handled: the result still reports an error, with the texts as given.
            if (!info[0].is_none()) {
                py::object summary =
                    add(add(info[0].attr("__name__"), py::str(" occurred: ")), text(info[1]));
                // The summary, such as "ValueError occurred: bad", is kept out of msg only if the
                // caller asked for that and gave a msg. With an empty msg it is added anyway, so
                // the result still has something to show. Otherwise "Load failed" becomes "Load
                // failed", a blank line, then the summary.
                if (!(truthy(a[kExcMsgInDetailsOnly]) && truthy(msg))) {
                    py::object head = truthy(msg) ? add(msg, py::str("\n\n")) : py::str("");
                    msg = add(head, summary);
                }
                // Details receive the summary and the traceback in either case, after any text the
                // caller supplied.
                py::object head = truthy(details) ? add(details, py::str("\n\n")) : py::str("");
                details = add(add(add(head, summary), py::str("\n\n")), format_exc());
            }
        }
        bool s = truthy(success), w = truthy(warning), e = truthy(error), sw = truthy(still_working);
        // This is only a starting value. A flag handled further down overwrites it, so
        // unknown=True together with success=True ends as "success".
        if (truthy(a[kUnknown]) || !(s || w || e || sw)) self.attr("status") = "unknown";
        if (s) {
            self.attr("status") = "success";
            py_assert(!(w || e || sw));
        } else if (!success.is_none() && warning.is_none() && error.is_none() && still_working.is_none()) {
            e = true;
        }
        if (w) {
            self.attr("status") = "warning";
            py_assert(!(s || e || sw));
        }
        if (e) {
            self.attr("status") = "error";
            py_assert(!(s || w || sw));
        }
        if (sw) {
            self.attr("status") = "still_working";
            py_assert(!(s || w || e));
        }
    }
    self.attr("msg") = msg;
    self.attr("details") = details;
    self.attr("error_code") = a[kErrorCode];
    return py::none();
}

py::object status_is(const Args& a, const char* status) {
    return py::bool_(py_equal(py::object(a[0].attr("status")), status));
}

}  // namespace

void register_op_result(py::module_& m) {
    ClassBuilder c(m, "OPResult");
    // The types below include OPResultErrorCode, looked up at registration, so register_error_code
    // has to run first.
    py::object opt_bool = optional_of(builtin("bool"));
    py::object opt_str = optional_of(builtin("str"));
    py::object bool_t = builtin("bool");
    py::object str_t = builtin("str");
    py::object none = py::none();
    c.method("__init__",
             {"self", opt("unknown", none, opt_bool), opt("success", none, opt_bool), opt("warning", none, opt_bool),
              opt("error", none, opt_bool), opt("still_working", none, opt_bool), opt("status", none, opt_str),
              opt("msg", none, opt_str), opt("details", none, opt_str), opt("exc_info", none, opt_bool),
              opt("exc_msg_in_details_only", py::bool_(false), bool_t),
              opt("error_code", none, optional_of(global("OPResultErrorCode"))), opt("worker_uuid", none, opt_str),
              opt("user_error", py::bool_(false))},
             op_result_init);
    // Writes out the whole instance dictionary, so an attribute added to the object must be
    // something json can encode. To be read back by from_json, it must also match a constructor
    // parameter.
    c.method("to_json", {"self"}, [](const Args& a) -> py::object {
        return import_attr("json", "dumps")(a[0].attr("__dict__"));
    }, str_t);
    c.staticmethod("from_json", {req("json_str", str_t)}, [](const Args& a) -> py::object {
        check_str(a[0], "json_str");
        py::object parsed = import_attr("json", "loads")(a[0]);
        py::object cls = global("OPResult");
        // Only a JSON object can supply keyword arguments; a list, number or null is refused with
        // the type it decoded to.
        if (!PyDict_Check(parsed.ptr())) {
            std::string got = Py_TYPE(parsed.ptr())->tp_name;
            raise(PyExc_TypeError, std::string(kModule) + ".OPResult() argument after ** must be a mapping, not " + got);
        }
        // The keys become constructor arguments. As a saved status is normally a non-empty word,
        // the constructor takes its explicit status path, and msg and details come back without a
        // new traceback.
        return steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), parsed.ptr()));
    }, py::str("OPResult"));
    // The flags are views of the single status field, so setting one replaces the others. False
    // does not mean the same throughout: success=False gives "error", while warning=False and
    // error=False both give "success", whatever the status was before.
    c.property("success", [](const Args& a) { return status_is(a, "success"); },
               [](const Args& a) -> py::object {
                   a[0].attr("status") = truthy(a[1]) ? "success" : "error";
                   return py::none();
               }, bool_t);
    c.property("warning", [](const Args& a) { return status_is(a, "warning"); },
               [](const Args& a) -> py::object {
                   a[0].attr("status") = truthy(a[1]) ? "warning" : "success";
                   return py::none();
               }, bool_t);
    c.property("error", [](const Args& a) { return status_is(a, "error"); },
               [](const Args& a) -> py::object {
                   a[0].attr("status") = truthy(a[1]) ? "error" : "success";
                   return py::none();
               }, bool_t);
    // No setter is supplied; this state is entered through the constructor or by assigning status.
    c.property("still_working", [](const Args& a) { return status_is(a, "still_working"); }, nullptr, bool_t);
    // Joins both texts when there are details: msg "Load failed" with details "no file" gives
    // "Load failed", a newline and "Details: no file". Without details, msg is returned as stored,
    // which may be None; a value that is not exactly a str raises TypeError.
    c.property("msgs", [](const Args& a) -> py::object {
        py::object msg = a[0].attr("msg");
        py::object details = a[0].attr("details");
        if (truthy(details)) return add(add(text(msg), py::str("\nDetails: ")), text(details));
        if (!msg.is_none() && !PyUnicode_CheckExact(msg.ptr()))
            raise(PyExc_TypeError, std::string("Expected str, got ") + Py_TYPE(msg.ptr())->tp_name);
        return msg;
    }, nullptr, str_t);
    c.property("is_unauthorized", [](const Args& a) -> py::object {
        // The code counts only on a result whose status is "error"; a warning carrying the same
        // code answers False.
        if (!py_equal(py::object(a[0].attr("status")), "error")) return py::bool_(false);
        py::object code = a[0].attr("error_code");
        if (code.is_none()) return py::bool_(false);
        py::object wanted = global("OPResultErrorCode").attr("UNAUTHORIZED_OPERATION");
        // The test is object identity, so the stored code has to be the enum's own member.
        return py::bool_(code.is(wanted));
    }, nullptr, bool_t);
    c.build();
}

}  // namespace basetypes
