// A user's files: replaced without ever leaving a truncated one behind,
// read while others may write them, transferred many at once, and locked.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <functional>
#include <string>

namespace qvkit {
namespace py = pybind11;

// ---------------------------------------------------------------- replacing

// The path a user's file is written to: a leading "~" or "~user" stands for
// that home folder, as os.path.expanduser reads it (pandas' writers and the
// loads do the same); any other path is returned as given.
py::object user_path(py::handle path);
// The list with user_path applied to each text entry: the same list when
// none starts with "~" (None stays None).
py::object user_paths(py::handle paths);

// Writes `path` by way of a new file in the same folder that is then moved
// over it, so a crash mid-write leaves the old file whole. `path` is the
// caller's str or bytes, used as the OS takes it (any name the file system
// accepts). `write` receives the open file object: text in `encoding`, or
// binary when `encoding` is null. A new file gets `mode` less the umask (the
// default: owner-only). A replaced regular file passes its owner and group
// to the new one where the process may set them; a user's file
// (kUserFileMode) its permission bits too (a set-id bit only with the owner
// or group it stands for, given again after the writes, which clear it in a
// process without root), while any other mode is kept whatever the old file
// had, so a private file never widens.
// The new file is synced before the move and the folder after it. On failure
// the new file is removed and the error passes on; the old file is untouched.
void replace_file(py::handle path, const std::function<void(py::handle file)>& write,
                  const char* encoding = "utf-8", int mode = 0600);

// Permissions of a file a user asked for (an export): what opening a new
// file would give, 0666 less the umask, or those of the file it replaces.
inline constexpr int kUserFileMode = 0666;

// The new file of replace_file, for writers that fill it themselves or move
// several into place one after the other. Where the file system allows it
// the file has no name until commit(), so a writer killed meanwhile leaves
// nothing behind; elsewhere it is created exclusively beside `path` as
// ".<name>.XXXXXXXX.tmp" (the name cut to fit the folder's name limit), no
// link followed. Nothing else in the folder is ever removed. Write through
// fd() (whoever wraps it in a file object closes it: call fd_taken() then);
// an object that goes before commit() removes what it made.
class TempCopy {
public:
    explicit TempCopy(py::handle path, int mode = 0600);
    ~TempCopy();
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;

    const py::object& fd() const { return fd_; }
    void fd_taken() { fd_owned_ = false; }
    // Permissions of the new file, whatever the replaced one had.
    void chmod(int mode);
    // Syncs the file, moves it over the target, then syncs the folder.
    void commit();

private:
    void give_name(py::module_& os);
    void give_set_id_bits(py::module_& os);
    py::object target_, folder_;
    py::object fd_;
    py::object keep_fd_;  // stays open past closing fd until the move: sync, link, clean-up
    py::object path_;     // the copy's name; None while it has none
    bool fd_owned_ = true;
    bool done_ = false;
    int bits_ = -1;  // the permission bits given, given again after the writes; -1: those it was made with
};

// `name` (bytes) cut to at most `room` bytes (at least 1), never inside a
// UTF-8 character: room beside it for what makes a temporary name of it.
std::string fit_name(const std::string& name, long room);

// ---------------------------------------------------------------- reading while others write

// A descriptor open for reading on the regular file at `path` (str, bytes or
// os.PathLike; links followed), got without ever waiting on what it names: a
// socket cannot be opened at all and a FIFO would wait for a writer, so the
// path is looked at first, the open never waits (O_NONBLOCK) and what it
// opened is looked at again, in case the path was replaced in between. A
// device is never read either. Anything but a regular file is refused with
// `refusal` and "Not a regular file: <path>"; other errors are the OSError
// naming `path`.
int open_regular_fd(py::handle path, PyObject* refusal = PyExc_OSError);
// The same as a binary file object ("rb", `buffering` as open takes it).
py::object open_regular(py::handle path, PyObject* refusal = PyExc_OSError, int buffering = -1);
// Up to `size` bytes of the open descriptor `fd` (fewer at the file's end),
// read with the GIL released; a signal's handler runs between pieces, so
// Ctrl+C ends the read of a large chunk at once (its error raised). A
// failed read raises the OSError naming `path`.
py::bytes read_chunk(int fd, size_t size, py::handle path);

// A file read while others may write it (an upload, a local copy) is read
// from its start again until one read holds still, at most this many times.
inline constexpr int kStillTries = 3;
// A file whose size is 0 when opened may still hold bytes (/proc files): it
// is read to its end, but never past this many bytes (one that grows without
// end is not read for ever). A file of any other size is read to that size.
inline constexpr long long kUnsizedReadLimit = 64LL * 1024 * 1024;
// How far a read of a file whose os.stat results were `opened` goes: its size
// then (what it grew by makes the read torn anyway), or, for a size of 0, one
// byte past kUnsizedReadLimit.
long long read_limit(py::handle opened);
// Whether a file whose os.stat results were `before` its first read and
// `after` its last held still while `read` bytes were read: the same size,
// modification and change times, and all of it read (a size of 0 before and
// after, the times kept, counts as read whole: such a file's size tells
// nothing of its bytes). Else what was read is torn (part old, part new).
bool held_still(py::handle before, py::handle after, long long read);
// Raises SystemError "<lead><path> holds more than 67108864 bytes though its
// size was 0 when opened (...)" when a read of a file whose size was 0 when
// opened (os.stat results `opened`) went past kUnsizedReadLimit; a file of
// any other size at open never. The error is marked as that file's own
// (file_fault).
void refuse_unsized_overflow(py::handle path, const char* lead, py::handle opened, long long read);
// Runs `once(attempt)` (a read of `path` from its start, 0-based attempts)
// until it returns true, the read having held still, at most kStillTries
// times; then raises SystemError "<lead><path> changed while it was <verb>,
// on each of 3 tries (stop its writer, or leave it out)", marked as that
// file's own (file_fault).
void until_still(py::handle path, const char* lead, const char* verb, const std::function<bool(int)>& once);

// A transfer of many files goes on past a file it could not send or copy
// whole (one that would not hold still, one gone since the listing, one that
// could not be read) and fails once at the end naming each. The error raised
// for such a file carries its words (the file, why, what to do), so the
// transfer tells it from a failure of its own (a lost connection, a full
// disk), which ends it at once.
void mark_file_fault(py::error_already_set& e, py::handle words);
// Marks an OSError raised opening or reading `path`: gone (no such file, or
// no longer a regular file: the refusal of open_regular), or could not be
// read.
void mark_read_fault(py::error_already_set& e, py::handle path);
// A file's name in words about it: quoted as repr quotes it (bytes as
// os.fsdecode reads them), so any character in it, a "; " or a line break
// included, stays inside the quotes, and a name that is not UTF-8 shows its
// escapes, never a lone surrogate.
py::str quoted_name(py::handle path);
// The words of a marked error, or None.
py::object file_fault(py::error_already_set& e);
// Whether nothing at all is at `path` (not even a link to nothing): a file
// gone since it was listed.
bool nothing_at(py::handle path);
// "<path> is gone since the listing (stop its writer, or leave it out)".
py::object gone_words(py::handle path);

// The status of a file to be read (`path` str, bytes or os.PathLike; links
// followed), before anything is sent or copied: one that is not there fails
// at once with the OSError (FileNotFoundError) naming it; a link to nothing,
// or a loop of links, says so and what to do ("[Errno 2] A link to nothing
// (remove it, or name the files one by one): '<path>'").
struct stat source_status(py::handle path);
// "'<path>' (a named pipe)" for a file that is not a regular file.
py::object odd_file(py::handle path, mode_t mode);
// Refuses a transfer that met such files (`odd`, a list of odd_file texts):
// ValueError "Refusing to <verb> '<path>' (a named pipe), ...: not regular
// files". Nothing happens for an empty list.
void refuse_odd_files(const char* verb, py::handle odd);

// ---------------------------------------------------------------- transfers of many files

// The paths a caller named one by one, to tell a file named (refused when
// missing, before anything is sent) from one found in a folder. A path that
// cannot be compared counts as named.
class NamedPaths {
public:
    explicit NamedPaths(py::handle paths);
    bool contains(py::handle path) const;

private:
    py::set set_;
};

// The files a transfer went past, and the one error naming them:
// SystemError "<lead>Not <verb> whole (the other files are whole <where>):
// <words>; <words>", each file's words naming it quoted (quoted_name). Past
// kNamedNotWhole files the rest are counted, not named ("; and 1990 more
// files, all in the error's not_whole"); the error's `not_whole` attribute
// is the list of every such file, as the transfer was given it.
inline constexpr size_t kNamedNotWhole = 10;
class NotWhole {
public:
    NotWhole(const char* lead, const char* verb, const char* where) : lead_(lead), verb_(verb), where_(where) {}
    // Runs `transfer` (the send or copy of the file `path`): true when it
    // returned; false when it raised an error marked as that file's own, now
    // noted; any other error passes on.
    bool whole(py::handle path, const std::function<void()>& transfer);
    void add(py::handle path, py::handle words);
    // A file found in a folder and gone since the listing.
    void add_gone(py::handle path) { add(path, gone_words(path)); }
    bool empty() const { return py::len(words_) == 0; }
    [[noreturn]] void raise() const;

private:
    const char *lead_, *verb_, *where_;
    py::list words_;
    py::list paths_;
};

// The local files of an upload and their targets, gathered before anything
// is sent. Each local file is looked at (links followed, as the listing
// does): one that is not there fails the upload at once (FileNotFoundError,
// or the OSError its status gives, naming it), and one that is not a regular
// file (a named pipe, a socket, a device) is never opened: finish() refuses
// the upload naming every such file ("Refusing to upload '<path>' (a named
// pipe), ...: not regular files"), as an upload has no result to report a
// skipped file in. A worker path holding a ".." segment, or ending in "/",
// is refused naming the local file ("Refusing to upload '<local>' to
// '<target>': ..."), as downloads refuse such names. Two local files that
// map to one target would overwrite each other there, so add() refuses the
// second (ValueError "Refusing to upload '<first>' and '<second>': both map
// to '<target>'", each name as repr gives it). One file (one device and
// inode) added again under the same target, whatever its spelling, is sent
// once. With `worker_paths` the targets are paths on a worker's file system,
// where repeated "/" and "." segments name one path, sent in its one
// spelling (no "/./", no "//"), and a file where another's target needs a
// folder is refused too ("... '<path>' is a file where '<other path>' needs
// a folder"); else they are keys, told apart by their text alone.
class UploadTargets {
public:
    explicit UploadTargets(bool worker_paths) : worker_paths_(worker_paths) {}
    // The target to send `local` to, or None: not to be sent (sent already
    // under that target, left for finish() to refuse, or gone). A file not
    // `named` one by one (found in a folder) that is gone since the listing
    // is not refused: gone() lists it.
    py::object add(py::handle local, py::handle target, bool named = true);
    // Refuses the upload when a local file added is not a regular file.
    void finish() const;
    // The files found in a folder and gone since the listing.
    const py::list& gone() const { return gone_; }

private:
    bool worker_paths_;
    py::dict seen_;     // each target as compared -> its first local file
    py::dict ids_;      // each target as compared -> (st_dev, st_ino) of that file
    py::dict targets_;  // each target as compared -> its text
    py::dict folders_;  // each folder a target needs -> (local file, target)
    py::list odd_;      // "'<path>' (a named pipe)" for each local entry that is not a regular file
    py::list gone_;     // local files found in a folder and gone since the listing
};

// A worker path as its file system reads it: repeated "/" and "." segments
// dropped and ".." taking the segment before it away (posix normpath, a
// leading ".." kept, none above "/"); anything but text unchanged.
py::object worker_spelling(py::handle path);

// ---------------------------------------------------------------- locks

// An advisory lock (flock) guarding the file at `path`, seen by every writer
// that takes it, in this process or another, for as long as the object
// lives: exclusive, or shared with other shared holders. It is held on the
// lock file beside `path` (lock_file_of), made owner-only when missing and
// never replaced, so that replace_file may put a new file at `path` while it
// is held (a lock on the replaced file itself would not exclude a writer that
// opened the new one). A thread that already holds the lock takes it again at
// once (exclusive inside shared is a programming error: RuntimeError).
// Waiting polls through time.sleep (the GIL is free meanwhile) and gives up
// after `timeout` seconds with a TimeoutError naming `path`. Nothing is
// locked on Windows, on a file system without locks or on a read-only one.
class FileLock {
public:
    explicit FileLock(const std::string& path, bool exclusive = true, double timeout = 10.0);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    py::object fd_;  // the outermost holder's descriptor, else None
    py::object id_;  // (st_dev, st_ino) of the lock file
};

// The lock file of FileLock(path): "<path>.lock".
std::string lock_file_of(const std::string& path);

}  // namespace qvkit
