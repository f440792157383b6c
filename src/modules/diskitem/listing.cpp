// File status listing: one record per file below a path, depth first in
// sorted name order, for uploads, synchronisation and folder loading.
#include <utility>
#include <vector>

#include "diskitem.hpp"

namespace diskitem {
using namespace qvkit;

namespace {

struct Options {
    bool recursive;
    bool exclude_hidden;
    bool exclude_with_no_extension;
};

using DirId = std::pair<unsigned long long, unsigned long long>;

void list_into(py::list& out, py::object path, bool top_level, const Options& opt, std::vector<DirId>& ancestors) {
    py::object os = global("os");
    py::object os_path = os.attr("path");
    if (!truthy(os_path.attr("exists")(path))) {
        out.append(global("FileStatus")(path, -1, -1.0));
        return;
    }
    py::object st;
    try {
        st = os.attr("stat")(path);
    } catch (py::error_already_set& e) {
        // An entry removed since its folder was read (another download's
        // stage folder) is listed as one removed a moment earlier.
        if (top_level || !e.matches(PyExc_FileNotFoundError)) throw;
        out.append(global("FileStatus")(path, -1, -1.0));
        return;
    }
    if (!truthy(global("S_ISDIR")(st.attr("st_mode")))) {
        for (auto ending : core_def("SYNC_IGNORED_FILE_TYPES"))
            if (truthy(path.attr("endswith")(ending))) return;
        py::object local_file = global("LocalFile");
        if (opt.exclude_hidden && truthy(local_file.attr("_is_hidden")(path))) return;
        if (opt.exclude_with_no_extension && !truthy(local_file.attr("_has_file_extension")(path))) return;
        out.append(global("FileStatus")(path, st.attr("st_size"), st.attr("st_mtime")));
        return;
    }
    if (!opt.recursive && !top_level) return;
    if (truthy(core_def("SYNC_IGNORE_UNIX_HIDDEN_FILES")) &&
        truthy(py::str(os_path.attr("basename")(path)).attr("startswith")(".")))
        return;
    // A link back to a folder being listed would repeat the tree without end.
    DirId id{py::cast<unsigned long long>(st.attr("st_dev")), py::cast<unsigned long long>(st.attr("st_ino"))};
    for (const DirId& seen : ancestors)
        if (seen == id) return;
    ancestors.push_back(id);
    py::list names = builtin("sorted")(os.attr("listdir")(path));
    for (auto name : names) list_into(out, os_path.attr("join")(path, name), false, opt, ancestors);
    ancestors.pop_back();
}

}  // namespace

py::object get_file_status(const Args& a) {
    Options opt{truthy(a[1]), truthy(a[3]), truthy(a[4])};
    py::list out;
    std::vector<DirId> ancestors;
    list_into(out, py::reinterpret_borrow<py::object>(a[0]), truthy(a[2]), opt, ancestors);
    return out;
}

}  // namespace diskitem
