// Replacing files through a temporary file in the same folder: the copy,
// its name, owner and mode, and the named copies removed at exit.
#include "qvkit/files.hpp"

#include "qvkit/values.hpp"

#include "files/platform.hpp"
#include "process/forks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvkit {

std::string fit_name(const std::string& name, long room) {
    if (room < 1) room = 1;
    if (name.size() <= static_cast<size_t>(room)) return name;
    // Not inside a UTF-8 character: some file systems take only whole ones.
    size_t cut = static_cast<size_t>(room);
    while (cut > 1 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

namespace {

constexpr const char* kCopySuffix = ".tmp";
constexpr int kRandomBytes = 4;  // written as 8 hex digits
constexpr long kDefaultNameMax = 255;
constexpr int kSetUserId = 04000, kSetGroupId = 02000;

}  // namespace

bool on_windows() { return py::cast<std::string>(py::module_::import("os").attr("name")) == "nt"; }

namespace {

int os_flags(py::module_& os, std::initializer_list<const char*> names) {
    int flags = 0;
    for (const char* n : names)
        if (py::hasattr(os, n)) flags |= py::cast<int>(os.attr(n));
    return flags;
}

// An OSError whose errno is one of `names` (those this platform defines).
bool errno_is(py::error_already_set& e, std::initializer_list<const char*> names) {
    if (!e.matches(PyExc_OSError)) return false;
    py::object no = e.value().attr("errno");
    if (no.is_none()) return false;
    py::module_ errno_mod = py::module_::import("errno");
    for (const char* n : names)
        if (py::hasattr(errno_mod, n) && py_equal(no, errno_mod.attr(n))) return true;
    return false;
}

bool same_file(py::handle a, py::handle b) {
    return py_equal(a.attr("st_ino"), b.attr("st_ino")) && py_equal(a.attr("st_dev"), b.attr("st_dev"));
}

// ".<name>.XXXXXXXX.tmp" beside the target, in the target's type (str or
// bytes). A name near the folder's limit is cut (as bytes, the way the file
// system counts) so the copy's name fits too.
py::object copy_path(py::module_& os, py::handle folder, py::handle target) {
    long name_max = kDefaultNameMax;
    if (py::hasattr(os, "pathconf")) {
        try {
            name_max = py::cast<long>(os.attr("pathconf")(folder, "PC_NAME_MAX"));
        } catch (py::error_already_set& e) {
            rethrow_unless_exception(e);
        }
    }
    py::object fsencode = os.attr("fsencode");
    std::string base = py::cast<std::string>(py::bytes(fsencode(os.attr("path").attr("basename")(target))));
    base = fit_name(base, name_max - static_cast<long>(2 + 2 * kRandomBytes + std::char_traits<char>::length(kCopySuffix)));
    std::string random = py::cast<std::string>(import_attr("secrets", "token_hex")(kRandomBytes));
    py::bytes name("." + base + "." + random + kCopySuffix);
    py::object path = os.attr("path").attr("join")(fsencode(folder), name);
    return PyBytes_Check(target.ptr()) ? path : os.attr("fsdecode")(path);
}

// A new file without a name in `folder` (O_TMPFILE), or None where the
// file system or the platform has no such files; the copy then gets a name
// at once.
py::object open_unnamed(py::module_& os, py::handle folder, int mode) {
    if (on_windows() || !py::hasattr(os, "O_TMPFILE")) return py::none();
    // It gets its name through /proc when it is complete.
    if (!truthy(os.attr("path").attr("isdir")("/proc/self/fd"))) return py::none();
    int flags = os_flags(os, {"O_TMPFILE", "O_RDWR", "O_CLOEXEC"});
    try {
        return os.attr("open")(folder, flags, mode);
    } catch (py::error_already_set& e) {
        if (errno_is(e, {"EOPNOTSUPP", "ENOTSUP", "EISDIR", "EINVAL"})) return py::none();
        throw;
    }
}

// Gives the unnamed file open at `fd` the name `path`, through /proc
// (os.link would link the /proc entry itself, not the file it stands for).
void link_open_file(py::module_& os, int fd, py::handle path) {
#if defined(__linux__)
    std::string source = "/proc/self/fd/" + std::to_string(fd);
    std::string dest = py::cast<std::string>(py::bytes(os.attr("fsencode")(path)));
    if (dest.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    int err = 0;
    {
        py::gil_scoped_release nogil;
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) != 0) err = errno;
    }
    if (err == 0) return;
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
#else
    (void)os, (void)fd, (void)path;
    raise(PyExc_OSError, "no unnamed files on this platform");
#endif
}

// Where the target already is a regular file, the new one takes its owner
// and group (when the process may give them) and, for a user's file, its
// permission bits; otherwise it keeps the mode it was made with. Returns the
// bits given, or -1. A set-id bit runs the file as its owner or group: it
// passes only where the new file has that owner or group.
int take_over_owner_and_mode(py::module_& os, py::handle target, py::handle fd, int mode) {
    if (!py::hasattr(os, "fchmod")) return -1;  // Windows: only a read-only flag there
    py::object st;
    try {
        st = os.attr("stat")(target);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return -1;  // nothing readable there: a new file
    }
    py::object stat_mod = py::module_::import("stat");
    if (!truthy(stat_mod.attr("S_ISREG")(st.attr("st_mode")))) return -1;
    py::object mine = os.attr("fstat")(fd);
    py::object uid = st.attr("st_uid"), gid = st.attr("st_gid");
    if (!py_equal(mine.attr("st_uid"), uid) || !py_equal(mine.attr("st_gid"), gid)) {
        try {
            os.attr("fchown")(fd, uid, gid);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_PermissionError)) throw;
            // Not allowed to give the owner; a group of the process's own may still be given.
            if (!py_equal(mine.attr("st_gid"), gid)) {
                try {
                    os.attr("fchown")(fd, -1, gid);
                } catch (py::error_already_set& e2) {
                    if (!e2.matches(PyExc_PermissionError)) throw;
                }
            }
        }
        mine = os.attr("fstat")(fd);
    }
    if (mode != kUserFileMode) return -1;
    int bits = py::cast<int>(stat_mod.attr("S_IMODE")(st.attr("st_mode")));
    if (!py_equal(mine.attr("st_uid"), uid)) bits &= ~kSetUserId;
    if (!py_equal(mine.attr("st_gid"), gid)) bits &= ~kSetGroupId;
    // After the owner: a change of owner clears the set-id bits.
    os.attr("fchmod")(fd, bits);
    return bits;
}

// After a rename, the folder's entry is only durable once the folder itself
// is synced. Where a folder cannot be opened or synced (no read permission,
// a platform or file system that refuses it) nothing more can be done, as
// databases also take it.
void sync_folder(py::module_& os, py::handle folder) {
    if (on_windows()) return;
    py::object fd;
    try {
        fd = os.attr("open")(folder, os_flags(os, {"O_RDONLY", "O_DIRECTORY", "O_CLOEXEC"}));
    } catch (py::error_already_set& e) {
        if (errno_is(e, {"EACCES", "EPERM"})) return;
        throw;
    }
    try {
        os.attr("fsync")(fd);
    } catch (py::error_already_set& e) {
        if (!errno_is(e, {"EINVAL", "EBADF", "EOPNOTSUPP", "ENOTSUP"})) {
            os.attr("close")(fd);
            throw;
        }
    }
    os.attr("close")(fd);
}


// Named copies not yet moved over their target nor removed. A thread that
// the interpreter's exit parks (process/threadexit.cpp) never reaches its clean-up,
// so the process removes its own copies when it exits: those of this
// process (a forked child's exit leaves its parent's alone) that are still
// the file made. Plain C, since it runs once the interpreter is gone.
struct NamedCopy {
    const void* owner;  // the TempCopy that made it
    std::string path;
    dev_t dev;
    ino_t ino;
    pid_t pid;
    int family_slot;  // in the record shared with processes forked (process/forks.hpp), or -1
};
std::mutex& named_lock() {
    static auto* lock = new std::mutex;  // never destroyed: used by the exit sweep
    return *lock;
}
std::vector<NamedCopy>& named_copies() {
    static auto* copies = new std::vector<NamedCopy>;
    return *copies;
}

void sweep_named_copies() {
    std::lock_guard<std::mutex> held(named_lock());
    const pid_t me = getpid();
    for (const NamedCopy& c : named_copies()) {
        if (c.pid != me) continue;
        struct stat st;
        if (::lstat(c.path.c_str(), &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino) ::unlink(c.path.c_str());
        family_forget_copy(c.family_slot);
    }
    named_copies().clear();
    family_sweep_gone(false);  // what forked children of this process left
}

std::string absolute_bytes(py::module_& os, py::handle path) {
    return py::cast<std::string>(py::bytes(os.attr("fsencode")(os.attr("path").attr("abspath")(path))));
}

// Records the copy at `path` (absolute), open at `fd`, in plain C with the
// GIL held throughout: a thread parked at exit always finds its copy
// recorded once the copy has a name.
void note_named_copy(const void* owner, const std::string& path, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;  // an open descriptor: never here
    static std::once_flag registered;
    std::call_once(registered, [] {
        // Ctrl-C ends the process by SIGINT once the interpreter is
        // finalized, before C's atexit handlers: Py_AtExit runs there.
        Py_AtExit(sweep_named_copies);
        std::atexit(sweep_named_copies);
        // A fork waits for the record to be whole; the child gets it free.
        pthread_atfork([] { named_lock().lock(); }, [] { named_lock().unlock(); }, [] { named_lock().unlock(); });
    });
    const int slot = family_note_copy(path.c_str(), st.st_dev, st.st_ino);
    std::lock_guard<std::mutex> held(named_lock());
    named_copies().push_back(NamedCopy{owner, path, st.st_dev, st.st_ino, getpid(), slot});
}

void forget_named_copy(const void* owner) {
    std::lock_guard<std::mutex> held(named_lock());
    auto& copies = named_copies();
    auto mine = [&](const NamedCopy& c) { return c.owner == owner; };
    for (const NamedCopy& c : copies)
        if (mine(c)) family_forget_copy(c.family_slot);
    copies.erase(std::remove_if(copies.begin(), copies.end(), mine), copies.end());
}

// The named copy `path` (absolute) made and recorded without giving the
// GIL up in between (os.open would give it up once the file exists). -1
// with errno on failure; a path holding a NUL is refused as os.open
// refuses it.
int create_named_copy(const void* owner, const std::string& path, int mode) {
    if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) note_named_copy(owner, path, fd);
    return fd;
}

}  // namespace

TempCopy::TempCopy(py::handle path, int mode) : fd_(py::none()), keep_fd_(py::none()), path_(py::none()) {
    py::module_ os = py::module_::import("os");
    target_ = os.attr("fspath")(path);
    folder_ = os.attr("path").attr("dirname")(target_);
    if (!truthy(folder_)) folder_ = PyBytes_Check(target_.ptr()) ? py::object(py::bytes(".")) : py::object(py::str("."));
    fd_ = open_unnamed(os, folder_, mode);
    if (fd_.is_none()) {
        // Named copies that processes forked from this one left as they ended.
        if (!on_windows()) family_sweep_gone(true);
        int flags = os_flags(os, {"O_RDWR", "O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC", "O_BINARY"});
        for (int attempt = 0;; ++attempt) {
            py::object p = copy_path(os, folder_, target_);
            if (!on_windows()) {
                int fd = create_named_copy(this, absolute_bytes(os, p), mode);
                if (fd >= 0) {
                    fd_ = py::int_(fd);
                    path_ = p;
                    break;
                }
                if (errno != EEXIST || attempt >= 100) {
                    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, p.ptr());
                    throw py::error_already_set();
                }
                continue;
            }
            try {
                fd_ = os.attr("open")(p, flags, mode);
                path_ = p;
                break;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
            }
        }
    }
    try {
        keep_fd_ = os.attr("dup")(fd_);
        bits_ = take_over_owner_and_mode(os, target_, keep_fd_, mode);
    } catch (...) {
        // The destructor does not run for a constructor that throws. Its
        // clean-up never replaces the error (a caught one leaves no trace:
        // error_already_set holds its own).
        try {
            if (!keep_fd_.is_none()) os.attr("close")(keep_fd_);
            os.attr("close")(fd_);
            if (!path_.is_none()) os.attr("unlink")(path_);
            forget_named_copy(this);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

void TempCopy::chmod(int mode) {
    py::module_ os = py::module_::import("os");
    bits_ = mode;
    if (py::hasattr(os, "fchmod"))
        os.attr("fchmod")(keep_fd_, mode);
    else
        os.attr("chmod")(path_, mode);
}

void TempCopy::commit() {
    py::module_ os = py::module_::import("os");
    give_set_id_bits(os);
    os.attr("fsync")(keep_fd_);
    if (on_windows()) {
        // An open file cannot be moved there.
        os.attr("close")(keep_fd_);
        keep_fd_ = py::none();
    }
    give_name(os);
    os.attr("replace")(path_, target_);
    done_ = true;
    forget_named_copy(this);
    sync_folder(os, folder_);
}

// A write by a process that may not keep set-id bits (one without root)
// clears them: they are given again once the data is written, as `cp -p`
// does. Where the kernel still drops one (set-group-id, a group the writer
// is not in), the copy goes on without it.
void TempCopy::give_set_id_bits(py::module_& os) {
    if (bits_ < 0 || !(bits_ & (kSetUserId | kSetGroupId)) || !py::hasattr(os, "fchmod")) return;
    try {
        os.attr("fchmod")(keep_fd_, bits_);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_PermissionError)) throw;
    }
}

void TempCopy::give_name(py::module_& os) {
    if (!path_.is_none()) return;
    // Named only now, complete.
    for (int attempt = 0;; ++attempt) {
        py::object p = copy_path(os, folder_, target_);
        try {
            // Recorded before the link gives it a name (the link gives the GIL up).
            note_named_copy(this, absolute_bytes(os, p), py::cast<int>(keep_fd_));
            try {
                link_open_file(os, py::cast<int>(keep_fd_), p);
            } catch (...) {
                forget_named_copy(this);
                throw;
            }
            path_ = p;
            return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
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
        if (on_windows() && !keep_fd_.is_none()) {
            os.attr("close")(keep_fd_);  // an open file cannot be removed there
            keep_fd_ = py::none();
        }
        if (!done_ && !path_.is_none()) {
            try {
                if (keep_fd_.is_none()) {
                    os.attr("chmod")(path_, 0600);  // a read-only copy cannot be removed on Windows
                    os.attr("unlink")(path_);
                } else if (same_file(os.attr("fstat")(keep_fd_), os.attr("lstat")(path_))) {
                    os.attr("unlink")(path_);  // only what this object made
                }
            } catch (py::error_already_set&) {
            }
            forget_named_copy(this);
        }
        if (!keep_fd_.is_none()) os.attr("close")(keep_fd_);
    } catch (...) {
    }
    PyErr_Restore(type, value, trace);
}

py::object user_path(py::handle path) { return import_attr("os.path", "expanduser")(path); }

py::object user_paths(py::handle paths) {
    if (paths.is_none()) return py::reinterpret_borrow<py::object>(paths);
    py::list out;
    bool changed = false;
    for (py::handle p : paths) {
        py::object mine = PyUnicode_Check(p.ptr()) ? user_path(p) : py::reinterpret_borrow<py::object>(p);
        changed = changed || !mine.is(p);
        out.append(mine);
    }
    return changed ? py::object(std::move(out)) : py::reinterpret_borrow<py::object>(paths);
}

void replace_file(py::handle path, const std::function<void(py::handle file)>& write, const char* encoding,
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
        file.attr("close")();
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;  // the copy goes with `copy`; the original error passes on
    }
    copy.commit();
}

}  // namespace qvkit
