// The listing record of one file: its path, size in bytes and modification
// time in seconds since the epoch (size -1 and time -1.0 for no file).
#include "qvkit/values.hpp"
#include "wiredefs.hpp"

namespace wiredefs {
using namespace qvkit;

void register_file_status(py::module_& m) {
    ClassBuilder status(m, "FileStatus");
    add_record_init(status, {{"file_path"}, {"file_size"}, {"file_epoch"}});
    status.build();
}

}  // namespace wiredefs
