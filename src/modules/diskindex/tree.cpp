// LocalFileMetaTree: roots, folder listings expanded down to max_level, the
// hidden test and the records each entry becomes.
#include "diskindex.hpp"

#include "qvkit/values.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

namespace diskindex {
using namespace qvkit;

namespace {

// Plain os.path.join rules apply: an absolute second part replaces the first, and an empty first
// part adds no separator. The home and drive records rely on both.
py::object path_join(py::handle a, py::handle b) { return global("os").attr("path").attr("join")(a, b); }

bool is_windows() { return truthy(global("OSHelper").attr("is_windows")()); }

// The bytes the system calls take; a NUL inside is refused as the
// interpreter's own path functions refuse it.
std::string fs_bytes(py::handle text) {
    py::object b = steal(PyUnicode_EncodeFSDefault(text.ptr()));
    std::string out(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    return out;
}

[[noreturn]] void raise_os_error(int err, py::handle filename) {
    // OSError(errno, text, filename) picks the subclass of the errno itself.
    py::object exc = py::handle(PyExc_OSError)(err, py::str(std::strerror(err)), filename);
    // The type is read from the built object, so ENOENT surfaces as FileNotFoundError and not as a
    // bare OSError.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Callers treat these two as a reason to leave something out, not to fail: a folder gives an empty
// list, an entry is skipped.
bool is_permission(int err) { return err == EACCES || err == EPERM; }

// The errors a folder test reads as "not a folder" rather than reporting them.
bool means_not_folder(int err) { return err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP; }

// A time that fromtimestamp refuses, such as one past the year 9999, becomes None, so one odd file
// does not stop the listing.
py::object date_of(py::handle fromtimestamp, py::handle zone, double mtime) {
    try {
        return fromtimestamp(mtime, zone);
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        return py::none();
    }
}

py::object fromtimestamp() { return import_attr("datetime", "datetime").attr("fromtimestamp"); }

// The empty default handles suit folders only, where size and last_modified are not passed at all.
// A caller with folder false must supply both, using None for an unknown value.
py::object new_meta(py::handle cls, py::handle key, py::handle name, py::handle prefix, py::handle level, bool folder,
                    py::handle size = {}, py::handle date = {}) {
    py::dict kw;
    kw["key"] = key;
    kw["name"] = name;
    kw["prefix"] = prefix;
    kw["is_folder"] = py::bool_(folder);
    kw["level"] = level;
    if (!folder) {
        kw["size"] = size;
        kw["last_modified"] = date;
    }
    return steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kw.ptr()));
}

// Checks the two texts because they can come straight from Python callers. tree_internal calls
// new_meta directly, having built its own strings and joined the key already.
py::object create_meta(py::handle name, py::handle prefix, py::handle level, bool folder, py::handle size = {},
                       py::handle date = {}) {
    check_str(name, "name");
    check_str(prefix, "prefix");
    return new_meta(global("ObjectStorageMeta"), path_join(prefix, name), name, prefix, level, folder, size, date);
}

py::object folder_meta(py::handle name, py::handle prefix, py::handle level) {
    return create_meta(name, prefix, level, true);
}

bool has_hidden_attribute(py::handle filepath) {
    py::object call;
    try {
        call = global("ctypes").attr("windll").attr("kernel32").attr("GetFileAttributesW");
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_AttributeError)) throw;
        return false;  // no Windows system call on this platform
    }
    // Read as a signed 32-bit value: -1 is the call's failure value.
    py::object result = call(filepath);
    // Masking keeps the low bits whichever way the number arrives: -1 and 4294967295 both end as
    // -1 below. All bits set is also a legitimate result here, so only PyErr_Occurred tells an
    // error apart.
    unsigned long long bits = PyLong_AsUnsignedLongLongMask(result.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    auto attrs = static_cast<int32_t>(static_cast<uint32_t>(bits));
    if (attrs == -1) return false;
    // For example, 0x22 & 2 is 2, so hidden; 0x20 & 2 is 0, so not.
    return (attrs & 2) != 0;
}

// The length test must come first: the name of Path("/") is empty and has no character 0 to read.
bool dot_name(py::handle name) { return PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '.'; }

// tree_internal applies the same two tests inline with the lookups held in Walk, so a change to
// the rule belongs in both places.
bool hidden_entry(py::handle name, py::handle path_text) {
    if (dot_name(name)) return true;
    if (!is_windows()) return false;
    return truthy(global("LocalFileMetaTree").attr("has_hidden_attribute")(path_text));
}

// os.path.join of a folder and one of its entry names (never absolute, no
// separator inside), without the call.
py::object child_path(py::handle folder, py::handle name) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(folder.ptr());
    if (n == 0) return py::reinterpret_borrow<py::object>(name);
    // Avoids a doubled separator under the root: "/" and "etc" give "/etc", while "/home" and "a"
    // take the path below and give "/home/a".
    if (PyUnicode_READ_CHAR(folder.ptr(), n - 1) == '/') return steal(PyUnicode_Concat(folder.ptr(), name.ptr()));
    py::object with_sep = steal(PyUnicode_Concat(folder.ptr(), py::str("/").ptr()));
    return steal(PyUnicode_Concat(with_sep.ptr(), name.ptr()));
}

// The names one walk uses, looked up once when it starts.
struct Walk {
    // These are fixed for the whole walk, so a new max_level or time_zone on the object takes
    // effect at the next call, not in a recursion under way.
    py::object meta = global("ObjectStorageMeta");
    py::object loaded = global("StorageMetaChildrenLoadStatus").attr("LOADED");
    py::object hidden_attribute = global("LocalFileMetaTree").attr("has_hidden_attribute");
    py::object when = fromtimestamp();
    py::object zone;
    py::object max_level;
    bool windows = is_windows();

    explicit Walk(py::handle self) : zone(self.attr("time_zone")), max_level(self.attr("max_level")) {}
};

// Lists one folder and recurses into its subfolders while level is below max_level. With max_level
// 1, the call at level 0 expands its folders (0 < 1), and their own subfolders at level 1 are
// listed without children.
py::list tree_internal(const Walk& w, py::handle path, long level) {
    py::list result;
    py::object folder_text = py::str(global("Path")(path));
    std::string folder = fs_bytes(folder_text);
    // A missing folder also fails this test and gives an empty list. A readable path that is not a
    // folder passes it and raises from the listing error below.
    if (!readable(folder)) return result;

    Listing listing;
    {
        // No Python object may be touched in this block; the folder's bytes were copied out
        // beforehand for that reason.
        py::gil_scoped_release unlocked;
        listing = scan_folder(folder);
    }
    if (listing.err) {
        if (is_permission(listing.err)) return result;
        raise_os_error(listing.err, folder_text);
    }

    // Names as the interpreter decodes them, sorted stably by their
    // lower-cased form.
    const size_t n = listing.entries.size();
    std::vector<py::object> names(n), lowered(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string& raw = listing.entries[i].name;
        // Decoding must wait until the GIL is held again, which is why the scan hands back raw
        // bytes.
        names[i] = steal(PyUnicode_DecodeFSDefaultAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size())));
        lowered[i] = names[i].attr("lower")();
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorts indices, not names, so entries, names and lowered stay aligned. "B", "a", "C" come out
    // as a, B, C; names equal in lower case keep the platform's order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return PyUnicode_Compare(lowered[a].ptr(), lowered[b].ptr()) < 0; });

    py::int_ level_obj(level);
    // max_level is whatever object the constructor was given, so Python does the comparison, and a
    // value that cannot be compared with an int raises here.
    int expand = PyObject_RichCompareBool(level_obj.ptr(), w.max_level.ptr(), Py_LT);
    if (expand < 0) throw py::error_already_set();
    for (size_t i : order) {
        const EntryInfo& entry = listing.entries[i];
        // Must precede any use of entry.stat: scan_folder does not stat an unreadable entry, and
        // its default err of 0 would pass for an empty file. Dangling links drop out here too.
        if (!entry.readable) continue;
        py::handle name = names[i];
        if (dot_name(name)) continue;
        py::object full = child_path(folder_text, name);
        if (w.windows && truthy(w.hidden_attribute(full))) continue;
        int err = entry.stat.err;
        // An entry that cannot be examined is left out; the rest of the
        // folder is still listed.
        if (is_permission(err)) continue;
        // An entry that vanished after the read test goes on as a file record with None for size
        // and date. Other errors, such as EIO, end the whole walk, even from a nested folder.
        if (err && !means_not_folder(err)) raise_os_error(err, full);
        if (!err && entry.stat.is_dir) {
            py::object record = new_meta(w.meta, full, name, folder_text, level_obj, true);
            if (expand) {
                // Links are followed, so a link back to a parent folder is walked again until
                // max_level stops it.
                record.attr("children") = tree_internal(w, full, level + 1);
                // Set only after expansion, so an empty list marked this way means nothing was
                // listed. At the last level both attributes stay as the class made them.
                record.attr("children_loaded") = w.loaded;
            }
            result.append(record);
        } else {
            py::object size = err ? py::object(py::none()) : py::object(py::int_(entry.stat.size));
            py::object date = err ? py::object(py::none()) : date_of(w.when, w.zone, entry.stat.mtime);
            result.append(new_meta(w.meta, full, name, folder_text, level_obj, false, size, date));
        }
    }
    return result;
}

// The stat of a caller's path, or nothing when it cannot be taken at all.
bool stat_text(py::handle full_path, PathStat& out) {
    if (full_path.is_none()) return false;
    std::string bytes;
    try {
        bytes = fs_bytes(full_path);
    } catch (py::error_already_set& err) {
        rethrow_unless_exception(err);
        return false;
    }
    // When false is returned, out holds no usable size or time.
    out = stat_path(bytes);
    return out.err == 0;
}

py::object home_record() {
    py::object home = py::str(global("Path").attr("home")());
    // Home serves as both name and prefix; being absolute, it joins with itself to give just home
    // as the key.
    return folder_meta(home, home, py::int_(0));
}

}  // namespace

// The methods call each other through self, so a Python subclass can replace a step. The recursion
// inside tree_internal is a direct C++ call, so an overridden _get_tree_internal sees only the
// outermost folder.
void register_tree(py::module_& m) {
    ClassBuilder cb(m, "LocalFileMetaTree");
    cb.method("__init__", {"self", opt("max_level", py::int_(1)), opt("get_dates_in_utc", py::bool_(true))},
              [](const Args& a) {
                  py::handle self = a[0];
                  self.attr("logger") = global("log_manager_glbl").attr("get_logger")();
                  self.attr("max_level") = a[1];
                  // gettz without a name gives the machine's local zone.
                  self.attr("time_zone") = truthy(a[2]) ? global("tzutc")() : global("gettz")();
                  return py::none();
              });
    cb.method("get_tree", {"self", opt("prefix", py::none())}, [](const Args& a) {
        py::handle self = a[0];
        py::object prefix = a[1].is_none() ? py::object(py::none()) : path_arg(a[1], "prefix");
        // None and an empty prefix both fall through to the roots.
        if (!prefix.is_none() && truthy(prefix)) return self.attr("_get_tree_internal")(global("Path")(prefix), 0);
        if (truthy(global("CoreDef").attr("IS_NIMBUSHOST")))
            return self.attr("_get_tree_internal")(global("Path")("/home/ubuntu"), 0);
        if (is_windows()) return self.attr("_get_windows_root_tree")();
        return self.attr("_get_unix_root_tree")();
    });
    cb.method("_get_windows_root_tree", {"self"}, [](const Args& a) {
        py::list out;
        out.append(a[0].attr("_get_home_folder_tree")());
        py::object exists = global("os").attr("path").attr("exists");
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            py::str drive(std::string(1, letter) + ":\\");
            // With an empty prefix the key is the drive text itself, such as C:\. Drives are not
            // expanded here; passing that key to get_tree lists one.
            if (truthy(exists(drive))) out.append(folder_meta(drive, py::str(""), py::int_(0)));
        }
        return py::object(std::move(out));
    });
    cb.method("_get_home_folder_tree", {"self"}, [](const Args&) { return home_record(); });
    cb.method("_get_unix_root_tree", {"self"}, [](const Args& a) {
        py::list out;
        out.append(a[0].attr("_get_home_folder_tree")());
        // The entries of /Volumes sit beside home at level 0, without a record for /Volumes
        // itself. Where that folder does not exist the list is empty and home is the only root.
        py::object volumes = a[0].attr("_get_tree_internal")(global("Path")("/Volumes"), 0);
        for (py::handle record : volumes) out.append(record);
        return py::object(std::move(out));
    });
    cb.method("_get_tree_internal", {"self", "path", opt("level", py::int_(0))}, [](const Args& a) {
        return py::object(tree_internal(Walk(a[0]), a[1], py::cast<long>(a[2])));
    });
    cb.method("_get_last_modified", {"self", "full_path"}, [](const Args& a) {
        check_str(a[1], "full_path");
        PathStat st;
        if (!stat_text(a[1], st)) return py::object(py::none());
        return date_of(fromtimestamp(), a[0].attr("time_zone"), st.mtime);
    });
    // Gives the stat size as it is, so a folder yields its own st_size, not the sum of its
    // contents.
    cb.staticmethod("_get_size", {"full_path"}, [](const Args& a) {
        check_str(a[0], "full_path");
        PathStat st;
        if (!stat_text(a[0], st)) return py::object(py::none());
        return py::object(py::int_(st.size));
    });
    cb.staticmethod("has_hidden_attribute", {"filepath"},
                    [](const Args& a) { return py::object(py::bool_(has_hidden_attribute(a[0]))); });
    // Only the last component is judged: outside Windows "/a/.git/config" is not hidden, though
    // "/a/.git" is.
    cb.staticmethod("_is_hidden", {"path"}, [](const Args& a) {
        py::object path = global("Path")(a[0]);
        return py::object(py::bool_(hidden_entry(path.attr("name"), py::str(path))));
    });
    // The date is passed on as given; no conversion to UTC happens here.
    cb.staticmethod("_create_file_meta", {"name", "prefix", "level", "size", "last_modified_utc"}, [](const Args& a) {
        return create_meta(a[0], a[1], a[2], false, a[3], a[4]);
    });
    cb.staticmethod("_create_folder_meta", {"name", "prefix", "level"},
                    [](const Args& a) { return folder_meta(a[0], a[1], a[2]); });
    cb.build();
}

}  // namespace diskindex
