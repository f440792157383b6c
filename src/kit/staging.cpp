// Downloads from a worker: the checks on what a part names and carries, and
// the staged copies that replace the user's files only once whole.
#include "qvkit/staging.hpp"

#include "qvkit/files.hpp"
#include "qvkit/kit.hpp"
#include "qvkit/pyops.hpp"
#include "qvkit/pytext.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <vector>

namespace qvkit {

namespace {

// 9999-12-31 23:59:59 UTC: the last second a date can show.
constexpr double kLastEpoch = 253402300799.0;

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

// An OSError about a staged copy, raised again naming the worker's file:
// the copy's hidden name means nothing to the user.
[[noreturn]] void raise_for(py::error_already_set& e, py::handle name) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object no = e.value().attr("errno");
    if (!PyLong_Check(no.ptr())) throw;
    raise_os(py::cast<int>(no), name);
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
double stored_epoch(const std::string& folder, double epoch) {
#if defined(O_TMPFILE)
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return epoch;
    struct stat st;
    bool ok = set_times(fd, epoch) == 0 && ::fstat(fd, &st) == 0;
    ::close(fd);
    return ok ? epoch_of(st) : epoch;
#else
    (void)folder;
    return epoch;
#endif
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Times closer than this are one time: the unchanged test's allowance.
constexpr double kSameTime = 0.0001;

// Whether the listed time, as the file system holding `file` keeps it, is
// the file's time `here`.
bool kept_as_listed(const std::string& file, double listed, double here) {
    return listed > 0 && listed <= kLastEpoch && std::fabs(stored_epoch(folder_of(file), listed) - here) < kSameTime;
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

// Makes the missing folders above a resolved path.
void make_parents(py::handle target) {
    py::object parent = import_attr("os.path", "dirname")(target);
    if (!truthy(import_attr("os.path", "exists")(parent))) import_attr("os", "makedirs")(parent);
}

// The resolved path a part may be written to (see write_part), in the type
// of `local`; nothing is made. `base` is the folder's resolved path.
py::object download_target(py::handle folder, const std::string& base, py::handle name, py::handle local) {
    refuse_nul(name, local);
    refuse_dot_dot(name, name);
    std::string target = resolved(fs_bytes(local));
    bool inside = target.size() > base.size() && target.compare(0, base.size(), base) == 0 &&
                  (base == "/" || target[base.size()] == '/');
    if (!inside) {
        PyErr_SetObject(PyExc_ValueError, cat({text("Refusing to write "), name, text(": it lies outside "), folder}).ptr());
        throw py::error_already_set();
    }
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
    make_parents(target);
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
    if (err) raise_os(err, target);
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

DownloadStage::Staged::Staged() = default;
DownloadStage::Staged::Staged(Staged&&) noexcept = default;
DownloadStage::Staged::~Staged() = default;
DownloadStage::Ready::Ready() = default;
DownloadStage::Ready::Ready(Ready&&) noexcept = default;
DownloadStage::Ready::~Ready() = default;

DownloadStage::DownloadStage(py::handle owner, py::handle folder)
    : owner_(owner.ptr()), folder_(py::reinterpret_borrow<py::object>(folder)), outer_(of(owner)) {
    stages()[owner_] = this;
}

DownloadStage::~DownloadStage() {
    // Whole copies still go in place, and the others go; clean-up never
    // replaces the error that brought us here.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        place_ready();
    } catch (...) {
    }
    try {
        ready_.clear();
        files_.clear();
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

void DownloadStage::listed(py::handle local, py::handle name, py::handle size, py::handle epoch) {
    checked_ = true;
    long long n = listed_size(name, size);
    std::string key = resolved_key(name, local);
    keys_.emplace(fs_bytes(local), key);
    one_file_one_name(key, local, name);
    auto found = listing_.find(key);
    if (found == listing_.end()) {
        std::optional<double> when;
        if (PyFloat_CheckExact(epoch.ptr()) || (PyLong_CheckExact(epoch.ptr()))) {
            double v = PyFloat_Check(epoch.ptr()) ? PyFloat_AS_DOUBLE(epoch.ptr()) : PyLong_AsDouble(epoch.ptr());
            if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
            else if (std::isfinite(v)) when = v;
        }
        listing_.emplace(key, Listed{n, py::reinterpret_borrow<py::object>(name), when,
                                     py::reinterpret_borrow<py::object>(local),
                                     py::reinterpret_borrow<py::object>(epoch)});
    } else if (found->second.size != n) {
        download_failed({text("The worker listed "), name, text(" twice, with "), py::repr(py::int_(found->second.size)),
                         text(" and "), py::repr(size), text(" bytes")});
    }
}

void DownloadStage::asked(py::handle local) {
    checked_ = true;
    // Asked for as listed a moment ago: the same file.
    auto known = keys_.find(fs_bytes(local));
    asked_.insert(known != keys_.end() ? known->second : resolved_key(local, local));
}

const std::string& DownloadStage::base() {
    if (!base_) base_ = resolved(fs_bytes(folder_));
    return *base_;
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

// Whole copies moved in place at a time: bounds what a killed process leaves.
constexpr size_t kReadyAtOnce = 16384;

// Syncs the file system holding `folder` (and the copy `file` in it): one
// call writes every copy there. Returns 0 or an errno.
int sync_file_system(const std::string& folder, const std::string& file) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::sync();  // neither can be read: the whole system, which waits for the writes on Linux
        return 0;
    }
    int err = 0;
#if defined(__linux__)
    if (::syncfs(fd) != 0) err = errno;
#else
    ::sync();
#endif
    ::close(fd);
    return err;
}

// After the moves, each folder's entries are durable only once it is synced.
// A folder that cannot be opened or synced (no read permission, a file system
// that refuses it) is left, as replace_file leaves it.
int sync_folder_entries(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return (errno == EACCES || errno == EPERM) ? 0 : errno;
    int err = 0;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EBADF && errno != ENOTSUP && errno != EOPNOTSUPP) err = errno;
    ::close(fd);
    return err;
}

}  // namespace

// A worker may leave out a file whose copy here is unchanged: a copy of the
// listed size and time (within the 0.0001 s the unchanged test allows, the
// time as this file system keeps it) is what the listing declares, so its
// not arriving loses nothing.
bool DownloadStage::already_as_listed(const std::string& key, const Listed& entry) const {
    if (!entry.epoch) return false;
    struct stat st;
    if (::stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry.size) return false;
    double mtime = epoch_of(st);
    return std::fabs(mtime - *entry.epoch) < kSameTime || kept_as_listed(key, *entry.epoch, mtime);
}

bool DownloadStage::whole(const std::string& key, const Staged& f) const {
    auto found = listing_.find(key);
    if (found == listing_.end()) return true;
    return f.bytes == (found->second.size < 0 ? 0 : found->second.size);
}

void DownloadStage::set_aside(std::map<std::string, Staged>::iterator it) {
    Staged& f = it->second;
    if (f.epoch) {
        int err = set_times(f.fd, *f.epoch);
        if (err) raise_os(err, f.name);
    }
    Ready r;
    r.name = f.name;
    r.bytes = f.bytes;
    r.copy = std::move(f.copy);
    try {
        r.copy->set_aside(r.path);
    } catch (py::error_already_set& e) {
        raise_for(e, f.name);
    }
    std::string key = it->first;
    files_.erase(it);
    ready_.erase(key);
    ready_.emplace(key, std::move(r));
    if (ready_.size() >= kReadyAtOnce) place_ready();
}

void DownloadStage::place_whole(const std::string* except) {
    for (auto it = files_.begin(); it != files_.end();) {
        auto next = std::next(it);
        if ((!except || it->first != *except) && whole(it->first, it->second)) set_aside(it);
        it = next;
    }
}

// The file system is synced once for all the copies, before any of them is
// moved: a crash leaves each target either old or complete. Then each folder.
void DownloadStage::place_ready() {
    if (ready_.empty()) return;
    std::vector<std::pair<std::string, std::string>> moves;  // (copy, target), in the order of ready_
    moves.reserve(ready_.size());
    std::map<std::string, size_t> folders;  // folder -> the first move into it
    for (auto& [key, r] : ready_) {
        folders.emplace(folder_of(key), moves.size());
        moves.emplace_back(r.path, key);
    }
    int err = 0;
    size_t moved = 0, failed = 0;  // moves done; the one an error is about
    {
        py::gil_scoped_release unlocked;
        std::set<dev_t> synced;
        for (auto& [folder, first] : folders) {
            struct stat st;
            err = ::stat(folder.c_str(), &st) != 0            ? errno
                  : !synced.insert(st.st_dev).second ? 0
                                                     : sync_file_system(folder, moves[first].first);
            if (err) {
                failed = first;
                break;
            }
        }
        for (; !err && moved < moves.size(); ++moved) {
            if (::rename(moves[moved].first.c_str(), moves[moved].second.c_str()) != 0) {
                err = errno;
                failed = moved;
                break;
            }
        }
        for (auto& [folder, first] : folders) {
            int e = sync_folder_entries(folder);
            if (e && !err) {
                err = e;
                failed = first;
            }
        }
    }
    // The copies moved are in place; the others go with the stage.
    py::object about;
    size_t i = 0;
    for (auto it = ready_.begin(); it != ready_.end(); ++i) {
        if (i == failed) about = it->second.name;
        if (i >= moved) {
            ++it;
            continue;
        }
        it->second.copy->moved();
        placed_[it->first] = it->second.bytes;
        it = ready_.erase(it);
    }
    if (err) raise_os(err, about);
}

DownloadStage::Staged& DownloadStage::stage(const std::string& key, py::handle target, py::handle name) {
    files_.erase(key);  // a file started over: its copy goes
    Staged f;
    try {
        f.copy = std::make_unique<TempCopy>(target, kUserFileMode);
    } catch (py::error_already_set& e) {
        raise_for(e, name);
    }
    f.fd = py::cast<int>(f.copy->fd());
    f.name = py::reinterpret_borrow<py::object>(name);
    return files_.emplace(key, std::move(f)).first->second;
}

void DownloadStage::write(py::handle target, py::handle local, py::handle name, py::handle data, bool append,
                          py::handle epoch) {
    std::string key = fs_bytes(target);
    if (checked_ && !listing_.count(key) && !at_or_under(key, asked_))
        download_failed({text("The worker sent "), name, text(", which was neither asked for nor listed")});
    if (!append) one_file_one_name(key, local, name);
    std::optional<double> when = download_epoch(name, epoch);
    PartBody body(data);
    make_parents(target);
    auto found = files_.find(key);
    Staged* f = found == files_.end() ? nullptr : &found->second;
    if (!append) {
        // The worker sends files one after another: a new file means the ones
        // before it are whole (those that are not wait for the end).
        place_whole(&key);
        ready_.erase(key);  // a file started over: its earlier copy goes
        f = &stage(key, target, name);
        placed_.erase(key);
    } else if (!f) {
        // More of a file already whole: it goes on from that file, waiting
        // or moved in place.
        auto waiting = ready_.find(key);
        auto done = placed_.find(key);
        if (waiting == ready_.end() && done == placed_.end())  // what is there is the user's old copy
            download_failed({text("A chunk of "), name, text(" came without the start of the file")});
        std::string from = waiting != ready_.end() ? waiting->second.path : key;
        long long before = waiting != ready_.end() ? waiting->second.bytes : done->second;
        f = &stage(key, target, name);
        int err;
        bool source_failed = false;
        {
            py::gil_scoped_release unlocked;
            struct stat ignored;
            err = copy_file_content(from, f->fd, &ignored, &source_failed);
        }
        if (err) raise_os(err, target);
        f->bytes = before;
        ready_.erase(key);
        placed_.erase(key);
    }
    int err;
    if (body.size() < kWriteWithGil) {
        err = write_all(f->fd, body.data(), body.size());
    } else {
        py::gil_scoped_release unlocked;
        err = write_all(f->fd, body.data(), body.size());
    }
    if (err) raise_os(err, target);
    f->bytes += static_cast<long long>(body.size());
    f->epoch = when;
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
        py::object target = download_target(folder_, base(), entry.name, entry.local);
        write(target, entry.local, entry.name, py::bytes(""), false, entry.when);
    }
    place_whole(nullptr);
    place_ready();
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
}

void write_part(py::handle owner, py::handle folder, py::handle name, py::handle local, py::handle data, bool append,
                py::handle epoch) {
    DownloadStage* stage = DownloadStage::of(owner);
    py::object target =
        download_target(folder, stage ? stage->base() : resolved(fs_bytes(folder)), name, local);
    if (stage)
        stage->write(target, local, name, data, append, epoch);
    else
        write_in_place(target, name, data, append, epoch);
}

}  // namespace qvkit
