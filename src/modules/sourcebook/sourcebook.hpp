// Defined connections of one region: the saved connections in core.conf,
// the providers that list and change them per region, and their factory.
//   reader_writer.cpp  DefinedConnectionLocalReaderWriter
//   providers.cpp      DefinedConnectionProvider and its two kinds
//   factory.cpp        DefinedConnectionProviderFactory
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <initializer_list>

namespace sourcebook {
namespace py = pybind11;
using qvkit::Args;

QV_MODULE_SCOPE("quorvanecore.sourcebook");

bool is_instance(py::handle obj, const char* global_class);

void register_reader_writer(py::module_& m);
void register_providers(py::module_& m);
void register_factory(py::module_& m);
}  // namespace sourcebook
