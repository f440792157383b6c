// The active-node record (a node and its credentials) and firewall rules.
#include "nimbusmodel.hpp"

namespace nimbusmodel {
using namespace qvkit;

void register_records(py::module_& m) {
    py::object str_t = builtin("str");
    py::object int_t = builtin("int");
    py::object bool_t = builtin("bool");
    py::object dict_t = builtin("dict");

    ClassBuilder active(m, "ActiveNodeConfig");
    active
        .method("__init__", {req("self"), req("node", m.attr("CloudNode")), req("auth", m.attr("CloudAuth"))},
                [](const Args& a) {
                    // Both objects are stored as given, with no type check here. to_dict later
                    // relies on each of them having a to_dict of its own.
                    a[0].attr("node") = a[1];
                    a[0].attr("auth") = a[2];
                    return py::none();
                })
        .method("to_dict", {"self"},
                [](const Args& a) {
                    py::dict d;
                    d["node"] = a[0].attr("node").attr("to_dict")();
                    d["auth"] = a[0].attr("auth").attr("to_dict")();
                    return py::object(d);
                },
                dict_t)
        .staticmethod("from_dict", {req("d", dict_t).dict()},
                      [](const Args& a) {
                          check_dict(a[0], "d");
                          // The factories choose the concrete node and credential kinds from the
                          // nested dictionaries. The node is rebuilt first, so its error is the
                          // one raised when both parts are bad, and a missing "node" or "auth" key
                          // raises KeyError.
                          py::object node = global("CloudNodeFactory").attr("from_dict")(item(a[0], "node"));
                          py::object auth = global("CloudAuthFactory").attr("from_dict")(item(a[0], "auth"));
                          return global("ActiveNodeConfig")(py::arg("node") = node, py::arg("auth") = auth);
                      },
                      py::str("ActiveNodeConfig"));
    active.build();

    ClassBuilder rule(m, "SecurityGroupRule");
    rule.method("__init__",
                {req("self"), req("from_port", int_t), req("to_port", int_t), req("ip_protocol", str_t),
                 opt("description", py::none(), ann_optional(str_t))},
                [](const Args& a) {
                    // Only the protocol is checked; the ports are declared int but stored as
                    // passed.
                    check_str(a[3], "ip_protocol");
                    const char* names[] = {"from_port", "to_port", "ip_protocol", "description"};
                    // Each name belongs to the argument one slot further on, since a[0] is self:
                    // names[0], "from_port", takes a[1].
                    for (size_t i = 0; i < 4; ++i) a[0].attr(names[i]) = a[i + 1];
                    return py::none();
                })
        .method("__eq__", {"self", "other"},
                [](const Args& a) {
                    // Comparing with any other type gives False instead of raising an error on its
                    // missing attributes.
                    if (!isinstance_of(a[1], global("SecurityGroupRule"))) return py::object(py::bool_(false));
                    // The description is left out on purpose of the comparison: two tcp rules for
                    // 22 to 22 are equal even if one says "SSH Access" and the other has no
                    // description.
                    for (const char* f : {"from_port", "to_port", "ip_protocol"})
                        if (!py_equal(a[0].attr(f), a[1].attr(f))) return py::object(py::bool_(false));
                    return py::object(py::bool_(true));
                },
                bool_t)
        .method("__str__", {"self"},
                [](const Args& a) {
                    py::handle s = a[0];
                    return join({py::str("SecurityGroupRule : from_port : "), text(s.attr("from_port")),
                                 py::str(" , to_port: "), text(s.attr("to_port")), py::str(" , ip_protocol : "),
                                 text(s.attr("ip_protocol")), py::str(" , description: "),
                                 text(s.attr("description"))});
                },
                str_t);
    // The finished class is kept because the default rules below are instances of it, so it has to
    // be built first.
    py::object rule_cls = rule.build();

    ClassBuilder rules(m, "SecurityGroupRules");
    // One list held as a class attribute, so all users of SecurityGroupRules share it and a change
    // made through one is seen by the others.
    py::list inbound;
    // Equal from and to ports make a range of a single port, here 443 only.
    inbound.append(rule_cls(443, 443, "tcp", "Secure Http 443"));
    inbound.append(rule_cls(22, 22, "tcp", "SSH Access"));
    rules.attr("inbound_list", inbound);
    rules.build();
}

}  // namespace nimbusmodel
