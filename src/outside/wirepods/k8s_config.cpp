// One Kubernetes cluster's settings, kept as a numbered section of core.conf.
#include "wirepods.hpp"

namespace wirepods {
using namespace qvkit;

namespace {

// Fields every record has (None until given), in the order to_dict writes them.
constexpr const char* kFields[] = {"host_url", "host_dns", "ssl", "email", "password",
                                   "refresh_token", "region_name", "cluster_name"};

}  // namespace

void register_k8s_config(py::module_& m) {
    ClassBuilder k8s(m, "K8sConfig");
    k8s.method("__init__", {"self", varkw("fields")},
               [](const Args& a) {
                   py::handle self = a[0];
                   for (const char* name : kFields) self.attr(name) = py::none();
                   // Keys the record does not know are kept too, so a round trip
                   // through the settings file loses nothing.
                   for (auto item : py::reinterpret_borrow<py::dict>(a[1])) self.attr(item.first) = item.second;
                   return py::none();
               })
        .staticmethod("from_dict", {"d"},
                      [](const Args& a) {
                          check_dict(a[0], "d");
                          py::dict fields;
                          if (!a[0].is_none()) {
                              for (auto item : py::reinterpret_borrow<py::dict>(a[0])) {
                                  if (!py::isinstance<py::str>(item.first))
                                      raise(PyExc_TypeError, "K8sConfig keys must be text");
                                  fields[item.first] = item.second;
                              }
                          }
                          // The settings file holds text: "ssl" comes back as "True"/"False".
                          if (fields.contains("ssl") && py::isinstance<py::str>(fields["ssl"])) {
                              std::string v = py::cast<std::string>(py::str(fields["ssl"]).attr("strip")().attr("lower")());
                              fields["ssl"] = py::bool_(v == "true");
                          }
                          py::object cls = import_attr("quorvanecore.wirepods", "K8sConfig");
                          return steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), fields.ptr()));
                      })
        .method("to_dict", {"self"},
                [](const Args& a) {
                    // Unset fields are left out: the settings file cannot store None.
                    py::dict out;
                    py::dict state = a[0].attr("__dict__");
                    for (const char* name : kFields) {
                        if (state.contains(name) && !py::object(state[name]).is_none()) out[name] = state[name];
                    }
                    for (auto item : state) {
                        if (!out.contains(item.first) && !item.second.is_none()) out[item.first] = item.second;
                    }
                    return py::object(out);
                });
    // The stand-in keeps the password as given.
    k8s.property("password_in_plain_text", [](const Args& a) { return py::object(a[0].attr("password")); });
    k8s.build();
}

}  // namespace wirepods
