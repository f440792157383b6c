// Module start-up: the imported names, then the classes in their fixed order.
#include "nimbusmodel.hpp"

#include "qvkit/binding.hpp"

namespace nimbusmodel {
using namespace qvkit;

// Each part must already be a Python str, because PyUnicode_Join raises TypeError on any other
// item. Callers therefore turn attribute values into text with text() before passing them in.
py::object join(std::initializer_list<py::object> parts) {
    py::list items;
    for (const auto& p : parts) items.append(p);
    return steal(PyUnicode_Join(py::str("").ptr(), items.ptr()));
}

py::object decimal_arg(py::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    // PyFloat_AsDouble signals failure with -1.0, which is also a legal value, so only a pending
    // Python error tells the two apart. An argument of -1 passes and becomes -1.0, while a str
    // raises TypeError.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(v);
}

// Going through Python's own round keeps its half-to-even rule, so 2.5 gives 2 where C's round
// would give 3.
py::object py_round(py::handle x) { return builtin("round")(x); }
py::object py_round(py::handle x, int ndigits) { return builtin("round")(x, ndigits); }

py::object find_in_catalogue(py::handle entries, const char* name_attr, py::handle cloud, py::handle name) {
    for (auto entry : py::iter(entries)) {
        if (!py_equal(entry.attr("cloud").attr("upper")(), cloud.attr("upper")())) continue;
        // The loop variable is only a borrowed handle, so the match is returned with a reference
        // of its own that outlives the iterator. Entries are tried in order and the first match
        // wins.
        if (py_equal(entry.attr(name_attr).attr("lower")(), name.attr("lower")()))
            return py::reinterpret_borrow<py::object>(entry);
    }
    raise_text(PyExc_SystemError, join({py::str("Cold not find "), text(cloud), py::str(" "), text(name)}));
}

void check_assertion(const std::function<bool()>& cond, const char* message) {
    if (!assertions_enabled()) return;
    // The condition runs at most once, and a Python error thrown inside it, such as a missing
    // attribute, passes through instead of an AssertionError. Conditions must have no side effects
    // that callers rely on.
    if (!cond()) raise(PyExc_AssertionError, message);
}

py::object ann_optional(py::handle type) {
    return import_attr("typing", "Optional")[py::reinterpret_borrow<py::object>(type)];
}

}  // namespace nimbusmodel

QV_MODULE(nimbusmodel, m) {
    using namespace nimbusmodel;
    // This local name hides the helper that ann_optional uses, so the imports below go through
    // from_import.
    auto import_attr = [](const char* module, const char* name) { return from_import(module, name); };
    // The imported names, in import order; each one is a module global.
    m.attr("datetime") = py::module_::import("datetime");
    // Must be bound before register_region_registry runs, since that takes Lock from this module
    // attribute.
    m.attr("threading") = py::module_::import("threading");
    for (const char* name : {"ABC", "abstractmethod"}) m.attr(name) = import_attr("abc", name);
    // This binds the function copy.copy, not the module; get_available_regions_list calls it
    // directly.
    m.attr("copy") = import_attr("copy", "copy");
    m.attr("Enum") = import_attr("enum", "Enum");
    for (const char* name : {"List", "Optional", "Union", "Tuple", "cast"}) m.attr(name) = import_attr("typing", name);
    m.attr("uuid4") = import_attr("uuid", "uuid4");
    m.attr("hashlib") = py::module_::import("hashlib");
    for (const char* name : {"NodeFileConnConf", "ConnConf", "ConnConfFactory"})
        m.attr(name) = import_attr("quorvanecore.wirebase", name);
    m.attr("K8sConfig") = import_attr("quorvanecore.wirepods", "K8sConfig");
    m.attr("DefinedConnectionConfiguration") = import_attr("quorvanecore.settingshapes", "DefinedConnectionConfiguration");
    m.attr("basesettings_glbl") = import_attr("quorvanecore.basesettings", "basesettings_glbl");
    for (const char* name : {"CoreDef", "QVNConn"}) m.attr(name) = import_attr("quorvanecore.basetypes", name);
    m.attr("K8sTokenManager") = import_attr("quorvanecore.passmint", "K8sTokenManager");
    m.attr("SSOError") = import_attr("quorvanecore.toolbelt", "SSOError");
    m.attr("SysCmd") = import_attr("quorvanecore.socketframes", "SysCmd");

    // The classes, each complete before the next is begun.
    register_regions(m);
    register_region_registry(m);
    register_instance_family(m);
    register_instance_type_def(m);
    register_static_init(m);
    register_instances(m);
    register_instance_config(m);
    register_credentials(m);
    register_node_state(m);
    register_cloud_node(m);
    // Reads CloudRegion, CloudInstanceTypeDef, NodeState and CloudNode from the module while it
    // runs, so the steps that create them have to come first.
    register_node_kinds(m);
    register_node_factory(m);
    register_records(m);
    register_instance_template(m);
    register_defined_connection(m);
}
