// Downloads from a worker: the checks on what a part names and carries, and
// the staged copies that replace the user's files only once whole.
#include "qvkit/downloads.hpp"

#include "qvkit/values.hpp"

#include "filesystem.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qvkit {

namespace {

// 9999-12-31 23:59:59 UTC: the last second a date can show.
constexpr double kLastEpoch = 253402300799.0;

// The most descriptors a download holds: copies open, whole copies waiting
// for their batch, the spool.
constexpr size_t kMostHeld = 1024;
// The fewest it works with: the spool and one unfinished copy, a copy being
// made, and the stage folder of each.
constexpr size_t kFewestHeld = 6;

std::map<PyObject*, DownloadStage*>& stages() {
    static std::map<PyObject*, DownloadStage*> running;
    return running;
}

std::string fs_bytes(py::handle path) {
    return py::cast<std::string>(py::bytes(import_attr("os", "fsencode")(path)));
}

[[noreturn]] void raise_os(int err, py::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// An OSError of writing the worker's file `name` here: it names the place
// on this machine at fault (`local`, a path as bytes) beside the worker's
// file (its filename), so the fault is not looked for on the worker.
py::object local_error(int err, py::handle name, const std::string& local) {
    if (err == kSignalRaised) throw HandlerRaised();  // the handler's error (Ctrl+C) goes on
    py::object where = import_attr("os", "fsdecode")(py::bytes(local));
    PyObject* e;
    if (name.is_none()) {
        e = PyObject_CallFunction(PyExc_OSError, "isO", err, std::strerror(err), where.ptr());
    } else {
        py::object why = cat({py::str(std::strerror(err)), text(" at "), py::repr(where),
                              text(" on this machine, writing the worker's file")});
        e = PyObject_CallFunction(PyExc_OSError, "iOO", err, why.ptr(), name.ptr());
    }
    if (!e) throw py::error_already_set();
    return steal(e);
}

[[noreturn]] void raise_error(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_local(int err, py::handle name, const std::string& local) {
    raise_error(local_error(err, name, local));
}

// An OSError of making a folder, raised again naming the worker's file and
// the folder it could not make.
[[noreturn]] void raise_for(py::error_already_set& e, py::handle name, const std::string& fallback) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object no = e.value().attr("errno");
    if (!PyLong_Check(no.ptr())) throw;
    py::object where = e.value().attr("filename");
    raise_local(py::cast<int>(no), name, where.is_none() ? fallback : fs_bytes(where));
}

// The first folder on the way to `path` (bytes) that is not a folder: the
// file in the way; `path` itself when none is.
std::string in_the_way(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        struct stat st;
        std::string up = path.substr(0, at);
        if (::stat(up.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return up;
    }
    return path;
}

[[noreturn]] void download_failed(std::initializer_list<py::handle> parts) {
    py::list all;
    all.append(py::str(kDownloadFailed));
    for (py::handle p : parts) all.append(py::str(p));
    PyErr_SetObject(PyExc_SystemError, py::str("").attr("join")(all).ptr());
    throw py::error_already_set();
}

[[noreturn]] void refuse(py::handle name, const char* why) {
    PyErr_SetObject(PyExc_ValueError, cat({text("Refusing to write "), name, text(why)}).ptr());
    throw py::error_already_set();
}

void refuse_nul(py::handle name, py::handle local) {
    bool nul = truthy(py::str(name).attr("__contains__")(py::str("\0", 1))) ||
               fs_bytes(local).find('\0') != std::string::npos;
    if (nul) refuse(name, ": its name holds a NUL character");
}

// `path` (bytes) made absolute and normal: "." and empty segments dropped,
// ".." taking the segment before it, as os.path.abspath does.
std::string absolute(const std::string& path) {
    std::string whole = path;
    if (whole.empty() || whole[0] != '/') {
        std::string cwd = fs_bytes(import_attr("os", "getcwd")());
        whole = cwd + "/" + whole;
    }
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= whole.size()) {
        size_t slash = whole.find('/', at);
        if (slash == std::string::npos) slash = whole.size();
        std::string name = whole.substr(at, slash - at);
        if (name == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!name.empty() && name != ".") {
            parts.push_back(std::move(name));
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string& name : parts) out += "/" + name;
    return out.empty() ? "/" : out;
}

// What os.path.realpath gives for `path` (bytes), without its cost where no
// segment is a link: each existing segment is looked at, and a path with a
// link anywhere is left to os.path.realpath itself.
std::string resolved(const std::string& path) {
    if (path.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    // A ".." after a link climbs from the link's target: left to realpath.
    bool link = path == ".." || path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
                (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
    std::string full = link ? std::string() : absolute(path);
    if (!link) {
        // A few cached look-ups: the GIL stays (given up, another thread may keep it for a while).
        for (size_t slash = full.find('/', 1); !link; slash = full.find('/', slash + 1)) {
            std::string head = slash == std::string::npos ? full : full.substr(0, slash);
            struct stat st;
            link = ::lstat(head.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            if (slash == std::string::npos) break;
        }
    }
    if (!link) return full;
    return absolute(fs_bytes(import_attr("os.path", "realpath")(py::bytes(path))));
}

// The realpath of `local`, as bytes for the file calls.
std::string resolved_key(py::handle name, py::handle local) {
    refuse_nul(name, local);
    return resolved(fs_bytes(local));
}

// Writes all of `data` at `*at`, which moves past it, or at the file's
// position when `at` is null; returns 0 or the errno of the failure.
int pwrite_all(int fd, const char* data, size_t n, long long* at) {
    SignalPace pace;
    while (n > 0) {
        size_t piece = std::min(n, kSignalPiece);
        ssize_t w = at ? ::pwrite(fd, data, piece, static_cast<off_t>(*at)) : ::write(fd, data, piece);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += w;
        n -= static_cast<size_t>(w);
        if (at) *at += w;
        if (n > 0 && pace.moved(static_cast<size_t>(w)) != 0) return kSignalRaised;
    }
    return 0;
}

int write_all(int fd, const char* data, size_t n) { return pwrite_all(fd, data, n, nullptr); }

int set_times(int fd, double epoch) {
    struct timespec ts[2];
    double whole = std::floor(epoch);  // within (0, kLastEpoch]: fits time_t
    ts[0].tv_sec = static_cast<time_t>(whole);
    long nsec = static_cast<long>((epoch - whole) * 1e9);
    ts[0].tv_nsec = nsec > 999999999L ? 999999999L : nsec;
    ts[1] = ts[0];
    return ::futimens(fd, ts) == 0 ? 0 : errno;
}

double epoch_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The time a file in `folder` keeps when given `epoch`: a file system may cut
// it down to its own range (ext4 stops in 2446) or precision. Tried on a file
// without a name, which goes with its descriptor; `epoch` itself where that
// cannot be done.
double stored_epoch_at(int dirfd, const char* folder, double epoch) {
#if defined(O_TMPFILE)
    int fd = ::openat(dirfd, folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return epoch;
    struct stat st;
    bool ok = set_times(fd, epoch) == 0 && ::fstat(fd, &st) == 0;
    ::close(fd);
    return ok ? epoch_of(st) : epoch;
#else
    (void)dirfd;
    (void)folder;
    return epoch;
#endif
}

double stored_epoch(const std::string& folder, double epoch) { return stored_epoch_at(AT_FDCWD, folder.c_str(), epoch); }

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The last segment of a resolved path: the name a file has in its folder.
std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A folder the download held, or one it resolved without a link there, is
// no longer at its place: nothing is written through what stands there now.
[[noreturn]] void folder_replaced(const std::string& folder) {
    download_failed({text("The folder "), import_attr("os", "fsdecode")(py::bytes(folder)),
                     text(" was moved or replaced while the download wrote to it")});
}

// Times closer than this are one time: the unchanged test's allowance.
constexpr double kSameTime = 0.0001;

// Whether the listed time, as the file system holding `file` keeps it, is
// the file's time `here`.
bool kept_as_listed(const std::string& file, double listed, double here) {
    return listed > 0 && listed <= kLastEpoch && std::fabs(stored_epoch(folder_of(file), listed) - here) < kSameTime;
}

// The same for a file in the folder held by `dirfd`.
bool kept_as_listed_at(int dirfd, double listed, double here) {
    return listed > 0 && listed <= kLastEpoch && std::fabs(stored_epoch_at(dirfd, ".", listed) - here) < kSameTime;
}

// A part's body as a buffer, released on every way out.
class PartBody {
public:
    explicit PartBody(py::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~PartBody() { PyBuffer_Release(&view_); }
    PartBody(const PartBody&) = delete;
    PartBody& operator=(const PartBody&) = delete;
    const char* data() const { return static_cast<const char*>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_;
};

// A listed size: a whole number of bytes, or -1 for no file. A float with a
// whole value counts as that number; one past any file's size is kept as
// the largest, which no download reaches.
long long listed_size(py::handle name, py::handle size) {
    PyObject* v = size.ptr();
    if (PyLong_Check(v) && !PyBool_Check(v)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow > 0) return LLONG_MAX;
        if (overflow == 0 && n >= -1) return n;
    } else if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        if (std::isfinite(d) && d == std::floor(d) && d >= -1) return d >= 9.2e18 ? LLONG_MAX : static_cast<long long>(d);
    }
    download_failed({text("The worker listed "), name, text(" with a size that is not a number of bytes: "),
                     py::repr(size)});
}

// Makes the missing folders above a resolved path. An error names the
// worker's file and the folder here at fault; a folder reached through a
// link loop fails as a loop.
void make_parents(py::handle target, py::handle name) {
    std::string parent = folder_of(fs_bytes(target));
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) raise_local(ENOTDIR, name, parent);
        return;
    }
    if (errno == ENOTDIR) raise_local(ENOTDIR, name, in_the_way(parent));
    if (errno != ENOENT) raise_local(errno, name, parent);
    try {
        import_attr("os", "makedirs")(import_attr("os.path", "dirname")(target));
    } catch (py::error_already_set& e) {
        raise_for(e, name, parent);
    }
}

// Refuses a resolved `target` outside `base` (the folder's resolved path; the
// folder itself only where `folder_itself` allows it), or one at or under a
// folder named as the stage folders.
void check_inside(py::handle folder, const std::string& base, py::handle name, const std::string& target,
                  bool folder_itself) {
    bool under = target.size() > base.size() && target.compare(0, base.size(), base) == 0 &&
                 (base == "/" || target[base.size()] == '/');
    if (!under && !(folder_itself && target == base)) {
        PyErr_SetObject(PyExc_ValueError, cat({text("Refusing to write "), name, text(": it lies outside "), folder}).ptr());
        throw py::error_already_set();
    }
    std::string stage = std::string("/") + kStageFolder;
    for (size_t at = target.find(stage, base.size() == 1 ? 0 : base.size()); at != std::string::npos;
         at = target.find(stage, at + 1))
        if (at + stage.size() == target.size() || target[at + stage.size()] == '/')
            refuse(name, (std::string(": ") + kStageFolder + " holds the copies of downloads in progress").c_str());
}

// The resolved path a part may be written to (see write_part), in the type
// of `local`; nothing is made. `base` is the folder's resolved path.
py::object download_target(py::handle folder, const std::string& base, py::handle name, py::handle local) {
    refuse_nul(name, local);
    refuse_dot_dot(name, name);
    std::string target = resolved(fs_bytes(local));
    check_inside(folder, base, name, target, false);
    py::bytes out(target);
    return PyBytes_Check(local.ptr()) ? py::object(out) : import_attr("os", "fsdecode")(out);
}

// The time a part gives its file, or none to leave the time of the write.
std::optional<double> download_epoch(py::handle name, py::handle epoch) {
    PyObject* v = epoch.ptr();
    if (epoch.is_none()) return std::nullopt;
    if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v)))
        download_failed({text("The worker gave "), name, text(" a modification time that is not a number: "),
                         py::repr(epoch)});
    double when = PyFloat_AsDouble(v);
    if (when == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();  // an integer past any double: its sign is all that counts
        int positive = PyObject_RichCompareBool(v, py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        when = positive ? HUGE_VAL : -HUGE_VAL;
    }
    if (std::isnan(when) || std::fabs(when) > kLastEpoch)
        download_failed({text("The worker gave "), name, text(" a modification time out of range: "), py::repr(epoch)});
    if (when <= 0) return std::nullopt;
    return when;
}

void write_in_place(py::handle target, py::handle name, py::handle data, bool append, py::handle epoch) {
    std::optional<double> when = download_epoch(name, epoch);  // before anything is made
    PartBody body(data);
    make_parents(target, name);
    std::string path = fs_bytes(target);
    int err = 0;
    {
        py::gil_scoped_release unlocked;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
        if (fd < 0) {
            err = errno;
        } else {
            err = write_all(fd, body.data(), body.size());
            if (!err && when) err = set_times(fd, *when);
            if (::close(fd) != 0 && err == 0) err = errno;
        }
    }
    if (err) raise_local(err, name, path);
}

}  // namespace

void refuse_dot_dot(py::handle name, py::handle path) {
    for (py::handle part : py::str(path).attr("replace")(text("\\"), text("/")).attr("split")(text("/")))
        if (py::str(part).equal(text(".."))) refuse(name, ": a name may not hold \"..\"");
}

int copy_file_content(const std::string& from, int to, struct stat* st, bool* source_failed) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *source_failed = true;
        return errno;
    }
    int err = copy_fd_content(in, to, st, source_failed);
    ::close(in);
    return err;
}

int run_signal_handlers() {
    py::gil_scoped_acquire held;
    return PyErr_CheckSignals() < 0 ? kSignalRaised : 0;
}

int SignalPace::moved(size_t n) {
    since_ += n;
    if (since_ < kSignalPiece) return 0;
    since_ = 0;
    return run_signal_handlers();
}

int copy_fd_content(int in, int to, struct stat* st, bool* source_failed, long long limit) {
    SignalPace pace;
    int err = 0;
    if (::fstat(in, st) != 0) {
        err = errno;
        *source_failed = true;
    }
    long long left = limit;
    auto room = [&](long long most) { return limit < 0 ? most : std::min(most, left); };
    // The kernel copies where it can (no round trip through user memory); a
    // file whose size is 0 may hold bytes all the same (/proc), which only a
    // read finds.
    bool kernel = !err && st->st_size > 0;
    while (!err && kernel) {
        if (room(1) == 0) return 0;
        ssize_t n = ::copy_file_range(in, nullptr, to, nullptr, static_cast<size_t>(room(kSignalPiece)), 0);
        if (n > 0) {
            left -= n;
            if (pace.moved(static_cast<size_t>(n)) != 0) return kSignalRaised;
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        // Anything else goes on by reading and writing from where the kernel
        // stopped, which also tells which side failed.
        kernel = false;
    }
    std::vector<char> buf(err ? 0 : st->st_size > 0 ? 1 << 20 : 1 << 16);
    while (!err && room(1) > 0) {
        ssize_t r = ::read(in, buf.data(), static_cast<size_t>(room(static_cast<long long>(buf.size()))));
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            *source_failed = true;
        } else if (r == 0) {
            break;
        } else {
            left -= r;
            err = write_all(to, buf.data(), static_cast<size_t>(r));
            if (!err) err = pace.moved(static_cast<size_t>(r));
        }
    }
    return err;
}

StatusIndex::StatusIndex(py::handle statuses) : list_(py::reinterpret_borrow<py::object>(statuses)) {
    // Iterating first: a list that was never loaded fails as a loop over it would.
    py::list items = py::list(py::iter(statuses));
    for (py::handle status : items) {
        py::object path = status.attr("file_path");
        if (PyObject_Hash(path.ptr()) == -1) {
            PyErr_Clear();
            by_path_ = py::none();  // paths that cannot be keys: scan the list instead
            return;
        }
        if (!by_path_.contains(path)) by_path_[path] = status;
    }
}

py::object StatusIndex::first(py::handle path) const {
    if (!by_path_.is_none()) {
        PyObject* found = PyDict_GetItemWithError(by_path_.ptr(), path.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
    }
    for (py::handle status : list_) {
        int eq = PyObject_RichCompareBool(status.attr("file_path").ptr(), path.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return py::reinterpret_borrow<py::object>(status);
    }
    return py::none();
}

bool same_as_listed(py::handle local_status, py::handle size, py::handle epoch) {
    if (local_status.is_none() || !py_equal(local_status.attr("file_size"), size)) return false;
    py::object mine = local_status.attr("file_epoch");
    py::object gap = steal(PyNumber_Absolute(steal(PyNumber_Subtract(epoch.ptr(), mine.ptr())).ptr()));
    int close = PyObject_RichCompareBool(gap.ptr(), py::float_(kSameTime).ptr(), Py_LT);
    if (close < 0) throw py::error_already_set();
    if (close) return true;
    // The listed time as this file system would have kept it.
    if (!PyFloat_Check(epoch.ptr()) && !(PyLong_Check(epoch.ptr()) && !PyBool_Check(epoch.ptr()))) return false;
    if (!PyFloat_Check(mine.ptr()) && !(PyLong_Check(mine.ptr()) && !PyBool_Check(mine.ptr()))) return false;
    double listed = PyFloat_AsDouble(epoch.ptr());
    double here = PyErr_Occurred() ? -1.0 : PyFloat_AsDouble(mine.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();  // past any double: no file system keeps it
        return false;
    }
    if (!(listed > 0 && listed <= kLastEpoch)) return false;  // the path is not even read
    py::object path = local_status.attr("file_path");
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr())) return false;
    std::string file = fs_bytes(path);
    if (file.find('\0') != std::string::npos) return false;
    return kept_as_listed(file, listed, here);
}

void refuse_missing_on_worker(py::handle statuses) {
    py::list missing;
    py::int_ none(-1);
    for (py::handle status : statuses)
        // Each named once, however often it was asked for.
        if (py_equal(status.attr("file_size"), none) && !missing.contains(status.attr("file_path")))
            missing.append(status.attr("file_path"));
    if (py::len(missing) == 0) return;
    download_failed({text("No such file or folder on the worker: "), py::str(", ").attr("join")(missing)});
}

namespace {

// Copies `len` bytes from `in` at `off` to `out`, at `*out_off` (advanced)
// or at its position when null. 0 or an errno.
int copy_range(int in, long long off, long long len, int out, long long* out_off) {
    loff_t from = off;
    SignalPace pace;
    while (len > 0) {
        loff_t to = out_off ? *out_off : 0;
        ssize_t n = ::copy_file_range(in, &from, out, out_off ? &to : nullptr,
                                      static_cast<size_t>(std::min<long long>(len, kSignalPiece)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the rest by reading and writing
        len -= n;
        if (out_off) *out_off = to;
        if (pace.moved(static_cast<size_t>(n)) != 0) return kSignalRaised;
    }
    std::vector<char> buf(len > 0 ? std::min<long long>(len, 1 << 20) : 0);
    while (len > 0) {
        ssize_t r = ::pread(in, buf.data(), static_cast<size_t>(std::min<long long>(len, buf.size())), from);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r < 0 ? errno : EIO;
        int err = pwrite_all(out, buf.data(), static_cast<size_t>(r), out_off);
        if (err) return err;
        from += r;
        len -= r;
    }
    return 0;
}

// Descriptors a stage may hold: a quarter of the process's limit, within bounds.
size_t descriptor_budget() {
    struct rlimit rl;
    rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
    if (soft == RLIM_INFINITY) soft = kMostHeld * 4;
    return std::clamp<size_t>(static_cast<size_t>(soft / 4), kFewestHeld, kMostHeld);
}

}  // namespace

DownloadStage::Staged::Staged() = default;
DownloadStage::Staged::Staged(Staged&&) noexcept = default;
DownloadStage::Staged& DownloadStage::Staged::operator=(Staged&&) noexcept = default;
DownloadStage::Staged::~Staged() = default;

DownloadStage::DownloadStage(py::handle owner, py::handle folder)
    : owner_(owner.ptr()), folder_(py::reinterpret_borrow<py::object>(folder)), outer_(of(owner)) {
    py::module_ os = py::module_::import("os");
    unnamed_ = py::hasattr(os, "O_TMPFILE") && truthy(os.attr("path").attr("isdir")("/proc/self/fd"));
    budget_ = descriptor_budget();
    // The target folder, its stage folder, the spool and a descriptor to sync
    // by stay; an unfinished copy holds up to two (itself and its folder), and
    // so does the copy being made.
    open_limit_ = std::max<size_t>(1, std::min(budget_ / 8, (budget_ - 4) / 2));
    stages()[owner_] = this;
}

DownloadStage::~DownloadStage() {
    // Whole copies still go in place, and the others go; clean-up never
    // replaces the error that brought us here.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        place_ready();
        sync_moves();
    } catch (...) {
    }
    try {
        ready_.clear();
        open_.clear();
        files_.clear();
        spool_.reset();
        stage_.reset();
        for (auto& [dev, on] : moved_on_)
            if (on.first >= 0) ::close(on.first);
        moved_on_.clear();
        py::gil_scoped_release unlocked;
        // Every stage this download opened or may have met, through the
        // folders' descriptors: the target folder's wherever it went, even
        // when no file of the download lies in it.
        if (tree_) {
            std::set<std::string> visit = folders_;
            visit.insert(swept_.begin(), swept_.end());
            visit.insert(*base_);
            for (const std::string& folder : visit) {
                FolderTree::Walked w = tree_->walk(folder, false);
                if (w.folder) StageDir::clean(w.folder->fd());
            }
            // A failed download leaves no folder of its own that nothing went into.
            if (!finished_) tree_->remove_made();
        }
    } catch (...) {
    }
    if (outer_)
        stages()[owner_] = outer_;
    else
        stages().erase(owner_);
    PyErr_Restore(type, value, trace);
}

DownloadStage* DownloadStage::of(py::handle owner) {
    auto found = stages().find(owner.ptr());
    return found == stages().end() ? nullptr : found->second;
}

// Two worker files never become one here: a link in the folder could make
// one of them overwrite the other.
void DownloadStage::one_file_one_name(const std::string& key, py::handle local, py::handle name) {
    std::string spelled = absolute(fs_bytes(local));
    auto known = names_.find(key);
    if (known == names_.end()) {
        names_.emplace(key, std::make_pair(spelled, py::reinterpret_borrow<py::object>(name)));
    } else if (known->second.first != spelled) {
        download_failed({text("The worker's "), known->second.second, text(" and "), name,
                         text(" are one file here: "), import_attr("os", "fsdecode")(py::bytes(key))});
    }
}

// The same, by the folder as held: one folder seen at two paths (a bind
// mount) makes two worker files one.
void DownloadStage::one_file_here(const HeldFolder& folder, const std::string& key, py::handle name) {
    auto [at, fresh] = held_names_.try_emplace(std::make_pair(folder.id(), leaf_of(key)), key,
                                               py::reinterpret_borrow<py::object>(name));
    if (!fresh && at->second.first != key)
        download_failed({text("The worker's "), at->second.second, text(" and "), name,
                         text(" are one file here: "), import_attr("os", "fsdecode")(py::bytes(at->second.first))});
}

namespace {

[[noreturn]] void refuse_folder(py::handle name, py::handle inner) {
    PyErr_SetObject(PyExc_ValueError, cat({text("Refusing to write "), name,
                                           text(": it maps onto a folder here, the one that holds the worker's "),
                                           inner})
                                          .ptr());
    throw py::error_already_set();
}

}  // namespace

// The listed file that `key` would hold as a folder, or null.
const DownloadStage::Listed* DownloadStage::listed_inside(const std::string& key) const {
    std::string below = key + "/";
    auto inner = listed_files_.lower_bound(below);
    if (inner == listed_files_.end() || inner->compare(0, below.size(), below) != 0) return nullptr;
    return &listing_.at(*inner);
}

// The listed file that lies on the way to `key` (below the target folder), or null.
const DownloadStage::Listed* DownloadStage::listed_above(const std::string& key) {
    const std::string& top = base();
    for (std::string up = folder_of(key); up != top && at_or_below(up, top); up = folder_of(up))
        if (listed_files_.count(up)) return &listing_.at(up);
    return nullptr;
}

// A listed file never maps onto a folder that holds another listed file: one
// would take the other's place.
void DownloadStage::file_not_folder(const std::string& key, py::handle name) {
    if (const Listed* inner = listed_inside(key)) refuse_folder(name, inner->name);
    if (const Listed* outer = listed_above(key)) refuse_folder(outer->name, name);
}

// A file the worker sends without listing it never makes a folder of a
// listed file's name, nor takes the place of a folder that holds one; it is
// refused before anything is made for it.
void DownloadStage::not_in_a_listed_files_way(const std::string& key, py::handle name) {
    if (const Listed* inner = listed_inside(key)) refuse_folder(name, inner->name);
    if (const Listed* outer = listed_above(key)) {
        PyErr_SetObject(PyExc_ValueError, cat({text("Refusing to write "), name, text(": the worker listed "),
                                               outer->name, text(" as a file, which it would make a folder")})
                                              .ptr());
        throw py::error_already_set();
    }
}

void DownloadStage::listed(py::handle local, py::handle name, py::handle size, py::handle epoch) {
    checked_ = true;
    long long n = listed_size(name, size);
    std::string key = check(local, name);
    if (n >= 0 && key == base()) {
        PyErr_SetObject(PyExc_ValueError, cat({text("Refusing to write "), name, text(": it maps onto the folder "),
                                               folder_, text(" itself")})
                                              .ptr());
        throw py::error_already_set();
    }
    keys_.emplace(fs_bytes(local), key);
    folders_.insert(folder_of(key));
    one_file_one_name(key, local, name);
    auto found = listing_.find(key);
    if (found == listing_.end()) {
        if (n >= 0) file_not_folder(key, name);
        std::optional<double> when;
        if (PyFloat_CheckExact(epoch.ptr()) || (PyLong_CheckExact(epoch.ptr()))) {
            double v = PyFloat_Check(epoch.ptr()) ? PyFloat_AS_DOUBLE(epoch.ptr()) : PyLong_AsDouble(epoch.ptr());
            if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
            else if (std::isfinite(v)) when = v;
        }
        listing_.emplace(key, Listed{n, py::reinterpret_borrow<py::object>(name), when,
                                     py::reinterpret_borrow<py::object>(local),
                                     py::reinterpret_borrow<py::object>(epoch)});
        if (n >= 0) listed_files_.insert(key);
    } else if (found->second.size != n) {
        py::object first = found->second.name;
        if (py::str(first).equal(py::str(name)))
            download_failed({text("The worker listed "), name, text(" twice, with "),
                             py::repr(py::int_(found->second.size)), text(" and "), py::repr(size), text(" bytes")});
        download_failed({text("The worker listed "), first, text(" and "), name, text(", one file here, with "),
                         py::repr(py::int_(found->second.size)), text(" and "), py::repr(size), text(" bytes")});
    }
}

void DownloadStage::asked(py::handle local) {
    checked_ = true;
    // Asked for as listed a moment ago: the same file.
    auto known = keys_.find(fs_bytes(local));
    std::string key = known != keys_.end() ? known->second : resolved_key(local, local);
    check_inside(folder_, base(), local, key, true);  // the user's own folder may be spelled with ".."
    folders_.insert(folder_of(key));
    folders_.insert(key);  // a folder asked for
    asked_.insert(key);
}

std::string DownloadStage::check(py::handle local, py::handle name) {
    std::string key = resolved_key(name, local);
    refuse_dot_dot(name, name);
    check_inside(folder_, base(), name, key, true);
    return key;
}

const std::string& DownloadStage::base() {
    if (!base_) {
        base_ = resolved(fs_bytes(folder_));
        tree_ = std::make_unique<FolderTree>(*base_);  // the folder held from now on, when it is there
    }
    return *base_;
}

FolderTree& DownloadStage::tree() {
    base();
    return *tree_;
}

// A path met first in the stream: its folder as resolved when that folder
// was first met, so a link put in its place later is never followed (the
// walk to it refuses one); a link as the file's own name is followed as the
// file system does.
std::string DownloadStage::resolved_now(const std::string& local) {
    std::string leaf = leaf_of(local);
    if (leaf.empty() || leaf == "." || leaf == "..") return resolved(local);
    std::string spelled = local.find('/') == std::string::npos ? std::string(".") : folder_of(local);
    auto at = spelled_.find(spelled);
    if (at == spelled_.end()) at = spelled_.emplace(spelled, resolved(spelled)).first;
    const std::string& folder = at->second;
    if (at_or_below(folder, base())) {
        FolderTree::Walked w = tree().walk(folder, false);
        struct stat st;
        if (w.folder && ::fstatat(w.folder->fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return resolved(local);
    }
    return (folder == "/" ? std::string() : folder) + "/" + leaf;
}

std::string DownloadStage::key_of(py::handle local, py::handle name) {
    refuse_nul(name, local);
    refuse_dot_dot(name, name);
    std::string bytes = fs_bytes(local);
    auto known = keys_.find(bytes);
    std::string key = known != keys_.end() ? known->second : resolved_now(bytes);
    if (known == keys_.end()) keys_.emplace(bytes, key);
    check_inside(folder_, base(), name, key, false);
    return key;
}

namespace {

// `key` or one of the folders above it is among `roots`.
bool at_or_under(const std::string& key, const std::set<std::string>& roots) {
    if (roots.count(key)) return true;
    for (size_t slash = key.find('/', 1); slash != std::string::npos; slash = key.find('/', slash + 1))
        if (roots.count(key.substr(0, slash))) return true;
    return roots.count("/") != 0;
}

// A part smaller than this is written holding the GIL: giving it up for a
// write that short costs more than the write, as another thread may keep it.
constexpr size_t kWriteWithGil = 256 * 1024;

// The moves of a download are durable once the file system holding `folder`
// is synced: one call for every folder there, where a sync of each folder
// would cost one journal commit apiece. A folder that cannot be opened (no
// read permission) is left, as replace_file leaves it. 0 or an errno. Only
// where no descriptor on that file system could be kept.
int sync_moves_in(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return (errno == EACCES || errno == EPERM || errno == ENOENT) ? 0 : errno;
    int err = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// Errors of making a copy that the stage folder itself causes (mounted
// read-only, not writable): they name the stage folder.
bool stage_refuses(int err) { return err == EROFS || err == EACCES || err == EPERM || err == EXDEV; }

}  // namespace

// A worker may leave out a file whose copy here is unchanged: a copy of the
// listed size and time (within the 0.0001 s the unchanged test allows, the
// time as this file system keeps it) is what the listing declares, so its
// not arriving loses nothing. Looked at in the folder the download holds.
bool DownloadStage::already_as_listed(const std::string& key, const Listed& entry) {
    if (!entry.epoch) return false;
    FolderTree::Walked w = tree().walk(folder_of(key), false);
    if (!w.folder) return false;
    struct stat st;
    if (::fstatat(w.folder->fd(), leaf_of(key).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != entry.size)
        return false;
    double mtime = epoch_of(st);
    return std::fabs(mtime - *entry.epoch) < kSameTime || kept_as_listed_at(w.folder->fd(), *entry.epoch, mtime);
}

bool DownloadStage::whole(const std::string& key, const Staged& f) const {
    auto found = listing_.find(key);
    if (found == listing_.end()) return true;
    return f.bytes == (found->second.size < 0 ? 0 : found->second.size);
}

size_t DownloadStage::held() const {
    return ready_.size() + open_.size() + (spool_ ? 1 : 0) + dirs_open_ + (tree_ ? tree_->open() : 0) +
           moved_on_.size();
}

// Whole copies go in place before `more` descriptors would pass the budget:
// a copy, its folder, and the target folder's stage folder, or another's.
void DownloadStage::room_for(const std::string& folder) {
    size_t more = 1 + (tree().held(folder) ? 0 : 1) + (stage_ && unmade_.empty() ? 0 : 1);
    if (held() + more > budget_) place_ready();
}

// The folder `folder` held (made when missing). A link in the way of a
// folder, or a folder the download held moved or replaced, fails the
// download naming it; a loop fails as a loop, and other errors name the
// worker's file.
std::shared_ptr<HeldFolder> DownloadStage::folder_at(const std::string& folder, py::handle name,
                                                    std::shared_ptr<StageDir>* stage_first) {
    FolderTree::Walked w = tree().walk(folder, true, true);
    if (w.would_make_in) {
        std::shared_ptr<StageDir> first = stage_before_making(w.would_make_in, name);
        w = tree().walk(folder, true);
        if (stage_first) *stage_first = std::move(first);
    }
    if (w.folder) return w.folder;
    if (w.loop) raise_local(ELOOP, name, w.at.empty() ? folder : w.at);
    if (w.replaced) folder_replaced(w.at);
    raise_local(w.err, name, w.at.empty() ? folder : w.at);
}

// Before a folder is made in `parent`: the stage folder of its mount, where
// the copies for the new folder are named, is opened first, so one that
// refuses the user (another user's) fails the download before anything is
// made. None is needed where the new folder stages in itself (its mount's
// home gives no room) or where the target folder itself is still to be made.
std::shared_ptr<StageDir> DownloadStage::stage_before_making(const std::shared_ptr<HeldFolder>& parent,
                                                             py::handle name) {
    const std::string& home = parent->home();
    if (!at_or_below(parent->path(), base()) || unmade_.count(home)) return nullptr;
    if (home != base()) return dir_for(home, name, true);
    if (!stage_ || stage_->gone()) stage_ = dir_for(base(), name, true);
    return stage_;
}

// The stage folder of `folder`, held while this download has copies there;
// opened anew once removed. One that cannot be used names itself; with
// `may_refuse`, one the folder gives no room to make (no write permission, a
// read-only mount) is null instead.
std::shared_ptr<StageDir> DownloadStage::dir_for(const std::string& folder, py::handle name, bool may_refuse) {
    std::weak_ptr<StageDir>& slot = dirs_[folder];
    std::shared_ptr<StageDir> dir = slot.lock();
    if (dir && !dir->gone()) return dir;
    // The folder as held: by the stage folder removed meanwhile, or anew.
    std::shared_ptr<HeldFolder> held = dir ? dir->folder() : folder_at(folder, name);
    bool about_stage = false, unmade = false;
    // Killed downloads' copies go before any of ours is there.
    int err = StageDir::open(held, &dirs_open_, &dir, &about_stage, &unmade, swept_.insert(folder).second);
    if (err && unmade && may_refuse && (err == EACCES || err == EPERM || err == EROFS)) {
        unmade_.insert(folder);
        return nullptr;
    }
    if (err && about_stage) raise_os(err, import_attr("os", "fsdecode")(py::bytes(StageDir::path_of(folder))));
    if (err == ENOENT && held->gone()) folder_replaced(folder);  // removed while held
    if (err) raise_local(err, name, folder);
    slot = dir;
    return dir;
}

// The stage folder where copies for `folder` are named: the one of its
// mount, in that mount's home folder (the target folder's is held to the
// end); where the home has no room for one, a stage in `folder` itself,
// on the same mount.
std::shared_ptr<StageDir> DownloadStage::stage_for(const std::shared_ptr<HeldFolder>& folder, py::handle name) {
    const std::string& home = folder->home();
    if (!unmade_.count(home)) {
        if (home != base()) {
            if (auto dir = dir_for(home, name, true)) return dir;
        } else {
            if (!stage_ || stage_->gone()) stage_ = dir_for(base(), name, true);
            if (stage_) return stage_;
        }
    }
    return dir_for(folder->path(), name, false);
}

std::unique_ptr<StageCopy> DownloadStage::new_copy(const std::string& key, py::handle name) {
    std::string path = folder_of(key);
    room_for(path);
    folders_.insert(path);
    std::shared_ptr<StageDir> stage_first;  // held until the copy holds it
    std::shared_ptr<HeldFolder> folder = folder_at(path, name, &stage_first);
    one_file_here(*folder, key, name);
    std::unique_ptr<StageCopy> copy = copy_in(folder, name);
    if (int err = copy->take_over(folder->fd(), leaf_of(key))) failed_in(*folder, err, name, key);
    return copy;
}

// A copy for a file in `folder`, named in the stage folder of its mount.
std::unique_ptr<StageCopy> DownloadStage::copy_in(const std::shared_ptr<HeldFolder>& folder, py::handle name) {
    std::shared_ptr<StageDir> dir = stage_for(folder, name);
    int err = 0;
    bool in_stage = false;
    std::unique_ptr<StageCopy> copy = StageCopy::make(folder, dir, unnamed_, &err, &in_stage);
    if (copy) return copy;
    if (in_stage && stage_refuses(err) && !folder->gone())
        raise_os(err, import_attr("os", "fsdecode")(py::bytes(dir->path())));
    failed_in(*folder, err, name);
}

// An error of a file in `folder`: one the folder's removal caused names the
// folder, as the words of a swapped folder do; any other names the worker's
// file and `local` (the file here, or else the folder).
void DownloadStage::failed_in(const HeldFolder& folder, int err, py::handle name, const std::string& local) {
    if (folder.gone()) folder_replaced(folder.path());
    raise_local(err, name, local.empty() ? folder.path() : local);
}

// The unfinished copy written longest ago waits in the spool, without a descriptor.
void DownloadStage::spill_oldest() {
    auto oldest = open_.begin();
    Staged& f = files_.at(oldest->second);
    if (!spool_) {
        room_for(base());
        spool_ = copy_in(folder_at(base(), f.name), f.name);
        folders_.insert(base());
    }
    long long at = spool_end_;
    int err = copy_range(f.copy->fd(), 0, f.bytes, spool_->fd(), &spool_end_);
    if (err) raise_local(err, f.name, base());
    f.spooled.emplace_back(at, f.bytes);
    f.copy.reset();
    open_.erase(oldest);
}

void DownloadStage::forget(const std::string& key) {
    auto found = files_.find(key);
    if (found == files_.end()) return;
    open_.erase({found->second.order, key});
    files_.erase(found);
}

// A whole file waits for its batch, with its listed time.
void DownloadStage::set_aside(const std::string& key) {
    auto found = files_.find(key);
    Staged f = std::move(found->second);
    open_.erase({f.order, key});
    files_.erase(found);
    if (!f.copy) {
        // Out of the spool into a copy of its own; the spool's room is given back.
        f.copy = new_copy(key, f.name);
        for (auto [at, len] : f.spooled) {
            int err = copy_range(spool_->fd(), at, len, f.copy->fd(), nullptr);
            if (err) raise_local(err, f.name, key);
#if defined(FALLOC_FL_PUNCH_HOLE)
            (void)::fallocate(spool_->fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, len);
#endif
        }
        f.spooled.clear();
    }
    if (int err = f.copy->give_set_id_bits()) raise_local(err, f.name, key);
    if (f.epoch) {
        int err = set_times(f.copy->fd(), *f.epoch);
        if (err) raise_local(err, f.name, key);
    }
    f.order = ++clock_;
    ready_.erase(key);
    ready_.emplace(key, std::move(f));
    if (held() >= budget_) place_ready();
}

// The file system is synced once for all the copies, before any of them is
// moved: a crash leaves each target either old or complete; that sync also
// makes the moves of the batch before durable, and sync_moves the last
// ones. Each copy is moved from its stage folder's descriptor into its
// folder's, never by a path. A copy that cannot be moved keeps no other from
// its place.
void DownloadStage::place_ready() {
    if (ready_.empty()) return;
    std::vector<std::pair<const std::string*, Staged*>> batch;  // in the order the files became whole
    batch.reserve(ready_.size());
    for (auto& [key, f] : ready_) batch.emplace_back(&key, &f);
    std::sort(batch.begin(), batch.end(), [](auto& a, auto& b) { return a.second->order < b.second->order; });
    // An unnamed copy whose stage folder was removed is named in the folder made anew.
    for (auto& [key, f] : batch)
        if (f->copy->needs_new_dir()) f->copy->reseat(stage_for(f->copy->folder(), f->name));
    std::vector<int> errs(batch.size(), 0);
    std::vector<char> in_stage(batch.size(), 0);
    int sync_err = 0;
    size_t sync_failed = 0;
    {
        py::gil_scoped_release unlocked;
        std::set<dev_t> synced;
        for (size_t i = 0; i < batch.size() && !sync_err; ++i) {
            struct stat st;
            int fd = batch[i].second->copy->fd();
            if (::fstat(fd, &st) != 0) sync_err = errno;
            else if (synced.insert(st.st_dev).second && ::syncfs(fd) != 0) sync_err = errno;
            if (sync_err) sync_failed = i;
        }
        for (size_t i = 0; i < batch.size() && !sync_err; ++i) {
            StageCopy& copy = *batch[i].second->copy;
            bool stage_side = false;
            errs[i] = copy.place(leaf_of(*batch[i].first), &stage_side);
            in_stage[i] = stage_side && stage_refuses(errs[i]);
            struct stat st;
            // A descriptor on each file system moved on, to sync the moves by.
            if (!errs[i] && ::fstat(copy.fd(), &st) == 0 && !moved_on_.count(st.st_dev))
                moved_on_.emplace(st.st_dev, std::make_pair(::dup(copy.fd()), *batch[i].first));
        }
    }
    py::object sync_about = batch[sync_failed].second->name;
    std::string sync_local = *batch[sync_failed].first;
    const HeldFolder* removed = nullptr;  // a folder removed while held: no copy of it can go
    for (size_t i = 0; i < batch.size() && !sync_err; ++i) {
        if (errs[i] && !removed && batch[i].second->copy->folder()->gone()) removed = batch[i].second->copy->folder().get();
        if (removed && errs[i]) continue;
        // A stage folder that takes no name, or on another file system than its folder: no copy of it can go,
        // and it is named.
        if (errs[i] && !unplaced_)
            // A stage folder that refuses is a place here itself, named alone.
            unplaced_ = local_error(errs[i], in_stage[i] ? py::none() : batch[i].second->name,
                                    in_stage[i] ? batch[i].second->copy->dir().path() : *batch[i].first);
        if (!errs[i]) placed_[*batch[i].first] = batch[i].second->bytes;
    }
    std::string removed_path = removed ? removed->path() : std::string();
    ready_.clear();  // the copies moved are in place; the others go
    if (sync_err) raise_local(sync_err, sync_about, sync_local);
    if (removed) folder_replaced(removed_path);
}

DownloadStage::Staged& DownloadStage::stage(const std::string& key, py::handle name) {
    forget(key);  // a file started over: its copy goes
    while (open_.size() >= open_limit_) spill_oldest();
    Staged f;
    f.copy = new_copy(key, name);
    f.name = py::reinterpret_borrow<py::object>(name);
    f.order = ++clock_;
    open_.emplace(f.order, key);
    return files_.emplace(key, std::move(f)).first->second;
}

// The copy the part for `key` goes to: made for a new file, or taken on
// from the file already whole, waiting or in place.
DownloadStage::Staged* DownloadStage::copy_for(const std::string& key, py::handle name, bool append) {
    auto found = files_.find(key);
    Staged* f = found == files_.end() ? nullptr : &found->second;
    if (!append) {
        ready_.erase(key);  // a file started over: its earlier copy goes
        f = &stage(key, name);
        placed_.erase(key);
    } else if (!f) {
        // More of a file already whole: it goes on from that file, waiting
        // or moved in place.
        std::optional<Staged> waiting;
        if (auto w = ready_.find(key); w != ready_.end()) {
            waiting.emplace(std::move(w->second));
            ready_.erase(w);
        }
        auto done = placed_.find(key);
        if (!waiting && done == placed_.end())  // what is there is the user's old copy
            download_failed({text("A chunk of "), name, text(" came without the start of the file")});
        if (waiting) {
            // Its copy, written up to its end, takes the rest.
            while (open_.size() >= open_limit_) spill_oldest();
            waiting->order = ++clock_;
            open_.emplace(waiting->order, key);
            f = &files_.emplace(key, std::move(*waiting)).first->second;
            return f;
        }
        long long before = done->second;
        f = &stage(key, name);
        // The file placed, read from the folder the download holds.
        int in = ::openat(f->copy->folder()->fd(), leaf_of(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        int err = in < 0 ? errno : 0;
        if (!err) {
            py::gil_scoped_release unlocked;
            struct stat ignored;
            bool source_failed = false;
            err = copy_fd_content(in, f->copy->fd(), &ignored, &source_failed);
            ::close(in);
        }
        if (err) failed_in(*f->copy->folder(), err, name, key);
        f->bytes = before;
        placed_.erase(key);
    }
    return f;
}

void DownloadStage::write(const std::string& key, py::handle local, py::handle name, py::handle data, bool append,
                          py::handle epoch) {
    if (checked_ && !listing_.count(key)) {
        if (!at_or_under(key, asked_))
            download_failed({text("The worker sent "), name, text(", which was neither asked for nor listed")});
        if (!append) not_in_a_listed_files_way(key, name);
    }
    if (!append) one_file_one_name(key, local, name);
    std::optional<double> when = download_epoch(name, epoch);
    PartBody body(data);
    if (!append && !last_.empty() && last_ != key) {
        // The worker sends files one after another: a new file means the one
        // before it is whole (one that is not waits for its other parts).
        auto before = files_.find(last_);
        if (before != files_.end() && whole(before->first, before->second)) set_aside(last_);
    }
    if (dropped_.count(key)) return;  // it cannot be placed: its parts go nowhere
    Staged* f;
    try {
        f = copy_for(key, name, append);
    } catch (py::error_already_set& e) {
        // A file that cannot be staged or placed here keeps no other from its place.
        if (!e.matches(PyExc_OSError) || !py::isinstance<py::int_>(e.value().attr("errno"))) throw;
        if (!py::object(e.value().attr("filename")).is(name)) throw;  // the stage folder itself: no file can go
        int no = py::cast<int>(e.value().attr("errno"));  // the error names this file and the place here
        if (no == ENOSPC || no == EDQUOT || no == EMFILE || no == ENFILE || no == ENOMEM || no == EIO) throw;
        if (!unplaced_) unplaced_ = py::reinterpret_borrow<py::object>(e.value());
        dropped_.insert(key);
        forget(key);
        ready_.erase(key);
        return;
    }
    int err;
    if (!f->copy) {
        long long at = spool_end_;
        err = pwrite_all(spool_->fd(), body.data(), body.size(), &spool_end_);
        if (!err) f->spooled.emplace_back(at, static_cast<long long>(body.size()));
    } else if (body.size() < kWriteWithGil) {
        err = write_all(f->copy->fd(), body.data(), body.size());
    } else {
        py::gil_scoped_release unlocked;
        err = write_all(f->copy->fd(), body.data(), body.size());
    }
    if (err) raise_local(err, name, f->copy ? key : base());
    f->bytes += static_cast<long long>(body.size());
    f->epoch = when;
    if (f->copy) {
        open_.erase({f->order, key});
        f->order = ++clock_;
        open_.emplace(f->order, key);
    }
    last_ = key;
    // A file waiting in the spool is whole once all its listed bytes are there.
    auto entry = listing_.find(key);
    if (!f->copy && entry != listing_.end() && f->bytes == entry->second.size) set_aside(key);
}

// The moves made so far are on disk: one sync of each file system they were made on.
void DownloadStage::sync_moves() {
    struct On {
        int fd;
        std::string key;
        py::object name;
    };
    std::vector<On> on;  // a descriptor on each file system, a target there and its worker file
    for (auto& [dev, m] : moved_on_) {
        auto name = names_.find(m.second);
        on.push_back({m.first, m.second, name != names_.end() ? name->second.second : py::object(py::none())});
    }
    moved_on_.clear();
    int first = 0;
    py::object about;
    std::string about_local;
    for (On& o : on) {
        int err;
        {
            py::gil_scoped_release unlocked;
            if (o.fd >= 0) {
                err = ::syncfs(o.fd) == 0 ? 0 : errno;
                ::close(o.fd);
            } else {
                err = sync_moves_in(folder_of(o.key));
            }
        }
        if (err && !first) {
            first = err;
            about = o.name;
            about_local = folder_of(o.key);
        }
    }
    if (first) raise_local(first, about, about_local);
}

void DownloadStage::finish() {
    // A worker sends no part for an empty file: one listed and asked for is
    // made here, unless the copy here already is as listed.
    std::vector<const std::string*> empty;
    for (auto& [key, entry] : listing_)
        if (entry.size == 0 && !placed_.count(key) && !files_.count(key) && !ready_.count(key) &&
            at_or_under(key, asked_) && !already_as_listed(key, entry))
            empty.push_back(&key);
    for (const std::string* key : empty) {
        const Listed& entry = listing_.at(*key);
        check_inside(folder_, base(), entry.name, *key, false);
        write(*key, entry.local, entry.name, py::bytes(""), false, entry.when);
    }
    std::vector<std::string> whole_now;
    for (auto& [key, f] : files_)
        if (whole(key, f)) whole_now.push_back(key);
    for (const std::string& key : whole_now) set_aside(key);
    place_ready();
    sync_moves();
    // Placed in a folder its path no longer reaches: out of the user's sight.
    if (tree_)
        if (std::optional<std::string> gone = tree_->remounted()) folder_replaced(*gone);
    if (unplaced_) raise_error(*unplaced_);
    py::list fewer, more, missing;
    for (auto& [key, f] : files_) {
        long long size = listing_.at(key).size;
        (f.bytes < size ? fewer : more).append(f.name);
    }
    for (auto& [key, entry] : listing_)
        if (entry.size > 0 && !placed_.count(key) && !files_.count(key) && at_or_under(key, asked_) &&
            !already_as_listed(key, entry))
            missing.append(entry.name);
    // The first of these that holds is the reason given.
    py::str comma(", ");
    if (truthy(fewer)) download_failed({text("Fewer bytes arrived than the worker listed for "), comma.attr("join")(fewer)});
    if (truthy(more)) download_failed({text("More bytes arrived than the worker listed for "), comma.attr("join")(more)});
    if (truthy(missing))
        download_failed({text("The worker listed "), comma.attr("join")(missing),
                         text(py::len(missing) == 1 ? " but never sent it" : " but never sent them")});
    finished_ = true;
}

void remove_stage_leftovers(py::handle folder, py::handle locals) {
    std::set<std::string> spelled;
    for (py::handle local : locals) {
        std::string path = fs_bytes(local);
        if (path.find('\0') == std::string::npos) spelled.insert(folder_of(path));
    }
    std::string top = fs_bytes(folder);
    if (top.find('\0') != std::string::npos) return;
    top = resolved(top);
    std::set<std::string> folders;  // each folder once, resolved as a download resolves it
    for (const std::string& s : spelled) {
        std::string at = resolved(s);
        if (at_or_below(at, top)) folders.insert(at);
    }
    folders.insert(top);  // its stage serves the folders below it on its mount
    py::gil_scoped_release unlocked;
    FolderTree tree(top);
    std::set<std::string> homes;
    for (const std::string& f : folders) {
        FolderTree::Walked w = tree.walk(f, false);
        if (!w.folder) continue;
        StageDir::clean(w.folder->fd());
        if (w.folder->home() != f) homes.insert(w.folder->home());
    }
    for (const std::string& f : homes) {
        if (folders.count(f)) continue;
        FolderTree::Walked w = tree.walk(f, false);
        if (w.folder) StageDir::clean(w.folder->fd());
    }
}

void write_part(py::handle owner, py::handle folder, py::handle name, py::handle local, py::handle data, bool append,
                py::handle epoch) {
    DownloadStage* stage = DownloadStage::of(owner);
    if (stage) {
        std::string key = stage->key_of(local, name);
        stage->write(key, local, name, data, append, epoch);
        return;
    }
    write_in_place(download_target(folder, resolved(fs_bytes(folder)), name, local), name, data, append, epoch);
}

}  // namespace qvkit
