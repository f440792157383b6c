// CloudNode: one Cloud Worker, with its state predicates, the worker's
// statistics and the node dictionary.
#include "nimbusmodel.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace nimbusmodel {
using namespace qvkit;

namespace {

// Names are resolved to enumeration members at the time of the call, so a name that NodeState does
// not have fails when a predicate is used, not when it is registered.
py::object state_member(const char* name) { return global("NodeState").attr(name); }

bool state_is(py::handle self, std::initializer_list<const char*> names) {
    // Read once before the loop, so all names are compared with the same state even if another
    // thread changes it meanwhile.
    py::object state = self.attr("state");
    for (const char* n : names)
        if (py_equal(state, state_member(n))) return true;
    return false;
}

Body state_predicate(std::initializer_list<const char*> names, bool not_on_k8s = false) {
    // The array behind an initializer_list ends with the call that made it, while the returned
    // function lives as long as the class. The names are therefore copied into a vector that the
    // lambda holds by value. Only the pointers are copied, so callers must pass string literals or
    // other text that lasts as long.
    std::vector<const char*> list(names);
    return [list, not_on_k8s](const Args& a) {
        // The flag is read from the object and not fixed at registration. A subclass that
        // overrides is_k8s thereby turns off can_start, can_stop and can_reboot without overriding
        // them, whatever the state is.
        if (not_on_k8s && truthy(a[0].attr("is_k8s"))) return py::object(py::bool_(false));
        py::object state = a[0].attr("state");
        for (const char* n : list)
            if (py_equal(state, state_member(n))) return py::object(py::bool_(true));
        return py::object(py::bool_(false));
    };
}

py::object sys_key(const char* name) { return global("SysCmd").attr(name); }

// The statistics entry under `key` when the statistics are there and hold
// it, else an empty object. Read once, so a concurrent replacement of the
// statistics cannot mix two reports within one answer.
py::object stat_entry(py::handle self, const char* key) {
    py::object stat = self.attr("system_stat");
    // Covers both None, which a new node starts with, and an empty report. The empty C++ object
    // returned here differs from Python's None: it means that there is no entry, whereas an entry
    // whose value is None comes back as None. Callers have to test for it before they use the
    // result.
    if (!truthy(stat)) return {};
    py::object k = sys_key(key);
    if (!py_contains(stat, k)) return {};
    return steal(PyObject_GetItem(stat.ptr(), k.ptr()));
}

// part * 100 / whole; None when either is missing or the whole is zero.
py::object percentage(py::handle part, py::handle whole) {
    // The zero test keeps the division below from raising. It is a real case, since a node with
    // the placeholder type has a total memory of 0.0.
    if (part.is_none() || whole.is_none() || !truthy(whole)) return py::none();
    py::object scaled = steal(PyNumber_Multiply(part.ptr(), py::int_(100).ptr()));
    // True division gives a float for integers too: 50 of 200 becomes 5000 / 200 = 25.0. The
    // result is not rounded here.
    return steal(PyNumber_TrueDivide(scaled.ptr(), whole.ptr()));
}

// Inside one of the private IPv4 networks the worker service is reached on
// directly: 127.0.0.0/16, 10.0.0.0/16, 172.16.0.0/16, 192.168.0.0/16.
bool is_local_ipv4(const std::string& text) {
    in_addr addr{};
    // inet_pton takes dotted IPv4 notation only, so host names and IPv6 addresses end here with
    // false.
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    // The parsed address is in network byte order. Without the swap, the constants below would not
    // match on a little-endian machine.
    uint32_t host = ntohl(addr.s_addr);
    uint32_t net16 = host & 0xFFFF0000u;
    return net16 == 0x7F000000u || net16 == 0x0A000000u || net16 == 0xAC100000u || net16 == 0xC0A80000u;
}

}  // namespace

// 0 or None give None: a worker that reports nothing is not a worker with nothing.
py::object reported_figure(py::handle node, const char* key) {
    py::object v = stat_entry(node, key);
    // The missing entry is tested first, because the truth test needs a real object. As zero gives
    // None as well, a completely full disk cannot be told from one that was not reported.
    if (!v || !truthy(v)) return py::none();
    return to_int(v);
}

// The positions belong to the argument order of the CloudNode constructor: 2, 4, 5 and 6.
// Positions 1 and 3 hold the region and the instance type, which are not text and are left out. A
// constructor that uses this function must keep the four texts in these places.
void check_node_texts(const Args& a) {
    check_str(a[2], "instance_id");
    check_str(a[4], "uuid");
    check_str(a[5], "name");
    check_str(a[6], "dns_address");
}

void register_cloud_node(py::module_& m) {
    py::object str_t = builtin("str");
    py::object int_t = builtin("int");
    py::object float_t = builtin("float");
    py::object bool_t = builtin("bool");
    py::object dict_t = builtin("dict");
    py::object opt_str = ann_optional(str_t);
    py::object opt_int = ann_optional(int_t);
    py::object opt_float = ann_optional(float_t);
    // The state enumeration is read from the module here, as are the region, the instance type and
    // ABC further down, so these must be registered first. UNKNOWN is fetched now because it
    // serves as the default value of the state parameter.
    py::object state_t = m.attr("NodeState");
    py::object unknown = state_t.attr("UNKNOWN");

    ClassBuilder cb(m, "CloudNode", py::make_tuple(m.attr("ABC")), import_attr("abc", "ABCMeta"));
    cb.method("__init__",
              {req("self"), req("region", m.attr("CloudRegion")), req("instance_id", str_t),
               req("instance_type_def", ann_optional(m.attr("CloudInstanceTypeDef"))), req("uuid", str_t),
               req("name", str_t), req("dns_address", str_t), opt("port", py::int_(443), int_t),
               opt("state", unknown, state_t), opt("instance_profile_name", py::none(), opt_str),
               opt("key_pair_name", py::none(), opt_str)},
              [](const Args& a) {
                  // Comes before the first assignment, so if a check throws, the node has received
                  // no attributes.
                  check_node_texts(a);
                  py::handle self = a[0];
                  self.attr("region") = a[1];
                  self.attr("instance_id") = a[2];
                  // A missing type is replaced by the placeholder from get_empty, so to_dict can
                  // read the cloud and the type name without a test for None. The node then
                  // reports AWS and m5.large with zero cores and memory.
                  self.attr("instance_type_def") =
                      truthy(a[3]) ? py::reinterpret_borrow<py::object>(a[3])
                                   : global("CloudInstanceTypeDef").attr("get_empty")();
                  self.attr("uuid") = a[4];
                  self.attr("name") = a[5];
                  self.attr("dns_address") = a[6];
                  self.attr("port") = a[7];
                  self.attr("state") = a[8];
                  self.attr("instance_profile_name") = a[9];
                  self.attr("key_pair_name") = a[10];
                  // The attributes from here on are not parameters; they describe a worker that
                  // has not reported yet. While system_stat is None, the properties built on the
                  // statistics answer None. The worker list is created per node, so nodes do not
                  // share it.
                  self.attr("_ready") = py::bool_(false);
                  self.attr("system_stat") = py::none();
                  self.attr("version") = py::none();
                  self.attr("worker_id_list") = py::list();
                  return py::none();
              })
        .property("is_running", state_predicate({"RUNNING"}), nullptr, bool_t)
        .property("is_inactive", state_predicate({"STOPPING", "STOPPED", "SHUTTING_DOWN", "TERMINATED"}), nullptr,
                  bool_t)
        .property("is_active", state_predicate({"STARTING", "RUNNING", "PENDING"}), nullptr, bool_t)
        .property("is_terminated", state_predicate({"TERMINATED"}), nullptr, bool_t)
        .property("can_be_terminated",
                  [](const Args& a) { return py::object(py::bool_(!state_is(a[0], {"SHUTTING_DOWN", "TERMINATED"}))); },
                  nullptr, bool_t)
        .property("can_start", state_predicate({"STOPPED"}, true), nullptr, bool_t)
        .property("can_stop", state_predicate({"RUNNING"}, true), nullptr, bool_t)
        .property("can_reboot", state_predicate({"RUNNING"}, true), nullptr, bool_t)
        .property("can_reset", state_predicate({"RUNNING"}), nullptr, bool_t)
        .method("to_dict", {"self"},
                [](const Args& a) {
                    py::handle self = a[0];
                    py::dict d;
                    d["region"] = self.attr("region").attr("to_dict")();
                    d["instance_id"] = self.attr("instance_id");
                    py::object type = self.attr("instance_type_def");
                    // The type is reduced to its cloud and name, the two values by which
                    // CloudInstances.find looks a type up. Its figures are not written, and
                    // neither are the node's port, ready flag and version.
                    d["instance_type_cloud"] = type.attr("cloud");
                    d["instance_type_name"] = type.attr("instance_type");
                    d["uuid"] = self.attr("uuid");
                    d["name"] = self.attr("name");
                    d["dns_address"] = self.attr("dns_address");
                    // The title as plain text, so the dictionary holds no enumeration member.
                    d["state"] = steal(PyUnicode_FromObject(text(self.attr("state")).ptr()));
                    d["key_pair_name"] = self.attr("key_pair_name");
                    // This is the object the node itself holds, not a copy made here, so a caller
                    // that edits it in the dictionary edits the node's statistics as well.
                    d["system_stat"] = self.attr("system_stat");
                    return py::object(d);
                },
                dict_t);
    {
        // The property is put together by hand from two functions of the same name. Calling setter
        // on a property returns a new property with both parts, so the result of the whole chain
        // must be stored, not the first property.
        py::object getter = cb.function("ready", {"self"}, [](const Args& a) { return py::object(a[0].attr("_ready")); },
                                        bool_t);
        py::object setter = cb.function("ready", {"self", req("ready", bool_t)}, [](const Args& a) {
            // The value is stored as given, without conversion to a bool; get_ready_description
            // goes by its truth value.
            a[0].attr("_ready") = a[1];
            return py::none();
        });
        cb.attr("ready", builtin("property")(getter).attr("setter")(setter));
    }
    cb.property("is_free_tier",
                [](const Args&) -> py::object {
                    // The error comes on reading the property, so a class that does not override
                    // it can still be created. The lambda spells out its return type because it
                    // has no return statement to deduce one from.
                    raise(PyExc_NotImplementedError, "Child node class must implement free tier logic");
                },
                nullptr, bool_t)
        .method("__str__", {"self"},
                [](const Args& a) {
                    py::handle self = a[0];
                    // The instance type contributes its own text, so that part reads like
                    // "instance_type_def: cloud: AWS, instance_type: m5.large".
                    return join({py::str("CloudNode : instance_id : "), text(self.attr("instance_id")),
                                 py::str(", region : "), text(self.attr("region")),
                                 py::str(", instance_type_def: "), text(self.attr("instance_type_def")),
                                 py::str(", state: "), text(self.attr("state"))});
                },
                str_t)
        .method("get_ready_description", {"self"},
                [](const Args& a) { return py::object(py::str(truthy(a[0].attr("ready")) ? "Ready" : "Not Ready")); },
                str_t)
        .property("workers_count",
                  [](const Args& a) {
                      py::object workers = stat_entry(a[0], "WORKER_MEMORY_LIST");
                      // An empty worker list counts as not reported and gives None, not 0.
                      // free_workers passes that None on.
                      if (!workers || !truthy(workers)) return py::object(py::none());
                      Py_ssize_t n = PyObject_Length(workers.ptr());
                      // A negative length means that Python has already set an error, which is
                      // thrown on here instead of being returned as a count.
                      if (n < 0) throw py::error_already_set();
                      return py::object(py::int_(n));
                  },
                  nullptr, opt_int)
        .property("max_workers",
                  [](const Args& a) {
                      py::object v = stat_entry(a[0], "MAX_WORKER_COUNT");
                      // Only a missing entry gives None. Unlike the figures from reported_figure,
                      // a reported maximum of 0 stays 0.
                      if (!v) return py::object(py::none());
                      return to_int(v);
                  },
                  nullptr, opt_int)
        .property("free_workers",
                  [](const Args& a) {
                      py::object max = a[0].attr("max_workers");
                      if (max.is_none()) return py::object(py::none());
                      py::object count = a[0].attr("workers_count");
                      if (count.is_none()) return py::object(py::none());
                      // With a maximum of 4 and three listed workers the answer is 1. Nothing
                      // holds it at zero, so it turns negative when more workers are listed than
                      // the maximum.
                      return steal(PyNumber_Subtract(max.ptr(), count.ptr()));
                  },
                  nullptr, opt_int)
        .property("short_desc",
                  [](const Args& a) {
                      py::handle self = a[0];
                      return join({text(self.attr("region").attr("short_name")), py::str(" "),
                                   text(self.attr("name")), py::str(" ("), text(self.attr("instance_id")),
                                   py::str(")")});
                  },
                  nullptr, str_t)
        .method("get_worker_stat", {"self", req("worker_id", int_t)},
                [](const Args& a) {
                    py::object none_pair = py::make_tuple(py::none(), py::none());
                    py::object workers = stat_entry(a[0], "WORKER_MEMORY_LIST");
                    if (!workers || !truthy(workers)) return none_pair;
                    py::str id_key("worker_id");
                    for (auto entry : py::iter(workers)) {
                        // Entries without an id are skipped, so a single incomplete one does not
                        // spoil the search. The first entry with a matching id decides the answer.
                        if (!py_contains(entry, id_key)) continue;
                        if (!py_equal(entry[id_key], a[1])) continue;
                        // The two figures are looked up independently: an entry with worker_id 3
                        // and process_id 812 but no used_memory gives (812, None). A worker that
                        // is not found gives (None, None), so callers can unpack a pair either
                        // way.
                        py::object pid = py_contains(entry, py::str("process_id"))
                                             ? to_int(entry[py::str("process_id")])
                                             : py::object(py::none());
                        py::object used = py_contains(entry, py::str("used_memory"))
                                              ? to_int(entry[py::str("used_memory")])
                                              : py::object(py::none());
                        return py::object(py::make_tuple(pid, used));
                    }
                    return none_pair;
                },
                import_attr("typing", "Tuple")[py::make_tuple(opt_int, opt_int)])
        .property("free_mem_bytes", [](const Args& a) { return reported_figure(a[0], "FREE_MEMORY"); }, nullptr, opt_int)
        .property("free_mem_gb",
                  [](const Args& a) {
                      py::object bytes = a[0].attr("free_mem_bytes");
                      // As free_mem_bytes turns zero into None, a report of no free memory arrives
                      // here as None and not as 0.0.
                      if (bytes.is_none()) return py::object(py::none());
                      return py_round(steal(PyNumber_TrueDivide(bytes.ptr(), py::float_(kGiB).ptr())), 1);
                  },
                  nullptr, opt_float)
        .property("total_mem_gb",
                  [](const Args& a) {
                      py::object type = a[0].attr("instance_type_def");
                      // The constructor never leaves None here, but the attribute can be set to
                      // None later. With the placeholder type the answer is 0.0, not None.
                      return type.is_none() ? py::object(py::none()) : py::object(type.attr("memory_gb"));
                  },
                  nullptr, opt_float)
        .property("cpu_cores",
                  [](const Args& a) {
                      py::object type = a[0].attr("instance_type_def");
                      return type.is_none() ? py::object(py::none()) : py::object(type.attr("cpu_cores"));
                  },
                  nullptr, opt_int)
        .property("gpu_cores",
                  [](const Args& a) {
                      py::object type = a[0].attr("instance_type_def");
                      return type.is_none() ? py::object(py::none()) : py::object(type.attr("gpu_cores"));
                  },
                  nullptr, opt_int)
        .property("free_mem_percentage",
                  [](const Args& a) {
                      py::object total = a[0].attr("total_mem_gb");
                      if (total.is_none()) return py::object(py::none());
                      py::object free = a[0].attr("free_mem_gb");
                      if (free.is_none()) return py::object(py::none());
                      // The free figure has already been rounded to one decimal, and the share is
                      // rounded again below. With 3.5 free of 16 it is 350 / 16 = 21.875 before
                      // that second rounding. A total of zero gives None, which must not reach
                      // py_round.
                      py::object share = percentage(free, total);
                      return share.is_none() ? share : py_round(share);
                  },
                  nullptr, opt_float)
        .property("disk_total", [](const Args& a) { return reported_figure(a[0], "DISK_TOTAL"); }, nullptr, opt_int)
        .property("disk_free", [](const Args& a) { return reported_figure(a[0], "DISK_FREE"); }, nullptr, opt_int)
        .property("disk_free_percentage",
                  [](const Args& a) {
                      py::object free = a[0].attr("disk_free");
                      if (free.is_none()) return py::object(py::none());
                      py::object total = a[0].attr("disk_total");
                      if (total.is_none()) return py::object(py::none());
                      // Neither figure can be zero here, since reported_figure turns zero into
                      // None. Unlike the memory share, this one is returned unrounded.
                      return percentage(free, total);
                  },
                  nullptr, opt_float)
        .method("__eq__", {"self", "other"},
                [](const Args& a) {
                    // Anything that is not a CloudNode compares as unequal. Two nodes are equal as
                    // soon as their instance ids match, even if their region, state or concrete
                    // class differ.
                    if (!isinstance_of(a[1], global("CloudNode"))) return py::object(py::bool_(false));
                    return py::object(py::bool_(py_equal(a[0].attr("instance_id"), a[1].attr("instance_id"))));
                },
                bool_t)
        .method("has_local_dns", {"self"},
                [](const Args& a) {
                    py::object address = a[0].attr("dns_address");
                    // Anything but text fails as the interpreter's own prefix test would.
                    if (!PyUnicode_Check(address.ptr())) py::object(address.attr("startswith"));
                    // The name needs a test of its own, because the address parser further down
                    // accepts numeric addresses only. The comparison is exact, so "LOCALHOST" does
                    // not match.
                    if (py_equal(address, "localhost")) return py::object(py::bool_(true));
                    Py_ssize_t size = 0;
                    const char* utf8 = PyUnicode_AsUTF8AndSize(address.ptr(), &size);
                    if (!utf8) {
                        // Python text may hold lone surrogates, which UTF-8 cannot express. The
                        // error must be cleared, as returning a value while it is still set would
                        // make the interpreter report a failure.
                        PyErr_Clear();  // not encodable, so no IP address
                        return py::object(py::bool_(false));
                    }
                    std::string text(utf8, static_cast<size_t>(size));
                    if (text.find('\0') != std::string::npos) return py::object(py::bool_(false));
                    return py::object(py::bool_(is_local_ipv4(text)));
                },
                bool_t);
    // The base class answers False to all three, and a subclass overrides those that apply to it.
    // The False of is_k8s is what lets can_start, can_stop and can_reboot depend on the state
    // alone.
    for (const char* name : {"is_local_container", "is_aws_ami", "is_k8s"})
        cb.property(name, [](const Args&) { return py::object(py::bool_(false)); }, nullptr, bool_t);
    // The base class has no token to give and returns None whatever validity is asked for, so
    // callers must be ready for None.
    cb.method("get_jwt_access_token", {"self", opt("token_validity_sec", py::none(), opt_int)},
              [](const Args&) { return py::none(); }, opt_str);
    cb.build();
}

}  // namespace nimbusmodel
