// Module start-up helper: binding names of other modules as module globals.
#pragma once
#include "qvkit/kit.hpp"

#include <initializer_list>

namespace qvkit {

// `from <module> import <name>, ...` into `m`: each name becomes a module
// global; a missing name fails with the interpreter's ImportError text.
void import_from(py::module_& m, const char* module, std::initializer_list<const char*> names);

}  // namespace qvkit
