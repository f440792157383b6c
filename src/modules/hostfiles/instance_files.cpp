// The worker's instance folder, its certificate and key files, and removal.
#include "hostfiles.hpp"
#include "qvkit/files.hpp"

namespace hostfiles {
using namespace qvkit;

namespace {

constexpr const char* kRootCaFile = "srv_rootCA.pem";
constexpr const char* kAppUserFile = "app_user.pem";
constexpr const char* kKeyFile = "srv_aws.pem";

py::object os_path(const char* name) { return import_attr("os.path", name); }

bool exists(py::handle path) { return truthy(os_path("exists")(path)); }

// The uuid names a folder, so it must be a UUID in its canonical text form.
void require_canonical_uuid(py::handle uuid) {
    // Stays null when UUID() raises ValueError; the test below reads that as invalid. Other
    // exception types pass through unchanged.
    py::object parsed;
    try {
        parsed = import_attr("uuid", "UUID")(uuid);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    // UUID() also accepts braces, capitals and missing hyphens, so parsing alone is not enough.
    // "12345678123456781234567812345678" parses, but prints as
    // "12345678-1234-5678-1234-567812345678" and is refused. One instance therefore has just one
    // spelling and one folder.
    if (!parsed || !py::str(parsed).equal(uuid))
        raise(PyExc_ValueError, "Invalid instance uuid: " + py::cast<std::string>(py::repr(uuid)));
}

// The Python file object takes over the descriptor and closes it, so the caller must not close it
// again. The last close stands outside the try because buffered text may only reach the disk
// there, and its error has to reach the caller.
void write_fd(py::handle fd, const char* mode, py::handle content) {
    py::object f = import_attr("builtins", "open")(fd, mode);
    try {
        f.attr("write")(content);
    } catch (py::error_already_set&) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

// The mode picks the result type: "rb" gives the exact bytes, "r" gives decoded text with line
// ends translated.
py::object read_file(py::handle path, const char* mode) {
    py::object f = import_attr("builtins", "open")(path, mode);
    py::object content;
    try {
        content = f.attr("read")();
    } catch (py::error_already_set&) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return content;
}

py::object windows_user() {
    // What the command interpreter would put in place of %Username%.
    py::object name = import_attr("os", "environ").attr("get")("USERNAME");
    // An unset and an empty USERNAME both fall back to getpass, since an empty name would turn the
    // icacls grant into a bare ":(R)".
    if (name.is_none() || !truthy(name)) name = import_attr("getpass", "getuser")();
    return py::str(name);
}

// sys.getwindowsversion exists only on Windows, so test is_windows() before calling this.
bool windows_build_below_20000() {
    py::object build = import_attr("sys", "getwindowsversion")().attr("build");
    return py::cast<long long>(build) < 20000;
}

// Both operands must be Python str objects; PyUnicode_Concat returns a new reference, which steal
// takes over.
py::object concat(py::handle a, py::handle b) { return steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

// Runs each argument list in turn (no command interpreter), logging both
// outputs at debug level after the step's prefix.
void run_logged(py::handle self, const std::vector<std::pair<std::string, py::list>>& steps) {
    py::object run = import_attr("subprocess", "run");
    for (const auto& [prefix, cmd] : steps) {
        // No check argument is passed, so a non-zero exit status raises nothing: it is not logged
        // either, and the next step still runs. A program that cannot be started does raise.
        py::object done = run(cmd, py::arg("capture_output") = true);
        py::object out = done.attr("stdout").attr("decode")("utf-8");
        py::object err = done.attr("stderr").attr("decode")("utf-8");
        self.attr("logger").attr("debug")(
            concat(concat(concat(py::str(prefix), out), py::str(" std_err:")), err));
    }
}

// Items stay Python strings: a path may hold characters with no UTF-8 form.
py::list args(std::initializer_list<py::object> items) {
    py::list l;
    for (const auto& item : items) l.append(item);
    return l;
}

}  // namespace

// The methods reach one another through self.attr instead of C++ calls, so a Python override of
// get_instance_dir, for instance, moves the certificate and key paths along with it.
void add_instance_files(ClassBuilder& cls) {
    py::object str_t = import_attr("builtins", "str");
    py::object optional_str = import_attr("typing", "Optional")[str_t];
    py::object tuple3 = import_attr("typing", "Tuple")[py::make_tuple(str_t, str_t, str_t)];

    // Asking for the path also creates the folder, so the path getters below, which all go through
    // here, have that side effect too. The files they name need not exist.
    cls.method("get_instance_dir", {req("self"), req("uuid", str_t)},
               [](const Args& a) {
                   require_text(a[1], "uuid");
                   require_canonical_uuid(a[1]);
                   py::object instances = a[0].attr("basesettings").attr("get_instances_dir")();
                   py::object path = path_join(instances, py::cast<std::string>(a[1]).c_str());
                   // Nothing outside the instances folder is ever created or removed.
                   py::object real_base = os_path("realpath")(instances);
                   // Resolving links on both sides lets the instances folder itself be a link,
                   // while a link standing in for one instance is caught. If <uuid> points to
                   // /srv/other, its resolved parent is /srv, which differs from the resolved
                   // base, and the call fails before anything is created.
                   py::object real_dir = os_path("dirname")(os_path("realpath")(path));
                   if (!real_dir.equal(real_base))
                       raise(PyExc_ValueError, "Instance folder " + py::cast<std::string>(py::repr(path)) +
                                                   " lies outside the instances folder");
                   // exist_ok covers another process creating the folder between the test and this
                   // call.
                   if (!exists(path)) import_attr("os", "makedirs")(path, py::arg("exist_ok") = true);
                   return path;
               },
               str_t);

    cls.method("_get_srv_root_ca_pem_full_path", {req("self"), req("uuid", str_t)},
               [](const Args& a) { return path_join(a[0].attr("get_instance_dir")(a[1]), kRootCaFile); }, str_t);
    cls.method("_get_app_user_pem_full_path", {req("self"), req("uuid", str_t)},
               [](const Args& a) { return path_join(a[0].attr("get_instance_dir")(a[1]), kAppUserFile); }, str_t);
    cls.method("_get_key_pair_pem_instance_full_path", {req("self"), req("uuid", str_t)},
               [](const Args& a) { return path_join(a[0].attr("get_instance_dir")(a[1]), kKeyFile); }, str_t);

    // The order is part of the contract: root CA, app user, key. save_certificates picks the first
    // two by position.
    cls.method("get_certificate_full_paths", {req("self"), req("uuid", str_t)},
               [](const Args& a) {
                   require_text(a[1], "uuid");
                   py::handle self = a[0];
                   py::object ca = self.attr("_get_srv_root_ca_pem_full_path")(a[1]);
                   py::object user = self.attr("_get_app_user_pem_full_path")(a[1]);
                   py::object key = self.attr("_get_key_pair_pem_instance_full_path")(a[1]);
                   return py::object(py::make_tuple(ca, user, key));
               },
               tuple3);

    // The two certificates arrive as text, but the last argument is the path of an existing key
    // file, whose bytes are copied into the instance folder.
    cls.method(
        "save_certificates",
        {req("self"), req("uuid", str_t), req("srv_rootCA_pem", str_t), req("app_user_pem", str_t),
         req("key_pair_full_path", str_t)},
        [](const Args& a) {
            require_text(a[1], "uuid");
            require_text(a[2], "srv_rootCA_pem");
            require_text(a[3], "app_user_pem");
            require_text(a[4], "key_pair_full_path");
            py::handle self = a[0];
            py::tuple paths = self.attr("get_certificate_full_paths")(a[1]);
            py::object key_path = self.attr("_get_key_pair_pem_instance_full_path")(a[1]);
            // Read the key first: a missing key file changes nothing.
            py::object key_bytes = read_file(a[4], "rb");
            py::object os_mod = py::module_::import("os");

            // The new set is written beside the old one (owner-only from the
            // start: the two texts hold private keys too) and then moved over
            // it, so a failure never leaves a mixed set; a failed set's new
            // files go with their TempCopy.
            {
                TempCopy ca(paths[0]);
                // Marked as taken before write_fd, because the file object opened there closes the
                // descriptor itself. The same order holds for the other two copies.
                ca.fd_taken();
                write_fd(ca.fd(), "w", a[2]);
                TempCopy user(paths[1]);
                user.fd_taken();
                write_fd(user.fd(), "w", a[3]);
                TempCopy key(key_path);
                key.fd_taken();
                write_fd(key.fd(), "wb", key_bytes);
                // Owner read only (0400), as ssh refuses a private key that others can access. It
                // is set after the content is written and before the move, so the key never
                // appears under its final name with a wider mode.
                key.chmod(py::cast<int>(import_attr("stat", "S_IRUSR")));

                // A read-only copy cannot be replaced on Windows until its
                // read-only state is undone.
                if (is_windows() && exists(key_path)) self.attr("_update_pem_perm_for_windows_remove")(key_path);
                key.commit();
                ca.commit();
                user.commit();
            }
            // Runs after the commits because icacls has to act on the file under its final name.
            // Build 19045 gets this step, build 22000 does not.
            if (is_windows() && windows_build_below_20000()) self.attr("_update_pem_perm_for_windows")(key_path);
            return py::none();
        });

    // Step 1 drops the inherited access entries; step 2 replaces the user's explicit grants with
    // read, for example "anna:(R)". Without step 1, accounts that inherit access from the folder
    // would keep it. Exceptions propagate to the caller, unlike in the remove counterpart.
    cls.method("_update_pem_perm_for_windows", {req("self"), req("key_pair_pem_instance_full_path", str_t)},
               [](const Args& a) {
                   require_text(a[1], "key_pair_pem_instance_full_path");
                   py::object p = py::reinterpret_borrow<py::object>(a[1]);
                   py::object user = windows_user();
                   run_logged(a[0], {{"Windows setup for .pem, step1: std_out:",
                                      args({py::str("icacls"), p, py::str("/Inheritance:r")})},
                                     {"Windows setup for .pem, step2: std_out:",
                                      args({py::str("Icacls"), p, py::str("/Grant:r"), concat(user, py::str(":(R)"))})}});
                   return py::none();
               });

    // Undoes the read-only state in two places: the access list, where /Grant:r swaps the user's
    // earlier grant for write, and the file's read-only attribute. An ordinary exception is only
    // logged, so saving and deleting carry on and meet any remaining obstacle themselves.
    cls.method("_update_pem_perm_for_windows_remove", {req("self"), req("key_pair_pem_instance_full_path", str_t)},
               [](const Args& a) {
                   require_text(a[1], "key_pair_pem_instance_full_path");
                   py::object p = py::reinterpret_borrow<py::object>(a[1]);
                   try {
                       py::object user = windows_user();
                       run_logged(a[0], {{"Windows remove for .pem, step1: std_out:",
                                          args({py::str("Icacls"), p, py::str("/Grant:r"), concat(user, py::str(":(W)"))})},
                                         {"Windows remove for .pem, step2: std_out:",
                                          args({py::str("attrib"), py::str("-r"), p})}});
                   } catch (py::error_already_set& e) {
                       rethrow_unless_exception(e);
                       // exc_info=True makes logging look up the exception being handled, so the
                       // scope has to enclose the log call.
                       HandledScope handled(e);
                       a[0].attr("logger").attr("error")(
                           concat(concat(py::str("Could not change permissions for "), p), py::str(".")),
                           py::arg("exc_info") = true);
                   }
                   return py::none();
               });

    cls.method("delete_instance_dir", {req("self"), req("uuid", str_t)},
               [](const Args& a) {
                   require_text(a[1], "uuid");
                   py::handle self = a[0];
                   std::string uuid = py::cast<std::string>(a[1]);
                   // Outside the try on purpose of the result: a bad uuid or a folder outside the
                   // base raises to the caller, while later ordinary errors are only logged. For
                   // an instance without a folder, this call creates an empty one that is then
                   // removed.
                   py::object folder = self.attr("get_instance_dir")(a[1]);
                   try {
                       if (is_windows())
                           self.attr("_update_pem_perm_for_windows_remove")(
                               self.attr("_get_key_pair_pem_instance_full_path")(a[1]));
                       // Keep going past what cannot be removed, but remember it.
                       py::list failures;
                       // Capturing the list by value copies only the reference, so the entries
                       // added here show up in the outer failures. Because the callback returns
                       // normally, rmtree goes on to the next entry.
                       py::cpp_function collect([failures](py::object, py::object, py::object exc_info) mutable {
                           failures.append(exc_info);
                       });
                       import_attr("shutil", "rmtree")(folder, py::arg("onerror") = collect);
                       // Success is judged by whether the folder is gone, not by the failures: a
                       // file that something else removed meanwhile counts as a failure yet does
                       // no harm. lexists also notices a dangling link, which exists would miss.
                       if (truthy(os_path("lexists")(folder))) {
                           // The first failure is usually the cause, and later ones, such as
                           // "directory not empty", follow from it. With no failure recorded,
                           // False logs the message without a traceback.
                           py::object exc_info = failures.empty() ? py::object(py::bool_(false)) : py::object(failures[0]);
                           self.attr("logger").attr("error")(
                               "Couldn't delete instance directory. instance uuid: " + uuid,
                               py::arg("exc_info") = exc_info);
                       } else {
                           self.attr("logger").attr("debug")("Deleted instance directory. instance uuid: " + uuid);
                       }
                   } catch (py::error_already_set& e) {
                       rethrow_unless_exception(e);
                       HandledScope handled(e);
                       self.attr("logger").attr("error")("Couldn't delete instance directory. instance uuid: " + uuid,
                                                         py::arg("exc_info") = true);
                   }
                   return py::none();
               });

    // A missing key file gives None instead of an error; an empty one gives an empty string, so
    // callers should tell the two apart.
    cls.method("get_key_pair_pem_content", {req("self"), req("uuid", str_t)},
               [](const Args& a) {
                   require_text(a[1], "uuid");
                   py::object path = a[0].attr("_get_key_pair_pem_instance_full_path")(a[1]);
                   if (!exists(path)) return py::object(py::none());
                   return read_file(path, "r");
               },
               optional_str);
}

}  // namespace hostfiles
