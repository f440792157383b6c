// Copy on this machine, file by file, keeping the source's modification time.
#include "movejobs.hpp"

#include "qvkit/files.hpp"

#include <vector>

namespace movejobs {
using namespace qvkit;

namespace {

// The copy rule's remainder: the cut text removed once, then one leading
// "/" (or else one leading backslash) dropped.
py::object copy_rest(py::handle source, py::handle cut) {
    py::object rest = cut_first(source, cut);
    if (starts_with(rest, "/") || starts_with(rest, "\\")) rest = drop_first(rest);
    return rest;
}

// The nearest of `folder` and the folders above it that is there, when it
// is not a folder; else None.
py::object file_in_the_way(py::handle folder) {
    py::object os_path = global("os").attr("path");
    py::object at = py::reinterpret_borrow<py::object>(folder);
    while (truthy(at) && !truthy(os_path.attr("lexists")(at))) {
        py::object up = os_path.attr("dirname")(at);
        if (py_equal(up, at)) break;
        at = up;
    }
    if (!truthy(at) || !truthy(os_path.attr("lexists")(at)) || truthy(os_path.attr("isdir")(at))) return py::none();
    return at;
}

py::object target_for(py::handle self, py::handle source) {
    return self.attr("_generate_path_for_target")(source, self.attr("target_dir_path"), self.attr("source_path_to_cut"));
}

py::object local_copy_transfer(const Args& a) {
    py::handle self = a[0];
    py::object statuses = self.attr("source_file_status_list");
    // Every copy target must stay inside the target folder, and every source
    // must be there and be a regular file (a named pipe would hang the copy):
    // checked for all before the first copy, whatever is skipped.
    for (py::handle status : statuses) {
        py::object source = status.attr("file_path");
        require_inside(source, copy_rest(source, self.attr("source_path_to_cut")), self.attr("target_dir_path"));
    }
    py::list odd;
    NamedPaths named(self.attr("source_path_list"));
    NotWhole unsent("Could not copy files. ", "copied", "in the target folder");
    // Found in a folder and gone since the listing: the others go all the same.
    std::vector<bool> gone;
    for (py::handle status : statuses) {
        py::object source = status.attr("file_path");
        gone.push_back(!named.contains(source) && nothing_at(source));
        if (gone.back()) {
            unsent.add_gone(source);
            continue;
        }
        struct stat st = source_status(source);
        if (!S_ISREG(st.st_mode)) odd.append(odd_file(source, st.st_mode));
    }
    refuse_odd_files("copy", odd);
    py::object os_path = global("os").attr("path");
    StatusIndex targets(self.attr("target_file_status_list"));
    size_t at = 0;
    for (py::handle status : statuses) {
        if (at < gone.size() && gone[at++]) continue;
        py::object source = status.attr("file_path");
        py::object target = target_for(self, source);
        py::object found = targets.first(target);
        if (truthy(self.attr("skip_unmodified_files")) &&
            unchanged(found, status.attr("file_size"), status.attr("file_epoch"))) {
            debug(self, cat({text("File not changed, will not be copied. "), source}));
            continue;
        }
        py::object parent = os_path.attr("dirname")(target);
        // A file of the target folder where this one's folder goes: named,
        // and the other files go on.
        py::object in_the_way = file_in_the_way(parent);
        if (!in_the_way.is_none()) {
            unsent.add(source, cat({quoted_name(in_the_way), text(" is a file where the folder of "), quoted_name(target),
                                    text(" goes (move it away, or leave "), quoted_name(source), text(" out)")}));
            continue;
        }
        // A folder of the target folder where this file goes: the same.
        if (truthy(os_path.attr("isdir")(target)) && !truthy(os_path.attr("islink")(target))) {
            unsent.add(source, cat({quoted_name(target), text(" is a folder where the file "), quoted_name(source),
                                    text(" goes (move it away, or leave the file out)")}));
            continue;
        }
        if (!truthy(os_path.attr("exists")(parent))) global("os").attr("makedirs")(parent);
        // One file that would not hold still, went or could not be read keeps
        // its old copy; the others go all the same.
        if (!unsent.whole(source, [&] { copy_file_in_place(source, target); })) continue;
        self.attr("_send_file_transfer_info")(source, status.attr("file_size"));
        debug(self, cat({text("Saved file "), target}));
    }
    if (!unsent.empty()) unsent.raise();
    return py::none();
}

}  // namespace

void register_local_copy(py::module_& m) {
    py::object none = py::none();
    ClassBuilder cb(m, "LocalToLocalFileTransferHandler", py::make_tuple(m.attr("FileTransferHandler")));
    cb.method("__init__", handler_params({"self"}),
              [](const Args& a) {
                  // "~" is expanded once, so listing, copy targets and reading agree.
                  init_of("FileTransferHandler", a[0],
                          {user_paths(a[1]), home_expanded(a[2]), a[3], home_expanded(a[4]), a[5]});
                  return py::none();
              });
    // The listing paths follow the copy rule, so the unchanged test finds the
    // copies it compares with.
    cb.method("convert_source_paths_to_target_paths", {"self"}, [](const Args& a) {
        require_target_dir(a[0]);
        py::list out;
        for (py::handle source : a[0].attr("source_path_list")) out.append(target_for(a[0], source));
        return py::object(std::move(out));
    });
    cb.method("load_source_file_status", {"self"}, [](const Args& a) {
        return load_into(a[0], global("LocalFileStatusLoader")(), a[0].attr("source_path_list"),
                         "source_file_status_list");
    });
    cb.method("load_target_file_status", {"self"}, [](const Args& a) {
        return load_into(a[0], global("LocalFileStatusLoader")(), a[0].attr("target_path_list"),
                         "target_file_status_list");
    });
    cb.staticmethod("_generate_path_for_target", {"source_path", "target_dir_path", opt("source_path_to_cut", none)},
                    [](const Args& a) {
                        check_str(a[0], "source_path");
                        check_str(a[1], "target_dir_path");
                        return os_path_join(a[1], copy_rest(a[0], a[2]));
                    });
    cb.method("transfer", {"self"}, local_copy_transfer);
    cb.build();
}

}  // namespace movejobs
