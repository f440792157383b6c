// Key files: a half-written or briefly world-readable private key is never
// left in the key folder.
#include "keychest.hpp"

#include "qvkit/files.hpp"

#include <string>

namespace keychest {
using namespace qvkit;

bool is_single_component(py::handle file_name) {
    py::object path = global("os").attr("path");
    py::str name = py::str(file_name);
    if (name.equal(py::str(".")) || name.equal(py::str(".."))) return false;
    py::tuple split = path.attr("split")(name);
    py::tuple drive = path.attr("splitdrive")(name);
    return py::len(split[0]) == 0 && py::len(drive[0]) == 0;
}

void write_key_file(py::handle path, py::handle material) {
    py::object os = global("os");
    // The text mode of an ordinary open(): the platform's encoding, line ends translated.
    std::string encoding = py::cast<std::string>(global("locale").attr("getpreferredencoding")(false));
    // The new file is owner-only (0600) and named, if at all before the move,
    // ".<name>.XXXXXXXX.tmp", so the prefix search for reusable keys never
    // takes it; a failed write removes it.
    replace_file(os.attr("fsdecode")(path),
                 [&](py::handle file) { file.attr("write")(material); }, encoding.c_str());
    os.attr("chmod")(path, global("stat").attr("S_IRUSR"));
}

void remove_key_file(py::handle logger, py::handle path) {
    py::object os = global("os");
    if (truthy(global("OSHelper").attr("is_windows")())) {
        try {
            os.attr("chmod")(path, 0777);
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
            HandledScope handled(e);
            logger.attr("debug")(py::str("Could not chmod ") + py::str(path), py::arg("exc_info") = true);
        }
    }
    os.attr("remove")(path);
}

}  // namespace keychest
