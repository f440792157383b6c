// EC2 key pairs and their private-key files. keychest.cpp binds the names
// the manager uses; key_pair_manager.cpp holds the class; key_files.cpp
// writes and removes the key files.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

namespace keychest {
namespace py = pybind11;

QV_MODULE_SCOPE("quorvanecore.keychest");

// key_files.cpp
// True when `file_name` is one plain entry name: joined to the key folder it
// stays inside it (no separator or drive, not "." or "..").
bool is_single_component(py::handle file_name);
// Writes the key material to `path`, owner-only from the start, and leaves it
// readable by its owner alone.
void write_key_file(py::handle path, py::handle material);
// Removes the key file (opened up first on Windows, where creation made it read-only).
void remove_key_file(py::handle logger, py::handle path);

// key_pair_manager.cpp
void register_key_pair_manager(py::module_& m);

}  // namespace keychest
