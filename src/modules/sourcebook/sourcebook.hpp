// Defined connections of one region: the saved connections in core.conf,
// the providers that list and change them per region, and their factory.
//   reader_writer.cpp  DefinedConnectionLocalReaderWriter
//   providers.cpp      DefinedConnectionProvider and its two kinds
//   factory.cpp        DefinedConnectionProviderFactory
#pragma once
#include "qvkit/kit.hpp"

#include <initializer_list>

namespace sourcebook {
namespace py = pybind11;
using qvkit::Args;

inline constexpr const char* kModule = "quorvanecore.sourcebook";

// A module global of sourcebook, looked up at call time so tests can patch it.
inline py::object global(const char* name) { return qvkit::import_attr(kModule, name); }
// The text form of each part, joined as Python strings.
py::object cat(std::initializer_list<py::handle> parts);
bool equal(py::handle a, py::handle b);
bool is_instance(py::handle obj, const char* global_class);

void register_reader_writer(py::module_& m);
void register_providers(py::module_& m);
void register_factory(py::module_& m);
}  // namespace sourcebook
