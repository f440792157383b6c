// Native file writes. A download writes each file to a copy beside its
// target and moves it over the target once the file is whole, so a stream
// that breaks off never leaves a half file where a good one was; a local
// copy does the same within one call. Paths cross as os.fsencode bytes.
#include "movejobs.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <random>
#include <vector>

namespace movejobs {
using namespace qvkit;

namespace {

std::string fs_bytes(py::handle path) {
    return py::cast<std::string>(py::bytes(global("os").attr("fsencode")(path)));
}

[[noreturn]] void raise_os(int err, const std::string& path) {
    errno = err;
    py::object name = global("os").attr("fsdecode")(py::bytes(path));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// A new file beside `target` (".<name>.<random>.part"), opened for writing.
std::pair<int, std::string> open_beside(const std::string& target, mode_t mode) {
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // Names only need to differ; O_EXCL settles any clash.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[17];
        snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(gen()));
        std::string temp = dir + "." + name + "." + tag + ".part";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return {fd, temp};
        if (errno != EEXIST) raise_os(errno, temp);
    }
    raise_os(EEXIST, target);
}

// Writes all of `data`; returns 0 or the errno of the failure.
int write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

int set_times(const std::string& path, double epoch) {
    struct timespec ts[2];
    double whole = std::floor(epoch);
    ts[0].tv_sec = static_cast<time_t>(whole);
    ts[0].tv_nsec = static_cast<long>((epoch - whole) * 1e9);
    ts[1] = ts[0];
    return ::utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0 ? 0 : errno;
}

// Appends (or writes from the start) `data` to `path`.
void write_file(const std::string& path, py::handle data, bool append) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    int err = 0;
    {
        py::gil_scoped_release unlocked;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
        if (fd < 0) {
            err = errno;
        } else {
            err = write_all(fd, static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
            if (::close(fd) != 0 && err == 0) err = errno;
        }
    }
    PyBuffer_Release(&view);
    if (err) raise_os(err, path);
}

// Copies `from` into the open descriptor `to`; returns 0 or an errno, and
// tells whether reading the source failed.
int copy_content(const std::string& from, int to, struct stat* st, bool* source_failed) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *source_failed = true;
        return errno;
    }
    int err = 0;
    if (::fstat(in, st) != 0) {
        err = errno;
        *source_failed = true;
    }
    // The kernel copies where it can (no round trip through user memory).
    bool kernel = true;
    while (!err && kernel) {
        ssize_t n = ::copy_file_range(in, nullptr, to, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) {
            ::close(in);
            return 0;
        }
        if (errno == EINTR) continue;
        // Anything else goes on by reading and writing from where the kernel
        // stopped, which also tells which side failed.
        kernel = false;
    }
    std::vector<char> buf(err ? 0 : 1 << 20);
    while (!err) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            *source_failed = true;
        } else if (r == 0) {
            break;
        } else {
            err = write_all(to, buf.data(), static_cast<size_t>(r));
        }
    }
    ::close(in);
    return err;
}

struct Pending {
    std::string temp;
    bool moved = false;
    long long bytes = 0;
};

// Downloads in progress, by handler: the staged files, and the sizes the
// worker's listing declared, by target. Plain values only: no Python objects kept.
struct Session {
    std::map<std::string, Pending> files;
    std::map<std::string, long long> declared;

    // Fewer bytes than declared: the file was cut short.
    bool short_of(const std::string& target, const Pending& p) const {
        auto it = declared.find(target);
        return it != declared.end() && p.bytes < it->second;
    }
};

std::map<PyObject*, Session>& sessions() {
    static std::map<PyObject*, Session> all;
    return all;
}

void move_in_place(const std::string& target, Pending& p) {
    if (::rename(p.temp.c_str(), target.c_str()) != 0) raise_os(errno, target);
    p.moved = true;
}

// A new staged copy of `target`: empty, or holding the target's content
// when the first chunk seen appends to it. New files get the mode a plain
// open would give; an existing target keeps its mode.
std::string new_stage(const std::string& target, bool keep_content) {
    struct stat st;
    bool exists = ::stat(target.c_str(), &st) == 0;
    auto [fd, temp] = open_beside(target, 0666);
    int err = 0;
    {
        py::gil_scoped_release unlocked;
        if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
        struct stat ignored;
        bool unused = false;
        if (!err && exists && keep_content) err = copy_content(target, fd, &ignored, &unused);
        if (::close(fd) != 0 && !err) err = errno;
    }
    if (err) {
        ::unlink(temp.c_str());
        raise_os(err, target);
    }
    return temp;
}

}  // namespace

void staging_begin(py::handle owner) { sessions()[owner.ptr()] = Session{}; }

void staging_expect(py::handle owner, py::handle target, long long size) {
    auto it = sessions().find(owner.ptr());
    if (it != sessions().end()) it->second.declared[fs_bytes(target)] = size;
}

bool staging_active(py::handle owner) { return sessions().count(owner.ptr()) != 0; }

std::vector<std::string> staging_commit(py::handle owner) {
    std::vector<std::string> cut_short;
    auto it = sessions().find(owner.ptr());
    if (it == sessions().end()) return cut_short;
    Session session = std::move(it->second);
    sessions().erase(it);
    for (auto& [target, p] : session.files) {
        if (p.moved) continue;
        if (session.short_of(target, p)) {
            ::unlink(p.temp.c_str());
            p.moved = true;  // nothing left to clean
            cut_short.push_back(target);
            continue;
        }
        try {
            move_in_place(target, p);
        } catch (...) {
            for (auto& [t, q] : session.files)
                if (!q.moved) ::unlink(q.temp.c_str());
            throw;
        }
    }
    return cut_short;
}

void staging_discard(py::handle owner) {
    auto it = sessions().find(owner.ptr());
    if (it == sessions().end()) return;
    for (auto& [target, p] : it->second.files)
        if (!p.moved) ::unlink(p.temp.c_str());
    sessions().erase(it);
}

void write_chunk(py::handle owner, py::handle target, py::handle data, bool append, py::handle epoch) {
    std::string path = fs_bytes(target);
    std::string written = path;
    Pending* staged = nullptr;
    auto it = sessions().find(owner.ptr());
    if (it != sessions().end()) {
        Session& session = it->second;
        auto& files = session.files;
        if (!append) {
            // The worker sends files one after another: a new file means the
            // ones before it are whole, unless they hold fewer bytes than
            // declared (those wait for the end, which refuses them).
            for (auto& [t, p] : files)
                if (t != path && !p.moved && !session.short_of(t, p)) move_in_place(t, p);
        }
        auto found = files.find(path);
        if (append && found == files.end()) {
            // Its start never came in this stream: what is there is the old copy.
            raise_with(PyExc_SystemError, cat({text("Cloud not download files. A chunk of "), target,
                                               text(" came without the start of the file")}));
        }
        if (found == files.end() || found->second.moved) {
            long long before = append ? found->second.bytes : 0;
            files[path] = Pending{new_stage(path, append)};
            found = files.find(path);
            found->second.bytes = before;
        } else if (!append) {
            found->second.bytes = 0;  // the file starts over
        }
        staged = &found->second;
        written = staged->temp;
    }
    write_file(written, data, append);
    if (staged) staged->bytes += static_cast<long long>(py::len(data));
    int later = PyObject_RichCompareBool(epoch.ptr(), py::int_(0).ptr(), Py_GT);
    if (later < 0) throw py::error_already_set();
    if (later) {
        double when = PyFloat_AsDouble(epoch.ptr());
        if (when == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        int err = set_times(written, when);
        if (err) raise_os(err, path);
    }
}

void copy_file_in_place(py::handle source, py::handle target) {
    std::string from = fs_bytes(source);
    std::string to = fs_bytes(target);
    auto [fd, temp] = open_beside(to, 0600);
    int err = 0;
    bool source_failed = false;
    {
        py::gil_scoped_release unlocked;
        struct stat st;
        err = copy_content(from, fd, &st, &source_failed);
        if (!err && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
        if (::close(fd) != 0 && !err) err = errno;
        if (!err) {
            // The source's modification time as it is now, after the copy.
            struct stat now;
            if (::stat(from.c_str(), &now) != 0) {
                err = errno;
                source_failed = true;
            } else {
                struct timespec ts[2] = {now.st_mtim, now.st_mtim};
                if (::utimensat(AT_FDCWD, temp.c_str(), ts, 0) != 0) err = errno;
            }
        }
        if (!err && ::rename(temp.c_str(), to.c_str()) != 0) err = errno;
    }
    if (err) {
        ::unlink(temp.c_str());
        raise_os(err, source_failed ? from : to);
    }
}

int open_for_read(py::handle path) {
    std::string p = fs_bytes(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_os(errno, p);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        raise_os(EISDIR, p);
    }
    return fd;
}

void close_fd(int fd) { ::close(fd); }

py::bytes read_chunk(int fd, size_t size, py::handle path) {
    // No larger buffer than what is left of the file (one byte to see its end).
    struct stat st;
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &st) == 0 && pos >= 0 && S_ISREG(st.st_mode)) {
        size_t left = st.st_size > pos ? static_cast<size_t>(st.st_size - pos) : 0;
        if (left + 1 < size) size = left + 1;
    }
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!raw) throw py::error_already_set();
    py::object out = steal(raw);
    char* buf = PyBytes_AS_STRING(raw);
    size_t got = 0;
    int err = 0;
    {
        py::gil_scoped_release unlocked;
        while (got < size) {
            ssize_t r = ::read(fd, buf + got, size - got);
            if (r < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
    }
    if (err) raise_os(err, fs_bytes(path));
    if (got < size) {
        PyObject* shrunk = out.release().ptr();
        if (_PyBytes_Resize(&shrunk, static_cast<Py_ssize_t>(got)) != 0) throw py::error_already_set();
        out = steal(shrunk);
    }
    return py::reinterpret_borrow<py::bytes>(out);
}

}  // namespace movejobs
