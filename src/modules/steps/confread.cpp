// The connection or model configuration a step names, inline or in a JSON
// file: one table row per reader.
#include "steps.hpp"

namespace steps {
using namespace qvkit;

namespace {

struct ConfSource {
    std::vector<const char*> types;  // step types served
    const char* inline_param;
    const char* file_param;
    const char* factory;  // module name of the factory class
};

const ConfSource kConnSource{{"LOAD", "SAVE", "JOIN"}, "CONN_CONF", "CONN_CONF_FILE", "ConnConfFactory"};
const ConfSource kModelSource{{"NODE_MODEL_BUILD"}, "MODEL_CONF", "MODEL_CONF_FILE", "ModelConfFactory"};

py::object read_text_file(const py::object& path) {
    // Configuration files are JSON, hence UTF-8 whatever the platform's default.
    py::object f = import_attr("builtins", "open")(path, "r", py::arg("encoding") = "utf-8");
    py::object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return text;
}

py::object read_conf(py::handle self, const ConfSource& src) {
    py::object step_type = self.attr("step_type");
    bool served = false;
    for (const char* t : src.types) served = served || type_is(step_type, t);
    if (!served) return py::none();

    py::object params = self.attr("step_params");
    py::object factory = global(src.factory).attr("create_or_get");
    if (has_param(params, src.inline_param)) return factory(get_param(params, src.inline_param));
    if (!has_param(params, src.file_param)) return py::none();

    py::object path = steal(PyObject_Str(get_param(params, src.file_param).ptr()));
    // "~" and "~user" as the platform's home folders.
    path = import_attr("os.path", "expanduser")(path);
    if (!truthy(import_attr("pathlib", "Path")(path).attr("exists")())) return py::none();
    return factory(read_text_file(path));
}

}  // namespace

py::object get_conn_conf(const Args& a) { return read_conf(a[0], kConnSource); }
py::object get_model_conf(const Args& a) { return read_conf(a[0], kModelSource); }

}  // namespace steps
