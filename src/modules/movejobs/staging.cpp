// Native file copies and reads. A local copy goes to a copy beside its
// target that is moved over it within one call, so a copy that breaks off
// never leaves a half file where a good one was (downloads stage their files
// through the kit). Paths cross as os.fsencode bytes.
#include "movejobs.hpp"

#include "qvkit/downloads.hpp"
#include "qvkit/files.hpp"
#include "qvkit/process.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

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

// A new file beside `target` (".<name>.<random>.part", the name cut so the
// whole fits the folder's limit), opened for writing.
std::pair<int, std::string> open_beside(const std::string& target, mode_t mode) {
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    long name_max = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    if (name_max <= 0) name_max = 255;
    name = fit_name(name, name_max - 23);  // "." + "." + 16 hex digits + ".part"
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

struct timespec time_of(py::handle ns) {
    long long n = py::cast<long long>(ns);
    long long sec = n / 1000000000, rest = n % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --sec;
    }
    return {static_cast<time_t>(sec), static_cast<long>(rest)};
}

}  // namespace

void copy_file_in_place(py::handle source, py::handle target) {
    std::string from = fs_bytes(source);
    std::string to = fs_bytes(target);
    std::pair<int, std::string> beside = open_beside(to, 0600);
    int fd = beside.first;
    const std::string& temp = beside.second;
    int err = 0;
    bool source_failed = false;
    mode_t mode = 0600;
    struct timespec when[2] = {};
    try {
        // Read again from its start until one read holds still: a copy is
        // never torn (part old, part new), whatever writes the source.
        until_still(source, "Could not copy files. ", "copied", [&](int attempt) {
            int in;
            try {
                in = open_regular_fd(source);  // never waits on a named pipe
            } catch (py::error_already_set& e) {
                mark_read_fault(e, source);
                throw;
            }
            py::object fstat = global("os").attr("fstat");
            py::object before, after;
            struct stat mine;
            try {
                before = fstat(in);
                // No further than the size it had when opened (a growing
                // source would fill the disk; what it grew by makes the copy
                // torn anyway).
                long long limit = read_limit(before);
                {
                    py::gil_scoped_release unlocked;
                    if (attempt > 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0)) err = errno;
                    struct stat st;
                    if (!err) err = copy_fd_content(in, fd, &st, &source_failed, limit);
                    if (!err && ::fstat(fd, &mine) != 0) err = errno;
                }
                // Ctrl+C: the handler's error goes on, the copy beside the target goes.
                if (err == kSignalRaised) throw HandlerRaised();
                if (!err) after = fstat(in);
            } catch (...) {
                ::close(in);
                throw;
            }
            ::close(in);
            if (err) return true;  // reported below
            if (!held_still(before, after, static_cast<long long>(mine.st_size))) return false;
            refuse_unsized_overflow(source, "Could not copy files. ", before, static_cast<long long>(mine.st_size));
            mode = static_cast<mode_t>(py::cast<long>(before.attr("st_mode")));
            when[0] = when[1] = time_of(after.attr("st_mtime_ns"));
            return true;
        });
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    {
        py::gil_scoped_release unlocked;
        if (!err && ::fchmod(fd, mode & 07777) != 0) err = errno;
        if (::close(fd) != 0 && !err) err = errno;
        // The source's modification time over the read that held still.
        if (!err && ::utimensat(AT_FDCWD, temp.c_str(), when, 0) != 0) err = errno;
        if (!err && ::rename(temp.c_str(), to.c_str()) != 0) err = errno;
    }
    if (err) {
        ::unlink(temp.c_str());
        try {
            raise_os(err, source_failed ? from : to);
        } catch (py::error_already_set& e) {
            // A source that could not be read is that file's fault; a target
            // that could not be written (a full disk) ends the copy.
            if (source_failed) mark_read_fault(e, source);
            throw;
        }
    }
}

void close_fd(int fd) { ::close(fd); }

}  // namespace movejobs
