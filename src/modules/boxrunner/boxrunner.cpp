// Module start-up: the names the helper uses, then ContainerHelper with its
// operations in the class's order.
#include "boxrunner.hpp"

#include "qvkit/values.hpp"

namespace boxrunner {
using namespace qvkit;

// The level is the name of a logger method, such as "debug" or "error", looked up at run time, so
// a misspelt level shows up as an attribute error on that call and not when compiling. The logger
// is the attribute that __init__ stores, which means nothing can be logged through a helper before
// that has run.
void log(py::handle self, const char* level, py::handle message, bool exc_info) {
    if (exc_info)
        self.attr("logger").attr(level)(message, py::arg("exc_info") = true);
    else
        self.attr("logger").attr(level)(message);
}

// Catches Python errors only: a C++ exception of another type passes straight through. Code inside
// `body` that uses the raw C API must therefore turn a failure code into error_already_set to
// reach `on_error`.
py::object guarded(const std::function<py::object()>& body,
                   const std::function<py::object(py::error_already_set&)>& on_error) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        // Tested before the error becomes the handled one, so an interruption never reaches
        // `on_error`.
        rethrow_unless_exception(e);
        // The scope lasts until `on_error` has returned. Handlers that log with exc_info set need
        // it, as the logger takes the traceback from the error being handled.
        HandledScope handled(e);
        return on_error(e);
    }
}

}  // namespace boxrunner

// The imported names become attributes of the module, where the helper's code asks for them
// through global(). A missing name fails the import of this module at once and not the first
// operation that needs it.
QV_MODULE(boxrunner, m) {
    using namespace boxrunner;
    using namespace qvkit;
    struct From {
        const char* module;
        std::initializer_list<const char*> names;
    };
    for (const From& f : {From{"quorvanecore.basesettings", {"log_manager_glbl", "basesettings_glbl"}},
                          From{"quorvanecore.basetypes", {"OPResult", "CoreDef"}},
                          From{"quorvanecore.nimbusmodel", {"LocalTestCloudNode", "NodeState", "CloudNode"}},
                          From{"quorvanecore.toolbelt", {"OSHelper", "VersionUtil"}}}) {
        py::module_ src = py::module_::import(f.module);
        for (const char* name : f.names) m.attr(name) = src.attr(name);
    }

    py::object str_t = py::module_::import("builtins").attr("str");
    py::object bool_t = py::module_::import("builtins").attr("bool");
    py::object int_t = py::module_::import("builtins").attr("int");
    py::object typing = py::module_::import("typing");
    // Goes with _get_version_from_full_image_name, which answers None for a name without a tag.
    py::object opt_str = typing.attr("Optional")[str_t];

    // A method's body finds self in a[0] and its parameters from a[1] on, while a static method's
    // first parameter is a[0]. The bodies also call one another by these registered names through
    // self.attr, so renaming one here breaks those calls at run time without a compile error.
    ClassBuilder cls(m, "ContainerHelper");
    cls.attr("QVN_CONTAINER_IMAGE_NAME", py::str("ghcr.io/quorvaneai/quorvane"))
        .method("__init__", {"self"},
                [](const Args& a) {
                    // The error handlers of the operations log through this attribute, and the
                    // settings stored next to it supply the registry addresses and proxy values.
                    a[0].attr("logger") = global("log_manager_glbl").attr("get_logger")();
                    a[0].attr("basesettings") = global("basesettings_glbl");
                    return py::none().cast<py::object>();
                })
        .method("get_existing_node", {"self"}, get_existing_node)
        .staticmethod("_get_version_from_full_image_name", {req("image_full_name", str_t)},
                      get_version_from_full_image_name, opt_str)
        .method("_get_local_node", {"self"}, get_local_node)
        .method("container_is_running", {"self"}, container_is_running, bool_t)
        .method("list_qvn_container_image_versions", {"self"}, list_qvn_container_image_versions)
        .staticmethod("_port_already_used", {req("port", int_t)}, port_already_used, bool_t)
        .method("run_qvn_container_image", {"self", req("version", str_t)}, run_qvn_container_image)
        .method("has_running_qvn_container", {"self"}, has_running_qvn_container, bool_t)
        .method("has_not_running_qvn_container", {"self"}, has_not_running_qvn_container, bool_t)
        .staticmethod("_contains_quorvane_container_name", {req("container_list_str", str_t)},
                      contains_quorvane_container_name, bool_t)
        .method("start_quorvane_container", {"self", opt("reboot", py::bool_(false), bool_t)}, start_quorvane_container)
        .method("stop_quorvane_container", {"self"}, stop_quorvane_container)
        .method("delete_quorvane_container", {"self"}, delete_quorvane_container)
        .method("_run_command", {"self", req("command", str_t)}, run_command, str_t)
        .method("_run_command_async", {"self", req("command", str_t)}, run_command_async)
        .method("_get_proxy_settings", {"self"}, get_proxy_settings)
        .staticmethod("_parse_k8s_template", {req("template", str_t)}, parse_k8s_template)
        .method("get_all_images_tags", {"self"}, get_all_images_tags)
        .method("get_all_images_tags_ghub", {"self"}, get_all_images_tags_ghub)
        .method("get_image_tags", {"self", req("app_version", str_t)}, get_image_tags)
        .method("_save_pull_cmd", {"self", req("pull_command", str_t).text()}, save_pull_cmd, str_t)
        .method("_run_pull_cmd", {"self", req("pull_command", str_t).text()}, run_pull_cmd)
        .method("pull_image", {"self", req("pull_command", str_t).text()}, pull_image);
    cls.build();
}
