// Module start-up: the names the reader uses, then its one class.
#include "modelspec.hpp"

namespace modelspec {

// Each set gets one turn, so order matters: with a space and then a quote, " 'x' " becomes "x",
// but "' x '" keeps its inner spaces.
py::object strip_each(py::object text, std::initializer_list<const char*> sets) {
    for (const char* chars : sets) text = text.attr("strip")(chars);
    return text;
}

}  // namespace modelspec

QV_MODULE(modelspec, m) {
    using namespace modelspec;
    // os_path() looks up this attribute, so the path helpers depend on it.
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    m.attr("ConfigParser") = qvkit::import_attr("configparser", "ConfigParser");
    m.attr("LocalFile") = qvkit::import_attr("quorvanecore.diskitem", "LocalFile");

    qvkit::ClassBuilder cb(m, "ModelConfParser");
    add_parsing(cb);
    add_artifacts(cb);
    cb.build();
}
