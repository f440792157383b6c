// Per-worker instance folder: certificate and key files, the ssh connect script.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <string>

namespace hostfiles {
namespace py = pybind11;

// Declared text that must not be None either.
void require_text(py::handle value, const char* arg_name);

py::object path_join(py::handle a, const char* b);
bool is_windows();

void add_instance_files(qvkit::ClassBuilder& cls);
void add_connect_script(qvkit::ClassBuilder& cls);

}  // namespace hostfiles
