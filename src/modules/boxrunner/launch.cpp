// Worker image versions held by the engine, and the launch of the worker
// container from one of them.
#include "boxrunner.hpp"

namespace boxrunner {
using namespace qvkit;

namespace {

constexpr long kFirstWorkerPort = 50000;
constexpr const char* kSharedInContainer = "/home/ubuntu/container_shared";
// One leading letter, digit or underscore and up to 127 more characters, so a tag has 1 to 128. It
// is applied with fullmatch: "2.4.1" passes, while "-d" and "2.4 1" are refused.
constexpr const char* kTagGrammar = "[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}";

py::object image_repository(py::handle self) { return py::str(self.attr("QVN_CONTAINER_IMAGE_NAME")); }

// Needs a text that is not empty, as index 0 would raise otherwise. Its tags come from splitting
// on whitespace, which yields no empty words.
bool starts_with_digit(py::handle text) { return truthy(text[py::int_(0)].attr("isdigit")()); }

// Published on the loopback address only: the worker services stay off the network.
py::str published(long port) {
    // The same number is used on the host and in the container. Flag and value form a single
    // argument, which is why there is no space after -p.
    std::string p = std::to_string(port);
    return py::str("-p127.0.0.1:" + p + ":" + p);
}

// The mount option is one argument, its fields joined as the engine
// reads them (CSV), so a comma or quote in the folder path stays in the path.
py::object mount_option(py::handle shared_folder) {
    // For the folder "/home/a,b" the second field is quoted as a whole, giving
    // type=bind,"source=/home/a,b",destination=... The empty line terminator matters: the writer's
    // default would leave a line break at the end of the argument.
    py::object buffer = import_attr("io", "StringIO")();
    py::object writer = import_attr("csv", "writer")(buffer, py::arg("lineterminator") = "");
    py::list row;
    row.append("type=bind");
    row.append(str_cat({py::str("source="), py::reinterpret_borrow<py::object>(shared_folder)}));
    row.append(str_cat({py::str("destination="), py::str(kSharedInContainer)}));
    writer.attr("writerow")(row);
    return buffer.attr("getvalue")();
}

void append_all(py::list& to, py::handle items) {
    for (auto item : items) to.append(item);
}

}  // namespace

// Reads the engine's image table into tags and image ids, then filters the tags. Output of a
// single line holds no images and gives None, as does an error; a longer listing without a usable
// tag gives an empty list.
py::object list_qvn_container_image_versions(const Args& a) {
    py::handle self = a[0];
    return guarded(
        [&]() -> py::object {
            py::object repo = image_repository(self);
            py::list argv = engine_argv(self, {"images"});
            argv.append(repo);
            py::list lines = self.attr("_run_command")(argv).attr("split")("\n");
            if (lines.size() <= 1) return py::none();
            py::list tags, ids;
            for (auto line : lines) {
                // Drops the heading and empty lines, so the column access below only meets rows of
                // this repository.
                if (!truthy(line.attr("startswith")(repo))) continue;
                py::list fields = line.attr("split")();
                // Columns are repository, tag and image id. The two lists are filled together, so
                // index i means the same row in both.
                tags.append(fields[py::int_(1)]);
                ids.append(fields[py::int_(2)]);
            }
            py::list result;
            const size_t n = tags.size();
            for (size_t i = 0; i < n; ++i) {
                py::object tag = tags[i];
                // A numbered tag is listed in any case; other tags have to pass the two tests
                // below.
                if (starts_with_digit(tag)) {
                    result.append(tag);
                    continue;
                }
                // An image the engine shows without a tag cannot be named for a launch.
                if (truthy(tag.attr("__eq__")(py::str("<none>")))) continue;
                bool shared = false;
                for (size_t j = 0; j < n; ++j) {
                    if (j == i) continue;
                    int same = PyObject_RichCompareBool(ids[j].ptr(), ids[i].ptr(), Py_EQ);
                    if (same < 0) throw py::error_already_set();
                    // A word tag is left out when another row has the same image id. With the rows
                    // 2.4.1/abc, latest/abc and dev/def the result is ["2.4.1", "dev"].
                    shared = shared || same;
                }
                if (!shared) result.append(tag);
            }
            return std::move(result);
        },
        [&](py::error_already_set&) {
            log(self, "debug",
                str_cat({py::str("Error occurred while getting quorvane container images. image_name : "),
                      image_repository(self)}),
                true);
            return py::none().cast<py::object>();
        });
}

py::object port_already_used(const Args& a) {
    py::object socket = py::module_::import("socket");
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    bool used = false;
    try {
        // connect_ex returns 0 when something accepts the connection and an error number when it
        // is refused, so a free port normally raises nothing. Errors that are raised, such as for
        // a port out of range, count as not used.
        used = py::cast<long>(sock.attr("connect_ex")(py::make_tuple("127.0.0.1", a[0]))) == 0;
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        used = false;
    }
    sock.attr("close")();
    return py::bool_(used);
}

py::object run_qvn_container_image(const Args& a) {
    py::handle self = a[0];
    py::handle version = a[1];
    check_str(version, "version");
    // Built before the guarded part because the error handler names the image in its message.
    py::object image_ref = str_cat({image_repository(self), py::str(":"), py::reinterpret_borrow<py::object>(version)});
    // Prepares everything first, then starts the engine. Each failure inside, including a refused
    // tag or a busy port, comes back as (None, result with error set) and is not raised; success
    // gives (node, result).
    return guarded(
        [&] {
            // The tag lands on the engine's command line: only a tag the engine accepts goes there.
            if (!version.is_none() && import_attr("re", "fullmatch")(kTagGrammar, version).is_none())
                raise(PyExc_ValueError, "Version " + py::cast<std::string>(py::repr(version)) +
                                            " is not a valid image tag");
            py::handle settings = self.attr("basesettings");
            py::object core_def = global("CoreDef");
            py::object path = import_attr("os", "path");
            py::object shared = path.attr("join")(path.attr("expanduser")("~"), "quorvane", "container_shared");
            // A new home has no working folder yet: make the parents too.
            if (!truthy(path.attr("exists")(shared)))
                import_attr("os", "makedirs")(shared, py::arg("exist_ok") = true);

            // This one number sets both the worker limit passed to the container and the count of
            // ports probed and published, which keeps the two in step.
            py::object workers = core_def.attr("DEFAULT_CONTAINER_WORKERS");
            py::list env_args;
            env_args.append("--env");
            env_args.append(str_cat({py::str("MAX_QUORVANE_WORKERS="), workers}));
            if (truthy(settings.attr("debug_mode"))) {
                env_args.append("--env");
                env_args.append("DEBUG_MODE=True");
            }
            // Proxy values (they may hold a user and password) go through the
            // engine's environment, never its command line.
            py::object proxies = settings.attr("get_proxy_conf_tuple")();
            py::dict proxy_env;
            const char* proxy_names[] = {"HTTP_PROXY", "HTTPS_PROXY"};
            for (int k = 0; k < 2; ++k) {
                // Position 0 is the HTTP proxy and position 1 the HTTPS proxy, matching the order
                // of the names above. Unset or empty values are left out altogether.
                py::object value = proxies[py::int_(k)];
                if (value.is_none() || !truthy(value)) continue;
                env_args.append("--env");
                // Only the name is given. The engine then takes the value from its own
                // environment, which run_engine extends with proxy_env, so the two must be filled
                // together.
                env_args.append(proxy_names[k]);
                proxy_env[proxy_names[k]] = value;
            }

            // Worker i is sought on 50000 + i: a port held by another program
            // would take that worker's traffic, so the launch stops there.
            const long count = py::cast<long>(workers);
            py::list worker_ports;
            std::string busy;
            py::object probe = self.attr("_port_already_used");
            // The loop goes through every port before anything is raised, so the message names
            // them all. With 4 workers it probes 50000 to 50003, and if the first and third are
            // taken it reports "50000, 50002".
            for (long i = 0; i < count; ++i) {
                const long port = kFirstWorkerPort + i;
                if (truthy(probe(port)))
                    busy += (busy.empty() ? "" : ", ") + std::to_string(port);
                else
                    worker_ports.append(published(port));
            }
            if (!busy.empty())
                raise(PyExc_RuntimeError, "Local worker ports already in use by another program: " + busy);

            // Options must come before the image, since the engine takes what follows the image as
            // the command to run in the container. That is why image_ref is added last to both
            // lists.
            py::list base = engine_argv(self, {"run"});
            for (long port : {9000L, 5500L, 8585L}) base.append(published(port));
            append_all(base, worker_ports);
            base.append("-d");
            append_all(base, env_args);
            base.append("--name");
            base.append(kContainerName);
            // Asks for the amd64 image explicitly on a Mac, whose own processor may be of another
            // architecture.
            if (truthy(global("OSHelper").attr("is_mac")())) {
                base.append("--platform");
                base.append("linux/amd64");
            }
            // A real copy, taken before the image is added: the mount options go into it alone,
            // and base stays usable for the attempt without a mount.
            py::list with_mount = base.attr("copy")();
            with_mount.append("--mount");
            with_mount.append(mount_option(shared));
            with_mount.append(image_ref);
            base.append(image_ref);
            try {
                // Calls run_engine directly because _run_command takes only the command and could
                // not pass proxy_env on.
                run_engine(self, with_mount, proxy_env);
            } catch (py::error_already_set& e) {
                rethrow_unless_exception(e);
                {
                    // The scope is closed before the second attempt, so the first error is logged
                    // with its traceback but is no longer the handled one while the engine runs
                    // again. If the second attempt fails too, its error is the one reported.
                    HandledScope handled(e);
                    log(self, "warning", py::str("Could not run image, will try without mounting drive"), true);
                }
                run_engine(self, base, proxy_env);
            }
            // The container is started detached, so the engine's return does not show that the
            // services inside are ready; hence STARTING and not RUNNING.
            py::object node = global("LocalTestCloudNode")(py::arg("state") = global("NodeState").attr("STARTING"),
                                                            py::arg("instance_id") = "localhost");
            return py::object(py::make_tuple(node, success_result()));
        },
        [&](py::error_already_set& e) {
            py::object message = str_cat({py::str("Error occurred while running container image : "), image_ref, py::str(".")});
            log(self, "error", message, true);
            // The short message names the image, and the details carry the text of the underlying
            // error.
            py::object result = global("OPResult")(py::arg("error") = true, py::arg("msg") = message,
                                                   py::arg("details") = py::str(e.value()));
            return py::object(py::make_tuple(py::none(), result));
        });
}

}  // namespace boxrunner
