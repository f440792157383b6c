// Replacing files without ever leaving a truncated one behind.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace qvkit {
namespace py = pybind11;

// Writes `path` by way of a temporary file in the same folder that is then
// moved over it (os.replace), so a crash mid-write leaves the old file whole.
// `write` receives the open file object: text in `encoding`, or binary when
// `encoding` is null. The new file gets `mode` less the umask (the default:
// readable and writable by its owner only). On failure the temporary file is removed and the error
// passes on; the old file is untouched. Temporary copies that a killed writer
// left beside `path` are removed first (remove_stale_copies).
void replace_file(const std::string& path, const std::function<void(py::handle file)>& write,
                  const char* encoding = "utf-8", int mode = 0600);

// Permissions of a file a user asked for (an export): what opening a new
// file would give, 0666 less the umask.
inline constexpr int kUserFileMode = 0666;

// A new temporary copy beside `path` (".<name>.XXXXXXXX.tmp", created
// exclusively without following links, `mode` less the umask), for writers that move several copies into place themselves. Stale copies of
// `path` are removed first. The copy stays locked against those sweeps until
// the object goes: write through fd() (whoever wraps it in a file object
// closes it; call fd_taken() then), move it with os.replace, then moved().
// An object that goes before moved() removes its copy.
class TempCopy {
public:
    explicit TempCopy(const std::string& path, int mode = 0600);
    ~TempCopy();
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;

    const py::object& fd() const { return fd_; }
    const py::object& path() const { return path_; }
    void fd_taken() { fd_owned_ = false; }
    void moved() { moved_ = true; }

private:
    py::object fd_;
    py::object path_;
    py::object lock_fd_;  // keeps the lock past closing fd, until the move
    bool fd_owned_ = true;
    bool moved_ = false;
};

// Removes the temporary copies of `path` (".<name>.XXXXXXXX.tmp") whose
// writer is gone. A writer holds an exclusive lock on its copy until the move,
// so a copy still being written by a live process is left alone. Call it at
// start-up for every file that replace_file writes.
void remove_stale_copies(const std::string& path);

// An advisory lock (flock) on the existing file at `path`, seen by every
// writer that takes it, in this process or another, for as long as the object
// lives: exclusive, or shared with other shared holders. Since replace_file
// puts a new file at `path`, the lock is checked to be on the file `path`
// names once taken, and taken again on that one otherwise; a holder that
// replaces the file does so as its last step. A thread that already holds the
// lock of that file takes it again at once (exclusive inside shared is a
// programming error: RuntimeError). Waiting polls through time.sleep (the GIL
// is free meanwhile) and gives up after `timeout` seconds with a TimeoutError
// naming the file. Nothing is locked on Windows or on a file system without
// locks.
class FileLock {
public:
    explicit FileLock(const std::string& path, bool exclusive = true, double timeout = 10.0);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    py::object fd_;  // the outermost holder's descriptor, else None
    py::object id_;  // (st_dev, st_ino) of the locked file
};

}  // namespace qvkit
