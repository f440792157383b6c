// The list of cloud account configurations and its default, read from and
// written to the process-wide settings object at every call.
#include "nimbussettings.hpp"
#include "qvkit/files.hpp"

namespace nimbussettings {
using namespace qvkit;

namespace {

py::object cloud_conf() { return global("CloudConf"); }

// _startup comes last because it uses both the settings and the logger assigned above it.
py::object manager_init(const Args& a) {
    py::handle self = a[0];
    self.attr("basesettings") = global("basesettings_glbl");
    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    self.attr("_startup")();
    return py::none();
}

// Readies the default configuration's credentials. Errors that rethrow_unless_exception does not
// pass on are logged, so a bad default configuration does not stop the manager from being created.
py::object startup(const Args& a) {
    py::handle self = a[0];
    try {
        py::object conf = self.attr("get_default_nimbussettings")();
        if (conf.is_none() || conf.attr("cloud_auth").is_none()) return py::none();
        self.attr("_startup_with")(conf);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        // Opened before the log call, since exc_info=True makes the logger report the exception
        // being handled at that moment.
        HandledScope handled(e);
        self.attr("logger").attr("error")("Could not startup CloudConfManager", py::arg("exc_info") = true);
    }
    return py::none();
}

// Only SSOError is turned into a warning; any other error goes to the caller. _startup logs such
// an error, while from_profile lets it out.
py::object startup_with(const Args& a) {
    try {
        a[1].attr("cloud_auth").attr("get_ready")();
    } catch (py::error_already_set& e) {
        if (!e.matches(global("SSOError"))) throw;
        a[0].attr("logger").attr("warning")("SSO Login feature is disabled.");
    }
    return py::none();
}

// None has two meanings here: no default configuration is set, or the stored one could not be
// built. Only the logged warning tells them apart.
py::object default_conf(const Args& a) {
    py::handle self = a[0];
    try {
        return cloud_conf().attr("from_conf_dict")(self.attr("basesettings").attr("cloud_default_config"));
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);
        self.attr("logger").attr("warning")("Could not get default cloud conf", py::arg("exc_info") = true);
        return py::none();
    }
}

// Builds new CloudConf objects at each call, so changing one has no effect on the settings until
// the list goes back through set_cloud_config_list. An entry that cannot be built raises out of
// here, unlike in default_conf.
py::object conf_list(const Args& a) {
    py::object stored = a[0].attr("basesettings").attr("cloud_config_list");
    py::list out;
    if (stored.is_none()) return out;
    py::object from_dict = cloud_conf().attr("from_conf_dict");
    for (auto d : stored) out.append(from_dict(d));
    return out;
}

// Returns the first match in stored order, so when several accounts share a region the earliest
// one wins.
py::object conf_for_region(const Args& a) {
    py::list confs = a[0].attr("get_cloud_config_list")();
    for (auto conf : confs) {
        int same = PyObject_RichCompareBool(py::object(conf.attr("cloud_region")).ptr(), a[1].ptr(), Py_EQ);
        // The comparison runs Python code and answers -1 when that raises, which must not be taken
        // for a match.
        if (same < 0) throw py::error_already_set();
        if (same) return py::reinterpret_borrow<py::object>(conf);
    }
    return py::none();
}

// Held across a change of the accounts and their default: other processes'
// changes are read from the file under it, and none comes in between.
std::string settings_file(py::handle self) {
    return py::cast<std::string>(self.attr("basesettings").attr("get_config_file_path")());
}

// Replaces the whole stored list. A default_index of None leaves the stored index alone, so a
// caller that changes positions must pass the new index itself.
py::object set_list(const Args& a) {
    py::handle self = a[0];
    FileLock file_lock(settings_file(self));
    py::list dicts;
    // All dictionaries are made before the first setting is assigned, so a configuration that
    // fails to convert leaves the stored list unchanged.
    for (auto conf : a[1]) dicts.append(conf.attr("to_conf_dict")());
    py::object settings = self.attr("basesettings");
    settings.attr("cloud_config_list") = dicts;
    if (!a[2].is_none()) settings.attr("cloud__default_config_index") = a[2];
    return py::none();
}

py::object delete_conf(const Args& a) {
    py::handle self = a[0];
    py::handle target = a[1];
    py_assert(!target.is_none(), "You must provide a cloud conf to delete");
    // Keeps the read, the search and the write in one locked stretch. set_cloud_config_list locks
    // the same file again while this lock is held, so FileLock has to allow nesting.
    FileLock file_lock(settings_file(self));
    // Two separate lists: confs loses the entry and is written back, while stored keeps its full
    // length for the search and for the index check further down.
    py::list confs = self.attr("get_cloud_config_list")();
    py::list stored = self.attr("get_cloud_config_list")();
    long position = -1;
    bool was_default = false;
    py::object default_index;
    for (size_t i = 0; i < stored.size(); ++i) {
        // Equality is CloudConf's own, so the target need not be the same object. The loop stops
        // at the first equal entry, and later duplicates stay in the list.
        int same = PyObject_RichCompareBool(stored[i].ptr(), target.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) continue;
        position = static_cast<long>(i);
        // Read only once a match is found; the return for a negative position keeps the code below
        // from using it while it is still empty.
        default_index = self.attr("basesettings").attr("cloud__default_config_index");
        was_default = truthy(py::int_(position).attr("__eq__")(default_index));
        break;
    }
    if (position < 0) return py::bool_(false);
    if (PySequence_DelItem(confs.ptr(), position) < 0) throw py::error_already_set();

    py::object new_default = py::none();
    if (was_default) {
        // With the default gone, the first remaining configuration takes its place; -1 marks an
        // empty list.
        new_default = py::int_(confs.empty() ? -1 : 0);
    } else if (PyLong_Check(default_index.ptr())) {
        // The list closes up: a default behind the removed one moves down with
        // its configuration. An index that named no configuration stays as it is.
        long index = py::cast<long>(default_index);
        // With three configurations and default 2, deleting position 0 gives 1. With default 0,
        // deleting position 2 keeps new_default at None, and the stored index is not written.
        if (position < index && index < static_cast<long>(stored.size())) new_default = py::int_(index - 1);
    }
    self.attr("set_cloud_config_list")(confs, new_default);
    return py::bool_(true);
}

// The new configuration is readied and returned but not added to the stored list. It has the
// default cloud "AWS" and no region, and it is returned even when its SSO login only produced a
// warning.
py::object from_profile(const Args& a) {
    check_str(a[1], "profile");
    py::object conf = cloud_conf()(py::arg("profile") = a[1]);
    a[0].attr("_startup_with")(conf);
    return conf;
}

}  // namespace

void register_manager(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object typing = py::module_::import("typing");
    // Needs CloudConf already on the module, so register_cloud_conf must run first. CloudRegion,
    // read further down, must be there as well.
    py::object conf_t = m.attr("CloudConf");
    py::object opt_conf = typing.attr("Optional")[conf_t];

    ClassBuilder cb(m, "CloudConfManager");
    cb.method("__init__", {"self"}, manager_init)
        .method("_startup", {"self"}, startup)
        .method("_startup_with", {"self", req("nimbussettings", conf_t)}, startup_with)
        .method("get_default_nimbussettings", {"self"}, default_conf, opt_conf)
        .method("get_nimbussettings", {"self", req("region", m.attr("CloudRegion"))}, conf_for_region, opt_conf)
        .method("get_cloud_config_list", {"self"}, conf_list, typing.attr("List")[conf_t])
        .method("set_cloud_config_list",
                {"self", req("nimbussettings_list", typing.attr("List")[conf_t]).list(),
                 opt("default_index", py::none(), typing.attr("Optional")[builtins.attr("int")])},
                set_list)
        .method("delete_cloud_config", {"self", req("nimbussettings", conf_t)}, delete_conf, builtins.attr("bool"))
        .method("from_profile", {"self", req("profile", str_t)}, from_profile, conf_t);
    cb.build();
}

}  // namespace nimbussettings
