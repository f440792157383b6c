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

// The realpath of `local`, as bytes for the file calls.
std::string resolved_key(py::handle name, py::handle local) {
    refuse_nul(name, local);
    return fs_bytes(import_attr("os.path", "realpath")(local));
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

// The resolved path a part may be written to (see write_part); nothing is made.
py::object download_target(py::handle folder, py::handle name, py::handle local) {
    refuse_nul(name, local);
    refuse_dot_dot(name, name);
    py::object os_path = py::module_::import("os.path");
    py::object base = os_path.attr("realpath")(folder);
    py::object target = os_path.attr("realpath")(local);
    bool inside = !py_equal(base, target) && py_equal(os_path.attr("commonpath")(py::make_tuple(base, target)), base);
    if (!inside) {
        PyErr_SetObject(PyExc_ValueError, cat({text("Refusing to write "), name, text(": it lies outside "), folder}).ptr());
        throw py::error_already_set();
    }
    return target;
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

DownloadStage::Staged::Staged() = default;
DownloadStage::Staged::Staged(Staged&&) noexcept = default;
DownloadStage::Staged::~Staged() = default;

DownloadStage::DownloadStage(py::handle owner) : owner_(owner.ptr()), outer_(of(owner)) {
    stages()[owner_] = this;
}

DownloadStage::~DownloadStage() {
    // The copies not in place go; clean-up never replaces the error that brought us here.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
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

void DownloadStage::listed(py::handle local, py::handle name, py::handle size, py::handle epoch) {
    checked_ = true;
    long long n = listed_size(name, size);
    std::string key = resolved_key(name, local);
    auto found = listing_.find(key);
    if (found == listing_.end()) {
        std::optional<double> when;
        if (PyFloat_CheckExact(epoch.ptr()) || (PyLong_CheckExact(epoch.ptr()))) {
            double v = PyFloat_Check(epoch.ptr()) ? PyFloat_AS_DOUBLE(epoch.ptr()) : PyLong_AsDouble(epoch.ptr());
            if (v == -1.0 && PyErr_Occurred()) PyErr_Clear();
            else if (std::isfinite(v)) when = v;
        }
        listing_.emplace(key, Listed{n, py::reinterpret_borrow<py::object>(name), when});
    } else if (found->second.size != n) {
        download_failed({text("The worker listed "), name, text(" twice, with "), py::repr(py::int_(found->second.size)),
                         text(" and "), py::repr(size), text(" bytes")});
    }
}

void DownloadStage::asked(py::handle local) {
    checked_ = true;
    asked_.insert(resolved_key(local, local));
}

namespace {

// `key` or one of the folders above it is among `roots`.
bool at_or_under(const std::string& key, const std::set<std::string>& roots) {
    if (roots.count(key)) return true;
    for (size_t slash = key.find('/', 1); slash != std::string::npos; slash = key.find('/', slash + 1))
        if (roots.count(key.substr(0, slash))) return true;
    return roots.count("/") != 0;
}

}  // namespace

// A worker may leave out a file whose copy here is unchanged: a copy of the
// listed size and time (within the 0.0001 s the unchanged test allows) is
// what the listing declares, so its not arriving loses nothing.
bool DownloadStage::already_as_listed(const std::string& key, const Listed& entry) const {
    if (!entry.epoch) return false;
    struct stat st;
    if (::stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry.size) return false;
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return std::fabs(mtime - *entry.epoch) < 0.0001;
}

bool DownloadStage::whole(const std::string& key, const Staged& f) const {
    auto found = listing_.find(key);
    if (found == listing_.end()) return true;
    return f.bytes == (found->second.size < 0 ? 0 : found->second.size);
}

void DownloadStage::place(std::map<std::string, Staged>::iterator it) {
    Staged& f = it->second;
    if (f.epoch) {
        int err = set_times(f.fd, *f.epoch);
        if (err) raise_os(err, py::bytes(it->first));
    }
    f.copy->commit();
    placed_[it->first] = f.bytes;
    files_.erase(it);
}

void DownloadStage::place_whole(const std::string* except) {
    for (auto it = files_.begin(); it != files_.end();) {
        auto next = std::next(it);
        if ((!except || it->first != *except) && whole(it->first, it->second)) place(it);
        it = next;
    }
}

DownloadStage::Staged& DownloadStage::stage(const std::string& key, py::handle target, py::handle name) {
    files_.erase(key);  // a file started over: its copy goes
    Staged f;
    f.copy = std::make_unique<TempCopy>(target, kUserFileMode);
    f.fd = py::cast<int>(f.copy->fd());
    f.name = py::reinterpret_borrow<py::object>(name);
    return files_.emplace(key, std::move(f)).first->second;
}

void DownloadStage::write(py::handle target, py::handle name, py::handle data, bool append, py::handle epoch) {
    std::string key = fs_bytes(target);
    if (checked_ && !listing_.count(key) && !at_or_under(key, asked_))
        download_failed({text("The worker sent "), name, text(", which was neither asked for nor listed")});
    std::optional<double> when = download_epoch(name, epoch);
    PartBody body(data);
    make_parents(target);
    auto found = files_.find(key);
    Staged* f = found == files_.end() ? nullptr : &found->second;
    if (!append) {
        // The worker sends files one after another: a new file means the ones
        // before it are whole (those that are not wait for the end).
        place_whole(&key);
        f = &stage(key, target, name);
        placed_.erase(key);
    } else if (!f) {
        auto done = placed_.find(key);
        if (done == placed_.end())  // what is there is the user's old copy
            download_failed({text("A chunk of "), name, text(" came without the start of the file")});
        // More of a file already moved in place: it goes on from that file.
        long long before = done->second;
        f = &stage(key, target, name);
        int err;
        bool source_failed = false;
        {
            py::gil_scoped_release unlocked;
            struct stat ignored;
            err = copy_file_content(key, f->fd, &ignored, &source_failed);
        }
        if (err) raise_os(err, target);
        f->bytes = before;
        placed_.erase(done);
    }
    int err;
    {
        py::gil_scoped_release unlocked;
        err = write_all(f->fd, body.data(), body.size());
    }
    if (err) raise_os(err, target);
    f->bytes += static_cast<long long>(body.size());
    f->epoch = when;
}

void DownloadStage::finish() {
    place_whole(nullptr);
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
    py::object target = download_target(folder, name, local);
    if (DownloadStage* stage = DownloadStage::of(owner))
        stage->write(target, name, data, append, epoch);
    else
        write_in_place(target, name, data, append, epoch);
}

}  // namespace qvkit
