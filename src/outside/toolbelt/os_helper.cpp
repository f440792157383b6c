// Platform checks and platform commands.
#include "toolbelt.hpp"

#include "qvkit/values.hpp"

namespace toolbelt {
using namespace qvkit;

namespace {

// Compared as objects: a patched, non-text sys.platform is simply none of them.
bool platform_is(const char* name, bool prefix = false) {
    py::object platform = import_attr("sys", "platform");
    if (prefix) return PyUnicode_Check(platform.ptr()) && truthy(platform.attr("startswith")(name));
    int r = PyObject_RichCompareBool(platform.ptr(), py::str(name).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

void register_os(py::module_& m) {
    ClassBuilder os_helper(m, "OSHelper");
    os_helper
        .staticmethod("is_windows", {},
                      [](const Args&) { return py::object(py::bool_(platform_is("win32"))); })
        .staticmethod("is_mac", {}, [](const Args&) { return py::object(py::bool_(platform_is("darwin"))); })
        .staticmethod("is_linux", {}, [](const Args&) { return py::object(py::bool_(platform_is("linux", true))); })
        .staticmethod("make_windows_file_hidden", {"path"}, [](const Args& a) {
            // Argument list, never a shell line: the path cannot become a command.
            py::list cmd;
            cmd.append("attrib");
            cmd.append("+h");
            cmd.append(path_arg(a[0], "path", true));
            import_attr("subprocess", "run")(cmd, py::arg("check") = false);
            return py::none();
        });
    os_helper.build();
}

}  // namespace toolbelt
