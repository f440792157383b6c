// Engine commands: argument vectors run without a shell; a command succeeds
// when it exits with status 0.
#include "boxrunner.hpp"

namespace boxrunner {
using namespace qvkit;

namespace {

const char* kGenericError =
    "An error occurred while running container code. Please try restarting your computer or re-installing "
    "container engine";

// Decides between the two accepted forms of a command: a list or tuple is an argument vector, and
// anything else is handled as text. The items are not looked at here; check_command does that.
bool is_argv(py::handle command) { return PyList_Check(command.ptr()) || PyTuple_Check(command.ptr()); }

// The command as messages show it.
py::object shown(py::handle command) {
    // Joining with quotes keeps word borders visible: the items docker, run and "a b" are shown as
    // docker run 'a b', not as four words.
    if (is_argv(command)) return import_attr("shlex", "join")(command);
    return py::str(command);
}

// Turns either form into a list whose first item is the executable. run_engine relies on that
// position when it builds its second attempt.
py::list to_argv(py::handle command) {
    // A tuple becomes a new list, but a list is passed on as the same object, so the result must
    // not be changed in place.
    if (is_argv(command)) return py::list(py::reinterpret_borrow<py::object>(command));
    if (command.is_none()) raise(PyExc_TypeError, "no command to run");
    // A text never reaches a shell: it is split as the shell would, and run.
    return import_attr("shlex", "split")(command);
}

// What one attempt produced. Both streams are bytes, and the status stays None when no process
// ran. The flag tells a missing executable apart from a program that itself exited with 127.
struct Outcome {
    py::object out;
    py::object err;
    py::object status;
    bool not_found = false;
};

// A missing engine answers as a shell would have: nothing on standard
// output, the reason on standard error, a failure status.
Outcome run_once(py::handle argv, py::handle env) {
    py::object pipe = import_attr("subprocess", "PIPE");
    try {
        // No check argument is passed, so a failing exit status comes back as a normal outcome
        // instead of an exception. An env of None lets the child inherit this process's
        // environment.
        py::object proc = import_attr("subprocess", "run")(argv, py::arg("stdout") = pipe, py::arg("stderr") = pipe,
                                                           py::arg("env") = env);
        return {proc.attr("stdout"), proc.attr("stderr"), proc.attr("returncode")};
    } catch (py::error_already_set& e) {
        // Only a missing file is turned into an outcome. Other failures to start, such as a denied
        // permission, go on to the caller.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        py::object reason = str_cat({py::str(e.value()), py::str("\n")}).attr("encode")("utf-8", "surrogateescape");
        // 127 is the status a shell gives for a command it cannot find. The reason is bytes like
        // real error output, so run_engine can decode both cases the same way.
        return {py::bytes(""), reason, py::int_(127), true};
    }
}

// Gives None, meaning "inherit", when there is nothing to add. Otherwise the additions go into a
// copy of os.environ, where they win over equal names, and this process's own environment stays as
// it was.
py::object child_env(py::handle extra_env) {
    if (extra_env.is_none() || !truthy(extra_env)) return py::none();
    py::dict env(import_attr("os", "environ"));
    env.attr("update")(extra_env);
    return std::move(env);
}

// Looks for the engine's name anywhere in the command text, so a full path works too. docker is
// tested first and wins when both words occur.
py::object engine_word(py::handle text) {
    if (truthy(text.attr("__contains__")("docker"))) return py::str("docker");
    if (truthy(text.attr("__contains__")("podman"))) return py::str("podman");
    return py::str("container engine");
}

}  // namespace

// Rejects a wrong type before anything is run or logged. An empty list or tuple passes, since only
// the items present are tested.
void check_command(py::handle command) {
    if (is_argv(command)) {
        for (auto item : command)
            if (!PyUnicode_Check(item.ptr())) raise(PyExc_TypeError, "command must be a text or a list of texts");
        return;
    }
    check_str(command, "command");
}

py::list engine_argv(py::handle self, std::initializer_list<const char*> args) {
    py::list argv;
    // The setting names one executable; it is never split into words.
    argv.append(py::str(self.attr("basesettings").attr("cnt_eng")));
    for (const char* arg : args) argv.append(py::str(arg));
    return argv;
}

// Runs the command, retries once on macOS if the executable was not found, then judges the exit
// status. Returns the decoded standard output or raises RuntimeError; the error text of the engine
// becomes part of the message.
py::object run_engine(py::handle self, py::handle command, py::handle extra_env) {
    py::object text = shown(command);
    py::object warning_text = str_cat({py::str("Container error occurred running "), text});
    py::object env = child_env(extra_env);
    // This starting value is what remains if the first attempt throws: the None status counts as
    // failure and the empty error text selects the generic message.
    Outcome got{py::bytes(""), py::bytes(""), py::none()};
    py::list argv;
    try {
        argv = to_argv(command);
        got = run_once(argv, env);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        HandledScope handled(e);
        // The first attempt's exception is logged and not thrown again, so the caller gets the
        // RuntimeError below instead.
        log(self, "warning", warning_text, true);
    }
    // Engines installed outside the search path of macOS applications.
    if (got.not_found && truthy(global("OSHelper").attr("is_mac")())) {
        // The copy matters because argv can be the caller's own list, whose first item must not
        // change.
        py::list retry = argv.attr("copy")();
        // For example, docker becomes /usr/local/bin/docker. A second "not found" is not retried;
        // it falls through to the status test with 127.
        retry[0] = str_cat({py::str("/usr/local/bin/"), argv[0]});
        try {
            got = run_once(retry, env);
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
            {
                HandledScope handled(e);
                log(self, "warning", warning_text, true);
            }
            // Unlike in the first attempt, the exception itself reaches the caller here.
            throw;
        }
    }
    py::object out = got.out.attr("decode")("utf-8");
    py::object err = got.err.attr("decode")("utf-8");
    // None is tested first because it cannot be cast to a number.
    const bool ok = !got.status.is_none() && py::cast<long long>(got.status) == 0;
    if (!ok) {
        py::object message = py::str(kGenericError);
        if (truthy(err))
            message = str_cat({py::str("The below "), engine_word(text),
                            py::str(" error occurred while running container command '"), text,
                            py::str("'.\nIf the problem persists, please try restarting your computer.\n\n"), err});
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
        throw py::error_already_set();
    }
    // With status 0, error output is only worth a warning: the command still succeeds and its
    // standard output is returned.
    if (truthy(err))
        log(self, "warning", str_cat({py::str("Container command "), text, py::str(" geenrated some error code: "), err}));
    return out;
}

py::object run_command(const Args& a) {
    check_command(a[1]);
    return run_engine(a[0], a[1], py::none());
}

// The check runs on the calling thread, so a wrong type is raised to the caller and not lost in
// the new thread. Nothing hands the command's output or a later failure back from here.
py::object run_command_async(const Args& a) {
    check_command(a[1]);
    start_thread(a[0].attr("_run_command"), py::make_tuple(a[1]), false);
    return py::none();
}

// Returns the pair (proxies, verify). With the proxy off it is (None, True); with it on, the first
// item of the configured pair serves http and the second https, and verify is the opposite of the
// disable setting.
py::object get_proxy_settings(const Args& a) {
    py::handle settings = a[0].attr("basesettings");
    py::object proxies = py::none();
    py::object verify = py::bool_(true);
    if (truthy(settings.attr("proxy_enabled"))) {
        py::object pair = settings.attr("get_proxy_conf_tuple")();
        py::dict d;
        d["http"] = pair[py::int_(0)];
        d["https"] = pair[py::int_(1)];
        proxies = std::move(d);
        verify = py::bool_(!truthy(settings.attr("network__proxy_disable_ssl")));
    }
    return py::make_tuple(proxies, verify);
}

}  // namespace boxrunner
