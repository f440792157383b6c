// Reader of model configuration files: parsing and trimming rules, checks,
// and the list of the model's files to upload.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace modelspec {
namespace py = pybind11;

QV_MODULE_SCOPE("quorvanecore.modelspec");

inline py::object os_path() { return global("os").attr("path"); }

// `text` stripped of every character of each set in turn, at both ends.
py::object strip_each(py::object text, std::initializer_list<const char*> sets);

// The path of `entry` under the model folder, refused when it leads outside
// that folder (links and ".." followed) or names nothing there.
py::object resolve_inside(py::handle entry, py::handle root);

void add_parsing(qvkit::ClassBuilder& cb);    // construction and key reading
void add_artifacts(qvkit::ClassBuilder& cb);  // checks and the upload list

}  // namespace modelspec
