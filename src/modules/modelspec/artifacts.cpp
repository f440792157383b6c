// Checks for missing keys and the list of the model's local files to upload.
#include "modelspec.hpp"

#include "qvkit/values.hpp"

namespace modelspec {
using namespace qvkit;

namespace {

// Appends the message of each missing value, in table order.
py::object missing_report(py::handle self, std::initializer_list<std::pair<const char*, const char*>> checks) {
    // Absence is judged by truth value, so None, an empty string and an empty list all count as
    // missing. With nothing missing the joined result is an empty string, which a caller can test
    // directly.
    py::list parts;
    for (const auto& [attr, message] : checks)
        if (!truthy(self.attr(attr))) parts.append(py::str(std::string(message) + "\n"));
    return py::str("").attr("join")(parts);
}

// The features check looks at the parsed list, which the constructor leaves empty when the
// 'features' key is absent, while the message names the key as written in the file.
py::object verify_model_conf(const Args& a) {
    return missing_report(a[0], {{"name", "'name' key (model name) is missing."},
                                 {"desc", "'desc' key (model description) is missing."},
                                 {"features_list", "'features' key with a list of features separated by comma (,) is missing."},
                                 {"predicted_label_name", "'predicted_label_name' key is missing."},
                                 {"model_file", "'model_file' key needs to be defined."}});
}

py::object verify_conda_conf(const Args& a) {
    return missing_report(a[0], {{"conda_python_version", "'conda_python_version' key is missing"},
                                 {"conda_requirements", "'conda_requirements' key is missing"}});
}

// The first non-empty value wins: Python version, then requirements, then the forced setting. When
// all three are empty, the last one is returned as it stands, so the answer can be None or an
// empty string.
py::object try_conda(const Args& a) {
    py::handle self = a[0];
    py::object result = self.attr("conda_python_version");
    if (!truthy(result)) result = self.attr("conda_requirements");
    if (!truthy(result)) result = self.attr("conda_forced");
    // None passes, but a subclass of str is refused because the check is for the exact type.
    if (!result.is_none() && !PyUnicode_CheckExact(result.ptr()))
        raise(PyExc_TypeError, std::string("Expected str, got ") + Py_TYPE(result.ptr())->tp_name);
    return result;
}

py::object model_root_path(const Args& a) {
    // For "/models/a/m.conf" this gives "/models/a". The constructor stores the result as
    // model_root_dir, the folder that the upload list is resolved against.
    py::object folder = os_path().attr("dirname")(a[0].attr("model_conf_path"));
    if (assertions_enabled()) py_assert(truthy(os_path().attr("exists")(folder)));
    return folder;
}

bool holds(py::list& list, py::handle text) { return qvkit::py_contains(list, text); }

py::object artifact_list(const Args& a) {
    py::handle self = a[0];
    py_assert(truthy(self.attr("model_conf_path")));
    py_assert(truthy(self.attr("model_root_dir")));
    py::object root = self.attr("model_root_dir");
    py::list out;
    py::object artifacts = self.attr("model_artifacts");
    if (truthy(artifacts)) {
        // A value of exactly "*" lists the model folder itself as one entry instead of naming its
        // files.
        if (truthy(artifacts.attr("__eq__")("*"))) {
            out.append(root);
        } else {
            for (auto piece : artifacts.attr("split")(",")) {
                py::object entry = piece.attr("strip")().attr("replace")("*", "");
                out.append(resolve_inside(entry, root));
            }
        }
    }
    py::object conf_path = self.attr("model_conf_path");
    // The configuration path goes in as the caller gave it, without resolve_inside. An artifact
    // "m.conf" under "/models/a" was joined to "/models/a/m.conf", so the same text is found here
    // and not added again.
    if (!holds(out, conf_path)) out.append(conf_path);
    // The model file is required at this point: None fails inside resolve_inside with a TypeError,
    // whereas conda_requirements below is skipped when empty.
    py::object model_file = resolve_inside(self.attr("model_file"), root);
    if (!holds(out, model_file)) out.append(model_file);
    py::object requirements = self.attr("conda_requirements");
    if (truthy(requirements)) {
        py::object resolved = resolve_inside(requirements, root);
        if (!holds(out, resolved)) out.append(resolved);
    }
    return out;
}

}  // namespace

// Joins first, then checks containment on the resolved paths, then existence. An entry that leads
// outside is therefore refused with ValueError whether or not it exists, and FileNotFoundError is
// kept for names within the folder.
py::object resolve_inside(py::handle entry, py::handle root) {
    py::object path = os_path();
    py::object candidate = path.attr("join")(root, entry);  // a None entry fails here (TypeError)
    // A model configuration names files to upload: it must not reach outside
    // its folder (an absolute path, "..", or a link leading elsewhere).
    py::object real_root = path.attr("realpath")(root);
    // Both sides are resolved, since a model folder that is itself reached through a link would
    // otherwise never match its own files.
    py::object real = path.attr("realpath")(candidate);
    py::list both;
    both.append(real_root);
    both.append(real);
    // commonpath compares whole components: for root "/m/a" and entry "/m/ab/x" it yields "/m",
    // which differs from the root, where a plain prefix test would have accepted the entry.
    if (!truthy(path.attr("commonpath")(both).attr("__eq__")(real_root))) {
        py::object msg = py::str("Model path {!r} leads outside the model folder {!r}").attr("format")(entry, root);
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw py::error_already_set();
    }
    if (!truthy(path.attr("exists")(candidate))) {
        py::object msg = py::str("File {} not found in dir {}").attr("format")(entry, root);
        PyErr_SetObject(PyExc_FileNotFoundError, msg.ptr());
        throw py::error_already_set();
    }
    // The joined spelling is returned, not the resolved one, which keeps the duplicate tests in
    // artifact_list comparing paths written the same way.
    return candidate;
}

void add_artifacts(ClassBuilder& cb) {
    py::object str_t = py::module_::import("builtins").attr("str");
    cb.method("verify_model_conf", {"self"}, verify_model_conf, str_t)
        .method("verify_conda_conf", {"self"}, verify_conda_conf, str_t)
        .method("try_conda", {"self"}, try_conda, str_t)
        .method("get_model_root_path", {"self"}, model_root_path, str_t)
        .method("get_model_artifact_list", {"self"}, artifact_list,
                import_attr("typing", "List")[str_t]);
}

}  // namespace modelspec
