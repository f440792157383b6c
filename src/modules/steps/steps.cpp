// Module start-up of `steps`: its imports, the two enumerations and the
// step record, whose operations live in the concern files beside this one.
#include "steps.hpp"

#include "qvkit/values.hpp"

namespace steps {
using namespace qvkit;

bool type_is(py::handle step_type, const char* text) {
    int eq = PyObject_RichCompareBool(step_type.ptr(), py::str(text).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

bool has_param(py::handle step_params, const char* name) { return qvkit::py_contains(step_params, py::str(name)); }

py::object get_param(py::handle step_params, const char* name) {
    return steal(PyObject_GetItem(step_params.ptr(), py::str(name).ptr()));
}

py::object join_texts(const py::list& parts, const char* sep) {
    return steal(PyUnicode_Join(py::str(sep).ptr(), parts.ptr()));
}

namespace {

std::vector<EnumMember> members(const std::vector<const char*>& names) {
    std::vector<EnumMember> out;
    for (const char* n : names) out.push_back({n, py::str(n)});
    return out;
}

py::object step_init(const Args& a) {
    py::handle self = a[0];
    // Stored as given: no copy, no conversion, no default dictionary.
    self.attr("step_type") = a[1];
    self.attr("step_params") = a[2];
    self.attr("run_on_node") = a[3];
    if (!a[1].is_none()) self.attr("validate_step")();
    return py::none();
}

py::object create_from_dict(const Args& a) {
    check_dict(a[0], "step_dict");
    py::object step = global("Step")();
    py::object deserialize = global("QvnDeserializer").attr("deserialize");
    deserialize(step, a[0], "step_type", py::arg("enum_class") = global("StepType"));
    deserialize(step, a[0], "step_params");
    deserialize(step, a[0], "run_on_node");
    step.attr("validate_step")();
    return step;
}

py::object will_run_on_node(const Args& a) {
    py::handle self = a[0];
    py::str text(self.attr("step_type"));
    if (py::cast<bool>(text.attr("startswith")("NODE_"))) self.attr("run_on_node") = py::bool_(true);
    return self.attr("run_on_node");
}

}  // namespace
}  // namespace steps

QV_MODULE(steps, m) {
    using namespace qvkit;
    using namespace steps;
    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object typing_optional = import_attr("typing", "Optional");

    // The module's imports, bound as module names like a Python module's.
    m.attr("base64") = py::module_::import("base64");
    m.attr("os") = py::module_::import("os");
    m.attr("Enum") = import_attr("enum", "Enum");
    m.attr("Optional") = typing_optional;
    m.attr("ConnConf") = import_attr("quorvanecore.wirebase", "ConnConf");
    m.attr("ConnConfFactory") = import_attr("quorvanecore.wirebase", "ConnConfFactory");
    m.attr("ModelConfFactory") = import_attr("quorvanecore.wiredefs", "ModelConfFactory");
    m.attr("ModelConfig") = import_attr("quorvanecore.wiredefs", "ModelConfig");
    m.attr("QvnDeserializer") = import_attr("quorvanecore.basetypes", "QvnDeserializer");
    // True while a caller takes a step's friendly name without the fallback's
    // console line; per thread and task.
    m.attr("_quiet_friendly_fallback") =
        import_attr("contextvars", "ContextVar")("quiet_friendly_fallback", py::arg("default") = false);

    py::object step_type_cls = make_enum(m, "StepType", py::tuple(), members(kStepTypes),
                                         [](ClassBuilder& cb) { add_enum_methods(cb, true); });
    make_enum(m, "StepParam", py::tuple(), members(kStepParams),
              [](ClassBuilder& cb) { add_enum_methods(cb, false); });

    auto optional = [&](py::handle t) { return py::object(typing_optional[t]); };
    py::object bool_t = builtins.attr("bool");
    py::object dict_t = builtins.attr("dict");

    ClassBuilder step(m, "Step");
    step.method("__init__",
                {"self", opt("step_type", py::none(), optional(step_type_cls)),
                 opt("step_params", py::none(), optional(dict_t)), opt("run_on_node", py::none(), optional(bool_t)),
                 varargs("args"), varkw("kwargs")},
                step_init);
    step.staticmethod("create_from_dict", {req("step_dict", dict_t)}, create_from_dict, py::str("Step"));
    step.property("will_run_on_node", will_run_on_node, nullptr, bool_t);
    step.method("validate_step", {"self"}, validate_step);
    step.staticmethod("is_valid_method_name", {req("method_name", str_t)}, is_valid_method_name, bool_t);
    step.staticmethod("remove_code_comments", {req("code", str_t)}, remove_code_comments, str_t);
    step.staticmethod("get_method_name_in_code", {req("code", str_t), opt("can_start_with_underscore", py::bool_(true))},
                      get_method_name_in_code, str_t);
    step.method("get_conn_conf", {"self"}, get_conn_conf, optional(m.attr("ConnConf")));
    step.method("get_model_conf", {"self"}, get_model_conf, optional(m.attr("ModelConfig")));
    step.method("get_friendly_name", {"self"}, get_friendly_name, str_t);
    step.staticmethod("get_developer_friendly_type", {req("data_type", str_t)}, get_developer_friendly_type,
                      optional(str_t));
    step.staticmethod("rename_col_for_spark", {req("col_name").text().or_none()}, rename_col_for_spark, str_t);
    step.build();
}
