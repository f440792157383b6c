// Small file system operations of the toolkit: path resolution, archive
// members, folders, name tests and deletion of keys.
#include "diskitem.hpp"

#include "qvkit/values.hpp"

namespace diskitem {
using namespace qvkit;

// The joined path is tried first, so a file in the directory a[1] wins over one of the same name
// that a[0] reaches from the working directory. An absolute a[0] makes os.path.join drop a[1], and
// both tests then look at the same path.
py::object get_full_path(const Args& a) {
    py::object os_path = global("os").attr("path");
    py::object full = os_path.attr("join")(a[1], a[0]);
    if (truthy(os_path.attr("exists")(full))) return full;
    if (truthy(os_path.attr("exists")(a[0]))) return py::reinterpret_borrow<py::object>(a[0]);
    py::object msg = cat({text("File "), a[0], text(" not found in dir "),
                           a[1]});
    PyErr_SetObject(PyExc_FileNotFoundError, msg.ptr());
    throw py::error_already_set();
}

py::object extract_zip(const Args& a) {
    py::dict members;
    // None and an empty collection both mean that no member is left out.
    bool ignoring = !a[1].is_none() && truthy(a[1]);
    with_zip(a[0], [&](const ZipArchive& zip) {
        py::list wanted;
        for (auto name : zip.zf.attr("namelist")()) {
            if (ignoring) {
                // -1 means the comparison raised, with the Python error already set, so it must be
                // thrown on rather than read as "listed".
                int listed = PySequence_Contains(a[1].ptr(), name.ptr());
                if (listed < 0) throw py::error_already_set();
                if (listed) continue;
            }
            wanted.append(name);
        }
        // Read inside the callback because with_zip closes the archive once the body returns;
        // false also admits bzip2 and LZMA members.
        members = read_zip_members(zip, wanted, false);
    });
    return members;
}

py::object create_folder(const Args& a) {
    py::object os = global("os");
    if (!truthy(os.attr("path").attr("exists")(a[0]))) os.attr("makedirs")(a[0]);
    return py::none();
}

// Looks at the last path component only: "/a/.b/c.csv" is not hidden, "/a/.b" is.
py::object is_hidden(const Args& a) {
    return py::bool_(truthy(global("os").attr("path").attr("basename")(a[0]).attr("startswith")(".")));
}

py::object has_file_extension(const Args& a) {
    return import_attr("quorvanecore.toolbelt", "FilePathUtil").attr("has_extension")(a[0]);
}

// Keys go one at a time, so an error part-way leaves the earlier ones deleted and the later ones
// untouched.
py::object delete_keys(const Args& a) {
    py::handle self = a[0];
    // The declared kind has checked every key before the first is deleted.
    for (auto key : a[1]) {
        if (truthy(self.attr("_is_directory")(key)))
            self.attr("_delete_directory")(py::arg("key") = key, py::arg("delete_sub_keys") = a[2]);
        else
            self.attr("_delete_file")(py::arg("key") = key);
    }
    return py::none();
}

py::object delete_directory(const Args& a) {
    py::handle self = a[0];
    py::object key = py::reinterpret_borrow<py::object>(a[1]);
    if (truthy(a[2])) {
        // With ignore_errors, entries that cannot be removed raise nothing to the caller.
        global("shutil").attr("rmtree")(key, py::arg("ignore_errors") = true);
        self.attr("logger").attr("info")(cat({text("Deleted all files and folders under key : "), key}));
    } else {
        // rmdir raises on a folder that still has entries, which keeps its contents when a[2] is
        // false.
        global("os").attr("rmdir")(key);
        self.attr("logger").attr("info")(cat({text("Deleted empty folder : "), key}));
    }
    return py::none();
}

py::object delete_file(const Args& a) {
    py::object key = py::reinterpret_borrow<py::object>(a[1]);
    global("os").attr("remove")(key);
    a[0].attr("logger").attr("info")(cat({text("Deleted file : "), key}));
    return py::none();
}

py::object is_directory(const Args& a) {
    py::object os_path = global("os").attr("path");
    return py::bool_(truthy(os_path.attr("exists")(a[0])) && truthy(os_path.attr("isdir")(a[0])));
}

}  // namespace diskitem
