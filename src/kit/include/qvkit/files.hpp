// Replacing files without ever leaving a truncated one behind.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace qvkit {
namespace py = pybind11;

// Writes `path` by way of a temporary file in the same folder that is then
// moved over it (os.replace), so a crash mid-write leaves the old file whole.
// `write` receives the open file object: text in `encoding`, or binary when
// `encoding` is null. The new file is readable and writable by its owner only
// (tempfile.mkstemp). On failure the temporary file is removed and the error
// passes on; the old file is untouched. Temporary copies that a killed writer
// left beside `path` are removed first (remove_stale_copies).
void replace_file(const std::string& path, const std::function<void(py::handle file)>& write,
                  const char* encoding = "utf-8");

// Removes the temporary copies of `path` (".<name>.XXXXXXXX.tmp") whose
// writer is gone. A writer holds an exclusive lock on its copy until the move,
// so a copy still being written by a live process is left alone. Call it at
// start-up for every file that replace_file writes.
void remove_stale_copies(const std::string& path);

}  // namespace qvkit
