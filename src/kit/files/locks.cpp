// Advisory locks guarding a user's file, held on a file beside it, nested
// per thread and shared by every module through one table.
#include "qvkit/files.hpp"

#include "qvkit/values.hpp"

#include "files/platform.hpp"
#include "process/forks.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

namespace qvkit {

namespace {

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

// A path as the os module names it: its bytes need not be UTF-8.
py::str os_name(const std::string& path) { return import_attr("os", "fsdecode")(py::bytes(path)); }

[[noreturn]] void raise_text(PyObject* type, const py::str& text) {
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

}  // namespace

std::string lock_file_of(const std::string& path) { return path + ".lock"; }

FileLock::FileLock(const std::string& path, bool exclusive, double timeout) : fd_(py::none()), id_(py::none()) {
    if (on_windows()) return;
    // The guarded file is replaced by every save, and a lock belongs to one
    // file: held on that file, it would not exclude a writer that opened the
    // new one. The lock file beside it is never replaced.
    const std::string lock_path = lock_file_of(path);
    py::module_ os = py::module_::import("os");
    py::module_ fcntl = py::module_::import("fcntl");
    py::object monotonic = import_attr("time", "monotonic");
    py::object sleep = import_attr("time", "sleep");
    const int mode = py::cast<int>(fcntl.attr(exclusive ? "LOCK_EX" : "LOCK_SH")) | py::cast<int>(fcntl.attr("LOCK_NB"));
    py::int_ me(PyThread_get_thread_ident());
    const double deadline = py::cast<double>(monotonic()) + timeout;
    double pause = 0.001;
    for (;;) {
        // Opened and noted at once: a child made by fork closes it (process/forks.hpp).
        const int raw = fork_open_lock_file(lock_path);
        if (raw < 0) {
            if (errno == EROFS) return;  // nothing there can be written, nor needs the lock
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, os_name(lock_path).ptr());
            throw py::error_already_set();
        }
        py::int_ fd(raw);
        bool taken = false, unlockable = false, closed = false;
        try {
            py::tuple id = file_id(os.attr("fstat")(fd));
            py::dict held = held_locks();
            if (held.contains(id) && py::dict(held[id]).contains(me)) {
                fork_close_lock_file(raw);
                closed = true;
                if (exclusive && !truthy(held[id][me]))
                    raise_text(PyExc_RuntimeError, py::str("an exclusive lock inside a shared one on ") + os_name(path));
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
                // The lock file may have been removed (by hand) while this one waited.
                bool current = false;
                try {
                    current = py_equal(file_id(os.attr("stat")(os_name(lock_path))), id);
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
            if (!closed) fork_close_lock_file(raw);
            throw;
        }
        fork_close_lock_file(raw);
        if (unlockable) return;
        if (taken) continue;  // locked a file that was removed: lock the one there now
        double now = py::cast<double>(monotonic());
        if (now >= deadline)
            raise_text(PyExc_TimeoutError, os_name(path) + py::str(" is locked by another writer; gave up waiting after " +
                                                               py::cast<std::string>(py::str(py::float_(timeout))) + " s"));
        sleep(std::min(pause, deadline - now));
        // A holder keeps the lock for a save (milliseconds): look again soon.
        pause = std::min(pause * 2, 0.01);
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
        fork_close_lock_file(py::cast<int>(fd_));  // releases the lock
    } catch (...) {
    }
    PyErr_Restore(type, value, trace);
}

}  // namespace qvkit
