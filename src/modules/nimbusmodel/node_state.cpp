// NodeState: the life-cycle states of a Cloud Worker node, with the texts
// under which each is stored, shown, and reported by EC2 and the console.
#include "nimbusmodel.hpp"

namespace nimbusmodel {
using namespace qvkit;

namespace {

// One enum member per row. The member field is the Python name, while title becomes both the
// string content and the enum value, so title is what from_value matches.
struct StateRow {
    const char* member;
    const char* title;
    const char* display_title;
    const char* aws_state;  // null: none
    const char* k8s_state;  // null: none
};

// Row order is the iteration order of the enum, which the look-ups follow. Titles have to stay
// distinct, because Enum turns a member with a repeated value into an alias of the earlier one.
// Name and title can differ: from_value("Provisioning") gives CAPACITY_NOT_AVAILABLE.
constexpr StateRow kStates[] = {
    {"UNKNOWN", "Unknown", "Unknown", "Unknown", "UNKNOWN"},
    {"PENDING", "Pending", "Pending", "Pending", "PENDING"},
    {"STARTING", "Starting", "Starting", "Starting", nullptr},
    {"RUNNING", "Running", "Running", "Running", "RUNNING"},
    {"STOPPING", "Stopping", "Stopping", "Stopping", nullptr},
    {"SHUTTING_DOWN", "Shutting-down", "Shutting Down", "Shutting-down", "TERMINATING"},
    {"STOPPED", "Stopped", "Stopped", "Stopped", nullptr},
    {"TERMINATED", "Terminated", "Terminated", "Terminated", nullptr},
    {"CAPACITY_NOT_AVAILABLE", "Provisioning", "Provisioning", nullptr, "CAPACITY_NOT_AVAILABLE"},
    {"FAILED", "Failed", "Failed", nullptr, "FAILED"},
};

py::object text_or_none(const char* s) { return s ? py::object(py::str(s)) : py::object(py::none()); }

// One look-up: the first member whose column equals the value.
Body lookup(const char* column, const char* prefix) {
    // Captures the bare pointers, so column and prefix must outlive the class; the callers pass
    // string literals.
    return [column, prefix](const Args& a) -> py::object {
        for (auto member : py::iter(a[0])) {
            // With no column the member itself is compared. That works because members are str
            // objects whose content is the title. Comparison is case-sensitive in all three
            // look-ups, so "running" does not find RUNNING.
            py::object field = column ? py::object(member.attr(column)) : py::reinterpret_borrow<py::object>(member);
            if (py_equal(field, a[1])) return py::reinterpret_borrow<py::object>(member);
        }
        raise_text(PyExc_ValueError,
                   join({py::str(prefix), text(a[1]), py::str(" is not a valid Cloud Worker state")}));
    };
}

}  // namespace

void register_node_state(py::module_& m) {
    py::module_ enum_mod = py::module_::import("enum");
    py::object meta = enum_mod.attr("EnumMeta");
    py::object str_t = builtin("str");
    py::tuple bases = py::make_tuple(str_t, enum_mod.attr("Enum"));
    py::object state_ann = py::str("NodeState");
    py::object opt_str = ann_optional(str_t);

    // The namespace from __prepare__ keeps the member bookkeeping; the
    // functions are descriptors, so they do not become members.
    ClassBuilder cb(m, "NodeState", bases, meta);
    py::object ns = meta.attr("__prepare__")(py::str("NodeState"), bases);
    // A class statement would fill in these two names by itself; here the namespace is assembled
    // by hand, so they are set explicitly.
    ns["__module__"] = py::str(cb.module_name());
    ns["__qualname__"] = py::str("NodeState");
    ns["__new__"] = steal(PyStaticMethod_New(
        cb.function("__new__",
                    {req("cls"), req("title", str_t), req("display_title", str_t),
                     opt("aws_state", py::none(), opt_str), opt("k8s_state", py::none(), opt_str)},
                    [](const Args& a) {
                        check_str(a[1], "title");
                        check_str(a[2], "display_title");
                        // Builds the str part from the title alone; the other three arguments
                        // become plain attributes.
                        py::object member = builtin("str").attr("__new__")(a[0], a[1]);
                        // Without this, Enum would derive the value from the whole four-item tuple
                        // instead of the title.
                        member.attr("_value_") = a[1];
                        member.attr("display_title") = a[2];
                        member.attr("aws_state") = a[3];
                        member.attr("k8s_state") = a[4];
                        return member;
                    },
                    state_ann)
            .ptr()));
    // Enum unpacks each tuple into the arguments of __new__ after cls. STARTING, for example,
    // arrives as "Starting", "Starting", "Starting", None.
    for (const auto& s : kStates)
        ns[s.member] = py::make_tuple(py::str(s.title), py::str(s.display_title), text_or_none(s.aws_state),
                                      text_or_none(s.k8s_state));
    // Returning the member is allowed because it is a str instance, and it gives "Running" rather
    // than Enum's usual "NodeState.RUNNING".
    ns["__str__"] = cb.function("__str__", {"self"}, [](const Args& a) { return py::reinterpret_borrow<py::object>(a[0]); });
    // Formatting shows the title, as the text form does.
    ns["__format__"] = cb.function("__format__", {"self", "format_spec"}, [](const Args& a) {
        // Formats the plain title instead of the member, since formatting the member would call
        // this same function again without end. Width and alignment in the format spec still
        // apply.
        py::object value = a[0].attr("_value_");
        return steal(PyObject_Format(value.ptr(), a[1].ptr()));
    });
    // As class methods these receive the enum class in a[0], which is what lookup iterates over.
    auto classmethod = [&](const char* name, const char* arg, Body body) {
        ns[name] = steal(PyClassMethod_New(cb.function(name, {"cls", arg}, std::move(body), state_ann).ptr()));
    };
    classmethod("from_value", "value", lookup(nullptr, "state "));
    classmethod("from_aws_value", "aws_value", lookup("aws_state", "AWS state "));
    classmethod("from_k8s_value", "k8s_value", lookup("k8s_state", "K8s state "));
    // Enum creates the members during this call, so every entry must be in the namespace by now.
    // The class is bound to the module by hand, as cb only supplied the functions and module name.
    m.attr("NodeState") = meta(py::str("NodeState"), bases, ns);
}

}  // namespace nimbusmodel
