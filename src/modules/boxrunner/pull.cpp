// Image pulls run by a script in a terminal window of their own.
#include "qvkit/files.hpp"

#include "boxrunner.hpp"

namespace boxrunner {
using namespace qvkit;

namespace {

bool platform(const char* test) { return truthy(global("OSHelper").attr(test)()); }

// Asks for the window and waits only for that request; a terminal program
// that is missing or fails is reported on standard error, as a shell would.
void open_window(std::initializer_list<py::object> args) {
    py::list argv;
    for (const auto& arg : args) argv.append(arg);
    try {
        import_attr("subprocess", "run")(argv, py::arg("check") = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        print_to("stderr", py::make_tuple(py::str(e.value())));
    }
}

constexpr int kExecutableMode = 0700;

void make_executable(py::handle path) { import_attr("os", "chmod")(path, kExecutableMode); }

}  // namespace

py::object save_pull_cmd(const Args& a) {
    py::handle self = a[0];
    py::object command = py::reinterpret_borrow<py::object>(a[1]);
    const bool windows = platform("is_windows");
    py::object content =
        windows ? command : steal(PyNumber_Add(py::str("#!/bin/bash\n").ptr(), command.ptr()));
    py::object path = import_attr("os.path", "join")(self.attr("basesettings").attr("get_config_dir")(),
                                                     windows ? "pull_image.cmd" : "pull_image.command");
    // Written beside the target, made executable, then moved over it: the
    // window never runs a half-written script.
    TempCopy copy(path);
    py::object f = import_attr("os", "fdopen")(copy.fd(), "w");
    copy.fd_taken();
    try {
        f.attr("write")(content);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    copy.chmod(kExecutableMode);
    copy.commit();
    return path;
}

py::object run_pull_cmd(const Args& a) {
    py::handle self = a[0];
    py::object path = self.attr("_save_pull_cmd")(a[1]);
    if (platform("is_windows")) {
        open_window({py::str("cmd"), py::str("/c"), py::str("start"), py::str(""), py::str("cmd"), py::str("/k"), path});
    } else if (platform("is_mac")) {
        make_executable(path);
        open_window({py::str("open"), py::str("-a"), py::str("Terminal"), path});
    } else if (platform("is_linux")) {
        make_executable(path);
        py::object line = str_cat({import_attr("shlex", "quote")(path), py::str(";exec bash")});
        open_window({py::str("gnome-terminal"), py::str("--"), py::str("bash"), py::str("-c"), line});
    } else {
        raise(PyExc_SystemError, "Don't know how to open ssh terminal for your OS");
    }
    return py::none();
}

py::object pull_image(const Args& a) {
    py::handle self = a[0];
    py::object command = py::reinterpret_borrow<py::object>(a[1]);
    return guarded(
        [&] {
            log(self, "debug", str_cat({py::str("Pulling image using command: "), command}));
            self.attr("_run_pull_cmd")(command);
            return py::none().cast<py::object>();
        },
        [&](py::error_already_set&) -> py::object {
            log(self, "error", str_cat({py::str("Could not start pulling image using command: "), command}), true);
            throw;
        });
}

}  // namespace boxrunner
