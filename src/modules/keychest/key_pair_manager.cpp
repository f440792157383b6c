// The key pair manager: names of lasting and temporary key pairs, reuse of a
// key file of the current month, up to ten creation tries, deletion in the
// cloud and locally.
#include "keychest.hpp"

#include "qvkit/files.hpp"

#include <string>

namespace keychest {
using namespace qvkit;

namespace {

constexpr int kMaxTryCount = 10;
// How long a launch waits for another one making the month's key pair (up to
// ten creation tries in EC2) before it gives up.
constexpr double kLockWaitSec = 300.0;
constexpr const char* kFinder = "_KeyPairManager__get_file_which_starts_with";

py::object path_fn(const char* name) { return global("os").attr("path").attr(name); }

py::object key_file_name(py::handle key_pair_name) { return py::str(key_pair_name) + py::str(".pem"); }

py::object init(const Args& a) {
    check_str(a[1], "key_pairs_dir");
    py::handle self = a[0];
    self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
    self.attr("cloud_manager") = global("CloudManager")();
    self.attr("key_pairs_dir") = a[1];
    return py::none();
}

// Deletes in the cloud the key pair this call has just made, whose key file
// could not be written: nobody would ever hold its private key. A failure
// here is logged; the caller passes the write's own error on.
void forget_created(py::handle self, py::handle region, py::handle auth, py::handle name) {
    try {
        self.attr("cloud_manager").attr("delete_key_pair")(region, auth, name);
        self.attr("logger").attr("warning")(py::str("Key file not written, deleted keypair from cloud : ") + py::str(name));
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);
        self.attr("logger").attr("warning")(py::str("Key file not written, could not delete keypair from cloud : ") +
                                                py::str(name),
                                            py::arg("exc_info") = true);
    }
}

py::object created(py::handle self, py::handle region, py::handle auth, py::handle name, py::handle material) {
    py::object path = self.attr("_get_key_pair_full_path")(name);
    try {
        write_key_file(path, material);
    } catch (py::error_already_set&) {
        // A key file written whose mode could not be set still holds the key.
        if (!truthy(path_fn("exists")(path))) forget_created(self, region, auth, name);
        throw;
    }
    self.attr("logger").attr("debug")(py::str("Created key_pair and saved to full_path : ") + path);
    return py::make_tuple(name, path, success_result());
}

// The key file of this prefix already in the folder, as the result that
// reuses it; None when there is none.
py::object reuse(py::handle self, py::handle key_pairs_dir, py::handle prefix) {
    py::object found = global("KeyPairManager").attr(kFinder)(key_pairs_dir, prefix);
    if (found.is_none()) return py::none();
    py::object path = path_fn("join")(key_pairs_dir, found);
    if (!truthy(path_fn("exists")(path))) return py::none();
    py::object name = path_fn("basename")(path).attr("replace")(".pem", "");
    self.attr("logger").attr("debug")(py::str("Using key_pair from full_path : ") + path);
    return py::make_tuple(name, path, success_result());
}

py::object create(py::handle self, py::handle region, py::handle auth, py::handle username, py::handle prefix) {
    py::object key_pairs_dir = self.attr("key_pairs_dir");
    py::object unauthorized = global("OPResultErrorCode").attr("UNAUTHORIZED_OPERATION");
    for (int try_count = 1; try_count <= kMaxTryCount; ++try_count) {
        py::object name = self.attr("_create_key_pair_name_with_try_count")(prefix, try_count);
        // Region and user names come from users and cloud tags: a name that
        // would put the key file outside the key folder creates nothing.
        if (!is_single_component(key_file_name(name)))
            raise(PyExc_ValueError,
                  py::cast<std::string>(py::str("Key pair name {!r} cannot name a key file in {!r}")
                                            .attr("format")(name, key_pairs_dir)));
        py::object pair = self.attr("_create_new_key_pair")(region, auth, name, username);
        py::object material = pair[py::int_(0)];
        py::object result = pair[py::int_(1)];
        if (truthy(result.attr("success")) && !material.is_none()) return created(self, region, auth, name, material);
        py::object code = result.attr("error_code");
        if (truthy(code) && code.equal(unauthorized)) return py::make_tuple(py::none(), py::none(), result);
    }
    raise(PyExc_SystemError, "Could not create a new key_pair. You already have 10 key_pairs being used");
}

py::object get_latest(const Args& a) {
    py::handle self = a[0], region = a[1], auth = a[2], username = a[3], is_temp = a[4];
    if (truthy(path_fn("exists")("deploy_mgr2.pem")))
        return py::make_tuple("deploy_mgr2", "/home/ubuntu/.quorvane/deploy_mgr2.pem", success_result());

    py::object prefix = self.attr("_get_latest_key_pair_name_prefix")(region, username, is_temp);
    py::object key_pairs_dir = self.attr("key_pairs_dir");
    py::object reused = reuse(self, key_pairs_dir, prefix);
    if (!reused.is_none()) return reused;
    if (truthy(is_temp)) return create(self, region, auth, username, prefix);
    // Launches racing in a fresh month, in this process or another, make one
    // lasting key pair: each makes it only while holding the key folder's
    // lock, after looking again for the file of one made meanwhile.
    FileLock folder_lock(py::cast<std::string>(global("os").attr("fsencode")(key_pairs_dir)), true, kLockWaitSec);
    reused = reuse(self, key_pairs_dir, prefix);
    if (!reused.is_none()) return reused;
    return create(self, region, auth, username, prefix);
}

py::object is_key_pair_temp(const Args& a) {
    return a[0].attr("startswith")(global("KeyPairManager").attr("TEMP_START_STR"));
}

py::object delete_key_pair(const Args& a) {
    check_str(a[3], "key_pair_name");
    py::handle self = a[0], name = a[3];
    py::object logger = self.attr("logger");
    self.attr("cloud_manager").attr("delete_key_pair")(a[1], a[2], name);
    logger.attr("debug")(py::str("Deleted keypair from cloud : ") + py::str(name));
    py::object path = self.attr("_get_key_pair_full_path")(name);
    if (!is_single_component(key_file_name(name))) {
        logger.attr("warning")(py::str("Key pair name does not name a key file, nothing removed locally : ") +
                               py::str(path));
        return py::none();
    }
    if (!truthy(path_fn("exists")(path))) return py::none();
    remove_key_file(logger, path);
    logger.attr("warning")(py::str("Deleted keypair from local path : ") + py::str(path));
    return py::none();
}

py::object full_path(const Args& a) {
    check_str(a[1], "key_pair_name");
    return path_fn("join")(a[0].attr("key_pairs_dir"), key_file_name(a[1]));
}

py::object name_with_try_count(const Args& a) {
    check_str(a[0], "key_pair_name_prefix");
    if (a[1].equal(py::int_(1))) return py::reinterpret_borrow<py::object>(a[0]);
    return a[0] + py::str("_") + py::str(a[1]);
}

py::object latest_prefix(const Args& a) {
    py::object now = global("datetime").attr("datetime").attr("now")();
    return global("KeyPairManager")
        .attr("_get_key_pair_name_prefix_for")(a[1], a[2], now.attr("year"), now.attr("month"), a[3]);
}

py::object file_which_starts_with(const Args& a) {
    check_str(a[0], "folder_path");
    check_str(a[1], "file_name_starts_with");
    for (py::handle entry : global("os").attr("listdir")(a[0]))
        if (truthy(entry.attr("startswith")(a[1]))) return py::reinterpret_borrow<py::object>(entry);
    return py::none();
}

py::object create_new(const Args& a) {
    check_str(a[3], "key_pair_name");
    check_str(a[4], "username");
    return a[0].attr("cloud_manager").attr("create_key_pair")(a[1], a[2], a[3], a[4]);
}

py::object prefix_for(const Args& a) {
    py::object cls = global("KeyPairManager");
    py::object start = cls.attr("START_STR");
    py::object ending = py::str("");
    if (truthy(a[4])) {
        start = cls.attr("TEMP_START_STR");
        ending = py::str("_") + py::str(global("uuid").attr("uuid4")());
    }
    py::object region_name = a[0].attr("name");
    py::list parts;
    for (py::handle part : {py::handle(start), py::handle(region_name), a[1], a[2], a[3]}) parts.append(py::str(part));
    return py::str("_").attr("join")(parts) + ending;
}

}  // namespace

void register_key_pair_manager(py::module_& m) {
    py::object no = py::bool_(false);
    ClassBuilder cb(m, "KeyPairManager");
    cb.attr("START_STR", py::str("quorvane"));
    cb.attr("TEMP_START_STR", py::str("temp_quorvane"));
    cb.method("__init__", {"self", "key_pairs_dir"}, init);
    cb.method("get_latest_key_pair_name_and_path", {"self", "region", "auth", "username", opt("is_temp", no)},
              get_latest);
    // None reaches startswith and fails there with AttributeError, as callers expect.
    cb.staticmethod("is_key_pair_temp", {req("key_pair_name").text().or_none()}, is_key_pair_temp);
    cb.method("delete_key_pair", {"self", "region", "auth", "key_pair_name"}, delete_key_pair);
    cb.method("_get_key_pair_full_path", {"self", "key_pair_name"}, full_path);
    cb.staticmethod("_create_key_pair_name_with_try_count", {"key_pair_name_prefix", "try_count"},
                    name_with_try_count);
    cb.method("_get_latest_key_pair_name_prefix", {"self", "region", "username", "is_temp"}, latest_prefix);
    // A private static operation: stored under its mangled name, named as written.
    py::object finder = cb.function("__get_file_which_starts_with", {"folder_path", "file_name_starts_with"},
                                    file_which_starts_with);
    cb.attr(kFinder, import_attr("builtins", "staticmethod")(finder));
    cb.method("_create_new_key_pair", {"self", "region", "auth", "key_pair_name", "username"}, create_new);
    cb.staticmethod("_get_key_pair_name_prefix_for", {"region", "username", "year", "month", "is_temp"},
                    prefix_for);
    cb.build();
}

}  // namespace keychest
