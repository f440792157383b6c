// This machine's folders as a tree of storage listing nodes: the roots a
// file browser starts from and folder listings expanded to a fixed depth.
#pragma once
#include "qvkit/binding.hpp"
#include "qvkit/values.hpp"

#include <string>
#include <vector>

namespace diskindex {
namespace py = pybind11;

QV_MODULE_SCOPE("quorvanecore.diskindex");

// scan.cpp: plain file-system work, no Python types -----------------------

// One stat of a path, links followed.
struct PathStat {
    int err = 0;  // errno of a failed stat, else 0
    bool is_dir = false;
    long long size = 0;
    double mtime = 0.0;  // seconds since the epoch, as the interpreter's st_mtime
};

struct EntryInfo {
    std::string name;  // raw bytes as the folder holds them
    bool readable = false;
    PathStat stat;
};

struct Listing {
    int err = 0;  // errno of opening or reading the folder, else 0
    std::vector<EntryInfo> entries;  // in the order the platform lists them
};

bool readable(const std::string& path);
PathStat stat_path(const std::string& path);
// Reads every entry of `folder` ("." and ".." left out), then examines each:
// the read test and one stat. Meant to run without the GIL.
Listing scan_folder(const std::string& folder);

// tree.cpp ----------------------------------------------------------------
void register_tree(py::module_& m);

}  // namespace diskindex
