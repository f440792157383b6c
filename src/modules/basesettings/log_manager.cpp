// Logging set-up: the configuration folder, logging configured from
// core.conf, and loggers that carry the shared extra fields.
#include "basesettings.hpp"

namespace basesettings {
using namespace qvkit;

namespace {

constexpr const char* kNotice =
    "There was a problem reading configuration file. The original configuration file will be restored, "
    "please restart the app. ";

void file_config(const std::string& path) {
    // The settings object writes core.conf as UTF-8; read it the same way here,
    // or a non-ASCII setting under another locale encoding would have the whole
    // user copy moved aside at the next start.
    import_attr("logging.config", "fileConfig")(path, py::arg("disable_existing_loggers") = false,
                                                py::arg("encoding") = "utf-8");
}

// Absent or empty: an empty user copy is as good as none.
bool missing_or_empty(py::handle os_path, const std::string& path) {
    if (!truthy(os_path.attr("exists")(path))) return true;
    return py::cast<long long>(os_path.attr("getsize")(path)) == 0;
}

void log_manager_init(const Args& a) {
    py::handle self = a[0];
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object core_def = import_attr("quorvanecore.basetypes", "CoreDef");
    py::object os_helper = import_attr("quorvanecore.toolbelt", "OSHelper");

    std::string home = text_of(import_attr("pathlib", "Path").attr("home")());
    std::string folder = py::cast<std::string>(os_path.attr("join")(home, core_def.attr("CONFIG_DIR")));
    if (!truthy(os_path.attr("exists")(folder))) {
        os.attr("makedirs")(folder);
        try {
            // OSHelper runs attrib with an argument list, never through a shell.
            if (truthy(os_helper.attr("is_windows")())) os_helper.attr("make_windows_file_hidden")(folder);
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
            print_err("Could not hide folder " + folder + "\n" + text_of(e.value()));
        }
    }
    std::string logs = py::cast<std::string>(os_path.attr("join")(folder, "logs"));
    if (!truthy(os_path.attr("exists")(logs))) os.attr("makedirs")(logs);

    std::string file_name = py::cast<std::string>(global("BASESETTINGS"));
    std::string user_copy = py::cast<std::string>(os_path.attr("join")(folder, file_name));
    std::string shipped_copy = py::cast<std::string>(os_path.attr("join")(module_dir(), file_name));
    std::string path = missing_or_empty(os_path, user_copy) ? shipped_copy : user_copy;

    try {
        file_config(path);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);  // the SystemError below chains to it, as in an except block
        std::string error = text_of(e.value());
        print_err("Could not read config file " + path + "  " + error);
        if (path != shipped_copy) {
            // Only the file name changes: ".conf" in a folder name stays as it is.
            std::string tag = py::cast<std::string>(import_attr("time", "strftime")("%Y.%m.%d.%H.%M.%S"));
            py::object base = os_path.attr("basename")(user_copy).attr("replace")(".conf", ".");
            std::string backup = py::cast<std::string>(
                os_path.attr("join")(os_path.attr("dirname")(user_copy), py::str(text_of(base) + tag + ".backup.conf")));
            os.attr("rename")(user_copy, backup);
            file_config(shipped_copy);
            raise(PyExc_SystemError,
                  std::string(kNotice) + "\nYour existing configuration is backed up to\n" + backup + "\nError: " + error);
        }
    }

    py::dict extras;
    for (const char* key : {"user_name", "node_instance_id", "node_region", "node_instance_type", "node_address",
                            "client_ip"})
        extras[key] = py::none();
    self.attr("extras") = extras;
    self.attr("logger") = py::none();
}

bool debug_switch_on() {
    py::object environ = import_attr("os", "environ");
    if (!environ.contains("DEBUG_MODE")) return false;
    py::object v = py::str(environ["DEBUG_MODE"]).attr("strip")();
    v = v.attr("replace")("'", "").attr("replace")("\"", "").attr("lower")();
    return text_of(v) == "true";
}

py::object get_logger(const Args& a) {
    py::handle self = a[0];
    py::handle log_name = a[1];
    py::object adapter = import_attr("logging", "LoggerAdapter")(import_attr("logging", "getLogger")(log_name),
                                                                 self.attr("extras"));
    self.attr("logger") = adapter;
    try {
        if (debug_switch_on()) {
            bool main_or_root = py::isinstance<py::str>(log_name) &&
                                (text_of(log_name) == "root" || text_of(log_name) == "quorvane");
            if (main_or_root) adapter.attr("logger").attr("setLevel")("DEBUG");
        }
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        print_err("Could not set debug mode using os environ " + text_of(e.value()));
    }
    return adapter;
}

}  // namespace

void register_log_manager(py::module_& m) {
    py::object optional_str = import_attr("typing", "Optional")[builtin("str")];
    ClassBuilder lm(m, "LogManager");
    lm.method("__init__", {"self"},
              [](const Args& a) {
                  log_manager_init(a);
                  return py::none();
              })
        .method("get_logger", {"self", opt("log_name", py::str("quorvane"), optional_str).text().or_none()}, get_logger)
        .method("get_audit_logger", {"self"}, [](const Args& a) {
            return py::object(a[0].attr("get_logger")("quorvaneAudit"));
        });
    lm.build();
}

}  // namespace basesettings
