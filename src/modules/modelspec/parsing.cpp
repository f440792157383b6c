// Construction: the text from the caller or the file, parsed once into
// plain attributes with the trimming rules of each key.
#include "modelspec.hpp"

namespace modelspec {
using namespace qvkit;

namespace {

// Keys read as single values after the features list, and after the help list.
const char* const kLabelKeys[] = {"predicted_label_name", "contact"};
// Each key is also the name of the attribute it fills, so an entry added here becomes an attribute
// of the parser, None when the file lacks it.
const char* const kFileKeys[] = {"model_artifacts", "model_artifacts_include_sub_dirs", "model_file",
                                 "conda_startup_script", "conda_shutdown_script", "conda_env_name",
                                 "conda_python_version", "conda_requirements", "conda_forced", "conda_no_reuse"};

py::object read_key(const Args& a) {
    check_str(a[1], "section");
    check_str(a[2], "key");
    py::object value;
    try {
        value = a[0].attr("config")[a[1]][a[2]];
    } catch (py::error_already_set& e) {
        // ConfigParser raises KeyError for an absent section as well as an absent key, so both
        // give the default, returned untrimmed. Other errors, such as a failed interpolation, go
        // on to the caller.
        if (e.matches(PyExc_KeyError)) return py::reinterpret_borrow<py::object>(a[3]);
        throw;
    }
    // A key that is present but blank yields an empty string, not the default.
    return strip_each(py::str(value), {" ", "\"", "'", "\n"});
}

py::object read_file_text(py::handle path) {
    // UTF-8, as every settings file of the system, whatever the locale.
    return import_attr("pathlib", "Path")(path).attr("read_text")(py::arg("encoding") = "utf-8");
}

// Empty pieces are kept, so "a,,b" counts as three. The help texts are matched to features by this
// count.
py::list split_commas(py::handle value) { return value.attr("split")(","); }

py::object init(const Args& a) {
    py::handle self = a[0];
    py::handle path = a[1];
    py::handle content = a[2];
    check_str(path, "model_conf_path");
    check_str(content, "model_conf_content");
    // Paths starting with "s3" in either letter case skip the existence test, which applies only
    // to local files.
    if (assertions_enabled())
        py_assert(truthy(path.attr("lower")().attr("startswith")("s3")) || truthy(os_path().attr("exists")(path)));
    // The steps build on each other: _read needs config, and get_model_root_path needs
    // model_conf_path, so both are set before they are used.
    self.attr("config") = global("ConfigParser")();
    self.attr("model_conf_content") = content;
    self.attr("model_conf_path") = path;
    self.attr("model_root_dir") = self.attr("get_model_root_path")();
    // Content passed by the caller wins and the file is not read. The assertion after it therefore
    // fails only when the file itself is empty.
    if (!truthy(content)) self.attr("model_conf_content") = read_file_text(path);
    py_assert(truthy(self.attr("model_conf_content")), "A local path with model conf or model conf content needs to passed");
    self.attr("config").attr("read_string")(self.attr("model_conf_content"));

    // Attributes in this order: name, desc, features_list, the label keys,
    // features_help_list, then the file and environment keys.
    for (const char* key : {"name", "desc"}) self.attr(key) = self.attr("_read")("model", key);
    // Set before its key is read, so the attribute is a list even when 'features' is absent.
    self.attr("features_list") = py::list();
    for (const char* key : kLabelKeys) self.attr(key) = self.attr("_read")("model", key);
    self.attr("features_help_list") = py::list();
    for (const char* key : kFileKeys) self.attr(key) = self.attr("_read")("model", key);

    py::object features = self.attr("_read")("model", "features");
    if (truthy(features)) {
        // This is the same list object as the attribute, so appending fills the attribute in
        // place.
        py::list out = self.attr("features_list");
        for (auto piece : split_commas(features))
            out.append(strip_each(py::reinterpret_borrow<py::object>(piece), {" ", "\"", "'"}));
    }

    py::object help = self.attr("_read")("model", "features_help");
    if (truthy(help)) {
        py::list pieces = split_commas(help);
        // The count comes from the parsed list, which is why features are handled before their
        // help texts.
        size_t feature_count = py::len(self.attr("features_list"));
        // Help belongs to features by position. With two features and three help pieces the
        // pairing is unknown, so a message is printed, features_help_list stays empty and
        // construction continues.
        if (pieces.size() == feature_count) {
            py::list out = self.attr("features_help_list");
            for (auto piece : pieces) {
                py::object text = py::reinterpret_borrow<py::object>(piece);
                // One pass can uncover characters whose turn is over: for a newline followed by
                // "years" in double quotes, the first pass removes only the newline, since quotes
                // were tried before it, and the second removes the quotes.
                for (int pass = 0; pass < 3; ++pass) text = strip_each(text, {" ", "\"", "'", "\n", "\t"});
                out.append(text);
            }
        } else {
            print_err("Error reading 'features_help' key in model .conf file. Number of help info (" +
                      std::to_string(pieces.size()) + ") does not match number of items in 'features' (" +
                      std::to_string(feature_count) + "). Feature help will be ignored");
        }
    }
    return py::none();
}

}  // namespace

void add_parsing(ClassBuilder& cb) {
    py::object str_t = py::module_::import("builtins").attr("str");
    cb.method("__init__", {"self", req("model_conf_path", str_t).text().or_none(), opt("model_conf_content", py::none(), str_t).text()}, init)
        .method("_read", {"self", req("section", str_t), req("key", str_t), opt("default_value", py::none())},
                read_key, str_t);
}

}  // namespace modelspec
