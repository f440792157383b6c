// Keeps secret keys and session tokens out of log records and result texts:
// an error raised while a request is sent may quote a header value.
#include "accountdesk.hpp"

namespace accountdesk {
using namespace qvkit;

namespace {
constexpr const char* kMask = "***";

void add_form(py::list& forms, const py::object& form) {
    // An empty form must stay out: replacing "" in "ab" would put the mask before, between and
    // after the letters.
    if (py::len(form) == 0 || forms.contains(form)) return;
    forms.append(form);
}
}  // namespace

// Lists the spellings under which a secret can appear in a message. For a secret of plain letters
// all three are equal and one entry remains.
py::list secret_forms(std::initializer_list<py::handle> secrets) {
    py::list forms;
    py::object repr = builtin("repr");
    for (py::handle secret : secrets) {
        if (!PyUnicode_Check(secret.ptr()) || PyUnicode_GetLength(secret.ptr()) == 0) continue;
        py::object text = py::reinterpret_borrow<py::object>(secret);
        add_form(forms, text);
        // 'tok\nen' as repr() shows it inside quotes, for str and for bytes.
        py::object as_str = repr(text);
        add_form(forms, as_str[py::slice(1, -1, 1)]);
        // surrogatepass also encodes lone surrogates, on which plain UTF-8 encoding would raise in
        // the middle of handling another error.
        py::object raw = text.attr("encode")("utf-8", "surrogatepass");
        add_form(forms, repr(raw)[py::slice(2, -1, 1)]);
    }
    return forms;
}

// Looks in the auth object and in the signers of both clients, whose credentials may differ from
// it. A missing link in the chain gives None, which secret_forms skips.
py::list secret_forms_of(py::handle auth, py::handle manager) {
    py::object getattr = builtin("getattr");
    py::list secrets;
    secrets.append(getattr(auth, "_aws_secret_access_key", py::none()));
    secrets.append(getattr(auth, "_aws_session_token", py::none()));
    if (!manager.is_none()) {
        for (const char* client : {"iam_client", "sts_client"}) {
            py::object signer = getattr(getattr(manager, client, py::none()), "_request_signer", py::none());
            py::object creds = getattr(signer, "_credentials", py::none());
            // The stored fields only: the properties of refreshable credentials fetch.
            py::object fields = getattr(creds, "__dict__", py::dict());
            for (const char* field : {"secret_key", "token", "_secret_key", "_token"})
                secrets.append(fields.attr("get")(field));
        }
    }
    py::list forms;
    for (py::handle secret : secrets)
        for (py::handle form : secret_forms({secret}))
            if (!forms.contains(form)) forms.append(form);
    return forms;
}

py::object scrub_text(py::handle text, py::handle forms) {
    py::object out = py::reinterpret_borrow<py::object>(text);
    if (!PyUnicode_Check(text.ptr())) return out;
    // Text without a secret comes out equal, and values that are not text are returned untouched
    // above.
    for (py::handle form : forms) out = out.attr("replace")(form, kMask);
    return out;
}

void scrub_exception(py::handle exc, py::handle forms) {
    if (py::len(forms) == 0) return;
    py::set seen;
    py::list pending;
    pending.append(exc);
    while (py::len(pending) > 0) {
        py::object e = pending.attr("pop")();
        // Causes and contexts can meet or form a ring; remembering the ids makes each exception
        // handled once and the loop end.
        if (e.is_none() || seen.contains(builtin("id")(e))) continue;
        seen.add(builtin("id")(e));
        py::tuple args = e.attr("args");
        py::list scrubbed;
        bool changed = false;
        for (py::handle arg : args) {
            py::object clean = scrub_text(arg, forms);
            changed = changed || !clean.is(arg);
            scrubbed.append(clean);
        }
        // replace may return a new but equal string, so changed alone is not proof; the comparison
        // keeps args from being rewritten for nothing.
        if (changed && !py_equal(py::tuple(scrubbed), args)) e.attr("args") = py::tuple(scrubbed);
        // OSError shows its fields, not its args.
        if (PyObject_IsInstance(e.ptr(), PyExc_OSError) == 1) {
            for (const char* field : {"strerror", "filename", "filename2"}) {
                py::object value = e.attr(field);
                py::object clean = scrub_text(value, forms);
                if (!py_equal(clean, value)) e.attr(field) = clean;
            }
        }
        // A logged traceback prints the chained exceptions too, so they are cleaned in the same
        // way.
        pending.append(e.attr("__cause__"));
        pending.append(e.attr("__context__"));
    }
}

}  // namespace accountdesk
