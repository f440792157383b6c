// Call-time module globals and the short text, logging and error helpers
// every module's code calls.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "qvkit/pyops.hpp"

namespace qvkit {
namespace py = pybind11;

// `sys.modules[module].<name>`, looked up at call time so a name the caller
// rebinds (or a test patches) is the one used. sys.modules holds a module from
// the start of its own start-up on, so this also works while it starts.
py::object module_global(const char* module, const char* name);

// builtins.<name>
py::object builtin(const char* name);

// str(o); a C text as Python text.
py::str text(py::handle o);
inline py::str text(const char* s) { return py::str(s); }

// `"".join(str(p) for p in parts)`. Texts are joined as Python strings: what
// callers pass may hold characters (lone surrogates) with no UTF-8 form.
py::str cat(std::initializer_list<py::handle> parts);
// The same, but parts that are texts (str subclasses too) are joined as the
// text they hold, not through their own __str__.
py::object str_cat(std::initializer_list<py::object> parts);

// owner.logger.debug(message)
void debug(py::handle owner, py::handle message);

// Raises `type(message)`, the message kept as the Python object it is.
[[noreturn]] void raise_text(PyObject* type, py::handle message);

}  // namespace qvkit

// Declares, inside a module's namespace, the names its code uses for its own
// module: kModule, global(name) (a module global read at call time, so
// callers and tests can replace it), and OPResult makers through that
// global; the kit's text and comparison helpers are brought in by name.
#define QV_MODULE_SCOPE(dotted_name)                                                       \
    inline constexpr const char* kModule = dotted_name;                                     \
    inline ::pybind11::object global(const char* name) {                                    \
        return ::qvkit::module_global(kModule, name);                                       \
    }                                                                                       \
    /* OPResult(success=True) */                                                            \
    inline ::pybind11::object success_result() {                                            \
        return global("OPResult")(::pybind11::arg("success") = true);                       \
    }                                                                                       \
    /* OPResult(error=True, msg=msg, details=details) */                                    \
    inline ::pybind11::object error_result(::pybind11::handle msg,                          \
                                           ::pybind11::handle details = ::pybind11::none()) { \
        return global("OPResult")(::pybind11::arg("error") = true, ::pybind11::arg("msg") = msg, \
                                  ::pybind11::arg("details") = details);                    \
    }                                                                                       \
    using ::qvkit::builtin;                                                                 \
    using ::qvkit::cat;                                                                     \
    using ::qvkit::debug;                                                                   \
    using ::qvkit::py_contains;                                                             \
    using ::qvkit::py_equal;                                                                \
    using ::qvkit::raise_text;                                                              \
    using ::qvkit::text
