// Saved data connections bound to a region or to a worker's files.
#include "nimbusmodel.hpp"

namespace nimbusmodel {
using namespace qvkit;

namespace {

// The key split at its last "/": (folder part with the "/", name), or no
// folder part when the key holds no "/".
std::pair<py::object, py::object> split_key(py::handle key) {
    // rpartition always gives three parts. "a/b/c" becomes ("a/b", "/", "c") and the result is
    // "a/b/" and "c"; "c" becomes ("", "", "c") and the result is None and "c". When there is a
    // folder part, folder and name joined give the key back.
    py::object parts = key.attr("rpartition")("/");
    py::object sep = parts[py::int_(1)];
    py::object name = parts[py::int_(2)];
    // The separator is tested rather than the folder text, so "/c" yields the folder "/" and not
    // None. A key ending in "/" yields an empty name.
    if (!truthy(sep)) return {py::none(), name};
    return {join({py::object(parts[py::int_(0)]), sep}), name};
}

}  // namespace

void register_defined_connection(py::module_& m) {
    py::object str_t = builtin("str");
    py::object bool_t = builtin("bool");
    py::object opt_str = ann_optional(str_t);
    // DefinedConnectionConfiguration, ConnConf, CloudRegion and CloudNode are read from the module
    // during registration, so they must have been added to it before this function runs.
    py::object conf_t = m.attr("DefinedConnectionConfiguration");

    ClassBuilder cb(m, "DefinedConnection");
    cb.method("__init__",
              {req("self"), req("uuid", str_t), req("conn_conf", m.attr("ConnConf")), req("key", str_t),
               req("region", m.attr("CloudRegion")), opt("node_instance_id", py::none(), opt_str),
               opt("can_write", py::bool_(true)), opt("editable", py::bool_(false), bool_t),
               opt("ready", py::bool_(true), bool_t)},
              [](const Args& a) {
                  check_str(a[1], "uuid");
                  check_str(a[3], "key");
                  py::handle self = a[0];
                  const char* names[] = {"uuid", "conn_conf", "key", "region", "node_instance_id",
                                         "can_write", "editable", "ready"};
                  // The names follow the parameter order, shifted by one because a[0] is self:
                  // "uuid" takes a[1] and "ready" takes a[8]. A new parameter needs its name at
                  // the same position and a higher loop bound.
                  for (size_t i = 0; i < 8; ++i) self.attr(names[i]) = a[i + 1];
                  // The region is needed after construction as well: friendly_desc and
                  // to_sourcebook_conf read attributes from it without testing for None.
                  check_assertion([&] { return !self.attr("region").is_none(); },
                                  "You must provide region for DefinedConnection");
                  // is_worker_node looks at self.conn_conf, so this check can only come after the
                  // fields are assigned.
                  if (truthy(self.attr("is_worker_node")))
                      check_assertion([&] { return !self.attr("node_instance_id").is_none(); },
                                      "Worker Node Connections must have node_instance_id");
                  return py::none();
              },
              py::none())
        .property("is_worker_node",
                  [](const Args& a) {
                      // Worked out from conn_conf at each read instead of being stored, so it
                      // follows conn_conf if that is replaced.
                      return py::object(py::bool_(
                          py_equal(a[0].attr("conn_conf").attr("conn_type"), global("QVNConn").attr("NODE_FILE"))));
                  },
                  nullptr, bool_t)
        .staticmethod("from_node", {req("node", m.attr("CloudNode"))},
                      [](const Args& a) {
                          py::handle node = a[0];
                          py::object ready = node.attr("ready");
                          // The key doubles as the label, so it shows the state until the node is
                          // ready. A node named "w1" gives "w1 Files" when ready, and "w1 -
                          // Starting" when its state has the title "Starting".
                          py::object key =
                              truthy(ready)
                                  ? join({text(node.attr("name")), py::str(" Files")})
                                  : join({text(node.attr("name")), py::str(" - "),
                                          text(node.attr("state").attr("display_title"))});
                          // The instance id must be passed along, as the constructor demands it
                          // for node file connections. editable is left out and keeps its default
                          // of False.
                          return global("DefinedConnection")(
                              py::arg("uuid") = node.attr("uuid"), py::arg("conn_conf") = global("NodeFileConnConf")(),
                              py::arg("key") = key, py::arg("region") = node.attr("region"),
                              py::arg("node_instance_id") = node.attr("instance_id"), py::arg("can_write") = true,
                              py::arg("ready") = node.attr("ready"));
                      },
                      py::str("DefinedConnection"))
        .staticmethod("from_sourcebook_conf", {req("sourcebook_conf", conf_t)},
                      [](const Args& a) {
                          py::handle rec = a[0];
                          py::object uuid = rec.attr("uuid");
                          py::object conn_conf = global("ConnConfFactory").attr("create_or_get")(rec.attr("conn_conf"));
                          py::object key = rec.attr("key");
                          // The saved record holds a cloud and a region name, not a region object.
                          // If the lookup gives None, the constructor's region check is what
                          // catches it.
                          py::object region =
                              global("CloudRegions").attr("find")(rec.attr("cloud"), rec.attr("region_name"));
                          py::object can_write = rec.attr("can_write");
                          // No node_instance_id is passed, so a record whose conn_type is
                          // NODE_FILE does not meet the constructor's condition for worker nodes.
                          // ready keeps its default of True, and saved connections are marked
                          // editable.
                          return global("DefinedConnection")(py::arg("uuid") = uuid, py::arg("conn_conf") = conn_conf,
                                                             py::arg("key") = key, py::arg("region") = region,
                                                             py::arg("can_write") = can_write,
                                                             py::arg("editable") = true);
                      },
                      py::str("DefinedConnection"))
        .method("to_sourcebook_conf", {"self"},
                [](const Args& a) {
                    py::handle s = a[0];
                    // The region is flattened into the cloud and name pair that
                    // from_sourcebook_conf looks up again. node_instance_id, editable and ready
                    // are not written, so a connection that goes out and back takes them from that
                    // method and the constructor defaults.
                    py::object region = s.attr("region");
                    return global("DefinedConnectionConfiguration")(
                        py::arg("uuid") = s.attr("uuid"), py::arg("conn_conf") = s.attr("conn_conf"),
                        py::arg("key") = s.attr("key"), py::arg("cloud") = region.attr("cloud"),
                        py::arg("region_name") = region.attr("name"), py::arg("can_write") = s.attr("can_write"));
                },
                conf_t)
        .property("friendly_desc",
                  [](const Args& a) {
                      // Uses the whole key with its folders: a region called "US East" and the key
                      // "sales/orders" give "US East / sales/orders".
                      return join({text(a[0].attr("region").attr("long_name")), py::str(" / "),
                                   text(a[0].attr("key"))});
                  },
                  nullptr, str_t)
        .property("name", [](const Args& a) { return split_key(a[0].attr("key")).second; }, nullptr, str_t)
        .property("tree_path", [](const Args& a) { return split_key(a[0].attr("key")).first; }, nullptr, opt_str);
    cb.build();
}

}  // namespace nimbusmodel
