// Locks and lock files a child made by fork inherits from threads that do not
// exist in it: re-made or closed there (see forks.hpp).
#include "forks.hpp"

#include "qvkit/values.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace qvkit {

namespace {

// {(id(lock), thread): [lock, times held, times waiting]} and {fd: thread},
// in the interpreter's dict.
constexpr const char* kHeldLocks = "quorvanecore.fork_locks";
constexpr const char* kLockFiles = "quorvanecore.fork_lock_files";
constexpr const char* kHooked = "quorvanecore.fork_hooked";

void after_fork_in_child();

PyObject* fork_table(const char* key) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) throw py::error_already_set();
    if (PyObject* held = PyDict_GetItemString(state, key)) return held;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::dict made;
    PyObject* kept = PyDict_SetDefault(state, py::str(key).ptr(), made.ptr());
    if (!kept) throw py::error_already_set();
    if (!PyDict_GetItemString(state, kHooked)) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::cpp_function hook([] { after_fork_in_child(); });
        py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = hook);
        if (PyDict_SetItemString(state, kHooked, Py_True) < 0) throw py::error_already_set();
    }
    return kept;
}

py::object fork_lock_key(py::handle lock) {
    return steal(Py_BuildValue("(nk)", reinterpret_cast<Py_ssize_t>(lock.ptr()), PyThread_get_thread_ident()));
}

// Re-makes a lock another thread held or waited for, its own way (the
// interpreter's locks). An RLock the forking thread itself holds (taken in
// plain Python) stays held: the waiter did not have it. A lock with no way
// to be re-made (one shared between processes) is left as it is: releasing
// it would free another process's hold.
void fork_remake(PyObject* lock) {
    PyObject* owned = PyObject_GetAttrString(lock, "_is_owned");
    if (owned) {
        PyObject* mine = PyObject_CallNoArgs(owned);
        Py_DECREF(owned);
        const int yes = mine ? PyObject_IsTrue(mine) : -1;
        Py_XDECREF(mine);
        if (yes != 0) {
            PyErr_Clear();
            return;
        }
    }
    PyErr_Clear();
    PyObject* r = PyObject_CallMethod(lock, "_at_fork_reinit", nullptr);
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
}

void after_fork_in_child() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) {
        PyErr_Clear();
        return;
    }
    const unsigned long me = PyThread_get_thread_ident();
    if (PyObject* locks = PyDict_GetItemString(state, kHeldLocks)) {
        py::dict table = py::reinterpret_borrow<py::dict>(locks);
        // A lock this thread holds stays held; every other one noted is freed.
        py::set mine, done;
        std::vector<std::pair<py::object, py::object>> others;
        std::vector<py::object> others_only;  // this thread's waits: over in the child
        for (auto item : table) {
            py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
            py::list entry = py::reinterpret_borrow<py::list>(item.second);
            if (py::cast<unsigned long>(key[1]) == me) {
                if (py::cast<long>(entry[1]) > 0) mine.add(key[0]);
                else others_only.push_back(py::reinterpret_borrow<py::object>(key));
            } else {
                others.emplace_back(py::reinterpret_borrow<py::object>(key), entry[0]);
            }
        }
        for (py::object& key : others_only) PyDict_DelItem(table.ptr(), key.ptr());
        for (auto& [key, lock] : others) {
            PyDict_DelItem(table.ptr(), key.ptr());
            py::object id = py::reinterpret_borrow<py::tuple>(key)[0];
            if (mine.contains(id) || done.contains(id)) continue;
            done.add(id);
            fork_remake(lock.ptr());
        }
    }
    if (PyObject* files = PyDict_GetItemString(state, kLockFiles)) {
        py::dict table = py::reinterpret_borrow<py::dict>(files);
        std::vector<py::object> others;
        for (auto item : table)
            if (py::cast<unsigned long>(item.second) != me) others.push_back(py::reinterpret_borrow<py::object>(item.first));
        for (py::object& fd : others) {
            ::close(py::cast<int>(fd));  // the parent's own descriptor keeps its lock
            PyDict_DelItem(table.ptr(), fd.ptr());
        }
        // FileLock's table of holders: only this thread holds a file here.
        PyObject* modules = PyImport_GetModuleDict();
        if (PyObject* kept = PyDict_GetItemString(modules, "_qvkit_file_locks")) {
            py::object held = py::getattr(kept, "held", py::none());
            if (PyDict_Check(held.ptr())) {
                py::int_ mine(me);
                for (auto item : py::list(py::reinterpret_borrow<py::dict>(held).attr("items")())) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                    py::object holders = pair[1];
                    if (!PyDict_Check(holders.ptr())) continue;
                    py::object own = holders.attr("get")(mine);
                    if (own.is_none()) {
                        held.attr("pop")(pair[0]);
                    } else {
                        py::dict left;
                        left[mine] = own;
                        held[pair[0]] = left;
                    }
                }
            }
        }
    }
    PyErr_Clear();
}

}  // namespace

namespace {
// Adds to the count at `place` of this thread's entry for `lock` (1: holds,
// 2: waits); the entry goes once both are 0.
void fork_count(py::handle lock, Py_ssize_t place, Py_ssize_t by) {
    PyObject* table = fork_table(kHeldLocks);
    py::object key = fork_lock_key(lock);
    PyObject* entry = PyDict_GetItemWithError(table, key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw py::error_already_set();
        if (by < 0) return;
        py::object made = steal(Py_BuildValue("[Onn]", lock.ptr(), Py_ssize_t(0), Py_ssize_t(0)));
        if (PyDict_SetItem(table, key.ptr(), made.ptr()) < 0) throw py::error_already_set();
        entry = made.ptr();  // the table holds it now
    }
    Py_ssize_t n = PyLong_AsSsize_t(PyList_GET_ITEM(entry, place)) + by;
    if (n < 0) n = 0;
    const Py_ssize_t other = PyLong_AsSsize_t(PyList_GET_ITEM(entry, 3 - place));
    if (n == 0 && other <= 0) {
        if (PyDict_DelItem(table, key.ptr()) < 0) throw py::error_already_set();
        return;
    }
    py::object times = steal(PyLong_FromSsize_t(n));
    if (PyList_SetItem(entry, place, times.release().ptr()) < 0) throw py::error_already_set();
}
}  // namespace

void fork_note_waiting(py::handle lock) { fork_count(lock, 2, 1); }
void fork_note_gave_up(py::handle lock) { fork_count(lock, 2, -1); }
void fork_note_taken(py::handle lock) {
    fork_count(lock, 1, 1);
    fork_count(lock, 2, -1);
}
void fork_note_dropped(py::handle lock) { fork_count(lock, 1, -1); }

int fork_open_lock_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    PyObject* table = fork_table(kLockFiles);
    int fd;
    // Tried again after a signal, as os.open does, once its handler ran.
    // Without waiting: opening a FIFO put in its place would wait for a writer forever.
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)) < 0 &&
           errno == EINTR)
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    if (fd < 0) return fd;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        py::object name = import_attr("os", "fsdecode")(py::bytes(path));
        PyErr_SetObject(PyExc_OSError, py::str("The lock file {!r} is not a regular file").attr("format")(name).ptr());
        throw py::error_already_set();
    }
    py::object key = steal(PyLong_FromLong(fd));
    py::object who = steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    if (PyDict_SetItem(table, key.ptr(), who.ptr()) < 0) {
        ::close(fd);
        throw py::error_already_set();
    }
    return fd;
}

void fork_close_lock_file(int fd) {
    PyObject* table = fork_table(kLockFiles);
    py::object key = steal(PyLong_FromLong(fd));
    if (PyDict_DelItem(table, key.ptr()) < 0) PyErr_Clear();
    ::close(fd);
}

// ---------------------------------------------------------------- the family's named copies

namespace {

constexpr const char* kFamilyKey = "quorvanecore.family_copies";
constexpr int kFamilySlots = 1024;

// Slot i is tags[i], dev[i], ino[i], paths[i]: a sweep reads the tags only,
// so the pages of paths never written are never touched.
struct FamilyRecord {
    // 0: free; a pid: that process's copy; minus a pid: being written or
    // swept by that process.
    std::atomic<long long> tags[kFamilySlots];
    unsigned long long dev[kFamilySlots], ino[kFamilySlots];
    char paths[kFamilySlots][PATH_MAX];
};
static_assert(std::atomic<long long>::is_always_lock_free, "shared between processes");

// This copy of the kit's view of the process's one record (made by any module).
std::atomic<FamilyRecord*> family_seen{nullptr};

FamilyRecord* family_find() {
    if (FamilyRecord* r = family_seen.load()) return r;
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* kept = state ? PyDict_GetItemString(state, kFamilyKey) : nullptr;
    if (!kept) {
        PyErr_Clear();
        return nullptr;
    }
    auto* r = static_cast<FamilyRecord*>(PyCapsule_GetPointer(kept, kFamilyKey));
    if (!r) PyErr_Clear();
    family_seen.store(r);
    return r;
}

void make_family_record() {
    if (family_find()) return;
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return PyErr_Clear();
    void* at = ::mmap(nullptr, sizeof(FamilyRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;  // none: copies are then the process's own to remove, as before
    auto* r = new (at) FamilyRecord;  // zeroed by the kernel: every slot free
    PyObject* capsule = PyCapsule_New(r, kFamilyKey, nullptr);  // never unmapped: children share it
    if (!capsule || PyDict_SetItemString(state, kFamilyKey, capsule) < 0) {
        Py_XDECREF(capsule);
        ::munmap(at, sizeof(FamilyRecord));
        return PyErr_Clear();
    }
    Py_DECREF(capsule);
    family_seen.store(r);
    // What children left is removed as this process exits, too.
    std::atexit([] { family_sweep_gone(false); });
}

// Gone: no such process, or a child of this one that ended and is not reaped
// yet (its whole process is over; the pid stays its own until reaped).
bool family_gone(long long pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    const int saved = errno;
    const bool ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == static_cast<pid_t>(pid);
    errno = saved;
    return ended;
}

}  // namespace

int family_note_copy(const char* path, unsigned long long dev, unsigned long long ino) {
    FamilyRecord* r = family_find();
    if (!r || std::strlen(path) >= PATH_MAX) return -1;
    const long long me = ::getpid();
    for (int i = 0; i < kFamilySlots; ++i) {
        long long free_tag = 0;
        if (!r->tags[i].compare_exchange_strong(free_tag, -me)) continue;
        r->dev[i] = dev;
        r->ino[i] = ino;
        std::strcpy(r->paths[i], path);
        r->tags[i].store(me);
        return i;
    }
    return -1;
}

void family_forget_copy(int slot) {
    FamilyRecord* r = family_seen.load();
    if (!r || slot < 0 || slot >= kFamilySlots) return;
    long long mine = ::getpid();
    r->tags[slot].compare_exchange_strong(mine, 0);
}

void family_sweep_gone(bool interpreter) {
    FamilyRecord* r = interpreter ? family_find() : family_seen.load();
    if (!r) return;
    const long long me = ::getpid();
    for (int i = 0; i < kFamilySlots; ++i) {
        long long tag = r->tags[i].load();
        if (tag == 0 || !family_gone(tag < 0 ? -tag : tag)) continue;
        if (!r->tags[i].compare_exchange_strong(tag, -me)) continue;
        // A record its maker did not finish names nothing for sure: freed only.
        struct stat st;
        if (tag > 0 && ::lstat(r->paths[i], &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == r->dev[i] &&
            st.st_ino == r->ino[i])
            ::unlink(r->paths[i]);
        r->tags[i].store(0);
    }
}

void fork_hooks_at_start() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) throw py::error_already_set();
    constexpr const char* kBefore = "quorvanecore.fork_before_hooked";
    if (PyDict_GetItemString(state, kBefore)) return;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::cpp_function hook([] { make_family_record(); });
    py::module_::import("os").attr("register_at_fork")(py::arg("before") = hook);
    if (PyDict_SetItemString(state, kBefore, Py_True) < 0) throw py::error_already_set();
}

}  // namespace qvkit
