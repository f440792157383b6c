// Reading a user's file while others may write it: opened without waiting,
// read until one read holds still, and the faults that name the file.
#include "qvkit/files.hpp"

#include "qvkit/downloads.hpp"
#include "qvkit/process.hpp"
#include "qvkit/values.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvkit {

namespace {

// A path (str, bytes or os.PathLike) as the OS takes it, converted as os
// functions convert it (a NUL in it is a ValueError).
std::string os_path(py::handle path) {
    PyObject* out = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &out)) throw py::error_already_set();
    // The converter hands over a new bytes object; held releases it once its bytes, with their
    // exact length, are copied into the string.
    py::object held = steal(out);
    return std::string(PyBytes_AS_STRING(out), static_cast<size_t>(PyBytes_GET_SIZE(out)));
}

}  // namespace

// Reads from the descriptor's current position until size bytes are in, the file ends or an error
// stops it. The result may be shorter than size, and is empty at the end. As size is first cut to
// what fstat says is left, a file that grows meanwhile can also give a short chunk, so a short one
// alone does not prove the end.
py::bytes read_chunk(int fd, size_t size, py::handle path) {
    // No larger buffer than what is left of the file (one byte to see its end).
    struct stat st;
    // A pipe has no position: lseek gives -1 there and the size asked for stays as it is.
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &st) == 0 && pos >= 0 && S_ISREG(st.st_mode)) {
        size_t left = st.st_size > pos ? static_cast<size_t>(st.st_size - pos) : 0;
        // A size of 0 may hide bytes (/proc): read those in modest parts.
        if (st.st_size == 0) left = (64 << 10) - 1;
        // With 100 bytes in the file, position 40 and a size of 1000, left is 60 and size becomes
        // 61: one read brings 60 bytes and the next returns 0, which shows the end without a large
        // buffer.
        if (left + 1 < size) size = left + 1;
    }
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!raw) throw py::error_already_set();
    py::object out = steal(raw);
    char* buf = PyBytes_AS_STRING(raw);
    size_t got = 0;
    int err = 0;
    {
        // Other Python threads run during the reads. Nothing in this block may touch a Python
        // object; buf stays valid because out holds the new bytes object, which no other code has
        // seen yet.
        py::gil_scoped_release unlocked;
        SignalPace pace;  // a chunk may be a gigabyte: Ctrl+C goes on between pieces
        while (got < size) {
            ssize_t r = ::read(fd, buf + got, std::min(size - got, kSignalPiece));
            if (r < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
            // Asked only while more is to be read, so a chunk that is already complete is not
            // given up here.
            if (got < size && (err = pace.moved(static_cast<size_t>(r))) != 0) break;
        }
    }
    // Errors are raised only here, after the block above has taken the GIL back.
    if (err == kSignalRaised) throw HandlerRaised();
    if (err) {
        // Set again from the saved value, since taking back the GIL may have changed errno.
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    // The buffer was allocated uninitialised, so the part past got must be cut off. out gives up
    // its reference first because the resize may put another object in shrunk.
    if (got < size) {
        PyObject* shrunk = out.release().ptr();
        if (shrink_new_bytes(&shrunk, static_cast<Py_ssize_t>(got)) != 0) throw py::error_already_set();
        out = steal(shrunk);
    }
    return py::reinterpret_borrow<py::bytes>(out);
}

// Returns a descriptor the caller must close. The first stat keeps pipes and devices from being
// opened at all; the fstat checks what was really opened, in case the path was replaced in
// between. O_NONBLOCK keeps the open from hanging on a pipe put there in that gap. System errors
// become OSError, any other kind of file raises refusal.
int open_regular_fd(py::handle path, PyObject* refusal) {
    std::string p = os_path(path);
    auto failed = [&](int err) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    };
    auto refuse = [&]() { raise_text(refusal, cat({py::str("Not a regular file: "), py::str(path)})); };
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) failed(errno);
    if (!S_ISREG(st.st_mode)) refuse();
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) failed(errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse();
    }
    return fd;
}

// Once fdopen succeeds the file object owns the descriptor, and closing it closes both.
py::object open_regular(py::handle path, PyObject* refusal, int buffering) {
    int fd = open_regular_fd(path, refusal);
    try {
        return import_attr("os", "fdopen")(fd, "rb", buffering);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// For a size of 0 the limit is one byte past kUnsizedReadLimit, so that reading that extra byte
// proves the overflow refuse_unsized_overflow tests for.
long long read_limit(py::handle opened) {
    long long size = py::cast<long long>(opened.attr("st_size"));
    return size > 0 ? size : kUnsizedReadLimit + 1;
}

// Takes the stat results from before and after a read, and the count of bytes read. With equal
// times and a size of 100 in both, 100 bytes read passes and 80 does not. The ctime also shows a
// rewrite whose mtime was set back.
bool held_still(py::handle before, py::handle after, long long read) {
    // A size of 0 before and after says nothing of what was read (/proc).
    py::int_ none(0);
    return py_equal(before.attr("st_size"), after.attr("st_size")) &&
           py_equal(before.attr("st_mtime_ns"), after.attr("st_mtime_ns")) &&
           py_equal(before.attr("st_ctime_ns"), after.attr("st_ctime_ns")) &&
           (py_equal(after.attr("st_size"), py::int_(read)) || py_equal(after.attr("st_size"), none));
}

namespace {

constexpr const char* kFaultAttr = "_qv_file_fault";
constexpr const char* kWhatToDo = " (stop its writer, or leave it out)";

// The message is lead plus words, while the mark keeps the words alone, so file_fault can return
// them without this lead.
[[noreturn]] void raise_file_fault(const char* lead, py::object words) {
    PyErr_SetObject(PyExc_SystemError, cat({py::str(lead), words}).ptr());
    py::error_already_set e;
    mark_file_fault(e, words);
    throw e;
}

}  // namespace

void refuse_unsized_overflow(py::handle path, const char* lead, py::handle opened, long long read) {
    if (read <= kUnsizedReadLimit || py::cast<long long>(opened.attr("st_size")) != 0) return;
    raise_file_fault(lead, cat({quoted_name(path), py::str(" holds more than "), py::str(py::int_(kUnsizedReadLimit)),
                                py::str(" bytes though its size was 0 when opened (a file whose size reads 0 is "
                                        "read no further; copy it to a regular file, or leave it out)")}));
}

// once gets the attempt number, from 0, and returns true when its read held still. An exception
// from it ends the tries at once.
void until_still(py::handle path, const char* lead, const char* verb, const std::function<bool(int)>& once) {
    for (int attempt = 0; attempt < kStillTries; ++attempt)
        if (once(attempt)) return;
    raise_file_fault(lead, cat({quoted_name(path), py::str(" changed while it was "), py::str(verb), py::str(", on each of "),
                                py::str(py::int_(kStillTries)), py::str(" tries"), py::str(kWhatToDo)}));
}

// If the exception takes no attribute the mark is dropped, and the original error stays the one
// reported.
void mark_file_fault(py::error_already_set& e, py::handle words) {
    if (PyObject_SetAttrString(e.value().ptr(), kFaultAttr, words.ptr()) != 0) PyErr_Clear();
}

void mark_read_fault(py::error_already_set& e, py::handle path) {
    // HandlerRaised stays unmarked even when it matches OSError: it comes from a signal during the
    // read, not from the file.
    if (!e.matches(PyExc_OSError) || dynamic_cast<HandlerRaised*>(&e)) return;
    py::object no = py::getattr(e.value(), "errno", py::none());
    // The refusal of one that is no longer a regular file (a folder or a pipe
    // put in its place since it was checked): the file listed is gone.
    int err = no.is_none() ? ENOENT : py::cast<int>(no);
    if (err == ENOENT || err == ENOTDIR) {
        mark_file_fault(e, gone_words(path));
        return;
    }
    py::object why = py::getattr(e.value(), "strerror", py::none());
    if (why.is_none()) why = py::str(e.value());
    mark_file_fault(e, cat({quoted_name(path), py::str(" could not be read ([Errno "), py::str(no), py::str("] "),
                            py::str(why), py::str("; make it readable, or leave it out)")}));
}

// A bytes path is decoded first, so b'a.txt' is shown as 'a.txt', like the same path given as str.
py::str quoted_name(py::handle path) {
    py::object name = py::reinterpret_borrow<py::object>(path);
    if (PyBytes_Check(path.ptr())) name = import_attr("os", "fsdecode")(path);
    return py::repr(name);
}

// Returns None for an exception without a mark; the failed lookup's own error is cleared so that
// it does not linger.
py::object file_fault(py::error_already_set& e) {
    PyObject* words = PyObject_GetAttrString(e.value().ptr(), kFaultAttr);
    if (!words) {
        PyErr_Clear();
        return py::none();
    }
    return steal(words);
}

// lstat does not follow links, so a link to nothing still counts as something. Other failures,
// such as a denied folder, give false.
bool nothing_at(py::handle path) {
    std::string p = os_path(path);
    struct stat st;
    return ::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

py::object gone_words(py::handle path) {
    return cat({quoted_name(path), py::str(" is gone since the listing"), py::str(kWhatToDo)});
}

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}


}  // namespace

struct stat source_status(py::handle path) {
    std::string p = os_path(path);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return st;
    // Saved before the lstat below can overwrite errno.
    int err = errno;
    struct stat link;
    const char* why = nullptr;
    // Both a missing path and a link to a missing target give ENOENT; only for the link does lstat
    // succeed.
    if (err == ENOENT && ::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        why = "A link to nothing (remove it, or name the files one by one)";
    else if (err == ELOOP)
        why = "A loop of links (remove it, or name the files one by one)";
    if (!why) {
        // What opening it would say, before anything is sent.
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    // OSError(errno, text, path) is made the subclass the errno stands for.
    py::object exc = steal(PyObject_Call(PyExc_OSError, py::make_tuple(py::int_(err), py::str(why), path).ptr(), nullptr));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

py::object odd_file(py::handle path, mode_t mode) {
    return cat({py::repr(path), py::str(" ("), py::str(kind_of(mode)), py::str(")")});
}

// odd holds strings as odd_file builds them. With the verb "send" and one pipe p the text is:
// Refusing to send 'p' (a named pipe): not a regular file. An empty odd passes.
void refuse_odd_files(const char* verb, py::handle odd) {
    Py_ssize_t n = py::len(odd);
    if (n == 0) return;
    PyErr_SetObject(PyExc_ValueError, cat({py::str("Refusing to "), py::str(verb), py::str(" "),
                                           py::str(", ").attr("join")(odd),
                                           py::str(n == 1 ? ": not a regular file" : ": not regular files")})
                                          .ptr());
    throw py::error_already_set();
}

}  // namespace qvkit
