// Files downloaded from a worker: where a part may be written, and the
// staging that puts each file in place only once it is whole and as listed.
#pragma once

#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qvkit {
namespace py = pybind11;

class FolderTree;
class HeldFolder;
class StageCopy;
class StageDir;

// Every failed download's text starts with this.
inline constexpr const char* kDownloadFailed = "Cloud not download files. ";

// Refuses (ValueError "Refusing to write <name>: ...") a `path` with a ".."
// segment, "/" or "\\" separated: such a name is never taken, even where it
// would stay inside the folder.
void refuse_dot_dot(py::handle name, py::handle path);

// One part of a download: the worker's `name`, mapped by the receiver to
// `local` in `folder`. A name holding NUL or a ".." segment is refused, and
// so is a path that the file system resolves to the folder itself or to a
// place outside it (ValueError "Refusing to write <name>: ..."), before
// anything is made; so is a modification time that is not a number, NaN, or
// more than 9999 years from 1970 either way (an absent one, 0 or a negative
// one leaves the time of the write). Missing parent folders are made; the
// part goes to the staged copy while a download runs for `owner` (through
// the folders that download holds, see DownloadStage), else straight to the
// resolved path ("wb", or "ab" when `append`).
void write_part(py::handle owner, py::handle folder, py::handle name, py::handle local, py::handle data, bool append,
                py::handle epoch);

// Whether the local file described by `local_status` (a status record:
// file_path, file_size, file_epoch) is the worker's file listed with `size`
// and `epoch`: the same size, and times less than 0.0001 seconds apart once
// the listed time is taken as the local file system stores it (it may cut a
// time down to its own range or precision). `local_status` may be None.
bool same_as_listed(py::handle local_status, py::handle size, py::handle epoch);

// Refuses a download before anything is asked for when the worker's listing
// of the paths asked for (`statuses`) lists one as missing, with size -1 (a
// mistyped path, or a file the worker no longer has): SystemError "Cloud not
// download files. No such file or folder on the worker: <path>, ...". A
// missing path is never "unchanged", nor a success with nothing written.
void refuse_missing_on_worker(py::handle statuses);

// The first status of a list whose file_path equals a path, or None: the
// list indexed once per transfer instead of scanned per file.
class StatusIndex {
public:
    explicit StatusIndex(py::handle statuses);
    py::object first(py::handle path) const;

private:
    py::object list_;
    py::object by_path_ = py::dict();
};

// Long native loops run with the GIL released (a copy, a read, a write of
// gigabytes) let a signal's handler run between pieces of kSignalPiece
// bytes: run_signal_handlers() takes the GIL for a moment and runs the
// handlers of signals that came meanwhile (on the main thread); when one
// raised (Ctrl+C's KeyboardInterrupt) it returns kSignalRaised with that
// error set, which the loop returns in place of an errno for its caller to
// raise once it has removed what it made. SignalPace counts the bytes moved.
inline constexpr int kSignalRaised = -1;
// The error a handler raised, thrown as it stands: the caller's (an alarm's
// TimeoutError included), never a fault of the file being moved.
struct HandlerRaised : py::error_already_set {};
inline constexpr size_t kSignalPiece = size_t(16) << 20;
int run_signal_handlers();
class SignalPace {
public:
    // 0, or kSignalRaised once a handler raised, after `n` more bytes.
    int moved(size_t n);

private:
    size_t since_ = 0;
};

// Copies the file `from` into the open descriptor `to` (the kernel copies
// where it can). Returns 0 or an errno; `st` receives the source's status and
// `source_failed` tells which side failed (or kSignalRaised). Runs without the GIL.
int copy_file_content(const std::string& from, int to, struct stat* st, bool* source_failed);
// The same from an open descriptor `in`, which stays open, and no more than
// `limit` bytes when it is not negative.
int copy_fd_content(int in, int to, struct stat* st, bool* source_failed, long long limit = -1);

// The hidden folder, inside each folder a download writes to, that holds its
// copies while they are named: listings never enter a folder whose name
// begins with ".", so nothing in it is ever taken for a user's file.
inline constexpr const char* kStageFolder = ".quorvanecore-download";

// Removes what killed downloads left in the stage folders of `folder`, of
// the folders holding `locals` (the local paths of a download's listing into
// it) and of the mounts those lie on, then each stage folder once empty, as
// a download that runs does; for one that finds nothing to fetch. The
// folders are reached from `folder` one level at a time, never through a link.
void remove_stage_leftovers(py::handle folder, py::handle locals);

// A download in progress for `owner` (the client or handler whose receive
// callback gets the parts) into `folder`, registered for as long as the
// object lives.
//
// Every folder it writes into is held by a descriptor: the target folder as
// resolved at the start (opened then, or made when the first file needs
// it), and each folder below it opened from its parent's descriptor one
// level at a time without following a link (a missing one is made there
// first). A folder once held stays the one the download writes to: moved
// away, it still gets its files; a link put in the place of a folder, or of
// one above it, is never written through; a folder the download has to open
// again that is no longer the one it held fails the download naming it.
//
// Each file goes to a copy of its own on the mount of the folder it goes
// into: where the file system allows it, a file without a name made in that
// folder (through its descriptor), named only for its move, in the stage
// folder of its mount, so a killed download leaves at most the one copy
// caught between its name and its move. A mount's stage folder lies in the
// highest folder of the download on that mount: the target folder, or the
// top of a mount below it (a bind mount or another file system); mounts are
// told apart by mount id, as no file moves between two mounts of one file
// system. Elsewhere copies are made and named in that stage folder: empty
// and without permissions under a ".new" name first, then named after their
// own inode, so what a kill leaves of either shape can be told from a
// user's file. A stage folder is opened from its folder's descriptor
// without following a link, taken only as the user's own folder, and locked
// shared while the download may name copies there; copies are named and
// moved (renameat from the stage's descriptor to the folder's) through
// descriptors only. Each download removes what killed ones left in the
// stage folders of the folders it lists or writes to (in one it names
// copies in, before the first; in all, at its end), only under an exclusive
// lock that no running download holds; then every stage folder it made or
// used, and the target folder's, once empty, through their folders'
// descriptors: the target folder's at the end, wherever the folder went,
// another's as the download lets it go and again at the end. Before it
// makes a folder, the stage folder its copies will be named in is opened,
// so one that refuses the user fails the download with nothing made; a
// download that fails removes the folders it made while they are empty. A stage
// folder that cannot be used (a file, link or another owner's folder in its
// place) fails the download naming it, and so does one that refuses the
// copies (read-only, on another mount than its folder). A folder removed
// while the download holds it fails the download naming that folder.
//
// A copy is whole when the worker moves on to another file or at the end,
// and only with as many bytes as the listing gave; whole copies are moved
// over their targets a batch at a time: the file system synced, then the
// copies moved, so every file is either the user's old one or the complete
// new one; the moves are synced with the next batch, the last ones at the
// end. A target that cannot be replaced, or a file that cannot be staged
// where it belongs, keeps its old file and stops no other: the download
// then fails naming the first such file (a full disk or an I/O error stops
// it at once). Only a bounded number of descriptors is held whatever the
// order of the parts, folders and stage folders included: past it the
// oldest unfinished copies wait in one unnamed spool, and whole copies go in
// place. Whole copies still waiting when the download fails are moved in
// place too; copies never put in place go with the object.
//
// Files are told apart by their resolved paths: two spellings of one worker
// file are one file, while two worker files that resolve to one local file
// (a link in the folder) fail the download.
class DownloadStage {
public:
    DownloadStage(py::handle owner, py::handle folder);
    ~DownloadStage();
    DownloadStage(const DownloadStage&) = delete;
    DownloadStage& operator=(const DownloadStage&) = delete;

    // One entry of the worker's listing: `local` is the mapping of its
    // `name`. The size must be a whole number of bytes (-1: no such file); a
    // size of another kind, one file listed twice with different sizes, or
    // two files that are one file here fail the download; a file that maps
    // onto the folder itself, or onto a folder holding another listed file,
    // is refused. Once a listing is given, only files listed or asked for may
    // arrive, and an unlisted one never where a listed file or its folders
    // go. `epoch` is the listed modification time (or None).
    void listed(py::handle local, py::handle name, py::handle size, py::handle epoch);
    // A path of the request (a file or a folder): files at or under it may
    // arrive, and those listed there must.
    void asked(py::handle local);

    // The resolved path a part for `local` (the mapping of the worker's
    // `name`) goes to: as the listing resolved it, else resolved now, and
    // checked as write_part says.
    std::string key_of(py::handle local, py::handle name);

    // One part for `key` (see key_of).
    void write(const std::string& key, py::handle local, py::handle name, py::handle data, bool append,
               py::handle epoch);

    // The resolved path of `local`, the mapping of the worker's `name`, once
    // checked: a name holding NUL or "..", or one that resolves outside the
    // folder or to a stage folder, is refused (ValueError) before anything
    // is asked for.
    std::string check(py::handle local, py::handle name);

    // The resolved path of the folder, taken once per download; the folder
    // is opened then when it is there.
    const std::string& base();

    // The stage of `owner`'s running download, or null.
    static DownloadStage* of(py::handle owner);

    // At the end of the stream: every whole file goes in place, and so does
    // each empty file listed and asked for (a worker sends no part for one);
    // a file with more or fewer bytes than listed replaces nothing, and a
    // listed file asked for that never arrived fails the download too.
    void finish();

private:
    struct Listed {
        long long size;  // -1: the worker has no such file
        py::object name;
        std::optional<double> epoch;  // the listed modification time, when a number
        py::object local, when;        // the receiver's mapping of `name`; the time as listed
    };
    // One file's bytes while they arrive and until they are placed: in a
    // copy of its own, or in the spool while too many files are unfinished.
    struct Staged {
        std::unique_ptr<StageCopy> copy;
        std::vector<std::pair<long long, long long>> spooled;  // (offset, length) in the spool
        py::object name;
        long long bytes = 0;
        std::optional<double> epoch;
        unsigned long long order = 0;  // when last written; once whole, when it became so
        Staged();
        Staged(Staged&&) noexcept;
        Staged& operator=(Staged&&) noexcept;
        ~Staged();
    };

    bool whole(const std::string& key, const Staged& f) const;
    bool already_as_listed(const std::string& key, const Listed& entry);
    void set_aside(const std::string& key);
    void place_ready();
    void sync_moves();
    void room_for(const std::string& folder);
    FolderTree& tree();
    std::string resolved_now(const std::string& local);
    std::shared_ptr<HeldFolder> folder_at(const std::string& folder, py::handle name,
                                          std::shared_ptr<StageDir>* stage_first = nullptr);
    std::shared_ptr<StageDir> stage_before_making(const std::shared_ptr<HeldFolder>& parent, py::handle name);
    std::shared_ptr<StageDir> dir_for(const std::string& folder, py::handle name, bool may_refuse);
    std::shared_ptr<StageDir> stage_for(const std::shared_ptr<HeldFolder>& folder, py::handle name);
    void spill_oldest();
    void forget(const std::string& key);
    std::unique_ptr<StageCopy> new_copy(const std::string& key, py::handle name);
    std::unique_ptr<StageCopy> copy_in(const std::shared_ptr<HeldFolder>& folder, py::handle name);
    [[noreturn]] void failed_in(const HeldFolder& folder, int err, py::handle name, const std::string& local = "");
    void one_file_one_name(const std::string& key, py::handle local, py::handle name);
    void one_file_here(const HeldFolder& folder, const std::string& key, py::handle name);
    void file_not_folder(const std::string& key, py::handle name);
    void not_in_a_listed_files_way(const std::string& key, py::handle name);
    const Listed* listed_inside(const std::string& key) const;
    const Listed* listed_above(const std::string& key);
    Staged& stage(const std::string& key, py::handle name);
    Staged* copy_for(const std::string& key, py::handle name, bool append);
    size_t held() const;

    PyObject* owner_;
    py::object folder_;
    DownloadStage* outer_;
    bool checked_ = false;  // a listing was given
    bool finished_ = false; // every file is in place
    bool unnamed_ = false;  // copies may go without a name
    size_t budget_ = 0;     // descriptors the stage may hold
    size_t open_limit_ = 0; // unfinished copies kept open
    size_t dirs_open_ = 0;  // stage folders held (outlives the copies that hold them)
    unsigned long long clock_ = 0;
    std::optional<std::string> base_;
    // The folders the download writes into, held from the target folder down
    // (outlives the stage folders that hold them).
    std::unique_ptr<FolderTree> tree_;
    std::shared_ptr<StageDir> stage_;  // the target folder's stage folder, where copies are named: held to the end
    std::map<std::string, std::string> spelled_;  // each folder as spelled in the stream, and where it resolved
    std::map<std::string, Listed> listing_;
    std::set<std::string> listed_files_;  // listed paths of files the worker has
    std::set<std::string> asked_;
    std::map<std::string, Staged> files_;  // unfinished
    std::set<std::pair<unsigned long long, std::string>> open_;  // unfinished with an open copy, oldest first
    std::map<std::string, Staged> ready_;  // whole, waiting for their batch
    std::unique_ptr<StageCopy> spool_;
    long long spool_end_ = 0;
    std::string last_;  // the file written last
    std::map<std::string, long long> placed_;  // files moved in place, with their sizes
    // A file moved on each file system since its last sync, and a descriptor there to sync it by.
    std::map<dev_t, std::pair<int, std::string>> moved_on_;
    std::optional<py::object> unplaced_;  // the error of the first file that could not be placed
    std::set<std::string> dropped_;  // files that cannot be staged here: their parts go nowhere
    std::set<std::string> folders_;  // the folders the download lists or writes to
    std::map<std::string, std::weak_ptr<StageDir>> dirs_;  // each mount's stage folder, by its home, while held
    std::set<std::string> swept_;  // folders whose stage folder this download opened (and cleaned then)
    // Each file staged, by its folder as held and its name there: the file's key and the worker's name.
    std::map<std::pair<std::pair<dev_t, ino_t>, std::string>, std::pair<std::string, py::object>> held_names_;
    std::set<std::string> unmade_;  // homes that gave no room for a stage folder: their folders stage in themselves
    // Each file's worker name, with the local path it maps to before links are followed.
    std::map<std::string, std::pair<std::string, py::object>> names_;
    std::map<std::string, std::string> keys_;  // each local path (bytes) met and its resolved path
};

}  // namespace qvkit
