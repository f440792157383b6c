// Keeps secret keys and session tokens out of log records and result texts:
// an error raised while a request is sent may quote a header value.
#include "accountdesk.hpp"

namespace accountdesk {
using namespace qvkit;

namespace {
constexpr const char* kMask = "***";

void add_form(py::list& forms, const py::object& form) {
    if (py::len(form) == 0 || forms.contains(form)) return;
    forms.append(form);
}
}  // namespace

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
        py::object raw = text.attr("encode")("utf-8", "surrogatepass");
        add_form(forms, repr(raw)[py::slice(2, -1, 1)]);
    }
    return forms;
}

py::list auth_secret_forms(py::handle auth) {
    py::object getattr = builtin("getattr");
    py::object secret = getattr(auth, "_aws_secret_access_key", py::none());
    py::object token = getattr(auth, "_aws_session_token", py::none());
    return secret_forms({secret, token});
}

py::object scrub_text(py::handle text, py::handle forms) {
    py::object out = py::reinterpret_borrow<py::object>(text);
    if (!PyUnicode_Check(text.ptr())) return out;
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
        if (changed && !equal(py::tuple(scrubbed), args)) e.attr("args") = py::tuple(scrubbed);
        // OSError shows its fields, not its args.
        if (PyObject_IsInstance(e.ptr(), PyExc_OSError) == 1) {
            for (const char* field : {"strerror", "filename", "filename2"}) {
                py::object value = e.attr(field);
                py::object clean = scrub_text(value, forms);
                if (!equal(clean, value)) e.attr(field) = clean;
            }
        }
        pending.append(e.attr("__cause__"));
        pending.append(e.attr("__context__"));
    }
}

}  // namespace accountdesk
