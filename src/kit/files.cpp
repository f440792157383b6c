// Replacing files through a temporary file in the same folder.
#include "qvkit/files.hpp"

#include "qvkit/kit.hpp"
#include "qvkit/pyops.hpp"

#include <algorithm>

namespace qvkit {

namespace {

constexpr const char* kCopySuffix = ".tmp";
constexpr Py_ssize_t kRandomLen = 8;  // the random part of a copy's name

bool on_windows() { return py::cast<std::string>(py::module_::import("os").attr("name")) == "nt"; }

py::str copy_prefix(py::handle target) {
    py::object base = import_attr("os.path", "basename")(target);
    return py::str(py::str(".") + base + py::str("."));
}

// ".<name>." + 8 characters of tempfile's alphabet + ".tmp", and nothing else.
bool is_copy_name(py::handle name, py::handle prefix) {
    PyObject* n = name.ptr();
    if (!PyUnicode_Check(n)) return false;
    Py_ssize_t plen = PyUnicode_GET_LENGTH(prefix.ptr());
    Py_ssize_t slen = static_cast<Py_ssize_t>(std::char_traits<char>::length(kCopySuffix));
    if (PyUnicode_GET_LENGTH(n) != plen + kRandomLen + slen) return false;
    if (!truthy(name.attr("startswith")(prefix)) || !truthy(name.attr("endswith")(kCopySuffix))) return false;
    for (Py_ssize_t i = plen; i < plen + kRandomLen; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(n, i);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

bool same_file(py::handle a, py::handle b) {
    return truthy(a.attr("st_ino").attr("__eq__")(b.attr("st_ino"))) &&
           truthy(a.attr("st_dev").attr("__eq__")(b.attr("st_dev")));
}

// Removes one copy when no live writer holds its lock.
void remove_if_abandoned(py::module_& os, py::handle copy) {
    if (on_windows()) {
        // A copy still open by its writer cannot be removed there.
        os.attr("remove")(copy);
        return;
    }
    py::module_ fcntl = py::module_::import("fcntl");
    py::object is_reg = import_attr("stat", "S_ISREG");
    if (!truthy(is_reg(os.attr("lstat")(copy).attr("st_mode")))) return;
    int flags = py::cast<int>(os.attr("O_RDONLY")) | py::cast<int>(os.attr("O_NOFOLLOW")) |
                py::cast<int>(os.attr("O_NONBLOCK"));
    py::object fd = os.attr("open")(copy, flags);
    try {
        int mode = py::cast<int>(fcntl.attr("LOCK_EX")) | py::cast<int>(fcntl.attr("LOCK_NB"));
        fcntl.attr("flock")(fd, mode);  // BlockingIOError: its writer is alive
        if (same_file(os.attr("fstat")(fd), os.attr("lstat")(copy))) os.attr("unlink")(copy);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

// Takes the writer's lock on a fresh copy. False when a sweep removed the copy
// before the lock was taken (the copy must then be made again).
bool lock_new_copy(py::module_& os, py::handle fd, py::handle copy) {
    py::module_ fcntl = py::module_::import("fcntl");
    try {
        fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
    } catch (py::error_already_set& e) {
        // A file system without locks: the copy is written unlocked (a sweep
        // cannot tell it from an abandoned one, so it leaves it alone too).
        if (!e.matches(PyExc_OSError)) throw;
    }
    try {
        return same_file(os.attr("fstat")(fd), os.attr("stat")(copy));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return false;
        throw;
    }
}

// As tempfile.mkstemp (a new name, O_EXCL, no link followed), with the
// permissions given instead of owner-only: the kernel takes off the umask.
py::tuple create_copy(py::module_& os, py::handle folder, py::handle prefix, int mode) {
    int flags = py::cast<int>(os.attr("O_RDWR")) | py::cast<int>(os.attr("O_CREAT")) |
                py::cast<int>(os.attr("O_EXCL"));
    for (const char* extra : {"O_NOFOLLOW", "O_CLOEXEC", "O_BINARY"})
        if (py::hasattr(os, extra)) flags |= py::cast<int>(os.attr(extra));
    py::object token = import_attr("secrets", "token_hex");
    py::object join = os.attr("path").attr("join");
    for (int attempt = 0;; ++attempt) {
        // kRandomLen hex digits: within what is_copy_name accepts.
        py::object name = py::str(prefix) + py::str(token(kRandomLen / 2)) + py::str(kCopySuffix);
        py::object path = join(folder, name);
        try {
            return py::make_tuple(os.attr("open")(path, flags, mode), import_attr("os.path", "abspath")(path));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
}

// The files whose lock threads of this process hold, {(st_dev, st_ino):
// {thread: exclusive}}: one table for every module, since each links its own
// copy of this library; kept in sys.modules. Only the outermost FileLock of a
// thread registers.
py::dict held_locks() {
    py::dict modules = py::module_::import("sys").attr("modules");
    py::str name("_qvkit_file_locks");
    if (!modules.contains(name)) {
        py::object table = import_attr("types", "ModuleType")(name);
        table.attr("held") = py::dict();
        modules[name] = table;
    }
    return modules[name].attr("held");
}

py::tuple file_id(py::handle st) { return py::make_tuple(st.attr("st_dev"), st.attr("st_ino")); }

}  // namespace

void remove_stale_copies(const std::string& path) {
    py::module_ os = py::module_::import("os");
    py::str target(path);
    py::object folder = os.attr("path").attr("dirname")(target);
    if (!truthy(folder)) folder = py::str(".");
    py::str prefix = copy_prefix(target);
    py::list names;
    try {
        names = os.attr("listdir")(folder);
    } catch (py::error_already_set& e) {
        rethrow_unless_exception(e);
        return;  // no folder yet: nothing to sweep
    }
    for (auto name : names) {
        if (!is_copy_name(name, prefix)) continue;
        // Best effort: a copy that cannot be removed now is tried again next time.
        try {
            remove_if_abandoned(os, os.attr("path").attr("join")(folder, name));
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
        }
    }
}

TempCopy::TempCopy(const std::string& path, int mode) {
    py::module_ os = py::module_::import("os");
    py::str target(path);
    py::object folder = os.attr("path").attr("dirname")(target);
    if (!truthy(folder)) folder = py::str(".");
    py::str prefix = copy_prefix(target);
    // A writer killed mid-write left its copy (the whole file's content) behind.
    remove_stale_copies(path);
    const bool windows = on_windows();
    for (int attempt = 0; attempt < 10; ++attempt) {
        py::tuple made = create_copy(os, folder, prefix, mode);
        fd_ = made[0];
        path_ = made[1];
        if (windows) break;
        bool kept = false;
        try {
            kept = lock_new_copy(os, fd_, path_);
        } catch (...) {
            os.attr("close")(fd_);
            try {
                os.attr("unlink")(path_);
            } catch (py::error_already_set&) {
            }
            throw;
        }
        if (kept) break;
        os.attr("close")(fd_);  // swept before it was locked: make another
    }
    // The lock lives on a second descriptor so that it lasts past closing the
    // file, until the copy has been moved over the target. (Windows cannot
    // move a file that is open; there an open copy cannot be removed either.)
    lock_fd_ = windows ? py::object(py::none()) : os.attr("dup")(fd_);
}

TempCopy::~TempCopy() {
    // Clean-up never replaces the error that brought us here.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        py::module_ os = py::module_::import("os");
        if (fd_owned_) {
            try {
                os.attr("close")(fd_);
            } catch (py::error_already_set&) {
            }
        }
        if (!moved_) {
            try {
                if (truthy(os.attr("path").attr("lexists")(path_))) os.attr("unlink")(path_);
            } catch (py::error_already_set&) {
            }
        }
        if (!lock_fd_.is_none()) os.attr("close")(lock_fd_);
    } catch (...) {
    }
    PyErr_Restore(type, value, trace);
}

void replace_file(const std::string& path, const std::function<void(py::handle file)>& write, const char* encoding,
                  int mode) {
    py::module_ os = py::module_::import("os");
    TempCopy copy(path, mode);
    py::object file;
    if (encoding)
        file = os.attr("fdopen")(copy.fd(), "w", py::arg("encoding") = encoding);
    else
        file = os.attr("fdopen")(copy.fd(), "wb");
    copy.fd_taken();
    try {
        write(file);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;  // the copy goes with `copy`; the original error passes on
    }
    os.attr("replace")(copy.path(), py::str(path));
    copy.moved();
}

FileLock::FileLock(const std::string& path, bool exclusive, double timeout) : fd_(py::none()), id_(py::none()) {
    if (on_windows()) return;
    py::module_ os = py::module_::import("os");
    py::module_ fcntl = py::module_::import("fcntl");
    py::object monotonic = import_attr("time", "monotonic");
    py::object sleep = import_attr("time", "sleep");
    const int flags = py::cast<int>(os.attr("O_RDONLY"));
    const int mode = py::cast<int>(fcntl.attr(exclusive ? "LOCK_EX" : "LOCK_SH")) | py::cast<int>(fcntl.attr("LOCK_NB"));
    py::int_ me(PyThread_get_thread_ident());
    const double deadline = py::cast<double>(monotonic()) + timeout;
    double pause = 0.002;
    for (;;) {
        py::object fd = os.attr("open")(py::str(path), flags);
        bool taken = false, unlockable = false;
        try {
            py::tuple id = file_id(os.attr("fstat")(fd));
            py::dict held = held_locks();
            if (held.contains(id) && py::dict(held[id]).contains(me)) {
                os.attr("close")(fd);
                if (exclusive && !truthy(held[id][me]))
                    raise(PyExc_RuntimeError, "an exclusive lock inside a shared one on " + path);
                return;  // nested: the outer holder keeps the lock
            }
            try {
                fcntl.attr("flock")(fd, mode);
                taken = true;
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_BlockingIOError)) {
                    // another holder: wait below
                } else if (e.matches(PyExc_OSError)) {
                    unlockable = true;  // a file system without locks
                } else {
                    throw;
                }
            }
            if (taken) {
                // A writer may have replaced the file while this one waited.
                bool current = false;
                try {
                    current = py_equal(file_id(os.attr("stat")(py::str(path))), id);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_FileNotFoundError)) throw;
                }
                if (current) {
                    if (!held.contains(id)) held[id] = py::dict();
                    held[id][me] = py::bool_(exclusive);
                    fd_ = fd;
                    id_ = id;
                    return;
                }
            }
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
        if (unlockable) return;
        if (taken) continue;  // locked a file that was replaced: lock the new one
        double now = py::cast<double>(monotonic());
        if (now >= deadline)
            raise(PyExc_TimeoutError, path + " is locked by another writer; gave up waiting after " +
                                          py::cast<std::string>(py::str(py::float_(timeout))) + " s");
        sleep(std::min(pause, deadline - now));
        pause = std::min(pause * 2, 0.05);
    }
}

FileLock::~FileLock() {
    if (fd_.is_none()) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        py::dict held = held_locks();
        if (held.contains(id_)) {
            py::dict holders = held[id_];
            holders.attr("pop")(py::int_(PyThread_get_thread_ident()), py::none());
            if (holders.empty()) held.attr("pop")(id_);
        }
    } catch (...) {
    }
    try {
        py::module_::import("os").attr("close")(fd_);  // releases the lock
    } catch (...) {
    }
    PyErr_Restore(type, value, trace);
}

}  // namespace qvkit
