// Kinds of configuration and the environments the package runs in.
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace py = pybind11;
using namespace qvkit;

namespace {

// supported_conf_types fetches both classes through this path when it is called, so it must stay
// the name the module can be imported under.
constexpr const char* kModule = "quorvanecore.settingkinds";

// Uses the member's name, not its number: ConfType.APP has the value 0 and gives "app".
py::object name_to_lower(const Args& a) { return a[0].attr("name").attr("lower")(); }

// Lists the kind belonging to the environment first and the shared CORE second, so NODE gives
// [NODE, CORE]. Enum members are single objects, so identity is enough to tell them apart.
py::object supported_conf_types(const Args& a) {
    py::handle self = a[0];
    py::object env = import_attr(kModule, "QVNEnvironment");
    py::object kinds = import_attr(kModule, "ConfType");
    py::list out;
    if (self.is(env.attr("APP"))) {
        out.append(kinds.attr("APP"));
        out.append(kinds.attr("CORE"));
    } else if (self.is(env.attr("NODE"))) {
        out.append(kinds.attr("NODE"));
        out.append(kinds.attr("CORE"));
    } else {
        py::object text = py::str("Environment : ") + py::str(self.attr("name")) + py::str(" is not known");
        // The Python error has to be set before the throw, because error_already_set picks up the
        // pending one.
        PyErr_SetObject(PyExc_OSError, text.ptr());
        throw py::error_already_set();
    }
    return out;
}

}  // namespace

QV_MODULE(settingkinds, m) {
    py::tuple bases = py::make_tuple(import_attr("enum", "Enum"));
    py::object str_t = py::module_::import("builtins").attr("str");
    // ConfType comes first because the return annotation of supported_conf_types reads it from the
    // module.
    make_enum(m, "ConfType", bases, {{"APP", py::int_(0)}, {"CORE", py::int_(1)}, {"NODE", py::int_(2)}},
              [&](ClassBuilder& cb) { cb.method("name_to_lower", {"self"}, name_to_lower, str_t); }, false);
    make_enum(m, "QVNEnvironment", bases, {{"APP", py::int_(0)}, {"NODE", py::int_(1)}},
              [&](ClassBuilder& cb) {
                  cb.method("supported_conf_types", {"self"}, supported_conf_types,
                            import_attr("typing", "List")[m.attr("ConfType")]);
                  cb.method("name_to_lower", {"self"}, name_to_lower, str_t);
              },
              false);
}
