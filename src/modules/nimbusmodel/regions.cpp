// Regions (one record, four kinds) and the registry of available regions.
#include "nimbusmodel.hpp"

namespace nimbusmodel {
using namespace qvkit;

namespace {

// The cloud is not part of a row, because AWSRegion supplies "AWS" itself.
struct AwsRegionRow {
    const char* name;
    const char* long_name;
    const char* short_name;
};

// The AWS regions offered for Cloud Workers, in the order users see them.
constexpr AwsRegionRow kAwsRegions[] = {
    {"us-east-1", "AWS US East (N. Virginia)", "AWS N. Virginia"},
    {"us-east-2", "AWS US East (Ohio)", "AWS Ohio"},
    {"us-west-1", "AWS US West (N. California)", "AWS N. California"},
    {"us-west-2", "AWS US West (Oregon)", "AWS Oregon"},
    {"af-south-1", "AWS Africa (Cape Town)", "AWS Africa"},
    {"ap-east-1", "AWS Asia Pacific (Hong Kong)", "AWS Hong Kong"},
    {"ap-south-1", "AWS Asia Pacific (Mumbai)", "AWS Mumbai"},
    {"ap-northeast-3", "AWS Asia Pacific (Osaka)", "AWS Osaka"},
    {"ap-northeast-2", "AWS Asia Pacific (Seoul)", "AWS Seoul"},
    {"ap-southeast-1", "AWS Asia Pacific (Singapore)", "AWS Singapore"},
    {"ap-southeast-2", "AWS Asia Pacific (Sydney)", "AWS Sydney"},
    {"ap-northeast-1", "AWS Asia Pacific (Tokyo)", "AWS Tokyo"},
    {"ca-central-1", "AWS Canada (Central)", "AWS Canada"},
    {"eu-central-1", "AWS Europe (Frankfurt)", "AWS Frankfurt"},
    {"eu-central-2", "AWS Europe (Zurich)", "AWS Zurich"},
    {"eu-west-1", "AWS Europe (Ireland)", "AWS Ireland"},
    {"eu-west-2", "AWS Europe (London)", "AWS London"},
    {"eu-south-1", "AWS Europe (Milan)", "AWS Milan"},
    {"eu-south-2", "AWS Europe (Spain)", "AWS Spain"},
    {"eu-west-3", "AWS Europe (Paris)", "AWS Paris"},
    {"eu-north-1", "AWS Europe (Stockholm)", "AWS Stockholm"},
    {"me-south-1", "AWS Middle East (Bahrain)", "AWS Bahrain"},
    {"me-central-1", "AWS Middle East (UAE)", "AWS UAE"},
    {"sa-east-1", "AWS South America (S\xC3\xA3o Paulo)", "AWS S\xC3\xA3o Paulo"},
    {"us-gov-east-1", "AWS US GovCloud (East)", "AWS US GovCloud East"},
    {"us-gov-west-1", "AWS US GovCloud (West)", "AWS US GovCloud West"},
};

// Joins both texts with a dash and returns the MD5 digest as 32 hex digits. For the first AWS
// region the hashed text is "AWS-us-east-1". The result identifies a region across calls, so
// changing the separator or the order of the parts changes every key.
py::object md5_hex(py::handle left, py::handle right) {
    py::object key = join({text(left), py::str("-"), text(right)});
    return global("hashlib").attr("md5")(key.attr("encode")("utf-8")).attr("hexdigest")();
}

py::object regions() { return global("CloudRegions"); }

// Calls the base constructor unbound, so the type checks and the four assignments stay in one
// place for all the region kinds.
void init_region(py::handle self, py::handle cloud, py::handle name, py::handle long_name, py::handle short_name) {
    global("CloudRegion").attr("__init__")(self, cloud, name, long_name, short_name);
}

// The kind flag a region class answers True; the others stay the base's False.
void flag(ClassBuilder& cb, const char* name, bool value) {
    // The value is captured by copy because the getter outlives this call.
    cb.property(name, [value](const Args&) { return py::object(py::bool_(value)); }, nullptr, builtin("bool"));
}

// Stores the cache under the registry lock (3 seconds at most).
void store_region_list(py::handle value) {
    py::object cls = regions();
    // The lock is a plain threading.Lock, which cannot be taken twice by the same thread. Code
    // that already holds it must not call this function.
    LockGuard guard(cls.attr("_region_list_lock"), 3.0);
    cls.attr("_region_list") = value;
}

}  // namespace

void register_regions(py::module_& m) {
    py::object str_t = builtin("str");
    py::object bool_t = builtin("bool");
    py::object dict_t = builtin("dict");

    ClassBuilder base(m, "CloudRegion");
    base.method("__init__",
                {req("self"), req("cloud", str_t), req("name", str_t), req("long_name", str_t),
                 req("short_name", str_t)},
                [](const Args& a) {
                    const char* names[] = {"cloud", "name", "long_name", "short_name"};
                    // All four arguments are checked before the first one is stored, so a bad
                    // argument leaves the object without any of the new values.
                    for (size_t i = 0; i < 4; ++i) check_str(a[i + 1], names[i]);
                    for (size_t i = 0; i < 4; ++i) a[0].attr(names[i]) = a[i + 1];
                    return py::none();
                })
        .method("to_dict", {"self"},
                [](const Args& a) {
                    py::dict d;
                    for (const char* key : {"cloud", "name", "long_name", "short_name"}) d[key] = a[0].attr(key);
                    return py::object(d);
                },
                dict_t)
        .staticmethod("from_dict", {req("d", dict_t).dict()},
                      [](const Args& a) {
                          check_dict(a[0], "d");
                          py::dict kwargs;
                          // These are the same four keys that to_dict writes. All are required,
                          // and a missing one raises KeyError.
                          for (const char* key : {"cloud", "name", "long_name", "short_name"})
                              kwargs[key] = item(a[0], key);
                          // The result is a CloudRegion, not the derived class that was saved. A
                          // saved AWSRegion comes back with the same four texts but with is_aws
                          // False, so code handling restored regions has to go by the cloud text.
                          return steal(PyObject_Call(global("CloudRegion").ptr(), py::tuple().ptr(), kwargs.ptr()));
                      })
        .method("__str__", {"self"},
                [](const Args& a) {
                    return join({py::str("cloud: "), text(a[0].attr("cloud")), py::str(", name : "),
                                 text(a[0].attr("name"))});
                },
                str_t);
    // The base answers False to every kind question, and each derived class overrides just its own
    // flag. Callers can thus ask any region any of the four.
    for (const char* name : {"is_local", "is_local_container", "is_aws", "is_k8s"}) flag(base, name, false);
    base.property("hash_key", [](const Args& a) { return md5_hex(a[0].attr("cloud"), a[0].attr("name")); }, nullptr,
                  str_t)
        .method("__eq__", {"self", "o"},
                [](const Args& a) {
                    // Any CloudRegion is accepted, derived or not, so an AWSRegion equals the
                    // plain region read back from its dictionary. Cloud and name are compared with
                    // case, and the long and short names play no part.
                    if (!isinstance_of(a[1], global("CloudRegion"))) return py::object(py::bool_(false));
                    if (!py_equal(a[0].attr("cloud"), a[1].attr("cloud"))) return py::object(py::bool_(false));
                    return py::object(py::bool_(py_equal(a[0].attr("name"), a[1].attr("name"))));
                },
                bool_t);
    // The built class is needed as the base of the four kinds below.
    py::object base_cls = base.build();

    ClassBuilder aws(m, "AWSRegion", py::make_tuple(base_cls));
    aws.method("__init__", {req("self"), req("name", str_t), req("long_name", str_t), req("short_name", str_t)},
               [](const Args& a) {
                   check_str(a[1], "name");
                   check_str(a[2], "long_name");
                   check_str(a[3], "short_name");
                   init_region(a[0], py::str("AWS"), a[1], a[2], a[3]);
                   return py::none();
               });
    flag(aws, "is_aws", true);
    aws.build();

    ClassBuilder container(m, "LocalContainerRegion", py::make_tuple(base_cls));
    container.method("__init__", {"self"}, [](const Args& a) {
        // This region and LocalRegion share the cloud "local" and differ in name, "container"
        // against "local". A test on the cloud text alone cannot separate them, but the flags and
        // the name can.
        init_region(a[0], py::str("local"), py::str("container"), py::str("Local Container"), py::str("Container"));
        return py::none();
    });
    flag(container, "is_local_container", true);
    container.build();

    ClassBuilder local(m, "LocalRegion", py::make_tuple(base_cls));
    local.method("__init__", {"self"}, [](const Args& a) {
        init_region(a[0], py::str("local"), py::str("local"), py::str("Local File System"), py::str("Local"));
        return py::none();
    });
    flag(local, "is_local", true);
    local.build();

    ClassBuilder k8s(m, "K8sRegion", py::make_tuple(base_cls));
    k8s.method("__init__",
               {req("self"), req("k8s_config", m.attr("K8sConfig")), opt("name", py::str("k8s"), str_t),
                opt("long_name", py::str("k8s"), str_t), opt("short_name", py::str("k8s"), str_t)},
               [](const Args& a) {
                   check_str(a[2], "name");
                   check_str(a[3], "long_name");
                   check_str(a[4], "short_name");
                   // The cloud is fixed to "k8s", while the name comes from the caller. When the
                   // registry makes these objects, the name is the region name of the cluster's
                   // configuration.
                   init_region(a[0], py::str("k8s"), a[2], a[3], a[4]);
                   // Kept on the region because hash_key reads the address and email from it each
                   // time it is asked.
                   a[0].attr("k8s_config") = a[1];
                   return py::none();
               });
    flag(k8s, "is_k8s", true);
    // Replaces the base key of cloud and name. Two clusters may carry the same region name, and
    // hashing address and email still gives them different keys as long as one of the two differs.
    k8s.property("hash_key",
                 [](const Args& a) {
                     py::object conf = a[0].attr("k8s_config");
                     return md5_hex(conf.attr("host_url"), conf.attr("email"));
                 },
                 nullptr, str_t);
    k8s.build();
}

void register_region_registry(py::module_& m) {
    py::object str_t = builtin("str");
    py::object bool_t = builtin("bool");
    py::object list_t = import_attr("typing", "List");
    py::object region_t = m.attr("CloudRegion");

    ClassBuilder cb(m, "CloudRegions");
    // None means that the list has not been built; an empty list would count as a valid cache. The
    // list and its lock are class attributes, so the whole process shares one of each.
    cb.attr("_region_list", py::none())
        .attr("_region_list_lock", m.attr("threading").attr("Lock")())
        .staticmethod("get_aws_regions", {},
                      [](const Args&) {
                          py::object cls = global("AWSRegion");
                          py::list out;
                          // Every call makes a new list of new objects in table order. The order
                          // matters beyond display, since get_default_aws_region takes the entry
                          // at index 0, us-east-1.
                          for (const auto& row : kAwsRegions)
                              out.append(cls(py::str(row.name), py::str(row.long_name), py::str(row.short_name)));
                          return py::object(out);
                      },
                      list_t[m.attr("AWSRegion")])
        .staticmethod("get_k8s_regions", {},
                      [](const Args&) {
                          py::list out;
                          py::object cls = global("K8sRegion");
                          // Reads the configuration afresh on each call and makes one region per
                          // configured cluster, in configuration order.
                          for (auto conf : py::iter(global("basesettings_glbl").attr("k8s_config_list"))) {
                              py::object region_name = conf.attr("region_name");
                              py::object long_name;
                              // With a region name the long name combines both texts: cluster
                              // "alpha" in region "east" gives "alpha (east)". Otherwise the
                              // cluster name stands alone.
                              if (truthy(region_name) && PyObject_Length(region_name.ptr()) > 0) {
                                  long_name = join({text(conf.attr("cluster_name")), py::str(" ("),
                                                    text(conf.attr("region_name")), py::str(")")});
                              } else {
                                  // PyObject_Length returns -1 with an error set when the object
                                  // has no length, and that also lands in this branch. The pending
                                  // error must be thrown before more Python calls are made. A
                                  // falsy region name skips the length call and leaves no error.
                                  if (PyErr_Occurred()) throw py::error_already_set();
                                  long_name = conf.attr("cluster_name");
                              }
                              out.append(cls(py::arg("k8s_config") = conf, py::arg("name") = conf.attr("region_name"),
                                             py::arg("long_name") = long_name,
                                             py::arg("short_name") = conf.attr("region_name")));
                          }
                          return py::object(out);
                      },
                      list_t[m.attr("K8sRegion")])
        .staticmethod("get_available_regions_list", {},
                      [](const Args&) {
                          py::object cls = regions();
                          py::object cached = cls.attr("_region_list");
                          // The cached list itself is handed out, not a copy, so callers share one
                          // object and must not change it unless they mean to change it for
                          // everybody.
                          if (!cached.is_none()) return cached;
                          py::list built;
                          // Fixes the order of the list: the local container, then the Kubernetes
                          // clusters, then AWS. LocalRegion is not included and is obtained from
                          // get_local_region instead.
                          built.append(global("LocalContainerRegion")());
                          py::object k8s = cls.attr("get_k8s_regions")();
                          built.attr("extend")(k8s);
                          built.attr("extend")(global("copy")(cls.attr("get_aws_regions")()));
                          // Stored only once it is complete, so an error while building leaves the
                          // cache as None and the next call tries again. Clusters are read at
                          // build time alone; after a change to their configuration,
                          // reset_region_list is needed before they show up here.
                          cls.attr("_set_region_list")(built);
                          return py::object(built);
                      },
                      list_t[region_t])
        .staticmethod("get_local_container_region", {},
                      [](const Args&) {
                          // With the setting off the answer is None rather than an error, so
                          // callers must test the result. Only this method looks at the setting;
                          // the available list contains the container region either way.
                          if (!truthy(global("basesettings_glbl").attr("cloud__local_container_enabled")))
                              return py::object(py::none());
                          return py::object(regions().attr("find")("local", "container"));
                      },
                      ann_optional(region_t))
        .staticmethod("_set_region_list", {req("region_list", list_t[region_t])},
                      [](const Args& a) {
                          store_region_list(a[0]);
                          return py::none();
                      })
        .staticmethod("reset_region_list", {},
                      [](const Args&) {
                          // Clears the cache so that the next request builds a new list. Lists
                          // already handed out stay as they are.
                          store_region_list(py::none());
                          return py::none();
                      })
        .staticmethod("find_with_hash_key", {req("hash_key", str_t)},
                      [](const Args& a) {
                          check_str(a[0], "hash_key");
                          // Asks each region for its own hash_key, so Kubernetes regions match on
                          // address and email and the others on cloud and name. An unknown key
                          // gives None, whereas find raises SystemError for an unknown name.
                          for (auto region : py::iter(regions().attr("get_available_regions_list")()))
                              if (py_equal(region.attr("hash_key"), a[0])) return py::reinterpret_borrow<py::object>(region);
                          return py::object(py::none());
                      },
                      ann_optional(region_t))
        .staticmethod("find", {req("cloud", str_t), req("region_name", str_t)},
                      [](const Args& a) {
                          check_str(a[0], "cloud");
                          check_str(a[1], "region_name");
                          // Case is ignored, so "aws" with "US-EAST-1" finds us-east-1. The text
                          // is matched against the short technical name, not against the long or
                          // short titles.
                          return find_in_catalogue(regions().attr("get_available_regions_list")(), "name", a[0], a[1]);
                      },
                      region_t)
        .staticmethod("get_local_region", {}, [](const Args&) { return global("LocalRegion")(); }, region_t)
        .staticmethod("get_default_aws_region", {},
                      [](const Args&) { return py::object(regions().attr("get_aws_regions")()[py::int_(0)]); },
                      m.attr("AWSRegion"))
        .staticmethod("are_region_lists_same",
                      {req("region_list1", list_t[region_t]), req("region_list2", list_t[region_t])},
                      [](const Args& a) {
                          // None or an empty list on either side gives False, even when both are
                          // empty.
                          if (!truthy(a[0]) || !truthy(a[1])) return py::object(py::bool_(false));
                          Py_ssize_t n = PyObject_Length(a[0].ptr());
                          Py_ssize_t n2 = PyObject_Length(a[1].ptr());
                          // A negative length means that the object has no usable length and a
                          // Python error is pending, which is passed on here.
                          if (n < 0 || n2 < 0) throw py::error_already_set();
                          if (n != n2) return py::object(py::bool_(false));
                          for (Py_ssize_t i = 0; i < n; ++i) {
                              // Compares position by position, so the same regions in another
                              // order count as different. Using hash_key instead of == means that
                              // a Kubernetes cluster with a new address or email makes the lists
                              // differ even if its region name is unchanged.
                              py::object left = a[0][py::int_(i)].attr("hash_key");
                              py::object right = a[1][py::int_(i)].attr("hash_key");
                              if (!py_equal(left, right)) return py::object(py::bool_(false));
                          }
                          return py::object(py::bool_(true));
                      },
                      bool_t);
    cb.build();
}

}  // namespace nimbusmodel
